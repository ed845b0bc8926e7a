// Alert windows and the debug listener of tulmex/host.h, between real processes.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_folder.h"

namespace {

using systest::Client;
using systest::TempFolder;
using systest::WindowPath;

bool IsSocket(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Sends raw bytes to a socket path, as any process of the user could.
bool SendRaw(const std::string& path, const std::vector<unsigned char>& bytes) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const ssize_t sent = sendto(fd, bytes.data(), bytes.size(), 0,
                              reinterpret_cast<const sockaddr*>(&address), sizeof address);
  close(fd);
  return sent == static_cast<ssize_t>(bytes.size());
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

const std::string kInUse = "error " + std::to_string(EADDRINUSE);

TEST(AlertWindowTest, PostsArriveWholeAndInOrder) {
  TempFolder root;
  Client owner(root.path()), poster(root.path());
  const std::string window = owner.Ask("window").substr(3);
  const struct {
    const char* post;      // message, wParam (hexadecimal), lParam (decimal)
    const char* received;  // the lParam's 32 bits in hexadecimal
    const char* lparam;    // as the window has it: signed, not the 32 bits zero-extended
  } cases[] = {
      {"465 1008 3", "ok 1008/3", "ok 3"},
      {"465 1009 0", "ok 1009/0", "ok 0"},
      {"ffffffff ffffffff -1", "ok ffffffff:ffffffff/ffffffff", "ok -1"},
      {"0 80000000 -2147483648", "ok 0:80000000/80000000", "ok -2147483648"},
      {"1 7fffffff 2147483647", "ok 1:7fffffff/7fffffff", "ok 2147483647"},
  };
  for (const auto& c : cases) EXPECT_EQ(poster.Ask("post " + window + " " + c.post), "ok 1");
  for (const auto& c : cases) {
    EXPECT_EQ(owner.Ask("receive 10000"), c.received) << c.post;
    EXPECT_EQ(owner.Ask("lparam"), c.lparam) << c.post;
  }
  EXPECT_EQ(owner.Ask("receive 0"), "timeout");
}

// What a client in another language relies on: the socket's place and the datagram's layout.
TEST(AlertWindowTest, APostIsOneDatagramOfThreeLittleEndianWords) {
  TempFolder root;
  Client owner(root.path());
  ASSERT_EQ(owner.Ask("window c0ffee"), "ok c0ffee");
  const std::string path = root.path() + "/windows/00c0ffee";
  ASSERT_TRUE(IsSocket(path));
  // Datagrams of any other size are no posts and are passed over.
  ASSERT_TRUE(SendRaw(path, std::vector<unsigned char>(11, 0x41)));
  ASSERT_TRUE(SendRaw(path, std::vector<unsigned char>(13, 0x42)));
  ASSERT_TRUE(SendRaw(path, {0x65, 0x04, 0, 0, 0x08, 0x10, 0, 0, 0xfe, 0xff, 0xff, 0xff}));
  EXPECT_EQ(owner.Ask("lparam"), "error no message received");
  EXPECT_EQ(owner.Ask("receive 10000"), "ok 1008/fffffffe");
  EXPECT_EQ(owner.Ask("lparam"), "ok -2") << "the lParam's sign reaches the window";
  EXPECT_EQ(owner.Ask("receive 0"), "timeout");
  EXPECT_EQ(owner.Ask("lparam"), "ok -2") << "a receive that timed out took no message";
}

TEST(AlertWindowTest, APostToAWindowThatIsGoneFailsSilently) {
  TempFolder root;
  Client owner(root.path()), poster(root.path());
  const std::string window = owner.Ask("window").substr(3);
  EXPECT_EQ(poster.Ask("exists " + window), "ok 1");
  EXPECT_EQ(owner.Ask("destroy"), "ok");
  EXPECT_FALSE(Exists(WindowPath(root.path(), std::stoul(window, nullptr, 16))));
  EXPECT_EQ(poster.Ask("post " + window + " 465 1008 3"), "ok 0");
  EXPECT_EQ(poster.Ask("exists " + window), "ok 0");

  // A process killed with its window leaves the socket file, but nobody reads it any more...
  {
    Client doomed(root.path());
    ASSERT_EQ(doomed.Ask("window 5150"), "ok 5150");
    doomed.Kill();
  }
  EXPECT_TRUE(IsSocket(WindowPath(root.path(), 0x5150)));
  EXPECT_EQ(poster.Ask("post 5150 465 1008 3"), "ok 0");
  EXPECT_EQ(poster.Ask("exists 5150"), "ok 0");
  // ... and its number is free again.
  Client heir(root.path());
  EXPECT_EQ(heir.Ask("window 5150"), "ok 5150");
  EXPECT_EQ(poster.Ask("post 5150 465 1 1"), "ok 1");
  EXPECT_EQ(heir.Ask("receive 10000"), "ok 1/1");

  // Handles that no window can have.
  for (const char* handle : {"0", "ffffffff", "100000000"}) {
    EXPECT_EQ(poster.Ask(std::string("post ") + handle + " 465 1 1"), "ok 0") << handle;
    EXPECT_EQ(poster.Ask(std::string("exists ") + handle), "ok 0") << handle;
  }
  EXPECT_EQ(owner.Ask("window ffffffff"), "error " + std::to_string(EINVAL));
}

TEST(AlertWindowTest, NumbersAreUniqueAcrossProcesses) {
  TempFolder root;
  std::vector<std::unique_ptr<Client>> clients;
  clients.reserve(8);
  for (int i = 0; i < 8; ++i) clients.push_back(std::make_unique<Client>(root.path()));

  // All ask for the same number at once: one gets it.
  for (auto& c : clients) c->Send("window 7777");
  int granted = 0;
  for (auto& c : clients) {
    const std::string answer = c->Answer();
    if (answer == "ok 7777")
      ++granted;
    else
      EXPECT_EQ(answer, kInUse);
  }
  EXPECT_EQ(granted, 1);

  // Numbers the host chooses: all different, each with its socket.
  for (auto& c : clients) c->Send("window");
  std::set<uint64_t> numbers;
  for (auto& c : clients) {
    const std::string answer = c->Answer();
    ASSERT_EQ(answer.rfind("ok ", 0), 0u) << answer;
    const uint64_t number = std::stoull(answer.substr(3), nullptr, 16);
    EXPECT_NE(number, 0u);
    EXPECT_LE(number, 0xFFFFFFFFu);
    EXPECT_TRUE(IsSocket(WindowPath(root.path(), number)));
    numbers.insert(number);
  }
  EXPECT_EQ(numbers.size(), clients.size());
}

TEST(AlertWindowTest, ReceiveWaitsForItsTimeOutAndNoLonger) {
  using std::chrono::milliseconds;
  using std::chrono::steady_clock;
  TempFolder root;
  Client owner(root.path()), poster(root.path());
  const std::string window = owner.Ask("window").substr(3);
  auto start = steady_clock::now();
  EXPECT_EQ(owner.Ask("receive 100"), "timeout");
  const auto waited = steady_clock::now() - start;
  EXPECT_GE(waited, milliseconds(100));
  EXPECT_LT(waited, milliseconds(systest::kTimeoutMs));

  // A message that waits is taken at once, however long the time-out.
  EXPECT_EQ(poster.Ask("post " + window + " 465 1002 1"), "ok 1");
  start = steady_clock::now();
  EXPECT_EQ(owner.Ask("receive 600000"), "ok 1002/1");
  EXPECT_LT(steady_clock::now() - start, milliseconds(systest::kTimeoutMs));
}

TEST(DebugListenerTest, HearsTheTextsOfEveryProcessOfTheFolder) {
  TempFolder root;
  Client listener(root.path()), caller(root.path());
  ASSERT_EQ(listener.Ask("listen"), "ok");
  EXPECT_EQ(caller.Ask("acquire16 32"), "ok 1");
  EXPECT_EQ(caller.Ask("acquire16 81"), "ok 0");
  EXPECT_EQ(caller.Ask("release16 32"), "ok 1");
  EXPECT_EQ(caller.Ask("register 2c0a"), "ok 0");
  for (const char* text : {
           "[Device Monitor] PortAcquire16 call\\n",
           "[Device Monitor] PortAcquire16 True\\n",
           "[Device Monitor] PortAcquire16 call\\n",
           "[Device Monitor] PortAcquire16 False\\n",
           "[Device Monitor] PortRelease16 True\\n",
           "registerAlet handle = 2c0a\\n",
       })
    EXPECT_EQ(listener.Ask("text 10000"), std::string("ok ") + text);
  EXPECT_EQ(listener.Ask("text 0"), "timeout");

  // A process started with TULMEX_DEBUG writes there instead.
  const std::string file = root.path() + "/texts.txt";
  Client to_file(root.path(), {{"TULMEX_DEBUG", file}});
  EXPECT_EQ(to_file.Ask("release16 170"), "ok 1");
  EXPECT_EQ(ReadFile(file), "[Device Monitor] PortRelease16 True\n");
  EXPECT_EQ(listener.Ask("text 0"), "timeout");
}

TEST(DebugListenerTest, OneListenerAtATimeAndAKilledOneIsReplaced) {
  TempFolder root;
  const std::string socket = root.path() + "/debug";
  Client caller(root.path());
  {
    Client first(root.path()), second(root.path());
    ASSERT_EQ(first.Ask("listen"), "ok");
    EXPECT_EQ(second.Ask("listen"), kInUse);
    first.Kill();
    EXPECT_TRUE(IsSocket(socket));  // left behind, with nobody reading it
    EXPECT_EQ(second.Ask("listen"), "ok");
    EXPECT_EQ(caller.Ask("release16 0"), "ok 1");
    EXPECT_EQ(second.Ask("text 10000"), "ok [Device Monitor] PortRelease16 True\\n");
    EXPECT_EQ(second.Ask("unlisten"), "ok");
    EXPECT_FALSE(Exists(socket));
  }
  // With nobody listening a text goes nowhere, and the writer does not wait for it.
  EXPECT_EQ(caller.Ask("release16 0"), "ok 1");
  Client third(root.path());
  ASSERT_EQ(third.Ask("listen"), "ok");
  EXPECT_EQ(third.Ask("text 0"), "timeout");
}

}  // namespace
