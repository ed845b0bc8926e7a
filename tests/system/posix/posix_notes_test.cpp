// The POSIX layer's own notes: a client process that finds no device host, no resolver module, or
// a setting it cannot use says so once, in a line of the layer's own ("tulmex posix: ..."), on
// the channel TULMEX_DEBUG names, beside the library's texts and never inside one of them.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace {

constexpr const char* kPrefix = "tulmex posix: ";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// The notes among the lines of `text`. A note found inside another line is a failure.
std::vector<std::string> Notes(const std::string& text) {
  std::vector<std::string> notes;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find(kPrefix);
    if (at == std::string::npos) continue;
    EXPECT_EQ(at, 0u) << "a note mixed into a text: " << line;
    notes.push_back(line);
  }
  return notes;
}

class PosixNotes : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!serving_) return;
    sim_.Signal(SIGTERM);
    EXPECT_EQ(sim_.Finish(), 0);
  }

  bool Serve() {
    std::string line;
    if (!sim_.Start({TULMEX_DEVSIM, "--root", root_.path()}, systest::Environment({})) ||
        !sim_.ReadLine(&line))
      return false;
    serving_ = true;
    return line == "ready " + root_.path() + "/devhost";
  }

  // Runs the client for `rounds` rounds of its calls; everything it wrote.
  systest::ProgramEnd Client(std::map<std::string, std::string> settings, int rounds) {
    settings.emplace("TULMEX_ROOT", root_.path());
    return systest::RunToEnd({TULMEX_NOTES_CLIENT, std::to_string(rounds)},
                             systest::Environment(settings));
  }

  systest::TempFolder root_;
  systest::Child sim_;
  bool serving_ = false;
};

