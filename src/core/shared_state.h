// The two kinds of state: MonitorShared, one record for every process that has the library
// loaded, and ProcessState, one record per process.
#ifndef TULMEX_CORE_SHARED_STATE_H
#define TULMEX_CORE_SHARED_STATE_H

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

namespace tmx {

// Fields in this order and of these widths. Each is a sequentially consistent atomic: a store by
// one side of the poll hand-shake is seen by the other before that side's following read, and
// every field is read and written whole. m_portex is 8 bits everywhere.
struct MonitorShared {
  std::atomic<int32_t> m_threadrun{0};
  std::atomic<uint8_t> m_portex{0};
  std::atomic<int32_t> m_pollenable{1};
  std::atomic<int32_t> m_stopreq{0};
  std::atomic<HWND> m_alertwnd{nullptr};
  std::atomic<int32_t> m_selfthread{0};
  std::atomic<int32_t> m_portfree{1};
  std::atomic<int32_t> m_connmode{0};
  std::atomic<int32_t> m_pollbusy{0};
  std::atomic<int32_t> m_osclass{0};
  std::atomic<int32_t> m_aquirecount{0};
  std::atomic<uint32_t> m_pollinterval{1000};
  // The still-image device's handle has meaning only in the process that opened it, so the
  // library keeps it in ProcessState::m_usbscan; this field keeps its place in the record.
  std::atomic<HANDLE> m_usbscan{nullptr};
};
static_assert(std::atomic<int32_t>::is_always_lock_free &&
                  std::atomic<uint8_t>::is_always_lock_free &&
                  std::atomic<HANDLE>::is_always_lock_free,
              "the shared record is used by several processes: its atomics must be lock-free");

// A per-process value that one thread may change while another reads it: a transfer waiting on
// one thread reads its wait while DeviceClose on another sets the wait after a close. Atomic, and
// still copied as a plain value, so that the per-process record is reset by assigning it anew.
class ThreadSharedValue {
 public:
  constexpr ThreadSharedValue(uint32_t value)
      : value_(value) {}  // NOLINT(google-explicit-constructor)
  ThreadSharedValue(const ThreadSharedValue& other) : value_(other) {}
  ThreadSharedValue& operator=(const ThreadSharedValue& other) { return *this = uint32_t{other}; }
  ThreadSharedValue& operator=(uint32_t value) {
    value_.store(value, std::memory_order_relaxed);
    return *this;
  }
  operator uint32_t() const { return value_.load(std::memory_order_relaxed); }  // NOLINT

 private:
  std::atomic<uint32_t> value_;
};

struct ProcessState {
  ThreadSharedValue m_iotimeout = 7000;
  HANDLE m_lpthandle = nullptr;
  HANDLE m_ecphandle = nullptr;
  HANDLE m_parhandle = nullptr;
  HANDLE m_ctrlpipe = nullptr;
  HANDLE m_readpipe = nullptr;
  HANDLE m_writepipe = nullptr;
  HANDLE m_usbscan = nullptr;  // the still-image device of this process's connection
  const char* m_matchid = nullptr;
  int32_t m_usbonly = 0;
  uint16_t m_vid = 0;
  uint16_t m_pid = 0;
  uint8_t m_devmonstatus[8] = {};
  int32_t m_devmonvalid = 0;
};

// The shared record of this process's mapping; made on first use.
MonitorShared& Shared();
// This process's state.
ProcessState& Proc();

// Whether Shared() is the record every process sees. False when the platform could not give this
// process the shared record: it then works on a record of its own, which tells it nothing of the
// other processes, so it must not grant the port.
bool RecordShared();

// Makes the shared record now (the entry hook calls it at process attach, so that the record
// counts this process as a user from the moment the library is loaded).
void SharedAttach();

}  // namespace tmx

#endif  // TULMEX_CORE_SHARED_STATE_H
