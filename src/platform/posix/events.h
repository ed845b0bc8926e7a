// The events of this process: local objects (a flag under a mutex, and a condition variable for
// the waiters), manual or auto reset.
#ifndef TULMEX_PLATFORM_POSIX_EVENTS_H
#define TULMEX_PLATFORM_POSIX_EVENTS_H

#include <condition_variable>
#include <mutex>

#include "platform/platform.h"

namespace tmx::posix {

class LocalEvent {
 public:
  LocalEvent(bool manual_reset, bool signalled) : manual_(manual_reset), signalled_(signalled) {}
  // Makes a closed event, which nobody holds any more, the event of a new handle.
  void Reuse(bool manual_reset, bool signalled);

  // A manual-reset event wakes every waiter and stays signalled; an auto-reset event lets one
  // waiter through and is reset by it.
  void Set();
  void Reset();
  // WAIT_OBJECT_0 once signalled, WAIT_TIMEOUT when `milliseconds` passed first (INFINITE: never).
  DWORD Wait(DWORD milliseconds);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool manual_;
  bool signalled_;
};

// Signals the event behind a handle value; nothing for a value that is no open event (the
// transfer's owner closed it already).
void SignalEvent(HANDLE event);
// Closes an event handle; false when the value is no open event.
bool CloseEvent(HANDLE event);

}  // namespace tmx::posix

#endif  // TULMEX_PLATFORM_POSIX_EVENTS_H
