// Alert windows and the debug listener for clients on Linux.
#include "tulmex/host.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "platform/posix/debug_listeners.h"
#include "platform/posix/settings.h"
#include "platform/posix/window_socket.h"

struct TulmexHostWindow {
  int fd;
  uint32_t number;
  std::string path;
};

struct TulmexDebugListener {
  int fd;
  std::string path;
  tmx::posix::DebugListenerCount* counter;  // the folder's count of listeners; null: none
};

namespace {

using tmx::posix::GetSettings;

const std::string& Root() { return GetSettings().root; }

bool MakeAddress(const std::string& path, sockaddr_un* address) {
  if (path.size() >= sizeof address->sun_path) return false;
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// The runtime folder, made when missing; false (errno set) when it cannot be used.
bool EnsureRoot() {
  std::string error;
  errno = 0;
  if (tmx::posix::EnsureRoot(&error)) return true;
  if (errno == 0 || errno == EEXIST) errno = EACCES;  // there, but not a folder of this user
  return false;
}

// Every socket under the runtime folder is bound while holding <root>/sockets.lock, so that no two
// processes decide at the same time that a path is left over and take it over.
class SocketsLock {
 public:
  SocketsLock() {
    fd_ = tmx::posix::OpenRootFile("sockets.lock");
    if (fd_ < 0) return;
    int rc;
    do rc = flock(fd_, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      const int e = errno;
      close(fd_);
      fd_ = -1;
      errno = e;
    }
  }
  ~SocketsLock() {
    if (fd_ >= 0) close(fd_);  // drops the lock
  }
  SocketsLock(const SocketsLock&) = delete;
  SocketsLock& operator=(const SocketsLock&) = delete;
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// 0 when a socket at `address` takes a connection, else the error of the attempt.
int ConnectError(const sockaddr_un& address) {
  const int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return errno;
  const int rc = connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int e = rc == 0 ? 0 : errno;
  close(probe);
  return e;
}

// Whether a socket at `address` has a process behind it. A socket file whose process ended
// refuses the connection; one that vanished meanwhile is not there either.
bool Live(const sockaddr_un& address) {
  const int e = ConnectError(address);
  return e != ECONNREFUSED && e != ENOENT;
}

// Binds `fd` to `address` and makes the socket file this user's alone, or the system group's in
// the system folder (bind makes it with the umask's mode; a socket's mode cannot be set before it
// is bound).
bool BindPrivate(int fd, const sockaddr_un& address) {
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
  if (chmod(address.sun_path, tmx::posix::RootFileMode()) == 0) return true;
  const int e = errno;
  unlink(address.sun_path);
  errno = e;
  return false;
}

// A datagram socket bound to `path`. A socket file left by a process that ended is taken over;
// a live one gives EADDRINUSE. -1 with errno on failure. Every datagram that comes to it carries
// its sender's credentials (SO_PASSCRED, set before any can come), which the receiving calls
// check.
int BindSocket(const std::string& path) {
  sockaddr_un address{};
  if (!MakeAddress(path, &address)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    const int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  const SocketsLock lock;
  if (!lock.Held()) {
    const int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  if (BindPrivate(fd, address)) return fd;
  if (errno == EADDRINUSE && !Live(address)) {
    unlink(path.c_str());
    if (BindPrivate(fd, address)) return fd;
  }
  const int e = errno;
  close(fd);
  errno = e;
  return -1;
}

// Removes a socket's file before closing it, so that no other process ever finds the file with
// nobody behind it and takes it over while it is still this one's.
void Unbind(int fd, const std::string& path) {
  unlink(path.c_str());
  close(fd);
}

// The end of a wait of `timeout_ms` milliseconds from now; a negative time-out has no end.
class Deadline {
 public:
  explicit Deadline(int timeout_ms)
      : forever_(timeout_ms < 0),
        end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms)) {}
  // Milliseconds left for poll, rounded up so that a wait never ends early; -1 for no limit.
  int Left() const {
    if (forever_) return -1;
    const auto left = end_ - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
  }

 private:
  bool forever_;
  std::chrono::steady_clock::time_point end_;
};

// Waits for the next datagram on `fd` (a socket of BindSocket) from a process of this user until
// the deadline and copies up to `size` bytes of it; *length receives its full length, *pid the
// sender's process id. A datagram from a sender the folder does not let in (another user; in the
// system folder, neither root nor a member of its group), or without the sender's credentials,
// is dropped unread. 1, 0 when the time ran out, -1 on error.
int ReceiveDatagramFrom(int fd, const Deadline& deadline, void* buffer, size_t size, size_t* length,
                        int32_t* pid) {
  constexpr int kDropsPerLook = 64;
  int dropped = 0;
  for (;;) {
    iovec data{buffer, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr m{};
    m.msg_iov = &data;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd, &m, MSG_DONTWAIT | MSG_TRUNC);
    if (n >= 0) {
      bool ours = false;
      int32_t sender = -1;
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS ||
            c->cmsg_len < CMSG_LEN(sizeof(ucred)))
          continue;
        ucred credentials{};
        std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
        ours = tmx::posix::RootTakesDatagramsOf(credentials);
        sender = static_cast<int32_t>(credentials.pid);
      }
      if (ours) {
        *length = static_cast<size_t>(n);
        *pid = sender;
        return 1;
      }
      // Another user's post or text: dropped. A stream of them ends the wait when its time is up.
      if (++dropped >= kDropsPerLook && deadline.Left() == 0) return 0;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    const int left = deadline.Left();
    if (left == 0) return 0;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) < 0) return -1;  // EINTR included: the caller decides
  }
}

