// devmon doctor: what a working setup needs, looked at in order, each with what is wrong and the
// command that mends it.
#ifndef TULMEX_TOOLS_DEVMON_DOCTOR_H
#define TULMEX_TOOLS_DEVMON_DOCTOR_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "devhost/node_holders.h"
#include "device_steps.h"

namespace devmon {

enum class Verdict { kOk, kWarn, kFail };

struct Finding {
  Finding(std::string check_name, Verdict v, std::string what, std::string wrong = "",
          std::string mend = "")
      : check(std::move(check_name)),
        verdict(v),
        subject(std::move(what)),
        problem(std::move(wrong)),
        fix(std::move(mend)) {}

  std::string check;  // the check's name: runtime-folder, device-host, modules, device, ...
  Verdict verdict;
  std::string subject;     // what was looked at, as a person names it
  std::string problem;     // what is wrong; empty when nothing is
  std::string fix;         // the command that mends it; empty when there is none to give
  bool applicable = true;  // false: nothing of the kind is on this machine
};

// Where the system's own files are looked for; the tests put a made-up machine in a folder.
struct SystemPlaces {
  std::string sys = "/sys";
  std::string proc = "/proc";
  std::string dev = "/dev";
  // The folders udev reads rules from.
  std::vector<std::string> udev_rules = {"/etc/udev/rules.d", "/run/udev/rules.d",
                                         "/usr/lib/udev/rules.d", "/lib/udev/rules.d"};
};

struct DoctorOptions {
  SystemPlaces places;
  DeviceTarget target;                  // the device looked for
  uid_t user = static_cast<uid_t>(-1);  // whose access to a device node counts; -1: the host's
};

// What the host check found out, for the checks after it.
struct HostSeen {
  bool serves = false;
  pid_t pid = 0;  // 0: not known
  uid_t uid = static_cast<uid_t>(-1);
  std::string program;
};

// The checks on this side of the device host: the runtime folder, the host's socket and who
// serves it, the module search and the resolver, the device the host serves.
Finding CheckRuntimeFolderOf(const std::string& root);
Finding CheckDeviceHost(const std::string& root, const SystemPlaces& places, HostSeen* host);
Finding CheckResolverModule();
Finding CheckHostDevice(const std::string& root, const DoctorOptions& options,
                        const HostSeen& host);

// The checks of the machine's own USB devices with the options' ids: the device node's access
// and the udev rule; another driver or program holding the device.
Finding CheckDeviceNodes(const DoctorOptions& options, const HostSeen& host);
Finding CheckHolders(const DoctorOptions& options, const HostSeen& host);

// Who holds the port and whether that process still runs; a warning, with the release in its
// name, for a holder that is gone.
Finding CheckPortHolder();

// The name of the program with process id `pid` under `proc` ("" when not known).
using tmx::devhost::ProcessName;

// A file's permission bits, "0700".
std::string ModeText(mode_t mode);

// The device's ids as lsusb gives them, "7a11:0300".
std::string IdsText(const DeviceTarget& target);

// How to start a device host for `root`: the simulator, or the host of real devices.
std::string StartHostCommand(const std::string& root);

}  // namespace devmon

#endif  // TULMEX_TOOLS_DEVMON_DOCTOR_H
