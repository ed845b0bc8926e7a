// A device host that cannot serve new clients: its socket taken over by one whose backlog is
// full, or by one that takes a connection and never greets. A new client's PortAcquire gives up on
// it within the host wait (shortened in the probe), decides from the shared record alone and
// leaves ERROR_FILE_NOT_FOUND, as with no host; a client connected before keeps its answers, and
// its PortTest is answered at once while the new client waits.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "devhost/contention_driver.h"
#include "devhost/device_host.h"
#include "devhost/machine.h"
#include "devhost/wire.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace {

using std::chrono::milliseconds;
using systest::Child;
using systest::Clock;

constexpr int kHostWaitMs = 500;
// Far below the host wait: what a PortTest over a working connection may take on a busy machine.
constexpr milliseconds kAtOnce{250};

enum class Stall { kBacklogFull, kNeverGreets };

// A listener at `path` that never answers. With a full backlog no connect gets through; else the
// connections are taken (Take) and kept without a word.
class StalledHost {
 public:
  StalledHost(const std::string& path, Stall stall) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listener_, 0), 0);
    while (stall == Stall::kBacklogFull) {
      const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      fds_.push_back(fd);
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) break;
    }
  }
  ~StalledHost() {
    for (const int fd : fds_) close(fd);
    close(listener_);
  }
  StalledHost(const StalledHost&) = delete;
  StalledHost& operator=(const StalledHost&) = delete;

  bool Take() {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return false;
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    fds_.push_back(fd);
    return fd >= 0;
  }

 private:
  int listener_ = -1;
  std::vector<int> fds_;
};

std::unique_ptr<Child> Start(const char* program, const std::string& root) {
  auto child = std::make_unique<Child>();
  const auto env = systest::Environment(
      {{"TULMEX_ROOT", root}, {"TULMEX_WINVER", "vista"}, {"TULMEX_WOW64", "0"}});
  std::string line;
  if (!child->Start({program}, env) || !child->ReadLine(&line) || line != "ready")
    ADD_FAILURE() << program << " did not start: " << line;
  return child;
}

TEST(UnreachableHost, AcquireGivesUpWithinTheHostWaitWhileOthersGoOn) {
  for (const Stall stall : {Stall::kBacklogFull, Stall::kNeverGreets}) {
    SCOPED_TRACE(stall == Stall::kBacklogFull ? "backlog full" : "never greets");
    systest::TempFolder root;
    tmx::devhost::Machine machine;
    machine.AddDevice(tmx::devhost::kContentionDevice,
                      std::make_shared<tmx::devhost::ContentionDriver>());
    tmx::devhost::DeviceHost host{machine, root.path()};
    std::string error;
    ASSERT_TRUE(host.Start(&error)) << error;
    auto connected = Start(TULMEX_SYSTEM_CLIENT, root.path());
    ASSERT_EQ(connected->Ask("test"), "ok 1");

    // The host keeps serving the connection it has; new clients meet the stalled socket.
    const std::string socket = root.path() + "/" + tmx::wire::kSocketName;
    ASSERT_EQ(rename(socket.c_str(), (socket + ".served").c_str()), 0);
    StalledHost stalled(socket, stall);
    auto client = Start(TULMEX_TRANSPORT_PROBE, root.path());
    ASSERT_EQ(client->Ask("hostwait " + std::to_string(kHostWaitMs)), "ok");

    const auto start = Clock::now();
    ASSERT_TRUE(client->WriteLine("acquire 2"));
    if (stall == Stall::kNeverGreets) {
      ASSERT_TRUE(stalled.Take());
    }
    int tests_meanwhile = 0;
    std::string acquired;
    while (!client->ReadLine(&acquired, milliseconds(5)) &&
           Clock::now() - start < milliseconds(kHostWaitMs + 5000)) {
      const auto asked = Clock::now();
      ASSERT_EQ(connected->Ask("test"), "ok 1");
      EXPECT_LT(Clock::now() - asked, kAtOnce) << "PortTest waited for the arbitration lock";
      ++tests_meanwhile;
    }
    const auto took = Clock::now() - start;
    EXPECT_EQ(acquired, "ok 1") << "granted from the shared record alone";
    EXPECT_LT(took, milliseconds(kHostWaitMs + 1500));
    EXPECT_GT(tests_meanwhile, 0);
    EXPECT_EQ(client->Ask("lasterror"), "ok 2") << "ERROR_FILE_NOT_FOUND, as with no host";
    EXPECT_EQ(connected->Ask("state"), "ok 32 0 0");
    EXPECT_EQ(client->Finish(), 0);
    EXPECT_EQ(connected->Finish(), 0);
  }
}

}  // namespace
