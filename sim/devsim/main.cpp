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
//
// The machine also has the arbitration witness "\\.\TMXWITNESS" (sim/witness.h), which client
// processes of a stress test tell when they hold the port; --ask witness gives its counts.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "devhost/contention_driver.h"
#include "devhost/device_host.h"
#include "devhost/driver_start.h"
#include "devhost/host_program.h"
#include "devhost/machine.h"
#include "sim/devsim/config_file.h"
#include "sim/devsim/description.h"
#include "sim/devsim/live_controls.h"
#include "sim/devsim/witness_clock.h"
#include "sim/witness.h"

namespace {

// NAME=VALUE pairs of a repeated option into a map; VALUE is a decimal number from 0 to `most`.
template <typename Value>
bool Pairs(const std::vector<std::string>& items, const char* option, long long most,
           std::map<std::string, Value>* out, std::string* error) {
  // A name given twice keeps its last value. Pairs read before a bad item stay in *out, so a
  // caller must not use the map after false.
  for (const std::string& item : items) {
    const size_t eq = item.find('=');
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise refuse a good number.
    errno = 0;
    const long long value =
        eq == std::string::npos ? -1 : std::strtoll(item.c_str() + eq + 1, &end, 10);
    // The tests for a missing "=" must stand before *end is read, since end is still null then.
    // "A=" leaves end at the start of the number and "A=5x" leaves it on the x; both are refused.
    if (eq == 0 || eq == std::string::npos || end == item.c_str() + eq + 1 || *end != '\0' ||
        value < 0 || value > most || errno == ERANGE) {
      *error = std::string(option) + ": \"" + item + "\" is not NAME=NUMBER (0 to " +
               std::to_string(most) + ")";
      return false;
    }
    (*out)[item.substr(0, eq)] = static_cast<Value>(value);
  }
  return true;
}

// The device options as given, before they are read into the description.
struct Texts {
  // The two texts with a value here are shown as defaults in the help. For the others an empty
  // string does not mean "not given"; DeviceDescription asks the parser's option count for that.
  std::string parallel = "both";
  std::string device_id, devmon_status, parallel_status, usb_status, usb_reply;
  std::vector<std::string> refuse_method;
  int32_t id_size = 0;
  std::string usb = "on", vendor_id, product_id;
  std::vector<std::string> still_images, refuse_descriptor;
};

// Binds every device option to a variable: straight into the description where the parsed value
// can be stored as it is, and into the texts where DeviceDescription must decode, check or combine
// it first. The parser keeps references to both, so d and t must stay alive and in place until the
// parse is over.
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
  // The default is written out in the help text because the bound string starts empty;
  // capture_default_str would show nothing useful here.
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

// The largest device ID size the ECP driver can be told to report: what the two-byte length at
// the head of an IEEE 1284 device ID can hold.
constexpr int32_t kMostIdSize = 0xFFFF;
// The most bytes a status reply holds.
constexpr size_t kMostStatus = 8;

// A BYTES option, when given, into *bytes; at most `most` bytes unless `most` is 0.
bool Bytes(const CLI::App& app, const char* option, const std::string& text, size_t most,
           std::string* bytes, std::string* error) {
  // Tells an absent option from one given as an empty text: without --usb-status the description
  // keeps its default reply, while --usb-status '' goes on and stores a reply of no bytes.
  if (app.count(option) == 0) return true;
  // Decoding goes to a local string, so *bytes keeps its earlier value when the text is malformed
  // or too long.
  std::string parsed;
  if (!tmx::sim::ParseBytes(text, &parsed, error)) {
    *error = std::string(option) + ": " + *error;
    return false;
  }
  if (most != 0 && parsed.size() > most) {
    *error = std::string(option) + ": " + std::to_string(parsed.size()) + " bytes, at most " +
             std::to_string(most);
    return false;
  }
  *bytes = std::move(parsed);
  return true;
}

// Reads the device options that need more than a copy into the description.
bool DeviceDescription(const CLI::App& app, const Texts& t, tmx::sim::Description* d,
                       std::string* error) {
  tmx::sim::ParallelDescription& p = d->parallel;
  // "both" makes both flags true and "none" makes both false; the parser has already refused other
  // words.
  p.lpt = t.parallel == "both" || t.parallel == "lpt";
  p.ecp = t.parallel == "both" || t.parallel == "ecp";
  // The option may be repeated, so each occurrence sets its own flag and "5" with "0" refuses both
  // methods.
  for (const std::string& method : t.refuse_method)
    (method == "5" ? p.refuse_method_5 : p.refuse_method_0) = true;
  if (app.count("--id-size") != 0) {
    if (t.id_size < 0 || t.id_size > kMostIdSize) {
      *error = "--id-size: " + std::to_string(t.id_size) + " is not a size from 0 to " +
               std::to_string(kMostIdSize);
      return false;
    }
    // Stored only when the option was given, which keeps a reported size of 0 distinct from no
    // override at all.
    p.id_size = t.id_size;
  }
  if (!Bytes(app, "--device-id", t.device_id, 0, &p.device_id, error) ||
      !Bytes(app, "--devmon-status", t.devmon_status, 0, &p.devmon_status, error) ||
      !Bytes(app, "--parallel-status", t.parallel_status, kMostStatus, &p.status, error))
    return false;

  tmx::sim::UsbDescription& u = d->usb;
  u.present = t.usb == "on";
  // Each tuple carries the option's name, a pointer to its text and a pointer to the id it fills,
  // so both ids share one check. This must run before the still-image devices are read, because
  // those take over these ids.
  for (const auto& [option, text, id] : {std::tuple{"--usb-vid", &t.vendor_id, &u.vendor_id},
                                         std::tuple{"--usb-pid", &t.product_id, &u.product_id}}) {
    if (app.count(option) != 0 && !tmx::sim::ParseId(*text, id)) {
      *error = std::string(option) + ": \"" + *text + "\" is not a hexadecimal 16-bit id";
      return false;
    }
  }
  if (!Bytes(app, "--usb-status", t.usb_status, kMostStatus, &u.status, error) ||
      !Bytes(app, "--usb-reply", t.usb_reply, 0, &u.reply, error))
    return false;
  // A reply has a use only with the answer "fixed", while the default is "echo", so giving
  // --usb-reply alone selects "fixed". An explicit --usb-answer wins, even when it says "echo".
  if (app.count("--usb-reply") != 0 && app.count("--usb-answer") == 0) u.answer = "fixed";

  // The description starts with one still-image device that has the default ids. Dropping it and
  // reading "0" instead gives that device the chosen ids: with --usb-vid 1234 alone, USBSCAN0 gets
  // the vendor id 1234.
  d->still_images.clear();
  const std::vector<std::string> still_images =
      t.still_images.empty() ? std::vector<std::string>{"0"} : t.still_images;
  for (const std::string& text : still_images) {
    // "none" adds nothing but does not cancel other occurrences: "none" together with "3" still
    // gives device 3.
    if (text == "none") continue;
    tmx::sim::StillImageDescription device;
    if (!tmx::sim::ParseStillImage(text, u.vendor_id, u.product_id, &device, error)) {
      *error = "--still-image: " + *error;
      return false;
    }
    d->still_images.push_back(device);
  }
  // Runs after the list is complete, since an index can only refer to a device made above. Indexes
  // are compared as text in plain decimal form, so "3" matches device 3 and "03" does not.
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

// Bad usage: one line on the error output, and exit code 2.
int Usage(std::string why) {
  // A message from the parser or a file check may span lines; joining them keeps the promise of
  // one line on the error output.
  for (char& c : why)
    if (c == '\n') c = ' ';
  std::fprintf(stderr, "tulmex-devsim: %s\n", why.c_str());
  return 2;
}

// The questions the simulator answers (devhost/device_host.h).
bool KnownQuestion(const std::string& question) {
  // rfind with position 0 tests for a prefix. "service " is 8 characters long, so a size above 8
  // demands at least one character of a service name.
  return question == "owner" || question == "handles" || question == "held" ||
         question == "witness" || (question.rfind("service ", 0) == 0 && question.size() > 8);
}

int Run(int argc, char** argv) {
  CLI::App app{
      "Hosts a simulated machine (the product's device on the parallel port and on USB, the port "
      "contention driver, the service manager, the system directory) for the processes of a "
      "runtime folder, until SIGTERM or SIGINT. BYTES are text in which \\\\ stands for a "
      "backslash and \\xHH for the byte HH; ids are hexadecimal."};
  std::string root = tmx::devhost::DefaultRootFromEnvironment();
  bool system = false;
  std::string ask;
  tmx::sim::Description d;
  std::vector<std::string> fail_start, start_checks;
  Texts texts;
  std::string trace;

  app.set_config(
      "--config", "",
      "Reads options from a file: one \"name = value\" a line, the name an option's long "
      "name without --; blank lines, # or ; comments and [default] allowed. A name "
      "that is no option, another line or a bad value is refused with its line; the "
      "command line's options stand in place of the file's");
  app.add_option("--root", root, "Runtime folder served")->capture_default_str();
  app.add_flag("--system", system,
               std::string("Serves the system runtime folder ") + tmx::devhost::SystemRoot() +
                   " (group " + tmx::devhost::SystemGroup() +
                   "), shared by root and the group's members; as root it makes the folder "
                   "where it is missing");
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
  int64_t deny_manager = 0;
  app.add_flag("--deny-manager{5}", deny_manager,
               "The service manager refuses to open (with ERROR, default 5: access denied)");
  tmx::devhost::HostLimits limits;
  app.add_option("--max-connections", limits.connections,
                 "The most client connections served at once; one more is refused at once "
                 "(ERROR_REQ_NOT_ACCEP), which its client takes as a host it cannot reach")
      ->check(CLI::Range(1, 65536))
      ->capture_default_str();
  AddDeviceOptions(app, d, texts);
  app.add_option("--trace", trace,
                 "Writes a line for every request that reaches a device to this file (appended), "
                 "or to the output for -");
  app.add_option("--ask", ask,
                 "Asks the simulator serving the folder (owner, service NAME, handles, held: "
                 "the status requests waiting at a hold, witness: the arbitration witness's "
                 "counts), prints the answer and ends");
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
  app.set_version_flag("--version", std::string("tulmex-devsim ") + TULMEX_VERSION);
  app.footer(
      "Exit codes: 0 done (served until told to end, or answered, or changed); 1 refused or "
      "failed (no simulator serves the folder, it refused the change, the folder cannot be "
      "served); 2 bad usage (an unknown option, a value that cannot be, a bad line in the "
      "--config file), with one line on the error output saying why.");

  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string config = tmx::sim::ConfigPathOf(args);
  std::map<std::string, int> config_lines;
  if (!config.empty()) {
    std::set<std::string> names;
    for (const CLI::Option* option : app.get_options()) {
      for (const std::string& name : option->get_lnames())
        if (name != "config" && name != "help" && name != "version") names.insert(name);
    }
    std::string error;
    if (!tmx::sim::CheckConfigFile(config, names, &config_lines, &error)) return Usage(error);
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return app.exit(e);  // --help, --version
  } catch (const CLI::ParseError& e) {
    return Usage(tmx::sim::PlaceError(e.what(), config, config_lines, args));
  }
  {
    std::string why;
    if (system && !tmx::devhost::ChooseSystemFolder(app.count("--root") != 0, &root, &why))
      return Usage(why);
  }
  if (!ask.empty() && !KnownQuestion(ask)) {
    return Usage("--ask: \"" + ask + "\" is no question; ask owner, handles, held, witness " +
                 "or service NAME");
  }

  std::string error;
  // The changes of one call go in one request, in this order: all are applied or none.
  std::vector<std::string> commands;
  commands.reserve(sets.size() + unplugs.size() + plugs.size());
  for (const std::string& set : sets) commands.push_back("set " + set);
  for (const std::string& what : unplugs) commands.push_back("unplug " + what);
  for (const std::string& what : plugs) commands.push_back("plug " + what);
  if (!commands.empty()) {
    if (!ask.empty()) return Usage("--ask and a change cannot go together");
    if (!tmx::devhost::CommandDeviceHost(root, commands, &error)) {
      std::fprintf(stderr, "tulmex-devsim: the change was not made in %s: %s\n", root.c_str(),
                   error.c_str());
      return 1;
    }
    return 0;
  }
  if (!ask.empty()) {
    std::string answer;
    if (!tmx::devhost::AskDeviceHost(root, ask, &answer, &error)) {
      std::fprintf(stderr, "tulmex-devsim: no answer from a simulator serving %s: %s\n",
                   root.c_str(), error.c_str());
      return 1;
    }
    std::printf("%s\n", answer.c_str());
    return 0;
  }
  if (deny_manager < 0 || deny_manager > UINT32_MAX) {
    return Usage(tmx::sim::PlaceError("--deny-manager: " + std::to_string(deny_manager) +
                                          " is not an error code (0 to " +
                                          std::to_string(UINT32_MAX) + ")",
                                      config, config_lines, args));
  }
  d.deny_manager = static_cast<uint32_t>(deny_manager);
  if (!Pairs(fail_start, "--fail-start", UINT32_MAX, &d.fail_start, &error) ||
      !Pairs(start_checks, "--start-checks", INT32_MAX, &d.start_checks, &error) ||
      !DeviceDescription(app, texts, &d, &error))
    return Usage(tmx::sim::PlaceError(error, config, config_lines, args));

  const sigset_t stop = tmx::devhost::BlockStopSignals();

  tmx::devhost::Machine machine;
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
  if (!tmx::sim::BuildMachine(d, machine, &error, tracer, &parts)) return Usage(error);
  const std::shared_ptr<tmx::devhost::ContentionDriver> contention = parts.contention;
  if (contention != nullptr) contention->ForgetOwner();
  auto witness = std::make_shared<tmx::sim::Witness>(tmx::sim::MapWitnessClock(root));
  machine.AddDevice(tmx::devhost::kWitnessDevice, witness);
  // A query that the driver fails (it does not know its owner) changes no owner in the library.
  machine.ObserveControls(
      tmx::devhost::kContentionDevice,
      [witness, contention](uint32_t code, const uint8_t* in, uint32_t in_size) {
        if (contention != nullptr && contention->KnowsOwner())
          witness->DriverRequest(code, in, in_size);
      });
  tmx::sim::LiveControls live(machine, std::move(parts));
  if (system && !tmx::devhost::MakeSystemFolder(&error)) {
    std::fprintf(stderr, "tulmex-devsim: %s\n", error.c_str());
    return 1;
  }
  tmx::devhost::DeviceHost host(machine, root);
  host.SetLimits(limits);
  host.TakeCommands([&live](const std::vector<std::string>& changes, std::string* why) {
    return live.Apply(changes, why);
  });
  if (!host.Start(&error)) {
    std::fprintf(stderr, "tulmex-devsim: %s\n", error.c_str());
    return 1;
  }
  if (contention != nullptr) tmx::devhost::KnowNoOwnerIfFolderIdle(*contention, root);
  tmx::devhost::ServeUntilStopped(host, stop);
  if (trace_file != nullptr && trace_file != stdout) std::fclose(trace_file);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Catches what Run lets through, such as a failed allocation, so that it ends with a message and
  // exit code 1 instead of terminating the process abnormally.
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tulmex-devsim: %s\n", e.what());
    return 1;
  }
}
