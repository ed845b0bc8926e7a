// Unix stream sockets for the benchmarks' own clients and servers of the device host's wire
// format: connecting and listening. Frames go and come through devhost/frame_io.h.
#ifndef TULMEX_BENCH_FRAME_STREAM_H
#define TULMEX_BENCH_FRAME_STREAM_H

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "devhost/frame_io.h"
#include "devhost/wire.h"

namespace bench {

namespace wire = tmx::wire;

inline bool UnixAddress(const std::string& path, sockaddr_un* address) {
  *address = sockaddr_un{};
  if (path.size() >= sizeof address->sun_path) return false;
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// A stream socket connected to `path`; -1 when nothing listens there.
inline int ConnectUnix(const std::string& path) {
  sockaddr_un address;
  if (!UnixAddress(path, &address)) return -1;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  do rc = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A stream socket listening at `path`; -1 when it cannot be made.
inline int ListenUnix(const std::string& path, int backlog) {
  sockaddr_un address;
  if (!UnixAddress(path, &address)) return -1;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline void Put32(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace bench

#endif  // TULMEX_BENCH_FRAME_STREAM_H
