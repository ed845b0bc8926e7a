#include "control_commands.h"

#include <sstream>

#include "bed.h"
#include "event_log.h"

namespace testbed {

namespace {

Reply Error(std::string text) {
  Reply r;
  r.error = std::move(text);
  return r;
}

bool ParseDevice(const std::string& word, Device* device) {
  if (word == "usb") {
    *device = Device::kUsb;
    return true;
  }
  if (word == "parport") {
    *device = Device::kParport;
    return true;
  }
  return false;
}

// The rest of the line after `words` words and the single spaces between them.
std::string Rest(const std::string& line, int words) {
  size_t at = 0;
  for (int i = 0; i < words && at != std::string::npos; ++i) {
    at = line.find(' ', at);
    if (at != std::string::npos) ++at;
  }
  return at == std::string::npos ? std::string() : line.substr(at);
}

Reply Report(const EventLog& log, bool counters) {
  Reply r;
  if (counters) {
    for (const auto& [name, value] : log.Counters())
      r.lines.push_back(name + " " + std::to_string(value));
  } else {
    r.lines.assign(log.Lines().begin(), log.Lines().end());
  }
  return r;
}

}  // namespace

Reply RunCommand(Bed* bed, const std::string& raw) {
  std::string line = raw;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  std::istringstream in(line);
  std::string verb, which;
  in >> verb;
  if (verb == "ping") return Reply{};
  in >> which;
  Device device;
  if (verb.empty()) return Error("empty command");
  if (!ParseDevice(which, &device))
    return Error("'" + verb + "' needs a device: usb or parport (got '" + which + "')");
  if (!bed->Has(device)) return Error("no " + which + " device in this testbed");
  std::string error;
  if (verb == "fault") {
    std::string name, state;
    in >> name >> state;
    if (state != "on" && state != "off") return Error("fault needs NAME on|off");
    if (!bed->SetFault(device, name, state == "on", &error)) return Error(error);
    return Reply{};
  }
  if (verb == "usblp") {
    std::string state;
    in >> state;
    if (device != Device::kUsb || (state != "on" && state != "off"))
      return Error("usblp needs usb on|off");
    bed->usb()->BindUsblp(state == "on");
    return Reply{};
  }
  if (verb == "device-id") {
    const std::string text = Rest(line, 2);
    if (device == Device::kUsb) {
      bed->usb()->SetDeviceId(text);
    } else {
      bed->parport()->SetDeviceId(text);
    }
    return Reply{};
  }
  if (verb == "status") {
    std::string bytes;
    if (!ParseHex(Rest(line, 2), &bytes) || bytes.size() > 8)
      return Error("status needs at most 8 bytes in hex, as 1b2a000801010000");
    if (device == Device::kUsb) {
      bed->usb()->SetStatusReply(bytes);
    } else {
      bed->parport()->SetStatusReply(bytes);
    }
    return Reply{};
  }
  if (verb == "unplug" || verb == "replug") {
    const bool ok = verb == "unplug" ? bed->Unplug(device, &error) : bed->Replug(device, &error);
    return ok ? Reply{} : Error(error);
  }
  if (verb == "node") {
    if (!bed->Plugged(device)) return Error("the device is unplugged");
    Reply r;
    r.lines.push_back(bed->NodePath(device));
    return r;
  }
  if (verb == "log" || verb == "stats") {
    const EventLog log =
        device == Device::kUsb ? bed->usb()->Snapshot() : bed->parport()->Snapshot();
    return Report(log, verb == "stats");
  }
  if (verb == "clear") {
    if (device == Device::kUsb) {
      bed->usb()->ClearLog();
    } else {
      bed->parport()->ClearLog();
    }
    return Reply{};
  }
  return Error("unknown command '" + verb + "' (ping, fault, usblp, device-id, status, unplug, " +
               "replug, node, log, stats, clear)");
}

std::string FormatReply(const Reply& reply) {
  std::string out;
  for (const std::string& line : reply.lines) out += "- " + line + "\n";
  out += reply.error.empty() ? "ok\n" : "error " + reply.error + "\n";
  return out;
}

}  // namespace testbed
