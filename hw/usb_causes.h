// Why the system refuses the host a USB device, where the system tells: the node's permission
// against the host's user, the kernel driver bound to an interface (usbfs names it), the
// processes that have the node open.
#ifndef TULMEX_HW_USB_CAUSES_H
#define TULMEX_HW_USB_CAUSES_H

#include <string>

namespace tmx::hw {

// The usbfs node of a device: "/dev/bus/usb/BBB/AAA".
std::string UsbNode(unsigned bus, unsigned address);

// "permission denied on NODE (mode 0600, owner uid 0, group gid 0; this host runs as uid U)".
std::string AccessCause(const std::string& node);

// The name of the kernel driver bound to the interface ("usblp", or "usbfs" for a program's
// claim); "" when none is or the system does not say.
std::string KernelDriverOf(const std::string& node, int interface);

// Who claimed an interface that the system says is busy: "claimed by pid P (NAME)" for a
// process that has the node open, else "claimed by another program" and what was looked at.
std::string ClaimHolderCause(const std::string& node);

}  // namespace tmx::hw

#endif  // TULMEX_HW_USB_CAUSES_H
