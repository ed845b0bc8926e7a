// The poll cycle. Presence is reported in every cycle that finds the device (or misses it after a
// first miss), and a status reply in every cycle that reads one: the window sees the device's
// state once per interval, not only its changes.
#include "monitor/poll_cycle.h"

#include <cstring>

#include "arbitration/alert_post.h"
#include "core/debug_text.h"
#include "core/os_class.h"
#include "core/shared_state.h"
#include "transport/device_id.h"
#include "transport/parallel_channel.h"
#include "transport/usb_channel.h"
#include "tulmex/tulmex.h"

namespace tmx {
namespace {

struct Cycle {
  uint8_t status[8] = {};
  bool taken = false;
};

// A parallel identification that matched: the status comes from the identification's "DEVMON:"
// field when it had one, else from a status read of the port.
void ParallelFound(Cycle& c) {
  MonitorShared& s = Shared();
  ProcessState& p = Proc();
  s.m_connmode = CONN_PARALLEL;
  if (p.m_devmonvalid == 1) {
    std::memcpy(c.status, p.m_devmonstatus, sizeof c.status);
    c.taken = true;
  } else if (ReadParallelStatus(c.status) == 1) {
    c.taken = true;
  }
  s.m_pollinterval = kPollIntervalFound;
  PostAlert(ALERT_DEVICE_PRESENT, c.status[3]);
}

// A parallel identification that failed: the miss is reported from the second one in a row on.
void ParallelMissing() {
  MonitorShared& s = Shared();
  if (s.m_pollinterval == kPollIntervalMissing) PostAlert(ALERT_DEVICE_ABSENT, 0);
  s.m_pollinterval = kPollIntervalMissing;
}

void Notify(const Cycle& c) {
  const StatusKind kind = ClassifyStatus(c.status);
  if (kind == STATUS_NONE || Shared().m_alertwnd == nullptr) return;
  static const uint32_t kCodes[] = {0, ALERT_REPLY_1, ALERT_REPLY_2, ALERT_REPLY_3};
  PostAlert(kCodes[kind], c.status[3]);
}

void PollParallelOnly(Cycle& c) {
  ProcessState& p = Proc();
  if (p.m_usbonly != 0) return;
  if (!MatchDeviceId(p.m_matchid)) {
    ParallelMissing();
    return;
  }
  ParallelFound(c);
  if (c.taken) Notify(c);
}

void PollUsbFirst(Cycle& c) {
  ProcessState& p = Proc();
  char path[kUsbPathSize];
  if (ResolveUsbPath(path, sizeof path, p.m_vid, p.m_pid, p.m_matchid)) {
    PostAlert(ALERT_DEVICE_PRESENT, 0);
  } else if (p.m_usbonly != 0) {
    PostAlert(ALERT_DEVICE_ABSENT, 0);
    return;
  } else if (MatchDeviceId(p.m_matchid)) {
    ParallelFound(c);
  } else {
    ParallelMissing();
  }
  // The reply replaces the whole buffer: bytes of a parallel read that the reply is too short to
  // cover must not be classified with it.
  uint8_t reply[8] = {};
  DWORD count = 0;
  if (QueryUsbStatus(reply, sizeof reply, &count) == 1) {
    std::memcpy(c.status, reply, sizeof c.status);
    c.taken = true;
  }
  if (c.taken) Notify(c);
}

}  // namespace

StatusKind ClassifyStatus(const uint8_t (&status)[8]) {
  static const uint8_t kReply1[7] = {0x1B, 0x2A, 0x00, 0x08, 0x01, 0x01, 0x00};
  static const uint8_t kReply2[3] = {0x1B, 0xF3, 0x01};
  static const uint8_t kReply3[7] = {0x1B, 0x2A, 0x00, 0x08, 0x03, 0x01, 0x00};
  if (std::memcmp(status, kReply2, sizeof kReply2) == 0) return STATUS_REPLY_2;
  if (std::memcmp(status, kReply1, sizeof kReply1) == 0) return STATUS_REPLY_1;
  if (std::memcmp(status, kReply3, sizeof kReply3) == 0) return STATUS_REPLY_3;
  return STATUS_NONE;
}

int QueryUsbStatus(uint8_t* out, DWORD size, DWORD* count) {
  ProcessState& p = Proc();
  HANDLE control = OpenUsbPipe(UsbPipe::kControl, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               OPEN_EXISTING, 0, p.m_vid, p.m_pid, p.m_matchid);
  if (control == INVALID_HANDLE_VALUE) return 0;
  uint8_t request[8];
  std::memcpy(request, kStatusRequest, sizeof request);
  DebugText("[Device Monitor11] : DeviceIoControl\n");
  DWORD returned = 0;
  const BOOL ok = Sys().DeviceIoControl(control, IOCTL_USB_STATUS_QUERY, request, sizeof request,
                                        out, size, &returned, nullptr);
  if (count != nullptr) *count = returned;
  if (!ok) {
    CloseUsbPipe(control);
    return 0;
  }
  DebugText("[Device Monitor11] : DeviceIoControl Done\n");
  CloseUsbPipe(control);
  if (returned > 0) return 1;
  DebugText("Noting!!!!!!!!!!!!!!\n");
  return 0;
}

void PollOnce() {
  Cycle c;
  switch (Shared().m_osclass) {
    case OSCLASS_WIN95:
    case OSCLASS_NT4:
      PollParallelOnly(c);
      break;
    case OSCLASS_WIN98:
    case OSCLASS_NT5PLUS:
      PollUsbFirst(c);
      break;
    default:
      break;
  }
}

}  // namespace tmx
