// Fuzzes the simulator's machine description as `tulmex-devsim --config FILE` takes it: the input
// is the file. It is checked line by line (config_file.cpp) on a real file; the values of the
// lines it accepts are read as the simulator reads them (bytes, ids, still-image devices, sizes,
// NAME=NUMBER pairs) into a description, the machine is built from it (description.cpp), and the
// "set", "unplug" and "plug" lines are applied to the built machine as live commands. Whatever
// the file holds: no crash, an accepted file names only known options, and a refusal says where
// (the file's path, and its line when it names one).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "devhost/machine.h"
#include "sim/devsim/config_file.h"
#include "sim/devsim/description.h"
#include "sim/devsim/live_controls.h"

namespace {

// The abort is what makes libFuzzer report the input as a failure, and unlike an assert it does
// not depend on the build type; the line on stderr tells which rule broke.
void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "devsim_config_fuzz: %s\n", what);
  std::abort();
}

// The simulator's long options that a file may give.
const std::set<std::string> kNames = {"root",
                                      "contention-driver",
                                      "system-directory",
                                      "missing-driver-file",
                                      "installed",
                                      "running",
                                      "fail-start",
                                      "start-checks",
                                      "deny-manager",
                                      "parallel",
                                      "ecp-driver",
                                      "device-id",
                                      "devmon-status",
                                      "parallel-status",
                                      "refuse-parallel-status",
                                      "refuse-ecp-mode",
                                      "refuse-nibble-mode",
                                      "refuse-method",
                                      "refuse-timeouts",
                                      "fail-id-size",
                                      "id-size",
                                      "usb",
                                      "usb-vid",
                                      "usb-pid",
                                      "usb-match",
                                      "usb-path",
                                      "usb-status",
                                      "refuse-usb-status",
                                      "hold-usb-status",
                                      "never-complete",
                                      "usb-answer",
                                      "usb-reply",
                                      "still-image",
                                      "refuse-descriptor",
                                      "trace",
                                      "ask",
                                      "set",
                                      "unplug",
                                      "plug"};

// Set once before the first run; every run rewrites this same file, and it is deleted at exit.
// Being global lets the exit handler reach it, since std::atexit takes a function without
// captures.
std::string g_path;

