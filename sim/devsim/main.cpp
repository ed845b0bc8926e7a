// tulmex-devsim: hosts one simulated machine for the processes of a runtime folder. It serves in
// the foreground, writes "ready SOCKET" on its output once clients may connect, and ends on
// SIGTERM or SIGINT, closing what its clients left open and removing its socket.
//
// Unless told otherwise the machine has the product's device on every transport: the printer on
// the parallel port ("LPT1" and the ECP driver "\\.\Quendal1"), the USB device behind the
// product's driver (found by the resolver module) and the still-image device "\\.\USBSCAN0",
// with the vendor id 7A11, the product id 0300 and the match text "MDL:TX-300".
//
// With --ask it asks the simulator that serves the folder a question, and with --set, --unplug
// or --plug it changes that simulator's machine while its clients run (live_controls.h); then
// it ends.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "sim/device_host.h"
#include "sim/devsim/description.h"
#include "sim/devsim/live_controls.h"
#include "sim/machine.h"

namespace {

// The library's runtime folder: TULMEX_ROOT, else $XDG_RUNTIME_DIR/tulmex, else /tmp/tulmex-UID.
std::string DefaultRoot() {
  const char* root = std::getenv("TULMEX_ROOT");
  if (root != nullptr && *root != '\0') return root;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime != '\0') return std::string(runtime) + "/tulmex";
  return "/tmp/tulmex-" + std::to_string(getuid());
}

// NAME=VALUE pairs of a repeated option into a map.
template <typename Value>
bool Pairs(const std::vector<std::string>& items, const char* option,
           std::map<std::string, Value>* out, std::string* error) {
  for (const std::string& item : items) {
    const size_t eq = item.find('=');
    char* end = nullptr;
    const long value = eq == std::string::npos ? -1 : std::strtol(item.c_str() + eq + 1, &end, 10);
    if (eq == 0 || eq == std::string::npos || end == item.c_str() + eq + 1 || *end != '\0' ||
        value < 0) {
      *error = std::string(option) + ": \"" + item + "\" is not NAME=NUMBER";
      return false;
    }
    (*out)[item.substr(0, eq)] = static_cast<Value>(value);
  }
  return true;
}

// The device options as given, before they are read into the description.
struct Texts {
  std::string parallel = "both";
  std::string device_id, devmon_status, parallel_status, usb_status, usb_reply;
  std::vector<std::string> refuse_method;
  int32_t id_size = 0;
  std::string usb = "on", vendor_id, product_id;
  std::vector<std::string> still_images, refuse_descriptor;
};

