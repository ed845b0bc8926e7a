// The configuration file tulmex-devhost reads when none is named: a user's host reads
// $XDG_CONFIG_HOME/tulmex/devhost.conf, else ~/.config/tulmex/devhost.conf; a missing one serves
// the defaults, one that is there but cannot be used stops the host. The file's idle-timeout
// shows in the host's first line, so that what was read can be seen without waiting for it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace {

using systest::milliseconds;

const std::string kGood = "[host]\nidle-timeout = 4321\n";
const std::string kBroken = "[host]\nidle-timeout = soon\n";
constexpr const char* kRead = "leaving after 4321 ms idle";

class DefaultConfig : public ::testing::Test {
 protected:
  // Writes `text` at `path` under the home folder (its folders made); a text of "/" makes a
  // folder there instead.
  void Put(const std::string& path, const std::string& text) {
    const std::filesystem::path full = home_.path() + "/" + path;
    std::filesystem::create_directories(full.parent_path());
    if (text == "/") {
      std::filesystem::create_directory(full);
    } else {
      std::ofstream(full) << text;
    }
  }

  // Runs the host with HOME the test's and XDG_CONFIG_HOME as given (relative to the home, or
  // unset): the line it serves with, or its exit code and output when it did not serve.
  std::string Run(const std::optional<std::string>& xdg, std::vector<std::string> options = {}) {
    systest::Env env{
        {"HOME", home_.path()}, {"XDG_CONFIG_HOME", std::nullopt}, {"TULMEX_ROOT", std::nullopt}};
    if (xdg) env["XDG_CONFIG_HOME"] = home_.path() + "/" + *xdg;
    options.insert(options.begin(),
                   {TULMEX_DEVHOST, "--root", root_.path(), "--no-usb", "--no-parport"});
    systest::Child host;
    if (!host.Start(options, systest::ChangedEnvironment(env), systest::Errors::kWithOutput))
      return "(cannot be started)";
    std::string line, output;
    while (host.ReadLine(&line, milliseconds(10000))) {
      if (line.find("serving ") != std::string::npos) {
        host.Signal(SIGTERM);
        EXPECT_EQ(host.Finish(), 0);
        return line;
      }
      output += line + "\n";
    }
    return "exit " + std::to_string(host.Finish()) + ": " + output;
  }

  systest::TempFolder home_, root_;
};

TEST_F(DefaultConfig, AUsersHostReadsTheFileOfItsConfigFolder) {
  Put("xdg/tulmex/devhost.conf", kGood);
  Put(".config/tulmex/devhost.conf", kBroken);
  EXPECT_NE(Run("xdg").find(kRead), std::string::npos) << "XDG_CONFIG_HOME before ~/.config";
  // A relative XDG_CONFIG_HOME is no folder of the rule's: ~/.config is read.
  std::filesystem::rename(home_.path() + "/.config", home_.path() + "/broken");
  Put(".config/tulmex/devhost.conf", kGood);
  EXPECT_NE(Run(std::nullopt).find(kRead), std::string::npos);
  EXPECT_EQ(Run("nothing-here").find("idle"), std::string::npos) << "a missing file is fine";
}

TEST_F(DefaultConfig, AFileThatIsThereButCannotBeUsedStopsTheHost) {
  Put("bad/tulmex/devhost.conf", kBroken);
  Put("folder/tulmex/devhost.conf", "/");
  Put("unreadable/tulmex/devhost.conf", kGood);
  chmod((home_.path() + "/unreadable/tulmex/devhost.conf").c_str(), 0);
  std::filesystem::create_directories(home_.path() + "/dangling/tulmex");
  symlink("nowhere", (home_.path() + "/dangling/tulmex/devhost.conf").c_str());
  struct {
    const char* xdg;
    const char* error;
  } cases[] = {
      {"bad", "/bad/tulmex/devhost.conf: line 2: \"idle-timeout = soon\" is no known setting"},
      {"folder", "/folder/tulmex/devhost.conf: is not a regular file"},
      {"dangling", "/dangling/tulmex/devhost.conf: cannot be read"},
      {"unreadable", "/unreadable/tulmex/devhost.conf: cannot be read"},
  };
  for (const auto& c : cases) {
    if (std::string(c.xdg) == "unreadable" && geteuid() == 0) continue;  // root reads it anyway
    const std::string ran = Run(std::string(c.xdg));
    EXPECT_EQ(ran.rfind("exit 2: <3>" + home_.path(), 0), 0u) << c.xdg << ": " << ran;
    EXPECT_NE(ran.find(c.error), std::string::npos) << c.xdg << ": " << ran;
  }
  // A file named with --config is read instead, and the broken default is not looked at.
  Put("named.conf", kGood);
  EXPECT_NE(Run("bad", {"--config", home_.path() + "/named.conf"}).find(kRead), std::string::npos);
  // The option overrides the file.
  const std::string named = home_.path() + "/named.conf";
  EXPECT_NE(Run("bad", {"--config", named, "--idle-timeout", "77"}).find("after 77 ms idle"),
            std::string::npos);
  EXPECT_EQ(Run("bad", {"--config", named, "--idle-timeout", "never"}).find("idle"),
            std::string::npos);
}

}  // namespace
