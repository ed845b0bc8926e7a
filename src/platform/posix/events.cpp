// CreateEventA, ResetEvent and WaitForSingleObject over the process's own events. An event lives
// until its handle is closed and no thread waits on it any more.
#include "platform/posix/events.h"

#include <chrono>
#include <memory>
#include <new>

#include "platform/posix/devhost_handles.h"
#include "platform/posix/posix.h"

namespace tmx::posix {

void LocalEvent::Set() {
  std::lock_guard<std::mutex> lock(mu_);
  signalled_ = true;
  if (manual_) {
    cv_.notify_all();
  } else {
    cv_.notify_one();
  }
}

void LocalEvent::Reuse(bool manual_reset, bool signalled) {
  std::lock_guard<std::mutex> lock(mu_);
  manual_ = manual_reset;
  signalled_ = signalled;
}

void LocalEvent::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  signalled_ = false;
}

DWORD LocalEvent::Wait(DWORD milliseconds) {
  std::unique_lock<std::mutex> lock(mu_);
  const auto signalled = [this] { return signalled_; };
  if (milliseconds == INFINITE) {
    cv_.wait(lock, signalled);
  } else if (!cv_.wait_until(
                 lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds),
                 signalled)) {
    return WAIT_TIMEOUT;
  }
  if (!manual_) signalled_ = false;
  return WAIT_OBJECT_0;
}

void SignalEvent(HANDLE event) {
  if (const std::shared_ptr<LocalEvent> e = FindEvent(event)) e->Set();
}

bool CloseEvent(HANDLE event) { return RemoveEvent(event); }

HANDLE CreateEventA(void* /*security*/, BOOL manual_reset, BOOL initial_state, const char* name) {
  // Named events would be shared between processes; the library makes none.
  if (name != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  void* handle = nullptr;
  try {
    handle = AddEvent(manual_reset != 0, initial_state != 0);
  } catch (const std::bad_alloc&) {
  }
  if (handle == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);  // or no handle value is free
  return handle;
}

BOOL ResetEvent(HANDLE event) {
  const std::shared_ptr<LocalEvent> e = FindEvent(event);
  if (e == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  e->Reset();
  return 1;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  // The waiter holds the event: closing its handle meanwhile does not end the wait.
  const std::shared_ptr<LocalEvent> e = FindEvent(handle);
  if (e == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return e->Wait(milliseconds);
}

}  // namespace tmx::posix