void AddDeviceOptions(CLI::App& app, tmx::sim::Description& d, Texts& t) {
  tmx::sim::ParallelDescription& p = d.parallel;
  app.add_option("--parallel", t.parallel,
                 "Where the printer on the parallel port is reached: both, lpt (\"LPT1\"), ecp "
                 "(the ECP driver's \\\\.\\Quendal1) or none")
      ->check(CLI::IsMember({"both", "lpt", "ecp", "none"}))
      ->capture_default_str();
  app.add_option("--ecp-driver", p.ecp_driver,
                 "The device \\\\.\\Quendal1: on, or service (appears when Quendal runs)")
      ->check(CLI::IsMember({"on", "service"}))
      ->capture_default_str();
  app.add_option("--device-id", t.device_id,
                 "BYTES: the IEEE 1284 device ID (default \"" +
                     std::string(tmx::sim::kDefaultDeviceId) + "\")");
  app.add_option("--devmon-status", t.devmon_status,
                 "BYTES: a status carried in a DEVMON field at the end of the device ID, as "
                 "\";DEVMON:\" and bytes 0 to 3, then the ID's terminating zero (byte 4) and "
                 "bytes 5 to 7: 4 to 8 bytes, bytes 0 to 3 not zero, byte 4 zero");
  app.add_option("--parallel-status", t.parallel_status,
                 "BYTES: the reply to a parallel status read, at most 8; '' answers no byte "
                 "(default \\x1b\\x2a\\x00\\x08\\x01\\x01\\x00\\x00)");
  app.add_flag("--refuse-parallel-status", p.refuse_status, "Parallel status reads fail");
  app.add_flag("--refuse-ecp-mode", p.refuse_ecp_mode, "The ECP driver refuses mode 16 (ECP)");
  app.add_flag("--refuse-nibble-mode", p.refuse_nibble_mode,
               "The ECP driver refuses mode 0 (nibble)");
  app.add_option("--refuse-method", t.refuse_method,
                 "The ECP driver refuses this transfer method (5 or 0; may be given twice)")
      ->check(CLI::IsMember({"5", "0"}));
  app.add_flag("--refuse-timeouts", p.refuse_timeouts, "The ECP driver refuses time-outs");
  app.add_flag("--fail-id-size", p.fail_id_size, "The ECP driver's device ID size request fails");
  app.add_option("--id-size", t.id_size,
                 "The ECP driver reports this device ID size instead of the ID's length");

  tmx::sim::UsbDescription& u = d.usb;
  app.add_option("--usb", t.usb, "The USB device behind the product's driver: on or off")
      ->check(CLI::IsMember({"on", "off"}))
      ->capture_default_str();
  app.add_option("--usb-vid", t.vendor_id, "The USB vendor id (default 7A11)");
  app.add_option("--usb-pid", t.product_id, "The USB product id (default 0300)");
  app.add_option("--usb-match", u.match, "The match text the resolver finds the device by")
      ->capture_default_str();
  app.add_option("--usb-path", u.path,
                 "The driver path the resolver gives (default \\\\.\\usb#vid_VVVV&pid_PPPP#sim)");
  app.add_option("--usb-status", t.usb_status,
                 "BYTES: the reply to the USB status request, at most 8; '' answers no byte "
                 "(default as the parallel status)");
  app.add_flag("--refuse-usb-status", u.refuse_status, "The USB status request fails");
  app.add_flag("--hold-usb-status", u.hold_status,
               "USB status requests wait at the device until let through (--set "
               "hold-usb-status=0)");
  app.add_flag("--never-complete", u.never_complete,
               "USB transfers start and never end (until cancelled)");
  app.add_option("--usb-answer", u.answer,
                 "What the USB device gives the reads after a write: echo (the bytes written), "
                 "fixed (the --usb-reply bytes) or none")
      ->check(CLI::IsMember({"echo", "fixed", "none"}))
      ->capture_default_str();
  app.add_option("--usb-reply", t.usb_reply,
                 "BYTES: the USB device's answer to every write (--usb-answer fixed)");
  app.add_option("--still-image", t.still_images,
                 "A still-image device \\\\.\\USBSCAN<INDEX>: INDEX (0 to 126, with the USB "
                 "ids) or INDEX:VID:PID; may be repeated; none for no device (default 0)");
  app.add_option("--refuse-descriptor", t.refuse_descriptor,
                 "The still-image device INDEX refuses its descriptor request; may be repeated");
}

