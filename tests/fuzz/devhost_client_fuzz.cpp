// Fuzzes the POSIX layer's reading of what a device host answers (devhost_link.cpp and the calls
// over it): a stand-in host in this process serves the runtime folder's socket and answers the
// first connection of each run with the fuzz input as its byte stream, then ends the connection.
//
// Byte 0: 1 the stand-in first greets as a host does (else the input is the greeting too), 2 the
// device is opened for overlapped transfers, the rest picks buffer sizes. The calls then made:
// CreateFileA, DeviceIoControl, ReadFile and WriteFile (synchronous, then overlapped when the
// handle allows it), GetCommTimeouts, CloseHandle, the service manager's calls and
// GetSystemDirectoryA. Whatever the stream holds, each call returns (no hang: the stand-in ends
// the stream), fails with a last-error code when it fails, never reports more bytes than its
// buffer holds, and writes nothing past it.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devhost/wire.h"
#include "platform/posix/posix.h"

namespace {

namespace wire = tmx::wire;
using namespace tmx;

void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "devhost_client_fuzz: %s\n", what);
  std::abort();
}

// The stand-in host: the first connection of a run gets the run's stream; any other is ended at
// once. At the end of a run every connection it holds is closed before the next run starts.
class StandIn {
 public:
  void Start(const std::string& root) {
    const std::string path = root + "/" + wire::kSocketName;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Require(
        listen_fd_ >= 0 &&
            bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            listen(listen_fd_, 16) == 0,
        "no socket for the stand-in");
    Require(pipe(wake_) == 0, "no pipe");
    std::thread([this] { Serve(); }).detach();
  }

  void BeginRun(bool greet, std::vector<uint8_t> stream) {
    std::lock_guard<std::mutex> lock(mu_);
    greet_ = greet;
    stream_ = std::move(stream);
    used_ = false;
  }

  // Ends the run's connection and waits until it is closed.
  void EndRun() {
    std::unique_lock<std::mutex> lock(mu_);
    ending_ = true;
    const char byte = 0;
    Require(write(wake_[1], &byte, 1) == 1, "cannot wake the stand-in");
    ended_.wait(lock, [this] { return !ending_; });
  }

 private:
  // Waits for `fd` to be ready for `events`, or for the end of the run; false at the end.
  bool Wait(int fd, short events, short* revents) {
    for (;;) {
      pollfd p[2] = {{fd, events, 0}, {wake_[0], POLLIN, 0}};
      const int n = poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      Require(n > 0, "poll failed");
      if (p[1].revents != 0) return false;
      *revents = p[0].revents;
      return true;
    }
  }

  void Serve() {
    for (;;) {
      short revents = 0;
      if (!Wait(listen_fd_, POLLIN, &revents)) {
        Acknowledge();
        continue;
      }
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;
      std::vector<uint8_t> out;
      bool mine = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (!used_) {
          used_ = mine = true;
          if (greet_) {
            wire::Writer hello(1, wire::kHello | wire::kAnswer);
            hello.U32(1).U32(0).U32(wire::kVersion);
            out = hello.Finish();
          }
          out.insert(out.end(), stream_.begin(), stream_.end());
        }
      }
      if (mine) Converse(fd, out);
      close(fd);
    }
  }

  // Sends `out` while reading what the client sends, then ends its stream and reads on until the
  // client goes or the run ends.
  void Converse(int fd, const std::vector<uint8_t>& out) {
    size_t sent = 0;
    bool shut = false;
    for (;;) {
      if (sent == out.size() && !shut) {
        shutdown(fd, SHUT_WR);
        shut = true;
      }
      short revents = 0;
      if (!Wait(fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), &revents)) {
        Acknowledge();
        return;
      }
      if ((revents & POLLOUT) != 0 && !shut) {
        const ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n > 0) sent += static_cast<size_t>(n);
        if (n < 0 && errno != EAGAIN && errno != EINTR) sent = out.size();
      }
      if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        uint8_t chunk[65536];
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;  // the client went
      }
    }
  }

  void Acknowledge() {
    char byte;
    (void)!read(wake_[0], &byte, 1);
    std::lock_guard<std::mutex> lock(mu_);
    ending_ = false;
    ended_.notify_all();
  }

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::mutex mu_;
  std::condition_variable ended_;
  bool greet_ = true, used_ = true, ending_ = false;
  std::vector<uint8_t> stream_;
};

StandIn* g_host = nullptr;
std::string g_root;

