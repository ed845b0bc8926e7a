// devmon status: one look at the device and the port, told by the exit code for scripts.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "devhost/device_host.h"
#include "devmon.h"
#include "error_text.h"
#include "host_view.h"
#include "json_writer.h"

namespace devmon {
namespace {

using tmx::devhost::ListedDevice;

// What status finds, each with its exit code and its word in the output.
struct Finding {
  int exit_code;
  const char* word;
  const char* text;
};
constexpr Finding kIdle = {0, "idle", "the device is there and the port is free"};
constexpr Finding kHeld = {1, "held", "the device is there and a client holds the port"};
constexpr Finding kAbsent = {3, "absent", "the device host serves no such device"};
constexpr Finding kNoHost = {4, "no-host", "no device host serves the runtime folder"};

struct StatusOptions {
  DeviceTarget target;
  std::string vid, pid;
  bool json = false;
};

// "OWNER_SCAN" for 32; empty for a code without a name.
std::string OwnerName(uint8_t code) {
  const std::string owner = OwnerText(code);
  const size_t name = owner.find("(OWNER_");
  return name == std::string::npos ? "" : owner.substr(name + 1, owner.size() - name - 2);
}

void WriteHolder(JsonWriter* out, const HolderLook& h) {
  out->BeginObject().Key("pid").Number(h.pid).Key("command").Text(h.command);
  out->Key("owner").Number(h.owner).Key("owner_name");
  const std::string name = OwnerName(h.owner);
  name.empty() ? out->Null() : out->Text(name);
  out->Key("family").Text(h.light_weight ? "light-weight" : "full");
  out->Key("acquires").Number(h.acquires).Key("since").Text(h.since);
  out->Key("running").Bool(h.running).Key("pid_reused").Bool(h.pid_reused);
  out->Key("release").Text(h.release).EndObject();
}

void WritePort(JsonWriter* out, const PortLook& port) {
  out->Key("port").BeginObject();
  out->Key("held").Bool(port.Held());
  out->Key("owner");
  port.record_known ? out->Number(port.owner) : out->Null();
  const std::string name = OwnerName(port.owner);
  out->Key("owner_name");
  port.record_known && !name.empty() ? out->Text(name) : out->Null();
  out->Key("print_acquires").Number(port.print_acquires);
  out->Key("driver_owner");
  port.driver_known ? out->Text(port.driver_owner) : out->Null();
  out->Key("holders").BeginArray();
  for (const HolderLook& h : port.holders) WriteHolder(out, h);
  out->EndArray();
  out->EndObject();
}

int RunStatus(const StatusOptions& o) {
  DeviceTarget target = o.target;
  if (!o.vid.empty()) target.vendor_id = static_cast<uint32_t>(std::stoul(o.vid, nullptr, 16));
  if (!o.pid.empty()) target.product_id = static_cast<uint32_t>(std::stoul(o.pid, nullptr, 16));
  std::vector<ListedDevice> listed, found;
  std::string error;
  uint32_t code = 0;
  const bool host = tmx::devhost::ListHostDevices(tulmex_runtime_folder(), &listed, &error, &code);
  if (!host && code != 0) error += ": " + ErrorText(code);
  for (const ListedDevice& d : listed)
    if (Matches(d, target)) found.push_back(d);
  const PortLook port = LookAtPort();
  const Finding& f = !host ? kNoHost : found.empty() ? kAbsent : port.Held() ? kHeld : kIdle;

  if (o.json) {
    JsonWriter out;
    out.BeginObject().Key("time").Text(IsoTimeText());
    out.Key("runtime_folder").Text(tulmex_runtime_folder());
    out.Key("status").Text(f.word).Key("exit_code").Number(f.exit_code);
    out.Key("host").Bool(host).Key("host_error");
    host ? out.Null() : out.Text(error);
    out.Key("match").Bytes(target.match).Key("devices").BeginArray();
    for (const ListedDevice& d : found) WriteDevice(&out, d);
    out.EndArray();
    WritePort(&out, port);
    PrintJsonLine(out.EndObject());
    return f.exit_code;
  }
  std::printf("%s: %s\n", f.word, f.text);
  if (!host) std::printf("host    %s\n", error.c_str());
  for (const ListedDevice& d : found)
    std::printf("device  %s %s\n", TransportName(d.transport), EscapedText(d.path).c_str());
  if (host) std::printf("port    %s\n", PortOwnersText().c_str());
  for (const HolderLook& h : port.holders)
    std::printf("holder  %s; %s frees the port\n", HolderText(h).c_str(), h.release.c_str());
  return f.exit_code;
}

}  // namespace

void AddStatusCommand(CLI::App* app, Commands* commands) {
  auto o = std::make_shared<StatusOptions>();
  CLI::App* status = app->add_subcommand(
      "status", "one look at the device and the port, told by the exit code (for scripts)");
  status->footer(
      "Asks the device host which devices it serves (without opening any) and reads who holds "
      "the port from the shared record and the contention driver; loads the library but calls "
      "none of its exports. The device is there when the host serves one with --vid and --pid "
      "whose device ID holds --match (a still-image device by its ids; on the parallel port the "
      "match alone).\n"
      "With --json one object: time (ISO 8601 with the offset), runtime_folder, status (idle, "
      "held, absent, no-host), exit_code, host (true when a device host answered), host_error "
      "(why not, or null), match, devices (those found, as devmon devices --json gives them), "
      "port (held, owner: the record's owner code or null, owner_name: OWNER_... or null, "
      "print_acquires, driver_owner: the contention driver's owner, \"NOT\" for none, or "
      "null when it is not used or cannot be asked, holders: who took the port).\n"
      "Who took the port is noted beside the shared record at each grant, so that an owner left "
      "by a process that ended without giving the port back can be told and freed. A line "
      "\"holder\" (a JSON object of holders) for each process that holds it: pid, command (the "
      "program's name), owner and owner_name (the code it took), family (full: PortAcquire; "
      "light-weight: PortAcquire16), acquires (its grants not given back), since (its first "
      "grant, ISO 8601), running (whether that process still runs: the same pid with the same "
      "start time), pid_reused (it is gone and its pid now names another process) and release "
      "(the devmon command that frees the port in its name; for print, once per outstanding "
      "print acquire).\n"
      "Exit codes: 0 the device is there and the port is free (or the monitor's), 1 the device "
      "is there and a client holds the port, 2 bad usage, 3 the device host serves no such "
      "device, 4 no device host serves the runtime folder (or the folder cannot be used).");
  AddDeviceTargetOptions(status, &o->target, &o->vid, &o->pid);
  status->add_flag("--usb-only", o->target.usb_only, "look for the device on USB only");
  status->add_flag("--json", o->json, "write what was found as one JSON object");
  commands->push_back({status, [o] { return RunStatus(*o); }, kNoHost.exit_code});
}

}  // namespace devmon
