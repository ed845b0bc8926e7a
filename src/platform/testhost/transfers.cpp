// Transfers, events and comm time-outs of the test host. An overlapped transfer to a device that
// never answers stays pending until CancelIo; waits that time out cost virtual time only.
#include <cstdlib>

#include "platform/testhost/host_state.h"

namespace tmx::testhost {
namespace {

// The caller must hold h.mu. An event that is not open, such as one closed before its transfer
// ended, is passed over.
void Signal(Host& h, uint32_t event) {
  auto e = h.events.find(event);
  if (e != h.events.end()) e->second.signalled = true;
}

BOOL Transfer(bool read, HANDLE file, void* buffer, DWORD size, DWORD* transferred,
              OVERLAPPED* overlapped) {
  const uint32_t device = FromHandle(file);
  if (Enter(read ? call::ReadFile : call::WriteFile,
            {TheMachine().PathOf(device), Num(size),
             overlapped != nullptr ? "overlapped" : "sync"})) {
    // An armed ERROR_IO_PENDING on an overlapped transfer starts one that never ends until it is
    // cancelled, as on a device that does not answer.
    if (t_last_error == ERROR_IO_PENDING && overlapped != nullptr) {
      Host& h = H();
      std::lock_guard<std::mutex> lock(h.mu);
      h.transfers[overlapped] = {
          device, FromEvent(overlapped->hEvent), std::this_thread::get_id(), true, ERROR_IO_PENDING,
          0};
    }
    return 0;
  }
  DWORD n = 0;
  const devhost::Result r =
      read ? TheMachine().Read(device, static_cast<uint8_t*>(buffer), size, &n)
           : TheMachine().Write(device, static_cast<const uint8_t*>(buffer), size, &n);
  if (overlapped == nullptr) {
    if (transferred != nullptr) *transferred = n;
    if (r.Pending()) {
      t_last_error = ERROR_GEN_FAILURE;  // a synchronous transfer cannot stay pending here
      return 0;
    }
    if (!r.ok) t_last_error = r.error;
    return r.ok ? 1 : 0;
  }
  Host& h = H();
  std::lock_guard<std::mutex> lock(h.mu);
  const uint32_t event = FromEvent(overlapped->hEvent);
  h.transfers[overlapped] = {device, event, std::this_thread::get_id(), r.Pending(), r.error, n};
  if (r.Pending()) {
    t_last_error = ERROR_IO_PENDING;
    return 0;
  }
  overlapped->Internal = r.error;
  overlapped->InternalHigh = n;
  Signal(h, event);
  if (!r.ok) {
    h.transfers.erase(overlapped);
    t_last_error = r.error;
    return 0;
  }
  if (transferred != nullptr) *transferred = n;
  return 1;
}

}  // namespace

BOOL ReadFile(HANDLE file, void* buffer, DWORD size, DWORD* transferred, OVERLAPPED* overlapped) {
  return Transfer(true, file, buffer, size, transferred, overlapped);
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD size, DWORD* transferred,
               OVERLAPPED* overlapped) {
  return Transfer(false, file, const_cast<void*>(buffer), size, transferred, overlapped);
}

BOOL GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait) {
  Host& h = H();
  if (Enter(call::GetOverlappedResult, {TheMachine().PathOf(FromHandle(file)), Num(wait)})) {
    // A waiting call that fails reports the transfer's end (it failed): it is over.
    if (wait) {
      std::lock_guard<std::mutex> lock(h.mu);
      h.transfers.erase(overlapped);
    }
    return 0;
  }
  std::unique_lock<std::mutex> lock(h.mu);
  auto t = h.transfers.find(overlapped);
  if (t == h.transfers.end()) {
    t_last_error = ERROR_INVALID_PARAMETER;
    return 0;
  }
  if (t->second.pending) {
    // Nothing will end this transfer but a cancel: a waiting call would block for good.
    if (wait) {
      if (std::function<void()> hook = h.endless_wait_hook) {
        lock.unlock();
        hook();
      }
      std::fprintf(stderr, "test host: GetOverlappedResult waits for a transfer that never ends\n");
      std::abort();
    }
    t_last_error = ERROR_IO_INCOMPLETE;
    return 0;
  }
  if (transferred != nullptr) *transferred = t->second.transferred;
  const DWORD error = t->second.error;
  h.transfers.erase(t);
  if (error != 0) {
    t_last_error = error;
    return 0;
  }
  return 1;
}

