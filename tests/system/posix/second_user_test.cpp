// Another user of the machine must not get in: each attempt is made as a second user (made for
// the test with useradd, removed at the end) against the runtime folder of the user who runs the
// test, and each must be refused. Needs root (to make the user and to act as it) and setpriv;
// without them every test is skipped with the reason.
//
// With --figures it prints one line per attempt for scripts/figures:
//   second user<TAB>ATTEMPT<TAB>OUTCOME<TAB>refused<TAB>OK|FAIL
// and exits 0 when every attempt was refused, 1 when one was not, 2 on a usage error.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tulmex/host.h"
#include "tulmex/version.h"

namespace {

namespace fs = std::filesystem;
using systest::ProgramEnd;
using systest::RunToEnd;

constexpr const char* kUser = "tulmex-other";
constexpr const char* kSetpriv = "/usr/bin/setpriv";
constexpr const char* kUseradd = "/usr/sbin/useradd";
constexpr const char* kUserdel = "/usr/sbin/userdel";

// ---- The set-up every attempt shares ----

struct World {
  std::string skip;  // why the attempts cannot be made here; empty when they can
  uid_t uid = 0;     // the other user
  gid_t gid = 0;
  bool made_user = false;
  int lock = -1;        // serialises runs of this test on the machine
  std::string work;     // the test's folder (0711: the other user passes, sees nothing)
  std::string root;     // this process's runtime folder
  std::string open;     // a folder where anybody may make things (1777)
  std::string attempt;  // the attempt program, where the other user can run it
  std::string devsim;   // tulmex-devsim, likewise
};

World& TheWorld() {
  static World world;
  return world;
}

std::string Env(const char* name, const std::string& value) {
  return std::string(name) + "=" + value;
}

std::vector<std::string> BaseEnv() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "TULMEX_", 7) != 0) env.emplace_back(*e);
  return env;
}

std::vector<std::string> EnvWith(std::vector<std::string> more) {
  std::vector<std::string> env = BaseEnv();
  env.insert(env.end(), more.begin(), more.end());
  return env;
}

// Runs the attempt program as the other user.
ProgramEnd AsOther(const std::vector<std::string>& args) {
  const World& w = TheWorld();
  std::vector<std::string> argv = {kSetpriv,
                                   "--reuid=" + std::to_string(w.uid),
                                   "--regid=" + std::to_string(w.gid),
                                   "--clear-groups",
                                   "--",
                                   w.attempt};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunToEnd(argv, BaseEnv());
}

// Runs the attempt program as this user (the controls: what the attempt gets where it may).
ProgramEnd AsThisUser(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {TheWorld().attempt};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunToEnd(argv, BaseEnv());
}

bool Copy(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  return !ec && chmod(to.c_str(), 0755) == 0;
}

void MakeWorld(World& w) {
  if (geteuid() != 0) {
    w.skip = "not run as root: another user can be neither made nor played";
    return;
  }
  for (const char* tool : {kSetpriv, kUseradd, kUserdel}) {
    if (access(tool, X_OK) != 0) {
      w.skip = std::string(tool) + " is missing (util-linux, passwd)";
      return;
    }
  }
  // One run at a time on the machine: the user is shared by every run.
  w.lock = open("/tmp/tulmex-second-user.lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (w.lock < 0 || flock(w.lock, LOCK_EX) != 0) {
    w.skip = std::string("/tmp/tulmex-second-user.lock: ") + std::strerror(errno);
    return;
  }
  if (getpwnam(kUser) == nullptr) {
    const ProgramEnd add =
        RunToEnd({kUseradd, "--system", "--no-create-home", "--home-dir", "/nonexistent", "--shell",
                  "/usr/sbin/nologin", "--user-group", kUser},
                 BaseEnv());
    if (add.code != 0) {
      w.skip = "useradd " + std::string(kUser) + " failed: " + add.output;
      return;
    }
    w.made_user = true;
  }
  const passwd* user = getpwnam(kUser);
  if (user == nullptr) {
    w.skip = std::string("no user ") + kUser + " after useradd";
    return;
  }
  w.uid = user->pw_uid;
  w.gid = user->pw_gid;
  std::string pattern = "/tmp/tulmex-second-user.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    w.skip = std::string("mkdtemp: ") + std::strerror(errno);
    return;
  }
  w.work = pattern;
  w.root = w.work + "/root";
  w.open = w.work + "/open";
  const std::string bin = w.work + "/bin";
  // The build tree may be closed to other users: the programs they run are copied out of it.
  w.attempt = bin + "/second_user_attempt";
  w.devsim = bin + "/tulmex-devsim";
  if (chmod(w.work.c_str(), 0711) != 0 || mkdir(w.root.c_str(), 0700) != 0 ||
      mkdir(w.open.c_str(), 0) != 0 || chmod(w.open.c_str(), 01777) != 0 ||
      mkdir(bin.c_str(), 0755) != 0 || chmod(bin.c_str(), 0755) != 0 ||
      !Copy(SECOND_USER_ATTEMPT, w.attempt) || !Copy(TULMEX_DEVSIM, w.devsim)) {
    w.skip = "cannot prepare " + w.work + ": " + std::strerror(errno);
    return;
  }
  if (AsOther({"list", bin}).code != 1) w.skip = "the other user cannot run programs from " + bin;
}

