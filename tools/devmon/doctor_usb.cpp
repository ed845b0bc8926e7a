// The doctor's checks of the machine's own USB devices: the device node's access for the host's
// user and the udev rule that gives it, and another driver or program that holds the device.
#include <grp.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "doctor.h"

namespace fs = std::filesystem;

namespace devmon {
namespace {

// The rule tulmex-devhost installs, and where an install of this devmon puts it.
constexpr const char* kRuleInstalled = DEVMON_UDEV_RULE;

std::string RuleName() { return fs::path(kRuleInstalled).filename().string(); }

std::string ReadLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// A USB device of the machine as sysfs shows it.
struct UsbDevice {
  std::string name;  // sysfs name, "1-2"
  fs::path sys;      // its sysfs folder
  std::string node;  // <dev>/bus/usb/BBB/DDD
};

std::vector<UsbDevice> MatchingDevices(const DoctorOptions& o) {
  std::vector<UsbDevice> found;
  std::error_code ec;
  for (const fs::directory_entry& e :
       fs::directory_iterator(o.places.sys + "/bus/usb/devices", ec)) {
    const fs::path& dir = e.path();
    const std::string vendor = ReadLine(dir / "idVendor"), product = ReadLine(dir / "idProduct");
    if (vendor.empty() || product.empty()) continue;  // an interface, not a device
    if (std::strtoul(vendor.c_str(), nullptr, 16) != o.target.vendor_id ||
        std::strtoul(product.c_str(), nullptr, 16) != o.target.product_id)
      continue;
    char node[32];
    std::snprintf(node, sizeof node, "/bus/usb/%03lu/%03lu",
                  std::strtoul(ReadLine(dir / "busnum").c_str(), nullptr, 10),
                  std::strtoul(ReadLine(dir / "devnum").c_str(), nullptr, 10));
    found.push_back({dir.filename().string(), dir, o.places.dev + node});
  }
  return found;
}

// The uid whose access counts: the one asked for, else the host's, else this user's.
uid_t UserOf(const DoctorOptions& o, const HostSeen& host) {
  if (o.user != static_cast<uid_t>(-1)) return o.user;
  if (host.uid != static_cast<uid_t>(-1)) return host.uid;
  return geteuid();
}

std::vector<gid_t> GroupsOf(uid_t uid) {
  const passwd* pw = getpwuid(uid);
  if (pw == nullptr) return {};
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  if (getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count));
    getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &count);
  }
  groups.resize(static_cast<size_t>(count));
  return groups;
}

// Read and write (6) in a permission triple.
bool ReadWrite(unsigned perm) { return (perm & 6) == 6; }

// Whether `uid` may read and write the file, by its owner, group, mode and access control list
// (which udev's uaccess tag adds for the user at the seat). Root's bypass is not counted: a node
// only root reaches is one the rule did not open.
bool MayReadWrite(const std::string& path, const struct stat& st, uid_t uid) {
  if (st.st_uid == uid) return ReadWrite((st.st_mode >> 6) & 7);
  const std::vector<gid_t> groups = GroupsOf(uid);
  auto member = [&groups](gid_t gid) {
    for (gid_t g : groups)
      if (g == gid) return true;
    return false;
  };
  // The access list in the kernel's form (little-endian, as on every machine this runs on).
  unsigned char acl[1024];
  const ssize_t size = getxattr(path.c_str(), "system.posix_acl_access", acl, sizeof acl);
  if (size >= static_cast<ssize_t>(sizeof(posix_acl_xattr_header))) {
    unsigned mask = 7;
    bool named_user = false, user_ok = false, group_ok = false;
    for (size_t at = sizeof(posix_acl_xattr_header);
         at + sizeof(posix_acl_xattr_entry) <= static_cast<size_t>(size);
         at += sizeof(posix_acl_xattr_entry)) {
      posix_acl_xattr_entry e{};
      std::memcpy(&e, acl + at, sizeof e);
      if (e.e_tag == ACL_MASK) mask = e.e_perm;
      if (e.e_tag == ACL_USER && e.e_id == uid) {
        named_user = true;
        user_ok = ReadWrite(e.e_perm);
      }
      if ((e.e_tag == ACL_GROUP_OBJ && member(st.st_gid)) ||
          (e.e_tag == ACL_GROUP && member(e.e_id)))
        group_ok = group_ok || ReadWrite(e.e_perm);
    }
    // The mask bounds named users and every group; read the entries again under it.
    if (named_user) return user_ok && ReadWrite(mask);
    if (group_ok && ReadWrite(mask)) return true;
  } else if (member(st.st_gid) && ReadWrite((st.st_mode >> 3) & 7)) {
    return true;
  }
  return ReadWrite(st.st_mode & 7);
}

std::string RuleFound(const SystemPlaces& places) {
  std::error_code ec;
  for (const std::string& folder : places.udev_rules) {
    const fs::path rule = fs::path(folder) / RuleName();
    if (fs::exists(rule, ec)) return rule.string();
  }
  return "";
}

Finding NotApplicable(const std::string& check, const DoctorOptions& o) {
  Finding f{check, Verdict::kOk,
            "USB device " + IdsText(o.target) +
                ": not applicable, no such device on this machine (" + o.places.sys +
                "/bus/usb/devices)"};
  f.applicable = false;
  return f;
}

