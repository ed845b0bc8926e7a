// The system runtime folder of a test build (in its build tree), shared by users of the system
// group: two members arbitrate the port through one record with no setting, and a user outside
// the group is refused at every door. Needs root (to make the group and the users, removed at the
// end, and to act as them) and setpriv; without them the tests are skipped with the reason.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"

namespace {

namespace fs = std::filesystem;
using systest::Child;
using systest::Errors;
using systest::ProgramEnd;
using systest::RunToEnd;

constexpr const char* kRoot = TULMEX_SYSTEM_ROOT;
constexpr const char* kGroup = TULMEX_SYSTEM_GROUP;
constexpr const char* kSetpriv = "/usr/bin/setpriv";

struct User {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

struct World {
  std::string skip;
  int lock = -1;
  bool made_group = false;
  gid_t group = 0;
  std::vector<User> users;  // member, second member, outsider
  Child host;               // tulmex-devsim --system, as root
};

World& TheWorld() {
  static World world;
  return world;
}

std::vector<std::string> BaseEnv() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "TULMEX_", 7) != 0) env.emplace_back(*e);
  return env;
}

std::vector<std::string> As(const User& user, std::vector<std::string> argv) {
  // The user's groups come from the group database, as a login gives them.
  std::vector<std::string> as = {kSetpriv, "--reuid=" + std::to_string(user.uid),
                                 "--regid=" + std::to_string(user.gid), "--init-groups", "--"};
  as.insert(as.end(), argv.begin(), argv.end());
  return as;
}

ProgramEnd RunAs(const User& user, std::vector<std::string> argv,
                 std::vector<std::string> more_env = {}) {
  std::vector<std::string> env = BaseEnv();
  env.insert(env.end(), more_env.begin(), more_env.end());
  return RunToEnd(As(user, std::move(argv)), env);
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string MakeWorld(World& w) {
  if (geteuid() != 0)
    return "not run as root: the group and its users can be neither made nor played";
  for (const char* tool : {kSetpriv, "/usr/sbin/useradd", "/usr/sbin/groupadd"})
    if (access(tool, X_OK) != 0) return std::string(tool) + " is missing (util-linux, passwd)";
  // One run at a time on the machine: the group may be shared by every run.
  w.lock = open("/tmp/tulmex-system-folder.lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (w.lock < 0 || flock(w.lock, LOCK_EX) != 0) return "the machine-wide lock cannot be had";
  struct stat st {};
  if (lstat(kRoot, &st) == 0) return std::string(kRoot) + " is there already: not this test's own";
  if (getgrnam(kGroup) == nullptr) {
    if (RunToEnd({"/usr/sbin/groupadd", "--system", kGroup}, BaseEnv()).code != 0)
      return std::string("groupadd ") + kGroup + " failed";
    w.made_group = true;
  }
  w.group = getgrnam(kGroup)->gr_gid;
  const std::string pid = std::to_string(getpid());
  for (const char* role : {"a", "b", "c"}) {
    User u;
    u.name = std::string("tmxsys-") + role + "-" + pid;
    std::vector<std::string> add = {"/usr/sbin/useradd", "--system",     "--no-create-home",
                                    "--home-dir",        "/nonexistent", "--shell",
                                    "/usr/sbin/nologin", "--user-group"};
    if (std::string(role) != "c") add.insert(add.end(), {"--groups", kGroup});
    add.push_back(u.name);
    const ProgramEnd made = RunToEnd(add, BaseEnv());
    const passwd* entry = getpwnam(u.name.c_str());
    if (made.code != 0 || entry == nullptr) return "useradd " + u.name + ": " + made.output;
    u.uid = entry->pw_uid;
    u.gid = entry->pw_gid;
    w.users.push_back(u);
  }
  if (!Has(RunAs(w.users[2], {SECOND_USER_ATTEMPT, "list", fs::path(kRoot).parent_path()}).output,
           "got in"))
    return "the build tree is closed to other users";
  if (!w.host.Start({TULMEX_DEVSIM, "--system"}, BaseEnv(), Errors::kWithOutput))
    return "tulmex-devsim --system cannot be started";
  std::string line;
  if (!w.host.ReadLine(&line) || line.rfind("ready ", 0) != 0)
    return "tulmex-devsim --system did not start: " + line;
  return "";
}

void EndWorld(World& w) {
  w.host.Kill();
  std::error_code ignored;
  fs::remove_all(kRoot, ignored);
  for (const User& u : w.users) RunToEnd({"/usr/sbin/userdel", u.name}, BaseEnv());
  if (w.made_group) RunToEnd({"/usr/sbin/groupdel", kGroup}, BaseEnv());
  if (w.lock >= 0) close(w.lock);
}

class SystemFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TheWorld().skip.empty()) GTEST_SKIP() << TheWorld().skip;
  }
  const User& member() { return TheWorld().users[0]; }
  const User& second() { return TheWorld().users[1]; }
  const User& outsider() { return TheWorld().users[2]; }

  // A client of the library (the command language of client_commands.h) run as `user`.
  void StartClient(Child* client, const User& user) {
    ASSERT_TRUE(client->Start(As(user, {TULMEX_SYSTEM_CLIENT}), BaseEnv()));
    std::string line;
    ASSERT_TRUE(client->ReadLine(&line));
    ASSERT_EQ(line, "ready");
  }
};

std::string Owned(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return "missing";
  char text[64];
  std::snprintf(text, sizeof text, "%u:%u %04o", static_cast<unsigned>(st.st_uid),
                static_cast<unsigned>(st.st_gid), static_cast<unsigned>(st.st_mode & 07777));
  return text;
}

