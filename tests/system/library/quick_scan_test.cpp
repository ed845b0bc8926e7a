// QuickScan through real processes and real files: a client of libtulmex.so, run from a folder
// of its own (the program's folder), with the companion module and its Ombrisk.ini in another
// and the per-user data folder in a third; the notice goes to a window of any process.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/system/library/monitor_fixture.h"

namespace {

namespace fs = std::filesystem;
using systest::Child;

const std::string kNotice = "ok 1002/999";

std::string FileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The value of a key in a section of an INI text (names compared as written), or nullopt.
std::optional<std::string> IniValue(const std::string& text, const std::string& section,
                                    const std::string& key) {
  std::istringstream in(text);
  std::string current;
  std::optional<std::string> found;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') {
      current = line.substr(1, line.find(']') - 1);
    } else if (current == section && line.rfind(key + "=", 0) == 0) {
      found = line.substr(key.size() + 1);
    }
  }
  return found;
}

// One client's world: its program folder, the companion module's folder and the data folder.
class QuickScanFiles : public systest::MonitorTest {
 protected:
  void SetUp() override {
    base_ = fs::path(root_.path()) / "files";
    fs::create_directories(Program());
    fs::copy_file(systest::kMonitorClient, Program() / "client");
  }
  fs::path Program() const { return base_ / "prog"; }
  fs::path Modules() const { return base_ / "modules"; }
  fs::path Data() const { return base_ / "data"; }
  // The companion module, and beside it an Ombrisk.ini with `config` unless that is nullopt.
  void AddModule(const std::optional<std::string>& config) {
    fs::create_directories(Modules());
    fs::copy_file(TULMEX_LORVENIC, Modules() / "liblorvenic.so");
    if (config) WriteFile(Modules() / "Ombrisk.ini", *config);
  }
  std::unique_ptr<Child> Client(const std::string& winver, const std::string& name,
                                const std::string& data = "") {
    return StartClient((Program() / "client").string(), winver, name,
                       {{"XDG_DATA_HOME", data.empty() ? Data().string() : data},
                        {"HOME", (base_ / "home").string()}},
                       Modules().string());
  }
  // A client with its window registered.
  std::unique_ptr<Child> Registered(const std::string& winver, const std::string& name) {
    auto client = Client(winver, name);
    EXPECT_EQ(client->Ask("window").rfind("ok ", 0), 0u);
    EXPECT_EQ(client->Ask("register").rfind("ok ", 0), 0u);
    return client;
  }

  fs::path base_;
};

TEST_F(QuickScanFiles, WhereTheSettingsGo) {
  const std::string oem = "[CONFIG]\nOEMID=OEM7\n";
  const struct {
    const char* name;
    const char* winver;
    std::optional<std::string> module_config;  // nullopt: no Ombrisk.ini beside the module
    std::string program_config;                // an Ombrisk.ini in the program's folder
    std::string oem_folder;                    // the folder under data/ZAQ made
    bool per_user = true;                      // the file lies there, else in the program's
    bool module = true;                        // the companion module is there
  } cases[] = {
      {"XP", "xp", oem, "", "OEM7"},
      {"Server 2003", "2003", oem, "", "OEM7"},
      {"Vista", "vista", oem, "", "OEM7"},
      {"Windows 7", "7", oem, "", "OEM7"},
      {"Windows 2000: the program's folder, the folders made all the same", "2000", oem, "", "OEM7",
       false},
      {"Windows 98", "98", oem, "", "OEM7", false},
      {"no Ombrisk.ini: the ZAQ folder itself", "xp", std::nullopt, "", ""},
      {"no OEMID in it", "xp", std::string("[CONFIG]\nOTHER=1\n"), "", ""},
      {"names in another letter case", "xp", std::string("[config]\noemid=Low\n"), "", "Low"},
      {"an OEM code that would lead out of ZAQ counts as empty", "xp",
       std::string("[CONFIG]\nOEMID=..\\..\\up\n"), "", ""},
      {"no companion module: Ombrisk.ini from the program's folder", "xp", std::nullopt,
       "[CONFIG]\nOEMID=PROG\n", "PROG", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Modules());
    fs::remove_all(Data());
    fs::remove(Program() / "scanopt.ini");
    fs::remove(Program() / "Ombrisk.ini");
    if (c.module) AddModule(c.module_config);
    if (!c.program_config.empty()) WriteFile(Program() / "Ombrisk.ini", c.program_config);

    auto client = Registered(c.winver, c.name);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(client->Ask("quickscan D:\\Scans\\Quick 1"), "ok 1");
    EXPECT_EQ(client->Ask("receive 10000"), kNotice);
    EXPECT_EQ(client->Finish(), 0);

    const fs::path folder = Data() / "ZAQ" / c.oem_folder;
    EXPECT_TRUE(fs::is_directory(folder)) << folder;
    const fs::path per_user = folder / "scanopt.ini", program = Program() / "scanopt.ini";
    const fs::path& file = c.per_user ? per_user : program;
    const std::string text = FileText(file);
    EXPECT_EQ(IniValue(text, "QScan", "PATH"), "D:\\Scans\\Quick") << file << ":\n" << text;
    EXPECT_EQ(IniValue(text, "QScan", "SAVEFORMAT"), "4");
    EXPECT_FALSE(fs::exists(c.per_user ? program : per_user)) << "one file only";
    std::vector<std::string> in_zaq;
    for (const auto& entry : fs::directory_iterator(Data() / "ZAQ"))
      in_zaq.push_back(entry.path().filename().string());
    const size_t expected = (c.oem_folder.empty() ? 0 : 1) + (c.per_user && c.oem_folder.empty());
    EXPECT_EQ(in_zaq.size(), expected) << "the folder of the code and nothing else";
  }
}

