#include <gtest/gtest.h>

#include <string>

#include "hw/config.h"

namespace {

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

}  // namespace
