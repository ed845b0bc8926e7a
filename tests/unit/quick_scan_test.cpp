// Quick-scan settings on the test host's disk: where "scanopt.ini" goes on each release, what it
// holds after each call, and the notice that follows every call.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fixture.h"
#include "tulmex/tulmex.h"

namespace {

using tmx::testhost::FileText;
using tmx::testhost::FolderExists;

// A fixed handle value: the tests register it and compare it with the window of each recorded
// post.
const auto kWindow = reinterpret_cast<TulmexWindow>(uintptr_t{0x4d1e2});
const std::string kData = "C:\\Users\\user\\AppData\\Local";
// SetUp stores the OEM code ACME here, and that code is the last folder name in kUserFile.
const std::string kCompanionIni = "C:\\Program Files\\Common Files\\Tulmex\\Ombrisk.ini";
// Used below XP and when the release cannot be read. The OEM code has no part in this path.
const std::string kProgramFile = "C:\\Program Files\\Tulmex\\scanopt.ini";
// Has to stay below kData: globals of one source file are initialised in order, and this one is
// built from the other.
const std::string kUserFile = kData + "\\ZAQ\\ACME\\scanopt.ini";

// Gives each test an ACME configuration and a registered window. Loops that call Reset write the
// configuration again themselves, and register the window again where they count notices.
class QuickScanTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    tmx::testhost::SetFile(kCompanionIni, "[CONFIG]\r\nOEMID=ACME\r\n");
    registerAlet(kWindow);
  }
  // Reads one [QScan] value back from the test host's disk. A missing file and a missing key both
  // give nullopt, which keeps them apart from a key with an empty value.
  std::optional<std::string> Value(const std::string& file, const char* key) {
    char out[256];
    const std::optional<std::string> text = FileText(file);
    if (!text) return std::nullopt;
    // The default "\x01" comes back only if the key is absent; an empty default would look the
    // same as an empty value.
    tmx::DWORD n =
        tmx::Sys().GetPrivateProfileStringA("QScan", key, "\x01", out, sizeof out, file.c_str());
    const std::string value(out, n);
    if (value == "\x01") return std::nullopt;
    return value;
  }
  // Each call is followed by exactly one notice: ALERT_REPLY_1 with QUICKSCAN_MARK.
  void ExpectNotices(size_t calls) {
    const auto posts = tmx::testhost::Posts();
    // A failed ASSERT leaves this helper only, and the calling test goes on; it keeps the loop
    // from running over the wrong number of posts.
    ASSERT_EQ(posts.size(), calls);
    for (const auto& post : posts) {
      EXPECT_EQ(post.window, kWindow);
      EXPECT_EQ(post.message, WM_DEVICE_ALERT);
      EXPECT_EQ(post.wparam, ALERT_REPLY_1);
      EXPECT_EQ(post.lparam, QUICKSCAN_MARK);
    }
  }
  // Fits tests with the OEM code ACME only, as the second folder carries that name.
  bool UserFoldersMade() {
    return FolderExists(kData + "\\ZAQ") && FolderExists(kData + "\\ZAQ\\ACME");
  }
};

// Formats 1 to 4 are stored under other numbers, for example 2 as "3". A format outside that range
// leaves SAVEFORMAT alone, but PATH is still written and the call still returns 1.
TEST_F(QuickScanTest, FormatCodes) {
  struct Case {
    int32_t format;
    const char* written;  // null: the value already there stays
  } cases[] = {{1, "4"}, {2, "3"}, {3, "1"}, {4, "2"}, {0, nullptr}, {5, nullptr}, {-1, nullptr}};
  size_t calls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    // Written anew for each case: 9 is none of the stored codes, so neither a skipped write nor a
    // code left by the case before can pass for a new one.
    tmx::testhost::SetFile(kUserFile, "[QScan]\r\nPATH=old\r\nSAVEFORMAT=9\r\n");
    EXPECT_EQ(QuickScan("D:\\scans\\today", c.format), 1);
    ++calls;
    EXPECT_EQ(Value(kUserFile, "PATH"), "D:\\scans\\today");
    EXPECT_EQ(Value(kUserFile, "SAVEFORMAT"), c.written != nullptr ? c.written : "9");
  }
  // Seven calls, so the three with an unknown format must have posted their notice too.
  ExpectNotices(calls);
}

