// tulmex-devhost started by a service manager on its socket, as its socket unit has it: the test
// plays the manager's part that outlives the hosts (it makes and keeps the listening socket and a
// notification socket of its own), and systemd-socket-activate the part that waits for the first
// connection and starts the host with the socket. Each host leaves after a short idle time, and
// the next connection starts another. Every wait is bounded; the only ones that time out on
// purpose wait a few idle times for a leave that must not come.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "devhost/contention_driver.h"
#include "devhost/wire.h"
#include "tests/support/child_process.h"
#include "tests/support/devhost_raw.h"
#include "tests/support/process.h"
#include "tests/support/temp_folder.h"

namespace {

namespace wire = tmx::wire;
using systest::Child;
using systest::Clock;
using systest::Frame;
using systest::milliseconds;
using systest::RawClient;

constexpr int kIdleMs = 200;
const milliseconds kBound(10000);
// Long enough that a host about to leave by mistake has done so.
const milliseconds kStays(3 * kIdleMs);

int UnixSocket(int type, const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      (type != SOCK_STREAM || listen(fd, 16) == 0))
    return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// The contention driver's reply to `text` on the handle `handle` of `c`; "(why not)" when it gave
// none.
std::string Control(RawClient& c, uint32_t handle, const std::string& text) {
  wire::Writer control(2, wire::kControl);
  control.U32(handle).U32(tmx::devhost::kIoctlPortOwner).Bytes(text.c_str(), text.size() + 1);
  control.U32(10);
  Frame f;
  if (!c.Call(control, &f)) return "(no answer to the request)";
  wire::Reader r = f.Fields();
  if (r.U32() != 1) return "(request refused)";
  r.U32();
  r.U32();
  const std::string reply = r.Text();
  return reply.substr(0, reply.find('\0'));
}

// The port's owner as the contention driver names it on `c`, after recording `set` as the owner
// when given.
std::string Owner(RawClient& c, const std::string& set = "") {
  wire::Writer open(1, wire::kOpen);
  open.Text(tmx::devhost::kContentionDevice).U32(0xC0000000).U32(3).U32(3).U32(0x80);
  Frame f;
  if (!c.Call(open, &f)) return "(no answer to the open)";
  wire::Reader o = f.Fields();
  if (o.U32() != 1) return "(open refused)";
  o.U32();
  const uint32_t handle = o.U32();
  if (!set.empty()) Control(c, handle, set);
  std::string owner = Control(c, handle, "AA");
  wire::Writer close_handle(3, wire::kClose);
  close_handle.U32(handle);
  c.Call(close_handle, &f);
  return owner;
}

class SocketActivation : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(SOCKET_ACTIVATE).empty())
      GTEST_SKIP() << "no systemd-socket-activate (apt-get install systemd)";
    listen_fd_ = UnixSocket(SOCK_STREAM, socket_path_);
    notify_fd_ = UnixSocket(SOCK_DGRAM, root_.path() + "/notify");
    ASSERT_GE(listen_fd_, 0) << std::strerror(errno);
    ASSERT_GE(notify_fd_, 0) << std::strerror(errno);
  }
  void TearDown() override {
    manager_.Kill();
    for (const int fd : {listen_fd_, notify_fd_})
      if (fd >= 0) close(fd);
  }

  // systemd-socket-activate with the test's socket at descriptor 3, waiting for a connection to
  // start the host on it, as the manager starts the service for its socket unit.
  bool StartManager(std::vector<std::string> options = {}) {
    args_ = {"/bin/sh", "-c", "LISTEN_PID=$$ LISTEN_FDS=1 exec \"$0\" \"$@\"", SOCKET_ACTIVATE};
    // The host gets only what the manager passes: the test's environment less its own settings.
    for (const std::string& entry : systest::Environment({{"XDG_CONFIG_HOME", config_.path()}}))
      if (entry.rfind("LISTEN_", 0) != 0 && entry.rfind("NOTIFY_SOCKET=", 0) != 0)
        args_.insert(args_.end(), {"-E", entry});
    args_.insert(args_.end(), {"-E", "NOTIFY_SOCKET=" + root_.path() + "/notify", TULMEX_DEVHOST,
                               "--root", root_.path(), "--no-usb", "--no-parport", "--verbose"});
    args_.insert(args_.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& a : args_) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int fd = listen_fd_;
    return manager_.Run(
        [fd, &argv] {
          if (fd == 3) {
            (void)fcntl(3, F_SETFD, 0);
          } else if (dup2(fd, 3) != 3) {
            return 126;
          }
          execve(argv[0], argv.data(), environ);
          return 127;
        },
        systest::Errors::kWithOutput);
  }
  bool StartLeavingHost() { return StartManager({"--idle-timeout", std::to_string(kIdleMs)}); }

  // The next notice on the test's notification socket; "" when none came in time.
  std::string Notice(milliseconds timeout = kBound) {
    pollfd p{notify_fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return "";
    char text[512];
    const ssize_t n = recv(notify_fd_, text, sizeof text, 0);
    return n > 0 ? std::string(text, static_cast<size_t>(n)) : "";
  }

  // Reads the manager's and the host's lines until one holds `part`: that line, "" when none came
  // within `timeout`. What was read is kept in log_.
  std::string AwaitLine(const std::string& part, milliseconds timeout = kBound) {
    const auto deadline = Clock::now() + timeout;
    for (std::string line; Clock::now() < deadline &&
                           manager_.ReadLine(&line, std::chrono::duration_cast<milliseconds>(
                                                        deadline - Clock::now()));) {
      log_ += line + "\n";
      if (line.find(part) != std::string::npos) return line;
    }
    return "";
  }

  // Waits for the host to leave on its own; its exit status, -1 when it did not in time.
  int AwaitLeave() {
    if (AwaitLine("<6>no client and no port owner for 200 ms: leaving").empty()) return -1;
    std::string rest;
    const int status = manager_.Finish(kBound, &rest);
    log_ += rest;
    return status;
  }

  systest::TempFolder root_, config_;
  const std::string socket_path_ = root_.path() + "/" + wire::kSocketName;
  int listen_fd_ = -1, notify_fd_ = -1;
  std::vector<std::string> args_;
  Child manager_;
  std::string log_;
};