// Carriage returns count as blanks, so a line ended by CR LF reads like one ended by LF. Blanks
// inside the text stay: " a b\r" gives "a b". A text of blanks alone leaves early, as there is no
// first character to cut from.
std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// One accepted line's value into the description, as the simulator's options read it.
void Apply(const std::string& name, const std::string& value, tmx::sim::Description* d,
           std::vector<std::string>* commands) {
  tmx::sim::ParallelDescription& p = d->parallel;
  tmx::sim::UsbDescription& u = d->usb;
  std::string bytes, error;
  // Every value goes through the byte parser, whatever its name, so the parser sees far more texts
  // than the byte options alone would give it. A refusal is no failure as long as it has a reason;
  // the name then decides whether the bytes are kept.
  const bool parsed = tmx::sim::ParseBytes(value, &bytes, &error);
  if (!parsed) Require(!error.empty(), "a refused byte text without a reason");
  if (name == "device-id" && parsed) p.device_id = bytes;
  if (name == "devmon-status" && parsed) p.devmon_status = bytes;
  if (name == "parallel-status" && parsed) p.status = bytes;
  if (name == "usb-status" && parsed) u.status = bytes;
  if (name == "usb-reply" && parsed) u.reply = bytes;
  // A text that is no id does not end the run, so the result is dropped on purpose.
  if (name == "usb-vid") (void)tmx::sim::ParseId(value, &u.vendor_id);
  if (name == "usb-pid") (void)tmx::sim::ParseId(value, &u.product_id);
  if (name == "usb-match") u.match = value;
  if (name == "usb-path") u.path = value;
  if (name == "usb-answer") u.answer = value;
  if (name == "contention-driver") d->contention_driver = value;
  if (name == "ecp-driver") p.ecp_driver = value;
  if (name == "system-directory") d->system_directory = value;
  if (name == "missing-driver-file") d->missing_driver_files.push_back(value);
  if (name == "installed") d->installed.push_back(value);
  if (name == "running") d->running.push_back(value);
  // strtol stops at the first character that is no digit: "12x" gives 12, and a text with no
  // number gives 0. Negative sizes go through as well.
  if (name == "id-size") p.id_size = static_cast<int32_t>(std::strtol(value.c_str(), nullptr, 10));
  // NAME=NUMBER, split at the first '='. With "svc=70", fail-start stores 70 for "svc" while
  // start-checks stores 70 % 64 = 6; the remainder keeps that count between -63 and 63. Without
  // '=', the whole value is the name and the number is 0. A repeated name keeps its last number.
  if (name == "fail-start" || name == "start-checks") {
    const size_t eq = value.find('=');
    const long n = eq == std::string::npos ? 0 : std::strtol(value.c_str() + eq + 1, nullptr, 10);
    if (name == "fail-start") d->fail_start[value.substr(0, eq)] = static_cast<uint32_t>(n);
    if (name == "start-checks") d->start_checks[value.substr(0, eq)] = static_cast<int>(n % 64);
  }
  if (name == "still-image") {
    tmx::sim::StillImageDescription device;
    // The ids handed over are those set so far, so a usb-vid or usb-pid line counts only for the
    // still-image lines below it.
    if (tmx::sim::ParseStillImage(value, u.vendor_id, u.product_id, &device, &error)) {
      d->still_images.push_back(device);
    } else {
      Require(!error.empty(), "a refused still-image device without a reason");
    }
  }
  // Commands are only collected here, in file order, because the machine they act on is not built
  // until all lines are read.
  if (name == "set") commands->push_back("set " + value);
  if (name == "unplug" || name == "plug") commands->push_back(name + " " + value);
  // The name alone turns these on, whatever the value, and no later line turns them off.
  p.refuse_ecp_mode = p.refuse_ecp_mode || name == "refuse-ecp-mode";
  p.fail_id_size = p.fail_id_size || name == "fail-id-size";
  u.never_complete = u.never_complete || name == "never-complete";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A writable array, because mkstemp puts the name it chose in place of the X's. The descriptor
  // is closed at once, since each run opens the file again by its path.
  char pattern[] = "/tmp/tulmex-devsim-fuzz-XXXXXX";
  const int fd = mkstemp(pattern);
  Require(fd >= 0, "no file");
  close(fd);
  g_path = pattern;
  std::atexit([] { unlink(g_path.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // O_TRUNC drops the previous input, so nothing of a longer one is left behind a shorter one.
  // There is no O_CREAT: the file must still exist from the initializer.
  const int fd = open(g_path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  Require(fd >= 0 && write(fd, data, size) == static_cast<ssize_t>(size), "cannot write the file");
  close(fd);

  std::map<std::string, int> lines;
  std::string error;
  if (!tmx::sim::CheckConfigFile(g_path, kNames, &lines, &error)) {
    // rfind from position 0 tests only the start of the text, so the path must come first in the
    // message.
    Require(error.rfind(g_path + ":", 0) == 0, "a refusal that does not name the file");
    return 0;
  }
  for (const auto& [name, line] : lines) {
    Require(kNames.count(name) != 0, "an accepted unknown name");
    Require(line >= 1, "a line number below 1");
    const std::string placed = tmx::sim::PlaceError("--" + name + ": bad", g_path, lines, {});
    Require(placed.rfind(g_path + ":" + std::to_string(line) + ": ", 0) == 0,
            "an error of the file's option not placed on its line");
  }

  // The values, line by line as the file gives them.
  tmx::sim::Description d;
  std::vector<std::string> commands;
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The bound is inclusive, and a last line without a line end still counts. For "a=1\n", the
  // first pass takes "a=1" and moves to 4, the second finds an empty line and moves to 5, which
  // ends the loop.
  for (size_t at = 0; at <= text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = Trim(text.substr(at, nl - at));
    at = nl + 1;
    // Only the first '=' splits, so "set = x=1" gives the name "set" and the value "x=1".
    const size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || line[0] == ';' || eq == std::string::npos) continue;
    Apply(Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)), &d, &commands);
  }
  tmx::devhost::Machine machine;
  tmx::sim::MachineParts parts;
  // Accepted lines may still describe a machine that cannot be built; that ends the run normally,
  // provided the error says why.
  if (!tmx::sim::BuildMachine(d, machine, &error, nullptr, &parts)) {
    Require(!error.empty(), "a description refused without a reason");
    return 0;
  }
  // The machine is declared before the controls that work on it, so it is destroyed after them.
  // The parts are moved in and must not be used here afterwards.
  tmx::sim::LiveControls live(machine, std::move(parts));
  std::string why;
  // All commands go in as one list, which may be empty. Either outcome is fine, but a refusal
  // needs a reason.
  if (!live.Apply(commands, &why)) Require(!why.empty(), "commands refused without a reason");
  return 0;
}