// As ReceiveDatagramFrom, for a caller that does not ask who sent it.
int ReceiveDatagram(int fd, const Deadline& deadline, void* buffer, size_t size, size_t* length) {
  int32_t ignored = -1;
  return ReceiveDatagramFrom(fd, deadline, buffer, size, length, &ignored);
}

uint32_t RandomNumber() {
  uint32_t n = 0;
  if (getrandom(&n, sizeof n, 0) == static_cast<ssize_t>(sizeof n)) return n;
  // No entropy source: the process id and the clock still differ between processes.
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  n = static_cast<uint32_t>(getpid()) * 2654435761u ^ static_cast<uint32_t>(t.tv_nsec);
  return n;
}

// The window with this number, or null with errno.
TulmexHostWindow* MakeWindow(uint32_t number) {
  const std::string path = tmx::posix::WindowSocketPath(Root(), number);
  const int fd = BindSocket(path);
  if (fd < 0) return nullptr;
  auto* window = new (std::nothrow) TulmexHostWindow{fd, number, path};
  if (window == nullptr) {
    Unbind(fd, path);
    errno = ENOMEM;
  }
  return window;
}

bool EnsureWindowFolder() {
  if (!EnsureRoot()) return false;
  // In the system folder the windows' folder takes the system group from its parent, and with it
  // the set-group-id bit.
  const std::string folder = tmx::posix::WindowFolder(Root());
  const bool system = tmx::posix::RootIsSystemFolder();
  if (mkdir(folder.c_str(), system ? 0770 : 0700) == 0)
    return !system || chmod(folder.c_str(), 02770) == 0;
  return errno == EEXIST;
}

}  // namespace

