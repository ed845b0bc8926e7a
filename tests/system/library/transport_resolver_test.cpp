// The resolver module libmorlept.so on its own: a process loads it and calls "Control" as the
// library does, with the environment a test gives it, against a device host in this process.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "devhost/device_host.h"
#include "devhost/machine.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace {

using systest::Child;

class Resolver : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_.AddUsbDriverDevice(0x7A11, 0x0300, "MDL:TX-300", "\\\\.\\usb-a");
    machine_.AddUsbDriverDevice(0x7A11, 0x0301, "MDL:TX-301", "\\\\.\\usb-b");
    std::string error;
    ASSERT_TRUE(host_.Start(&error)) << error;
  }

  // A process with the module and these settings (TULMEX_ROOT: the host's folder, unless given).
  std::unique_ptr<Child> Caller(std::map<std::string, std::string> settings = {}) {
    settings.emplace("TULMEX_ROOT", root_.path());
    std::vector<std::string> env;
    for (const std::string& e : systest::Environment({}))
      if (settings.count(e.substr(0, e.find('='))) == 0) env.push_back(e);
    for (const auto& [name, value] : settings) {
      std::string setting = name;
      setting += '=';
      setting += value;
      env.push_back(std::move(setting));
    }
    auto child = std::make_unique<Child>();
    std::string line;
    if (!child->Start({TULMEX_RESOLVE, TULMEX_MORLEPT}, env) || !child->ReadLine(&line) ||
        line != "ready")
      ADD_FAILURE() << "the caller did not start: " << line;
    return child;
  }

  systest::TempFolder root_;
  tmx::devhost::Machine machine_;
  tmx::devhost::DeviceHost host_{machine_, root_.path()};
};

TEST_F(Resolver, FindsTheMachinesDeviceByItsIdsAndMatchText) {
  auto caller = Caller();
  ASSERT_FALSE(HasFailure());
  const struct {
    const char* name;
    const char* call;  // size, product id, vendor id, match text
    const char* answer;
  } cases[] = {
      {"the first device", "256 0300 7a11 MDL:TX-300", "ok 1 \\\\.\\usb-a"},
      {"the second device", "256 0301 7a11 MDL:TX-301", "ok 1 \\\\.\\usb-b"},
      {"the ids in the order of every other call", "256 7a11 0300 MDL:TX-300", "ok 0 untouched"},
      {"ids of one device, match text of the other", "256 0300 7a11 MDL:TX-301", "ok 0 untouched"},
      {"a part of the match text", "256 0300 7a11 MDL:TX-30", "ok 0 untouched"},
      {"only the low 16 bits of each id count", "256 10300 ffff7a11 MDL:TX-300",
       "ok 1 \\\\.\\usb-a"},
      {"a buffer just large enough", "10 0300 7a11 MDL:TX-300", "ok 1 \\\\.\\usb-a"},
      {"a buffer without room for the NUL", "9 0300 7a11 MDL:TX-300", "ok 0 untouched"},
      {"no buffer size", "0 0300 7a11 MDL:TX-300", "ok 0 untouched"},
      {"no match text", "256 0300 7a11 -", "ok 0 untouched"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(caller->Ask(std::string("control ") + c.call), c.answer);
  }
  EXPECT_EQ(caller->Ask("nullpath"), "ok 0");
  EXPECT_EQ(caller->Finish(), 0);
}

TEST_F(Resolver, FindsTheHostAsTheLibraryDoes) {
  // $XDG_RUNTIME_DIR/tulmex when TULMEX_ROOT is unset or empty; TULMEX_ROOT before it.
  systest::TempFolder runtime;
  tmx::devhost::Machine machine;
  machine.AddUsbDriverDevice(0x7A11, 0x0300, "MDL:TX-300", "\\\\.\\usb-xdg");
  tmx::devhost::DeviceHost host(machine, runtime.path() + "/tulmex");
  std::string error;
  ASSERT_TRUE(host.Start(&error)) << error;
  const struct {
    const char* name;
    std::map<std::string, std::string> settings;
    const char* answer;
  } cases[] = {
      {"TULMEX_ROOT empty",
       {{"TULMEX_ROOT", ""}, {"XDG_RUNTIME_DIR", runtime.path()}},
       "ok 1 \\\\.\\usb-xdg"},
      {"TULMEX_ROOT first", {{"XDG_RUNTIME_DIR", runtime.path()}}, "ok 1 \\\\.\\usb-a"},
      {"a folder without a host", {{"TULMEX_ROOT", runtime.path()}}, "ok 0 untouched"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto caller = Caller(c.settings);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(caller->Ask("control 256 0300 7a11 MDL:TX-300"), c.answer);
    EXPECT_EQ(caller->Finish(), 0);
  }
}

TEST_F(Resolver, WithoutAHostFindsNothing) {
  host_.Stop();
  auto caller = Caller();
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(caller->Ask("control 256 0300 7a11 MDL:TX-300"), "ok 0 untouched");
  EXPECT_EQ(caller->Finish(), 0);
}

TEST_F(Resolver, LoadedForEachResolutionAndLeavesNothingOpen) {
  // Loaded, asked once and released, again and again: each call's connection ends with it.
  auto caller = Caller();
  ASSERT_FALSE(HasFailure());
  const std::string answer = caller->Ask("loop 50");
  std::istringstream in(answer);
  std::string ok;
  int found = 0, before = -1, after = -2;
  in >> ok >> found >> before >> after;
  EXPECT_EQ(ok, "ok") << answer;
  EXPECT_EQ(found, 50);
  EXPECT_EQ(after, before) << "descriptors before and after";
  EXPECT_EQ(caller->Finish(), 0);
}

}  // namespace
