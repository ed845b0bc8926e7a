#include "parallel_printer.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "varnod.h"

namespace wintest {
namespace {

// Opens the test device for this one request and closes it again, so no handle stays open between
// calls. False means that either the open or the request failed.
bool Request(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size,
             DWORD* returned = nullptr) {
  HANDLE device =
      CreateFileA(ECP_TEST_PATH, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (device == INVALID_HANDLE_VALUE) return false;
  // DeviceIoControl needs a place for the count when no OVERLAPPED is given, even if the caller
  // does not want it.
  DWORD ignored = 0;
  const BOOL ok = DeviceIoControl(device, code, const_cast<void*>(in), in_size, out, out_size,
                                  returned != nullptr ? returned : &ignored, nullptr);
  CloseHandle(device);
  return ok != 0;
}

// A refused open has the same name as a granted one; Events tells them apart by the failed field.
const char* KindName(unsigned short kind) {
  switch (kind) {
    case ECP_EVENT_OPEN:
    case ECP_EVENT_OPEN_REFUSED:
      return "open";
    case ECP_EVENT_CLOSE:
      return "close";
    case ECP_EVENT_MODE:
      return "mode";
    case ECP_EVENT_DIRECTION:
      return "direction";
    case ECP_EVENT_METHOD:
      return "method";
    case ECP_EVENT_ID_SIZE:
      return "id-size";
    case ECP_EVENT_ID:
      return "id";
    case ECP_EVENT_GET_TIMEOUTS:
      return "get-timeouts";
    case ECP_EVENT_SET_TIMEOUTS:
      return "set-timeouts";
    case ECP_EVENT_READ:
      return "read";
    case ECP_EVENT_WRITE:
      return "write";
    case ECP_EVENT_CONTROL:
      return "control";
    default:
      return "?";
  }
}

}  // namespace

bool RunEcpDriver() { return RunDriverService("Quendal", BuiltEcpDriver()); }

bool SetPrinter(const Printer& printer) {
  // Checked before the copying below, which would otherwise run past the fixed arrays of the
  // record.
  if (printer.id.size() > ECP_TEST_ID_MAX || printer.status.size() > ECP_TEST_STATUS_MAX)
    return false;
  auto record = std::make_unique<EcpTestPrinter>();
  std::memset(record.get(), 0, sizeof *record);
  // The refusal bits share one word with the two printer flags, so a caller's refusals go in
  // unchanged.
  record->flags = printer.refusals | (printer.connected ? ECP_PRINTER_CONNECTED : 0) |
                  (printer.report_id_size ? ECP_REPORT_ID_SIZE : 0);
  record->id_size = printer.id_size;
  record->id_length = printer.id.size();
  record->status_length = printer.status.size();
  std::memcpy(record->id, printer.id.data(), printer.id.size());
  std::memcpy(record->status, printer.status.data(), printer.status.size());
  return Request(ECP_TEST_SET_PRINTER, record.get(), sizeof *record, nullptr, 0);
}

bool UnplugPrinter() {
  Printer none;
  none.connected = false;
  return SetPrinter(none);
}

bool AddReply(const std::string& bytes) {
  return Request(ECP_TEST_ADD_REPLY, bytes.data(), bytes.size(), nullptr, 0);
}

bool ClearRecord() { return Request(ECP_TEST_CLEAR, nullptr, 0, nullptr, 0); }

bool ReadRecord(EcpTestRecord* record) {
  std::memset(record, 0, sizeof *record);
  DWORD returned = 0;
  // An answer of any other size also counts as a failure, so a caller does not work on a partly
  // filled record.
  return Request(ECP_TEST_GET_RECORD, nullptr, 0, record, sizeof *record, &returned) &&
         returned == sizeof *record;
}

bool AwaitPortClosed() {
  auto record = std::make_unique<EcpTestRecord>();
  for (int i = 0; i < 500; ++i) {
    if (ReadRecord(record.get()) && record->opens == 0) return true;
    Sleep(10);
  }
  return false;
}

std::vector<std::string> Events(const EcpTestRecord& record) {
  std::vector<std::string> texts;
  // The count may be larger than the number of events stored, so reading stops at the end of the
  // array.
  const unsigned long kept =
      record.event_count < ECP_TEST_EVENTS_MAX ? record.event_count : ECP_TEST_EVENTS_MAX;
  for (unsigned long i = 0; i < kept; ++i) {
    const EcpTestEvent& event = record.events[i];
    char text[64];
    if (event.kind == ECP_EVENT_CLOSE)
      std::snprintf(text, sizeof text, "close");
    else if (event.kind == ECP_EVENT_CONTROL)
      std::snprintf(text, sizeof text, "control 0x%lX", event.value);
    else
      std::snprintf(text, sizeof text, "%s %lu", KindName(event.kind), event.value);
    texts.push_back(std::string(text) + (event.failed ? " refused" : ""));
  }
  return texts;
}

std::vector<std::string> RecordedEvents() {
  auto record = std::make_unique<EcpTestRecord>();
  if (!ReadRecord(record.get())) return {};
  return Events(*record);
}

std::string Written() {
  std::string bytes(ECP_TEST_WRITTEN_MAX, '\0');
  DWORD returned = 0;
  // The result is empty both when nothing was written and when the request failed.
  if (!Request(ECP_TEST_GET_WRITTEN, nullptr, 0, &bytes[0], bytes.size(), &returned)) return "";
  bytes.resize(returned);
  return bytes;
}

unsigned long CountEvents(const EcpTestRecord& record, EcpTestEventKind kind) {
  const unsigned long kept =
      record.event_count < ECP_TEST_EVENTS_MAX ? record.event_count : ECP_TEST_EVENTS_MAX;
  unsigned long count = 0;
  for (unsigned long i = 0; i < kept; ++i)
    if (record.events[i].kind == kind) ++count;
  return count;
}

unsigned long AwaitEvents(EcpTestEventKind kind, unsigned long count, DWORD milliseconds) {
  auto record = std::make_unique<EcpTestRecord>();
  const DWORD start = GetTickCount();
  unsigned long seen = 0;
  for (;;) {
    if (ReadRecord(record.get())) seen = CountEvents(*record, kind);
    // Needs more than count events: with a count of 2 it returns at the third. The unsigned
    // difference stays right when the tick counter wraps, and a limit of 0 still reads the record
    // once. A failed read leaves the last number seen in place.
    if (seen > count || GetTickCount() - start >= milliseconds) return seen;
    Sleep(5);
  }
}

std::string FromHex(const std::string& hex) {
  std::string bytes;
  // Takes whole pairs only, so a single digit at the end is dropped: "1b4" gives the one byte 1b.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
  return bytes;
}

std::string ToHex(const std::string& bytes) {
  std::string hex;
  char two[3];
  // Unsigned, because a negative char would be widened with leading ones: f3 would print as
  // fffffff3 and be cut to "ff".
  for (unsigned char c : bytes) {
    std::snprintf(two, sizeof two, "%02x", c);
    hex += two;
  }
  return hex;
}

}  // namespace wintest
