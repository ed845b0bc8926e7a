#include "testbed/control_link.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testbed {

bool Address(const std::string& path, sockaddr_un* address, std::string* error) {
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address->sun_path) {
    *error = "the control socket path must have 1 to " +
             std::to_string(sizeof address->sun_path - 1) + " bytes: '" + path + "'";
    return false;
  }
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

int SendCommand(const std::string& path, const std::string& line, std::string* lines,
                std::string* error) {
  sockaddr_un address;
  if (!Address(path, &address, error)) return 3;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    *error = "no testbed answers on " + path + ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return 3;
  }
  if (!WriteAll(fd, line + "\n")) {
    *error = "the testbed closed the control socket";
    close(fd);
    return 3;
  }
  std::string got;
  char buffer[4096];
  lines->clear();
  for (;;) {
    const size_t end = got.find('\n');
    if (end != std::string::npos) {
      const std::string reply = got.substr(0, end);
      got.erase(0, end + 1);
      if (reply.rfind("- ", 0) == 0) {
        *lines += reply.substr(2) + "\n";
        continue;
      }
      close(fd);
      if (reply == "ok") return 0;
      *error = reply.rfind("error ", 0) == 0 ? reply.substr(6) : reply;
      return 1;
    }
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  *error = "the testbed closed the control socket before it answered";
  return 3;
}

}  // namespace testbed
