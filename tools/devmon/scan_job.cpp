// devmon scan-job: the road of one scan job in one process: take the port for scan, find and
// open the device, write a command, read the reply, close, give the port back.
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "device_steps.h"
#include "devmon.h"
#include "missing_module.h"

namespace devmon {
namespace {

struct ScanJobOptions {
  DeviceTarget target;
  std::string vid, pid;
  std::string command = "\\x1b@";
  int reply_size = -1;  // -1: as many bytes as the command has
  int hold_ms = 0;      // the hold after the open
};

Step MakeStep(const char* name, uint32_t a, uint32_t b) {
  Step s;
  s.name = name;
  s.a = a;
  s.b = b;
  return s;
}

int RunScanJob(const ScanJobOptions& o) {
  DeviceTarget target = o.target;
  if (!o.vid.empty()) target.vendor_id = static_cast<uint32_t>(std::stoul(o.vid, nullptr, 16));
  if (!o.pid.empty()) target.product_id = static_cast<uint32_t>(std::stoul(o.pid, nullptr, 16));
  Step check = MakeStep("check", 0, 0),
       open = MakeStep("open", KIND_USB_OR_PARALLEL, PIPES_WRITE_READ),
       hold = MakeStep("hold", static_cast<uint32_t>(o.hold_ms), 0),
       write = MakeStep("write", 0, 0), read = MakeStep("read", 0, 0),
       close = MakeStep("close", PIPES_WRITE_READ, 0);
  std::string error;
  if (!ParseBytes(o.command, &write.bytes, &error)) {
    std::fprintf(stderr, "devmon: scan-job: --command %s; see devmon scan-job --help\n",
                 error.c_str());
    return kExitUsage;
  }
  if (!DeviceHostServes("scan-job")) return kExitFailed;
  read.a = o.reply_size >= 0 ? static_cast<uint32_t>(o.reply_size)
                             : static_cast<uint32_t>(write.bytes.size());

  const auto failed = [](const std::string& why) {
    std::fflush(stdout);
    std::fprintf(stderr, "devmon: scan-job: %s\n", why.c_str());
    return kExitFailed;
  };
  // Caught before the port is taken: from here on a stop signal ends the road at the next step,
  // and the job gives back what it took.
  CatchStopSignals();
  std::printf("1 acquire  ");
  const int32_t granted = PortAcquire(OWNER_SCAN_ALIAS);
  std::printf("PortAcquire(2 scan): %s\n", granted == 1 ? "granted" : "refused");
  if (granted != 1) {
    std::printf("           the port is held: %s\n", PortOwnersText().c_str());
    return failed("the acquire (step 1) failed");
  }
  std::fflush(stdout);
  // Once the port is held, a failed or stopped step still closes the connection and gives the
  // port back.
  const struct {
    const char* label;
    const Step* step;
    const char* name;
  } road[] = {
      {"2 check    ", &check, "the check (step 2)"},
      {"3 open     ", &open, "the open (step 3)"},
      {"  hold     ", &hold, "the hold"},
      {"4 write    ", &write, "the write (step 4)"},
      {"5 read     ", &read, "the read (step 5)"},
      {"6 close    ", &close, "the close (step 6)"},
  };
  std::string failure;
  Connection connection;
  for (const auto& r : road) {
    if (r.step == &hold && o.hold_ms == 0) continue;
    if (StopRequested()) {
      failure = "stopped by " + StopSignalName() + " before " + r.name;
      break;
    }
    std::printf("%s", r.label);
    if (RunStep(*r.step, target, "scan-job", &connection)) continue;
    if (StopRequested()) {
      failure = "stopped by " + StopSignalName() + " in " + r.name;
    } else {
      failure = std::string(r.name) + " failed";
      if (NeedsResolver(*r.step)) SayIfResolverMissing("scan-job");
    }
    break;
  }
  if (connection.open) {
    std::printf("  cleanup  ");
    CloseConnection(target, "scan-job", &connection);
  }
  std::printf("7 release  ");
  const int32_t released = PortRelease(OWNER_SCAN_ALIAS);
  std::printf("PortRelease(2 scan): %s\n", released == 1 ? "released" : "refused");
  if (!failure.empty()) {
    if (StopRequested()) failure += "; the connection was closed and the port given back";
    return failed(failure);
  }
  if (released != 1) return failed("the release (step 7) failed");
  std::printf("the scan job went the whole road\n");
  return kExitDone;
}

}  // namespace

void AddScanJobCommand(CLI::App* app, Commands* commands) {
  auto o = std::make_shared<ScanJobOptions>();
  CLI::App* job = app->add_subcommand(
      "scan-job", "the road of one scan job: acquire, check, open, write, read, close, release");
  job->footer(
      std::string("The road of one scan job in this process, each step printed with its "
                  "result: PortAcquire(2), DeviceCheck, DeviceOpen(2, 3, ...), DeviceWrite of "
                  "the command, DeviceRead of the reply, DeviceClose(3), PortRelease(2). A step "
                  "that fails ends the job (the connection is still closed and the port given "
                  "back) and is named on stderr. The open and the transfers may wait: a line on "
                  "stderr says what each waits for and how long at most, and how long it took.\n" +
                  std::string(kStopHelp) +
                  " Stopped, the job closes the connection, gives the port back and ends with "
                  "exit code 1."));
  AddDeviceTargetOptions(job, &o->target, &o->vid, &o->pid);
  job->add_option("--command", o->command, "the command written, as BYTES (\\xHH for the byte HH)")
      ->capture_default_str();
  job->add_option("--reply-size", o->reply_size,
                  "the bytes read as the reply (default: as many as the command has)")
      ->check(CLI::Range(0, static_cast<int>(kMaxRead)));
  job->add_option("--hold", o->hold_ms,
                  "after the open, keep the port and the connection this many milliseconds "
                  "before the write (to see from another process what a scan job holds)")
      ->check(CLI::Range(0, INT_MAX));
  commands->push_back({job, [o] { return RunScanJob(*o); }});
}

}  // namespace devmon
