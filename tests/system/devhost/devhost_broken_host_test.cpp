// The POSIX layer's calls against a host that breaks the wire's rules in what it answers: each
// call fails with a last-error code that says so, and reports no more than its buffers hold; and
// against a host that answers late: under the arbitration lock no later than the host wait.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "devhost/frame_io.h"
#include "devhost/wire.h"
#include "platform/posix/devhost_link.h"
#include "platform/posix/posix.h"

namespace {

using namespace tmx;  // the platform's names, as the library uses them
namespace px = tmx::posix;

// Greets as a host does, then answers each request with what `answer` writes after the header of
// an answer of the request's type and id. Serves one connection at a time until destroyed.
class ScriptedHost {
 public:
  using Answer = std::function<void(uint16_t type, wire::Writer& frame)>;

  explicit ScriptedHost(Answer answer) : answer_(std::move(answer)) {
    // The test program's runtime folder (its main sets TULMEX_ROOT before any test runs).
    const char* root = std::getenv("TULMEX_ROOT");
    EXPECT_NE(root, nullptr);
    path_ = std::string(root != nullptr ? root : ".") + "/" + wire::kSocketName;
    unlink(path_.c_str());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listener_, 4), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedHost() {
    stop_ = true;
    thread_.join();
    close(listener_);
    unlink(path_.c_str());
  }

 private:
  // Waits at most 100 ms at a time, so that the host stops soon after it is told.
  bool Ready(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) return true;
    }
    return false;
  }
  bool ReadFrame(int fd, std::vector<uint8_t>* frame) {
    return Ready(fd) && wire::ReceiveFrame(fd, frame) == wire::Io::kDone;
  }
  void Serve() {
    while (Ready(listener_)) {
      const int fd = accept(listener_, nullptr, nullptr);
      std::vector<uint8_t> request;
      while (ReadFrame(fd, &request)) {
        const wire::Header h = wire::ParseHeader(request.data());
        wire::Writer frame(h.id, static_cast<uint16_t>(h.type | wire::kAnswer));
        if (h.type == wire::kHello) {
          frame.U32(1).U32(0).U32(wire::kVersion);
        } else {
          answer_(h.type, frame);
        }
        if (!wire::SendFrame(fd, frame)) break;
      }
      close(fd);
    }
  }

  Answer answer_;
  std::string path_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Opens succeed with handle 1 (or service handle 0x100); every other request fails without an
// error code, as no host may answer.
void FailWithoutCode(uint16_t type, wire::Writer& frame) {
  if (type == wire::kOpen) {
    frame.U32(1).U32(0).U32(1);
  } else if (type == wire::kOpenManager) {
    frame.U32(1).U32(0).U32(0x100);
  } else {
    frame.U32(0).U32(0);
  }
}

