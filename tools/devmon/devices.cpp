// devmon devices: the devices the running device host serves, as the host lists them.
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

std::string IdsText(const ListedDevice& d) {
  if (d.transport == tmx::devhost::Transport::kParallel) return "-";
  char text[16];
  std::snprintf(text, sizeof text, "%04x:%04x", d.vendor_id, d.product_id);
  return text;
}

// Asks the host for its devices; false, with the reason on stderr, when no host lists them.
bool HostDevices(std::vector<ListedDevice>* devices) {
  std::string error;
  uint32_t code = 0;
  if (tmx::devhost::ListHostDevices(tulmex_runtime_folder(), devices, &error, &code)) return true;
  if (code != 0) {
    std::fprintf(stderr, "devmon: devices: %s: %s\n", error.c_str(), ErrorText(code).c_str());
  } else {
    DeviceHostServes("devices");
  }
  return false;
}

int RunDevices(bool json) {
  std::vector<ListedDevice> devices;
  if (!HostDevices(&devices)) return kExitFailed;
  if (json) {
    JsonWriter out;
    out.BeginObject().Key("time").Text(IsoTimeText());
    out.Key("runtime_folder").Text(tulmex_runtime_folder()).Key("devices").BeginArray();
    for (const ListedDevice& d : devices) WriteDevice(&out, d);
    PrintJsonLine(out.EndArray().EndObject());
    return kExitDone;
  }
  if (devices.empty()) std::fprintf(stderr, "devmon: the device host serves no device now\n");
  for (const ListedDevice& d : devices) {
    std::printf("%-12s %-10s %s\n", TransportName(d.transport), IdsText(d).c_str(),
                EscapedText(d.path).c_str());
    if (!d.device_id.empty())
      std::printf("%-23s device ID %s\n", "", EscapedText(d.device_id).c_str());
  }
  return kExitDone;
}

}  // namespace

void AddDevicesCommand(CLI::App* app, Commands* commands) {
  auto json = std::make_shared<bool>(false);
  CLI::App* devices = app->add_subcommand(
      "devices", "the devices the running device host serves: transport, ids, path, device ID");
  devices->footer(
      "One line a device: the transport (usb-pipes: the product's USB driver, still-image, "
      "parallel), the USB ids as vendor:product in hexadecimal (- on the parallel port) and the "
      "path a client opens; below it the IEEE 1284 device ID, bytes other than printable ASCII "
      "as \\xHH. --match takes any part of the device ID (MDL:... is the usual one).\n"
      "With --json one object: time (ISO 8601 with the offset), runtime_folder, devices (an "
      "array of objects: transport, vendor_id and product_id as numbers or null on the parallel "
      "port, id \"vvvv:pppp\" or null, path, device_id: the device's bytes, each the character "
      "of its value, U+0000 to U+00FF, escaped where JSON needs it).");
  devices->add_flag("--json", *json, "write the list as one JSON object");
  commands->push_back({devices, [json] { return RunDevices(*json); }});
}

}  // namespace devmon
