// devmon device: the device connection driven by hand, as a sequence of steps in one process
// (the connection's handles belong to the process that opened them).
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "device_steps.h"
#include "devmon.h"
#include "error_text.h"
#include "json_writer.h"
#include "missing_module.h"

namespace devmon {
namespace {

// What DeviceOpen waits for, by kind: 3 attempts, each failed one followed by 2000 ms; the
// parallel stage sleeps 1000 ms and, on the NT family, waits up to 10 s for the ECP driver to
// start, in every attempt.
constexpr int kOpenAttempts = 3;
constexpr int kRetryMs = 2000;
constexpr int kParallelStageMs = 1000 + 10 * 1000;
// A USB pipe transfer goes in pieces of this size, each with its own wait; a wait that runs out
// is given this much more before the transfer is cancelled.
constexpr uint32_t kPieceBytes = 4096;
constexpr uint32_t kCancelGraceMs = 2000;

bool TriesParallel(uint32_t kind) {
  return kind == KIND_PARALLEL || kind == KIND_USB_OR_PARALLEL || kind == KIND_USBSCAN_OR_PARALLEL;
}

int OpenBoundMs(uint32_t kind) {
  return kOpenAttempts * (kRetryMs + (TriesParallel(kind) ? kParallelStageMs : 0));
}

std::string OpenWaits(uint32_t kind) {
  const char* stages[] = {"the USB pipes", "the parallel port",
                          "the USB pipes, then the parallel port", "the still-image device",
                          "the still-image device, then the parallel port"};
  std::string text = kind < std::size(stages) ? stages[kind] : "no stage (an unknown kind)";
  if (TriesParallel(kind))
    text += " (1 s, and up to 10 s for the ECP driver to start, in each attempt)";
  return text + ", and 2 s after each failed attempt, " + std::to_string(kOpenAttempts) +
         " attempts at most";
}

// What a transfer of `bytes` on the current connection waits for (`device_side`: "the device to
// take them" or "the device's bytes"), and its bound.
int TransferWait(const Connection& c, size_t bytes, const std::string& device_side,
                 std::string* waits) {
  const std::string usb_wait = SecondsText(c.usb_wait_ms / 1000.0);
  switch (CurrentConnectionMode()) {
    case CONN_USB_PIPES: {
      const size_t pieces = bytes == 0 ? 1 : (bytes + kPieceBytes - 1) / kPieceBytes;
      *waits = device_side + " on the USB pipes (" + usb_wait + " a piece of up to " +
               std::to_string(kPieceBytes) + " bytes, then 2 s before a cancel)";
      return static_cast<int>(pieces * (c.usb_wait_ms + kCancelGraceMs));
    }
    case CONN_USBSCAN:
      *waits =
          device_side + " on the still-image device (" + usb_wait + ", then 2 s before a cancel)";
      return static_cast<int>(c.usb_wait_ms + kCancelGraceMs);
    case CONN_PARALLEL:
      *waits = device_side + " on the parallel port (its time-out)";
      return static_cast<int>(c.parallel_ms);
    default:
      *waits = "nothing: no connection is open";
      return 0;
  }
}

// Base 0 lets strtoull pick the base from the text: "16" and "0x10" both give 16, and "010" is
// octal, 8. *value is written on success only.
bool Number(const std::string& text, uint32_t* value, int base = 0) {
  // strtoull would accept a leading minus and wrap the number round to a large unsigned one, so it
  // is refused first.
  if (text.empty() || text[0] == '-') return false;
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so a value left by an
  // earlier call would look like a failure.
  errno = 0;
  const unsigned long long n = std::strtoull(text.c_str(), &end, base);
  // Three refusals: a number too large for 64 bits, text left over ("12x", or no digits at all),
  // and one too large for the 32-bit result, such as 4294967296.
  if (errno != 0 || *end != '\0' || n > UINT32_MAX) return false;
  *value = static_cast<uint32_t>(n);
  return true;
}

// The number of words each step takes after its name.
int Arity(const std::string& name) {
  if (name == "check") return 0;
  if (name == "open") return 2;
  if (name == "write" || name == "read" || name == "close" || name == "timeout" || name == "hold")
    return 1;
  if (name == "ioctl") return 3;
  return -1;
}

bool ParseStep(const std::vector<std::string>& words, Step* step, std::string* error) {
  step->name = words[0];
  const auto bad = [&](const std::string& what) {
    *error = "step '" + step->name + "': " + what;
    return false;
  };
  if (step->name == "open") {
    if (!Number(words[1], &step->a) || step->a > 4) return bad("KIND is 0 to 4");
    if (!Number(words[2], &step->b) || step->b > 4) return bad("PIPES is 0 to 4");
  } else if (step->name == "write") {
    if (!ParseBytes(words[1], &step->bytes, error)) return false;
  } else if (step->name == "read") {
    if (!Number(words[1], &step->a) || step->a > kMaxRead)
      return bad("N is a count of bytes from 0 to " + std::to_string(kMaxRead));
  } else if (step->name == "close") {
    if (!Number(words[1], &step->a) || step->a > 4) return bad("PIPES is 0 to 4");
  } else if (step->name == "timeout") {
    if (!Number(words[1], &step->a)) return bad("MS is a number of milliseconds");
  } else if (step->name == "hold") {
    if (!Number(words[1], &step->a) || step->a > INT_MAX)
      return bad("MS is a number of milliseconds up to " + std::to_string(INT_MAX));
  } else if (step->name == "ioctl") {
    if (!Number(words[1], &step->a)) return bad("CODE is a number (0x for hexadecimal)");
    if (words[2] != "-" && !ParseBytes(words[2], &step->bytes, error)) return false;
    if (!Number(words[3], &step->b) || step->b > kMaxRead)
      return bad("OUTSIZE is a count of bytes from 0 to " + std::to_string(kMaxRead));
  }
  return true;
}

}  // namespace

bool ParseSteps(const std::vector<std::string>& words, std::vector<Step>* steps,
                std::string* error) {
  steps->clear();
  for (size_t i = 0; i < words.size();) {
    if (words[i] == ";") {
      ++i;
      continue;
    }
    const int arity = Arity(words[i]);
    if (arity < 0) {
      *error = "unknown step '" + words[i] +
               "' (steps: check, open, write, read, close, ioctl, timeout, hold)";
      return false;
    }
    bool complete = i + static_cast<size_t>(arity) < words.size();
    for (int k = 1; complete && k <= arity; ++k) complete = words[i + k] != ";";
    if (!complete) {
      *error = "step '" + words[i] + "' needs " + std::to_string(arity) +
               (arity == 1 ? " value" : " values");
      return false;
    }
    const std::vector<std::string> step_words(words.begin() + static_cast<long>(i),
                                              words.begin() + static_cast<long>(i) + arity + 1);
    Step step;
    if (!ParseStep(step_words, &step, error)) return false;
    steps->push_back(step);
    i += static_cast<size_t>(arity) + 1;
  }
  if (steps->empty()) {
    *error = "no step given";
    return false;
  }
  return true;
}

// "open 2 3; write \x1b@" becomes open, 2, 3, ;, write, \x1b@. There is no quoting, so a blank or
// ';' inside BYTES has to be given as \x20 or \x3b.
std::vector<std::string> SplitSteps(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : text) {
    if (c == ';' || c == ' ' || c == '\t') {
      // The check for an empty word keeps a run of blanks, or a blank after ';', from producing
      // empty words that would be taken for steps.
      if (!word.empty()) words.push_back(word);
      word.clear();
      if (c == ';') words.emplace_back(";");
    } else {
      word += c;
    }
  }
  // The last word has no separator after it to push it.
  if (!word.empty()) words.push_back(word);
  return words;
}

