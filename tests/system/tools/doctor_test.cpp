// devmon doctor on a setup broken in each way it checks, each named with its fix, and on a good
// setup: the machine's sysfs, /proc and /dev are played by folders of the test, so nothing of
// the real machine counts.
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/devsim_process.h"
#include "tests/support/process.h"
#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

using systest::Env;
using systest::TempFolder;

void Write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// A made-up machine: sysfs, /proc, /dev and the udev rule folder in one temp folder.
class FakeMachine {
 public:
  FakeMachine() : base_(folder_.path()) {
    for (const char* d : {"sys/bus/usb/devices", "proc", "dev", "rules"})
      fs::create_directories(base_ / d);
  }

  // The product's USB device 7a11:0300 at bus 1, address 5, with a printer interface 1-2:1.0;
  // its node has `mode` (owned by root).
  std::string PlugDevice(mode_t mode) {
    const fs::path dev = base_ / "sys/bus/usb/devices/1-2";
    Write(dev / "idVendor", "7a11\n");
    Write(dev / "idProduct", "0300\n");
    Write(dev / "busnum", "1\n");
    Write(dev / "devnum", "5\n");
    Write(base_ / "sys/bus/usb/devices/1-2:1.0/bInterfaceClass", "07\n");
    const std::string node = (base_ / "dev/bus/usb/001/005").string();
    Write(node, "");
    chmod(node.c_str(), mode);
    return node;
  }
  void BindUsblp() {
    const fs::path intf = base_ / "sys/bus/usb/devices/1-2:1.0";
    fs::create_directories(base_ / "sys/bus/usb/drivers/usblp");
    fs::create_symlink(base_ / "sys/bus/usb/drivers/usblp", intf / "driver");
    fs::create_directories(intf / "usbmisc/lp0");
    Write(base_ / "dev/usb/lp0", "");
  }
  void InstallRule() { Write(base_ / "rules/70-tulmex.rules", "# the rule\n"); }
  // A process `name` with process id `pid`, holding `file` open when it is not empty.
  void Run(int pid, const std::string& name, const std::string& file = "") {
    const fs::path p = base_ / "proc" / std::to_string(pid);
    Write(p / "comm", name + "\n");
    fs::create_directories(p / "fd");
    if (!file.empty()) fs::create_symlink(file, p / "fd/7");
  }
  std::string Path(const char* below) const { return (base_ / below).string(); }
  // The options that put the doctor on this machine; the host's name is then read from its
  // made-up /proc unless `real_proc`.
  std::vector<std::string> Options(bool real_proc = false) const {
    std::vector<std::string> options = {"--sys",     Path("sys"),    "--dev",
                                        Path("dev"), "--udev-rules", Path("rules")};
    if (!real_proc) options.insert(options.end(), {"--proc", Path("proc")});
    return options;
  }

 private:
  TempFolder folder_;
  fs::path base_;
};

// One check of the doctor's JSON, as a JSON parser reads it.
struct Seen {
  std::string status, applicable, subject, problem, fix;
};

struct Doctor {
  int code;
  std::string output;
  std::map<std::string, Seen> checks;  // by check name
  std::vector<std::string> order;
  std::string result;
};

// Runs devmon doctor --json on `root` and reads its answer with jq; the text form too.
Doctor RunDoctor(const std::string& root, const std::vector<std::string>& args, const Env& env) {
  std::vector<std::string> argv = {DEVMON, "doctor"};
  argv.insert(argv.end(), args.begin(), args.end());
  Doctor d{};
  const systest::RunResult text = systest::RunProgram(argv, root, env);
  d.code = text.code;
  d.output = text.out;
  argv.push_back("--json");
  const systest::RunResult json = systest::RunProgram(argv, root, env);
  EXPECT_EQ(json.code, text.code);
  TempFolder scratch;
  const std::string file = scratch.path() + "/doctor.json";
  std::ofstream(file) << json.out;
  const systest::RunResult read = systest::RunProgram(
      {"/usr/bin/jq", "-r",
       ".result, (.checks[] | [.check, .status, (.applicable | tostring), .subject, "
       "(.problem // \"\"), (.fix // \"\")] | join(\"\\u0001\"))",
       file},
      root);
  EXPECT_EQ(read.code, 0) << "not JSON: " << json.out;
  std::istringstream lines(read.out);
  std::getline(lines, d.result);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> f;
    std::stringstream fields(line);
    for (std::string field; std::getline(fields, field, '\x01');) f.push_back(field);
    f.resize(6);
    d.order.push_back(f[0]);
    d.checks[f[0]] = {f[1], f[2], f[3], f[4], f[5]};
  }
  return d;
}

