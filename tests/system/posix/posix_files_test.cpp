// Profile files and folders of the POSIX layer, on real files: paths with '\', whole-file
// replacement, and the failures a write can meet.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/posix.h"
#include "tests/system/posix/posix_files.h"

namespace {

using namespace tmx;  // the platform's names, as the library uses them
namespace px = tmx::posix;
namespace fs = std::filesystem;
using systest::NewFolder;
using systest::WindowsPath;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.insert(entry.path().filename().string());
  return names;
}

std::string Read(const char* section, const char* key, const std::string& file,
                 const char* default_value = "(default)") {
  char out[256];
  const DWORD n =
      px::GetPrivateProfileStringA(section, key, default_value, out, sizeof out, file.c_str());
  EXPECT_EQ(n, std::strlen(out));
  return out;
}

BOOL Write(const char* section, const char* key, const char* value, const std::string& file) {
  px::SetLastError(0);
  return px::WritePrivateProfileStringA(section, key, value, file.c_str());
}

// The umask set for the scope of a test.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(umask(mask)) {}
  ~Umask() { umask(old_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t old_;
};

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST(ProfileFiles, WritesAndReadsBackThroughWindowsPaths) {
  const Umask mask(022);
  const std::string folder = NewFolder();
  ASSERT_TRUE(fs::create_directory(folder + "/sub"));
  const std::string file = folder + "/sub/quick.ini";
  const std::string windows = WindowsPath(file);

  ASSERT_EQ(Write("Scan", "Destination", "C:\\scans", windows), 1);
  EXPECT_EQ(ReadAll(file), "[Scan]\nDestination=C:\\scans\n");
  EXPECT_EQ(ModeOf(file) & 07777, 0644u) << "a new file: 0666 less the umask";
  ASSERT_EQ(Write("Scan", "Format", "2", windows), 1);
  ASSERT_EQ(Write("scan", "destination", "D:\\", folder + "\\sub/quick.ini"), 1);
  ASSERT_EQ(Write("Other", "x", "1", windows), 1);
  EXPECT_EQ(ReadAll(file), "[Scan]\ndestination=D:\\\nFormat=2\n[Other]\nx=1\n");
  EXPECT_EQ(Read("SCAN", "DESTINATION", windows), "D:\\");
  EXPECT_EQ(Read("Scan", "Format", file), "2") << "'/' is taken as well";
  EXPECT_EQ(Names(folder + "/sub"), std::set<std::string>{"quick.ini"}) << "no file left behind";

  ASSERT_EQ(Write("Scan", "Format", nullptr, windows), 1);
  ASSERT_EQ(Write("Other", nullptr, nullptr, windows), 1);
  EXPECT_EQ(ReadAll(file), "[Scan]\ndestination=D:\\\n");
  EXPECT_EQ(Read("Scan", "Format", windows), "(default)");
  EXPECT_EQ(Names(folder + "/sub"), std::set<std::string>{"quick.ini"});
}

TEST(ProfileFiles, AWriteKeepsTheRestOfTheFile) {
  const std::string file = NewFolder() + "/kept.ini";
  const std::string before = "; made by hand\r\n[Scan]\r\nFormat = 1 \r\n\r\n[Other]\r\nx=\"q\"";
  WriteAll(file, before);
  ASSERT_EQ(Write("Scan", "Format", "2", file), 1);
  ASSERT_EQ(Write("Scan", "Added", "3", file), 1);
  EXPECT_EQ(ReadAll(file),
            "; made by hand\r\n[Scan]\r\nFormat=2\r\nAdded=3\r\n\r\n[Other]\r\nx=\"q\"");
  EXPECT_EQ(Read("other", "X", file), "q");
}

TEST(ProfileFiles, ReadsCopyAtMostTheirSize) {
  const std::string file = NewFolder() + "/read.ini";
  WriteAll(file, std::string("[a]\nk=abcdef\nnul=x\0y\n", 21));
  const struct {
    const char *section, *key, *default_value;
    DWORD size;
    const char* out;
  } cases[] = {
      {"a", "k", "d", 7, "abcdef"}, {"a", "k", "d", 6, "abcde"}, {"a", "k", "d", 1, ""},
      {"a", "j", "dflt", 3, "df"},  {"a", "j", nullptr, 8, ""},  {"b", "k", "d", 8, "d"},
      {nullptr, "k", "d", 8, "d"},  {"a", nullptr, "d", 8, "d"}, {"a", "nul", "d", 8, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.section ? c.section : "(null)") + "/" + (c.key ? c.key : "(null)") +
                 " size " + std::to_string(c.size));
    char out[16];
    std::memset(out, '#', sizeof out);
    const DWORD n =
        px::GetPrivateProfileStringA(c.section, c.key, c.default_value, out, c.size, file.c_str());
    EXPECT_EQ(n, std::strlen(c.out));
    EXPECT_STREQ(out, c.out);
    EXPECT_EQ(out[c.size], '#') << "nothing written past the size";
  }
  char out[4] = {'#', '#', '#', '#'};
  EXPECT_EQ(px::GetPrivateProfileStringA("a", "k", "d", out, 0, file.c_str()), 0u);
  EXPECT_EQ(out[0], '#');
  EXPECT_EQ(px::GetPrivateProfileStringA("a", "k", "d", nullptr, 8, file.c_str()), 0u);
  EXPECT_EQ(px::GetPrivateProfileStringA("a", "k", "d", out, sizeof out, nullptr), 1u);
  EXPECT_EQ(Read("a", "k", file + "-missing"), "(default)");
}

