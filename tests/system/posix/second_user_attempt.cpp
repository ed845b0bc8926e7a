// What another user tries against a runtime folder, run as that user by second_user_test. One
// attempt a run; it prints one line: "refused: WHY" (exit 0) or "got in: WHAT" (exit 1); 2 for a
// bad command line or a set-up step that failed.
//
//   open PATH            open and map a file (the shared record)
//   list PATH            read a folder
//   connect PATH         connect to the device host's socket and send it a greeting
//   post PATH            send one window post (12 bytes) to a window's socket
//   text PATH TEXT       send a debug text to the debug socket
//   mkdir PATH MODE      set-up: a folder of this user with MODE (octal)
//   symlink TARGET PATH  set-up: a symbolic link of this user
//   file PATH            set-up: a file of this user
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "devhost/frame_io.h"
#include "devhost/wire.h"

namespace {

int Refused(const std::string& why) {
  std::printf("refused: %s\n", why.c_str());
  return 0;
}

int GotIn(const std::string& what) {
  std::printf("got in: %s\n", what.c_str());
  return 1;
}

int SetUp(bool ok, const char* step) {
  if (ok) return 0;
  std::printf("set-up failed: %s: %s\n", step, std::strerror(errno));
  return 2;
}

bool Address(const char* path, sockaddr_un* address) {
  if (std::strlen(path) >= sizeof address->sun_path) return false;
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  std::strcpy(address->sun_path, path);
  return true;
}

int Open(const char* path) {
  const int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return Refused(std::string("open: ") + std::strerror(errno));
  void* map = mmap(nullptr, 64, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return GotIn("opened (the mapping failed)");
  munmap(map, 64);
  return GotIn("opened and mapped");
}

int List(const char* path) {
  DIR* dir = opendir(path);
  if (dir == nullptr) return Refused(std::string("opendir: ") + std::strerror(errno));
  closedir(dir);
  return GotIn("read the folder");
}

int Connect(const char* path) {
  sockaddr_un address{};
  if (!Address(path, &address)) return SetUp(false, "path too long");
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SetUp(false, "socket");
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int why = errno;
    close(fd);
    return Refused(std::string("connect: ") + std::strerror(why));
  }
  tmx::wire::Writer hello(1, tmx::wire::kHello);
  hello.U32(tmx::wire::kVersion).U32(static_cast<uint32_t>(getpid()));
  (void)tmx::wire::SendFrame(fd, hello);
  // The host either answers the greeting at once or ends the connection at once; the bound only
  // keeps a broken host from holding the test.
  std::vector<uint8_t> answer;
  const tmx::wire::Io got = tmx::wire::ReceiveFrame(fd, &answer, tmx::wire::DeadlineIn(10000));
  close(fd);
  switch (got) {
    case tmx::wire::Io::kTimedOut:
      return GotIn("connected, and the host kept the connection without a word");
    case tmx::wire::Io::kEnded:
    case tmx::wire::Io::kFailed:
      return Refused("the connection was closed without an answer");
    case tmx::wire::Io::kDone:
      return GotIn("the host answered a frame of " +
                   std::to_string(tmx::wire::kSizeField + answer.size()) + " bytes");
    default:
      return GotIn("the host answered with what is not a whole frame");
  }
}

int Send(const char* path, const void* data, size_t size) {
  sockaddr_un address{};
  if (!Address(path, &address)) return SetUp(false, "path too long");
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SetUp(false, "socket");
  const ssize_t sent = sendto(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int why = errno;
  close(fd);
  if (sent < 0) return Refused(std::string("sendto: ") + std::strerror(why));
  // Whether it was taken is for the receiver to show.
  std::printf("sent\n");
  return 0;
}

int Post(const char* path) {
  // WM_DEVICE_ALERT, wParam 0x1234, lParam 1, little-endian.
  const unsigned char post[12] = {0x65, 0x04, 0, 0, 0x34, 0x12, 0, 0, 1, 0, 0, 0};
  return Send(path, post, sizeof post);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc >= 2 ? argv[1] : "";
  if (what == "open" && argc == 3) return Open(argv[2]);
  if (what == "list" && argc == 3) return List(argv[2]);
  if (what == "connect" && argc == 3) return Connect(argv[2]);
  if (what == "post" && argc == 3) return Post(argv[2]);
  if (what == "text" && argc == 4) return Send(argv[2], argv[3], std::strlen(argv[3]));
  if (what == "mkdir" && argc == 4) {
    const auto mode = static_cast<mode_t>(std::strtoul(argv[3], nullptr, 8));
    return SetUp(mkdir(argv[2], 0700) == 0 && chmod(argv[2], mode) == 0, "mkdir");
  }
  if (what == "symlink" && argc == 4) return SetUp(symlink(argv[2], argv[3]) == 0, "symlink");
  if (what == "file" && argc == 3) {
    const int fd = open(argv[2], O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
    return SetUp(fd >= 0, "file");
  }
  std::fprintf(stderr,
               "second_user_attempt: unknown attempt; see the list at the top of its "
               "source\n");
  return 2;
}
