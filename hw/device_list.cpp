#include "hw/device_list.h"

#include <cstdio>

#include "hw/device_id.h"

namespace tmx::hw {
namespace {

const char* KindOf(devhost::Transport transport) {
  switch (transport) {
    case devhost::Transport::kUsbPipes:
      return "usb-pipes";
    case devhost::Transport::kStillImage:
      return "still-image";
    case devhost::Transport::kParallel:
      return "parallel";
  }
  return "?";
}

std::string Hex4(uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", value);
  return text;
}

bool OnUsb(const devhost::ListedDevice& d) { return d.transport != devhost::Transport::kParallel; }

// A JSON string: quotes, backslashes and control bytes escaped; other bytes as they are.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::string DeviceListText(const std::vector<devhost::ListedDevice>& devices) {
  std::string out;
  for (const devhost::ListedDevice& d : devices) {
    const std::string model = ModelOf(d.device_id);
    out += d.path + " " + KindOf(d.transport) + " " +
           (OnUsb(d) ? Hex4(d.vendor_id) + ":" + Hex4(d.product_id) : "-") + " " +
           (model.empty() ? "-" : model) + "\n";
  }
  return out;
}

std::string DeviceListJson(const std::vector<devhost::ListedDevice>& devices) {
  std::string out = "[";
  for (const devhost::ListedDevice& d : devices) {
    out += out.size() > 1 ? ",\n " : "\n ";
    out += "{\"path\": " + Quoted(d.path) + ", \"kind\": " + Quoted(KindOf(d.transport));
    if (OnUsb(d))
      out += ", \"vendor_id\": " + Quoted(Hex4(d.vendor_id)) +
             ", \"product_id\": " + Quoted(Hex4(d.product_id));
    out += ", \"device_id\": " + Quoted(d.device_id) +
           ", \"model\": " + Quoted(ModelOf(d.device_id)) + "}";
  }
  return out + (devices.empty() ? "]\n" : "\n]\n");
}

}  // namespace tmx::hw