// The file's place follows the release; the per-user folders are made on every release.
TEST_F(QuickScanTest, WhereTheFileGoesOnEachRelease) {
  struct Case {
    const char* name;
    uint32_t platform, major, minor;
    bool per_user;
  } cases[] = {
      {"95", 1, 4, 0, false},   {"98", 1, 4, 10, false}, {"NT 4", 2, 4, 0, false},
      {"2000", 2, 5, 0, false}, {"XP", 2, 5, 1, true},   {"2003", 2, 5, 2, true},
      {"Vista", 2, 6, 0, true}, {"7", 2, 6, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tmx::testhost::Reset();
    tmx::testhost::SetFile(kCompanionIni, "[CONFIG]\nOEMID=ACME\n");
    tmx::testhost::SetVersion(c.platform, c.major, c.minor);
    // Proves that the folders of the release before are gone; otherwise the check after the call
    // could pass on leftovers.
    EXPECT_FALSE(FolderExists(kData + "\\ZAQ"));
    QuickScan("D:\\scans", 2);
    EXPECT_TRUE(UserFoldersMade());
    const std::string& file = c.per_user ? kUserFile : kProgramFile;
    EXPECT_EQ(Value(file, "SAVEFORMAT"), "3");
    // A second copy of the settings in the other release's place would make this three.
    EXPECT_EQ(tmx::testhost::Files().size(), 2u) << "the configuration and the settings only";
  }
  // The release cannot be read: the program's folder, as below XP.
  tmx::testhost::Reset();
  // No configuration is set up for this part, since the program's folder is used without an OEM
  // code.
  tmx::testhost::FailCall("GetVersionExA", 1, tmx::ERROR_INVALID_PARAMETER, true);
  QuickScan("D:\\scans", 2);
  EXPECT_EQ(Value(kProgramFile, "PATH"), "D:\\scans");
}

// Null deletes the PATH line instead of emptying it, which Value would report as "". The format is
// handled separately and is still stored, 1 as "4".
TEST_F(QuickScanTest, NullPathRemovesThePathKey) {
  tmx::testhost::SetFile(kUserFile, "[QScan]\nPATH=D:\\old\nSAVEFORMAT=1\n");
  QuickScan(nullptr, 1);
  EXPECT_EQ(Value(kUserFile, "PATH"), std::nullopt);
  EXPECT_EQ(Value(kUserFile, "SAVEFORMAT"), "4");
  ExpectNotices(1);
}

// PATH changes on its own line, while SAVEFORMAT is new and goes below Resolution, the last key
// line of [QScan], and not to the end of the file. The PATH of [Other] shows that the section is
// respected.
TEST_F(QuickScanTest, OtherSectionsKeysAndCommentsStay) {
  const std::string before =
      "; written by the scan application\r\n"
      "[General]\r\n"
      "Language=de\r\n"
      "\r\n"
      "[QScan]\r\n"
      "; last destination\r\n"
      "PATH=D:\\old\r\n"
      "Resolution=300\r\n"
      "[Other]\r\n"
      "PATH=keep me\r\n";
  tmx::testhost::SetFile(kUserFile, before);
  QuickScan("E:\\new", 3);
  EXPECT_EQ(FileText(kUserFile),
            "; written by the scan application\r\n"
            "[General]\r\n"
            "Language=de\r\n"
            "\r\n"
            "[QScan]\r\n"
            "; last destination\r\n"
            "PATH=E:\\new\r\n"
            "Resolution=300\r\n"
            "SAVEFORMAT=1\r\n"
            "[Other]\r\n"
            "PATH=keep me\r\n");
}

// The two configurations name different codes, ACME and PROG, so the folder tells which one was
// read. Both files exist in the first two rows, which leaves the companion flag alone to decide.
TEST_F(QuickScanTest, WhereTheOemCodeComesFrom) {
  struct Case {
    const char* name;
    bool companion;
    const char* companion_ini;  // null: no file
    const char* program_ini;
    std::string file;
  } cases[] = {
      {"companion's configuration", true, "[CONFIG]\nOEMID=ACME\n", "[CONFIG]\nOEMID=PROG\n",
       kUserFile},
      {"no companion: the program's folder", false, "[CONFIG]\nOEMID=ACME\n",
       "[CONFIG]\nOEMID=PROG\n", kData + "\\ZAQ\\PROG\\scanopt.ini"},
      {"no configuration: ZAQ itself", true, nullptr, nullptr, kData + "\\ZAQ\\scanopt.ini"},
      {"no OEMID key", true, "[CONFIG]\nOTHER=1\n", nullptr, kData + "\\ZAQ\\scanopt.ini"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tmx::testhost::Reset();
    tmx::testhost::SetCompanionModule(c.companion);
    if (c.companion_ini) tmx::testhost::SetFile(kCompanionIni, c.companion_ini);
    if (c.program_ini)
      tmx::testhost::SetFile("C:\\Program Files\\Tulmex\\Ombrisk.ini", c.program_ini);
    QuickScan("D:\\scans", 1);
    EXPECT_EQ(Value(c.file, "SAVEFORMAT"), "4");
    EXPECT_EQ(tmx::testhost::LoadedModules(), 0) << "the companion module is given back";
  }
}

// Paths that the call must not use: nothing is made from them, no shortened path is written to,
// and the notice is still posted.
TEST_F(QuickScanTest, UnusablePathsWriteNothing) {
  // 243 characters, so the value itself is below the 255 of the row before it. With "\ZAQ\ACME" it
  // grows to 252 and with "\scanopt.ini" to 264, past the 260 of MAX_PATH.
  const std::string long_folder = "C:\\" + std::string(240, 'd');
  struct Case {
    const char* name;
    std::function<void()> setup;
    // Also picks the path passed to the call: true marks the row where the folders are usable and
    // only the path text is not.
    bool folders_made;
  } cases[] = {
      {"the shell folders key is missing", [] { tmx::testhost::SetShellFoldersKey(false); }, false},
      {"Local AppData is missing", [] { tmx::testhost::SetLocalAppData(std::nullopt); }, false},
      {"Local AppData without its NUL", [] { tmx::testhost::SetLocalAppDataRaw("C:\\Data"); },
       false},
      {"Local AppData longer than 255",
       [] { tmx::testhost::SetLocalAppData(std::string(300, 'x')); }, false},
      {"the per-user folder would not fit",
       [&] {
         // The folder exists, so a missing base cannot be the reason that nothing is made below
         // it.
         tmx::testhost::AddFolder(long_folder);
         tmx::testhost::SetLocalAppData(long_folder);
       },
       false},
      {"the companion's path was cut short",
       [] { tmx::testhost::SetCompanionModule(true, "C:\\" + std::string(300, 'c') + "\\x.dll"); },
       false},
      {"the path text holds a line break", [] {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tmx::testhost::Reset();
    tmx::testhost::SetFile(kCompanionIni, "[CONFIG]\nOEMID=ACME\n");
    registerAlet(kWindow);
    // Has to come after Reset, which would undo it, and before the call that it is meant to
    // disturb.
    c.setup();
    const size_t files = tmx::testhost::Files().size();
    // Written as it is, the line break would put "SAVEFORMAT=9" on a line of its own. The valid
    // format 1 is not stored in this case either.
    QuickScan(c.folders_made ? "D:\\x\r\nSAVEFORMAT=9" : "D:\\scans", 1);
    EXPECT_EQ(tmx::testhost::Files().size(), files) << "no file written";
    // The file count would miss a write into a file that is already there, so the calls are
    // counted as well.
    EXPECT_EQ(tmx::testhost::CountCalls("WritePrivateProfileStringA"), 0u);
    EXPECT_EQ(UserFoldersMade(), c.folders_made);
    ExpectNotices(1);
  }
}

// Below XP the OEM code has no part in where the file goes: a companion path that cannot be had
// whole, or whose configuration's path would not fit, keeps no file from the program's folder.
// From XP on the OEM code names the folder, and with it unknown nothing is written.
TEST_F(QuickScanTest, AnUnusableCompanionPathStopsTheWriteOnlyFromXpOn) {
  // 249 characters of folder: the module's path fits, the folder + "Ombrisk.ini" does not.
  const std::string long_folder = "C:\\" + std::string(245, 'c') + "\\";
  struct Companion {
    const char* name;
    std::string path;
  } companions[] = {
      {"cut short", "C:\\" + std::string(300, 'c') + "\\lorvenic.dll"},
      {"no room for Ombrisk.ini", long_folder + "l.dll"},
  };
  ASSERT_LT(companions[1].path.size(), 256u);
  ASSERT_GT(long_folder.size() + std::strlen("Ombrisk.ini"), 255u);
  struct Release {
    const char* name;
    uint32_t platform, major, minor;
    bool unreadable, written;
  } releases[] = {
      {"98", 1, 4, 10, false, true},       {"2000", 2, 5, 0, false, true},
      {"unreadable", 2, 6, 0, true, true}, {"XP", 2, 5, 1, false, false},
      {"Vista", 2, 6, 0, false, false},
  };
  for (const Companion& companion : companions) {
    for (const Release& release : releases) {
      SCOPED_TRACE(std::string(companion.name) + ", " + release.name);
      tmx::testhost::Reset();
      registerAlet(kWindow);
      tmx::testhost::SetCompanionModule(true, companion.path);
      tmx::testhost::SetVersion(release.platform, release.major, release.minor);
      if (release.unreadable)
        tmx::testhost::FailCall("GetVersionExA", 1, tmx::ERROR_INVALID_PARAMETER, true);
      const size_t files = tmx::testhost::Files().size();
      EXPECT_EQ(QuickScan("D:\\scans", 1), 1);
      if (release.written) {
        EXPECT_EQ(Value(kProgramFile, "PATH"), "D:\\scans");
        EXPECT_EQ(Value(kProgramFile, "SAVEFORMAT"), "4");
        EXPECT_EQ(tmx::testhost::Files().size(), files + 1) << "the settings only";
      } else {
        EXPECT_EQ(tmx::testhost::CountCalls("WritePrivateProfileStringA"), 0u);
        EXPECT_EQ(tmx::testhost::Files().size(), files);
      }
      EXPECT_FALSE(FolderExists(kData + "\\ZAQ")) << "no folder named after an unknown code";
      ExpectNotices(1);
    }
  }
}

// Below XP the file lies in the program's folder, so a missing application-data folder only
// means that no per-user folder is made.
TEST_F(QuickScanTest, BelowXpAMissingApplicationDataFolderOnlySkipsTheFolders) {
  tmx::testhost::SetVersion(2, 5, 0);
  tmx::testhost::SetLocalAppData(std::nullopt);
  QuickScan("D:\\scans", 4);
  EXPECT_EQ(Value(kProgramFile, "SAVEFORMAT"), "2");
  EXPECT_FALSE(FolderExists(kData + "\\ZAQ"));
  // No call at all means that the folders were skipped, not tried and failed.
  EXPECT_EQ(tmx::testhost::CountCalls("CreateDirectoryA"), 0u);
}

// An OEM code that is no plain folder name would move the folders and the file elsewhere: it
// counts as empty, and the settings go to "ZAQ" itself.
TEST_F(QuickScanTest, OemCodeThatIsNoFolderNameCountsAsEmpty) {
  // Joined unchecked, ".." would put the file in the application-data folder itself, and "a/b" or
  // "x\y" would add a level.
  for (const char* oem : {"..", ".", "..\\..\\Windows", "a/b", "C:", "x\\y"}) {
    SCOPED_TRACE(oem);
    tmx::testhost::Reset();
    tmx::testhost::SetFile(kCompanionIni, std::string("[CONFIG]\nOEMID=") + oem + "\n");
    QuickScan("D:\\scans", 1);
    EXPECT_EQ(Value(kData + "\\ZAQ\\scanopt.ini", "PATH"), "D:\\scans");
    EXPECT_EQ(tmx::testhost::Files().size(), 2u);
  }
}

TEST_F(QuickScanTest, FoldersAreMadeOneLevelAtATimeAndFailuresAreIgnored) {
  // The first of the three calls fails, and the two deeper folders must still be tried.
  tmx::testhost::FailCall("CreateDirectoryA", 1, tmx::ERROR_ACCESS_DENIED);
  QuickScan("D:\\scans", 1);
  const auto made = tmx::testhost::CallsNamed("CreateDirectoryA");
  // Parents come first because CreateDirectoryA makes only the last folder of a path. The
  // arguments are compared exactly: the first two end in a backslash, the last does not.
  ASSERT_EQ(made.size(), 3u);
  EXPECT_EQ(made[0].args[0], kData + "\\");
  EXPECT_EQ(made[1].args[0], kData + "\\ZAQ\\");
  EXPECT_EQ(made[2].args[0], kData + "\\ZAQ\\ACME");
  EXPECT_EQ(Value(kUserFile, "PATH"), "D:\\scans");
  // The key is opened for querying values only.
  const auto opens = tmx::testhost::CallsNamed("RegOpenKeyExA");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].args[1],
            "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders\\");
  // Recorded arguments are text, hence the conversion; index 3 is the access mask of
  // RegOpenKeyExA.
  EXPECT_EQ(opens[0].args[3], std::to_string(tmx::KEY_QUERY_VALUE));
  EXPECT_EQ(tmx::testhost::CountCalls("RegCloseKey"), 1u);
}

TEST_F(QuickScanTest, FailedWritesStillEndInTheNotice) {
  tmx::testhost::FailCall("WritePrivateProfileStringA", 1, tmx::ERROR_ACCESS_DENIED, true);
  // The result is 1 even though the write failed, so a caller cannot learn of the failure from it.
  EXPECT_EQ(QuickScan("D:\\scans", 1), 1);
  unregisterAlet(kWindow);
  EXPECT_EQ(QuickScan("D:\\scans", 1), 1);
  const auto posts = tmx::testhost::Posts();
  // Guards the index below: posts[1] belongs to the call made after unregisterAlet, which still
  // posts, but with a null window.
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1].window, nullptr) << "the notice goes to whatever is registered";
}

}  // namespace
