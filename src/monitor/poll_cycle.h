// One cycle of the status monitor: find the device, read its 8 status bytes, classify them and
// tell the registered alert window.
#ifndef TULMEX_MONITOR_POLL_CYCLE_H
#define TULMEX_MONITOR_POLL_CYCLE_H

#include <cstdint>

#include "platform/platform.h"

namespace tmx {

// The vendor USB driver's status request, sent on the control path.
constexpr DWORD IOCTL_USB_STATUS_QUERY = 0x22003C;
constexpr uint8_t kStatusRequest[8] = {0x1B, 0x2A, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00};

// Poll intervals, in ms: after a parallel identification that succeeded, and after one that
// failed (the value then also records the failure).
constexpr uint32_t kPollIntervalFound = 1000;
constexpr uint32_t kPollIntervalMissing = 1500;

enum StatusKind { STATUS_NONE = 0, STATUS_REPLY_1 = 1, STATUS_REPLY_2 = 2, STATUS_REPLY_3 = 3 };

// The kind of a status reply; byte 7 is never looked at.
StatusKind ClassifyStatus(const uint8_t (&status)[8]);

// Sends the status request on the control path. 1 when the device answered with at least one
// byte (at most `size` bytes are written to `out`, *count says how many), else 0.
int QueryUsbStatus(uint8_t* out, DWORD size, DWORD* count);

// One poll cycle for the class in m_osclass, with this process's identification parameters.
void PollOnce();

// The body of the polling thread that startThread starts.
void PollThreadMain();

}  // namespace tmx

#endif  // TULMEX_MONITOR_POLL_CYCLE_H