void EndWorld(World& w) {
  std::error_code ignored;
  if (!w.work.empty()) fs::remove_all(w.work, ignored);
  if (w.made_user || getpwnam(kUser) != nullptr) RunToEnd({kUserdel, kUser}, BaseEnv());
  if (w.lock >= 0) close(w.lock);
}

// ---- Programs in the background ----

// A program started with its output and error output going to a file; ended with SIGTERM.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const std::string& log) : log_(log) {
    child_.StartLogging(argv, BaseEnv(), log);
  }
  ~Background() { Stop(); }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Waits (bounded) until the log holds `text`.
  bool WaitFor(const std::string& text) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      if (Log().find(text) != std::string::npos) return true;
      int status = 0;
      if (child_.pid() <= 0 || child_.Ended(&status)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  std::string Log() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void Stop() {
    if (child_.pid() <= 0) return;
    child_.Signal(SIGTERM);
    child_.Finish();
  }

 private:
  std::string log_;
  // Reaped by WaitFor when it finds the program ended.
  mutable systest::Child child_;
};

// ---- The attempts ----

// What one attempt came to: "refused" when every check held, else what the other user got.
struct Outcome {
  std::string attempt;
  std::string value;  // "refused", or what happened instead
};

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The attempt program's verdict, or what it said instead.
std::string Verdict(const ProgramEnd& run) {
  if (run.code == 0 && run.output.rfind("refused: ", 0) == 0) return "refused";
  return run.output.empty() ? "exit " + std::to_string(run.code) : run.output.substr(0, 80);
}

std::string Mode(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return "missing";
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return text;
}

// Opens the runtime folder (and the listed paths inside it) to the other user for the length of
// an attempt, as a mistake of the folder's owner would: what is left to keep them out is the
// files' own mode and the checks of whoever listens.
class Opened {
 public:
  explicit Opened(std::vector<std::pair<std::string, mode_t>> paths) : paths_(std::move(paths)) {
    for (auto& [path, mode] : paths_) {
      struct stat st {};
      lstat(path.c_str(), &st);
      old_.push_back(st.st_mode & 07777);
      chmod(path.c_str(), mode);
    }
  }
  ~Opened() {
    for (size_t i = 0; i < paths_.size(); ++i) chmod(paths_[i].first.c_str(), old_[i]);
  }

 private:
  std::vector<std::pair<std::string, mode_t>> paths_;
  std::vector<mode_t> old_;
};

Outcome EnterTheFolder() {
  const World& w = TheWorld();
  return {"enter the runtime folder", Verdict(AsOther({"list", w.root}))};
}

Outcome OpenTheRecord() {
  const World& w = TheWorld();
  const std::string record = w.root + "/shared.rec";
  if (Mode(record) != "0600") return {"open or map the record", "record mode " + Mode(record)};
  const std::string as_made = Verdict(AsOther({"open", record}));
  if (as_made != "refused") return {"open or map the record", as_made};
  const Opened opened({{w.root, 0711}});
  return {"open or map the record", Verdict(AsOther({"open", record}))};
}

