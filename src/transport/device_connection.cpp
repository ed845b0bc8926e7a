// The device connection of the client applications: open over the best transport the open kind
// allows, then read, write, pass control requests, set time-outs and close, following the
// connection mode that the last open, identification check or poll recorded.
#include <cstring>

#include "core/debug_text.h"
#include "core/driver_services.h"
#include "core/os_class.h"
#include "core/shared_state.h"
#include "transport/device_id.h"
#include "transport/handle_fields.h"
#include "transport/parallel_channel.h"
#include "transport/usb_channel.h"
#include "tulmex/tulmex.h"

using namespace tmx;

namespace {

constexpr DWORD kPieceSize = 4096;
// OpenStillImage counts from 0, so the names it tries run from USBSCAN0 to USBSCAN126.
constexpr int kStillImageDevices = 127;

bool NtFamily(int32_t os_class) { return os_class == OSCLASS_NT4 || os_class == OSCLASS_NT5PLUS; }
// Not the same set as NtFamily: NT 4 belongs to that one only and Windows 98 to this one only,
// while OSCLASS_NT5PLUS is in both.
bool UsbFamily(int32_t os_class) {
  return os_class == OSCLASS_WIN98 || os_class == OSCLASS_NT5PLUS;
}

// A failed transfer reports the system's last-error code; a code of 1 would read as success to a
// caller that tests for 1, so it is passed on as ERROR_GEN_FAILURE, and the last error becomes
// that code too, so that the result and the last error the caller reads after it agree.
int32_t FailureCode() {
  const DWORD error = Sys().GetLastError();
  if (error != ERROR_INVALID_FUNCTION) return static_cast<int32_t>(error);
  Sys().SetLastError(ERROR_GEN_FAILURE);
  return static_cast<int32_t>(ERROR_GEN_FAILURE);
}

// One row tells how a pipe is opened and which handle field keeps it. The field is a pointer to
// member, so OpenPipes and DeviceClose can each run one loop over whatever pipes a set names.
struct PipeOpen {
  UsbPipe pipe;
  HANDLE ProcessState::*field;
  DWORD access;
  DWORD flags;
};

// Opened without the overlapped flag because GetDeviceIoControl passes no OVERLAPPED record on
// this handle. The write and read pipes carry the flag, since OverlappedWrite and OverlappedRead
// pass a record with each transfer.
constexpr PipeOpen kControl = {UsbPipe::kControl, &ProcessState::m_ctrlpipe,
                               GENERIC_READ | GENERIC_WRITE, 0};
constexpr PipeOpen kWrite = {UsbPipe::kWrite, &ProcessState::m_writepipe, GENERIC_WRITE,
                             FILE_FLAG_OVERLAPPED};
constexpr PipeOpen kRead = {UsbPipe::kRead, &ProcessState::m_readpipe, GENERIC_READ,
                            FILE_FLAG_OVERLAPPED};

// The pipes of a set, in the order control, write, read; none for a set outside 0 to 4.
struct PipeList {
  const PipeOpen* pipes[3];
  int count;
};

PipeList PipesOf(uint32_t set) {
  switch (set) {
    case PIPES_CONTROL:
      return {{&kControl}, 1};
    case PIPES_WRITE:
      return {{&kWrite}, 1};
    case PIPES_READ:
      return {{&kRead}, 1};
    case PIPES_WRITE_READ:
      return {{&kWrite, &kRead}, 2};
    case PIPES_ALL:
      return {{&kControl, &kWrite, &kRead}, 3};
    default:
      return {{}, 0};
  }
}

// Stage 1: the USB driver's pipes. 1 connected; 0 the attempt ends with 0; -2 the stage ended
// without a connection and the attempt goes on.
constexpr int kStageOver = -2;

int OpenPipes(uint32_t kind, uint32_t set, uint32_t vid, uint32_t pid, const char* match) {
  ProcessState& p = Proc();
  // The mode is recorded before the first open and stays if the stage fails; a parallel stage that
  // follows overwrites it.
  Shared().m_connmode = CONN_USB_PIPES;
  const PipeList list = PipesOf(set);
  HANDLE ProcessState::*opened[3];
  int opened_count = 0;
  for (int i = 0; i < list.count; ++i) {
    const PipeOpen& pipe = *list.pipes[i];
    CloseField(&(p.*pipe.field));  // a second open replaces, and does not leak, the first
    HANDLE h = OpenUsbPipe(pipe.pipe, pipe.access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           OPEN_EXISTING, pipe.flags, vid, pid, match);
    p.*pipe.field = h;
    if (h != INVALID_HANDLE_VALUE) {
      if (i == list.count - 1) return 1;
      // The last pipe of the list returns above when it opens, so at most two fields are noted
      // here and the array of three cannot overflow.
      opened[opened_count++] = pipe.field;
    } else if (kind == KIND_USB_PIPES) {
      break;
    }
  }
  // No connection: the pipes this attempt opened are closed again.
  for (int i = 0; i < opened_count; ++i) CloseField(&(p.*opened[i]));
  return kind == KIND_USB_PIPES ? 0 : kStageOver;
}

// Stage 2: the still-image devices. -1 connected, else the stage ended without a connection.
int OpenStillImage(uint32_t vid, uint32_t pid) {
  ProcessState& p = Proc();
  DebugText("[Device Monitor] USBSCAN OPEN!!\n");
  Shared().m_connmode = CONN_USBSCAN;
  CloseField(&p.m_usbscan);
  for (int n = 0; n < kStillImageDevices; ++n) {
    char path[64];
    FormatText(path, sizeof path, "\\\\.\\USBSCAN%d", {int32_t{n}});
    DebugText(path);
    // The field takes what the open gave, the invalid-handle value included.
    p.m_usbscan =
        Sys().CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    // A name that does not open is skipped instead of ending the search, so a gap in the numbers
    // does not hide a later device.
    if (p.m_usbscan == INVALID_HANDLE_VALUE) continue;
    // The result is -1, not 1, for this transport, and DeviceOpen hands it to its caller
    // unchanged. The matching handle stays open in the field for later transfers.
    if (MatchUsbScanDevice(p.m_usbscan, vid, pid)) return -1;
    CloseField(&p.m_usbscan);
  }
  return kStageOver;
}

bool SendByte(HANDLE h, DWORD code, uint8_t value) {
  DWORD returned = 0;
  return Sys().DeviceIoControl(h, code, &value, 1, nullptr, 0, &returned, nullptr) != 0;
}

// Reads the driver's time-outs, sets them as given and sends them back; true when accepted.
bool SetEcpTimeouts(HANDLE h, DWORD interval, DWORD read_total, DWORD write_total) {
  COMMTIMEOUTS t{};
  DWORD returned = 0;
  Sys().DeviceIoControl(h, IOCTL_SERIAL_GET_TIMEOUTS, nullptr, 0, &t, sizeof t, &returned, nullptr);
  // The order is the interval, then multiplier and constant for reads, then the same pair for
  // writes. With both multipliers 0 the total limits do not grow with the byte count: after an
  // open, 10 bytes and 4096 bytes get the same 15000 ms.
  t = {interval, 0, read_total, 0, write_total};
  return Sys().DeviceIoControl(h, IOCTL_SERIAL_SET_TIMEOUTS, &t, sizeof t, nullptr, 0, &returned,
                               nullptr) != 0;
}

void SetLptTimeouts(HANDLE h, DWORD read_total, DWORD write_total) {
  COMMTIMEOUTS t{};
  Sys().GetCommTimeouts(h, &t);
  t = {0xFFFFFFFF, 0, read_total, 0, write_total};
  Sys().SetCommTimeouts(h, &t);
}

// The driver must accept a mode, a method and the time-outs, in that order, before the connection
// counts as open. A refusal at any step closes the handle, which ends the exclusive hold on the
// device and leaves the field null for the next attempt.
int OpenEcpConnection() {
  ProcessState& p = Proc();
  HANDLE h = Sys().CreateFileA(kEcpDevice, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  p.m_parhandle = h;  // the invalid-handle value too, when the open failed
  if (h == INVALID_HANDLE_VALUE) {
    DebugText("[Device Monitor] INVALID_HANDLE_VALUE\n");
    return 0;
  }
  if (SendByte(h, IOCTL_ECP_SET_MODE, 16)) {
    DebugText("[Device Monitor] NT Parallel ECP MODE setting!!\n");
  } else if (SendByte(h, IOCTL_ECP_SET_MODE, 0)) {
    DebugText("[Device Monitor] NT Parallel NIbble MODE setting!!\n");
  } else {
    CloseField(&p.m_parhandle);
    return 0;
  }
  // The short circuit sends method 0 only after the driver has refused method 5.
  if (SendByte(h, IOCTL_ECP_SET_METHOD, 5) || SendByte(h, IOCTL_ECP_SET_METHOD, 0)) {
    DebugText("[Device Monitor] NT Parallel Set Method setting!!\n");
  } else {
    CloseField(&p.m_parhandle);
    return 0;
  }
  // SetDeviceTimeout later replaces both 15000 ms totals but keeps the 1500 ms interval.
  if (SetEcpTimeouts(h, 1500, 15000, 15000)) return 1;
  DebugText("[Device Monitor] NT Parallel Timeout Setting Error!! \n");
  CloseField(&p.m_parhandle);
  return 0;
}

int OpenLptConnection() {
  HANDLE h = Sys().CreateFileA(kLptDevice, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  Proc().m_parhandle = h;  // the invalid-handle value too, when the open failed
  if (h == INVALID_HANDLE_VALUE) return 0;
  SetLptTimeouts(h, 15000, 10000);
  return 1;
}

// Stage 3: the parallel port, after the identification check.
int OpenParallel(const char* match) {
  Shared().m_connmode = CONN_PARALLEL;
  Sys().Sleep(1000);
  const bool nt = NtFamily(Shared().m_osclass);
  // The driver goes in first because, on the NT family, both ReadParallelDeviceId and
  // OpenEcpConnection open its device.
  if (nt) InstallEcpDriver();
  // This process's own exclusive handle of an earlier open would make the identification read's
  // open of the same port fail; the new connection replaces it anyway.
  CloseField(&Proc().m_parhandle);
  if (!MatchDeviceId(match)) {
    DebugText("Device ID mismatch!!\n");
    return 0;
  }
  return nt ? OpenEcpConnection() : OpenLptConnection();
}

// Runs the stages that the kind and the system allow, USB before parallel. KIND_USB_OR_PARALLEL on
// NT 4 skips the pipes and goes straight to OpenParallel; KIND_USB_PIPES there matches no stage
// and gives 0. A still-image search that finds nothing gives 0 for KIND_USBSCAN and moves on to
// the port for KIND_USBSCAN_OR_PARALLEL.
int OpenDeviceOnce(uint32_t kind, uint32_t set, uint32_t vid, uint32_t pid, const char* match) {
  const int32_t os_class = GetOsClass();
  // Stored before any stage runs, because OpenParallel, the transfers and the parallel channel
  // read the family from the shared state and do not ask the system again.
  Shared().m_osclass = os_class;
  const bool usb = UsbFamily(os_class);
  if ((kind == KIND_USB_PIPES || kind == KIND_USB_OR_PARALLEL) && usb) {
    const int r = OpenPipes(kind, set, vid, pid, match);
    if (r != kStageOver) return r;
  }
  if ((kind == KIND_USBSCAN || kind == KIND_USBSCAN_OR_PARALLEL) && usb) {
    const int r = OpenStillImage(vid, pid);
    if (r != kStageOver) return r;
  }
  if (kind != KIND_PARALLEL && kind != KIND_USB_OR_PARALLEL && kind != KIND_USBSCAN_OR_PARALLEL)
    return 0;
  return OpenParallel(match);
}

}  // namespace

// Makes up to three attempts and stops at the first result that is not 0, so both 1 and the
// still-image -1 end the loop. The 2000 ms pause follows the third failure too. When each attempt
// fails in the parallel stage, the sleeps alone take 3 * (1000 + 2000) = 9000 ms, so this call can
// block its thread for long.
int32_t DeviceOpen(uint32_t kind, uint32_t pipes, uint32_t vendor_id, uint32_t product_id,
                   const char* match_text) {
  int32_t result = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    result = OpenDeviceOnce(kind, pipes, vendor_id, product_id, match_text);
    if (result != 0) break;
    Sys().Sleep(2000);
  }
  DebugFormat("[Device Monitor] HANDEL = %x\n", {Proc().m_readpipe});
  return result;
}

int32_t DeviceRead(void* buffer, uint32_t size, uint32_t* bytes_read) {
  ProcessState& p = Proc();
  DebugFormat("[Device Monitor] HANDEL = %x\n", {p.m_readpipe});
  if (bytes_read == nullptr || (buffer == nullptr && size != 0))
    return static_cast<int32_t>(ERROR_INVALID_PARAMETER);
  auto* bytes = static_cast<uint8_t*>(buffer);
  switch (Shared().m_connmode) {
    case CONN_USB_PIPES: {
      if (size == 0) return FailureCode();
      for (uint32_t done = 0; done < size;) {
        // A read of 10000 bytes goes as pieces of 4096, 4096 and 1808.
        const DWORD piece = size - done < kPieceSize ? size - done : kPieceSize;
        if (!OverlappedRead(p.m_readpipe, bytes + done, piece, bytes_read)) return FailureCode();
        // Success means the whole piece moved, so the piece size can be added as it is. Each
        // transfer stores only its own count in *bytes_read, which is why the total is written
        // after the loop.
        done += piece;
      }
      *bytes_read = size;
      return 1;
    }
    case CONN_USBSCAN:
      return OverlappedRead(p.m_usbscan, buffer, size, bytes_read) ? 1 : FailureCode();
    case CONN_PARALLEL: {
      // Reads and writes share one handle on the parallel port, so the ECP driver is told the
      // direction before each transfer. The LPT1 path has no such request.
      if (NtFamily(Shared().m_osclass)) SetParallelDirection(0);
      DWORD read = 0;
      const BOOL ok = Sys().ReadFile(p.m_parhandle, buffer, size, &read, nullptr);
      *bytes_read = read;
      // A short read is a failure even when the system reports success, but *bytes_read already
      // holds the bytes that did arrive.
      if (ok && read == size) return 1;
      // The text shows the code as the system gave it; only the result avoids the 1.
      DebugFormat("[Device Monitor] Read Error!! -> GetLasetError %x\n", {Sys().GetLastError()});
      return FailureCode();
    }
    default:
      return FailureCode();
  }
}

// Only 1 means success. A failure gives 0 on the USB transports but an error code on the parallel
// port, so a test for non-zero would take a failed parallel write as done.
int32_t DeviceWrite(const void* buffer, uint32_t size, uint32_t* bytes_written) {
  ProcessState& p = Proc();
  if (bytes_written == nullptr || (buffer == nullptr && size != 0)) return 0;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  switch (Shared().m_connmode) {
    case CONN_USB_PIPES: {
      uint32_t done = 0;
      while (done < size) {
        const DWORD piece = size - done < kPieceSize ? size - done : kPieceSize;
        DebugText("########## -> 1");
        if (!OverlappedWrite(p.m_writepipe, bytes + done, piece)) {
          DebugFormat("WriteFile Fail nBufferSize=%d, LastError=%d \n",
                      {piece, Sys().GetLastError()});
          // Leaving the loop, not the function, lets the count of finished pieces reach the
          // caller: if the third piece of 10000 bytes fails, *bytes_written is 8192 and the result
          // 0.
          break;
        }
        done += piece;
      }
      *bytes_written = done;
      return size != 0 && done == size ? 1 : 0;
    }
    case CONN_USBSCAN:
      if (!OverlappedWrite(p.m_usbscan, buffer, size)) return 0;
      *bytes_written = size;
      return 1;
    case CONN_PARALLEL: {
      if (NtFamily(Shared().m_osclass)) SetParallelDirection(1);
      DWORD written = 0;
      const BOOL ok = Sys().WriteFile(p.m_parhandle, buffer, size, &written, nullptr);
      *bytes_written = written;
      return ok && written == size ? 1 : FailureCode();
    }
    default:
      return 0;
  }
}

// Closes what the recorded mode uses; the pipe set matters only for the USB pipes. Closing with
// PIPES_READ leaves the control and write pipes open, and since the mode is not reset, a later
// call can still close them.
int32_t DeviceClose(uint32_t pipes) {
  ProcessState& p = Proc();
  switch (Shared().m_connmode) {
    case CONN_USB_PIPES: {
      // Puts the process-wide transfer time-out at 5000 ms, replacing whatever SetDeviceTimeout
      // had set.
      SetIoTimeout(5000);
      const PipeList list = PipesOf(pipes);
      for (int i = 0; i < list.count; ++i) {
        HANDLE& field = p.*(list.pipes[i]->field);
        if (Held(field)) CloseUsbPipe(field);
        // Cleared so that a second close of the same set finds nothing held and does not close a
        // handle value twice.
        field = nullptr;
      }
      break;
    }
    case CONN_USBSCAN:
      CloseField(&p.m_usbscan);
      break;
    case CONN_PARALLEL:
      CloseField(&p.m_parhandle);
      break;
    default:
      break;
  }
  return 1;
}

// Gives 1 only in the USB modes. The parallel branches return 0 even when the new limits were set,
// so 0 does not tell a caller that they were refused.
int32_t SetDeviceTimeout(uint32_t milliseconds) {
  // The debug text prints with %d, so 0xFFFFFFFF appears as -1; the value that is set stays
  // unsigned.
  const int32_t shown = static_cast<int32_t>(milliseconds);
  const int32_t mode = Shared().m_connmode;
  if (mode == CONN_USB_PIPES || mode == CONN_USBSCAN) {
    DebugFormat("[Device Monitor] USB :: SetDeviceTimeout(%d)\n", {shown});
    // No handle is touched: Transfer reads the stored value when it starts to wait, so the change
    // applies to later waits on whichever USB handle is used.
    SetIoTimeout(milliseconds);
    return 1;
  }
  if (mode != CONN_PARALLEL) return 0;
  if (NtFamily(Shared().m_osclass)) {
    DebugFormat("[Device Monitor] Parallel NT :: SetDeviceTimeout(%d)\n", {shown});
    if (!SetEcpTimeouts(Proc().m_parhandle, 1500, milliseconds, milliseconds))
      DebugText("[Device Monitor] NT Parallel Timeout Setting Error!! \n");
    return 0;
  }
  DebugFormat("[Device Monitor] Parallel 9x :: SetDeviceTimeout(%d)\n", {shown});
  SetLptTimeouts(Proc().m_parhandle, milliseconds, milliseconds);
  return 0;
}

int32_t GetDeviceIoControl(uint32_t code, void* in, uint32_t in_size, void* out, uint32_t out_size,
                           uint32_t* bytes_returned) {
  // DeviceIoControl needs a place for the returned count when it gets no OVERLAPPED record, as in
  // both calls below.
  if (bytes_returned == nullptr) return 0;
  ProcessState& p = Proc();
  if (Shared().m_connmode == CONN_USB_PIPES) {
    DebugText("USB");
    return Sys().DeviceIoControl(p.m_ctrlpipe, code, in, in_size, out, out_size, bytes_returned,
                                 nullptr);
  }
  if (NtFamily(Shared().m_osclass)) {
    DebugText("Parallel");
    return Sys().DeviceIoControl(p.m_parhandle, code, in, in_size, out, out_size, bytes_returned,
                                 nullptr);
  }
  return 0;
}
