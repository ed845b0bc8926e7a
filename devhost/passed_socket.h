// A listening socket that the host is given rather than makes (the service manager's socket
// activation): the host serves it only when it is the socket its clients look for.
#ifndef TULMEX_DEVHOST_PASSED_SOCKET_H
#define TULMEX_DEVHOST_PASSED_SOCKET_H

#include <string>

namespace tmx::devhost {

// True when `fd` is a listening Unix stream socket bound to `path`; false with *error saying what
// it is instead. A socket bound elsewhere would be served to nobody: the clients of the folder
// connect to `path`.
bool CheckPassedSocket(int fd, const std::string& path, std::string* error);

}  // namespace tmx::devhost

#endif  // TULMEX_DEVHOST_PASSED_SOCKET_H
