// A device host that cannot serve new clients: its socket taken over by one whose backlog is
// full, or by one that takes a connection and never greets. A new client's PortAcquire gives up on
// it within the host wait (shortened in the probe), decides from the shared record alone and
// leaves ERROR_FILE_NOT_FOUND, as with no host; a client connected before keeps its answers, and
// its PortTest is answered at once while the new client waits. Only the calls that talk to the
// port contention driver reach for the host at all: without the driver no call connects.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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

sockaddr_un AddressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  return address;
}

// A listening socket at `address`, with `flags` (SOCK_NONBLOCK) and room for `backlog`.
int ListenAt(const sockaddr_un& address, int flags, int backlog) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(listen(fd, backlog), 0);
  return fd;
}

// A listener at `path` that never answers. With a full backlog no connect gets through; else the
// connections are taken (Take) and kept without a word.
class StalledHost {
 public:
  StalledHost(const std::string& path, Stall stall) {
    const sockaddr_un address = AddressOf(path);
    listener_ = ListenAt(address, 0, 0);
    while (stall == Stall::kBacklogFull) {
      const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      fds_.push_back(fd);
      if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) break;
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

// A listener at `path` that takes every connection and hangs up at once, counting them: a client
// that connects meets a host that is gone before it greets, and gives up on it without a wait.
class HangingUpHost {
 public:
  explicit HangingUpHost(const std::string& path)
      : listener_(ListenAt(AddressOf(path), SOCK_NONBLOCK, 16)) {
    taker_ = std::thread([this] {
      while (!done_) {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, 20) == 1) Connections();
      }
    });
  }
  ~HangingUpHost() {
    done_ = true;
    taker_.join();
    close(listener_);
  }
  HangingUpHost(const HangingUpHost&) = delete;
  HangingUpHost& operator=(const HangingUpHost&) = delete;

  // The connections made so far, taking the ones still queued first: a client's connect is queued
  // before its call goes on.
  int Connections() {
    std::lock_guard<std::mutex> lock(mu_);
    TakeQueued();
    return connections_;
  }

 private:
  void TakeQueued() {
    for (int fd; (fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; close(fd))
      ++connections_;
  }

  int listener_ = -1;
  std::mutex mu_;
  int connections_ = 0;
  std::atomic<bool> done_{false};
  std::thread taker_;
};

std::unique_ptr<Child> Start(const char* program, const std::string& root,
                             const char* winver = "vista") {
  auto child = std::make_unique<Child>();
  const auto env = systest::Environment(
      {{"TULMEX_ROOT", root}, {"TULMEX_WINVER", winver}, {"TULMEX_WOW64", "0"}});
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

// Without the contention driver (Windows XP, a native process) no arbitration call talks to the
// host, so none connects to it, not even before the lock; with the driver (Vista) each call that
// finds no connection up tries one. The host here hangs up on every connection, so that a call
// that tries connects and gives up at once.
TEST(HostConnects, OnlyCallsThatUseTheContentionDriverReachForTheHost) {
  const struct {
    const char* winver;
    bool driver;
  } systems[] = {{"xp", false}, {"vista", true}};
  const std::vector<std::string> calls = {"acquire 32",   "test",         "release 32", "register",
                                          "acquire16 32", "release16 32", "unregister"};
  for (const auto& system : systems) {
    SCOPED_TRACE(system.winver);
    systest::TempFolder root;
    HangingUpHost host(root.path() + "/" + tmx::wire::kSocketName);
    auto client = Start(TULMEX_SYSTEM_CLIENT, root.path(), system.winver);
    ASSERT_TRUE(client->Ask("window").rfind("ok ", 0) == 0);
    for (const std::string& call : calls) {
      SCOPED_TRACE(call);
      const int before = host.Connections();
      for (int round = 0; round < 20; ++round) ASSERT_EQ(client->Ask(call).rfind("ok", 0), 0u);
      const int made = host.Connections() - before;
      const bool driver_call = call == "acquire 32" || call == "test" || call == "release 32";
      if (system.driver && driver_call) {
        EXPECT_EQ(made, 20) << "one attempt for each call, before the lock";
      } else {
        EXPECT_EQ(made, 0);
      }
    }
    EXPECT_EQ(client->Finish(), 0);
  }
}

}  // namespace