// A socket file that no process serves: bound, then closed.
void LeaveSocket(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(fd);
}

// An access list on `file`: its owner rw, `uid` with `perm`, the group r, the mask `mask`.
void GiveAccessList(const std::string& file, uid_t uid, uint16_t perm, uint16_t mask) {
  struct Acl {
    posix_acl_xattr_header header;
    posix_acl_xattr_entry entries[5];
  } acl{{POSIX_ACL_XATTR_VERSION},
        {{ACL_USER_OBJ, ACL_READ | ACL_WRITE, static_cast<uint32_t>(ACL_UNDEFINED_ID)},
         {ACL_USER, perm, uid},
         {ACL_GROUP_OBJ, ACL_READ, static_cast<uint32_t>(ACL_UNDEFINED_ID)},
         {ACL_MASK, mask, static_cast<uint32_t>(ACL_UNDEFINED_ID)},
         {ACL_OTHER, 0, static_cast<uint32_t>(ACL_UNDEFINED_ID)}}};
  ASSERT_EQ(setxattr(file.c_str(), "system.posix_acl_access", &acl, sizeof acl, 0), 0)
      << std::strerror(errno);
}

constexpr uid_t kNobody = 65534;  // a user who is not the node's owner nor in its group

const char* const kChecks[] = {"runtime-folder", "device-host", "modules", "device",
                               "device-node",    "interface",   "port"};

TEST(DoctorTest, AGoodSetupIsAllOkAndSaysWhoServes) {
  TempFolder root;
  FakeMachine machine;
  systest::DevsimProcess devsim;
  ASSERT_TRUE(devsim.Start(TULMEX_DEVSIM, root.path(), {}));
  const Doctor d = RunDoctor(root.path(), machine.Options(true),
                             {{"TULMEX_MODULE_PATH", std::string(TULMEX_MODULE_DIR)}});
  EXPECT_EQ(d.code, 0) << d.output;
  EXPECT_EQ(d.result, "ok");
  EXPECT_EQ(d.order, std::vector<std::string>(std::begin(kChecks), std::end(kChecks)));
  std::istringstream lines(d.output);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count)
    EXPECT_EQ(line.substr(0, 4), "ok  ") << line;
  EXPECT_EQ(count, 7) << d.output;
  EXPECT_TRUE(std::regex_search(d.checks.at("device-host").subject,
                                std::regex("served by tulmex-devsim \\(pid [0-9]+, uid " +
                                           std::to_string(geteuid()) + "\\)")))
      << d.checks.at("device-host").subject;
  EXPECT_NE(d.checks.at("runtime-folder").subject.find("from TULMEX_ROOT"), std::string::npos);
  EXPECT_NE(d.checks.at("device").subject.find("vid_7a11&pid_0300"), std::string::npos);
  // No such USB device on the made-up machine: the node and interface checks do not apply.
  for (const char* check : {"device-node", "interface"}) {
    EXPECT_EQ(d.checks.at(check).applicable, "false") << check;
    EXPECT_NE(d.checks.at(check).subject.find("not applicable"), std::string::npos);
  }
  EXPECT_EQ(devsim.Stop(), 0);
}

