// What devmon sees of a running setup without calling the library: the devices the device host
// serves, and who holds the port (the shared record and the contention driver); the record's
// other fields a command looks at are declared with the commands' shared calls.
#ifndef TULMEX_TOOLS_DEVMON_HOST_VIEW_H
#define TULMEX_TOOLS_DEVMON_HOST_VIEW_H

#include <cstdint>
#include <string>
#include <vector>

#include "devhost/machine.h"
#include "device_steps.h"
#include "json_writer.h"

namespace devmon {

// "usb-pipes", "still-image", "parallel".
const char* TransportName(tmx::devhost::Transport transport);
// True when the library would find `target` as this device: on USB by its ids and a device ID
// that holds the match text, on the parallel port by the match text alone.
bool Matches(const tmx::devhost::ListedDevice& device, const DeviceTarget& target);
// The device as a JSON object: transport, vendor_id, product_id (numbers, null on the parallel
// port), id ("7a11:0300"), path, device_id.
void WriteDevice(JsonWriter* json, const tmx::devhost::ListedDevice& device);

// A process the holders' board names as holding the port, by the record's owner.
struct HolderLook {
  long pid = 0;
  std::string command;        // the program's name as the process gave it
  uint8_t owner = 0;          // the code it took
  bool light_weight = false;  // taken with PortAcquire16 (freed by PortRelease16)
  int acquires = 0;           // its grants not given back
  std::string since;          // its first grant, ISO 8601 with the offset
  bool running = false;       // the process still runs
  bool pid_reused = false;    // gone, and its id is now another process's
  std::string release;        // the devmon command that frees the port in its name
};

// Who holds the port, as it stands.
struct PortLook {
  bool record_known = false;  // false: the record cannot be read (record_error says why)
  std::string record_error;
  uint8_t owner = 0;                       // the record's owner (m_portex)
  int32_t print_acquires = 0;              // full print acquires outstanding
  bool driver_in_use = false;              // this process's library uses the contention driver
  bool driver_known = false;               // its owner could be asked (driver_error says why not)
  std::string driver_owner, driver_error;  // as the driver names it: "NOT" for none
  // Who took the port, from the holders' board: those whose code still holds it.
  std::vector<HolderLook> holders;
  std::string holders_error;  // why the board could not be read; empty when there is none
  // Held by a client: an owner other than none and the monitor, a print acquire out, or a
  // driver owner other than none.
  bool Held() const;
};
PortLook LookAtPort();
// "pid 1234 (scanapp) took 32 (OWNER_SCAN) at 2027-01-03T08:45:18.250+00:00 and still runs" (or
// "and is gone", "and is gone: pid 1234 is now another process"); a light-weight holder's with
// "with PortAcquire16" after its code.
std::string HolderText(const HolderLook& holder);

}  // namespace devmon

#endif  // TULMEX_TOOLS_DEVMON_HOST_VIEW_H