TEST_F(SystemFolder, TwoMembersShareThePortThroughOneRecord) {
  const std::string group = std::to_string(TheWorld().group);
  EXPECT_EQ(Owned(kRoot), "0:" + group + " 2770");
  Child scan, print;
  StartClient(&scan, member());
  StartClient(&print, second());
  EXPECT_EQ(scan.Ask("root"), std::string("ok ") + kRoot);
  EXPECT_EQ(scan.Ask("acquire 2"), "ok 1");
  EXPECT_EQ(print.Ask("acquire 1"), "ok 0");
  EXPECT_EQ(scan.Ask("release 2"), "ok 1");
  EXPECT_EQ(print.Ask("acquire 1"), "ok 1");
  EXPECT_EQ(scan.Ask("acquire 2"), "ok 0");
  EXPECT_EQ(print.Ask("release 1"), "ok 1");
  // Whoever made them, the files and sockets are the group's, and nobody else's.
  for (const char* name : {"/shared.rec", "/shared.lock", "/devhost"}) {
    const std::string owned = Owned(kRoot + std::string(name));
    EXPECT_EQ(owned.substr(owned.find(':')), ":" + group + " 0660") << name;
  }

  // A window of the first member takes the second member's post, whose own group is not the
  // system group: the group database makes it a member.
  const std::string handle = scan.Ask("window").substr(3);
  EXPECT_EQ(print.Ask("post " + handle + " 465 7 1"), "ok 1");
  EXPECT_EQ(scan.Ask("receive 10000"), "ok 7/1");
  EXPECT_EQ(scan.Ask("listen"), "ok");
  EXPECT_EQ(RunAs(second(), {SECOND_USER_ATTEMPT, "text", kRoot + std::string("/debug"), "marker"})
                .output,
            "sent\n");
  EXPECT_EQ(scan.Ask("text 10000"), "ok marker");
}

TEST_F(SystemFolder, AUserOutsideTheGroupIsRefusedAtEveryDoor) {
  const std::string root = kRoot;
  Child member_client;
  StartClient(&member_client, member());
  const std::string handle = member_client.Ask("window").substr(3);
  ASSERT_EQ(member_client.Ask("listen"), "ok");
  const std::string window = root + "/windows/" + handle;
  const std::vector<std::string> doors = {root, root + "/shared.rec", root + "/devhost", window,
                                          root + "/debug"};
  const std::vector<std::string> attempts = {"list", "open", "connect", "post", "text"};
  for (size_t i = 0; i < doors.size(); ++i) {
    std::vector<std::string> argv = {SECOND_USER_ATTEMPT, attempts[i], doors[i]};
    if (attempts[i] == "text") argv.push_back("intruder");
    const ProgramEnd end = RunAs(outsider(), argv);
    EXPECT_EQ(end.output.rfind("refused: ", 0), 0u) << attempts[i] << ": " << end.output;
  }

  const ProgramEnd client = RunAs(outsider(), {SECOND_USER_CLIENT}, {"TULMEX_DEBUG=stderr"});
  const ProgramEnd open = RunAs(outsider(), {SECOND_USER_OPEN});

  // With the folder opened to everyone by mistake, the peer checks still refuse the outsider.
  ASSERT_EQ(chmod(kRoot, 02771), 0);
  ASSERT_EQ(chmod((root + "/windows").c_str(), 02771), 0);
  for (const std::string& socket : {root + "/devhost", window, root + "/debug"}) {
    // A listener may still be making its socket on a loaded machine.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (access(socket.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(chmod(socket.c_str(), 0666), 0) << socket << ": " << std::strerror(errno);
  }
  const ProgramEnd connect = RunAs(outsider(), {SECOND_USER_ATTEMPT, "connect", root + "/devhost"});
  (void)RunAs(outsider(), {SECOND_USER_ATTEMPT, "post", window});
  (void)RunAs(outsider(), {SECOND_USER_ATTEMPT, "text", root + "/debug", "intruder"});
  // A member's post and text after them: the first of each to come must be the member's.
  (void)RunAs(second(), {SECOND_USER_ATTEMPT, "post", window});
  (void)RunAs(second(), {SECOND_USER_ATTEMPT, "text", root + "/debug", "marker"});
  ASSERT_EQ(chmod(kRoot, 02770), 0);
  EXPECT_EQ(connect.output.rfind("refused: ", 0), 0u) << connect.output;
  std::string line;
  ASSERT_TRUE(TheWorld().host.ReadLine(&line));
  EXPECT_TRUE(Has(line, "device host: refused a connection from uid " +
                            std::to_string(outsider().uid) + " (process "))
      << line;
  EXPECT_TRUE(Has(line, "): only root and members of group " + std::string(kGroup) + " are served"))
      << line;
  EXPECT_EQ(member_client.Ask("receive 10000"), "ok 1234/1");
  EXPECT_EQ(member_client.Ask("text 10000"), "ok marker");

  // The outsider's library refuses every acquire and says why once; its device open is refused.
  EXPECT_TRUE(Has(client.output, "PortAcquire 0\n")) << client.output;
  EXPECT_TRUE(Has(client.output, "PortAcquire16 0\n")) << client.output;
  const std::string note = "tulmex posix: the runtime folder " + root + " cannot be used (" + root +
                           ": only root and members of group " + kGroup +
                           " may use the system folder";
  EXPECT_TRUE(Has(client.output, note)) << client.output;
  EXPECT_EQ(client.output.find(note), client.output.rfind(note)) << client.output;
  EXPECT_TRUE(Has(open.output, "CreateFileA fail 5\n")) << open.output;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  World& w = TheWorld();
  w.skip = MakeWorld(w);
  const int result = RUN_ALL_TESTS();
  EndWorld(w);
  return result;
}
