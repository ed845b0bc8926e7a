// The shared record across real processes: what one process leaves, the next one loaded while
// the record lives sees; once every process has ended, killed or not, the next load starts from
// the load values; and each runtime folder has a record of its own.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_folder.h"

namespace {

using systest::Client;
using systest::Env;
using systest::LookAt;
using systest::Record;
using systest::TempFolder;

// The record as the first process to load the library finds it.
void ExpectLoadValues(const Record& r) {
  EXPECT_EQ(r.threadrun, 0);
  EXPECT_EQ(r.portex, 0);
  EXPECT_EQ(r.pollenable, 1);
  EXPECT_EQ(r.stopreq, 0);
  EXPECT_EQ(r.alertwnd, 0u);
  EXPECT_EQ(r.selfthread, 0);
  EXPECT_EQ(r.portfree, 1);
  EXPECT_EQ(r.connmode, 0);
  EXPECT_EQ(r.pollbusy, 0);
  EXPECT_EQ(r.osclass, 0);
  EXPECT_EQ(r.aquirecount, 0);
  EXPECT_EQ(r.pollinterval, 1000u);
  EXPECT_EQ(r.usbscan, 0u);
}

std::vector<long> Pids(std::initializer_list<const Client*> clients) {
  std::vector<long> pids;
  for (const Client* c : clients) pids.push_back(c->Pid());
  std::sort(pids.begin(), pids.end());
  return pids;
}

bool IsSocket(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

TEST(SharedRecordTest, ALaterProcessSeesTheOwnerLeftByOneThatEnded) {
  const struct {
    const char* name;
    unsigned code;
  } cases[] = {
      {"scan", 32},
      {"the print alias, stored as passed", 1},
      {"a code without a name", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder root;
    Client holder(root.path());  // keeps the record alive between the other two
    ASSERT_EQ(holder.AskNumber("pid"), holder.Pid());
    {
      Client first(root.path());
      ASSERT_EQ(first.Ask("acquire16 " + std::to_string(c.code)), "ok 1");
      first.Exit();
    }
    Client second(root.path());
    // registerAlet returns the owner it found: the ended process's code.
    EXPECT_EQ(second.AskNumber("register"), c.code);
    // The holder works on the same record: the port is held against any other code.
    EXPECT_EQ(holder.Ask("acquire16 81"), "ok 0");
    const systest::Look look = LookAt(root.path());
    EXPECT_EQ(look.users, Pids({&holder, &second}));
    ASSERT_TRUE(look.record.has_value());
    EXPECT_EQ(look.record->portex, c.code);
  }
}

TEST(SharedRecordTest, LoadValuesReturnOnceEveryProcessHasEnded) {
  enum End { kExit, kKill };
  const struct {
    const char* name;
    std::vector<End> ends;  // how each process ends, in the order they end
  } cases[] = {
      {"one process, ended", {kExit}},
      {"one process, killed", {kKill}},
      {"two, the killed one ends last", {kExit, kKill}},
      {"two, the killed one ends first", {kKill, kExit}},
      {"two, both killed", {kKill, kKill}},
  };
  const Env env = {{"TULMEX_WINVER", "xp"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder root;
    std::vector<std::unique_ptr<Client>> clients;
    clients.reserve(c.ends.size());
    for (size_t i = 0; i < c.ends.size(); ++i)
      clients.push_back(std::make_unique<Client>(root.path(), env));
    // Away from the load values: a window registered, the system classified, the port held.
    Client& first = *clients.front();
    const int64_t window = first.AskNumber("window", true);
    EXPECT_EQ(first.Ask("register"), "ok 0");
    EXPECT_EQ(first.Ask("interface"), "ok 0");
    EXPECT_EQ(clients.back()->Ask("acquire16 32"), "ok 1");

    for (size_t i = 0; i < clients.size(); ++i) {
      const systest::Look look = LookAt(root.path());
      ASSERT_TRUE(look.record.has_value());
      EXPECT_EQ(look.users.size(), clients.size() - i);
      // A process that ends, killed or not, resets nothing for the others.
      EXPECT_EQ(look.record->portex, 32);
      EXPECT_EQ(static_cast<int64_t>(look.record->alertwnd), window);
      EXPECT_EQ(look.record->osclass, 5);
      if (c.ends[i] == kKill)
        clients[i]->Kill();
      else
        clients[i]->Exit();
    }

    const systest::Look after = LookAt(root.path());
    EXPECT_FALSE(after.in_use);
    EXPECT_TRUE(after.users.empty());

    Client next(root.path(), env);
    EXPECT_EQ(next.Ask("registered"), "ok 0");
    const systest::Look look = LookAt(root.path());
    EXPECT_EQ(look.users, Pids({&next}));
    ASSERT_TRUE(look.record.has_value());
    ExpectLoadValues(*look.record);
    EXPECT_EQ(next.Ask("register"), "ok 0");
  }
}

TEST(SharedRecordTest, ProcessesKilledWhileTheyLoadLeaveNoLockBehind) {
  TempFolder root;
  for (const bool holder_alive : {true, false}) {
    SCOPED_TRACE(holder_alive ? "while another process has the record" : "with nobody else");
    std::unique_ptr<Client> holder;
    if (holder_alive) {
      holder = std::make_unique<Client>(root.path());
      ASSERT_EQ(holder->Ask("acquire16 32"), "ok 1");
    }
    // Started together and killed at once, they are caught at every point of their start: before
    // exec, while the library sets up the record, after.
    std::vector<std::unique_ptr<Client>> doomed;
    doomed.reserve(12);
    for (int i = 0; i < 12; ++i) doomed.push_back(std::make_unique<Client>(root.path()));
    for (auto& d : doomed) d->Kill();
    if (holder) {
      const systest::Look look = LookAt(root.path());
      EXPECT_EQ(look.users, Pids({holder.get()}));
      ASSERT_TRUE(look.record.has_value());
      EXPECT_EQ(look.record->portex, 32) << "a process that was not alone wrote load values";
      holder->Exit();
    }
    EXPECT_FALSE(LookAt(root.path()).in_use);
    Client next(root.path());
    EXPECT_EQ(next.Ask("registered"), "ok 0");
    const systest::Look look = LookAt(root.path());
    EXPECT_EQ(look.users, Pids({&next}));
    ASSERT_TRUE(look.record.has_value());
    ExpectLoadValues(*look.record);
    next.Exit();
  }
}

// The record's file as it lies on disk, byte for byte.
std::string FileBytes(const std::string& path) {
  std::string bytes;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<size_t>(n));
  close(fd);
  return bytes;
}

// Writes `size` bytes of `fill` over the whole file, which is cut or grown to that size.
void Scribble(const std::string& path, size_t size, char fill) {
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string bytes(size, fill);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

TEST(SharedRecordTest, NoByteOfAnEarlierRunSurvivesTheNextFirstLoad) {
  constexpr char kEarlier = static_cast<char>(0xA5);  // no byte of the load values or locks
  const struct {
    const char* name;
    long extra;  // bytes more (or fewer) than the record's file had after a run
  } cases[] = {
      {"the same size: set up in place", 0},
      {"longer", 100},
      {"shorter", -8},
      {"empty", -1000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder root;
    const std::string file = root.path() + "/shared.rec";
    {
      Client first(root.path());
      ASSERT_EQ(first.Ask("acquire16 32"), "ok 1");
      first.Exit();
    }
    const size_t size = FileBytes(file).size();
    ASSERT_GT(size, 0u);
    // What an earlier run could have left: any byte anywhere, a lock held by a process long gone.
    const long scribbled = std::max(0L, static_cast<long>(size) + c.extra);
    Scribble(file, static_cast<size_t>(scribbled), kEarlier);

    Client next(root.path());
    EXPECT_EQ(next.Ask("registered"), "ok 0");
    const std::string bytes = FileBytes(file);
    EXPECT_EQ(bytes.size(), size);
    EXPECT_EQ(bytes.find(kEarlier), std::string::npos)
        << "byte " << bytes.find(kEarlier) << " is left from the earlier run";
    const systest::Look look = LookAt(root.path());
    ASSERT_TRUE(look.record.has_value());
    ExpectLoadValues(*look.record);
    // The locks behind the record were made anew: two processes take and leave them in turn.
    Client other(root.path());
    EXPECT_EQ(next.Ask("acquire16 32"), "ok 1");
    EXPECT_EQ(other.Ask("acquire16 81"), "ok 0");
    EXPECT_EQ(next.Ask("release16 32"), "ok 1");
    EXPECT_EQ(other.Ask("acquire16 81"), "ok 1");
  }
}

// Whether a process waits for a lock on the file with inode `ino` (a line of /proc/locks such as
// "2: -> OFDLCK ADVISORY WRITE -1 fe:00:10952901 1 1").
bool SomeoneWaitsToLock(ino_t ino) {
  FILE* locks = std::fopen("/proc/locks", "re");
  if (locks == nullptr) return false;
  const std::string inode = ":" + std::to_string(ino) + " ";
  bool waits = false;
  char line[256];
  while (!waits && std::fgets(line, sizeof line, locks) != nullptr)
    waits = std::strstr(line, "->") != nullptr && std::strstr(line, inode.c_str()) != nullptr;
  std::fclose(locks);
  return waits;
}

// A process killed while it set the record up, with the record's file locked every way a loading
// process can lock it and half written: a process that loaded meanwhile waits, and then sets the
// record up itself instead of sharing what the dead one left.
TEST(SharedRecordTest, ALoadWaitsForOneThatDiesSettingTheRecordUpAndSetsItUpItself) {
  constexpr char kHalf = static_cast<char>(0xA5);
  TempFolder root;
  const std::string file = root.path() + "/shared.rec";
  {
    Client first(root.path());
    first.Exit();
  }
  const size_t size = FileBytes(file).size();
  ASSERT_GT(size, 0u);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t dying = fork();
  ASSERT_GE(dying, 0);
  if (dying == 0) {
    const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    const std::string half(size, kHalf);
    const bool held = fd >= 0 && fcntl(fd, F_OFD_SETLK, &whole) == 0 &&
                      flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                      pwrite(fd, half.data(), half.size(), 0) == static_cast<ssize_t>(size);
    (void)!write(ready[1], held ? "1" : "0", 1);
    for (;;) pause();
  }
  close(ready[1]);
  char held = '0';
  ASSERT_EQ(read(ready[0], &held, 1), 1);
  close(ready[0]);
  ASSERT_EQ(held, '1');

  std::unique_ptr<Client> next;
  std::thread loading([&] { next = std::make_unique<Client>(root.path()); });
  // Once the loading process waits on the file, the one setting it up dies.
  bool waited = false;
  for (int i = 0; i < 5000 && !(waited = SomeoneWaitsToLock(st.st_ino)); ++i) usleep(1000);
  kill(dying, SIGKILL);
  waitpid(dying, nullptr, 0);
  loading.join();
  EXPECT_TRUE(waited) << "the loading process did not wait for the one setting the record up";
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->Ask("registered"), "ok 0");
  const std::string bytes = FileBytes(file);
  EXPECT_EQ(bytes.find(kHalf), std::string::npos)
      << "byte " << bytes.find(kHalf) << " is left from the process that died";
  const systest::Look look = LookAt(root.path());
  EXPECT_EQ(look.users, Pids({next.get()}));
  ASSERT_TRUE(look.record.has_value());
  ExpectLoadValues(*look.record);
}

TEST(RuntimeFolderTest, TwoFoldersStayApart) {
  TempFolder a, b;
  Client a1(a.path()), b1(b.path());
  ASSERT_EQ(a1.Ask("acquire16 32"), "ok 1");
  // B's record is its own: free, and taken under another code.
  EXPECT_EQ(b1.Ask("register"), "ok 0");
  EXPECT_EQ(b1.Ask("acquire16 81"), "ok 1");
  EXPECT_EQ(a1.Ask("register"), "ok 32");
  const systest::Look look_a = LookAt(a.path()), look_b = LookAt(b.path());
  EXPECT_EQ(look_a.users, Pids({&a1}));
  EXPECT_EQ(look_b.users, Pids({&b1}));
  ASSERT_TRUE(look_a.record.has_value() && look_b.record.has_value());
  EXPECT_EQ(look_a.record->portex, 32);
  EXPECT_EQ(look_b.record->portex, 81);

  // The same window number in both folders; each is reached by the posts of its own folder only.
  EXPECT_EQ(a1.Ask("window 4242"), "ok 4242");
  EXPECT_EQ(b1.Ask("window 4242"), "ok 4242");
  Client a2(a.path()), b2(b.path());
  EXPECT_EQ(a2.Ask("post 4242 465 1008 3"), "ok 1");
  EXPECT_EQ(b2.Ask("post 4242 465 1002 7"), "ok 1");
  EXPECT_EQ(a1.Ask("receive 10000"), "ok 1008/3");
  EXPECT_EQ(b1.Ask("receive 10000"), "ok 1002/7");
  // Both posts were queued before these looks, so a stray one would show.
  EXPECT_EQ(a1.Ask("receive 0"), "timeout");
  EXPECT_EQ(b1.Ask("receive 0"), "timeout");

  // Each folder's debug listener hears its own processes only.
  EXPECT_EQ(a2.Ask("listen"), "ok");
  EXPECT_EQ(b2.Ask("listen"), "ok");
  EXPECT_EQ(a1.Ask("acquire16 32"), "ok 1");
  EXPECT_EQ(b1.Ask("release16 81"), "ok 1");
  EXPECT_EQ(a2.Ask("text 10000"), "ok [Device Monitor] PortAcquire16 call\\n");
  EXPECT_EQ(a2.Ask("text 10000"), "ok [Device Monitor] PortAcquire16 True\\n");
  EXPECT_EQ(a2.Ask("text 0"), "timeout");
  EXPECT_EQ(b2.Ask("text 10000"), "ok [Device Monitor] PortRelease16 True\\n");
  EXPECT_EQ(b2.Ask("text 0"), "timeout");
}

TEST(RuntimeFolderTest, AListenerThatStartsLaterHearsEveryTextFromThenOn) {
  TempFolder root;
  Client talker(root.path());
  // Texts made while nobody listens go nowhere.
  ASSERT_EQ(talker.Ask("acquire16 32"), "ok 1");
  ASSERT_EQ(talker.Ask("release16 32"), "ok 1");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("listener " + std::to_string(round));
    // Each listener starts after the talker has made texts for nobody (or for the one before).
    Client listener(root.path());
    ASSERT_EQ(listener.Ask("listen"), "ok");
    EXPECT_EQ(talker.Ask("acquire16 32"), "ok 1");
    EXPECT_EQ(talker.Ask("acquire16 81"), "ok 0");
    EXPECT_EQ(talker.Ask("release16 32"), "ok 1");
    EXPECT_EQ(listener.Ask("text 10000"), "ok [Device Monitor] PortAcquire16 call\\n");
    EXPECT_EQ(listener.Ask("text 10000"), "ok [Device Monitor] PortAcquire16 True\\n");
    EXPECT_EQ(listener.Ask("text 10000"), "ok [Device Monitor] PortAcquire16 call\\n");
    EXPECT_EQ(listener.Ask("text 10000"), "ok [Device Monitor] PortAcquire16 False\\n");
    EXPECT_EQ(listener.Ask("text 10000"), "ok [Device Monitor] PortRelease16 True\\n");
    EXPECT_EQ(listener.Ask("text 0"), "timeout");
    ASSERT_EQ(listener.Ask("unlisten"), "ok");
    // With the listener gone the texts go nowhere again, until the next one starts.
    EXPECT_EQ(talker.Ask("acquire16 32"), "ok 1");
    EXPECT_EQ(talker.Ask("release16 32"), "ok 1");
    listener.Exit();
  }
}

TEST(RuntimeFolderTest, TheLibraryAndTheHostFindTheSameFolder) {
  TempFolder base;
  const std::string runtime = base.path() + "/run";
  ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
  const struct {
    const char* name;
    Env env;
    std::string expected;
    std::string untouched;  // a folder that must not come into being
  } cases[] = {
      {"TULMEX_ROOT first",
       {{"TULMEX_ROOT", base.path() + "/given"}, {"XDG_RUNTIME_DIR", runtime}},
       base.path() + "/given",
       runtime + "/tulmex"},
      {"else XDG_RUNTIME_DIR",
       {{"TULMEX_ROOT", std::nullopt}, {"XDG_RUNTIME_DIR", runtime}},
       runtime + "/tulmex",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client("", c.env);
    EXPECT_EQ(client.Ask("root"), "ok " + c.expected);
    EXPECT_EQ(client.Ask("acquire16 32"), "ok 1");
    const int64_t window = client.AskNumber("window", true);
    EXPECT_TRUE(IsSocket(systest::WindowPath(c.expected, static_cast<uintptr_t>(window))));
    const systest::Look look = LookAt(c.expected);
    EXPECT_EQ(look.users, Pids({&client}));
    ASSERT_TRUE(look.record.has_value());
    EXPECT_EQ(look.record->portex, 32);
    client.Exit();
    if (!c.untouched.empty()) {
      EXPECT_FALSE(Exists(c.untouched));
    }
  }
}

}  // namespace
