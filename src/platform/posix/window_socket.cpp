/*
 * Delivers a window post as a single datagram over a socket opened for that call and closed before
 * it returns, so posts share no state and a failure at any step comes back as false.
 */
#include "platform/posix/window_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tmx::posix {

bool PostToWindow(const std::string& root, const void* window, const WindowMessage& message) {
  uint32_t number = 0;
  if (!WindowNumberOf(window, &number)) return false;
  const std::string path = WindowSocketPath(root, number);
  sockaddr_un address{};
  // The closing NUL needs room too, hence >= rather than >: with the 108-byte sun_path of Linux, a
  // path of 107 characters is the longest that passes.
  if (path.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  unsigned char datagram[kWindowMessageSize];
  EncodeWindowMessage(message, datagram);
  ssize_t sent;
  do {
    // A window whose queue is full refuses the post rather than holding up the poster.
    sent = sendto(fd, datagram, sizeof datagram, MSG_DONTWAIT | MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (sent < 0 && errno == EINTR);
  close(fd);
  return sent == static_cast<ssize_t>(sizeof datagram);
}

}  // namespace tmx::posix