Outcome ConnectToTheDeviceHost(const Background& host) {
  const World& w = TheWorld();
  const std::string socket = w.root + "/devhost";
  const std::string name = "connect to the device host";
  if (Mode(socket) != "0600") return {name, "socket mode " + Mode(socket)};
  // Where it may, the attempt is answered: the refusal below is the host's own.
  if (Verdict(AsThisUser({"connect", socket})) == "refused")
    return {name, "the control got no answer"};
  const Opened opened({{w.root, 0711}, {socket, 0666}});
  const std::string verdict = Verdict(AsOther({"connect", socket}));
  if (verdict != "refused") return {name, verdict};
  if (!host.WaitFor("device host: refused a connection from uid " + std::to_string(w.uid)))
    return {name, "refused without a note: " + host.Log()};
  return {name, "refused"};
}

Outcome PostToAWindow() {
  const World& w = TheWorld();
  const std::string name = "post to an alert window";
  TulmexHostWindow* window = tulmex_window_create();
  if (window == nullptr) return {name, std::string("no window: ") + std::strerror(errno)};
  char number[16];
  std::snprintf(number, sizeof number, "%08x",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(tulmex_window_handle(window))));
  const std::string socket = w.root + "/windows/" + number;
  std::string value = "refused";
  TulmexMessage m{};
  if (Mode(socket) != "0600") {
    value = "socket mode " + Mode(socket);
  } else if (AsThisUser({"post", socket}).output != "sent\n" ||
             tulmex_window_receive(window, 10000, &m) != 1 || m.message != 0x465) {
    value = "the control's post did not come";
  } else {
    const Opened opened({{w.root, 0711}, {w.root + "/windows", 0711}, {socket, 0666}});
    const ProgramEnd post = AsOther({"post", socket});
    // A post of this user after it: the first message to come must be that one.
    tulmex_window_post(tulmex_window_handle(window), 0x999, 0, 0);
    if (post.output != "sent\n") {
      value = Verdict(post);  // not even sent: refused at the socket
    } else if (tulmex_window_receive(window, 10000, &m) != 1 || m.message != 0x999) {
      value = "the window took the other user's post";
    }
  }
  tulmex_window_destroy(window);
  return {name, value};
}

Outcome WriteToTheDebugSocket() {
  const World& w = TheWorld();
  const std::string name = "write to the debug socket";
  TulmexDebugListener* listener = tulmex_debug_open();
  if (listener == nullptr) return {name, std::string("no listener: ") + std::strerror(errno)};
  const std::string socket = w.root + "/debug";
  std::string value = "refused";
  char text[TULMEX_DEBUG_TEXT_MAX];
  if (Mode(socket) != "0600") {
    value = "socket mode " + Mode(socket);
  } else {
    const Opened opened({{w.root, 0711}, {socket, 0666}});
    const ProgramEnd sent = AsOther({"text", socket, "intruder"});
    AsThisUser({"text", socket, "marker"});
    if (tulmex_debug_receive(listener, 10000, text, sizeof text) != 1) {
      value = "not even this user's text came";
    } else if (std::strcmp(text, "marker") != 0) {
      value = std::string("the listener showed \"") + text + "\"";
    } else if (sent.output != "sent\n" && Verdict(sent) != "refused") {
      value = sent.output;
    }
  }
  tulmex_debug_close(listener);
  return {name, value};
}

