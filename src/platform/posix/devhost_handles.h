// The handles this process holds: on the device host's devices and services, and on its own
// events. A handle value is the process's own: tagged so that it can be told at once from a file
// descriptor, a window or a handle of another kind, a multiple of 4 within 32 bits as the
// system's handles are, and remembering what stands behind it (the host's number and the
// connection it was opened on, or the event).
#ifndef TULMEX_PLATFORM_POSIX_DEVHOST_HANDLES_H
#define TULMEX_PLATFORM_POSIX_DEVHOST_HANDLES_H

#include <cstdint>
#include <memory>

#include "platform/platform.h"
#include "platform/posix/devhost_link.h"

namespace tmx::posix {

enum class HandleKind { kDevice, kService };

struct HostHandle {
  Epoch epoch;      // the connection it was opened on
  uint32_t number;  // the host's number for it on that connection
  DWORD flags;      // CreateFileA's flags (FILE_FLAG_OVERLAPPED), 0 for services
};

// A new handle value for a host handle; null when every value of the kind is in use.
void* AddHandle(HandleKind kind, HostHandle host);
// The host handle behind a value of this kind; false for any other value.
bool FindHandle(HandleKind kind, const void* value, HostHandle* host);
// Forgets a value (it was closed); false when it is none of this kind.
bool RemoveHandle(HandleKind kind, const void* value);

class LocalEvent;
// Events: a new value with its event, the event behind one (null for any other value), and
// forgetting one.
void* AddEvent(bool manual_reset, bool signalled);
std::shared_ptr<LocalEvent> FindEvent(const void* value);
bool RemoveEvent(const void* value);

}  // namespace tmx::posix

#endif  // TULMEX_PLATFORM_POSIX_DEVHOST_HANDLES_H
