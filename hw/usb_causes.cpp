#include "hw/usb_causes.h"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "devhost/node_holders.h"

namespace tmx::hw {

std::string UsbNode(unsigned bus, unsigned address) {
  char node[32];
  std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", bus, address);
  return node;
}

std::string AccessCause(const std::string& node) {
  std::string cause = "permission denied on " + node;
  struct stat st {};
  if (stat(node.c_str(), &st) == 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    cause += std::string(" (mode ") + mode + ", owner uid " + std::to_string(st.st_uid) +
             ", group gid " + std::to_string(st.st_gid) + "; this host runs as uid " +
             std::to_string(geteuid()) + ")";
  }
  return cause;
}

std::string KernelDriverOf(const std::string& node, int interface) {
  const int fd = open(node.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  usbdevfs_getdriver get{};
  get.interface = static_cast<unsigned>(interface);
  const bool named = ioctl(fd, USBDEVFS_GETDRIVER, &get) == 0;
  close(fd);
  if (!named) return std::string();
  get.driver[sizeof get.driver - 1] = '\0';
  return get.driver;
}

std::string ClaimHolderCause(const std::string& node) {
  const std::vector<devhost::NodeHolder> holders =
      devhost::NodeHolders({node}, "/proc", {getpid()});
  if (holders.empty())
    return "claimed by another program (no process that this host may look at has " + node +
           " open)";
  const devhost::NodeHolder& h = holders.front();
  return "claimed by pid " + std::to_string(h.pid) + " (" + (h.name.empty() ? "?" : h.name) + ")";
}

}  // namespace tmx::hw