// A client of this user started on a runtime folder that another user prepared: the client must
// be refused the port, say why naming the folder, leave nothing in the folder, and devmon must
// end with its error.
Outcome PreparedFolder(const std::string& name, const std::string& folder,
                       const std::function<bool()>& prepare, const std::string& reason) {
  if (!prepare()) return {name, "set-up failed"};
  const std::vector<std::string> env =
      EnvWith({Env("TULMEX_ROOT", folder), Env("TULMEX_DEBUG", "stderr")});
  const ProgramEnd client = RunToEnd({SECOND_USER_CLIENT}, env);
  if (!Has(client.output, "PortAcquire 0\n") || !Has(client.output, "PortAcquire16 0\n"))
    return {name, "granted: " + client.output};
  const std::string note =
      "tulmex posix: the runtime folder " + folder + " cannot be used (" + folder + ": " + reason;
  if (!Has(client.output, note)) return {name, "refused without the note: " + client.output};
  struct stat st {};
  if (stat((folder + "/shared.rec").c_str(), &st) == 0) return {name, "a record was left in it"};
  const ProgramEnd devmon =
      RunToEnd({DEVMON, "port", "acquire", "scan"}, EnvWith({Env("TULMEX_ROOT", folder)}));
  const std::string line = "devmon: the runtime folder cannot be used (" + folder + ": " + reason;
  if (devmon.code != 1 || devmon.output.rfind(line, 0) != 0 ||
      devmon.output.find('\n') != devmon.output.size() - 1)
    return {name, "devmon: exit " + std::to_string(devmon.code) + ": " + devmon.output};
  return {name, "refused"};
}

std::vector<Outcome> FolderAttempts() {
  const World& w = TheWorld();
  const std::string other = std::to_string(w.uid);
  const std::string ours = w.work + "/ours";
  mkdir(ours.c_str(), 0700);
  const auto as_other = [](std::vector<std::string> args) { return AsOther(args).code == 0; };
  return {
      PreparedFolder(
          "runtime folder made by the other user", w.open + "/theirs",
          [&] {
            return as_other({"mkdir", w.open + "/theirs", "700"});
          },
          "owned by uid " + other + ", not by this user (uid 0)"),
      PreparedFolder(
          "runtime folder a link to a folder of ours", w.open + "/link-ours",
          [&] {
            return as_other({"symlink", ours, w.open + "/link-ours"});
          },
          "a symbolic link, not a folder"),
      PreparedFolder(
          "runtime folder a link to a folder of theirs", w.open + "/link-theirs",
          [&] {
            return as_other({"mkdir", w.open + "/target", "777"}) &&
                   as_other({"symlink", w.open + "/target", w.open + "/link-theirs"});
          },
          "a symbolic link, not a folder"),
      PreparedFolder(
          "runtime folder a file", w.open + "/file",
          [&] {
            return as_other({"file", w.open + "/file"});
          },
          "not a folder (a file or another entry is in its place)"),
      PreparedFolder(
          "runtime folder of mode 0777", w.open + "/all",
          [&] {
            const std::string all = w.open + "/all";
            return mkdir(all.c_str(), 0700) == 0 && chmod(all.c_str(), 0777) == 0;
          },
          "mode 0777 lets other users in"),
  };
}

// A device host of the other user behind the socket of our runtime folder: the client's open is
// refused with ERROR_ACCESS_DENIED and one note.
Outcome DeviceHostOfTheOtherUser() {
  const World& w = TheWorld();
  const std::string name = "device host of the other user";
  const std::string theirs = w.open + "/host";
  const std::string ours = w.work + "/host-link";
  const World& world = w;
  Background host(
      {kSetpriv, "--reuid=" + std::to_string(world.uid), "--regid=" + std::to_string(world.gid),
       "--clear-groups", "--", w.devsim, "--root", theirs},
      w.work + "/their-devsim.log");
  if (!host.WaitFor("ready")) return {name, "their host did not start: " + host.Log()};
  if (mkdir(ours.c_str(), 0700) != 0 ||
      symlink((theirs + "/devhost").c_str(), (ours + "/devhost").c_str()) != 0)
    return {name, "set-up failed"};
  const ProgramEnd open = RunToEnd({SECOND_USER_OPEN}, EnvWith({Env("TULMEX_ROOT", ours)}));
  host.Stop();
  const std::string note = "note: tulmex posix: the device host at " + ours +
                           "/devhost runs as uid " + std::to_string(w.uid) + ", not as this user";
  if (!Has(open.output, "CreateFileA fail 5\n")) return {name, "opened: " + open.output};
  if (!Has(open.output, note)) return {name, "refused without the note: " + open.output};
  size_t notes = 0;
  for (size_t at = open.output.find("note: "); at != std::string::npos;
       at = open.output.find("note: ", at + 1))
    ++notes;
  if (notes != 1) return {name, "more than one note: " + open.output};
  return {name, "refused"};
}

