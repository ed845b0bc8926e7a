#include "control_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "control_commands.h"
#include "testbed/control_link.h"

namespace testbed {

namespace {

constexpr size_t kMaxLine = 64 * 1024;

// Only this user (or root) may steer the devices.
bool PeerAllowed(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return false;
  return cred.uid == getuid() || cred.uid == 0;
}

struct Connection {
  int fd;
  std::string pending;
};

}  // namespace

bool ControlServer::Start(const std::string& path, Bed* bed, std::string* error) {
  bed_ = bed;
  sockaddr_un address;
  if (!Address(path, &address, error)) return false;
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *error = "the control socket path exists and is not a socket: " + path;
      return false;
    }
    unlink(path.c_str());  // a socket left by a testbed that is gone
  }
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0 ||
      bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      chmod(path.c_str(), 0600) != 0 || listen(listen_fd_, 8) != 0 ||
      pipe2(wake_, O_CLOEXEC) != 0) {
    *error = "could not serve the control socket " + path + ": " + std::strerror(errno);
    return false;
  }
  path_ = path;
  thread_ = std::thread(&ControlServer::Run, this);
  return true;
}

void ControlServer::Stop() {
  if (thread_.joinable()) {
    const char byte = 0;
    (void)!write(wake_[1], &byte, 1);
    thread_.join();
  }
  for (int* fd : {&listen_fd_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  if (!path_.empty()) unlink(path_.c_str());
  path_.clear();
}

void ControlServer::Run() {
  std::vector<Connection> connections;
  for (;;) {
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (const Connection& c : connections) fds.push_back({c.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    if ((fds[1].revents & POLLIN) != 0) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0 && PeerAllowed(fd)) {
        connections.push_back({fd, {}});
      } else if (fd >= 0) {
        WriteAll(fd, "error this testbed belongs to another user\n");
        close(fd);
      }
    }
    for (size_t i = 0; i + 2 < fds.size(); ++i) {
      if (fds[i + 2].revents == 0) continue;
      Connection& c = connections[i];
      char buffer[4096];
      const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
      bool keep = n > 0;
      if (keep) c.pending.append(buffer, static_cast<size_t>(n));
      for (size_t end; keep && (end = c.pending.find('\n')) != std::string::npos;) {
        const std::string line = c.pending.substr(0, end);
        c.pending.erase(0, end + 1);
        keep = WriteAll(c.fd, FormatReply(RunCommand(bed_, line)));
      }
      if (keep && c.pending.size() > kMaxLine) {
        WriteAll(c.fd, "error command line too long\n");
        keep = false;
      }
      if (!keep) {
        close(c.fd);
        c.fd = -1;
      }
    }
    for (auto it = connections.begin(); it != connections.end();) {
      it = it->fd < 0 ? connections.erase(it) : it + 1;
    }
  }
  for (const Connection& c : connections) close(c.fd);
}

}  // namespace testbed
