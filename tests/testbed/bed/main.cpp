// tulmex-testbed: runs a command with an emulated USB multifunction device and an emulated
// parallel port under umockdev, and serves a control channel to change faults, unplug and replug
// the devices, and read back what they saw while the command runs.

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "bed.h"
#include "child.h"
#include "control_server.h"
#include "event_log.h"
#include "testbed/control_link.h"

#ifndef TULMEX_UMOCKDEV_PRELOAD
#define TULMEX_UMOCKDEV_PRELOAD "libumockdev-preload.so.0"
#endif
#ifndef TULMEX_TESTBED_VERSION
#define TULMEX_TESTBED_VERSION "0"
#endif

namespace {

using testbed::Device;

constexpr int kUsage = 2;
constexpr int kSetup = 3;

const char* kExitCodes =
    R"(Exit status: the command's own; 128 + N when signal N ended it; 127 when it could
not be started; 2 for a usage error; 3 when the testbed could not be set up. With --send:
0 when the testbed answered ok, 1 when it answered an error, 3 when no testbed answered.)";

bool ParseId(const std::string& text, uint16_t* value) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, 16);
  if (text.empty() || *end != '\0' || v > 0xFFFF) return false;
  *value = static_cast<uint16_t>(v);
  return true;
}

int Usage(const std::string& text) {
  std::fprintf(stderr, "tulmex-testbed: %s (see --help)\n", text.c_str());
  return kUsage;
}

