// The polling thread of tulmex.dll under Wine, run by client processes (dll_client.cpp): started
// from a module's entry point, and run by two copies of the DLL in two folders side by side, as
// two products installed apart would have them, each copy with a shared section of its own.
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

// A folder of its own holding copies of the client and of tulmex.dll: the client loads the copy
// beside it.
class Copy {
 public:
  explicit Copy(const char* name) {
    char temp[MAX_PATH];
    GetTempPathA(sizeof temp, temp);
    folder_ =
        std::string(temp) + "tulmex-copy-" + name + "-" + std::to_string(GetCurrentProcessId());
    char dll[MAX_PATH];
    std::string client = wintest::ProgramBeside(kClient);
    client = client.substr(1, client.size() - 2);  // unquoted
    made_ = CreateDirectoryA(folder_.c_str(), nullptr) &&
            SearchPathA(nullptr, "tulmex.dll", nullptr, sizeof dll, dll, nullptr) != 0 &&
            CopyFileA(dll, (folder_ + "\\tulmex.dll").c_str(), FALSE) &&
            CopyFileA(client.c_str(), (folder_ + "\\" + kClient).c_str(), FALSE);
  }
  ~Copy() {
    for (const char* file : {"tulmex.dll", kClient}) DeleteFileA((folder_ + "\\" + file).c_str());
    RemoveDirectoryA(folder_.c_str());
  }
  Copy(const Copy&) = delete;
  Copy& operator=(const Copy&) = delete;

  bool made() const { return made_; }
  std::string Client() const { return "\"" + folder_ + "\\" + kClient + "\""; }

 private:
  std::string folder_;
  bool made_ = false;
};

// Each copy's marks guard its own record: while the first copy's thread runs, the second copy's
// stopThread waits for its own thread only.
TEST_F(PollThreadUnderWine, TwoCopiesInTwoFoldersKeepTheirMarksApart) {
  const Copy first("a"), second("b");
  ASSERT_TRUE(first.made());
  ASSERT_TRUE(second.made());
  const wintest::NamedEvent started("tulmex-test-poll-started"), stop("tulmex-test-poll-stop");
  wintest::ChildProcess running(first.Client() + " poll " + started.name() + " " + stop.name());
  ASSERT_TRUE(running.started());
  ASSERT_TRUE(started.Wait(10000));
  wintest::ChildProcess stopping(second.Client() + " poll-stop");
  ASSERT_TRUE(stopping.started());
  const long code = stopping.Wait(8000);
  stop.Set();  // also ends a stopThread that waits for the first copy's thread
  EXPECT_EQ(code, 0) << "-1: the second copy's stopThread still waited after 8 s";
  if (code == -1) {
    EXPECT_NE(stopping.Wait(10000), -1);
  }
  EXPECT_EQ(running.Wait(10000), 0);
}

}  // namespace
