// devmon scan-job: the road of one scan job in one process: take the port for scan, find and
// open the device, write a command, read the reply, close, give the port back.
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
};

int RunScanJob(const ScanJobOptions& o) {
  DeviceTarget target = o.target;
  if (!o.vid.empty()) target.vendor_id = static_cast<uint32_t>(std::stoul(o.vid, nullptr, 16));
  if (!o.pid.empty()) target.product_id = static_cast<uint32_t>(std::stoul(o.pid, nullptr, 16));
  const auto step = [](const char* name, uint32_t a, uint32_t b) {
    Step s;
    s.name = name;
    s.a = a;
    s.b = b;
    return s;
  };
  Step check = step("check", 0, 0), open = step("open", KIND_USB_OR_PARALLEL, PIPES_WRITE_READ),
       write = step("write", 0, 0), read = step("read", 0, 0),
       close = step("close", PIPES_WRITE_READ, 0);
  std::string error;
  if (!ParseBytes(o.command, &write.bytes, &error)) {
    std::fprintf(stderr, "devmon: scan-job: --command %s; see devmon scan-job --help\n",
                 error.c_str());
    return kExitUsage;
  }
  if (!DeviceHostServes("scan-job")) return kExitFailed;
  read.a = o.reply_size >= 0 ? static_cast<uint32_t>(o.reply_size)
                             : static_cast<uint32_t>(write.bytes.size());

  const auto failed = [](const char* step) {
    std::fflush(stdout);
    std::fprintf(stderr, "devmon: scan-job: %s failed\n", step);
    return kExitFailed;
  };
  std::printf("1 acquire  ");
  const int32_t granted = PortAcquire(OWNER_SCAN_ALIAS);
  std::printf("PortAcquire(2 scan): %s\n", granted == 1 ? "granted" : "refused");
  if (granted != 1) {
    std::printf("           the port is held: %s\n", PortOwnersText().c_str());
    return failed("the acquire (step 1)");
  }
  // Once the port is held, a failed step still closes the connection and gives the port back.
  const struct {
    const char* label;
    const Step* step;
    const char* name;
  } road[] = {
      {"2 check    ", &check, "the check (step 2)"}, {"3 open     ", &open, "the open (step 3)"},
      {"4 write    ", &write, "the write (step 4)"}, {"5 read     ", &read, "the read (step 5)"},
      {"6 close    ", &close, "the close (step 6)"},
  };
  const char* failure = nullptr;
  bool opened = false;
  for (const auto& r : road) {
    std::printf("%s", r.label);
    const bool ok = RunStep(*r.step, target, "scan-job");
    if (r.step == &open) opened = ok;
    if (r.step == &close) opened = false;
    if (!ok) {
      failure = r.name;
      if (NeedsResolver(*r.step)) SayIfResolverMissing("scan-job");
      break;
    }
  }
  if (opened) {
    std::printf("  cleanup  ");
    RunStep(close, target, "scan-job");
  }
  std::printf("7 release  ");
  const int32_t released = PortRelease(OWNER_SCAN_ALIAS);
  std::printf("PortRelease(2 scan): %s\n", released == 1 ? "released" : "refused");
  if (failure != nullptr) return failed(failure);
  if (released != 1) return failed("the release (step 7)");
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
                  "stderr says so."));
  AddDeviceTargetOptions(job, &o->target, &o->vid, &o->pid);
  job->add_option("--command", o->command, "the command written, as BYTES (\\xHH for the byte HH)")
      ->capture_default_str();
  job->add_option("--reply-size", o->reply_size,
                  "the bytes read as the reply (default: as many as the command has)")
      ->check(CLI::Range(0, static_cast<int>(kMaxRead)));
  commands->push_back({job, [o] { return RunScanJob(*o); }});
}

}  // namespace devmon
