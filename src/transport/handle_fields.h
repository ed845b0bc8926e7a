// The handle fields of the process state: a field is held when it is neither null nor the
// invalid-handle value, and closing one sets it to null.
#ifndef TULMEX_TRANSPORT_HANDLE_FIELDS_H
#define TULMEX_TRANSPORT_HANDLE_FIELDS_H

#include "platform/platform.h"

namespace tmx {

inline bool Held(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

inline void CloseField(HANDLE* field) {
  if (Held(*field)) Sys().CloseHandle(*field);
  *field = nullptr;
}

}  // namespace tmx

#endif  // TULMEX_TRANSPORT_HANDLE_FIELDS_H
