// morlept.dll for Windows: the product's USB path resolver, played for tests. Its one export
// "Control" finds a device by its ids and match text in a description of the machine's USB
// devices, and writes the path of the device's driver.
//
// The description is the environment variable TULMEX_SIM_USB, read at each call:
//
//   VID:PID:MATCH=PATH[;VID:PID:MATCH=PATH...]
//
// with the ids in hexadecimal (an "0x" in front is allowed) and MATCH the match text that a
// caller must pass exactly (it may hold ':' but not '=' or ';'). The first device whose ids and
// match text agree is found. For example "7A11:0300:MDL:Tmx 100=\\.\TMXUSB" (the device of the
// tests' USB driver, TMXUSB.sys) is found by Control(path, 256, 0x0300, 0x7A11, "MDL:Tmx 100"): the
// product id comes before the vendor id.
//
// When TULMEX_SIM_USB_LOG names a file, each call appends one line to it with its arguments as
// they arrived and its answer:
//
//   Control size=256 product=0x0300 vendor=0x7A11 match=MDL:Tmx 100 found=1
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The value of an environment variable; false when it is not set.
bool Setting(const char* name, std::string* value) {
  const DWORD needed = GetEnvironmentVariableA(name, nullptr, 0);
  if (needed == 0) return false;
  value->assign(needed, '\0');
  const DWORD length = GetEnvironmentVariableA(name, &(*value)[0], needed);
  if (length == 0 || length >= needed) return false;
  value->resize(length);
  return true;
}

// A hexadecimal id, the whole text: digits only, an optional "0x" in front, at most 8 digits.
bool ParseId(const std::string& text, uint32_t* id) {
  size_t i = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 2 : 0;
  if (i == text.size() || text.size() - i > 8) return false;
  uint32_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
    value = value << 4 | digit;
  }
  *id = value;
  return true;
}

struct Device {
  uint32_t vendor_id, product_id;
  std::string match, path;
};

// One entry "VID:PID:MATCH=PATH"; false when it is not of that form.
bool ParseDevice(const std::string& entry, Device* device) {
  const size_t colon1 = entry.find(':');
  if (colon1 == std::string::npos) return false;
  const size_t colon2 = entry.find(':', colon1 + 1);
  if (colon2 == std::string::npos) return false;
  const size_t equals = entry.find('=', colon2 + 1);
  if (equals == std::string::npos) return false;
  if (!ParseId(entry.substr(0, colon1), &device->vendor_id) ||
      !ParseId(entry.substr(colon1 + 1, colon2 - colon1 - 1), &device->product_id))
    return false;
  device->match = entry.substr(colon2 + 1, equals - colon2 - 1);
  device->path = entry.substr(equals + 1);
  return true;
}

// The path of the first described device with these ids and match text, or "" for none.
std::string Find(uint32_t vendor_id, uint32_t product_id, const char* match_text) {
  std::string description;
  if (match_text == nullptr || !Setting("TULMEX_SIM_USB", &description)) return std::string();
  size_t start = 0;
  while (start <= description.size()) {
    size_t end = description.find(';', start);
    if (end == std::string::npos) end = description.size();
    Device device;
    if (ParseDevice(description.substr(start, end - start), &device) &&
        device.vendor_id == vendor_id && device.product_id == product_id &&
        device.match == match_text && !device.path.empty())
      return device.path;
    start = end + 1;
  }
  return std::string();
}

// Appends the call's line to the file named by TULMEX_SIM_USB_LOG, when there is one. Several
// processes may append to the same file.
void Log(int32_t size, uint32_t product_id, uint32_t vendor_id, const char* match_text,
         int32_t found) {
  std::string file;
  if (!Setting("TULMEX_SIM_USB_LOG", &file)) return;
  char line[512];
  const int length = std::snprintf(
      line, sizeof line, "Control size=%ld product=0x%04lX vendor=0x%04lX match=%s found=%ld\n",
      static_cast<long>(size), static_cast<unsigned long>(product_id),
      static_cast<unsigned long>(vendor_id), match_text != nullptr ? match_text : "(null)",
      static_cast<long>(found));
  if (length <= 0) return;
  const DWORD bytes =
      static_cast<DWORD>(length < static_cast<int>(sizeof line) ? length : sizeof line - 1);
  HANDLE log = CreateFileA(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (log == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(log, line, bytes, &written, nullptr);
  CloseHandle(log);
}

}  // namespace

// Non-zero when a device with these ids and match text is described; its path, with its NUL, is
// then in `path`. Nothing is written when none is found, or when the path with its NUL does not
// fit in `size` bytes.
extern "C" __declspec(dllexport) int32_t
    __cdecl Control(char* path, int32_t size, uint32_t product_id, uint32_t vendor_id,
                    const char* match_text) {
  int32_t found = 0;
  if (path != nullptr && size > 0) {
    const std::string device = Find(vendor_id, product_id, match_text);
    if (!device.empty() && device.size() < static_cast<size_t>(size)) {
      std::memcpy(path, device.c_str(), device.size() + 1);
      found = 1;
    }
  }
  Log(size, product_id, vendor_id, match_text, found);
  return found;
}