namespace {

// What one step's call gave, for a line of text or a JSON object.
struct StepResult {
  std::string call;  // "DeviceRead(4)"
  int32_t rc = 0;
  bool ok = false;
  std::string meaning;    // what rc says; "" for nothing to add
  bool has_code = false;  // rc is an error code of the system
  int64_t count = -1;     // bytes moved, -1 for none
  const char* count_what = "";
  bool has_data = false;
  std::vector<uint8_t> data;
  std::string failure;  // for a failed call: the code it left, or why it left none
};

// For a read whose result is no code of its own: the last error as an earlier call left it.
std::string EarlierCode(const char* why, int32_t rc) {
  return std::string(why) + ": the result is an earlier call's code, " +
         ErrorText(static_cast<uint32_t>(rc));
}

StepResult Call(const Step& s, const DeviceTarget& t, Connection* c) {
  StepResult r;
  char call[160];
  if (s.name == "check") {
    const uint32_t usb_only = t.usb_only ? 1 : 0;
    r.rc = DeviceCheck(t.match.c_str(), t.vendor_id, t.product_id, usb_only);
    std::snprintf(call, sizeof call, "DeviceCheck(\"%s\", 0x%04x, 0x%04x, %u)", t.match.c_str(),
                  t.vendor_id, t.product_id, usb_only);
    r.ok = r.rc != 0;
    r.meaning = r.ok ? "the device can be reached" : "the device cannot be reached now";
    if (!r.ok) r.failure = LastErrorText();
  } else if (s.name == "open") {
    {
      const Progress progress("opening the device (kind " + std::to_string(s.a) + ")",
                              OpenWaits(s.a), OpenBoundMs(s.a));
      r.rc = DeviceOpen(s.a, s.b, t.vendor_id, t.product_id, t.match.c_str());
    }
    std::snprintf(call, sizeof call, "DeviceOpen(%u, %u, 0x%04x, 0x%04x, \"%s\")", s.a, s.b,
                  t.vendor_id, t.product_id, t.match.c_str());
    r.ok = r.rc != 0;
    r.meaning = r.rc == 1 ? "opened" : r.rc == -1 ? "opened the still-image device" : "failed";
    if (r.ok) {
      c->open = true;
      c->pipes = s.b;
      c->parallel_ms = 15000;
    } else {
      r.failure = LastErrorText();
    }
  } else if (s.name == "write") {
    uint32_t written = 0;
    {
      std::string waits;
      const int up_to = TransferWait(*c, s.bytes.size(), "the device to take them", &waits);
      const Progress progress("writing " + std::to_string(s.bytes.size()) + " bytes", waits, up_to);
      r.rc = DeviceWrite(s.bytes.data(), static_cast<uint32_t>(s.bytes.size()), &written);
    }
    std::snprintf(call, sizeof call, "DeviceWrite(%zu bytes: %s)", s.bytes.size(),
                  BytesText(s.bytes.data(), s.bytes.size()).c_str());
    r.ok = r.rc == 1;
    // On the parallel port a failed write returns the last error; elsewhere 0.
    r.has_code = r.rc != 0 && r.rc != 1;
    r.meaning = r.ok ? "done" : r.has_code ? ErrorText(static_cast<uint32_t>(r.rc)) : "failed";
    r.count = written, r.count_what = "written";
    if (r.has_code)
      r.failure = r.meaning;
    else if (!r.ok)
      r.failure = !c->open          ? "no connection is open: the call sets no code"
                  : s.bytes.empty() ? "nothing to write: the call sets no code"
                                    : LastErrorText();
  } else if (s.name == "read") {
    std::vector<uint8_t> buffer(s.a);
    uint32_t got = 0;
    {
      std::string waits;
      const int up_to = TransferWait(*c, s.a, "the device's bytes", &waits);
      const Progress progress("reading " + std::to_string(s.a) + " bytes", waits, up_to);
      r.rc = DeviceRead(buffer.data(), s.a, &got);
    }
    if (got > s.a) got = s.a;
    std::snprintf(call, sizeof call, "DeviceRead(%u)", s.a);
    r.ok = r.rc == 1;
    // Anything but 1 is the thread's last error, which may be 0 or come from an earlier call.
    r.has_code = !r.ok;
    r.meaning = r.ok ? "done" : ErrorText(static_cast<uint32_t>(r.rc));
    r.count = got, r.count_what = "read";
    if (!r.ok)
      r.failure = !c->open   ? EarlierCode("no connection is open", r.rc)
                  : s.a == 0 ? EarlierCode("a read of 0 bytes", r.rc)
                             : r.meaning;
    r.has_data = true;
    r.data.assign(buffer.begin(), buffer.begin() + got);
  } else if (s.name == "close") {
    // A close of the USB pipes leaves the transfers' wait at 5 s.
    const bool pipes = CurrentConnectionMode() == CONN_USB_PIPES;
    r.rc = DeviceClose(s.a);
    c->open = false;
    if (pipes) c->usb_wait_ms = 5000;
    std::snprintf(call, sizeof call, "DeviceClose(%u)", s.a);
    r.ok = r.rc == 1;
  } else if (s.name == "timeout") {
    r.rc = SetDeviceTimeout(s.a);
    (r.rc == 1 ? c->usb_wait_ms : c->parallel_ms) = s.a;
    std::snprintf(call, sizeof call, "SetDeviceTimeout(%u)", s.a);
    r.ok = true;  // the parallel port takes it all the same
    r.meaning = r.rc == 1 ? "set" : "not a USB connection";
  } else {  // ioctl
    std::vector<uint8_t> in = s.bytes, out(s.b);
    uint32_t returned = 0;
    r.rc =
        GetDeviceIoControl(s.a, in.empty() ? nullptr : in.data(), static_cast<uint32_t>(in.size()),
                           out.empty() ? nullptr : out.data(), s.b, &returned);
    if (returned > s.b) returned = s.b;
    std::snprintf(call, sizeof call, "GetDeviceIoControl(0x%x, %zu bytes in, %u out)", s.a,
                  in.size(), s.b);
    r.ok = r.rc != 0;
    r.meaning = r.ok ? "done" : "failed";
    if (!r.ok)
      r.failure =
          c->open ? LastErrorText() : "no connection that can take it: the call sets no code";
    r.count = returned;
    r.has_data = true;
    r.data.assign(out.begin(), out.begin() + returned);
  }
  r.call = call;
  return r;
}

void PrintText(const StepResult& r) {
  std::string line = r.call + ": " + std::to_string(r.rc);
  if (!r.meaning.empty()) line += " (" + r.meaning + ")";
  if (r.count >= 0) {
    line += ", " + std::to_string(r.count) + " bytes";
    if (*r.count_what != '\0') line += std::string(" ") + r.count_what;
    if (r.has_data) line += ": " + BytesText(r.data.data(), r.data.size());
  }
  std::printf("%s\n", line.c_str());
}

void PrintJson(const Step& s, const StepResult& r) {
  JsonWriter out;
  out.BeginObject().Key("time").Text(IsoTimeText()).Key("step").Text(s.name);
  out.Key("call").Text(r.call).Key("result").Number(r.rc).Key("ok").Bool(r.ok);
  out.Key("meaning").Text(r.meaning).Key("error");
  if (r.has_code) {
    const auto code = static_cast<uint32_t>(r.rc);
    out.BeginObject().Key("code").Number(code).Key("name");
    const std::string name = ErrorName(code);
    name.empty() ? out.Null() : out.Text(name);
    out.EndObject();
  } else {
    out.Null();
  }
  out.Key("bytes");
  r.count >= 0 ? out.Number(r.count) : out.Null();
  out.Key("data");
  r.has_data ? out.Bytes(r.data.data(), r.data.size()) : out.Null();
  PrintJsonLine(out.EndObject());
}

// A hold is said as it begins, as a line or as the step's object, so that another process can
// look meanwhile at what is held. False when a stop ended it.
bool Hold(const Step& s, const Connection& c, bool json) {
  const std::string holding = "holding for " + std::to_string(s.a) + " ms, the connection " +
                              (c.open ? "open" : "not open");
  if (json) {
    StepResult r;
    r.call = "hold(" + std::to_string(s.a) + ")";
    r.rc = 1;
    r.ok = true;
    r.meaning = holding;
    PrintJson(s, r);
  } else {
    std::printf("%s\n", holding.c_str());
  }
  std::fflush(stdout);
  return HoldFor(static_cast<int>(s.a));
}

}  // namespace