TEST_F(SocketActivation, EachFirstConnectionStartsAHostThatServesItAndLeavesWhenIdle) {
  for (const bool connect_first : {false, true}) {
    SCOPED_TRACE(connect_first ? "a connection that came while no host ran"
                               : "a connection to a waiting manager");
    log_.clear();
    std::unique_ptr<RawClient> client;
    if (connect_first) client = std::make_unique<RawClient>(socket_path_);
    ASSERT_TRUE(StartLeavingHost());
    if (!connect_first) client = std::make_unique<RawClient>(socket_path_);
    ASSERT_TRUE(client->connected());
    EXPECT_EQ(Owner(*client), tmx::devhost::kNoOwner);
    const std::string ready = Notice();
    EXPECT_EQ(ready.rfind("READY=1\n", 0), 0u) << ready;
    EXPECT_NE(ready.find("STATUS=serving " + root_.path()), std::string::npos) << ready;
    EXPECT_NE(AwaitLine("<6>serving " + root_.path() + " on " + socket_path_ +
                        " (the socket passed by the service manager), leaving after 200 ms idle"),
              "")
        << log_;

    const auto left_at = Clock::now();
    client.reset();
    EXPECT_EQ(AwaitLeave(), 0) << log_;
    EXPECT_GE(Clock::now() - left_at, milliseconds(kIdleMs)) << "left before its idle time";
    EXPECT_NE(log_.find("client 1 (pid "), std::string::npos) << log_;
  }
  EXPECT_EQ(access(socket_path_.c_str(), F_OK), 0) << "the manager's socket file is left";
}

TEST_F(SocketActivation, NoHostLeavesWhileAClientIsConnected) {
  ASSERT_TRUE(StartLeavingHost());
  RawClient client(socket_path_);
  ASSERT_EQ(Owner(client), tmx::devhost::kNoOwner);
  EXPECT_EQ(AwaitLine("ms: leaving", kStays), "") << log_;
  client.Close();
  EXPECT_EQ(AwaitLeave(), 0) << log_;
}

TEST_F(SocketActivation, NoHostLeavesWhileThePortHasAnOwner) {
  ASSERT_TRUE(StartLeavingHost());
  {
    RawClient scanner(socket_path_);
    ASSERT_EQ(Owner(scanner, "SCAN"), "SCAN");
  }
  EXPECT_EQ(AwaitLine("ms: leaving", kStays), "") << log_;
  {
    // The same host still: a host started anew would not know the owner.
    RawClient asker(socket_path_);
    EXPECT_EQ(Owner(asker), "SCAN");
    EXPECT_EQ(Owner(asker, tmx::devhost::kNoOwner), tmx::devhost::kNoOwner);
  }
  EXPECT_EQ(AwaitLeave(), 0) << log_;
}

// A process that took the port while no host ran holds it by the record alone: the host that
// starts after cannot know the owner, and stays until the holder's release tells it.
TEST_F(SocketActivation, NoHostLeavesWhileAnOwnerItCannotKnowMayHoldThePort) {
  close(listen_fd_);
  unlink(socket_path_.c_str());
  systest::Client scanner(root_.path());
  ASSERT_EQ(scanner.Ask("acquire 2"), "ok 1");
  listen_fd_ = UnixSocket(SOCK_STREAM, socket_path_);
  ASSERT_GE(listen_fd_, 0);
  ASSERT_TRUE(StartLeavingHost());
  {
    RawClient asker(socket_path_);
    EXPECT_EQ(Owner(asker), "(request refused)") << "the driver does not know the owner";
  }
  EXPECT_EQ(AwaitLine("ms: leaving", kStays), "") << log_;
  // The release tells the driver the port is free; the client's connection, which it keeps
  // while it runs, ends with it.
  EXPECT_EQ(scanner.Ask("release 2"), "ok 1");
  scanner.Exit();
  EXPECT_EQ(AwaitLeave(), 0) << log_;
}

TEST_F(SocketActivation, AHostWithoutAnIdleTimeServesOn) {
  ASSERT_TRUE(StartManager());
  {
    RawClient client(socket_path_);
    ASSERT_EQ(Owner(client), tmx::devhost::kNoOwner);
  }
  EXPECT_EQ(Notice().rfind("READY=1\n", 0), 0u);
  EXPECT_EQ(AwaitLine("ms: leaving", kStays), "") << log_;
  manager_.Signal(SIGTERM);
  EXPECT_EQ(manager_.Finish(kBound), 0);
}

}  // namespace
