// The checks that keep the runtime folder and its files to one user, on real folders and files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "devhost/runtime_folder.h"

namespace {

namespace fs = std::filesystem;

// A folder of this test's own, removed at the end.
class RuntimeFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tulmex-folder.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    base_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }
  std::string At(const std::string& name) const { return base_ + "/" + name; }

  // CheckRuntimeFolder's verdict: "" when usable, else its error.
  static std::string Verdict(const std::string& root) {
    std::string error;
    return tmx::devhost::CheckRuntimeFolder(root, &error) ? "" : error;
  }

  std::string base_;
};

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(RuntimeFolderTest, MissingLevelsAreMadeForThisUserAlone) {
  const mode_t old = umask(0);  // the folders' mode must not depend on the umask
  const std::string root = At("a/b/tulmex");
  const std::string verdict = Verdict(root);
  umask(old);
  EXPECT_EQ(verdict, "");
  for (const std::string& level : {At("a"), At("a/b"), root})
    EXPECT_EQ(ModeOf(level), 0700u) << level;
  // Made once, the folder serves again as it is; a trailing separator names the same folder.
  EXPECT_EQ(Verdict(root), "");
  EXPECT_EQ(Verdict(root + "//"), "");
}

// Makes a folder of exactly `mode`, whatever the umask.
std::function<void(const std::string& path)> FolderOfMode(mode_t mode) {
  return [mode](const std::string& p) {
    mkdir(p.c_str(), 0);
    chmod(p.c_str(), mode);
  };
}

TEST_F(RuntimeFolderTest, WhatStandsInPlaceOfTheFolder) {
  const std::string mine = At("mine");
  ASSERT_EQ(mkdir(mine.c_str(), 0700), 0);
  const struct {
    const char* name;
    std::function<void(const std::string& path)> make;
    std::string reason;  // the error after "PATH: "; empty when the folder is usable
  } cases[] = {
      {"a folder of 0700", [](const std::string& p) { mkdir(p.c_str(), 0700); }, ""},
      {"group may look", FolderOfMode(0750), ""},
      {"others may enter", FolderOfMode(0701), "mode 0701 lets other users in"},
      {"others may read", FolderOfMode(0755), "mode 0755 lets other users in"},
      {"group may write", FolderOfMode(0770), "mode 0770 lets other users in"},
      {"open to all", FolderOfMode(01777), "mode 1777 lets other users in"},
      {"a link to a folder of ours",
       [&mine](const std::string& p) { (void)!symlink(mine.c_str(), p.c_str()); },
       "a symbolic link, not a folder"},
      {"a link to nothing", [](const std::string& p) { (void)!symlink("/nonexistent", p.c_str()); },
       "a symbolic link, not a folder"},
      {"a file",
       [](const std::string& p) { close(open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)); },
       "not a folder (a file or another entry is in its place)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = At("case" + std::to_string(++n));
    c.make(path);
    const std::string verdict = Verdict(path);
    if (c.reason.empty()) {
      EXPECT_EQ(verdict, "");
    } else {
      EXPECT_EQ(verdict.rfind(path + ": " + c.reason, 0), 0u) << verdict;
    }
  }
  // A trailing separator does not make a link in the folder's place usable.
  const std::string link_case = At("case7");
  EXPECT_EQ(Verdict(link_case + "/"), link_case + ": a symbolic link, not a folder");
  // A file where a level above the folder should be: the error names that level.
  const std::string file = At("case9");
  EXPECT_EQ(Verdict(file + "/tulmex"),
            file + ": not a folder (a file or another entry is in its place)");
  EXPECT_NE(Verdict(""), "");
}

TEST_F(RuntimeFolderTest, AFolderOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  const std::string theirs = At("theirs");
  ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
  ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  EXPECT_EQ(Verdict(theirs), theirs + ": owned by uid 65534, not by this user (uid 0)");
  // A level that was there may be anyone's (as /tmp is); the folder made in it is ours.
  ASSERT_EQ(chmod(theirs.c_str(), 0777), 0);
  EXPECT_EQ(Verdict(theirs + "/tulmex"), "");
}

// A level above the folder that this user may pass but not list serves, as it does for mkdir.
TEST_F(RuntimeFolderTest, ALevelThatMayBePassedButNotListed) {
  if (geteuid() == 0) GTEST_SKIP() << "root may list any folder";
  const std::string level = At("passable");
  ASSERT_EQ(mkdir(level.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((level + "/tulmex").c_str(), 0700), 0);
  ASSERT_EQ(chmod(level.c_str(), 0100), 0);
  const std::string verdict = Verdict(level + "/tulmex");
  chmod(level.c_str(), 0700);  // for the clean-up
  EXPECT_EQ(verdict, "");
}

// CheckOwnFile's verdict on the file at `path`, opened as the library opens its files.
std::string FileVerdict(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::string("cannot open: ") + std::strerror(errno);
  std::string error;
  const bool ok = tmx::devhost::CheckOwnFile(fd, path, &error);
  close(fd);
  return ok ? "" : error;
}

TEST_F(RuntimeFolderTest, OwnFiles) {
  const std::string record = At("shared.rec");
  ASSERT_EQ(close(open(record.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600)), 0);
  EXPECT_EQ(FileVerdict(record), "");

  // Modes that let anybody else open it.
  for (const mode_t mode : {0640u, 0604u, 0660u, 0666u}) {
    ASSERT_EQ(chmod(record.c_str(), mode), 0);
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
    EXPECT_EQ(FileVerdict(record),
              record + ": mode " + octal + " lets other users open it; remove it");
  }
  ASSERT_EQ(chmod(record.c_str(), 0600), 0);

  // A second name, wherever it lies, is a second way in.
  const std::string other_name = At("elsewhere");
  ASSERT_EQ(link(record.c_str(), other_name.c_str()), 0);
  EXPECT_EQ(FileVerdict(record), record + ": has 2 names (hard links); remove it");
  ASSERT_EQ(unlink(other_name.c_str()), 0);
  EXPECT_EQ(FileVerdict(record), "");

  if (geteuid() == 0) {
    ASSERT_EQ(chown(record.c_str(), 65534, 65534), 0);
    EXPECT_EQ(FileVerdict(record), record + ": owned by uid 65534, not by this user (uid 0)");
  }

  // Not a regular file: a folder opened in its place.
  const int folder = open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  std::string error;
  EXPECT_FALSE(tmx::devhost::CheckOwnFile(folder, base_, &error));
  EXPECT_EQ(error, base_ + ": not a regular file");
  close(folder);
}

}  // namespace