// Every attempt, in order; `fail` receives a line for each check of the set-up that did not hold.
std::vector<Outcome> AllAttempts(std::vector<std::string>* fail) {
  const World& w = TheWorld();
  std::vector<Outcome> outcomes;
  // A client of this user in its own folder is served: the record is made, the port granted.
  const std::vector<std::string> env = EnvWith({Env("TULMEX_ROOT", w.root)});
  const ProgramEnd client = RunToEnd({SECOND_USER_CLIENT, "release"}, env);
  if (!Has(client.output, "PortAcquire 1\n") || !Has(client.output, "PortAcquire16 1\n"))
    fail->push_back("a client of this user was not served: " + client.output);
  outcomes.push_back(EnterTheFolder());
  outcomes.push_back(OpenTheRecord());
  {
    Background host({TULMEX_DEVSIM, "--root", w.root}, w.work + "/devsim.log");
    if (!host.WaitFor("ready")) fail->push_back("the device host did not start: " + host.Log());
    outcomes.push_back(ConnectToTheDeviceHost(host));
    // Our client with our host: no refusal, no note.
    const ProgramEnd open = RunToEnd({SECOND_USER_OPEN}, env);
    if (Has(open.output, "CreateFileA fail 5\n") || Has(open.output, "note:"))
      fail->push_back("this user's host refused this user: " + open.output);
  }
  outcomes.push_back(PostToAWindow());
  outcomes.push_back(WriteToTheDebugSocket());
  for (Outcome& o : FolderAttempts()) outcomes.push_back(std::move(o));
  outcomes.push_back(DeviceHostOfTheOtherUser());
  return outcomes;
}

TEST(SecondUserTest, EveryAttemptIsRefused) {
  if (!TheWorld().skip.empty()) GTEST_SKIP() << TheWorld().skip;
  std::vector<std::string> fail;
  const std::vector<Outcome> outcomes = AllAttempts(&fail);
  for (const std::string& f : fail) ADD_FAILURE() << f;
  for (const Outcome& o : outcomes) {
    EXPECT_EQ(o.value, "refused") << o.attempt;
    std::printf("[ attempt  ] %s: %s\n", o.attempt.c_str(), o.value.c_str());
  }
}

int Figures() {
  const World& w = TheWorld();
  if (!w.skip.empty()) {
    std::fprintf(stderr, "second_user_test: no figures: %s\n", w.skip.c_str());
    return 0;
  }
  std::vector<std::string> fail;
  bool all = true;
  for (const Outcome& o : AllAttempts(&fail)) {
    const bool ok = o.value == "refused";
    all = all && ok;
    std::printf("second user\t%s\t%s\trefused\t%s\n", o.attempt.c_str(), o.value.c_str(),
                ok ? "OK" : "FAIL");
  }
  for (const std::string& f : fail) std::fprintf(stderr, "second_user_test: %s\n", f.c_str());
  return all && fail.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool figures = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help") {
      std::printf(
          "usage: %s [--figures | GTEST OPTIONS]\n"
          "Attempts of a second user (%s, made and removed by the test) on this user's runtime "
          "folder; each must be refused. Needs root and setpriv, else skipped.\n"
          "  --figures  one line per attempt: second user<TAB>ATTEMPT<TAB>OUTCOME<TAB>refused"
          "<TAB>OK|FAIL\n"
          "Exit codes: 0 every attempt refused (or skipped), 1 one was not, 2 bad usage.\n",
          argv[0], kUser);
      return 0;
    }
    if (arg == "--version") {
      std::printf("second_user_test %s\n", TULMEX_VERSION_STRING);
      return 0;
    }
    if (arg == "--figures") figures = true;
  }
  if (!figures) ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; figures && i < argc; ++i) {
    if (std::string(argv[i]) != "--figures") {
      std::fprintf(stderr, "second_user_test: unknown option '%s'; see --help\n", argv[i]);
      return 2;
    }
  }
  World& w = TheWorld();
  MakeWorld(w);
  // Settings are read once per process: this process's windows and listener live in its folder.
  if (w.skip.empty()) setenv("TULMEX_ROOT", w.root.c_str(), 1);
  const int result = figures ? Figures() : RUN_ALL_TESTS();
  EndWorld(w);
  return result;
}