bool RunStep(const Step& s, const DeviceTarget& t, const char* command, Connection* connection,
             bool json) {
  if (s.name == "hold") return Hold(s, *connection, json);
  const StepResult r = Call(s, t, connection);
  json ? PrintJson(s, r) : PrintText(r);
  if (!r.ok) {
    std::fflush(stdout);
    std::fprintf(stderr, "devmon: %s %s: %s\n", command, s.name.c_str(), r.failure.c_str());
  }
  return r.ok;
}

bool NeedsResolver(const Step& s) {
  return s.name == "check" ||
         (s.name == "open" && (s.a == KIND_USB_PIPES || s.a == KIND_USB_OR_PARALLEL));
}

void CloseConnection(const DeviceTarget& target, const char* command, Connection* connection,
                     bool json) {
  if (!connection->open) return;
  Step close;
  close.name = "close";
  close.a = connection->pipes;
  RunStep(close, target, command, connection, json);
}

namespace {

struct DeviceOptions {
  std::vector<std::string> words;
  std::string steps_text;
  DeviceTarget target;
  std::string vid, pid;
  bool json = false;
};

int RunDevice(const DeviceOptions& o) {
  std::vector<std::string> words = o.words;
  if (!o.steps_text.empty()) {
    const std::vector<std::string> more = SplitSteps(o.steps_text);
    words.insert(words.end(), more.begin(), more.end());
  }
  std::vector<Step> steps;
  std::string error;
  if (!ParseSteps(words, &steps, &error)) {
    std::fprintf(stderr, "devmon: device: %s; see devmon device --help\n", error.c_str());
    return kExitUsage;
  }
  if (!DeviceHostServes("device")) return kExitFailed;
  DeviceTarget target = o.target;
  if (!o.vid.empty()) target.vendor_id = static_cast<uint32_t>(std::stoul(o.vid, nullptr, 16));
  if (!o.pid.empty()) target.product_id = static_cast<uint32_t>(std::stoul(o.pid, nullptr, 16));
  // From here on a stop signal closes what the steps opened before the program ends.
  CatchStopSignals();
  Connection connection;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (!StopRequested() && RunStep(steps[i], target, "device", &connection, o.json)) continue;
    std::fflush(stdout);
    if (StopRequested()) {
      std::fprintf(stderr, "devmon: device: stopped by %s at step %zu (%s)%s\n",
                   StopSignalName().c_str(), i + 1, steps[i].name.c_str(),
                   connection.open ? "; closing the connection" : "");
      CloseConnection(target, "device", &connection, o.json);
      return kExitFailed;
    }
    std::fprintf(stderr, "devmon: device: step %zu (%s) failed; the steps after it were not run\n",
                 i + 1, steps[i].name.c_str());
    if (NeedsResolver(steps[i])) SayIfResolverMissing("device");
    return kExitFailed;
  }
  return kExitDone;
}

