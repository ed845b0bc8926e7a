#include "testbed/parport_probe.h"

#include <ieee1284.h>

#include <cstring>

namespace hwtest {

std::string Ieee1284Error(int code) {
  switch (code) {
    case E1284_OK:
      return "E1284_OK";
    case E1284_NOTIMPL:
      return "E1284_NOTIMPL";
    case E1284_NOTAVAIL:
      return "E1284_NOTAVAIL";
    case E1284_TIMEDOUT:
      return "E1284_TIMEDOUT";
    case E1284_REJECTED:
      return "E1284_REJECTED";
    case E1284_NEGFAILED:
      return "E1284_NEGFAILED";
    case E1284_NOMEM:
      return "E1284_NOMEM";
    case E1284_INIT:
      return "E1284_INIT";
    case E1284_SYS:
      return "E1284_SYS";
    case E1284_NOID:
      return "E1284_NOID";
    case E1284_INVALIDPORT:
      return "E1284_INVALIDPORT";
    default:
      return "E1284 " + std::to_string(code);
  }
}

bool ReadParportDeviceId(const std::string& name, std::string* id, int* code, std::string* error) {
  parport_list list{};
  *code = ieee1284_find_ports(&list, 0);
  if (*code != E1284_OK) {
    *error = "ieee1284_find_ports failed: " + Ieee1284Error(*code);
    return false;
  }
  parport* port = nullptr;
  for (int i = 0; i < list.portc; ++i) {
    if (name == list.portv[i]->name) port = list.portv[i];
  }
  bool ok = false;
  if (port == nullptr) {
    *code = 0;
    *error = "no port " + name + " (found " + std::to_string(list.portc) + ")";
  } else {
    char buffer[1024];
    const ssize_t n = ieee1284_get_deviceid(port, -1, F1284_FRESH, buffer, sizeof buffer);
    if (n < 0) {
      *code = static_cast<int>(n);
      *error = "ieee1284_get_deviceid failed: " + Ieee1284Error(*code);
    } else {
      // libieee1284 gives the ID with its two length bytes in front, and takes them as they
      // come: whether they fit what arrived is the client's to check.
      const size_t length = n >= 2
                                ? static_cast<size_t>(static_cast<unsigned char>(buffer[0]) << 8 |
                                                      static_cast<unsigned char>(buffer[1]))
                                : 0;
      *code = 0;
      if (n < 2 || length < 2 || length > static_cast<size_t>(n)) {
        *error = "the device ID's length field (" + std::to_string(length) + ") does not fit the " +
                 std::to_string(n) + " bytes read";
      } else {
        id->assign(buffer + 2, length - 2);
        ok = true;
      }
    }
  }
  ieee1284_free_ports(&list);
  return ok;
}

}  // namespace hwtest