BOOL CancelIo(HANDLE file) {
  const uint32_t device = FromHandle(file);
  if (Enter(call::CancelIo, {TheMachine().PathOf(device)})) return 0;
  Host& h = H();
  std::lock_guard<std::mutex> lock(h.mu);
  for (auto& [record, t] : h.transfers) {
    if (t.device != device || t.thread != std::this_thread::get_id() || !t.pending) continue;
    t.pending = false;
    t.error = ERROR_OPERATION_ABORTED;
    t.transferred = 0;
    Signal(h, t.event);
  }
  return 1;
}

HANDLE CreateEventA(void* /*security*/, BOOL manual_reset, BOOL initial_state, const char* name) {
  if (Enter(call::CreateEventA, {Num(manual_reset), Num(initial_state), Text(name)}))
    return nullptr;
  Host& h = H();
  std::lock_guard<std::mutex> lock(h.mu);
  const uint32_t n = h.next_event++;
  h.events[n] = {manual_reset != 0, initial_state != 0};
  return ToEvent(n);
}

BOOL ResetEvent(HANDLE event) {
  if (Enter(call::ResetEvent, {})) return 0;
  Host& h = H();
  std::lock_guard<std::mutex> lock(h.mu);
  auto e = h.events.find(FromEvent(event));
  if (e == h.events.end()) {
    t_last_error = ERROR_INVALID_HANDLE;
    return 0;
  }
  e->second.signalled = false;
  return 1;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  if (Enter(call::WaitForSingleObject, {Num(milliseconds)})) return WAIT_FAILED;
  {
    Host& h = H();
    std::lock_guard<std::mutex> lock(h.mu);
    auto e = h.events.find(FromEvent(handle));
    if (e == h.events.end()) {
      t_last_error = ERROR_INVALID_HANDLE;
      return WAIT_FAILED;
    }
    if (e->second.signalled) {
      if (!e->second.manual) e->second.signalled = false;
      return WAIT_OBJECT_0;
    }
  }
  Advance(milliseconds);
  std::function<void(DWORD)> hook;
  {
    std::lock_guard<std::mutex> lock(H().mu);
    hook = H().wait_hook;
  }
  if (hook) hook(milliseconds);
  return WAIT_TIMEOUT;
}

BOOL CloseEvent(uint32_t event) {
  Host& h = H();
  std::lock_guard<std::mutex> lock(h.mu);
  if (h.events.erase(event) == 0) {
    t_last_error = ERROR_INVALID_HANDLE;
    return 0;
  }
  // The close succeeds all the same; the counter lets a test find out that the event went away
  // under a running transfer. Two pending transfers on one event count as two.
  for (const auto& [record, t] : h.transfers)
    if (t.event == event && t.pending) ++h.released_while_pending;
  return 1;
}

BOOL GetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts) {
  const uint32_t device = FromHandle(file);
  if (Enter(call::GetCommTimeouts, {TheMachine().PathOf(device)})) return 0;
  DWORD t[5] = {};
  const devhost::Result r = TheMachine().GetTimeouts(device, t);
  if (!r.ok) {
    t_last_error = r.error;
    return 0;
  }
  *timeouts = {t[0], t[1], t[2], t[3], t[4]};
  return 1;
}

BOOL SetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts) {
  const uint32_t device = FromHandle(file);
  const DWORD t[5] = {timeouts->ReadIntervalTimeout, timeouts->ReadTotalTimeoutMultiplier,
                      timeouts->ReadTotalTimeoutConstant, timeouts->WriteTotalTimeoutMultiplier,
                      timeouts->WriteTotalTimeoutConstant};
  if (Enter(call::SetCommTimeouts,
            {TheMachine().PathOf(device), Num(t[0]), Num(t[1]), Num(t[2]), Num(t[3]), Num(t[4])}))
    return 0;
  const devhost::Result r = TheMachine().SetTimeouts(device, t);
  if (!r.ok) t_last_error = r.error;
  return r.ok ? 1 : 0;
}

}  // namespace tmx::testhost
