/*
 * Reads status and identification from the parallel port and sets the transfer direction of an
 * open connection. Each read picks its form by the recorded system family, opens a handle of its
 * own, makes its requests and closes the handle before returning. The two public reads take the
 * same mutex, because their handles live in process-wide fields. The direction request instead
 * uses m_parhandle, which the connection code must have opened first. The family comes from the
 * shared state, so it has to be recorded before a read is made.
 */
#include "transport/parallel_channel.h"

#include <cstring>
#include <mutex>

#include "core/debug_text.h"
#include "core/os_class.h"
#include "core/shared_state.h"
#include "platform/platform.h"
#include "transport/handle_fields.h"

namespace tmx {
namespace {

// The caller's thread and the polling thread both read status and identification; one read at
// a time per process, so neither closes the other's live m_lpthandle or m_ecphandle.
std::mutex g_read_mu;

bool NtFamily() {
  const int32_t c = Shared().m_osclass;
  return c == OSCLASS_NT4 || c == OSCLASS_NT5PLUS;
}

// What the open gave: a handle, or the invalid-handle value.
HANDLE OpenLpt(DWORD share) {
  return Sys().CreateFileA(kLptDevice, GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The direction goes as 4 bytes, little-endian.
BOOL SendDirection(HANDLE device, uint32_t direction) {
  // Built by shifts, so the layout does not depend on the processor: direction 1 goes out as 01 00
  // 00 00.
  uint8_t value[4] = {static_cast<uint8_t>(direction), static_cast<uint8_t>(direction >> 8),
                      static_cast<uint8_t>(direction >> 16), static_cast<uint8_t>(direction >> 24)};
  DWORD returned = 0;
  return Sys().DeviceIoControl(device, IOCTL_ECP_SET_DIRECTION, value, sizeof value, nullptr, 0,
                               &returned, nullptr);
}

uint32_t Least(uint32_t a, uint32_t b) { return a < b ? a : b; }

// The first steps of both driver-form reads: a fresh exclusive handle, set to read.
bool OpenEcpChannel() {
  ProcessState& p = Proc();
  // The open below asks for exclusive use, so a handle still held from before would make it fail.
  CloseField(&p.m_ecphandle);
  HANDLE h = Sys().CreateFileA(kEcpDevice, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // Null instead of the invalid-handle value; the callers' closing CloseField then has nothing
    // to close.
    p.m_ecphandle = nullptr;
    return false;
  }
  p.m_ecphandle = h;
  SendDirection(h, 0);
  return true;
}

int ReadStatusLpt(uint8_t* buffer) {
  ProcessState& p = Proc();
  p.m_lpthandle = OpenLpt(FILE_SHARE_READ | FILE_SHARE_WRITE);
  if (p.m_lpthandle == INVALID_HANDLE_VALUE) return 0;
  COMMTIMEOUTS t{};
  Sys().GetCommTimeouts(p.m_lpthandle, &t);
  // The short totals, 150 ms for reads and 100 ms for writes, keep a silent device from holding up
  // the caller and the mutex for long.
  t = {0xFFFFFFFF, 0, 150, 0, 100};
  Sys().SetCommTimeouts(p.m_lpthandle, &t);
  DWORD read = 0;
  const BOOL ok = Sys().ReadFile(p.m_lpthandle, buffer, 8, &read, nullptr);
  CloseField(&p.m_lpthandle);
  return ok && read > 0 ? 1 : 0;
}

int ReadStatusEcp(uint8_t* buffer) {
  int result = 0;
  if (OpenEcpChannel()) {
    DWORD read = 0;
    const BOOL ok = Sys().ReadFile(Proc().m_ecphandle, buffer, 8, &read, nullptr);
    result = ok && read > 0 ? 1 : 0;
  }
  CloseField(&Proc().m_ecphandle);
  return result;
}

int ReadIdLpt(uint8_t* buffer, uint32_t size, uint32_t* count) {
  ProcessState& p = Proc();
  p.m_lpthandle = OpenLpt(0);
  if (p.m_lpthandle == INVALID_HANDLE_VALUE) return 0;
  DWORD returned = 0;
  const BOOL ok = Sys().DeviceIoControl(p.m_lpthandle, IOCTL_LPT_DEVICE_ID, nullptr, 0, buffer,
                                        size, &returned, nullptr);
  CloseField(&p.m_lpthandle);
  if (!ok || returned == 0) return 0;
  *count = Least(returned, size);
  return 1;
}

int ReadIdEcp(uint8_t* buffer, uint32_t size, uint32_t* count) {
  int result = 0;
  if (OpenEcpChannel()) {
    HANDLE h = Proc().m_ecphandle;
    int32_t id_size = 0;
    DWORD returned = 0;
    // The size is asked first so that the work buffer can fit the identification, whatever room
    // the caller has.
    if (Sys().DeviceIoControl(h, IOCTL_PAR_QUERY_DEVICE_ID_SIZE, nullptr, 0, &id_size,
                              sizeof id_size, &returned, nullptr)) {
      if (id_size <= 0) {
        DebugText("[Device Monitor] : parallel NT parallel QUERY_DEVICE_ID_SIZE error\n");
      } else if (static_cast<uint32_t>(id_size) <= UINT32_MAX - 10) {
        // The device says how much it has; room for 10 more bytes, computed without overflow.
        const DWORD work_size = static_cast<DWORD>(id_size) + 10;
        auto* work = static_cast<uint8_t*>(Sys().LocalAlloc(LMEM_ZEROINIT, work_size));
        if (work != nullptr) {
          returned = 0;
          if (Sys().DeviceIoControl(h, IOCTL_PAR_QUERY_DEVICE_ID, nullptr, 0, work, work_size,
                                    &returned, nullptr) &&
              returned > 0) {
            *count = Least(Least(returned, work_size), size);
            // The count is bounded by both buffers. With an id_size of 120 the work buffer has 130
            // bytes; if 120 are returned and the caller has room for 64, then 64 are copied.
            std::memcpy(buffer, work, *count);
            result = 1;
          }
          Sys().LocalFree(work);
        }
      }
    }
  }
  // Runs on each path, including a failed open, so the exclusive handle does not outlive the read.
  CloseField(&Proc().m_ecphandle);
  return result;
}

}  // namespace

int ReadParallelStatus(uint8_t* buffer) {
  if (buffer == nullptr) return 0;
  std::lock_guard<std::mutex> lock(g_read_mu);
  return NtFamily() ? ReadStatusEcp(buffer) : ReadStatusLpt(buffer);
}

int ReadParallelDeviceId(uint8_t* buffer, uint32_t size, uint32_t* count) {
  if (buffer == nullptr || count == nullptr || size == 0) return 0;
  std::lock_guard<std::mutex> lock(g_read_mu);
  return NtFamily() ? ReadIdEcp(buffer, size, count) : ReadIdLpt(buffer, size, count);
}

int SetParallelDirection(uint32_t direction) {
  // Takes no lock, since the mutex guards the handles of the reads and this one belongs to the
  // connection.
  return SendDirection(Proc().m_parhandle, direction);
}

}  // namespace tmx
