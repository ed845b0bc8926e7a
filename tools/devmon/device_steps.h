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
// timeout: a ms; ioctl: a code, bytes in, b out size; write: bytes).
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
// Calls the library for the step and prints its result, as a line of text or as one JSON object;
// false when it failed, with a line on stderr for `command` that names the code the call left
// (or says why it left none).
bool RunStep(const Step& step, const DeviceTarget& target, const char* command, bool json = false);
// True for a step that finds the USB device through the resolver module: the check, and an open
// of the USB driver pipes.
bool NeedsResolver(const Step& step);

}  // namespace devmon

#endif  // TULMEX_TOOLS_DEVMON_DEVICE_STEPS_H
