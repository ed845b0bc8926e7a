// The service manager's protocols as tulmex-devhost speaks them: which passed sockets are its
// own, and its notice reaching a socket named by path or by an abstract name.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "hw/service_manager.h"

namespace {

TEST(PassedSockets, AreThisProcesssOnlyWhenItsIdIsNamed) {
  struct {
    const char *pid, *fds;
    int count;  // -1: refused with an error
  } cases[] = {
      {nullptr, nullptr, 0}, {"4242", "1", 1},      {"4242", "2", 2},      {"4242", "0", 0},
      {"77", "1", 0},        {"77", "junk", 0},     {"4242", nullptr, -1}, {"4242", "x", -1},
      {"4242", "-1", -1},    {"4242", "1x", -1},    {nullptr, "1", 0},     {"", "1", -1},
      {"4242x", "1", -1},    {"4242", "99999", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pid ? c.pid : "(unset)") + " " + (c.fds ? c.fds : "(unset)"));
    std::string error;
    EXPECT_EQ(tmx::hw::PassedSockets(c.pid, c.fds, 4242, &error), c.count);
    EXPECT_EQ(error.empty(), c.count >= 0) << error;
  }
}

TEST(PassedSockets, TheVariablesAreTakenAwayWhateverTheySay) {
  setenv("LISTEN_PID", "1", 1);  // another process's
  setenv("LISTEN_FDS", "1", 1);
  setenv("LISTEN_FDNAMES", "devhost", 1);
  std::string error = "stale";
  EXPECT_EQ(tmx::hw::TakePassedSocket(&error), -1);
  EXPECT_EQ(error, "");
  for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"})
    EXPECT_EQ(std::getenv(name), nullptr) << name;
}

// A datagram socket of the test's own, bound to a path or, for a name with a leading '@', to
// that abstract name.
int Bound(const std::string& name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.data(), name.size());
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (name[0] == '@') address.sun_path[0] = '\0';
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string Received(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 5000) != 1) return "(nothing)";
  char text[256];
  const ssize_t n = recv(fd, text, sizeof text, 0);
  return n >= 0 ? std::string(text, static_cast<size_t>(n)) : "(error)";
}

TEST(SendNotice, ReachesAPathAndAnAbstractName) {
  const std::string path = testing::TempDir() + "tulmex-notify-" + std::to_string(getpid());
  unlink(path.c_str());
  const std::string names[] = {path, "@tulmex-notify-" + std::to_string(getpid())};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const int fd = Bound(name);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::string error;
    EXPECT_TRUE(tmx::hw::SendNotice(name, "READY=1\nSTATUS=serving", &error)) << error;
    EXPECT_EQ(Received(fd), "READY=1\nSTATUS=serving");
    close(fd);
  }
  unlink(path.c_str());
}

TEST(SendNotice, RefusesWhatNamesNoSocket) {
  const std::string unbound = testing::TempDir() + "tulmex-no-notify-socket";
  unlink(unbound.c_str());
  for (const std::string& name :
       {std::string(), std::string("relative/notify"), "/" + std::string(200, 'n'), unbound}) {
    std::string error;
    EXPECT_FALSE(tmx::hw::SendNotice(name, "READY=1", &error)) << name;
    EXPECT_EQ(error.rfind("NOTIFY_SOCKET=" + name + ": ", 0) == 0 ||
                  error.rfind("NOTIFY_SOCKET=" + name + " is no", 0) == 0,
              true)
        << error;
  }
}

TEST(NotifyReady, TellsNobodyWithoutANotifySocketAndTakesTheVariable) {
  unsetenv("NOTIFY_SOCKET");
  std::string error;
  EXPECT_TRUE(tmx::hw::NotifyReady("serving", &error)) << error;
  const std::string name = "@tulmex-ready-" + std::to_string(getpid());
  const int fd = Bound(name);
  ASSERT_GE(fd, 0);
  setenv("NOTIFY_SOCKET", name.c_str(), 1);
  EXPECT_TRUE(tmx::hw::NotifyReady("serving /run/x", &error)) << error;
  EXPECT_EQ(Received(fd), "READY=1\nSTATUS=serving /run/x");
  EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
  close(fd);
}

}  // namespace