TEST(BrokenHost, AFailureWithoutAnErrorCodeFailsInGeneral) {
  ScriptedHost host(FailWithoutCode);
  const HANDLE device = px::CreateFileA("\\\\.\\VARNODC", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  const SC_HANDLE manager = px::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  char in[3] = "AA", out[10];
  DWORD returned = 0;
  COMMTIMEOUTS timeouts{};
  char directory[64];
  struct Case {
    const char* call;
    std::function<bool()> fails;
  };
  const std::vector<Case> cases = {
      {"DeviceIoControl",
       [&] {
         return px::DeviceIoControl(device, 0x9C402408, in, 3, out, 10, &returned, nullptr) == 0;
       }},
      {"GetCommTimeouts", [&] { return px::GetCommTimeouts(device, &timeouts) == 0; }},
      {"OpenServiceA", [&] { return px::OpenServiceA(manager, "VARNOD", 0xF01FF) == nullptr; }},
      {"GetSystemDirectoryA",
       [&] { return px::GetSystemDirectoryA(directory, sizeof directory) == 0; }},
      {"CloseServiceHandle", [&] { return px::CloseServiceHandle(manager) == 0; }},
      {"CloseHandle", [&] { return px::CloseHandle(device) == 0; }},
  };
  for (const Case& c : cases) {
    px::SetLastError(0);
    EXPECT_TRUE(c.fails()) << c.call;
    EXPECT_EQ(px::GetLastError(), ERROR_GEN_FAILURE) << c.call;
  }
}

// Every control request is answered `kLate` after it came, in order; the others at once.
constexpr std::chrono::milliseconds kLate{300};
void AnswerControlsLate(uint16_t type, wire::Writer& frame) {
  frame.U32(1).U32(0);
  if (type == wire::kOpen) frame.U32(1);
  if (type != wire::kControl) return;
  std::this_thread::sleep_for(kLate);
  frame.U32(0).Bytes(nullptr, 0);
}

// How a control request on `device` ended, and how long it took.
struct Control {
  BOOL result;
  DWORD error;
  std::chrono::steady_clock::duration took;
};
Control ControlOn(HANDLE device) {
  char in[3] = "AA", out[10];
  DWORD returned = 0;
  px::SetLastError(0);
  const auto start = std::chrono::steady_clock::now();
  const BOOL result = px::DeviceIoControl(device, 0x9C402408, in, 3, out, 10, &returned, nullptr);
  return {result, px::GetLastError(), std::chrono::steady_clock::now() - start};
}

HANDLE OpenContention() {
  return px::CreateFileA("\\\\.\\VARNODC", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Outside the arbitration lock a request waits for its answer however late (a device's own
// time-outs bound it); under the lock it gives up after the host wait, fails as with no host
// (ERROR_FILE_NOT_FOUND) and gives the connection up, whether it reads the connection itself or
// another thread's request does. The rest of the hold fails at once; after it, the next request
// connects anew.
TEST(LateHost, UnderTheArbitrationLockAnAnswerWaitsNoLongerThanTheHostWait) {
  constexpr int kWaitMs = 100;
  ScriptedHost host(AnswerControlsLate);
  const HANDLE free_device = OpenContention();
  ASSERT_NE(free_device, INVALID_HANDLE_VALUE);
  const Control outside = ControlOn(free_device);
  EXPECT_EQ(outside.result, 1) << outside.error;
  EXPECT_GE(outside.took, kLate);

  for (const bool other_reads : {false, true}) {
    SCOPED_TRACE(other_reads ? "another thread reads" : "the request reads");
    const HANDLE device = OpenContention();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    // A request without a bound on another thread, which reads the connection while it waits.
    std::thread other;
    Control others{};
    if (other_reads) {
      other = std::thread([&] { others = ControlOn(device); });
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Shortened for the request alone: the reconnection waits for the host to end its late
    // answer.
    px::SetHostWait(kWaitMs);
    px::BeginArbitrationRequests();
    const Control locked = ControlOn(device);
    // The rest of the hold does not wait for that host again.
    const auto again = std::chrono::steady_clock::now();
    const HANDLE reopened = OpenContention();
    const DWORD reopen_error = px::GetLastError();
    const auto reopen_took = std::chrono::steady_clock::now() - again;
    px::EndArbitrationRequests();
    px::SetHostWait(px::kHostWaitMs);
    EXPECT_EQ(locked.result, 0);
    EXPECT_EQ(locked.error, ERROR_FILE_NOT_FOUND);
    EXPECT_GE(locked.took, std::chrono::milliseconds(kWaitMs));
    EXPECT_LT(locked.took, kLate);
    EXPECT_EQ(reopened, INVALID_HANDLE_VALUE);
    EXPECT_EQ(reopen_error, ERROR_FILE_NOT_FOUND);
    EXPECT_LT(reopen_took, std::chrono::milliseconds(kWaitMs / 2));
    if (other.joinable()) other.join();
    if (other_reads) {
      EXPECT_EQ(others.result, 0) << "its connection was given up";
      EXPECT_EQ(others.error, ERROR_GEN_FAILURE);
    }
    EXPECT_EQ(px::CloseHandle(device), 1) << "closed with its connection";
  }
  EXPECT_EQ(px::CloseHandle(free_device), 1);
}

}  // namespace