// Each case's client makes its calls three times over: every note it expects appears once, and
// no other note appears.
TEST_F(PosixNotes, EachNoteOnceWithItsPrefix) {
  const std::string root = root_.path();
  const std::string empty_a = root + "/modules-a", empty_b = root + "/modules-b";
  mkdir(empty_a.c_str(), 0700);
  mkdir(empty_b.c_str(), 0700);
  const std::string debug_file = root + "/debug.txt";
  const std::string no_host =
      "no device host serves the runtime folder " + root + " (" + root + "/devhost: ";
  const std::string no_module =
      "module morlept.dll not found: no libmorlept.so among the modules loaded, in "
      "TULMEX_MODULE_PATH (";
  // After the setting's folders, the module folder beside the library the client loaded.
  char library[PATH_MAX];
  ASSERT_NE(realpath(TULMEX_LIBRARY_DIR, library), nullptr);
  const std::string then_install = "), in the install's module folder (" + std::string(library) +
                                   "/" TULMEX_MODULE_SUBDIR ") or on the system loader's search";
  // Files planted where the texts are to go.
  const std::string victim = root + "/victim.txt";
  const std::string planted_link = root + "/planted-link.txt";
  const std::string planted_fifo = root + "/planted-fifo";
  const std::string others_file = root + "/others.txt";
  WriteFile(victim, "the victim's own line\n");
  ASSERT_EQ(symlink(victim.c_str(), planted_link.c_str()), 0);
  ASSERT_EQ(mkfifo(planted_fifo.c_str(), 0600), 0);
  WriteFile(others_file, "");
  // Only root can give a file away; as another user that case is left out.
  const bool others_file_made = chown(others_file.c_str(), 65534, 65534) == 0;
  const struct {
    const char* name;
    std::map<std::string, std::string> settings;
    std::string file;                // where the texts go: "" for the output
    std::vector<std::string> notes;  // a piece of each note expected, in order of appearance
  } cases[] = {
      {"no simulator, no module on the search",
       {{"TULMEX_DEBUG", "stderr"}, {"TULMEX_MODULE_PATH", empty_a + ":" + empty_b}},
       "",
       {no_module + empty_a + ", " + empty_b + then_install, no_host}},
      {"no module path set",
       {{"TULMEX_DEBUG", "stderr"}},
       "",
       {no_module + "not set" + then_install, no_host}},
      {"a version and a WOW64 setting not understood, texts in a file",
       {{"TULMEX_DEBUG", debug_file},
        {"TULMEX_WINVER", "vista2"},
        {"TULMEX_WOW64", "yes"},
        {"TULMEX_MODULE_PATH", empty_a}},
       debug_file,
       {"TULMEX_WINVER=\"vista2\" is not a version (95, 98, me, nt351, nt4, 2000, xp, 2003, vista, "
        "7 or PLATFORM.MAJOR.MINOR); using vista (2.6.0) instead",
        "TULMEX_WOW64=\"yes\" is neither 0 nor 1; using 0 (detected",
        no_module + empty_a + then_install, no_host}},
      {"a debug file that cannot be opened",
       {{"TULMEX_DEBUG", root + "/no-folder/debug.txt"},
        {"TULMEX_WINVER", "2.6"},
        {"TULMEX_MODULE_PATH", empty_a}},
       "",
       {"TULMEX_DEBUG=\"" + root +
            "/no-folder/debug.txt\" cannot be opened (No such file or directory); writing the "
            "debug texts to stderr instead",
        "TULMEX_WINVER=\"2.6\" is not a version", no_module + empty_a + then_install, no_host}},
      // A link, a FIFO or another user's file planted where the texts are to go is not written
      // through: the texts go to stderr, the file the link names stays as it was.
      {"a debug file that is a planted link",
       {{"TULMEX_DEBUG", planted_link}, {"TULMEX_MODULE_PATH", empty_a}},
       "",
       {"TULMEX_DEBUG=\"" + planted_link +
            "\" cannot be opened (it is a symbolic link); writing the debug texts to stderr "
            "instead",
        no_module + empty_a + then_install, no_host}},
      {"a debug file that is a FIFO",
       {{"TULMEX_DEBUG", planted_fifo}, {"TULMEX_MODULE_PATH", empty_a}},
       "",
       {"TULMEX_DEBUG=\"" + planted_fifo + "\" cannot be opened (",
        no_module + empty_a + then_install, no_host}},
      {"a debug file of another user",
       {{"TULMEX_DEBUG", others_file}, {"TULMEX_MODULE_PATH", empty_a}},
       "",
       {"TULMEX_DEBUG=\"" + others_file +
            "\" cannot be opened (it belongs to another user); writing the debug texts to "
            "stderr instead",
        no_module + empty_a + then_install, no_host}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "a debug file of another user" && !others_file_made) continue;
    std::remove(debug_file.c_str());
    const systest::ProgramEnd run = Client(c.settings, 3);
    ASSERT_EQ(run.code, 0) << run.output;
    // The library's own results and texts are there as ever.
    EXPECT_NE(run.output.find("check 0\ntest 1\n"), std::string::npos) << run.output;
    const std::string texts = c.file.empty() ? run.output : ReadFile(c.file);
    EXPECT_NE(texts.find("[Device Monitor] DeviceID"), std::string::npos) << texts;
    const std::vector<std::string> notes = Notes(texts);
    ASSERT_EQ(notes.size(), c.notes.size()) << texts;
    for (size_t i = 0; i < notes.size(); ++i)
      EXPECT_NE(notes[i].find(kPrefix + c.notes[i]), std::string::npos) << notes[i];
  }
  EXPECT_EQ(ReadFile(victim), "the victim's own line\n") << "written through the planted link";
  EXPECT_EQ(ReadFile(others_file), "") << "written into another user's file";
}

// With a simulator serving, the resolver module on the search and every setting usable, there is
// nothing to note.
TEST_F(PosixNotes, NothingToNote) {
  ASSERT_TRUE(Serve());
  const systest::ProgramEnd run = Client({{"TULMEX_DEBUG", "stderr"},
                                          {"TULMEX_MODULE_PATH", TULMEX_MODULE_DIR},
                                          {"TULMEX_WINVER", "xp"},
                                          {"TULMEX_WOW64", "0"}},
                                         2);
  EXPECT_EQ(run.code, 0);
  EXPECT_NE(run.output.find("check 1\n"), std::string::npos) << run.output;
  EXPECT_TRUE(Notes(run.output).empty()) << run.output;
}

}  // namespace
