// Device calls of the test host, answered by the simulated machine.
#include "platform/testhost/host_state.h"

namespace tmx::testhost {

HANDLE CreateFileA(const char* path, DWORD access, DWORD share, void* /*security*/,
                   DWORD disposition, DWORD flags, HANDLE /*template_file*/) {
  if (Enter(call::CreateFileA, {Text(path), Num(access), Num(share), Num(disposition), Num(flags)}))
    return INVALID_HANDLE_VALUE;
  if (path == nullptr) {
    t_last_error = ERROR_INVALID_PARAMETER;
    return INVALID_HANDLE_VALUE;
  }
  DWORD error = 0;
  const uint32_t handle =
      TheMachine().Open({path, access, share, disposition, flags, /*owner=*/1}, &error);
  if (handle == 0) {
    t_last_error = error;
    return INVALID_HANDLE_VALUE;
  }
  return ToHandle(handle);
}

// Recorded with the handle's path, the code, the input bytes, and the output buffer as it was
// before the call.
BOOL DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD in_size, void* out, DWORD out_size,
                     DWORD* returned, OVERLAPPED* overlapped) {
  const uint32_t handle = FromHandle(device);
  if (Enter(call::DeviceIoControl, {TheMachine().PathOf(handle), Num(code), Bytes(in, in_size),
                                    Num(in_size), Bytes(out, out_size), Num(out_size)}))
    return 0;
  if (overlapped != nullptr) {
    t_last_error = ERROR_INVALID_PARAMETER;  // the library sends no overlapped control request
    return 0;
  }
  DWORD count = 0;
  const devhost::Result r =
      TheMachine().Control(handle, code, static_cast<const uint8_t*>(in), in_size,
                           static_cast<uint8_t*>(out), out_size, &count);
  if (returned != nullptr) *returned = count;
  if (!r.ok) t_last_error = r.error;
  return r.ok ? 1 : 0;
}

BOOL CloseHandle(HANDLE handle) {
  if (const uint32_t event = FromEvent(handle)) {
    if (Enter(call::CloseHandle, {"event"})) return 0;
    return CloseEvent(event);
  }
  const uint32_t n = FromHandle(handle);
  if (Enter(call::CloseHandle, {TheMachine().PathOf(n)})) return 0;
  DWORD error = 0;
  if (!TheMachine().Close(n, &error)) {
    t_last_error = error;
    return 0;
  }
  return 1;
}

}  // namespace tmx::testhost
