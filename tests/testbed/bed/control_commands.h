// The control channel's commands: one line in, the reply's lines out. A reply is zero or more
// data lines, each starting "- ", then "ok" or "error TEXT".
//
//   ping
//   fault usb|parport NAME on|off     NAME: busy access endless-id bad-id stall (usb),
//                                     busy access endless-id bad-id refuse (parport)
//   device-id usb|parport TEXT        the IEEE 1284 device ID from now on (rest of the line)
//   status usb|parport HEX            the status reply from now on (at most 8 bytes)
//   unplug usb|parport                the device goes away (uevent "remove")
//   replug usb|parport                and comes back (a USB device at the next address)
//   node usb|parport                  the device node now
//   log usb|parport                   what the device saw, one event a line
//   stats usb|parport                 the device's counters, "NAME VALUE" a line
//   clear usb|parport                 forget the log and the counters
#pragma once

#include <string>
#include <vector>

namespace testbed {

class Bed;

struct Reply {
  std::vector<std::string> lines;  // the data lines, without their "- "
  std::string error;               // empty: "ok"
};

Reply RunCommand(Bed* bed, const std::string& line);
std::string FormatReply(const Reply& reply);

}  // namespace testbed