// Reads the device options that need more than a copy into the description.
bool DeviceDescription(const CLI::App& app, const Texts& t, tmx::sim::Description* d,
                       std::string* error) {
  tmx::sim::ParallelDescription& p = d->parallel;
  p.lpt = t.parallel == "both" || t.parallel == "lpt";
  p.ecp = t.parallel == "both" || t.parallel == "ecp";
  for (const std::string& method : t.refuse_method)
    (method == "5" ? p.refuse_method_5 : p.refuse_method_0) = true;
  if (app.count("--id-size") != 0) p.id_size = t.id_size;
  if ((app.count("--device-id") != 0 && !tmx::sim::ParseBytes(t.device_id, &p.device_id, error)) ||
      (app.count("--devmon-status") != 0 &&
       !tmx::sim::ParseBytes(t.devmon_status, &p.devmon_status, error)) ||
      (app.count("--parallel-status") != 0 &&
       !tmx::sim::ParseBytes(t.parallel_status, &p.status, error)))
    return false;

  tmx::sim::UsbDescription& u = d->usb;
  u.present = t.usb == "on";
  for (const auto& [option, text, id] : {std::tuple{"--usb-vid", &t.vendor_id, &u.vendor_id},
                                         std::tuple{"--usb-pid", &t.product_id, &u.product_id}}) {
    if (app.count(option) != 0 && !tmx::sim::ParseId(*text, id)) {
      *error = std::string(option) + ": \"" + *text + "\" is not a hexadecimal 16-bit id";
      return false;
    }
  }
  if ((app.count("--usb-status") != 0 && !tmx::sim::ParseBytes(t.usb_status, &u.status, error)) ||
      (app.count("--usb-reply") != 0 && !tmx::sim::ParseBytes(t.usb_reply, &u.reply, error)))
    return false;
  if (app.count("--usb-reply") != 0 && app.count("--usb-answer") == 0) u.answer = "fixed";

  d->still_images.clear();
  const std::vector<std::string> still_images =
      t.still_images.empty() ? std::vector<std::string>{"0"} : t.still_images;
  for (const std::string& text : still_images) {
    if (text == "none") continue;
    tmx::sim::StillImageDescription device;
    if (!tmx::sim::ParseStillImage(text, u.vendor_id, u.product_id, &device, error)) return false;
    d->still_images.push_back(device);
  }
  for (const std::string& index : t.refuse_descriptor) {
    bool found = false;
    for (tmx::sim::StillImageDescription& device : d->still_images) {
      if (std::to_string(device.index) == index) {
        device.refuse_descriptor = true;
        found = true;
      }
    }
    if (!found) {
      *error = "--refuse-descriptor: no still-image device " + index;
      return false;
    }
  }
  return true;
}

