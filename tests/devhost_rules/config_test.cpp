#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "hw/config.h"
#include "hw/config_file.h"
#include "hw/config_keys.h"

namespace {

using tmx::hw::ConfigKey;
using tmx::hw::ConfigKeys;
using tmx::hw::HostConfig;
using tmx::hw::ParseConfig;
using tmx::hw::StatusRequest;

TEST(ParseConfig, ReadsHostSettingsAndDeviceQuirks) {
  const std::string text =
      "# a comment\n"
      "; another\n"
      "\n"
      "[host]\n"
      "  parport = none  \n"
      "keep-usblp = yes\n"
      "transfer-timeout=9000\r\n"
      "status-timeout = 250\n"
      "[device 7A11:0300]\n"
      "printer-interface = 2\n"
      "scanner-interface = 3\n"
      "status-request = vendor 0x40\n"
      "keep-usblp = no\n"
      "[ device 04b8:0001 ]\n"
      "status-request = class 1\n";
  HostConfig config;
  std::string error;
  ASSERT_TRUE(ParseConfig(text, &config, &error)) << error;
  EXPECT_EQ(config.parport, "none");
  EXPECT_TRUE(config.keep_usblp);
  EXPECT_EQ(config.transfer_timeout_ms, 9000u);
  EXPECT_EQ(config.status_timeout_ms, 250u);
  EXPECT_EQ(config.claim_timeout_ms, 2000u);  // left at its default
  const auto first = config.QuirksOf(0x7A11, 0x0300);
  EXPECT_EQ(first.printer_interface, 2);
  EXPECT_EQ(first.scanner_interface, 3);
  EXPECT_EQ(first.status.kind, StatusRequest::kVendor);
  EXPECT_EQ(first.status.request, 0x40);
  EXPECT_FALSE(config.KeepUsblp(first));  // the device's own setting wins
  const auto second = config.QuirksOf(0x04B8, 0x0001);
  EXPECT_EQ(second.status.kind, StatusRequest::kClass);
  EXPECT_EQ(second.status.request, 1);
  EXPECT_TRUE(config.KeepUsblp(second));  // the host's setting
  const auto unnamed = config.QuirksOf(0x1234, 0x5678);
  EXPECT_FALSE(unnamed.printer_interface.has_value());
  EXPECT_EQ(unnamed.status.kind, StatusRequest::kBulk);
}

TEST(ParseConfig, RefusesBadLinesWithTheirNumber) {
  struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"parport = /dev/parport0\n", "line 1: \"parport\" comes before any section"},
      {"[host]\nspeed = 3\n", "line 2: \"speed = 3\" is no known setting with a valid value"},
      {"[host]\ntransfer-timeout = 0\n", "line 2:"},
      {"[host]\ntransfer-timeout = -5\n", "line 2:"},
      {"[host]\ntransfer-timeout = 99999999999999999999\n", "line 2:"},
      {"[host]\nkeep-usblp = maybe\n", "line 2:"},
      {"[host]\nparport =\n", "line 2:"},
      {"[host]\njust words\n", "line 2: \"just words\" is not NAME = VALUE"},
      {"[printer]\n", "line 1: \"[printer]\" is no section"},
      {"[device 7a11]\n", "line 1:"},
      {"[device 7a11:10000]\n", "line 1:"},
      {"[device 7a11:0300\n", "line 1:"},
      {"[device 7a11:0300]\n[device 7A11:0300]\n",
       "line 2: the device [device 7A11:0300] is "
       "named twice"},
      {"[device 1:2]\nstatus-request = vendor\n", "line 2:"},
      {"[device 1:2]\nstatus-request = vendor 256\n", "line 2:"},
      {"[device 1:2]\nstatus-request = class 1 2\n", "line 2:"},
      {"[device 1:2]\nstatus-request = interrupt\n", "line 2:"},
      {"[device 1:2]\nprinter-interface = 256\n", "line 2:"},
      {"[device 1:2]\nparport = /dev/parport1\n", "line 2:"},
      {"[host]\nidle-timeout = 0\n", "line 2:"},
      {"[host]\nidle-timeout = 86400001\n", "line 2:"},
      {"[host]\nidle-timeout = Never\n", "line 2:"},
      {"[host]\nidle-timeout = 200ms\n", "line 2:"},
  };
  for (const auto& c : cases) {
    HostConfig config;
    config.parport = "kept";
    std::string error;
    EXPECT_FALSE(ParseConfig(c.text, &config, &error)) << c.text;
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << " gave: " << error;
    EXPECT_EQ(config.parport, "kept") << "a refused file changes nothing: " << c.text;
  }
}

