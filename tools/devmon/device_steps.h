// The steps of devmon device, and the device a command looks for.
#ifndef TULMEX_TOOLS_DEVMON_DEVICE_STEPS_H
#define TULMEX_TOOLS_DEVMON_DEVICE_STEPS_H

#include <cstdint>
#include <string>
#include <vector>

// Only pointers and references to the parser's types appear here: the files that use the parser
// include it themselves, the others compile without it.
namespace CLI {
class App;
class ParseError;
}  // namespace CLI

namespace devmon {

// The largest read or control output a step asks for.
constexpr uint32_t kMaxRead = 1 << 20;

// What DeviceCheck and DeviceOpen find the device by.
struct DeviceTarget {
  std::string match = "MDL:TX-300";
  uint32_t vendor_id = 0x7A11, product_id = 0x0300;
  bool usb_only = false;
};
// --match, --vid and --pid on `app`; the ids are left as text for the command to convert.
void AddDeviceTargetOptions(CLI::App* app, DeviceTarget* target, std::string* vid,
                            std::string* pid);

// One step: its name and its values (open: a kind, b pipes; read: a count; close: a pipes;
// timeout: a ms; hold: a ms; ioctl: a code, bytes in, b out size; write: bytes).
struct Step {
  std::string name;
  uint32_t a = 0, b = 0;
  std::vector<uint8_t> bytes;
};

// The steps of these words ("open", "2", "3", "write", "\x1b@", ...; ";" may stand between
// steps). False with *error, before anything is run, when a word is not understood.
bool ParseSteps(const std::vector<std::string>& words, std::vector<Step>* steps,
                std::string* error);
// The words of a --steps text: split at blanks, with ';' a word of its own.
std::vector<std::string> SplitSteps(const std::string& text);
// What this process's steps have opened, and the waits of its transfers as the library keeps
// them. The library's connection is the process's own, so the steps of one devmon run are all
// that change it: a transfer or control request on an open connection that fails leaves its
// code, without one the calls set none.
struct Connection {
  bool open = false;
  uint32_t pipes = 0;            // the pipe set of the open
  uint32_t usb_wait_ms = 7000;   // a USB transfer's wait, before 2000 ms more and a cancel
  uint32_t parallel_ms = 15000;  // the parallel port's time-outs, which each open sets
};

// Calls the library for the step, prints its result, as a line of text or as one JSON object,
// and keeps *connection up to date; false when it failed, with a line on stderr for `command`
// that names the code the call left (or says why it left none), or, for a hold, when a stop was
// asked for.
bool RunStep(const Step& step, const DeviceTarget& target, const char* command,
             Connection* connection, bool json = false);
// Closes what *connection has open (the cleanup of a job that ends early), printing the close.
void CloseConnection(const DeviceTarget& target, const char* command, Connection* connection,
                     bool json = false);
// True for a step that finds the USB device through the resolver module: the check, and an open
// of the USB driver pipes.
bool NeedsResolver(const Step& step);

}  // namespace devmon

#endif  // TULMEX_TOOLS_DEVMON_DEVICE_STEPS_H
