// The service control manager over the device host, and the system directory it builds driver
// paths from. With no host there is no manager to open: OpenSCManagerA fails with
// RPC_S_SERVER_UNAVAILABLE, as it does on a system whose manager cannot be reached.
#include <cstring>

#include "platform/posix/devhost_handles.h"
#include "platform/posix/devhost_link.h"
#include "platform/posix/posix.h"

namespace tmx::posix {
namespace {

// Returns false in every case, so a BOOL function can write "return Fail(code)" and give its
// caller 0 with the last-error code set.
bool Fail(DWORD error) {
  SetLastError(error);
  return false;
}

// Turns an exchange that brought no answer into a last-error code. Whatever is neither kRefused
// nor kNoHost, kStale and kLost among them, becomes RPC_S_CALL_FAILED.
DWORD Unanswered(Outcome outcome) {
  if (outcome == Outcome::kRefused) return ERROR_ACCESS_DENIED;
  return outcome == Outcome::kNoHost ? RPC_S_SERVER_UNAVAILABLE : RPC_S_CALL_FAILED;
}

// Sends a request that carries the service handle `handle` (0 for none) on its connection.
bool Send(const HostHandle* handle, wire::Writer& request, HostAnswer* answer,
          Epoch* used = nullptr) {
  const Outcome outcome = Exchange(request, answer, handle != nullptr ? handle->epoch : 0, used);
  // True means only that the host answered. The answer may itself be a failure, so callers still
  // have to look at answer.ok().
  if (outcome != Outcome::kAnswered) return Fail(Unanswered(outcome));
  return true;
}

// Managers and services are both kept under kService, which is why CloseServiceHandle can close
// either through this one lookup.
bool Service(SC_HANDLE handle, HostHandle* host) {
  if (FindHandle(HandleKind::kService, handle, host)) return true;
  return Fail(ERROR_INVALID_HANDLE);
}

// The handle of an answer that gives one, or null with the last-error code.
SC_HANDLE NewHandle(HostAnswer& answer, Epoch epoch) {
  const uint32_t number = answer.Fields().U32();
  // An answer that is ok but carries number 0 gives no usable handle and is reported as
  // RPC_S_CALL_FAILED; one that is not ok passes on the host's own error.
  if (!answer.ok() || number == 0) {
    SetLastError(answer.ok() ? RPC_S_CALL_FAILED : answer.error());
    return nullptr;
  }
  // The number is kept with the epoch of the connection it came from, because later requests must
  // go out on that same connection.
  SC_HANDLE handle = AddHandle(HandleKind::kService, {epoch, number, 0});
  if (handle == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return handle;
}

}  // namespace

SC_HANDLE OpenSCManagerA(const char* machine, const char* database, DWORD access) {
  wire::Writer request(0, wire::kOpenManager);
  request.Text(machine).Text(database).U32(access);
  HostAnswer answer;
  Epoch epoch = 0;
  // No handle exists yet to name a connection, so Send reports the epoch it used, and the new
  // manager handle is tagged with that.
  if (!Send(nullptr, request, &answer, &epoch)) return nullptr;
  return NewHandle(answer, epoch);
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, const char* name, DWORD access) {
  HostHandle host{};
  if (!Service(manager, &host)) return nullptr;
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  wire::Writer request(0, wire::kOpenService);
  request.U32(host.number).Text(name).U32(access);
  HostAnswer answer;
  if (!Send(&host, request, &answer)) return nullptr;
  // The request went out on the manager's connection, so the service handle takes over the
  // manager's epoch.
  return NewHandle(answer, host.epoch);
}

SC_HANDLE CreateServiceA(SC_HANDLE manager, const char* name, const char* display_name,
                         DWORD access, DWORD type, DWORD start_type, DWORD error_control,
                         const char* binary_path, const char* load_order_group, DWORD* tag,
                         const char* dependencies, const char* account, const char* password) {
  HostHandle host{};
  if (!Service(manager, &host)) return nullptr;
  if (name == nullptr || binary_path == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  wire::Writer request(0, wire::kCreateService);
  request.U32(host.number).Text(name).Text(display_name).U32(access).U32(type).U32(start_type);
  request.U32(error_control).Text(binary_path).Text(load_order_group);
  request.Text(dependencies).Text(account).Text(password);
  HostAnswer answer;
  if (!Send(&host, request, &answer)) return nullptr;
  // NewHandle has to come first: it takes the handle number from the answer, and the tag is the
  // field behind it. The caller's tag is written only when a handle was made.
  SC_HANDLE handle = NewHandle(answer, host.epoch);
  const uint32_t given_tag = answer.Fields().U32();
  if (handle != nullptr && tag != nullptr) *tag = given_tag;
  return handle;
}

BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
  HostHandle host{};
  if (!Service(service, &host)) return 0;
  if (status == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  wire::Writer request(0, wire::kControlService);
  request.U32(host.number).U32(control);
  HostAnswer answer;
  if (!Send(&host, request, &answer)) return 0;
  // The state is read before ok() is tested, since a failed answer can carry one too. With state 1
  // in a failed answer, the status is filled in and the call still returns 0 with the host's
  // error; with state 0 the status is left untouched.
  const uint32_t state = answer.Fields().U32();
  // A stopped service answers FALSE and still reports its state.
  if (state != 0) {
    std::memset(status, 0, sizeof *status);
    status->dwServiceType = SERVICE_KERNEL_DRIVER;
    status->dwCurrentState = state;
  }
  if (!answer.ok()) return Fail(answer.error());
  return 1;
}

BOOL StartServiceA(SC_HANDLE service, DWORD argc, const char** argv) {
  HostHandle host{};
  if (!Service(service, &host)) return 0;
  // A null argv is accepted as long as argc is 0, because the loop below then never reads it.
  if (argc != 0 && argv == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  wire::Writer request(0, wire::kStartService);
  // The count goes ahead of the strings to tell how many follow: for argc 2 the request holds the
  // handle number, 2, argv[0] and argv[1].
  request.U32(host.number).U32(argc);
  for (DWORD i = 0; i < argc; ++i) request.Text(argv[i]);
  HostAnswer answer;
  if (!Send(&host, request, &answer)) return 0;
  if (!answer.ok()) return Fail(answer.error());
  return 1;
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  HostHandle host{};
  if (!Service(handle, &host)) return 0;
  // The local handle goes before the host is asked, so it is gone whatever the exchange brings,
  // even when this function returns 0.
  RemoveHandle(HandleKind::kService, handle);
  wire::Writer request(0, wire::kCloseService);
  request.U32(host.number);
  HostAnswer answer;
  // Calls Exchange directly, not through Send, because two of the outcomes that Send reports as
  // errors count as success here.
  const Outcome outcome = Exchange(request, &answer, host.epoch);
  // The handles of a connection that ended were closed by the host then.
  if (outcome == Outcome::kStale || outcome == Outcome::kLost) return 1;
  if (outcome != Outcome::kAnswered) return Fail(Unanswered(outcome));
  if (!answer.ok()) return Fail(answer.error());
  return 1;
}

UINT GetSystemDirectoryA(char* buffer, UINT size) {
  wire::Writer request(0, wire::kSystemDirectory);
  HostAnswer answer;
  if (!Send(nullptr, request, &answer)) return 0;
  if (!answer.ok()) {
    SetLastError(answer.error());
    return 0;
  }
  const std::string directory = answer.Fields().Text();
  // Size counts the NUL, the length returned on success does not. For a directory of 19
  // characters, size 20 copies it and returns 19, while size 19 leaves the buffer alone and
  // returns 20.
  if (buffer == nullptr || directory.size() + 1 > size)
    return static_cast<UINT>(directory.size() + 1);
  std::memcpy(buffer, directory.c_str(), directory.size() + 1);
  return static_cast<UINT>(directory.size());
}

}  // namespace tmx::posix
