// The POSIX layer's own objects: events, modules and memory; and the main of the program, which
// gives the layer its settings before any call reads them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/events.h"
#include "platform/posix/posix.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"
#include "tests/system/posix/posix_calls.h"

namespace {

using namespace tmx;  // the platform's names, as the library uses them
namespace px = tmx::posix;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

systest::TempFolder* g_root = nullptr;

TEST(Events, ManualAndAutoReset) {
  const struct {
    BOOL manual;
    DWORD second_wait;  // after one wait let it through
  } cases[] = {{1, WAIT_OBJECT_0}, {0, WAIT_TIMEOUT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manual ? "manual reset" : "auto reset");
    HANDLE event = px::CreateEventA(nullptr, c.manual, 1, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(px::WaitForSingleObject(event, 0), WAIT_OBJECT_0) << "made signalled";
    EXPECT_EQ(px::WaitForSingleObject(event, 5), c.second_wait);
    px::SignalEvent(event);
    EXPECT_EQ(px::ResetEvent(event), 1);
    EXPECT_EQ(px::WaitForSingleObject(event, 5), WAIT_TIMEOUT);
    EXPECT_EQ(px::CloseHandle(event), 1);
  }
}

TEST(Events, AWaitLastsItsTimeOut) {
  HANDLE event = px::CreateEventA(nullptr, 1, 0, nullptr);
  for (const DWORD wait : {0u, 15u, 40u}) {
    const auto start = Clock::now();
    EXPECT_EQ(px::WaitForSingleObject(event, wait), WAIT_TIMEOUT);
    EXPECT_GE(Clock::now() - start, milliseconds(wait)) << wait;
  }
  EXPECT_EQ(px::CloseHandle(event), 1);
}

// A signal wakes every waiter of a manual-reset event, and exactly one of an auto-reset event.
TEST(Events, ASignalWakesItsWaiters) {
  for (const BOOL manual : {1, 0}) {
    SCOPED_TRACE(manual ? "manual reset" : "auto reset");
    HANDLE event = px::CreateEventA(nullptr, manual, 0, nullptr);
    constexpr int kWaiters = 3;
    std::vector<DWORD> results(kWaiters, WAIT_FAILED);
    std::vector<std::thread> waiters;
    waiters.reserve(kWaiters);
    for (int i = 0; i < kWaiters; ++i) {
      // The auto-reset waiters that are not let through end with their time-out; the one that
      // is let through, and every manual-reset waiter, end at the signal.
      waiters.emplace_back([&, i] { results[i] = px::WaitForSingleObject(event, 100); });
    }
    std::this_thread::sleep_for(milliseconds(30));
    px::SignalEvent(event);
    for (auto& w : waiters) w.join();
    int woken = 0;
    for (const DWORD r : results) woken += r == WAIT_OBJECT_0 ? 1 : 0;
    EXPECT_EQ(woken, manual ? kWaiters : 1);
    EXPECT_EQ(px::WaitForSingleObject(event, 0), manual ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
    EXPECT_EQ(px::CloseHandle(event), 1);
  }
}

TEST(Events, HandlesOfTheirOwnKind) {
  HANDLE event = px::CreateEventA(nullptr, 1, 0, nullptr);
  const auto value = reinterpret_cast<uintptr_t>(event);
  EXPECT_TRUE(value >= 0x50000000 && value < 0x60000000 && value % 4 == 0) << std::hex << value;
  HANDLE other = px::CreateEventA(nullptr, 1, 0, nullptr);
  EXPECT_NE(other, event);
  EXPECT_EQ(px::CreateEventA(nullptr, 1, 0, "Global\\named"), nullptr);
  EXPECT_EQ(px::GetLastError(), ERROR_INVALID_PARAMETER);

  EXPECT_EQ(px::CloseHandle(event), 1);
  EXPECT_EQ(px::CloseHandle(event), 0);
  EXPECT_EQ(px::GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(px::WaitForSingleObject(event, 0), WAIT_FAILED);
  EXPECT_EQ(px::GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(px::ResetEvent(event), 0);
  EXPECT_EQ(px::GetLastError(), ERROR_INVALID_HANDLE);
  for (HANDLE h : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE,
                   reinterpret_cast<HANDLE>(uintptr_t{0x10000000})}) {
    EXPECT_EQ(px::WaitForSingleObject(h, 0), WAIT_FAILED) << h;
  }
  EXPECT_EQ(px::WaitForSingleObject(other, 0), WAIT_TIMEOUT) << "the other event is untouched";
  EXPECT_EQ(px::CloseHandle(other), 1);
}

using ProbeFn = int (*)();
int Answer(HMODULE module) {
  auto probe = reinterpret_cast<ProbeFn>(px::GetProcAddress(module, "ProbeAnswer"));
  return probe != nullptr ? probe() : -1;
}

// TULMEX_MODULE_PATH is "<missing>:<folder A>:<folder B>", both folders with a libtmxprobe.so
// (main below).
TEST(Modules, WindowsNamesFindSharedModulesOnTheModulePath) {
  for (const char* name : {"tmxprobe.dll", "tmxprobe.DLL", "tmxprobe"}) {
    HMODULE module = px::LoadLibraryA(name);
    ASSERT_NE(module, nullptr) << name;
    EXPECT_EQ(Answer(module), 1) << name << ": the first folder that has it";
    EXPECT_EQ(px::FreeLibrary(module), 1);
  }
  HMODULE by_path = px::LoadLibraryA(TULMEX_PROBE_B "/libtmxprobe.so");
  ASSERT_NE(by_path, nullptr);
  EXPECT_EQ(Answer(by_path), 2) << "a path is loaded as it stands";
  EXPECT_EQ(px::GetProcAddress(by_path, "NoSuchExport"), nullptr);
  EXPECT_EQ(px::GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_EQ(px::FreeLibrary(by_path), 1);

  for (const char* missing : {"tmxnosuch.dll", "", "tmxprobe.dll.so"}) {
    EXPECT_EQ(px::LoadLibraryA(missing), nullptr) << missing;
    EXPECT_EQ(px::GetLastError(), ERROR_MOD_NOT_FOUND);
  }
  EXPECT_EQ(px::LoadLibraryA(nullptr), nullptr);
}

TEST(Modules, EachLoadIsMatchedByOneFree) {
  HMODULE first = px::LoadLibraryA("tmxprobe.dll");
  HMODULE second = px::LoadLibraryA("tmxprobe.dll");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(second, first);
  EXPECT_EQ(px::FreeLibrary(first), 1);
  EXPECT_EQ(Answer(second), 1) << "still loaded once more";
  EXPECT_EQ(px::FreeLibrary(second), 1);
  EXPECT_EQ(px::FreeLibrary(second), 0) << "released as often as loaded";
  EXPECT_EQ(px::GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(px::GetProcAddress(second, "ProbeAnswer"), nullptr) << "no longer a module";
  int not_a_module = 0;
  EXPECT_EQ(px::FreeLibrary(&not_a_module), 0);
  EXPECT_EQ(px::GetProcAddress(&not_a_module, "ProbeAnswer"), nullptr);
}

TEST(Modules, Kernel32IsAlwaysThere) {
  HMODULE loaded = px::LoadLibraryA("KERNEL32.DLL");
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded, px::GetModuleHandleA("kernel32"));
  auto is_wow64 = reinterpret_cast<IsWow64ProcessFn>(px::GetProcAddress(loaded, "IsWow64Process"));
  ASSERT_NE(is_wow64, nullptr);
  BOOL wow64 = 7;
  EXPECT_EQ(is_wow64(px::GetCurrentProcess(), &wow64), 1);
  EXPECT_EQ(wow64, 0) << "a 64-bit process";
  EXPECT_EQ(px::FreeLibrary(loaded), 1);
  EXPECT_EQ(px::GetModuleHandleA("kernel32.dll"), loaded) << "unloading it is a no-op";
}

TEST(Memory, LocalAllocAndFree) {
  auto* zeroed = static_cast<uint8_t*>(px::LocalAlloc(LMEM_ZEROINIT, 4096));
  ASSERT_NE(zeroed, nullptr);
  bool all_zero = true;
  for (int i = 0; i < 4096; ++i) all_zero = all_zero && zeroed[i] == 0;
  EXPECT_TRUE(all_zero);
  EXPECT_EQ(px::LocalFree(zeroed), nullptr);
  void* empty = px::LocalAlloc(0, 0);
  EXPECT_NE(empty, nullptr) << "a block of 0 bytes is a block";
  EXPECT_EQ(px::LocalFree(empty), nullptr);
  EXPECT_EQ(px::LocalFree(nullptr), nullptr);

  px::SetLastError(0);
  EXPECT_EQ(px::LocalAlloc(LMEM_ZEROINIT, SIZE_MAX), nullptr);
  EXPECT_EQ(px::GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
}

}  // namespace

namespace systest {
const std::string& TestRoot() { return g_root->path(); }
}  // namespace systest

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  g_root = new systest::TempFolder;
  setenv("TULMEX_ROOT", g_root->path().c_str(), 1);
  const std::string modules = g_root->path() + "/no-such-folder:" TULMEX_PROBE_A ":" TULMEX_PROBE_B;
  setenv("TULMEX_MODULE_PATH", modules.c_str(), 1);
  const int result = RUN_ALL_TESTS();
  delete g_root;
  return result;
}
