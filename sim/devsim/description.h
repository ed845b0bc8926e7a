// The description of a simulated machine, as the simulator's options give it, and the machine
// made from it.
#ifndef TULMEX_SIM_DEVSIM_DESCRIPTION_H
#define TULMEX_SIM_DEVSIM_DESCRIPTION_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devhost/contention_driver.h"
#include "devhost/machine.h"
#include "sim/parallel_port.h"
#include "sim/usb_device.h"

namespace tmx::sim {

// The product's device as the machine has it unless told otherwise: made-up ids, a match text
// found in its parallel device ID, and a status reply of the product's first reply kind.
constexpr uint16_t kDefaultVendorId = 0x7A11;
constexpr uint16_t kDefaultProductId = 0x0300;
constexpr const char* kDefaultMatch = "MDL:TX-300";
constexpr const char* kDefaultDeviceId = "MFG:Sim;CMD:RAW;MDL:TX-300;CLS:PRINTER;";
inline const std::string kDefaultStatus{"\x1b\x2a\x00\x08\x01\x01\x00\x00", 8};

// The printer on the parallel port.
struct ParallelDescription {
  bool lpt = true;  // reached as "LPT1" (the 9x family)
  bool ecp = true;  // reached through the ECP driver's device "\\.\Quendal1" (the NT family)
  // The ECP driver's device: "on" (there from the start) or "service" (it appears when the
  // Quendal service runs).
  std::string ecp_driver = "on";
  std::string device_id = kDefaultDeviceId;  // the IEEE 1284 device ID, bytes as sent
  // A status carried in a "DEVMON:" field added to the device ID (sim/devmon_id.h); "" for none.
  std::string devmon_status;
  std::string status = kDefaultStatus;  // the reply to a status read, at most 8 bytes
  bool refuse_status = false;           // status reads fail
  // Faults of the ECP driver.
  bool refuse_ecp_mode = false;     // mode 16
  bool refuse_nibble_mode = false;  // mode 0
  bool refuse_method_5 = false;
  bool refuse_method_0 = false;
  bool refuse_timeouts = false;    // IOCTL_SERIAL_SET_TIMEOUTS
  bool fail_id_size = false;       // IOCTL_PAR_QUERY_DEVICE_ID_SIZE fails
  std::optional<int32_t> id_size;  // the size the driver reports instead of the ID's length
};

// The device behind the product's USB driver: a control path, "\PIPE00" and "\PIPE01".
struct UsbDescription {
  bool present = true;
  uint16_t vendor_id = kDefaultVendorId, product_id = kDefaultProductId;
  std::string match = kDefaultMatch;    // the match text the resolver finds it by
  std::string path;                     // the driver path; empty: DefaultUsbPath(ids)
  std::string status = kDefaultStatus;  // the reply to IOCTL_USB_STATUS_QUERY, at most 8 bytes
  bool refuse_status = false;
  bool hold_status = false;     // status requests wait at the device until let through
  bool never_complete = false;  // every transfer starts and never ends (until cancelled)
  // What the device gives the reads after a write: "echo" (the bytes written), "fixed" (`reply`
  // after every write) or "none". Up to 1 MiB of it waits for the reads, the newest.
  std::string answer = "echo";
  std::string reply;
};

// A still-image device "\\.\USBSCAN<index>". It shares the USB device's data (what it was sent
// and what it answers) with the driver's pipes.
struct StillImageDescription {
  int index = 0;  // 0 to 126
  uint16_t vendor_id = kDefaultVendorId, product_id = kDefaultProductId;
  bool refuse_descriptor = false;
};

struct Description {
  // The port contention driver's device "\\.\VARNODC": "on" (there from the start), "off", or
  // "service" (it appears when the VARNOD service runs, as a kernel driver's device does).
  std::string contention_driver = "on";
  std::string system_directory = "C:\\WINDOWS\\system32";
  // Driver files that are missing, by service name ("Quendal", "VARNOD"); the others are present
  // under the system directory's Drivers folder.
  std::vector<std::string> missing_driver_files;
  // Services registered as an earlier installation left them: stopped, or running.
  std::vector<std::string> installed, running;
  // Services whose starts fail with a Win32 error code, and services that answer "start pending"
  // to this many interrogations after a start.
  std::map<std::string, uint32_t> fail_start;
  std::map<std::string, int> start_checks;
  // The manager refuses to open with this error (0: it opens).
  uint32_t deny_manager = 0;

  // The product's device on each transport.
  ParallelDescription parallel;
  UsbDescription usb;
  std::vector<StillImageDescription> still_images = {StillImageDescription{}};
};

// The driver file of a service under a system directory: DIR\Drivers\NAME.sys.
std::string DriverFile(const std::string& system_directory, const std::string& service);

// The driver path of a USB device when none is given: \\.\usb#vid_VVVV&pid_PPPP#sim.
std::string DefaultUsbPath(uint16_t vendor_id, uint16_t product_id);

// Bytes written as text: every character stands for itself except the escapes \\ (a backslash)
// and \xHH (the byte of two hexadecimal digits). False with *error for another escape.
bool ParseBytes(const std::string& text, std::string* bytes, std::string* error);
// A 16-bit id in hexadecimal, 1 to 4 digits, "0x" in front allowed.
bool ParseId(const std::string& text, uint16_t* id);
// A still-image device: INDEX, or INDEX:VID:PID (ids in hexadecimal). Without ids it has
// `vendor_id` and `product_id`.
bool ParseStillImage(const std::string& text, uint16_t vendor_id, uint16_t product_id,
                     StillImageDescription* device, std::string* error);

// The parts of a built machine that may change while it serves (sim/devsim/live_controls.h).
struct MachineParts {
  std::shared_ptr<ParallelPrinter> parallel;  // null without a printer on the port
  std::string device_id, devmon_status;       // the ID as described, and the status it carries
  std::shared_ptr<UsbPrinter> usb;            // null without a USB device
  std::string usb_control;                    // the driver's control path; "" without it
  bool usb_status_held = false;               // status requests on it wait (hold_status)
  std::vector<std::string> usb_paths;         // every path the USB device is reached at
  std::shared_ptr<devhost::ContentionDriver> contention;  // null without the driver
};

// Receives one line for every request that reaches a device, when the machine is traced.
using Trace = std::function<void(const std::string& line)>;

// Sets up `machine` as described. False with *error for a description that cannot be made. With
// a trace, every control request, read, write and time-out request that reaches a device gives
// one line:
//
//   trace PATH control CODE IN -> ok OUT | error E
//   trace PATH read SIZE -> ok DATA | error E | pending
//   trace PATH write DATA -> ok COUNT | error E | pending
//   trace PATH get-timeouts -> ok T1,T2,T3,T4,T5 | error E
//   trace PATH set-timeouts T1,T2,T3,T4,T5 -> ok | error E
//
// with CODE in 8 hexadecimal digits, byte strings in hexadecimal ("-" when empty) and numbers in
// decimal. The line is given before the request's answer leaves the machine. A request that
// never reaches a device (its handle's device was unplugged) gives none. `parts`, when given,
// receives the parts that may change while the machine serves.
bool BuildMachine(const Description& description, devhost::Machine& machine, std::string* error,
                  const Trace& trace = nullptr, MachineParts* parts = nullptr);

}  // namespace tmx::sim

#endif  // TULMEX_SIM_DEVSIM_DESCRIPTION_H
