// The polling thread of tulmex.dll under Wine, run by client processes (dll_client.cpp): started
// from a module's entry point.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "child_process.h"
#include "varnod.h"

namespace {

constexpr char kClient[] = "tulmex_dll_client.exe";

class PollThreadUnderWine : public ::testing::Test {
 protected:
  void SetUp() override {
    // startThread installs the ECP driver: with its service running it does not wait for it.
    ecp_service_existed_ = wintest::QueryService("Quendal").exists;
    ASSERT_TRUE(wintest::RunDriverService("Quendal", wintest::BuiltEcpDriver()));
  }
  void TearDown() override {
    if (!ecp_service_existed_) wintest::RemoveService("Quendal");
  }

 private:
  bool ecp_service_existed_ = false;
};

// The entry point's startThread returns without waiting for its thread, which cannot start while
// the loader lock is held: the load returns, and the thread is stopped afterwards.
TEST_F(PollThreadUnderWine, StartedFromAModulesEntryPointTheLoadReturns) {
  wintest::ChildProcess client(wintest::ProgramBeside(kClient) + " attach-start");
  ASSERT_TRUE(client.started());
  const long code = client.Wait(10000);
  if (code == -1) client.Kill();
  EXPECT_EQ(code, 0) << "-1: the load of the module still ran after 10 s";
}

}  // namespace
