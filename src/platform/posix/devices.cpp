// Devices over the device host: CreateFileA, DeviceIoControl and CloseHandle (which closes the
// process's events too). With no host, no device exists; a host that ends while a request waits
// fails the request (ERROR_GEN_FAILURE), as does any later use of a handle opened on it.
#include <cctype>
#include <cstring>

#include "platform/posix/devhost_client.h"
#include "platform/posix/devhost_handles.h"
#include "platform/posix/devhost_link.h"
#include "platform/posix/events.h"
#include "platform/posix/posix.h"

namespace tmx::posix {
namespace {

bool Fail(DWORD error) {
  SetLastError(error);
  return false;
}

// The request's outcome as a last-error code when the host did not answer.
DWORD Unanswered(Outcome outcome) {
  if (outcome == Outcome::kRefused) return ERROR_ACCESS_DENIED;
  return outcome == Outcome::kNoHost ? ERROR_FILE_NOT_FOUND : ERROR_GEN_FAILURE;
}

bool Send(const HostHandle& host, wire::Writer& request, HostAnswer* answer) {
  const Outcome outcome = Exchange(request, answer, host.epoch);
  if (outcome != Outcome::kAnswered) return Fail(Unanswered(outcome));
  return true;
}

bool Device(HANDLE device, HostHandle* host) {
  if (FindHandle(HandleKind::kDevice, device, host)) return true;
  return Fail(ERROR_INVALID_HANDLE);
}

}  // namespace

bool IsDevicePath(const char* path) {
  if (std::strncmp(path, "\\\\.\\", 4) == 0) return path[4] != '\0';
  auto upper = [](char c) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  };
  const bool port = (upper(path[0]) == 'L' && upper(path[1]) == 'P' && upper(path[2]) == 'T') ||
                    (upper(path[0]) == 'C' && upper(path[1]) == 'O' && upper(path[2]) == 'M');
  if (!port || path[3] < '1' || path[3] > '9') return false;
  const char* rest = path + 4;
  while (*rest >= '0' && *rest <= '9') ++rest;
  return *rest == '\0' || (rest[0] == ':' && rest[1] == '\0');
}

HANDLE CreateFileA(const char* path, DWORD access, DWORD share, void* /*security*/,
                   DWORD disposition, DWORD flags, HANDLE /*template_file*/) {
  if (path == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // The library opens nothing but devices.
  if (!IsDevicePath(path)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  wire::Writer request(0, wire::kOpen);
  request.Text(path).U32(access).U32(share).U32(disposition).U32(flags);
  HostAnswer answer;
  Epoch epoch = 0;
  const Outcome outcome = Exchange(request, &answer, 0, &epoch);
  if (outcome != Outcome::kAnswered) {
    SetLastError(Unanswered(outcome));
    return INVALID_HANDLE_VALUE;
  }
  const uint32_t number = answer.Fields().U32();
  if (!answer.ok() || number == 0) {
    SetLastError(answer.ok() ? ERROR_GEN_FAILURE : answer.error());
    return INVALID_HANDLE_VALUE;
  }
  void* handle = AddHandle(HandleKind::kDevice, {epoch, number, flags});
  if (handle == nullptr) {
    wire::Writer close(0, wire::kClose);
    close.U32(number);
    HostAnswer ignored;
    (void)Exchange(close, &ignored, epoch);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);  // no handle value is free
    return INVALID_HANDLE_VALUE;
  }
  return handle;
}

BOOL DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD in_size, void* out, DWORD out_size,
                     DWORD* returned, OVERLAPPED* overlapped) {
  HostHandle host{};
  if (!Device(device, &host)) return 0;
  // The library sends no overlapped control request: one is refused.
  if (overlapped != nullptr || (in == nullptr && in_size != 0) ||
      (out == nullptr && out_size != 0) || in_size > wire::kMaxTransfer ||
      out_size > wire::kMaxTransfer)
    return Fail(ERROR_INVALID_PARAMETER);
  wire::Writer request(0, wire::kControl);
  request.U32(host.number).U32(code).Bytes(in, in_size).U32(out_size);
  HostAnswer answer;
  if (!Send(host, request, &answer)) return 0;
  const uint32_t count = answer.Fields().U32();
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  answer.Fields().Bytes(&data, &size);
  const DWORD copied = size < out_size ? size : out_size;
  if (copied > 0) std::memcpy(out, data, copied);
  if (returned != nullptr) *returned = count < copied ? count : copied;
  if (!answer.ok()) return Fail(answer.error());
  return 1;
}

BOOL CloseHandle(HANDLE handle) {
  if (CloseEvent(handle)) return 1;
  HostHandle host{};
  if (!Device(handle, &host)) return 0;
  RemoveHandle(HandleKind::kDevice, handle);
  wire::Writer request(0, wire::kClose);
  request.U32(host.number);
  HostAnswer answer;
  const Outcome outcome = Exchange(request, &answer, host.epoch);
  // A handle whose connection has ended is closed already: the host closed it then.
  if (outcome == Outcome::kStale || outcome == Outcome::kLost) return 1;
  if (outcome != Outcome::kAnswered) return Fail(Unanswered(outcome));
  if (!answer.ok()) return Fail(answer.error());
  return 1;
}

}  // namespace tmx::posix