// The setups around the device host and the modules: each names its fault in one check, with
// the fix for it, and the exit code says a check failed.
TEST(DoctorTest, EachBrokenHostSideSetupIsNamedWithItsFix) {
  TempFolder empty_modules;
  TempFolder bad_modules;
  Write(bad_modules.path() + "/libmorlept.so", "not a shared object\n");
  const struct {
    const char* name;
    std::function<void(const std::string& root)> setup;
    bool host;            // a simulator serves the folder
    std::string modules;  // TULMEX_MODULE_PATH
    std::vector<std::string> args;
    const char* check;
    const char* problem;  // a pattern (<EMPTY>: the empty module folder)
    const char* fix;      // a pattern (<ROOT>: the folder; <MODULES>: the build's resolver folder)
  } cases[] = {
      {"folder open to others",
       [](const std::string& r) { chmod(r.c_str(), 0755); },
       false,
       TULMEX_MODULE_DIR,
       {},
       "runtime-folder",
       "mode 0755 lets other users in",
       "^chmod 700 <ROOT>$"},
      {"no host",
       nullptr,
       false,
       TULMEX_MODULE_DIR,
       {},
       "device-host",
       "no device host: the socket is not there",
       "tulmex-devsim --root <ROOT> &"},
      {"a socket nobody serves",
       [](const std::string& r) { LeaveSocket(r + "/devhost"); },
       false,
       TULMEX_MODULE_DIR,
       {},
       "device-host",
       "nobody serves the socket",
       "tulmex-devsim --root <ROOT> &"},
      {"no module",
       nullptr,
       true,
       empty_modules.path(),
       {},
       "modules",
       "^not found: no libmorlept\\.so among the modules loaded, in TULMEX_MODULE_PATH "
       "\\(<EMPTY>\\), "
       "in the install's module folder \\(.+\\) or on the system loader's search",
       "^export TULMEX_MODULE_PATH=<MODULES>$"},
      {"a module that does not load",
       nullptr,
       true,
       bad_modules.path(),
       {},
       "modules",
       "libmorlept.so does not load",
       "TULMEX_MODULE_PATH="},
      {"a module without its export",
       nullptr,
       true,
       DOCTOR_NO_EXPORT_DIR,
       {},
       "modules",
       "no export Control",
       "^export TULMEX_MODULE_PATH="},
      {"no device",
       nullptr,
       true,
       TULMEX_MODULE_DIR,
       {"--match", "MDL:NONE"},
       "device",
       "the host serves no such device",
       "tulmex-devsim --root <ROOT> --plug usb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder root;
    if (c.setup) c.setup(root.path());
    systest::DevsimProcess devsim;
    if (c.host) {
      ASSERT_TRUE(devsim.Start(TULMEX_DEVSIM, root.path(), {}));
    }
    FakeMachine machine;
    std::vector<std::string> args = machine.Options(true);
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Doctor d = RunDoctor(root.path(), args, {{"TULMEX_MODULE_PATH", c.modules}});
    EXPECT_EQ(d.code, 1) << d.output;
    EXPECT_EQ(d.result, "fail");
    const Seen& seen = d.checks.at(c.check);
    EXPECT_EQ(seen.status, "fail") << d.output;
    const std::string problem =
        std::regex_replace(c.problem, std::regex("<EMPTY>"), empty_modules.path());
    EXPECT_TRUE(std::regex_search(seen.problem, std::regex(problem))) << seen.problem;
    const std::string fix =
        std::regex_replace(std::regex_replace(c.fix, std::regex("<ROOT>"), root.path()),
                           std::regex("<MODULES>"), fs::canonical(TULMEX_MODULE_DIR).string());
    EXPECT_TRUE(std::regex_search(seen.fix, std::regex(fix))) << seen.fix;
    // The text form says the same on the check's line.
    EXPECT_NE(d.output.find("FAIL  " + seen.subject + ": " + seen.problem + "; fix: " + seen.fix),
              std::string::npos)
        << d.output;
    // Every other check of the host side is not failed by this fault.
    for (const char* other : {"runtime-folder", "device-host", "modules"})
      if (std::string(other) != c.check && c.check != std::string("runtime-folder"))
        EXPECT_NE(d.checks.at(other).status, "fail") << other << ": " << d.output;
    devsim.Stop();
  }
}

// The device's node and who holds the device, on a made-up machine with the device plugged in.
TEST(DoctorTest, NodeAccessAndHoldersOfAPluggedInDevice) {
  const struct {
    const char* name;
    std::function<void(FakeMachine&, const std::string& node)> setup;
    mode_t mode;
    const char* check;
    const char* status;
    const char* problem;  // a pattern; "" for none
    const char* fix;      // a pattern; "" for none
  } cases[] = {
      {"no access, no rule", nullptr, 0600, "device-node", "fail",
       "not readable and writable by uid 65534 .*mode 0600.*70-tulmex.rules is not installed",
       "^sudo cp .*/70-tulmex.rules /etc/udev/rules.d/ && sudo udevadm control --reload && sudo "
       "udevadm trigger$"},
      {"no access, the rule installed", [](FakeMachine& m, const std::string&) { m.InstallRule(); },
       0664, "device-node", "fail", "rules/70-tulmex.rules is installed but not applied",
       "^sudo udevadm control --reload && sudo udevadm trigger"},
      {"access for everyone, no rule", nullptr, 0666, "device-node", "warn",
       "70-tulmex.rules is not installed", "udevadm trigger$"},
      {"access for everyone and the rule",
       [](FakeMachine& m, const std::string&) { m.InstallRule(); }, 0666, "device-node", "ok", "",
       ""},
      {"access through the access list (uaccess)",
       [](FakeMachine& m, const std::string& node) {
         m.InstallRule();
         GiveAccessList(node, kNobody, ACL_READ | ACL_WRITE, ACL_READ | ACL_WRITE);
       },
       0600, "device-node", "ok", "", ""},
      {"the access list's mask takes the write away",
       [](FakeMachine& m, const std::string& node) {
         m.InstallRule();
         GiveAccessList(node, kNobody, ACL_READ | ACL_WRITE, ACL_READ);
       },
       0600, "device-node", "fail", "not readable and writable by uid 65534", "udevadm"},
      {"usblp bound", [](FakeMachine& m, const std::string&) { m.BindUsblp(); }, 0666, "interface",
       "warn", "usblp driver is bound to the printer interface 1-2:1.0",
       "^echo 1-2:1.0 \\| sudo tee /sys/bus/usb/drivers/usblp/unbind$"},
      {"a spooler's backend holds the node",
       [](FakeMachine& m, const std::string& node) { m.Run(4242, "usb", node); }, 0666, "interface",
       "fail", "held by pid 4242 \\(usb\\)", "systemctl stop cups"},
      {"a program holds usblp's node",
       [](FakeMachine& m, const std::string&) {
         m.BindUsblp();
         m.Run(4243, "lpscan", m.Path("dev/usb/lp0"));
       },
       0666, "interface", "fail", "held by pid 4243 \\(lpscan\\)", "kill 4243"},
      {"a process with other files open holds nothing",
       [](FakeMachine& m, const std::string&) { m.Run(4244, "usb", m.Path("dev/null")); }, 0666,
       "interface", "ok", "", ""},
      {"ipp-usb runs", [](FakeMachine& m, const std::string&) { m.Run(4245, "ipp-usb"); }, 0666,
       "interface", "warn", "ipp-usb runs \\(pid 4245\\)", "^sudo systemctl stop ipp-usb$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder root;
    FakeMachine machine;
    const std::string node = machine.PlugDevice(c.mode);
    if (c.setup) c.setup(machine, node);
    std::vector<std::string> args = machine.Options();
    args.insert(args.end(), {"--uid", std::to_string(kNobody)});
    const Doctor d = RunDoctor(root.path(), args, {{"TULMEX_MODULE_PATH", TULMEX_MODULE_DIR}});
    const Seen& seen = d.checks.at(c.check);
    EXPECT_EQ(seen.status, c.status) << d.output;
    EXPECT_EQ(seen.applicable, "true");
    EXPECT_NE(seen.subject.find("7a11:0300"), std::string::npos) << seen.subject;
    if (*c.problem == '\0') EXPECT_EQ(seen.problem, "");
    EXPECT_TRUE(std::regex_search(seen.problem, std::regex(c.problem))) << seen.problem;
    if (*c.fix == '\0') EXPECT_EQ(seen.fix, "");
    EXPECT_TRUE(std::regex_search(seen.fix, std::regex(c.fix))) << seen.fix;
  }
}

TEST(DoctorTest, WarningsAloneLeaveTheExitCodeAtZero) {
  TempFolder root;
  FakeMachine machine;
  const std::string node = machine.PlugDevice(0666);
  machine.BindUsblp();
  systest::DevsimProcess devsim;
  ASSERT_TRUE(devsim.Start(TULMEX_DEVSIM, root.path(), {}));
  const Doctor d = RunDoctor(root.path(), machine.Options(),
                             {{"TULMEX_MODULE_PATH", std::string(TULMEX_MODULE_DIR)}});
  EXPECT_EQ(d.code, 0) << d.output;
  EXPECT_EQ(d.result, "warn");
  EXPECT_NE(d.output.find("\nwarn  "), std::string::npos) << d.output;
  EXPECT_EQ(devsim.Stop(), 0);
}

}  // namespace
