// devmon: try the device monitor library from the command line.
#include <CLI/CLI.hpp>

#include <climits>
#include <cstdio>
#include <exception>
#include <string>

#include "commands.h"
#include "devmon.h"

namespace {

// An owner code argument: a number from 0 to 255 or an owner name.
std::string CheckOwner(const std::string& text) {
  uint8_t code = 0;
  // An empty string tells the parser that the value is accepted; any other text becomes the error
  // message.
  return devmon::ParseOwner(text, &code)
             ? std::string()
             : "owner code " + text + ": not a number from 0 to 255 nor an owner name";
}

// The result of ParseOwner is not looked at, because CheckOwner has already refused text it does
// not understand. Call this only for an option that carries that check.
uint8_t Owner(const std::string& text) {
  uint8_t code = 0;
  devmon::ParseOwner(text, &code);
  return code;
}

// A USB id: 1 to 4 hexadecimal digits.
std::string CheckId(const std::string& text) {
  const bool ok = !text.empty() && text.size() <= 4 &&
                  text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
  return ok ? std::string() : "id " + text + ": not 1 to 4 hexadecimal digits";
}

// Reads the digits as hexadecimal without a prefix: "7A11" gives 0x7A11, which is 31249. An empty
// text would make stoul throw, so callers test for it first.
uint32_t Id(const std::string& text) {
  return static_cast<uint32_t>(std::stoul(text, nullptr, 16));
}

int Main(int argc, char** argv) {
  CLI::App app{
      "devmon: the device monitor library from the command line. Every command loads "
      "libtulmex.so and works on the shared record of the runtime folder (TULMEX_ROOT, else the "
      "system folder where it exists, else "
      "$XDG_RUNTIME_DIR/tulmex, else /tmp/tulmex-<uid>). The record returns to its load values "
      "once no process has the library loaded: use --hold to keep a change for the next command.",
      "devmon"};
  app.require_subcommand(1);
  app.set_version_flag("--version", "devmon " DEVMON_VERSION);
  devmon::Commands commands;
  const auto owner_check = CLI::Validator(CheckOwner, "CODE", "owner code");

  std::string code_text;
  int hold_ms = 0;

  CLI::App* port = app.add_subcommand("port", "take and give back the device port");
  port->require_subcommand(1);
  CLI::App* acquire16 =
      port->add_subcommand("acquire16", "PortAcquire16: take the port under an owner code");
  acquire16->add_option("CODE", code_text, "owner code: 0 to 255, or a name such as scan")
      ->required()
      ->check(owner_check);
  acquire16
      ->add_option("--hold", hold_ms,
                   "keep the library loaded this many milliseconds; Ctrl-C gives the port back "
                   "first")
      ->check(CLI::Range(0, INT_MAX));
  CLI::App* release16 =
      port->add_subcommand("release16", "PortRelease16: give the port back under an owner code");
  release16->add_option("CODE", code_text, "owner code: 0 to 255, or a name such as scan")
      ->required()
      ->check(owner_check);

  CLI::App* reg =
      app.add_subcommand("register", "make an alert window and register it with registerAlet");
  reg->add_option("--hold", hold_ms,
                  "keep the window and the library this many milliseconds, printing what the "
                  "window receives")
      ->check(CLI::Range(0, INT_MAX));
  reg->footer(devmon::kStopHelp);

  std::string window_text;
  CLI::App* unreg =
      app.add_subcommand("unregister", "unregisterAlet: remove the alert window's registration");
  unreg->add_option("WINDOW", window_text,
                    "the window handle (hexadecimal); the registered window when left out");

  bool state_json = false;
  CLI::App* state =
      app.add_subcommand("state", "print the shared record field by field, and who has it loaded");
  state->add_flag("--json", state_json, "write the record as one JSON object");
  state->footer(
      "With --json one object: time (ISO 8601 with the offset), runtime_folder, shared_record "
      "(its file), in_use (a process has the library loaded), loaded_by (their process ids, or "
      "null when they cannot be told), record (null before any process loaded the library; else "
      "each field by its name, m_portex ..., as an object of value, the number, and text, as "
      "the lines without --json show it), driver_owner (the contention driver's owner, \"NOT\" "
      "for none, or null when it is not used or cannot be asked).");

  devmon::WatchOptions watch_options;
  std::string vid_text, pid_text;
  CLI::App* watch = app.add_subcommand(
      "watch",
      "a status host: DeviceCheck, an alert window, registerAlet and startThread; prints each "
      "alert with its time, code, lParam and meaning");
  watch->add_option("--match", watch_options.match, "the match text of the device's identification")
      ->capture_default_str();
  watch->add_option("--vid", vid_text, "the USB vendor id, hexadecimal (default 7A11)")
      ->check(CLI::Validator(CheckId, "HEX", "id"));
  watch->add_option("--pid", pid_text, "the USB product id, hexadecimal (default 0300)")
      ->check(CLI::Validator(CheckId, "HEX", "id"));
  watch->add_flag("--usb-only", watch_options.usb_only, "look for the device on USB only");
  watch->add_flag("--json", watch_options.json,
                  "JSON Lines: one object an alert on stdout (time, ISO 8601 with the offset; "
                  "code; name; lparam; meaning), what happens besides on stderr");
  watch
      ->add_option("--for", watch_options.for_ms,
                   "stop after this many milliseconds (default: Ctrl-C)")
      ->check(CLI::Range(0, INT_MAX));
  watch->footer(devmon::kStopHelp);

  int for_ms = -1;
  CLI::App* debug = app.add_subcommand(
      "debug",
      "listen on the debug channel and print every debug text, with the time and the id of the "
      "process that wrote it");
  debug->add_option("--for", for_ms, "stop after this many milliseconds (default: Ctrl-C)")
      ->check(CLI::Range(0, INT_MAX));

  bool keep = false;
  CLI::App* demo = app.add_subcommand(
      "demo",
      "the whole job on the simulator's device: a status host, a scan client and a print client "
      "in processes of their own, step by step; exit code 0 when every step behaved as designed");
  demo->add_flag("--keep", keep,
                 "keep the demo's runtime folder (its record demo.log, the simulator's trace "
                 "devsim.trace, the debug texts debug.log)");

  CLI::App* demo_client = app.add_subcommand("demo-client", "a client process of the demo");
  demo_client->group("");  // not listed: the demo starts it

  devmon::AddFullPortCommands(port, &commands);
  devmon::AddDeviceCommand(&app, &commands);
  devmon::AddScanJobCommand(&app, &commands);
  devmon::AddQuickScanCommand(&app, &commands);
  devmon::AddDoctorCommand(&app, &commands);
  devmon::AddDevicesCommand(&app, &commands);
  devmon::AddStatusCommand(&app, &commands);
  devmon::AddExitCodes(&app);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "devmon: %s\n", devmon::ParseErrorLine(app, e).c_str());
    return devmon::kExitUsage;
  }

  // The demo makes runtime folders of its own; the doctor tells what is wrong with this one.
  if (!app.got_subcommand("demo") && !app.got_subcommand("demo-client") &&
      !app.got_subcommand("doctor") && !devmon::UsableRuntimeFolder()) {
    for (const devmon::Command& c : commands)
      if (*c.app) return c.unusable_folder_exit;
    return devmon::kExitFailed;
  }
  for (const devmon::Command& c : commands)
    if (*c.app) return c.run();

  if (*acquire16) return devmon::PortAcquire16Command(Owner(code_text), hold_ms);
  if (*release16) return devmon::PortRelease16Command(Owner(code_text));
  if (*reg) return devmon::RegisterCommand(hold_ms);
  if (*unreg) return devmon::UnregisterCommand(window_text);
  if (*state) return devmon::StateCommand(state_json);
  if (*watch) {
    if (!vid_text.empty()) watch_options.vendor_id = Id(vid_text);
    if (!pid_text.empty()) watch_options.product_id = Id(pid_text);
    return devmon::WatchCommand(watch_options);
  }
  if (*debug) return devmon::DebugCommand(for_ms);
  if (*demo) return devmon::DemoCommand(keep);
  if (*demo_client) return devmon::DemoClientCommand();
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // Exceptions from setting up the parser or from a running command end here as one line on
    // stderr and exit code 1, not as a call to std::terminate.
    return Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "devmon: %s\n", e.what());
    return 1;
  }
}
