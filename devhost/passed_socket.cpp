#include "devhost/passed_socket.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace tmx::devhost {

bool CheckPassedSocket(int fd, const std::string& path, std::string* error) {
  const std::string what = "the socket passed to the host (descriptor " + std::to_string(fd) + ")";
  int type = 0, listening = 0;
  socklen_t size = sizeof type;
  sockaddr_un address{};
  socklen_t length = sizeof address;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    *error = what + ": " + std::strerror(errno);
    return false;
  }
  size = sizeof listening;
  if (address.sun_family != AF_UNIX || type != SOCK_STREAM ||
      getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0) {
    *error =
        what + " is no listening Unix stream socket; the socket unit needs ListenStream=" + path;
    return false;
  }
  const size_t bytes =
      length > offsetof(sockaddr_un, sun_path) ? length - offsetof(sockaddr_un, sun_path) : 0;
  // A path's name ends at its NUL; an abstract one (leading NUL) never equals a path.
  const std::string bound(address.sun_path, strnlen(address.sun_path, bytes));
  if (bytes == 0 || address.sun_path[0] == '\0' || bound != path) {
    *error = what + " is bound to " +
             (bytes == 0 || address.sun_path[0] == '\0' ? "no path" : bound) + ", not to " + path +
             ", where the folder's clients connect";
    return false;
  }
  return true;
}

}  // namespace tmx::devhost