// What is no readable profile file reads as missing, and is not written over: a folder, a FIFO
// (neither read nor written waits for a writer), a file larger than 1 MiB.
TEST(ProfileFiles, WhatIsNoProfileFileIsLeftAlone) {
  const std::string folder = NewFolder();
  ASSERT_EQ(mkdir((folder + "/folder.ini").c_str(), 0777), 0);
  ASSERT_EQ(mkfifo((folder + "/fifo.ini").c_str(), 0666), 0);
  const std::string big = "[a]\nk=1\n; " + std::string(1 << 20, 'x') + "\n";
  WriteAll(folder + "/big.ini", big);
  const struct {
    const char* name;
    DWORD error;
  } cases[] = {
      {"folder.ini", ERROR_ACCESS_DENIED},
      {"fifo.ini", ERROR_ACCESS_DENIED},
      {"big.ini", ERROR_NOT_ENOUGH_MEMORY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = folder + "/" + c.name;
    EXPECT_EQ(Read("a", "k", file), "(default)");
    EXPECT_EQ(Write("a", "k", "2", file), 0);
    EXPECT_EQ(px::GetLastError(), c.error);
  }
  EXPECT_TRUE(fs::is_directory(folder + "/folder.ini"));
  EXPECT_TRUE(fs::is_fifo(folder + "/fifo.ini"));
  EXPECT_TRUE(ReadAll(folder + "/big.ini") == big);
  EXPECT_EQ(Names(folder), (std::set<std::string>{"big.ini", "fifo.ini", "folder.ini"}));
}

TEST(ProfileFiles, AWriteThatCannotBeMadeLeavesNothing) {
  const std::string folder = NewFolder();
  WriteAll(folder + "/plain", "not a folder");
  const struct {
    std::string file;
    DWORD error;
  } cases[] = {
      {folder + "\\missing\\quick.ini", ERROR_PATH_NOT_FOUND},
      {folder + "\\missing\\deeper\\quick.ini", ERROR_PATH_NOT_FOUND},
      {folder + "\\plain\\quick.ini", ERROR_PATH_NOT_FOUND},
      {"", ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(Write("Scan", "Format", "1", c.file), 0);
    EXPECT_EQ(px::GetLastError(), c.error);
  }
  EXPECT_EQ(Names(folder), std::set<std::string>{"plain"});
  EXPECT_EQ(ReadAll(folder + "/plain"), "not a folder");

  // A folder where root may not write either.
  if (fs::is_directory("/sys")) {
    EXPECT_EQ(Write("Scan", "Format", "1", "\\sys\\tulmex-test.ini"), 0);
    EXPECT_EQ(px::GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(fs::exists("/sys/tulmex-test.ini"));
  }
}

TEST(ProfileFiles, BadArgumentsAreRefused) {
  const std::string file = NewFolder() + "/args.ini";
  WriteAll(file, "[a]\nk=1\n");
  const struct {
    const char *section, *key, *value, *file;
  } cases[] = {
      {nullptr, "k", "v", file.c_str()},
      {"a", "k", "v", nullptr},
      {"a", "k", "two\nlines", file.c_str()},
      {"a", "k=j", "v", file.c_str()},
  };
  for (const auto& c : cases) {
    px::SetLastError(0);
    EXPECT_EQ(px::WritePrivateProfileStringA(c.section, c.key, c.value, c.file), 0);
    EXPECT_EQ(px::GetLastError(), ERROR_INVALID_PARAMETER);
  }
  EXPECT_EQ(ReadAll(file), "[a]\nk=1\n");
}

// Removing what is not there changes nothing, and makes no file.
TEST(ProfileFiles, RemovingFromAMissingFileMakesNoFile) {
  const std::string folder = NewFolder();
  EXPECT_EQ(Write("a", "k", nullptr, folder + "/none.ini"), 1);
  EXPECT_EQ(Write("a", nullptr, nullptr, folder + "/none.ini"), 1);
  EXPECT_TRUE(Names(folder).empty());
}

// The file's size limit is met in the middle of writing the new file: the write fails, the old
// file stays whole, and the new file is gone.
TEST(ProfileFiles, AFailedWriteLeavesTheOldFileWhole) {
  const std::string folder = NewFolder();
  const std::string file = folder + "/whole.ini";
  const std::string old = "[a]\nk=1\n";
  WriteAll(file, old);
  const std::string value(64 * 1024, 'v');
  {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
    rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const BOOL written = Write("a", "k", value.c_str(), file);
    const DWORD error = px::GetLastError();
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &previous, nullptr);
    EXPECT_EQ(written, 0);
    EXPECT_EQ(error, ERROR_DISK_FULL);
  }
  EXPECT_EQ(ReadAll(file), old);
  EXPECT_EQ(Names(folder), std::set<std::string>{"whole.ini"});

  // A text that would grow past what a read takes (1 MiB) is not written either.
  const std::string too_long(1 << 20, 'x');
  EXPECT_EQ(Write("a", "k", too_long.c_str(), file), 0);
  EXPECT_EQ(px::GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(ReadAll(file), old);
  const std::string at_limit((1 << 20) - std::string("[a]\nk=\n").size(), 'x');
  EXPECT_EQ(Write("a", "k", at_limit.c_str(), file), 1) << "1 MiB is read";
  EXPECT_TRUE(Read("a", "k", file) == at_limit.substr(0, 255));
  EXPECT_EQ(Names(folder), std::set<std::string>{"whole.ini"});
}

TEST(ProfileFiles, AWriteKeepsTheFilesMode) {
  const Umask mask(077);
  const std::string file = NewFolder() + "/mode.ini";
  WriteAll(file, "[a]\n");
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  ASSERT_EQ(Write("a", "k", "1", file), 1);
  EXPECT_EQ(ModeOf(file) & 07777, 0640u);
}

// A link in the file's place is read through; a write replaces the link, not what it points to.
TEST(ProfileFiles, ALinkIsReadThroughAndReplaced) {
  const std::string folder = NewFolder();
  WriteAll(folder + "/target.ini", "[a]\nk=1\n");
  ASSERT_EQ(symlink("target.ini", (folder + "/link.ini").c_str()), 0);
  EXPECT_EQ(Read("a", "k", folder + "/link.ini"), "1");
  ASSERT_EQ(Write("a", "k", "2", folder + "/link.ini"), 1);
  EXPECT_TRUE(S_ISREG(ModeOf(folder + "/link.ini")));
  EXPECT_EQ(ReadAll(folder + "/link.ini"), "[a]\nk=2\n");
  EXPECT_EQ(ReadAll(folder + "/target.ini"), "[a]\nk=1\n");
}

// A process that ended at once: its id runs no process (until the system gives it out again).
pid_t EndedProcess() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

// A write removes the temporaries that killed writers of the same file left, and nothing else:
// not another name, kind or owner, and never the temporary of a writer that still runs.
TEST(ProfileFiles, AWriteRemovesWhatKilledWritersOfTheFileLeft) {
  const std::string folder = NewFolder();
  const std::string dead = std::to_string(EndedProcess());
  const pid_t live_pid = fork();
  if (live_pid == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(live_pid, 0);
  const std::string live = std::to_string(live_pid);
  const std::string name = "scanopt.ini", other = "other.ini";
  const std::string named_long = std::string(70, 'q') + ".ini";
  const std::set<std::string> left = {
      "." + name + "." + dead + ".0.tmp",
      "." + name + "." + dead + ".4294967295.tmp",
      "." + named_long.substr(0, 64) + "." + dead + ".3.tmp",
  };
  std::set<std::string> kept = {
      name,
      other,
      named_long,
      "." + name + "." + live + ".0.tmp",           // a write in progress
      "." + other + "." + dead + ".0.tmp",          // another file's
      "." + name + "." + dead + ".0.tmp.x",         // not a temporary's name
      "." + name + "." + dead + ".tmp",             // no count
      "." + name + "." + dead + ".0.1.tmp",         // one number too many
      "." + name + "." + dead + "x.0.tmp",          // not a number
      "." + name + ".0" + dead + ".0.tmp",          // not as a writer writes its number
      "." + name + ".-" + dead + ".0.tmp",          // a sign
      "." + name + ".0.0.tmp",                      // no process has the id 0
      "." + name + "." + dead + ".4294967296.tmp",  // past any count
      name + "." + dead + ".0.tmp",                 // not hidden
      "." + named_long + "." + dead + ".0.tmp",     // the whole long name: never written so
  };
  const std::string in = folder + "/";
  for (const std::string& entry : left) WriteAll(in + entry, "[s]\nk=old\n");
  for (const std::string& entry : kept) WriteAll(in + entry, "[s]\n");
  // Of the right name, but no regular file, or not this user's.
  const std::string link = "." + name + "." + dead + ".1.tmp";
  ASSERT_EQ(symlink(other.c_str(), (folder + "/" + link).c_str()), 0);
  const std::string sub = "." + name + "." + dead + ".2.tmp";
  ASSERT_EQ(mkdir((folder + "/" + sub).c_str(), 0700), 0);
  kept.insert({link, sub});
  if (geteuid() == 0) {
    const std::string foreign = "." + name + "." + dead + ".5.tmp";
    WriteAll(folder + "/" + foreign, "");
    ASSERT_EQ(chown((folder + "/" + foreign).c_str(), 65534, 65534), 0);
    kept.insert(foreign);
  }

  EXPECT_EQ(Write("s", "k", "1", folder + "/" + name), 1);
  EXPECT_EQ(Write("s", "k", "1", folder + "/" + named_long), 1);
  EXPECT_EQ(Names(folder), kept);
  EXPECT_EQ(ReadAll(folder + "/" + other), "[s]\n");
  kill(live_pid, SIGKILL);
  waitpid(live_pid, nullptr, 0);

  // Once that writer is gone too, the next write removes its temporary as well.
  EXPECT_EQ(Write("s", "k", "2", folder + "/" + name), 1);
  EXPECT_EQ(Names(folder).count("." + name + "." + live + ".0.tmp"), 0u);
}

// A reader never sees a part of a file: every read while two writers write gives one whole value
// (a file cut and then written would read as the default, or a shorter value, in between).
TEST(ProfileFiles, ReadersSeeWholeFilesWhileOthersWrite) {
  const std::string folder = NewFolder();
  const std::string file = folder + "/busy.ini";
  const std::string values[2] = {std::string(3000, 'a'), std::string(5000, 'b')};
  ASSERT_EQ(Write("s", "k", values[0].c_str(), file), 1);
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(
            px::WritePrivateProfileStringA("s", "k", values[(i + w) % 2].c_str(), file.c_str()), 1);
        EXPECT_EQ(px::WritePrivateProfileStringA("s", ("own" + std::to_string(w)).c_str(),
                                                 std::to_string(i).c_str(), file.c_str()),
                  1);
      }
    });
  }
  std::vector<char> out(8192);
  int partial = 0;
  for (int i = 0; i < 300; ++i) {
    const DWORD n = px::GetPrivateProfileStringA("s", "k", "", out.data(),
                                                 static_cast<DWORD>(out.size()), file.c_str());
    const std::string got(out.data(), n);
    if (got != values[0] && got != values[1]) ++partial;
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(partial, 0);
  EXPECT_EQ(Names(folder), std::set<std::string>{"busy.ini"});
}

TEST(Folders, CreateDirectory) {
  const Umask mask(022);
  const std::string folder = NewFolder();
  WriteAll(folder + "/file", "");
  const struct {
    std::string path;
    BOOL made;
    DWORD error;
  } cases[] = {
      {folder + "\\new", 1, 0},
      {folder + "\\new", 0, ERROR_ALREADY_EXISTS},
      {folder + "/new/inner\\", 1, 0},
      {folder + "\\slash/", 1, 0},
      {folder + "\\file", 0, ERROR_ALREADY_EXISTS},
      {folder + "\\missing\\new", 0, ERROR_PATH_NOT_FOUND},
      {folder + "\\file\\new", 0, ERROR_PATH_NOT_FOUND},
      {"", 0, ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    px::SetLastError(0);
    EXPECT_EQ(px::CreateDirectoryA(c.path.c_str(), nullptr), c.made);
    if (c.made == 0) {
      EXPECT_EQ(px::GetLastError(), c.error);
    }
  }
  EXPECT_TRUE(fs::is_directory(folder + "/new/inner"));
  EXPECT_TRUE(fs::is_directory(folder + "/slash"));
  EXPECT_EQ(ModeOf(folder + "/new") & 07777, 0755u) << "0777 less the umask";
  EXPECT_EQ(Names(folder), (std::set<std::string>{"file", "new", "slash"}));
  EXPECT_EQ(px::CreateDirectoryA(nullptr, nullptr), 0);
  EXPECT_EQ(px::GetLastError(), ERROR_PATH_NOT_FOUND);
  if (fs::is_directory("/sys")) {
    EXPECT_EQ(px::CreateDirectoryA("\\sys\\tulmex-test", nullptr), 0) << "not even root may";
    EXPECT_EQ(px::GetLastError(), ERROR_ACCESS_DENIED);
  }
}

// Folders that the user may not write in; root writes anywhere but in /sys (above).
TEST(Folders, ReadOnlyFoldersRefuseAsAccessDenied) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes in any folder";
  const std::string folder = NewFolder();
  WriteAll(folder + "/quick.ini", "[a]\nk=1\n");
  ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
  EXPECT_EQ(px::CreateDirectoryA((folder + "\\new").c_str(), nullptr), 0);
  EXPECT_EQ(px::GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Write("a", "k", "2", folder + "\\quick.ini"), 0);
  EXPECT_EQ(px::GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Read("a", "k", folder + "\\quick.ini"), "1");
  EXPECT_EQ(Names(folder), std::set<std::string>{"quick.ini"});
  chmod(folder.c_str(), 0777);
}

}  // namespace
