#include "hw/service_manager.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace tmx::hw {
namespace {

// A whole decimal number of at most `most`; false for anything else.
bool Decimal(const char* text, unsigned long most, unsigned long* value) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  *value = std::strtoul(text, &end, 10);
  return *end == '\0' && errno == 0 && *value <= most;
}

// Far more sockets than any unit passes; a larger count is a variable gone wrong.
constexpr unsigned long kMostPassed = 4096;

}  // namespace

int PassedSockets(const char* listen_pid, const char* listen_fds, pid_t self, std::string* error) {
  if (listen_pid == nullptr) return 0;
  unsigned long pid = 0, count = 0;
  if (!Decimal(listen_pid, static_cast<unsigned long>(-1), &pid)) {
    *error = std::string("LISTEN_PID=") + listen_pid + " is no process id";
    return -1;
  }
  if (pid != static_cast<unsigned long>(self)) return 0;
  if (!Decimal(listen_fds, kMostPassed, &count)) {
    *error = std::string("LISTEN_FDS=") + (listen_fds != nullptr ? listen_fds : "(unset)") +
             " is no count of sockets";
    return -1;
  }
  return static_cast<int>(count);
}

int TakePassedSocket(std::string* error) {
  error->clear();
  const int count =
      PassedSockets(std::getenv("LISTEN_PID"), std::getenv("LISTEN_FDS"), getpid(), error);
  for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) unsetenv(name);
  if (count <= 0) return -1;
  // Every passed descriptor is ours to close on exec, the ones refused below as well.
  for (int fd = kFirstPassedSocket; fd < kFirstPassedSocket + count; ++fd)
    (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
  if (count > 1) {
    *error = "the service manager passed " + std::to_string(count) +
             " sockets; the host serves one (one ListenStream in its socket unit)";
    return -1;
  }
  return kFirstPassedSocket;
}

bool SendNotice(const std::string& name, const std::string& text, std::string* error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if ((name.empty() || (name[0] != '/' && name[0] != '@')) ||
      name.size() >= sizeof address.sun_path) {
    *error = "NOTIFY_SOCKET=" + name + " is no socket path or abstract name";
    return false;
  }
  std::memcpy(address.sun_path, name.data(), name.size());
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (name[0] == '@') {
    address.sun_path[0] = '\0';  // an abstract name: exactly its bytes, no terminating NUL
  } else {
    ++length;
  }
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const bool sent = fd >= 0 && sendto(fd, text.data(), text.size(), MSG_NOSIGNAL,
                                      reinterpret_cast<const sockaddr*>(&address),
                                      length) == static_cast<ssize_t>(text.size());
  if (!sent) *error = "NOTIFY_SOCKET=" + name + ": " + std::strerror(errno);
  if (fd >= 0) close(fd);
  return sent;
}

bool NotifyReady(const std::string& status, std::string* error) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr) return true;
  const std::string socket = name;
  unsetenv("NOTIFY_SOCKET");
  return SendNotice(socket, "READY=1\nSTATUS=" + status, error);
}

}  // namespace tmx::hw
