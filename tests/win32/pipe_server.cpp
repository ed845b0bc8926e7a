/*
 * Serves three named pipes in the test process and drives them with overlapped I/O, so that a
 * transfer can be cancelled at a time limit. The constructor opens the pipes, and ok() has to be
 * asked before they are used. Messages from the library are gathered by a collector thread into
 * writes_, which Writes() reads after joining it. A reply occupies reply_ and reply_overlapped_
 * from StartReply until FinishReply, and the destructor ends both activities before it closes the
 * handles.
 */
#include "pipe_server.h"

#include <atomic>

namespace wintest {
namespace {

// Together with the process id this keeps the paths of several UsbPipes apart.
std::atomic<int> g_next{0};

HANDLE MakePipe(const std::string& name, DWORD access, DWORD type) {
  return CreateNamedPipeA(name.c_str(), access | FILE_FLAG_OVERLAPPED, type | PIPE_WAIT, 1, 0, 0, 0,
                          nullptr);
}

// One overlapped transfer on a server end, waited for up to `limit_ms` and cancelled after it;
// the bytes moved, and false when it failed or was cancelled.
bool Transfer(HANDLE pipe, bool read, void* buffer, DWORD size, DWORD limit_ms, DWORD* moved) {
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  *moved = 0;
  BOOL ok = read ? ReadFile(pipe, buffer, size, nullptr, &overlapped)
                 : WriteFile(pipe, buffer, size, nullptr, &overlapped);
  if (!ok && GetLastError() == ERROR_IO_PENDING) {
    if (WaitForSingleObject(overlapped.hEvent, limit_ms) != WAIT_OBJECT_0) CancelIo(pipe);
    // Waits even after the cancel, because the system may use the buffer and the OVERLAPPED on
    // this stack until the request has ended.
    ok = GetOverlappedResult(pipe, &overlapped, moved, TRUE);
  } else if (ok) {
    GetOverlappedResult(pipe, &overlapped, moved, TRUE);
  }
  CloseHandle(overlapped.hEvent);
  return ok != 0;
}

}  // namespace

UsbPipes::UsbPipes()
    : path_("\\\\.\\pipe\\tulmex-usb-" + std::to_string(GetCurrentProcessId()) + "-" +
            std::to_string(g_next++)) {
  pipes_[kControl] = MakePipe(path_, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE);
  pipes_[kWrite] =
      MakePipe(path_ + "\\PIPE00", PIPE_ACCESS_INBOUND, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE);
  pipes_[kRead] = MakePipe(path_ + "\\PIPE01", PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE);
  reply_overlapped_.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

UsbPipes::~UsbPipes() {
  // The thread uses pipes_ and writes_, so it has to end first.
  if (collector_.joinable()) collector_.join();
  if (reply_pending_) FinishReply(0);
  for (HANDLE pipe : pipes_)
    if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
  CloseHandle(reply_overlapped_.hEvent);
}

bool UsbPipes::ok() const {
  for (HANDLE pipe : pipes_)
    if (pipe == INVALID_HANDLE_VALUE) return false;
  return reply_overlapped_.hEvent != nullptr;
}

std::string UsbPipes::Description(uint16_t vendor_id, uint16_t product_id,
                                  const char* match) const {
  char ids[16];
  wsprintfA(ids, "%04X:%04X:", vendor_id, product_id);
  return ids + std::string(match) + "=" + path_;
}

UsbPipes::State UsbPipes::StateOf(Pipe pipe) const {
  // A connect on the server end answers with the state of the client end.
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  State state = kUnknown;
  if (!ConnectNamedPipe(pipes_[pipe], &overlapped)) {
    switch (GetLastError()) {
      case ERROR_PIPE_CONNECTED:
        state = kConnected;
        break;
      case ERROR_NO_DATA:
        state = kClosed;
        break;
      case ERROR_IO_PENDING: {
        state = kListening;
        // Withdraws the probing connect and waits for its end, since overlapped goes out of scope.
        CancelIo(pipes_[pipe]);
        DWORD ignored = 0;
        GetOverlappedResult(pipes_[pipe], &overlapped, &ignored, TRUE);
        break;
      }
      default:
        break;
    }
  }
  CloseHandle(overlapped.hEvent);
  return state;
}

void UsbPipes::CollectWrites(size_t total, DWORD limit_ms) {
  writes_.clear();
  // Assigning to a thread that is still joinable ends the process, so Writes() has to come between
  // two collections.
  collector_ = std::thread([this, total, limit_ms] {
    const DWORD deadline = GetTickCount() + limit_ms;
    size_t received = 0;
    std::vector<uint8_t> message(65536);
    while (received < total) {
      const DWORD now = GetTickCount();
      // The signed difference survives the wrap of the tick count: 5000 ms from 0xFFFFFF00 gives
      // the deadline 0x1288, and at 0xFFFFFF80 there are 4872 ms left.
      if (static_cast<LONG>(deadline - now) <= 0) break;
      DWORD n = 0;
      if (!Transfer(pipes_[kWrite], true, message.data(), message.size(), deadline - now, &n))
        break;
      writes_.emplace_back(message.begin(), message.begin() + n);
      received += n;
    }
  });
}

std::vector<std::vector<uint8_t>> UsbPipes::Writes() {
  if (collector_.joinable()) collector_.join();
  return writes_;
}

bool UsbPipes::StartReply(std::vector<uint8_t> bytes) {
  // The pending write reads from this member, so it must stay unchanged until FinishReply.
  reply_ = std::move(bytes);
  ResetEvent(reply_overlapped_.hEvent);
  const BOOL done =
      WriteFile(pipes_[kRead], reply_.data(), reply_.size(), nullptr, &reply_overlapped_);
  reply_pending_ = done || GetLastError() == ERROR_IO_PENDING;
  return reply_pending_;
}

DWORD UsbPipes::FinishReply(DWORD limit_ms) {
  if (!reply_pending_) return 0;
  // CancelIo reaches only requests of the calling thread, so this has to run on the thread that
  // called StartReply.
  reply_pending_ = false;
  if (WaitForSingleObject(reply_overlapped_.hEvent, limit_ms) != WAIT_OBJECT_0)
    CancelIo(pipes_[kRead]);
  DWORD moved = 0;
  // A cancelled write fails here and gives 0; one that ended just before the cancel still gives
  // its count.
  return GetOverlappedResult(pipes_[kRead], &reply_overlapped_, &moved, TRUE) ? moved : 0;
}

}  // namespace wintest