extern "C" {

const char* tulmex_runtime_folder(void) { return Root().c_str(); }

TulmexHostWindow* tulmex_window_create(void) {
  if (!EnsureWindowFolder()) return nullptr;
  // A taken number is simply passed over; with 2^32 numbers a few tries always find a free one.
  for (int attempt = 0; attempt < 64; ++attempt) {
    const uint32_t number = RandomNumber();
    if (!tmx::posix::IsWindowNumber(number)) continue;
    TulmexHostWindow* window = MakeWindow(number);
    if (window != nullptr || errno != EADDRINUSE) return window;
  }
  errno = EADDRINUSE;
  return nullptr;
}

TulmexHostWindow* tulmex_window_create_number(uint32_t number) {
  if (!tmx::posix::IsWindowNumber(number)) {
    errno = EINVAL;
    return nullptr;
  }
  if (!EnsureWindowFolder()) return nullptr;
  return MakeWindow(number);
}

TulmexWindow tulmex_window_handle(const TulmexHostWindow* window) {
  return window != nullptr ? tmx::posix::WindowHandleOf(window->number) : nullptr;
}

int tulmex_window_fd(const TulmexHostWindow* window) { return window != nullptr ? window->fd : -1; }

int tulmex_window_receive(TulmexHostWindow* window, int timeout_ms, TulmexMessage* message) {
  if (window == nullptr || message == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const Deadline deadline(timeout_ms);
  for (;;) {
    unsigned char datagram[tmx::posix::kWindowMessageSize + 1];
    size_t length = 0;
    const int rc = ReceiveDatagram(window->fd, deadline, datagram, sizeof datagram, &length);
    if (rc != 1) return rc;
    tmx::posix::WindowMessage m{};
    if (!tmx::posix::DecodeWindowMessage(datagram, length, &m)) continue;  // not a post
    message->message = m.message;
    message->wparam = m.wparam;
    message->lparam = static_cast<int32_t>(m.lparam);
    return 1;
  }
}

void tulmex_window_destroy(TulmexHostWindow* window) {
  if (window == nullptr) return;
  Unbind(window->fd, window->path);
  delete window;
}

int tulmex_window_exists(TulmexWindow window) {
  uint32_t number = 0;
  sockaddr_un address{};
  if (!tmx::posix::WindowNumberOf(window, &number) ||
      !MakeAddress(tmx::posix::WindowSocketPath(Root(), number), &address))
    return 0;
  return ConnectError(address) == 0 ? 1 : 0;
}

int tulmex_window_post(TulmexWindow window, uint32_t message, uint32_t wparam, int32_t lparam) {
  const tmx::posix::WindowMessage m{message, wparam, static_cast<uint32_t>(lparam)};
  return tmx::posix::PostToWindow(Root(), window, m) ? 1 : 0;
}

TulmexDebugListener* tulmex_debug_open(void) {
  if (!EnsureRoot()) return nullptr;
  const std::string path = tmx::posix::DebugSocketPath(Root());
  const int fd = BindSocket(path);
  if (fd < 0) return nullptr;
  auto* listener = new (std::nothrow) TulmexDebugListener{fd, path, nullptr};
  if (listener == nullptr) {
    Unbind(fd, path);
    errno = ENOMEM;
    return nullptr;
  }
  // Counted in once the socket is bound, so that a text made after this call returns finds it.
  listener->counter = tmx::posix::MapDebugListeners(Root());
  if (listener->counter != nullptr) listener->counter->fetch_add(1);
  return listener;
}

int tulmex_debug_fd(const TulmexDebugListener* listener) {
  return listener != nullptr ? listener->fd : -1;
}

int tulmex_debug_receive(TulmexDebugListener* listener, int timeout_ms, char* text, size_t size) {
  if (listener == nullptr || text == nullptr || size == 0) {
    errno = EINVAL;
    return -1;
  }
  size_t length = 0;
  const int rc = ReceiveDatagram(listener->fd, Deadline(timeout_ms), text, size - 1, &length);
  if (rc == 1) text[length < size - 1 ? length : size - 1] = '\0';
  return rc;
}

int tulmex_debug_receive_from(TulmexDebugListener* listener, int timeout_ms, char* text,
                              size_t size, int32_t* pid) {
  if (listener == nullptr || text == nullptr || size == 0 || pid == nullptr) {
    errno = EINVAL;
    return -1;
  }
  size_t length = 0;
  const int rc =
      ReceiveDatagramFrom(listener->fd, Deadline(timeout_ms), text, size - 1, &length, pid);
  if (rc == 1) text[length < size - 1 ? length : size - 1] = '\0';
  return rc;
}

void tulmex_debug_close(TulmexDebugListener* listener) {
  if (listener == nullptr) return;
  if (listener->counter != nullptr) listener->counter->fetch_sub(1);
  Unbind(listener->fd, listener->path);
  delete listener;
}

}  // extern "C"
