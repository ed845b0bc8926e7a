// The debug channel: texts go to TULMEX_DEBUG ("stderr" or a file, appended verbatim), else to
// a listener on the runtime folder's debug socket, else nowhere.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/posix/posix.h"
#include "platform/posix/settings.h"
#include "platform/posix/window_socket.h"

namespace tmx::posix {
namespace {

void WriteAll(int fd, const char* text, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    length -= static_cast<size_t>(n);
  }
}

struct Channel {
  int fd = -1;
  bool to_socket = false;
  sockaddr_un address{};
  socklen_t address_size = 0;

  Channel() {
    const Settings& s = GetSettings();
    if (s.debug == "stderr") {
      fd = STDERR_FILENO;
    } else if (!s.debug.empty()) {
      fd = open(s.debug.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    } else {
      const std::string path = DebugSocketPath(s.root);
      if (path.size() < sizeof address.sun_path) {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        address_size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
        to_socket = true;
      }
    }
  }
};

}  // namespace

void OutputDebugStringA(const char* text) {
  if (text == nullptr) return;
  static Channel channel;
  if (channel.fd < 0) return;
  const size_t length = std::strlen(text);
  if (channel.to_socket) {
    // No listener, or one that cannot keep up: the text is dropped, as on a system without a
    // debugger attached.
    (void)sendto(channel.fd, text, length, MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&channel.address), channel.address_size);
    return;
  }
  static std::mutex mu;  // one text is written whole before the next
  std::lock_guard<std::mutex> lock(mu);
  WriteAll(channel.fd, text, length);
}

}  // namespace tmx::posix
