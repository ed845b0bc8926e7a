// The device commands of the transport clients (transport_client.cpp, transport_probe.cpp): one
// command a line, each answered with one line, "ok" and the results, or "error WHAT".
//
//   check VID PID USBONLY MATCH     DeviceCheck                          -> ok RESULT
//   open KIND PIPES VID PID MATCH   DeviceOpen                           -> ok RESULT
//   write HEX                       DeviceWrite of these bytes           -> ok RESULT COUNT
//   fill SIZE                       DeviceWrite of SIZE pattern bytes    -> ok RESULT COUNT
//   read SIZE                       DeviceRead                           -> ok RESULT COUNT HEX
//   close PIPES                     DeviceClose                          -> ok RESULT
//   timeout MS                      SetDeviceTimeout                     -> ok RESULT
//   ioctl CODE HEX OUTSIZE          GetDeviceIoControl                   -> ok RESULT COUNT HEX
//   interface                       GetInterface                         -> ok MODE
//   acquire CODE | release CODE     PortAcquire / PortRelease            -> ok RESULT
//   test                            PortTest                             -> ok RESULT
//
// Ids and control codes are hexadecimal, the other numbers decimal; MATCH is the rest of the line.
// Byte strings are hexadecimal, "-" when empty. The pattern byte i is (i * 7 + 3) mod 256.
#ifndef TULMEX_TESTS_SYSTEM_TRANSPORT_COMMANDS_H
#define TULMEX_TESTS_SYSTEM_TRANSPORT_COMMANDS_H

#include <cstdint>
#include <cstdlib>
#include <list>
#include <sstream>
#include <string>
#include <vector>

#include "tulmex/tulmex.h"

namespace systest {

inline uint8_t PatternByte(size_t i) { return static_cast<uint8_t>(i * 7 + 3); }

inline std::string ToHex(const uint8_t* bytes, size_t size) {
  if (size == 0) return "-";
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

inline bool FromHex(const std::string& text, std::vector<uint8_t>* bytes) {
  bytes->clear();
  if (text == "-") return true;
  if (text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    char* end = nullptr;
    const std::string pair = text.substr(i, 2);
    const unsigned long value = std::strtoul(pair.c_str(), &end, 16);
    if (*end != '\0') return false;
    bytes->push_back(static_cast<uint8_t>(value));
  }
  return true;
}

class DeviceCommands {
 public:
  // Runs one command; false when it is none of these (the caller may know it).
  bool Run(const std::string& command, std::istringstream& in, std::string* answer) {
    std::ostringstream out;
    out << "ok";
    if (command == "check") {
      uint32_t vid = 0, pid = 0, usb_only = 0;
      in >> std::hex >> vid >> pid >> std::dec >> usb_only;
      // The library keeps the pointer, not the text: it stays for the life of the process.
      texts_.push_back(Rest(in));
      out << ' ' << DeviceCheck(texts_.back().c_str(), vid, pid, usb_only);
    } else if (command == "open") {
      uint32_t kind = 0, pipes = 0, vid = 0, pid = 0;
      in >> kind >> pipes >> std::hex >> vid >> pid >> std::dec;
      const std::string match = Rest(in);
      out << ' ' << DeviceOpen(kind, pipes, vid, pid, match.c_str());
    } else if (command == "write" || command == "fill") {
      std::vector<uint8_t> data;
      if (command == "write") {
        std::string hex;
        in >> hex;
        if (!FromHex(hex, &data)) return Error("bad bytes", answer);
      } else {
        size_t size = 0;
        in >> size;
        for (size_t i = 0; i < size; ++i) data.push_back(PatternByte(i));
      }
      uint32_t written = 0xFFFFFFFF;
      const int32_t result = DeviceWrite(data.data(), static_cast<uint32_t>(data.size()), &written);
      out << ' ' << result << ' ' << written;
    } else if (command == "read") {
      uint32_t size = 0;
      in >> size;
      std::vector<uint8_t> data(size + 1);
      uint32_t count = 0;
      const int32_t result = DeviceRead(data.data(), size, &count);
      out << ' ' << result << ' ' << count << ' ' << ToHex(data.data(), count <= size ? count : 0);
    } else if (command == "close") {
      uint32_t pipes = 0;
      in >> pipes;
      out << ' ' << DeviceClose(pipes);
    } else if (command == "timeout") {
      uint32_t ms = 0;
      in >> ms;
      out << ' ' << SetDeviceTimeout(ms);
    } else if (command == "ioctl") {
      uint32_t code = 0, out_size = 0;
      std::string hex;
      in >> std::hex >> code >> std::dec >> hex >> out_size;
      std::vector<uint8_t> request;
      if (!FromHex(hex, &request)) return Error("bad bytes", answer);
      std::vector<uint8_t> reply(out_size + 1);
      uint32_t returned = 0;
      const int32_t result = GetDeviceIoControl(code, request.empty() ? nullptr : request.data(),
                                                static_cast<uint32_t>(request.size()), reply.data(),
                                                out_size, &returned);
      out << ' ' << result << ' ' << returned << ' '
          << ToHex(reply.data(), returned <= out_size ? returned : 0);
    } else if (command == "interface") {
      out << ' ' << GetInterface();
    } else if (command == "acquire" || command == "release") {
      uint32_t code = 0;
      in >> code;
      out << ' ' << (command == "acquire" ? PortAcquire : PortRelease)(code);
    } else if (command == "test") {
      out << ' ' << PortTest();
    } else {
      return false;
    }
    *answer = out.str();
    return true;
  }

 private:
  static std::string Rest(std::istringstream& in) {
    std::string rest;
    std::getline(in, rest);
    return rest.empty() || rest[0] != ' ' ? rest : rest.substr(1);
  }
  static bool Error(const char* what, std::string* answer) {
    *answer = std::string("error ") + what;
    return true;
  }
  std::list<std::string> texts_;
};

}  // namespace systest

#endif  // TULMEX_TESTS_SYSTEM_TRANSPORT_COMMANDS_H
