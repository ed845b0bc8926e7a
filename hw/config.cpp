#include "hw/config.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <sstream>

#include "hw/config_keys.h"

namespace tmx::hw {
namespace {

// The longest time-out a setting takes: ten minutes.
constexpr unsigned long kMostMilliseconds = 600000;

// The longest idle time a host may be given: a day.
constexpr unsigned long kMostIdleMilliseconds = 86400000;

// The most connections a host may be told to serve at once.
constexpr unsigned long kMostConnections = 65536;

// The longest line read; a setting's line is a few dozen characters.
constexpr size_t kMostLineLength = 4096;

// The carriage return is in the set so that lines ending in CR LF read like plain ones.
std::string Trim(const std::string& s) {
  const size_t begin = s.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return std::string();
  return s.substr(begin, s.find_last_not_of(" \t\r") - begin + 1);
}

// Base 0 lets the prefix choose: "0x10" is 16 and "010" is 8. *value may be written even when the
// answer is false.
bool Number(const std::string& text, int base, unsigned long most, unsigned long* value) {
  // strtoul itself accepts a sign and would wrap a negative number into a large one.
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  char* end = nullptr;
  // strtoul reports overflow through errno but does not clear it on success, so an older error
  // would otherwise refuse a good number.
  errno = 0;
  *value = std::strtoul(text.c_str(), &end, base);
  return *end == '\0' && errno == 0 && *value <= most;
}

bool YesNo(const std::string& text, bool* value) {
  if (text == "yes") return *value = true, true;
  if (text == "no") return *value = false, true;
  return false;
}

// Takes "bulk", or a kind and a request number from 0 to 255, such as "class 0x01". A third word
// is refused, and a missing number fails as empty text in Number.
bool Status(const std::string& text, StatusRequest* status) {
  if (text == "bulk") {
    *status = {};
    return true;
  }
  std::istringstream words(text);
  std::string kind, request, extra;
  words >> kind >> request >> extra;
  unsigned long value = 0;
  if ((kind != "class" && kind != "vendor") || !extra.empty() || !Number(request, 0, 255, &value))
    return false;
  status->kind = kind == "class" ? StatusRequest::kClass : StatusRequest::kVendor;
  status->request = static_cast<uint8_t>(value);
  return true;
}

// "[device VVVV:PPPP]"
bool DeviceSection(const std::string& name, DeviceQuirks* device) {
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // 7 below is the length of that prefix.
  if (name.rfind("device ", 0) != 0) return false;
  const std::string ids = Trim(name.substr(7));
  const size_t colon = ids.find(':');
  unsigned long vendor = 0, product = 0;
  if (colon == std::string::npos || !Number(ids.substr(0, colon), 16, 0xFFFF, &vendor) ||
      !Number(ids.substr(colon + 1), 16, 0xFFFF, &product))
    return false;
  device->vendor_id = static_cast<uint16_t>(vendor);
  device->product_id = static_cast<uint16_t>(product);
  return true;
}

bool Milliseconds(const std::string& value, uint32_t* field) {
  unsigned long ms = 0;
  if (!Number(value, 10, kMostMilliseconds, &ms) || ms == 0) return false;
  *field = static_cast<uint32_t>(ms);
  return true;
}

bool Interface(const std::string& value, std::optional<int>* field) {
  unsigned long number = 0;
  if (!Number(value, 10, 255, &number)) return false;
  *field = static_cast<int>(number);
  return true;
}

const ConfigKey* FindKey(ConfigKey::Section section, const std::string& name) {
  for (const ConfigKey& key : ConfigKeys())
    if (key.section == section && name == key.name) return &key;
  return nullptr;
}

}  // namespace

const std::vector<ConfigKey>& ConfigKeys() {
  using K = ConfigKey;
  static const std::string connections = std::to_string(HostConfig{}.max_connections);
  static const std::vector<ConfigKey> keys = {
      {K::kHost, "parport", "PORT | none", "/dev/parport0",
       "The parallel port served at \"LPT1\" and \"\\\\.\\Quendal1\": its ppdev node, or "
       "libieee1284's name such as parport0; none serves no parallel port (as --no-parport).",
       [](const std::string& v, HostConfig* c) {
         if (v.empty()) return false;
         // "none" in any case: a port node is never named so.
         std::string lower = v;
         for (char& ch : lower)
           ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
         c->parport = lower == "none" ? lower : v;
         return true;
       },
       nullptr},
      {K::kHost, "keep-usblp", "yes | no", "no",
       "yes: never detach the kernel's usblp driver from a printer interface; a device bound to "
       "usblp then cannot be opened through the pipes.",
       [](const std::string& v, HostConfig* c) { return YesNo(v, &c->keep_usblp); }, nullptr},
      {K::kHost, "transfer-timeout", "MILLISECONDS (1 to 600000)", "5000",
       "The longest one pipe read or write waits, and a parallel read or write for which the "
       "client set no time-out.",
       [](const std::string& v, HostConfig* c) { return Milliseconds(v, &c->transfer_timeout_ms); },
       nullptr},
      {K::kHost, "status-timeout", "MILLISECONDS (1 to 600000)", "500",
       "The longest the reply to a status request is waited for.",
       [](const std::string& v, HostConfig* c) { return Milliseconds(v, &c->status_timeout_ms); },
       nullptr},
      {K::kHost, "claim-timeout", "MILLISECONDS (1 to 600000)", "2000",
       "The longest an open waits to claim the parallel port from other programs; an open that "
       "does not get it in time is refused (ERROR_SHARING_VIOLATION).",
       [](const std::string& v, HostConfig* c) { return Milliseconds(v, &c->claim_timeout_ms); },
       nullptr},
      {K::kHost, "max-connections", "CONNECTIONS (1 to 65536)", connections.c_str(),
       "The most client connections served at once; one more is refused at once "
       "(ERROR_REQ_NOT_ACCEP), which its client takes as a host it cannot reach.",
       [](const std::string& v, HostConfig* c) {
         unsigned long value = 0;
         if (!Number(v, 10, kMostConnections, &value) || value == 0) return false;
         c->max_connections = value;
         return true;
       },
       nullptr},
      {K::kHost, "idle-timeout", "MILLISECONDS (1 to 86400000) | never", "never",
       "How long the host goes on serving with no client connected and no owner of the port "
       "recorded by the contention driver before it ends (exit status 0), for a host that the "
       "system starts again on the next connection (the socket unit tulmex-devhost.socket); "
       "--idle-timeout sets it as well.",
       [](const std::string& v, HostConfig* c) {
         if (v == "never") return c->idle_timeout_ms = 0, true;
         unsigned long ms = 0;
         if (!Number(v, 10, kMostIdleMilliseconds, &ms) || ms == 0) return false;
         c->idle_timeout_ms = static_cast<uint32_t>(ms);
         return true;
       },
       nullptr},
      {K::kDevice, "printer-interface", "INTERFACE (0 to 255)",
       "the printer-class (7/1/2) interface",
       "The interface whose bulk endpoints are \"\\PIPE00\" (OUT) and \"\\PIPE01\" (IN), for "
       "a device that has them on a vendor interface.",
       nullptr,
       [](const std::string& v, DeviceQuirks* d) { return Interface(v, &d->printer_interface); }},
      {K::kDevice, "scanner-interface", "INTERFACE (0 to 255)", "the image-class (6) interface",
       "An interface that makes the device a still-image device \"\\\\.\\USBSCAN<n>\".", nullptr,
       [](const std::string& v, DeviceQuirks* d) { return Interface(v, &d->scanner_interface); }},
      {K::kDevice, "status-request", "bulk | class REQUEST | vendor REQUEST (REQUEST 0 to 255)",
       "bulk",
       "How the 8 status bytes are asked for: bulk sends the request on bulk OUT and takes the "
       "reply from bulk IN; class and vendor make a control IN request with this bRequest "
       "(class 1, vendor 0x40).",
       nullptr, [](const std::string& v, DeviceQuirks* d) { return Status(v, &d->status); }},
      {K::kDevice, "keep-usblp", "yes | no", "the [host] setting",
       "As keep-usblp in [host], for this device alone.", nullptr,
       [](const std::string& v, DeviceQuirks* d) {
         bool keep = false;
         if (!YesNo(v, &keep)) return false;
         d->keep_usblp = keep;
         return true;
       }},
  };
  return keys;
}

// Returns a copy. A device that is not listed gets default settings with its ids filled in, so
// callers need no separate case for it.
DeviceQuirks HostConfig::QuirksOf(uint16_t vendor_id, uint16_t product_id) const {
  for (const DeviceQuirks& d : devices)
    if (d.vendor_id == vendor_id && d.product_id == product_id) return d;
  DeviceQuirks none;
  none.vendor_id = vendor_id;
  none.product_id = product_id;
  return none;
}

bool ParseConfig(const std::string& text, HostConfig* config, std::string* error) {
  HostConfig parsed;
  std::istringstream lines(text);
  std::string line;
  enum { kNone, kHost, kDevice } section = kNone;
  // The line each setting of the host and of the current device was given on.
  std::map<std::string, int> host_lines, device_lines;
  for (int number = 1; std::getline(lines, line); ++number) {
    const std::string where = "line " + std::to_string(number) + ": ";
    if (line.size() > kMostLineLength) {
      *error = where + "is longer than " + std::to_string(kMostLineLength) + " characters";
      return false;
    }
    // A NUL would end the value where the setter reads it and drop the rest unseen.
    if (line.find('\0') != std::string::npos) {
      *error = where + "holds a NUL character";
      return false;
    }
    line = Trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      const std::string name = line.back() == ']' ? Trim(line.substr(1, line.size() - 2)) : "";
      DeviceQuirks device;
      if (name == "host") {
        section = kHost;
      } else if (DeviceSection(name, &device)) {
        for (const DeviceQuirks& d : parsed.devices) {
          if (d.vendor_id == device.vendor_id && d.product_id == device.product_id) {
            *error = where + "the device [" + name + "] is named twice";
            return false;
          }
        }
        parsed.devices.push_back(device);
        device_lines.clear();
        section = kDevice;
      } else {
        *error = where + "\"" + line + "\" is no section; use [host] or [device VVVV:PPPP]";
        return false;
      }
      continue;
    }
    const size_t eq = line.find('=');
    const std::string name = Trim(line.substr(0, eq));
    const std::string value = eq == std::string::npos ? "" : Trim(line.substr(eq + 1));
    if (eq == std::string::npos || name.empty()) {
      *error = where + "\"" + line + "\" is not NAME = VALUE";
      return false;
    }
    const ConfigKey* key = section == kHost     ? FindKey(ConfigKey::kHost, name)
                           : section == kDevice ? FindKey(ConfigKey::kDevice, name)
                                                : nullptr;
    const bool ok =
        key != nullptr && (section == kHost ? key->set_host(value, &parsed)
                                            : key->set_device(value, &parsed.devices.back()));
    if (!ok) {
      *error = section == kNone ? where + "\"" + name + "\" comes before any section"
                                : where + "\"" + name + " = " + value +
                                      "\" is no known setting with a valid value";
      return false;
    }
    auto& given = section == kHost ? host_lines : device_lines;
    const auto [first, fresh] = given.emplace(name, number);
    if (!fresh) {
      *error = where;
      error->append("\"")
          .append(name)
          .append("\" is given twice in its section (first on line ")
          .append(std::to_string(first->second))
          .append(")");
      return false;
    }
  }
  *config = std::move(parsed);
  return true;
}

}  // namespace tmx::hw