// The parser takes an empty string as acceptance and any other text as the error to show. "0x7A11"
// is refused, since x is no hexadecimal digit.
std::string CheckHexId(const std::string& text) {
  const bool ok = !text.empty() && text.size() <= 4 &&
                  text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
  return ok ? std::string() : "id " + text + ": not 1 to 4 hexadecimal digits";
}

}  // namespace

// The parser keeps references to target, vid and pid and writes them during the parse, so they
// must outlive it.
void AddDeviceTargetOptions(CLI::App* app, DeviceTarget* target, std::string* vid,
                            std::string* pid) {
  app->add_option("--match", target->match, "the match text of the device's identification")
      ->capture_default_str();
  app->add_option("--vid", *vid, "the USB vendor id, hexadecimal (default 7A11)")
      ->check(CLI::Validator(CheckHexId, "HEX", "id"));
  app->add_option("--pid", *pid, "the USB product id, hexadecimal (default 0300)")
      ->check(CLI::Validator(CheckHexId, "HEX", "id"));
}

void AddDeviceCommand(CLI::App* app, Commands* commands) {
  auto o = std::make_shared<DeviceOptions>();
  CLI::App* device = app->add_subcommand(
      "device",
      "drive the device connection by hand: check, open, write, read, close, ioctl, as steps "
      "in one process");
  device->footer(std::string(
      "The connection belongs to the process that "
      "opens it, so one devmon device runs a whole exchange: the steps are given in order, "
      "as words or with --steps \"open 2 3; write \\x1b@; read 16; close 3\", and run until "
      "the first that fails.\n"
      "Steps:\n"
      "  check              DeviceCheck with --match, --vid, --pid (--usb-only)\n"
      "  open KIND PIPES    DeviceOpen: KIND 0 USB pipes, 1 parallel, 2 USB then parallel,\n"
      "                     3 still-image, 4 still-image then parallel; PIPES 0 control,\n"
      "                     1 write, 2 read, 3 write and read, 4 all. A failing open tries\n"
      "                     3 times, 2 s apart (6 s and more)\n"
      "  write BYTES        DeviceWrite; BYTES is text with \\xHH for the byte HH, \\\\ for a\n"
      "                     backslash, \\e \\r \\n \\t \\0\n"
      "  read N             DeviceRead of N bytes, shown in hexadecimal and as text\n"
      "  close PIPES        DeviceClose\n"
      "  ioctl CODE IN OUT  GetDeviceIoControl: CODE (0x for hexadecimal), IN the input\n"
      "                     bytes or - for none, OUT the output size\n"
      "  timeout MS         SetDeviceTimeout\n"
      "  hold MS            keep what the steps before took for MS milliseconds\n"
      "A USB transfer waits up to its time-out (7 s, 5 s after a close, or what timeout set) a "
      "piece of 4096 bytes, then 2 s more before it is cancelled; a parallel one up to the "
      "port's time-out (15 s). Before each call that may wait a line on stderr says what it "
      "waits for and how long at most, on a terminal the seconds tick, and a line says how long "
      "it took.\n" +
      std::string(kStopHelp) +
      " Stopped, device closes the connection its steps opened and ends with exit code 1.\n"
      "Example: devmon device open 2 3 write '\\x1b@' read 16 close 3"));
  device->add_option("STEP", o->words, "the steps, in order (see above)");
  device->add_option("--steps", o->steps_text, "the steps as one text, ';' between them");
  AddDeviceTargetOptions(device, &o->target, &o->vid, &o->pid);
  device->add_flag("--usb-only", o->target.usb_only, "DeviceCheck looks on USB only");
  device->add_flag(
      "--json", o->json,
      "one JSON object a step on stdout (a hold's as it begins): time (ISO 8601 with the "
      "offset), step, call, "
      "result, ok, meaning, error (code and name where the result is an error code, "
      "else null), bytes (moved, or null), data (the bytes read, each the character "
      "of its value, or null)");
  commands->push_back({device, [o] { return RunDevice(*o); }});
}

}  // namespace devmon
