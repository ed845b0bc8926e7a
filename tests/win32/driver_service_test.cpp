// The service manager side of tulmex.dll under Wine: what the DLL's entry hook does with the
// port contention driver's service, and what Wine's service manager does with a kernel driver
// service whose file is missing (which the library's install routine then waits 10 x 100 ms for;
// install_wait_test.cpp plays that wait without sleeping).
//
// The DLL is loaded with LoadLibraryA once the test has set the service up, so that its process
// attach meets the state the test means.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "varnod.h"

namespace {

struct Dll {
  HMODULE module = LoadLibraryA("tulmex.dll");
  ~Dll() {
    if (module != nullptr) FreeLibrary(module);
  }
};

void ExpectPrefix(BOOL expected) {
  BOOL wow64 = FALSE;
  IsWow64Process(GetCurrentProcess(), &wow64);
  ASSERT_EQ(wow64 != 0, expected != 0) << "run in the other prefix";
}

DWORD WINAPI Nothing(void*) { return 0; }

// In the 64-bit prefix the driver's file lies in the folder that a 32-bit process sees as
// system32\Drivers (the prefix set-up put it there).
TEST(Wow64EntryHook, ProcessAttachRegistersAndStartsTheMissingPortDriverService) {
  ASSERT_NO_FATAL_FAILURE(ExpectPrefix(TRUE));
  ASSERT_TRUE(wintest::RemoveService("VARNOD"));
  std::string owner;
  ASSERT_FALSE(wintest::QueryDriverOwner(&owner)) << "the device outlived its service";

  Dll dll;
  ASSERT_NE(dll.module, nullptr) << GetLastError();

  EXPECT_EQ(wintest::QueryService("VARNOD"),
            wintest::AsTheLibraryRegisters(
                "VARNOD", wintest::SystemDirectory() + "\\Drivers\\VARNOD.sys", SERVICE_RUNNING));
  // A driver loaded afresh: its device answers, with no owner recorded.
  ASSERT_TRUE(wintest::QueryDriverOwner(&owner));
  EXPECT_EQ(owner, "NOT");
  // How many checks the attach waited for is counted by the install-wait test, with its sleeps
  // recorded.
}

TEST(Wow64EntryHook, ThreadNotificationsFindTheServiceRunningAndChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(ExpectPrefix(TRUE));
  Dll dll;
  ASSERT_NE(dll.module, nullptr);
  ASSERT_TRUE(wintest::SetDriverOwner("WIA"));
  // Each thread start and end runs the install routine, which finds the service running.
  for (int i = 0; i < 4; ++i) {
    HANDLE thread = CreateThread(nullptr, 0, Nothing, nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
  EXPECT_EQ(wintest::QueryService("VARNOD").state, static_cast<DWORD>(SERVICE_RUNNING));
  std::string owner;
  ASSERT_TRUE(wintest::QueryDriverOwner(&owner));
  EXPECT_EQ(owner, "WIA") << "the driver was restarted";
  wintest::SetDriverOwner("NOT");
}

TEST(NativeEntryHook, ProcessAndThreadNotificationsMakeNoService) {
  ASSERT_NO_FATAL_FAILURE(ExpectPrefix(FALSE));
  ASSERT_TRUE(wintest::RemoveService("VARNOD"));
  {
    Dll dll;
    ASSERT_NE(dll.module, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, Nothing, nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
  EXPECT_FALSE(wintest::QueryService("VARNOD").exists);
}

// Wine's service manager with a kernel driver service whose file does not exist: the service is
// registered, each start fails at once with ERROR_DLL_INIT_FAILED (1114), and the service stays
// stopped, so that an interrogation fails with ERROR_SERVICE_NOT_ACTIVE and reports it stopped.
TEST(Wow64ServiceManager, KernelDriverServiceWithoutItsFile) {
  ASSERT_NO_FATAL_FAILURE(ExpectPrefix(TRUE));
  constexpr char kName[] = "TMXNOFILE";
  const std::string path = wintest::SystemDirectory() + "\\Drivers\\TMXNOFILE.sys";
  ASSERT_EQ(GetFileAttributesA(path.c_str()), INVALID_FILE_ATTRIBUTES);
  ASSERT_TRUE(wintest::RemoveService(kName));
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  SC_HANDLE service = CreateServiceA(
      manager, kName, kName, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER, SERVICE_AUTO_START,
      SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(service, nullptr) << GetLastError();

  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "first start" : "second start");
    SetLastError(0);
    EXPECT_FALSE(StartServiceA(service, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
    SERVICE_STATUS status{};
    SetLastError(0);
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_INTERROGATE, &status));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  }
  EXPECT_TRUE(DeleteService(service));
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
}

}  // namespace