std::vector<pid_t> ProcessesNamed(const std::string& wanted, const SystemPlaces& places) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const fs::directory_entry& p : fs::directory_iterator(places.proc, ec)) {
    const std::string name = p.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (ProcessName(places.proc, pid) == wanted) found.push_back(pid);
  }
  return found;
}

// What ends a holder of the device, by its name.
std::string EndHolder(pid_t pid, const std::string& name) {
  if (name == "usb" || name.rfind("cups", 0) == 0)
    return "a print spooler's backend: let its job end, or cancel it (cancel -a), or sudo "
           "systemctl stop cups";
  if (name == "ipp-usb") return "sudo systemctl stop ipp-usb";
  return "end it (kill " + std::to_string(pid) + ") or stop the program that started it";
}

}  // namespace

Finding CheckDeviceNodes(const DoctorOptions& o, const HostSeen& host) {
  const std::vector<UsbDevice> devices = MatchingDevices(o);
  if (devices.empty()) return NotApplicable("device-node", o);
  const uid_t uid = UserOf(o, host);
  const std::string rule = RuleFound(o.places);
  const std::string install_rule =
      std::string("sudo cp ") + kRuleInstalled + " /etc/udev/rules.d/ && ";
  const std::string apply = "sudo udevadm control --reload && sudo udevadm trigger";
  Finding f{"device-node", Verdict::kOk, ""};
  for (const UsbDevice& d : devices) {
    struct stat st {};
    const std::string subject = "device node " + d.node + " of USB device " + IdsText(o.target);
    if (f.subject.empty()) f.subject = subject;
    if (stat(d.node.c_str(), &st) != 0) {
      return {"device-node", Verdict::kFail, subject, "the node is not there",
              "sudo udevadm trigger (udev makes the node), or plug the device in again"};
    }
    const std::string how = " (mode " + ModeText(st.st_mode) + ", owner uid " +
                            std::to_string(st.st_uid) + ", group " + std::to_string(st.st_gid) +
                            ")";
    if (!MayReadWrite(d.node, st, uid)) {
      const std::string who = "not readable and writable by uid " + std::to_string(uid) +
                              (host.serves ? " (the host's user)" : "") + how;
      if (rule.empty())
        return {"device-node", Verdict::kFail, subject,
                who + "; the udev rule " + RuleName() + " is not installed", install_rule + apply};
      std::string problem = who;
      problem += "; the udev rule " + rule + " is installed but not applied to it";
      return {"device-node", Verdict::kFail, subject, problem,
              apply + " (then unplug the device and plug it in again)"};
    }
    if (rule.empty()) {
      f.verdict = Verdict::kWarn;
      f.subject = subject + how;
      f.problem = "readable and writable now, but the udev rule " + RuleName() +
                  " is not installed: the access may go when the device is plugged in again";
      f.fix = install_rule + apply;
    }
  }
  if (f.verdict == Verdict::kOk)
    f.subject += " readable and writable by uid " + std::to_string(uid) + " (rule " + rule + ")";
  return f;
}

Finding CheckHolders(const DoctorOptions& o, const HostSeen& host) {
  const std::vector<UsbDevice> devices = MatchingDevices(o);
  if (devices.empty()) return NotApplicable("interface", o);
  Finding f{"interface", Verdict::kOk, "the interfaces of USB device " + IdsText(o.target)};
  std::vector<std::string> nodes;
  std::string bound;  // the printer interfaces the kernel's usblp has
  std::error_code ec;
  for (const UsbDevice& d : devices) {
    nodes.push_back(d.node);
    for (const fs::directory_entry& e : fs::directory_iterator(d.sys.parent_path(), ec)) {
      const std::string name = e.path().filename().string();
      if (name.rfind(d.name + ":", 0) != 0) continue;
      if (ReadLine(e.path() / "bInterfaceClass") != "07") continue;
      std::error_code link_ec;
      if (fs::read_symlink(e.path() / "driver", link_ec).filename() != "usblp") continue;
      bound += (bound.empty() ? "" : " ") + name;
      // usblp's own node, which a spooler may hold instead of the bus node.
      for (const fs::directory_entry& lp : fs::directory_iterator(e.path() / "usbmisc", link_ec))
        nodes.push_back(o.places.dev + "/usb/" + lp.path().filename().string());
    }
  }
  const auto holders = tmx::devhost::NodeHolders(nodes, o.places.proc, {host.pid, getpid()});
  if (!holders.empty()) {
    const auto& [pid, name] = holders.front();
    f.verdict = Verdict::kFail;
    f.problem = "held by pid " + std::to_string(pid) + " (" + (name.empty() ? "?" : name) +
                "), so the host cannot claim it";
    f.fix = EndHolder(pid, name);
    return f;
  }
  const std::vector<pid_t> ipp = ProcessesNamed("ipp-usb", o.places);
  if (!ipp.empty()) {
    f.verdict = Verdict::kWarn;
    f.problem = "the IPP-over-USB daemon ipp-usb runs (pid " + std::to_string(ipp.front()) +
                ") and takes a printer's IPP interfaces when the device has them";
    f.fix = "sudo systemctl stop ipp-usb";
    return f;
  }
  if (!bound.empty()) {
    f.verdict = Verdict::kWarn;
    f.problem = "the kernel's usblp driver is bound to the printer interface " + bound +
                "; tulmex-devhost detaches it while a client has the device open, unless its "
                "configuration says keep-usblp = yes";
    f.fix = "echo " + bound + " | sudo tee /sys/bus/usb/drivers/usblp/unbind";
  }
  return f;
}

}  // namespace devmon
