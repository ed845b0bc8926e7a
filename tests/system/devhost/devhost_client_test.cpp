// The POSIX layer's devices and service manager against a device host in this process: the
// calls as the library makes them, with the host there, missing, restarted or dying.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devhost/contention_driver.h"
#include "devhost/device_host.h"
#include "devhost/frame_io.h"
#include "devhost/machine.h"
#include "devhost/wire.h"
#include "platform/posix/devhost_client.h"
#include "platform/posix/posix.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace tmx;  // the platform's names, as the library uses them
namespace px = tmx::posix;

// The runtime folder of this test program; the POSIX layer reads TULMEX_ROOT once.
systest::TempFolder* g_root = nullptr;
const std::string& Root() { return g_root->path(); }

constexpr const char* kDriver = "\\\\.\\VARNODC";
constexpr const char* kShared = "\\\\.\\SHARED";
constexpr DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD kShareBoth = FILE_SHARE_READ | FILE_SHARE_WRITE;

HANDLE OpenDriver() {
  return px::CreateFileA(kDriver, kReadWrite, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
}

// One exchange with the contention driver as the library makes it; the reply text.
bool Exchange(HANDLE device, const char* request, std::string* reply) {
  char in[10] = {}, out[10] = {};
  std::memcpy(in, request, std::strlen(request) + 1);  // at most 6 bytes here
  DWORD returned = 0xFFFF;
  const BOOL done = px::DeviceIoControl(device, devhost::kIoctlPortOwner, in,
                                        static_cast<DWORD>(std::strlen(request) + 1), out, 10,
                                        &returned, nullptr);
  *reply = std::string(out, strnlen(out, 10));
  return done != 0;
}

class Host {
 public:
  Host() {
    machine.AddDevice(kDriver, driver);
    machine.AddDevice(kShared, std::make_shared<devhost::DeviceModel>());
    std::string error;
    started = host.Start(&error);
    EXPECT_TRUE(started) << error;
  }
  devhost::Machine machine;
  std::shared_ptr<devhost::ContentionDriver> driver = std::make_shared<devhost::ContentionDriver>();
  devhost::DeviceHost host{machine, Root()};
  bool started = false;
};

TEST(DeviceClient, WithoutAHost) {
  EXPECT_EQ(OpenDriver(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(px::GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(px::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
  EXPECT_NE(px::GetLastError(), ERROR_SUCCESS);
  char directory[128] = "unchanged";
  EXPECT_EQ(px::GetSystemDirectoryA(directory, sizeof directory), 0u);
  EXPECT_STREQ(directory, "unchanged");
  // Values that were never handles of the host, descriptors among them.
  for (HANDLE h : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE,
                   reinterpret_cast<HANDLE>(uintptr_t{STDERR_FILENO})}) {
    EXPECT_EQ(px::CloseHandle(h), 0);
    EXPECT_EQ(px::GetLastError(), ERROR_INVALID_HANDLE);
  }
}

TEST(DeviceClient, DevicePaths) {
  const struct {
    const char* path;
    bool device;
  } cases[] = {{"\\\\.\\VARNODC", true}, {"LPT1", true},     {"lpt1:", true},
               {"COM12", true},          {"\\\\.\\", false}, {"LPT", false},
               {"LPT0", false},          {"LPT1x", false},   {"C:\\WINDOWS\\win.ini", false},
               {"/etc/passwd", false}};
  for (const auto& c : cases) EXPECT_EQ(px::IsDevicePath(c.path), c.device) << c.path;
  Host h;
  // A path that is no device is not the host's to answer, and no file is opened for it.
  EXPECT_EQ(
      px::CreateFileA("/etc/passwd", GENERIC_READ, kShareBoth, nullptr, OPEN_EXISTING, 0, nullptr),
      INVALID_HANDLE_VALUE);
  EXPECT_EQ(px::GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(DeviceClient, DevicesThroughTheHost) {
  Host h;
  HANDLE device = OpenDriver();
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  const auto value = reinterpret_cast<uintptr_t>(device);
  EXPECT_TRUE(value >= 0x10000000 && value < 0x20000000 && value % 4 == 0) << std::hex << value;
  EXPECT_EQ(fcntl(static_cast<int>(value), F_GETFD), -1) << "not a descriptor of this process";

  EXPECT_EQ(OpenDriver(), INVALID_HANDLE_VALUE) << "opened exclusively already";
  EXPECT_EQ(px::GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(
      px::CreateFileA("\\\\.\\NOSUCH", kReadWrite, kShareBoth, nullptr, OPEN_EXISTING, 0, nullptr),
      INVALID_HANDLE_VALUE);
  EXPECT_EQ(px::GetLastError(), ERROR_FILE_NOT_FOUND);

  std::string reply;
  EXPECT_TRUE(Exchange(device, "PRINT", &reply));
  EXPECT_TRUE(Exchange(device, "AA", &reply));
  EXPECT_EQ(reply, "PRINT");
  EXPECT_EQ(h.driver->Owner(), "PRINT");
  h.driver->FailRequests(ERROR_GEN_FAILURE);
  EXPECT_FALSE(Exchange(device, "AA", &reply));
  EXPECT_EQ(px::GetLastError(), ERROR_GEN_FAILURE) << "the device's own error";
  h.driver->FailRequests(0);

  EXPECT_EQ(px::CloseHandle(device), 1);
  EXPECT_EQ(px::CloseHandle(device), 0);
  EXPECT_EQ(px::GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(Exchange(device, "AA", &reply));
  EXPECT_EQ(px::GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(h.machine.OpenHandles(), 0u);

  // A device that takes no reads or writes says so with its error.
  HANDLE shared =
      px::CreateFileA(kShared, kReadWrite, kShareBoth, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(shared, INVALID_HANDLE_VALUE);
  char buffer[8];
  DWORD transferred = 99;
  EXPECT_EQ(px::ReadFile(shared, buffer, sizeof buffer, &transferred, nullptr), 0);
  EXPECT_EQ(px::GetLastError(), ERROR_INVALID_FUNCTION);
  EXPECT_EQ(transferred, 0u);
  EXPECT_EQ(px::CloseHandle(shared), 1);
}

TEST(DeviceClient, ServiceManagerThroughTheHost) {
  Host h;
  devhost::ServiceTable& services = h.machine.Services();
  h.machine.SetSystemDirectory("C:\\WINNT\\system32");
  services.AddDriverFile("C:\\WINNT\\system32\\Drivers\\VARNOD.sys");

  char small[8] = "unset";
  EXPECT_EQ(px::GetSystemDirectoryA(small, sizeof small), 18u) << "the size it needs";
  EXPECT_STREQ(small, "unset");
  char path[128];
  ASSERT_EQ(px::GetSystemDirectoryA(path, sizeof path), 17u);
  EXPECT_STREQ(path, "C:\\WINNT\\system32");

  SC_HANDLE manager = px::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  EXPECT_GE(reinterpret_cast<uintptr_t>(manager), 0x30000000u);
  EXPECT_EQ(px::OpenServiceA(manager, "VARNOD", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(px::GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  std::snprintf(path, sizeof path, "%s", "C:\\WINNT\\system32\\Drivers\\VARNOD.sys");
  DWORD tag = 77;
  SC_HANDLE service = px::CreateServiceA(
      manager, "VARNOD", "VARNOD", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER, SERVICE_AUTO_START,
      SERVICE_ERROR_NORMAL, path, nullptr, &tag, nullptr, nullptr, nullptr);
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(tag, 0u);
  EXPECT_EQ(px::CreateServiceA(manager, "VARNOD", "VARNOD", SERVICE_ALL_ACCESS,
                               SERVICE_KERNEL_DRIVER, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                               path, nullptr, nullptr, nullptr, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(px::GetLastError(), ERROR_SERVICE_EXISTS);

  SERVICE_STATUS status{};
  EXPECT_EQ(px::ControlService(service, SERVICE_CONTROL_INTERROGATE, &status), 0);
  EXPECT_EQ(px::GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(px::StartServiceA(service, 0, nullptr), 1);
  EXPECT_EQ(px::StartServiceA(service, 0, nullptr), 0);
  EXPECT_EQ(px::GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);
  EXPECT_EQ(px::ControlService(service, SERVICE_CONTROL_INTERROGATE, &status), 1);
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);

  devhost::Service made;
  ASSERT_TRUE(services.Find("VARNOD", &made));
  EXPECT_EQ(made.path, "C:\\WINNT\\system32\\Drivers\\VARNOD.sys");
  EXPECT_EQ(made.display_name, "VARNOD");
  EXPECT_EQ(made.type * 100 + made.start_type * 10 + made.error_control, 121u);

  // The two kinds of handle are not interchangeable.
  EXPECT_EQ(px::CloseHandle(service), 0);
  EXPECT_EQ(px::GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(px::CloseServiceHandle(service), 1);
  EXPECT_EQ(px::CloseServiceHandle(manager), 1);
  EXPECT_EQ(px::CloseServiceHandle(manager), 0);
  EXPECT_EQ(services.OpenHandles(), 0u);

  services.DenyManager(ERROR_ACCESS_DENIED);
  EXPECT_EQ(px::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
  EXPECT_EQ(px::GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(DeviceClient, HostRestarts) {
  HANDLE before = INVALID_HANDLE_VALUE;
  SC_HANDLE manager = nullptr;
  {
    Host first;
    before = OpenDriver();
    ASSERT_NE(before, INVALID_HANDLE_VALUE);
    manager = px::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
  }
  EXPECT_EQ(OpenDriver(), INVALID_HANDLE_VALUE) << "no host between the two";
  EXPECT_EQ(px::GetLastError(), ERROR_FILE_NOT_FOUND);

  Host second;
  std::string reply;
  // The new host's first handle may have the number the old one had: the old value must not
  // reach it.
  HANDLE after = OpenDriver();
  ASSERT_NE(after, INVALID_HANDLE_VALUE) << "the connection is made again";
  EXPECT_NE(after, before);
  EXPECT_FALSE(Exchange(before, "SCAN", &reply));
  EXPECT_EQ(px::GetLastError(), ERROR_GEN_FAILURE);
  EXPECT_EQ(second.driver->Owner(), "NOT");
  EXPECT_EQ(px::OpenServiceA(manager, "VARNOD", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_NE(px::GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST) << "asked nothing of the new host";
  EXPECT_EQ(px::CloseHandle(before), 1) << "closed with its connection";
  EXPECT_EQ(px::CloseServiceHandle(manager), 1);
  EXPECT_TRUE(Exchange(after, "SCAN", &reply));
  EXPECT_EQ(px::CloseHandle(after), 1);
  EXPECT_EQ(second.machine.OpenHandles(), 0u);
}

// A host that takes the connection and ends (or speaks out of turn) in the middle of a request:
// the call fails, it does not wait.
TEST(DeviceClient, HostEndsInTheMiddleOfARequest) {
  enum class Then { kClose, kWrongId };
  for (const Then then : {Then::kClose, Then::kWrongId}) {
    const std::string path = Root() + "/" + wire::kSocketName;
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    unlink(path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    // Answers the greeting, reads the next request whole, then ends or answers another id.
    std::thread fake([listener, then] {
      const int fd = accept(listener, nullptr, nullptr);
      std::vector<uint8_t> buffer;
      auto read_frame = [&] { return wire::ReceiveFrame(fd, &buffer) == wire::Io::kDone; };
      if (read_frame()) {
        wire::Writer hello(wire::ParseHeader(buffer.data()).id, wire::kHello | wire::kAnswer);
        hello.U32(1).U32(0).U32(wire::kVersion);
        (void)wire::SendFrame(fd, hello);
      }
      if (read_frame() && then == Then::kWrongId) {
        wire::Writer other(wire::ParseHeader(buffer.data()).id + 1000, wire::kOpen | wire::kAnswer);
        other.U32(1).U32(0).U32(5);
        (void)wire::SendFrame(fd, other);
      }
      close(fd);
    });
    auto open = std::async(std::launch::async, [] {
      const HANDLE h = OpenDriver();
      return std::make_pair(h, px::GetLastError());
    });
    ASSERT_EQ(open.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto [handle, error] = open.get();
    EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(error, ERROR_GEN_FAILURE);
    fake.join();
    close(listener);
    unlink(path.c_str());
  }
}

TEST(DeviceClient, ThreadsShareTheConnection) {
  Host h;
  constexpr int kThreads = 8, kRounds = 300;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kRounds; ++i) {
        HANDLE d =
            px::CreateFileA(kShared, kReadWrite, kShareBoth, nullptr, OPEN_EXISTING, 0, nullptr);
        SC_HANDLE m = px::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        char directory[128];
        const bool ok = d != INVALID_HANDLE_VALUE && m != nullptr &&
                        px::GetSystemDirectoryA(directory, sizeof directory) == 19 &&
                        px::CloseServiceHandle(m) == 1 && px::CloseHandle(d) == 1;
        if (!ok) ++failures[t];
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  EXPECT_EQ(h.host.Connections(), 1u) << "one connection for the process";
  EXPECT_EQ(h.machine.OpenHandles(), 0u);
  EXPECT_EQ(h.machine.Services().OpenHandles(), 0u);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  g_root = new systest::TempFolder;
  setenv("TULMEX_ROOT", g_root->path().c_str(), 1);
  const int result = RUN_ALL_TESTS();
  delete g_root;
  return result;
}