TEST(ParseConfig, RefusesRepeatsNulsAndLongLinesWithTheirNumber) {
  const std::string lng = "[host]\nparport = " + std::string(4096 - 10, 'p') + "\n";
  struct {
    std::string text;
    const char* error;  // empty: accepted
  } cases[] = {
      {"[host]\ntransfer-timeout = 100\n\ntransfer-timeout = 200\n",
       "line 4: \"transfer-timeout\" is given twice in its section (first on line 2)"},
      // [host] given again is the same section.
      {"[host]\nkeep-usblp = yes\n[device 1:2]\n[host]\nkeep-usblp = no\n",
       "line 5: \"keep-usblp\" is given twice in its section (first on line 2)"},
      {"[device 1:2]\nprinter-interface = 1\nprinter-interface = 2\n",
       "line 3: \"printer-interface\" is given twice in its section (first on line 2)"},
      // The same name in two devices, and in [host] and a device, is no repeat.
      {"[host]\nkeep-usblp = yes\n[device 1:2]\nkeep-usblp = no\nprinter-interface = 1\n"
       "[device 3:4]\nkeep-usblp = no\nprinter-interface = 1\n",
       ""},
      {std::string("[host]\ntransfer-timeout = 5\0junk\n", 33), "line 2: holds a NUL character"},
      {std::string("# a\0comment\n", 12), "line 1: holds a NUL character"},
      {lng, ""},  // at the bound
      {"[host]\nparport = " + std::string(4096 - 9, 'p') + "\n",
       "line 2: is longer than 4096 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    HostConfig config;
    std::string error;
    EXPECT_EQ(ParseConfig(c.text, &config, &error), *c.error == '\0');
    EXPECT_EQ(error, c.error);
  }
  HostConfig config;
  std::string error;
  ASSERT_TRUE(ParseConfig(lng, &config, &error));
  EXPECT_EQ(config.parport.size(), 4096u - 10);
}

class ReadConfigFile : public ::testing::Test {
 protected:
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& content) {
    std::filesystem::create_directories(dir_);
    const std::string path = (dir_ / "devhost.conf").string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // Each test its own folder: ctest runs the tests of this suite at the same time.
  const std::filesystem::path dir_ =
      std::filesystem::temp_directory_path() /
      (std::string("tulmex_conf_") +
       ::testing::UnitTest::GetInstance()->current_test_info()->name());
};

TEST_F(ReadConfigFile, ReadsARegularFileUpToTheBound) {
  const std::string text = "[host]\nparport = none\n" + std::string(1, '\0') + "tail";
  std::string read, error;
  ASSERT_TRUE(tmx::hw::ReadConfigFile(Write(text), &read, &error)) << error;
  EXPECT_EQ(read, text);  // every byte, the NUL included, is handed on for the parser to refuse
  const std::string full(tmx::hw::kMostConfigBytes, '#');
  ASSERT_TRUE(tmx::hw::ReadConfigFile(Write(full), &read, &error)) << error;
  EXPECT_EQ(read.size(), full.size());
}

TEST_F(ReadConfigFile, RefusesWhatIsNoBoundedRegularFile) {
  std::filesystem::create_directories(dir_);
  const std::string over = Write(std::string(tmx::hw::kMostConfigBytes + 1, '#'));
  struct {
    std::string path;
    const char* error;
  } cases[] = {
      {over, "is larger than 1048576 bytes"},
      {"/dev/zero", "is not a regular file; give a readable file to --config"},
      {dir_.string(), "is not a regular file; give a readable file to --config"},
      {(dir_ / "absent").string(), "cannot be read; give a readable file to --config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string read = "kept", error;
    EXPECT_FALSE(tmx::hw::ReadConfigFile(c.path, &read, &error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(read, "kept");
  }
}

// What the list of settings says holds without a setting is what holds: the default written
// as the setting's value leaves the host's settings as they were.
TEST(ConfigKeys, EachDefaultIsWhatHoldsWithoutTheSetting) {
  const HostConfig defaults;
  for (const ConfigKey& key : ConfigKeys()) {
    SCOPED_TRACE(key.name);
    EXPECT_NE(*key.values, '\0');
    EXPECT_NE(*key.meaning, '\0');
    EXPECT_NE(*key.fallback, '\0');
    EXPECT_EQ(key.set_host != nullptr, key.section == ConfigKey::kHost);
    EXPECT_EQ(key.set_device != nullptr, key.section == ConfigKey::kDevice);
    if (key.section != ConfigKey::kHost) continue;
    HostConfig config;
    std::string error;
    ASSERT_TRUE(ParseConfig(std::string("[host]\n") + key.name + " = " + key.fallback + "\n",
                            &config, &error))
        << error;
    EXPECT_EQ(config.parport, defaults.parport);
    EXPECT_EQ(config.keep_usblp, defaults.keep_usblp);
    EXPECT_EQ(config.transfer_timeout_ms, defaults.transfer_timeout_ms);
    EXPECT_EQ(config.status_timeout_ms, defaults.status_timeout_ms);
    EXPECT_EQ(config.claim_timeout_ms, defaults.claim_timeout_ms);
    EXPECT_EQ(config.idle_timeout_ms, defaults.idle_timeout_ms);
  }
}

#ifdef TULMEX_CONF_PAGE
// The configuration file's man page, as the build made it, lists every setting in the section
// of the file it belongs to.
TEST(ConfigKeys, TheManPageListsEachInItsSection) {
  std::ifstream file(TULMEX_CONF_PAGE);
  ASSERT_TRUE(file) << TULMEX_CONF_PAGE;
  std::stringstream text;
  text << file.rdbuf();
  const std::string page = text.str();
  const auto section = [&page](const std::string& title) {
    const size_t begin = page.find(".SH \"" + title + "\"\n");
    if (begin == std::string::npos) return std::string();
    return page.substr(begin, page.find("\n.SH ", begin + 1) - begin);
  };
  const std::string host = section("HOST SETTINGS"), device = section("DEVICE SETTINGS");
  for (const ConfigKey& key : ConfigKeys()) {
    std::string name;
    for (const char* c = key.name; *c != '\0'; ++c) name += *c == '-' ? "\\-" : std::string(1, *c);
    const std::string entry = ".TP\n.BR \"" + name + " = \"";
    EXPECT_NE((key.section == ConfigKey::kHost ? host : device).find(entry), std::string::npos)
        << key.name;
  }
}
#endif

TEST(ParseConfig, TakesAnIdleTimeOrNever) {
  const std::pair<const char*, uint32_t> cases[] = {
      {"1", 1}, {"200", 200}, {"86400000", 86400000}, {"never", 0}};
  for (const auto& [value, ms] : cases) {
    HostConfig config;
    config.idle_timeout_ms = 7;
    std::string error;
    ASSERT_TRUE(ParseConfig(std::string("[host]\nidle-timeout = ") + value + "\n", &config, &error))
        << error;
    EXPECT_EQ(config.idle_timeout_ms, ms) << value;
  }
}

// The file read when none is named: the system's for the system folder's host, else the user's
// in the XDG configuration folder (when it is absolute) or in ~/.config.
TEST(DefaultConfigPath, FollowsTheSystemAndTheXdgRule) {
  struct {
    bool system;
    const char *xdg, *home, *path;
  } cases[] = {
      {true, "/x", "/h", "/etc/tulmex/devhost.conf"},
      {false, "/x", "/h", "/x/tulmex/devhost.conf"},
      {false, "x", "/h", "/h/.config/tulmex/devhost.conf"},
      {false, "", "/h", "/h/.config/tulmex/devhost.conf"},
      {false, nullptr, "/h", "/h/.config/tulmex/devhost.conf"},
      {false, nullptr, nullptr, ""},
      {false, nullptr, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tmx::hw::DefaultConfigPath(c.system, "/etc", c.xdg, c.home), c.path)
        << c.system << " " << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
  }
}

// "none" turns the port off in any case; a port's name is kept as written.
TEST(ParseConfig, TakesNoneForTheParallelPortInAnyCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"none", "none"}, {"None", "none"}, {"NONE", "none"}, {"/dev/Parport0", "/dev/Parport0"}};
  for (const auto& [value, parport] : cases) {
    HostConfig config;
    std::string error;
    ASSERT_TRUE(ParseConfig(std::string("[host]\nparport = ") + value + "\n", &config, &error))
        << error;
    EXPECT_EQ(config.parport, parport) << value;
  }
}

}  // namespace
