// The printer on the parallel port, kept inside the test ECP driver (driver/ecp_test_codes.h), as
// the tests drive it: what it holds, and what the port was asked and sent.
#ifndef TULMEX_TESTS_WIN32_PARALLEL_PRINTER_H
#define TULMEX_TESTS_WIN32_PARALLEL_PRINTER_H

#include <windows.h>

#include <string>
#include <vector>

#include "driver/ecp_test_codes.h"

namespace wintest {

struct Printer {
  bool connected = true;
  std::string id;              // the IEEE 1284 device ID, bytes as the port returns them
  std::string status;          // what a status read answers, at most 8 bytes
  unsigned long refusals = 0;  // ECP_REFUSE_*, ECP_FAIL_ID_SIZE, ECP_REFUSE_STATUS
  bool report_id_size = false;
  long id_size = 0;  // the size answered when report_id_size is set
};

// Makes sure the driver's service runs, registered with the built Quendal.sys when it is missing.
bool RunEcpDriver();

// The printer from now on; false when the driver refused it or cannot be reached.
bool SetPrinter(const Printer& printer);
// No printer on the port.
bool UnplugPrinter();
// Bytes that the next data reads take, before the status.
bool AddReply(const std::string& bytes);
// Forgets the record, the bytes written and the reply left.
bool ClearRecord();
// What the driver has recorded; false when it cannot be reached.
bool ReadRecord(EcpTestRecord* record);
// Waits up to 5 s for the driver to count no open handle: Wine hands a handle's close to the
// driver after CloseHandle has returned.
bool AwaitPortClosed();
// The events of a record, one text each: "open 0", "close", "mode 16", "direction 1",
// "method 5", "id-size 4", "id 266", "get-timeouts 20", "set-timeouts 20", "read 8", "write 2",
// "control 0x160004"; " refused" is appended to one that failed.
std::vector<std::string> Events(const EcpTestRecord& record);
// The events recorded since the last clear; empty when the driver cannot be reached.
std::vector<std::string> RecordedEvents();
// The bytes written to the port since the last clear.
std::string Written();
// Waits up to `milliseconds` until the record holds more than `count` events of `kind`; the
// number then seen, or the last number seen on time-out.
unsigned long AwaitEvents(EcpTestEventKind kind, unsigned long count, DWORD milliseconds);
// The events of `kind` in a record.
unsigned long CountEvents(const EcpTestRecord& record, EcpTestEventKind kind);

// Bytes from a hexadecimal text ("1b40"), and back.
std::string FromHex(const std::string& hex);
std::string ToHex(const std::string& bytes);

}  // namespace wintest

#endif  // TULMEX_TESTS_WIN32_PARALLEL_PRINTER_H