int Send(const std::string& path, const std::string& line) {
  if (path.empty()) {
    std::fprintf(stderr,
                 "tulmex-testbed: no control socket: give --control PATH or run under a testbed "
                 "(%s)\n",
                 testbed::kControlVariable);
    return kSetup;
  }
  std::string lines, error;
  const int result = testbed::SendCommand(path, line, &lines, &error);
  std::fputs(lines.c_str(), stdout);
  if (result != 0) std::fprintf(stderr, "tulmex-testbed: %s\n", error.c_str());
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Runs COMMAND with an emulated USB multifunction device (printer and still-image "
      "interfaces) and an emulated parallel port with an IEEE 1284 device under umockdev, so "
      "that real libusb and ppdev code can be tested without hardware.\n\n"
      "The command finds the control socket in $TULMEX_TESTBED_CONTROL and the testbed's folder "
      "in $TULMEX_TESTBED_ROOT. Control commands (one line each; also with --send):\n"
      "  ping | fault usb|parport NAME on|off | usblp usb on|off | device-id usb|parport TEXT |\n"
      "  status usb|parport HEX | unplug usb|parport | replug usb|parport |\n"
      "  node usb|parport | log usb|parport | stats usb|parport | clear usb|parport\n"
      "Faults: busy, access, endless-id, bad-id, and stall (usb) or refuse (parport).",
      "tulmex-testbed"};
  app.set_version_flag("--version", "tulmex-testbed " TULMEX_TESTBED_VERSION);
  app.footer(kExitCodes);

  bool usb = false, parallel = false, verbose = false;
  std::string vid = "7a11", pid = "0300", device_id, status = "1b2a000801010000";
  std::string id_length = "big", id_index = "interface-alt", control,
              preload = TULMEX_UMOCKDEV_PRELOAD;
  std::string send;
  std::vector<std::string> faults, command;
  bool usblp = false;
  int bus = 1, address = 2;
  app.add_flag("--usb", usb, "Emulate the USB device (with neither --usb nor --parallel: both)");
  app.add_flag("--parallel", parallel, "Emulate the parallel port /dev/parport0");
  app.add_option("--vid", vid, "The USB vendor id, hex (default 7a11)");
  app.add_option("--pid", pid, "The USB product id, hex (default 0300)");
  app.add_option("--device-id", device_id,
                 "The IEEE 1284 device ID text of both devices (default "
                 "MFG:Sim;CMD:RAW;MDL:TX-300;CLS:PRINTER;)");
  app.add_option("--status", status,
                 "The status reply, hex, at most 8 bytes (default 1b2a000801010000)");
  app.add_option("--id-length", id_length,
                 "How the device ID's length field is sent: big (the standard) or little")
      ->check(CLI::IsMember({"big", "little"}));
  app.add_option("--id-index", id_index,
                 "The USB device ID request's wIndex the device answers: interface-alt "
                 "((interface << 8) | alternate), interface, or any")
      ->check(CLI::IsMember({"interface-alt", "interface", "any"}));
  app.add_flag("--usblp", usblp,
               "The printer interface starts bound to the kernel's printer driver, so a claim "
               "needs a detach first");
  app.add_option("--bus", bus, "The USB bus number (default 1)")->check(CLI::Range(1, 127));
  app.add_option("--address", address, "The USB device's first address (default 2)")
      ->check(CLI::Range(1, 127));
  app.add_option("--fault", faults,
                 "A fault from the start, DEVICE:NAME (usb:stall, parport:busy ...)");
  app.add_option("--control", control,
                 "The control socket's path (default: in the testbed's private folder)");
  app.add_option("--preload", preload,
                 "The umockdev preload library (default " TULMEX_UMOCKDEV_PRELOAD ")");
  app.add_flag("-v,--verbose", verbose, "Print every ioctl the devices answer on stderr");
  app.add_option("--send", send,
                 "Send one control command to a running testbed (--control PATH, else "
                 "$TULMEX_TESTBED_CONTROL), print its reply, and exit");
  app.add_option("command", command, "The command to run under the testbed, after --");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return Usage(e.what());
  }

  if (!send.empty()) {
    if (!command.empty()) return Usage("--send takes no command");
    if (control.empty()) {
      const char* env = std::getenv(testbed::kControlVariable);
      control = env != nullptr ? env : "";
    }
    return Send(control, send);
  }
  if (command.empty())
    return Usage("no command to run: tulmex-testbed [OPTIONS] -- COMMAND [ARG...]");

  testbed::BedOptions options;
  options.usb = usb || !parallel;
  options.parallel = parallel || !usb;
  options.bus = bus;
  options.address = address;
  options.verbose = verbose;
  testbed::UsbSettings& u = options.usb_settings;
  testbed::ParportSettings& p = options.parport_settings;
  if (!ParseId(vid, &u.identity.vendor_id)) return Usage("--vid needs 1 to 4 hex digits: " + vid);
  if (!ParseId(pid, &u.identity.product_id)) return Usage("--pid needs 1 to 4 hex digits: " + pid);
  std::string status_bytes;
  if (!testbed::ParseHex(status, &status_bytes) || status_bytes.size() > 8)
    return Usage("--status needs at most 8 bytes in hex: " + status);
  u.status_reply = p.status_reply = status_bytes;
  if (!device_id.empty()) u.device_id = p.device_id = device_id;
  u.framing = p.framing =
      id_length == "little" ? testbed::IdFraming::kLittleEndian : testbed::IdFraming::kBigEndian;
  u.id_index = id_index == "interface" ? testbed::IdIndex::kInterface
               : id_index == "any"     ? testbed::IdIndex::kAny
                                       : testbed::IdIndex::kInterfaceAlternate;
  u.usblp = usblp;
  if (preload.find('/') != std::string::npos && access(preload.c_str(), R_OK) != 0) {
    std::fprintf(stderr,
                 "tulmex-testbed: the umockdev preload library %s is missing: install umockdev "
                 "or give --preload PATH\n",
                 preload.c_str());
    return kSetup;
  }

  // umockdev's own calls in this process (the uevents of a plug-in and an unplug) look the
  // devices up through the preload library too, so the testbed runs under it as well.
  if (std::getenv(testbed::kPreloadedVariable) == nullptr) {
    const char* old = std::getenv("LD_PRELOAD");
    const std::string both = old != nullptr && *old != '\0' ? preload + ":" + old : preload;
    setenv("LD_PRELOAD", both.c_str(), 1);
    setenv(testbed::kPreloadedVariable, "1", 1);
    execv("/proc/self/exe", argv);
    std::fprintf(stderr,
                 "tulmex-testbed: could not run itself under the umockdev preload library: %s\n",
                 std::strerror(errno));
    return kSetup;
  }

  testbed::Bed bed;
  std::string error;
  if (!bed.Start(options, &error)) {
    std::fprintf(stderr, "tulmex-testbed: %s\n", error.c_str());
    return kSetup;
  }
  for (const std::string& fault : faults) {
    const size_t colon = fault.find(':');
    const std::string which = fault.substr(0, colon);
    const std::string name = colon == std::string::npos ? "" : fault.substr(colon + 1);
    const bool known_device = which == "usb" || which == "parport";
    const Device device = which == "usb" ? Device::kUsb : Device::kParport;
    if (!known_device || !bed.Has(device))
      return Usage("--fault needs DEVICE:NAME of a device here: " + fault);
    if (!bed.SetFault(device, name, true, &error)) return Usage("--fault " + fault + ": " + error);
  }

  testbed::ControlServer server;
  if (control.empty()) control = bed.Root() + "/control";
  if (!server.Start(control, &bed, &error)) {
    std::fprintf(stderr, "tulmex-testbed: %s\n", error.c_str());
    return kSetup;
  }
  testbed::ChildOptions child;
  child.argv = command;
  child.preload = preload;
  child.control_path = control;
  child.root = bed.Root();
  const int result = testbed::RunChild(child, &error);
  if (!error.empty()) std::fprintf(stderr, "tulmex-testbed: %s\n", error.c_str());
  server.Stop();
  return result;
}