TEST_F(QuickScanFiles, SaveFormatsAndPath) {
  AddModule(std::string("[CONFIG]\nOEMID=OEM7\n"));
  auto client = Registered("vista", "formats");
  ASSERT_FALSE(HasFailure());
  const fs::path file = Data() / "ZAQ" / "OEM7" / "scanopt.ini";
  const struct {
    const char* path;  // "-": a null path
    int format;
    std::optional<std::string> path_after, format_after;
  } steps[] = {
      {"first", 1, "first", "4"},   {"second", 2, "second", "3"}, {"third", 3, "third", "1"},
      {"fourth", 4, "fourth", "2"}, {"zero", 0, "zero", "2"},     {"five", 5, "five", "2"},
      {"minus", -1, "minus", "2"},  {"-", 1, std::nullopt, "4"},  {"again", 3, "again", "1"},
      {"-", 9, std::nullopt, "1"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.path) + " " + std::to_string(step.format));
    EXPECT_EQ(
        client->Ask("quickscan " + std::string(step.path) + " " + std::to_string(step.format)),
        "ok 1");
    EXPECT_EQ(client->Ask("receive 10000"), kNotice) << "after every call";
    const std::string text = FileText(file);
    EXPECT_EQ(IniValue(text, "QScan", "PATH"), step.path_after) << text;
    EXPECT_EQ(IniValue(text, "QScan", "SAVEFORMAT"), step.format_after) << text;
  }
  EXPECT_EQ(client->Finish(), 0);
}

TEST_F(QuickScanFiles, OtherSectionsAndCommentsStay) {
  AddModule(std::string("[CONFIG]\nOEMID=OEM7\n"));
  const fs::path file = Data() / "ZAQ" / "OEM7" / "scanopt.ini";
  const std::string before =
      "; written by the scan application\n"
      "[Scanner]\n"
      "Resolution=300\n"
      "\n"
      "[QScan]\n"
      "; the last quick scan\n"
      "PATH=old\n"
      "SAVEFORMAT=1\n"
      "EXTRA=keep\n"
      "[Tail]\n"
      "PATH=not this one\n";
  WriteFile(file, before);
  auto client = Registered("xp", "keep");
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(client->Ask("quickscan new 2"), "ok 1");
  EXPECT_EQ(client->Ask("receive 10000"), kNotice);
  EXPECT_EQ(client->Finish(), 0);
  std::string after = before;
  after.replace(after.find("PATH=old"), 8, "PATH=new");
  after.replace(after.find("SAVEFORMAT=1"), 12, "SAVEFORMAT=3");
  EXPECT_EQ(FileText(file), after);
}

// The notice goes to the window registered in the shared record, whichever process registered
// it, also after a call that could write nothing.
TEST_F(QuickScanFiles, NoticeGoesToTheRegisteredWindow) {
  AddModule(std::string("[CONFIG]\nOEMID=OEM7\n"));
  auto window = Registered("xp", "window");
  auto caller = Client("xp", "caller");
  // Its data folder cannot be made: a file lies where its parent should be.
  WriteFile(base_ / "blocked", "a file");
  auto blocked = Client("xp", "blocked", (base_ / "blocked" / "data").string());
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(caller->Ask("quickscan elsewhere 4"), "ok 1");
  EXPECT_EQ(window->Ask("receive 10000"), kNotice);
  EXPECT_EQ(IniValue(FileText(Data() / "ZAQ" / "OEM7" / "scanopt.ini"), "QScan", "SAVEFORMAT"),
            "2");
  EXPECT_EQ(blocked->Ask("quickscan nowhere 1"), "ok 1");
  EXPECT_EQ(window->Ask("receive 10000"), kNotice) << "nothing written, the notice all the same";
  EXPECT_FALSE(fs::exists(base_ / "blocked" / "data"));
  EXPECT_EQ(window->Ask("unregister"), "ok");
  EXPECT_EQ(caller->Ask("quickscan later 1"), "ok 1") << "no window registered";
  EXPECT_EQ(window->Ask("receive 100"), "timeout");
  for (Child* c : {window.get(), caller.get(), blocked.get()}) EXPECT_EQ(c->Finish(), 0);
}

}  // namespace