// A buffer of exactly `size` bytes, so that a byte written past it is seen.
std::unique_ptr<uint8_t[]> Buffer(size_t size) {
  return std::unique_ptr<uint8_t[]>(new uint8_t[size == 0 ? 1 : size]);
}

void CheckFailure(BOOL done) {
  if (done == 0) Require(posix::GetLastError() != 0, "a failure without a last-error code");
}

void DeviceCalls(uint8_t choice) {
  const bool overlapped = (choice & 2) != 0;
  const DWORD size = 1 + (choice >> 2 & 15) * 17;
  posix::SetLastError(0);
  HANDLE h = posix::CreateFileA("\\\\.\\FUZZ", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    Require(posix::GetLastError() != 0, "a failed open without a last-error code");
    return;
  }
  uint8_t in[8] = {0x1B, 0x2A, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00};
  auto out = Buffer(size);
  DWORD returned = 0;  // left as it is when the request fails before any answer
  posix::SetLastError(0);
  CheckFailure(
      posix::DeviceIoControl(h, 0x22003C, in, sizeof in, out.get(), size, &returned, nullptr));
  Require(returned <= size, "a control request returned more than its buffer");

  DWORD moved = 0xDEAD;
  posix::SetLastError(0);
  CheckFailure(posix::ReadFile(h, out.get(), size, &moved, nullptr));
  Require(moved <= size, "a read moved more than its buffer");
  posix::SetLastError(0);
  CheckFailure(posix::WriteFile(h, in, sizeof in, &moved, nullptr));
  Require(moved <= sizeof in, "a write moved more than it was given");

  if (overlapped) {
    OVERLAPPED record{};
    record.hEvent = posix::CreateEventA(nullptr, 1, 0, nullptr);
    for (const bool read : {true, false}) {
      posix::SetLastError(0);
      const BOOL done = read ? posix::ReadFile(h, out.get(), size, &moved, &record)
                             : posix::WriteFile(h, in, sizeof in, &moved, &record);
      CheckFailure(done);
      if (done == 0 && posix::GetLastError() == ERROR_IO_PENDING) {
        // It ends with its end frame or with the stream: the buffer and record are not left to
        // a transfer that outlives the run.
        posix::SetLastError(0);
        CheckFailure(posix::GetOverlappedResult(h, &record, &moved, 1));
      }
      Require(moved <= (read ? size : sizeof in), "an overlapped transfer moved too much");
    }
    posix::CancelIo(h);
    posix::CloseHandle(record.hEvent);
  }
  COMMTIMEOUTS t{};
  posix::SetLastError(0);
  CheckFailure(posix::GetCommTimeouts(h, &t));
  posix::SetLastError(0);
  CheckFailure(posix::CloseHandle(h));
}

void ServiceCalls(uint8_t choice) {
  posix::SetLastError(0);
  SC_HANDLE manager = posix::OpenSCManagerA(nullptr, nullptr, 0xF003F);
  if (manager != nullptr) {
    SC_HANDLE service = posix::OpenServiceA(manager, "VARNOD", 0xF01FF);
    if (service != nullptr) {
      SERVICE_STATUS status{};
      CheckFailure(posix::ControlService(service, SERVICE_CONTROL_INTERROGATE, &status));
      CheckFailure(posix::StartServiceA(service, 0, nullptr));
      posix::CloseServiceHandle(service);
    }
    posix::CloseServiceHandle(manager);
  } else {
    Require(posix::GetLastError() != 0, "a failed manager open without a last-error code");
  }
  const UINT size = 1 + (choice >> 4) * 9;
  auto directory = Buffer(size);
  const UINT n = posix::GetSystemDirectoryA(reinterpret_cast<char*>(directory.get()), size);
  if (n > 0 && n < size)
    Require(std::memchr(directory.get(), '\0', n + 1) != nullptr, "a directory without its NUL");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern = "/tmp/tulmex-client-fuzz-XXXXXX";
  Require(mkdtemp(pattern.data()) != nullptr, "no folder");
  g_root = pattern;
  setenv("TULMEX_ROOT", g_root.c_str(), 1);
  setenv("TULMEX_DEBUG", "/dev/null", 1);
  g_host = new StandIn;  // serves until the process ends
  g_host->Start(g_root);
  std::atexit([] {
    unlink((g_root + "/" + wire::kSocketName).c_str());
    rmdir(g_root.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t choice = data[0];
  g_host->BeginRun((choice & 1) != 0, std::vector<uint8_t>(data + 1, data + size));
  if ((choice & 0x80) != 0) {
    ServiceCalls(choice);
  } else {
    DeviceCalls(choice);
  }
  g_host->EndRun();
  return 0;
}
