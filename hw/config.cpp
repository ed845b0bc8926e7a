/*
 * Parses the text of a host configuration, made of one [host] section and device sections of NAME
 * = VALUE lines, and looks up the settings of one device in the result. ParseConfig walks the
 * lines, keeps the current section and hands each setting to the function for that section, which
 * relies on small strict parsers for numbers, yes/no words and status requests. These return false
 * on bad input, and ParseConfig turns that into a message with the line number. The caller's
 * configuration changes only when the whole text was accepted.
 */
#include "hw/config.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace tmx::hw {
namespace {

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

bool HostSetting(const std::string& name, const std::string& value, HostConfig* config) {
  unsigned long ms = 0;
  if (name == "parport") {
    config->parport = value;
    return !value.empty();
  }
  if (name == "keep-usblp") return YesNo(value, &config->keep_usblp);
  uint32_t* field = name == "transfer-timeout" ? &config->transfer_timeout_ms
                    : name == "status-timeout" ? &config->status_timeout_ms
                    : name == "claim-timeout"  ? &config->claim_timeout_ms
                                               : nullptr;
  // An unknown name leaves field null. Time-outs run from 1 to 600000 milliseconds; zero is
  // refused.
  if (field == nullptr || !Number(value, 10, 600000, &ms) || ms == 0) return false;
  *field = static_cast<uint32_t>(ms);
  return true;
}

// Serves the device section being read; false stands for an unknown name as well as a bad value,
// and the caller's message covers both.
bool DeviceSetting(const std::string& name, const std::string& value, DeviceQuirks* device) {
  unsigned long number = 0;
  if (name == "printer-interface" || name == "scanner-interface") {
    if (!Number(value, 10, 255, &number)) return false;
    (name[0] == 'p' ? device->printer_interface : device->scanner_interface) =
        static_cast<int>(number);
    return true;
  }
  if (name == "status-request") return Status(value, &device->status);
  if (name == "keep-usblp") {
    bool keep = false;
    if (!YesNo(value, &keep)) return false;
    device->keep_usblp = keep;
    return true;
  }
  return false;
}

}  // namespace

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
  // Collects into a fresh object, so settings that the text leaves out end at their defaults
  // rather than at what *config held before.
  HostConfig parsed;
  std::istringstream lines(text);
  std::string line;
  enum { kNone, kHost, kDevice } section = kNone;
  for (int number = 1; std::getline(lines, line); ++number) {
    const std::string where = "line " + std::to_string(number) + ": ";
    line = Trim(line);
    // Comments take a whole line: a # or ; further along stays part of the value. Skipped lines
    // still count in the line number.
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      // For "[host]", 6 characters, this takes 4 from position 1. A missing closing bracket gives
      // an empty name, which matches no section.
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
        // The section's settings go to devices.back(), so the entry must be added before the next
        // line is read.
        parsed.devices.push_back(device);
        section = kDevice;
      } else {
        *error = where + "\"" + line + "\" is no section; use [host] or [device VVVV:PPPP]";
        return false;
      }
      continue;
    }
    // Splits at the first equals sign, so a value may contain more of them. Without one, substr
    // takes the whole line as the name and the test below refuses it.
    const size_t eq = line.find('=');
    const std::string name = Trim(line.substr(0, eq));
    const std::string value = eq == std::string::npos ? "" : Trim(line.substr(eq + 1));
    if (eq == std::string::npos || name.empty()) {
      *error = where + "\"" + line + "\" is not NAME = VALUE";
      return false;
    }
    const bool ok = section == kHost     ? HostSetting(name, value, &parsed)
                    : section == kDevice ? DeviceSetting(name, value, &parsed.devices.back())
                                         : false;
    if (!ok) {
      *error = section == kNone ? where + "\"" + name + "\" comes before any section"
                                : where + "\"" + name + " = " + value +
                                      "\" is no known setting with a valid value";
      return false;
    }
  }
  *config = std::move(parsed);
  return true;
}

}  // namespace tmx::hw
