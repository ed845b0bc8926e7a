// What a client of the emulated parallel port does with libieee1284: find the port and read the
// device ID afresh (nibble mode).
#pragma once

#include <string>

namespace hwtest {

// The port named `name` ("parport0") found by ieee1284_find_ports, its device ID read with
// F1284_FRESH. False with *error (libieee1284's result in *code; 0 when the port was not found
// or the ID's big-endian length field does not fit what was read).
bool ReadParportDeviceId(const std::string& name, std::string* id, int* code, std::string* error);

// The text of a libieee1284 result (E1284_...).
std::string Ieee1284Error(int code);

}  // namespace hwtest