int Run(int argc, char** argv) {
  CLI::App app{
      "Hosts a simulated machine (the product's device on the parallel port and on USB, the port "
      "contention driver, the service manager, the system directory) for the processes of a "
      "runtime folder, until SIGTERM or SIGINT. BYTES are text in which \\\\ stands for a "
      "backslash and \\xHH for the byte HH; ids are hexadecimal."};
  std::string root = DefaultRoot();
  std::string ask;
  tmx::sim::Description d;
  std::vector<std::string> fail_start, start_checks;
  Texts texts;
  std::string trace;

  app.set_config("--config", "",
                 "Reads options from a file (INI or TOML, one \"name = value\" a line)");
  app.add_option("--root", root, "Runtime folder served")->capture_default_str();
  app.add_option("--contention-driver", d.contention_driver,
                 "The device \\\\.\\VARNODC: on, off, or service (appears when VARNOD runs)")
      ->check(CLI::IsMember({"on", "off", "service"}))
      ->capture_default_str();
  app.add_option("--system-directory", d.system_directory, "System directory")
      ->capture_default_str();
  app.add_option("--missing-driver-file", d.missing_driver_files,
                 "The driver file of this service (Quendal, VARNOD) is missing")
      ->check(CLI::IsMember({"Quendal", "VARNOD"}));
  app.add_option("--installed", d.installed, "A service installed and stopped");
  app.add_option("--running", d.running, "A service installed and running");
  app.add_option("--fail-start", fail_start, "NAME=ERROR: starts of the service fail with ERROR");
  app.add_option("--start-checks", start_checks,
                 "NAME=N: after a start the service answers \"start pending\" to N interrogations");
  app.add_flag("--deny-manager{5}", d.deny_manager,
               "The service manager refuses to open (with ERROR, default 5: access denied)");
  AddDeviceOptions(app, d, texts);
  app.add_option("--trace", trace,
                 "Writes a line for every request that reaches a device to this file (appended), "
                 "or to the output for -");
  app.add_option("--ask", ask,
                 "Asks the simulator serving the folder (owner, service NAME, handles, held: "
                 "the status requests waiting at a hold), prints the answer and ends");
  std::vector<std::string> sets, unplugs, plugs;
  app.add_option("--set", sets,
                 "NAME=VALUE: changes the running simulator of the folder, then ends. NAME is "
                 "usb-status, parallel-status (BYTES), refuse-usb-status, "
                 "refuse-parallel-status, hold-usb-status (0 or 1), device-id or devmon-status "
                 "(BYTES; devmon-status= removes the DEVMON field); may be repeated");
  app.add_option("--unplug", unplugs,
                 "usb, parallel or all: unplugs the device of the running simulator from that "
                 "transport, then ends. Unplugged USB: no resolver finds it, opens of its paths "
                 "give ERROR_FILE_NOT_FOUND, handles opened before fail every request with "
                 "ERROR_DEVICE_NOT_CONNECTED (1167), also after it is plugged again. Unplugged "
                 "parallel: the port stays, device ID requests, reads and writes fail with 1167")
      ->check(CLI::IsMember({"usb", "parallel", "all"}));
  app.add_option("--plug", plugs, "usb, parallel or all: plugs the device in again, then ends")
      ->check(CLI::IsMember({"usb", "parallel", "all"}));
  CLI11_PARSE(app, argc, argv);

  std::string error;
  // The changes of one call go in one request, in this order: all are applied or none.
  std::vector<std::string> commands;
  commands.reserve(sets.size() + unplugs.size() + plugs.size());
  for (const std::string& set : sets) commands.push_back("set " + set);
  for (const std::string& what : unplugs) commands.push_back("unplug " + what);
  for (const std::string& what : plugs) commands.push_back("plug " + what);
  if (!commands.empty()) {
    if (!ask.empty()) {
      std::fprintf(stderr, "tulmex-devsim: --ask and a change cannot go together\n");
      return 2;
    }
    if (!tmx::sim::CommandDeviceHost(root, commands, &error)) {
      std::fprintf(stderr, "tulmex-devsim: %s\n", error.c_str());
      return 1;
    }
    return 0;
  }
  if (!ask.empty()) {
    std::string answer;
    if (!tmx::sim::AskDeviceHost(root, ask, &answer, &error)) {
      std::fprintf(stderr, "tulmex-devsim: %s\n", error.c_str());
      return 1;
    }
    std::printf("%s\n", answer.c_str());
    return 0;
  }
  if (!Pairs(fail_start, "--fail-start", &d.fail_start, &error) ||
      !Pairs(start_checks, "--start-checks", &d.start_checks, &error) ||
      !DeviceDescription(app, texts, &d, &error)) {
    std::fprintf(stderr, "tulmex-devsim: %s\n", error.c_str());
    return 2;
  }

  // The signals are taken by sigwait below; the host's threads, started after this, inherit the
  // mask and so never receive them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  tmx::sim::Machine machine;
  // Lines of the trace come from the host's threads; each goes out whole and at once, before the
  // request it tells of is answered.
  std::mutex trace_mu;
  tmx::sim::Trace tracer = nullptr;
  FILE* trace_file = trace == "-" ? stdout : nullptr;
  if (!trace.empty() && trace_file == nullptr) {
    trace_file = std::fopen(trace.c_str(), "ae");
    if (trace_file == nullptr) {
      std::fprintf(stderr, "tulmex-devsim: %s: %s\n", trace.c_str(), std::strerror(errno));
      return 1;
    }
  }
  if (trace_file != nullptr) {
    tracer = [&trace_mu, trace_file](const std::string& line) {
      std::lock_guard<std::mutex> lock(trace_mu);
      std::fwrite(line.data(), 1, line.size(), trace_file);
      std::fputc('\n', trace_file);
      std::fflush(trace_file);
    };
  }
  tmx::sim::MachineParts parts;
  if (!tmx::sim::BuildMachine(d, machine, &error, tracer, &parts)) {
    std::fprintf(stderr, "tulmex-devsim: %s\n", error.c_str());
    return 2;
  }
  tmx::sim::LiveControls live(machine, std::move(parts));
  tmx::sim::DeviceHost host(machine, root);
  host.TakeCommands([&live](const std::vector<std::string>& changes, std::string* why) {
    return live.Apply(changes, why);
  });
  if (!host.Start(&error)) {
    std::fprintf(stderr, "tulmex-devsim: %s\n", error.c_str());
    return 1;
  }
  std::printf("ready %s\n", host.SocketPath().c_str());
  std::fflush(stdout);

  int signal_number = 0;
  while (sigwait(&stop, &signal_number) != 0) {
  }
  host.Stop();
  if (trace_file != nullptr && trace_file != stdout) std::fclose(trace_file);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tulmex-devsim: %s\n", e.what());
    return 1;
  }
}
