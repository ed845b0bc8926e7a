// Which processes have a device node open, as /proc tells it: what holds a USB device that the
// host cannot claim, for the host's log and for devmon doctor.
#ifndef TULMEX_DEVHOST_NODE_HOLDERS_H
#define TULMEX_DEVHOST_NODE_HOLDERS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace tmx::devhost {

struct NodeHolder {
  pid_t pid = 0;
  std::string name;  // the program's name, "" when not known
};

// The name of the program with process id `pid` under `proc` ("" when not known).
std::string ProcessName(const std::string& proc, pid_t pid);

// The processes under `proc` ("/proc") but those `passed_over` that have one of `nodes` open,
// by their open files; processes of other users are seen only with the right to look at them.
std::vector<NodeHolder> NodeHolders(const std::vector<std::string>& nodes, const std::string& proc,
                                    const std::vector<pid_t>& passed_over);

}  // namespace tmx::devhost

#endif  // TULMEX_DEVHOST_NODE_HOLDERS_H
