// The test ECP driver Quendal.sys (driver/ecp_driver.c) under Wine, asked directly as the library
// asks it: what the tests of the library over the parallel port rely on. No DLL is loaded here.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "parallel_printer.h"
#include "varnod.h"

namespace {

// The ID is 28 bytes long, but the array also holds the closing zero, so the size to expect is
// sizeof kId - 1; the driver is given the 28 bytes without the zero.
const char kId[] = "MFG:Test;CMD:RAW;MDL:Port 9;";

// Asks for read and write access whatever the sharing, and a share of 0 takes the port
// exclusively. The caller checks for INVALID_HANDLE_VALUE and closes the handle.
HANDLE OpenPort(DWORD share) {
  return CreateFileA(ECP_PORT_PATH, GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// One request and what came of it: "ok HEX" with the output bytes, or "error N".
std::string Ask(HANDLE port, DWORD code, const std::string& in, DWORD out_size) {
  // Sixteen bytes more than the driver is told of, all filled with 0x5A, so that a write beyond
  // out_size shows up as a changed byte.
  std::vector<char> out(out_size + 16, '\x5A');
  // A start value that no request here can return: a call that succeeds without setting the count
  // ends as "returned 65535" and not as a false "ok".
  DWORD returned = 0xFFFF;
  SetLastError(0);
  // An empty input and an output size of 0 go as null pointers, so the request then carries no
  // buffer at all.
  if (!DeviceIoControl(port, code, in.empty() ? nullptr : const_cast<char*>(in.data()), in.size(),
                       out_size != 0 ? out.data() : nullptr, out_size, &returned, nullptr))
    return "error " + std::to_string(GetLastError());
  // This has to come before the bytes are turned into text, since a count beyond the buffer would
  // make the string read past the vector.
  if (returned > out_size) return "returned " + std::to_string(returned);
  // Nothing written past the output size.
  for (DWORD i = out_size; i < out.size(); ++i)
    if (out[i] != '\x5A') return "written past the buffer";
  return "ok " + wintest::ToHex(std::string(out.data(), returned));
}

// Builds the bytes with the lowest first, as the driver's 32-bit values lie in memory: 1500 is
// 0x5DC and gives dc 05 00 00.
std::string Le32(uint32_t value) {
  return std::string{static_cast<char>(value), static_cast<char>(value >> 8),
                     static_cast<char>(value >> 16), static_cast<char>(value >> 24)};
}

// Each test begins with a connected printer that answers kId and an eight-byte status, and with an
// empty record. A change to printer_ reaches the driver only through another SetPrinter call, and
// gtest builds a new fixture for each test, so such changes do not carry over.
class EcpDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wintest::RunEcpDriver()) << wintest::BuiltEcpDriver();
    printer_.id = kId;
    // The explicit length keeps the zero bytes; built from the literal alone, the status would end
    // after two bytes.
    printer_.status = std::string("\x1b\x2a\x00\x08\x01\x01\x00\x00", 8);
    ASSERT_TRUE(wintest::SetPrinter(printer_));
    // The driver keeps its record between tests, so events, written bytes and reply left by an
    // earlier test are dropped here.
    ASSERT_TRUE(wintest::ClearRecord());
  }
  void TearDown() override { wintest::UnplugPrinter(); }

  wintest::Printer printer_;
};

TEST_F(EcpDriver, AnswersThePortRequestsAndTheirRefusals) {
  // Five 32-bit values make the 20 bytes of a full time-out request; their first 16 bytes serve
  // below as the request that is too short.
  const std::string timeouts = Le32(1500) + Le32(0) + Le32(15000) + Le32(0) + Le32(15000);
  // One request on a freshly opened port: outcome is the text Ask is to return, and event the
  // single entry expected in the record between the open and the close.
  struct Case {
    const char* what;
    unsigned long refusals;
    bool connected;
    DWORD code;
    std::string in;
    DWORD out_size;
    std::string outcome;
    std::string event;
  };
  // The numbers are Windows errors: 1 invalid function, 31 general failure, 87 invalid parameter,
  // 122 buffer too small, 1167 device not connected. An input of the wrong length is recorded with
  // all bits set in place of a value, hence mode 255 and direction 4294967295. A zero byte is
  // written as std::string(1, '\0') because the literal "\0" would become an empty string.
  const Case cases[] = {
      // clang-format off
      {"ECP mode", 0, true, ECP_IOCTL_SET_MODE, "\x10", 0, "ok ", "mode 16"},
      {"nibble mode", 0, true, ECP_IOCTL_SET_MODE, std::string(1, '\0'), 0, "ok ", "mode 0"},
      {"ECP mode refused", ECP_REFUSE_ECP_MODE, true, ECP_IOCTL_SET_MODE, "\x10", 0, "error 31",
       "mode 16 refused"},
      {"nibble mode refused", ECP_REFUSE_NIBBLE_MODE, true, ECP_IOCTL_SET_MODE,
       std::string(1, '\0'), 0, "error 31", "mode 0 refused"},
      {"a mode of two bytes", 0, true, ECP_IOCTL_SET_MODE, "\x10\x10", 0, "error 87",
       "mode 255 refused"},
      {"direction write", 0, true, ECP_IOCTL_SET_DIRECTION, Le32(1), 0, "ok ", "direction 1"},
      {"direction read", 0, true, ECP_IOCTL_SET_DIRECTION, Le32(0), 0, "ok ", "direction 0"},
      {"a direction of three bytes", 0, true, ECP_IOCTL_SET_DIRECTION, std::string("\x01\x00\x00", 3), 0,
       "error 87", "direction 4294967295 refused"},
      {"method 5", 0, true, ECP_IOCTL_SET_METHOD, "\x05", 0, "ok ", "method 5"},
      {"method 5 refused", ECP_REFUSE_METHOD_5, true, ECP_IOCTL_SET_METHOD, "\x05", 0,
       "error 31", "method 5 refused"},
      {"method 0 refused", ECP_REFUSE_METHOD_0, true, ECP_IOCTL_SET_METHOD, std::string(1, '\0'),
       0, "error 31", "method 0 refused"},
      {"device ID size", 0, true, ECP_IOCTL_QUERY_DEVICE_ID_SIZE, "", 4,
       "ok " + wintest::ToHex(Le32(sizeof kId - 1)), "id-size 4"},
      {"device ID size failing", ECP_FAIL_ID_SIZE, true, ECP_IOCTL_QUERY_DEVICE_ID_SIZE, "", 4,
       "error 31", "id-size 4 refused"},
      {"device ID size into 2 bytes", 0, true, ECP_IOCTL_QUERY_DEVICE_ID_SIZE, "", 2,
       "error 122", "id-size 2 refused"},
      {"device ID size, unplugged", 0, false, ECP_IOCTL_QUERY_DEVICE_ID_SIZE, "", 4, "error 1167",
       "id-size 4 refused"},
      {"device ID", 0, true, ECP_IOCTL_QUERY_DEVICE_ID, "", 266, "ok " + wintest::ToHex(kId),
       "id 266"},
      {"device ID cut to the buffer", 0, true, ECP_IOCTL_QUERY_DEVICE_ID, "", 5,
       "ok " + wintest::ToHex("MFG:T"), "id 5"},
      {"device ID, unplugged", 0, false, ECP_IOCTL_QUERY_DEVICE_ID, "", 266, "error 1167",
       "id 266 refused"},
      {"time-outs set", 0, true, ECP_IOCTL_SET_TIMEOUTS, timeouts, 0, "ok ", "set-timeouts 20"},
      {"time-outs refused", ECP_REFUSE_TIMEOUTS, true, ECP_IOCTL_SET_TIMEOUTS, timeouts, 0,
       "error 31", "set-timeouts 20 refused"},
      {"time-outs of 16 bytes", 0, true, ECP_IOCTL_SET_TIMEOUTS, timeouts.substr(0, 16), 0,
       "error 87", "set-timeouts 16 refused"},
      {"time-outs into 19 bytes", 0, true, ECP_IOCTL_GET_TIMEOUTS, "", 19, "error 122",
       "get-timeouts 19 refused"},
      {"a code the port does not know", 0, true, 0x160004, "", 0, "error 1",
       "control 0x160004 refused"},
      {"a test-only code on the port", 0, true, ECP_TEST_CLEAR, "", 0, "error 1",
       "control 0x222808 refused"},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Works on a copy, so the refusals or the unplugging of one row do not reach the next.
    wintest::Printer printer = printer_;
    printer.refusals = c.refusals;
    printer.connected = c.connected;
    ASSERT_TRUE(wintest::SetPrinter(printer));
    // Clearing comes before the open, because the record compared below must begin with "open 0".
    ASSERT_TRUE(wintest::ClearRecord());
    HANDLE port = OpenPort(0);
    ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_EQ(Ask(port, c.code, c.in, c.out_size), c.outcome);
    CloseHandle(port);
    // Read after the handle is closed, so that "close" is in it. The whole list is compared, so an
    // additional event fails the row as much as a missing one.
    EXPECT_EQ(wintest::RecordedEvents(), (std::vector<std::string>{"open 0", c.event, "close"}));
  }
}

// What was accepted stays for the next handle; what was refused changes nothing.
TEST_F(EcpDriver, KeepsTheModeMethodAndTimeOutsThatWereAccepted) {
  // The last value is 9000, where the test above sends 15000, so time-outs left over from that
  // test would not pass for these.
  const std::string timeouts = Le32(1500) + Le32(0) + Le32(15000) + Le32(0) + Le32(9000);
  HANDLE port = OpenPort(0);
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Ask(port, ECP_IOCTL_SET_MODE, "\x10", 0), "ok ");
  EXPECT_EQ(Ask(port, ECP_IOCTL_SET_METHOD, "\x05", 0), "ok ");
  EXPECT_EQ(Ask(port, ECP_IOCTL_SET_TIMEOUTS, timeouts, 0), "ok ");
  CloseHandle(port);
  // From here the driver refuses the same three requests it has just accepted, while the printer
  // stays connected.
  printer_.refusals = ECP_REFUSE_ECP_MODE | ECP_REFUSE_METHOD_5 | ECP_REFUSE_TIMEOUTS;
  ASSERT_TRUE(wintest::SetPrinter(printer_));
  port = OpenPort(0);
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Ask(port, ECP_IOCTL_SET_MODE, "\x10", 0), "error 31");
  EXPECT_EQ(Ask(port, ECP_IOCTL_SET_METHOD, "\x05", 0), "error 31");
  // Five values that all differ from the accepted ones, so a refused request that was stored even
  // in part would show in the answer to the next request.
  EXPECT_EQ(Ask(port, ECP_IOCTL_SET_TIMEOUTS, Le32(1) + Le32(2) + Le32(3) + Le32(4) + Le32(5), 0),
            "error 31");
  EXPECT_EQ(Ask(port, ECP_IOCTL_GET_TIMEOUTS, "", 20), "ok " + wintest::ToHex(timeouts));
  CloseHandle(port);
  auto record = std::make_unique<EcpTestRecord>();
  ASSERT_TRUE(wintest::ReadRecord(record.get()));
  // Mode and method were refused with the same values as were accepted, so these two lines show
  // that a refusal does not reset them. The last time-out is the fifth of the values sent, 9000.
  EXPECT_EQ(record->mode, 16u);
  EXPECT_EQ(record->method, 5u);
  EXPECT_EQ(record->timeouts[4], 9000u);
}

TEST_F(EcpDriver, ReportsTheDeviceIdSizeAsSet) {
  // The answers are the four bytes in memory order: 300 is 0x12C and reads 2c010000, and -1 has
  // all bits set. The driver passes on 0 and negative sizes unchanged, although the ID is 28 bytes
  // long.
  const struct {
    long size;
    std::string answer;
  } cases[] = {{0, "00000000"}, {-1, "ffffffff"}, {300, "2c010000"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    printer_.report_id_size = true;
    printer_.id_size = c.size;
    ASSERT_TRUE(wintest::SetPrinter(printer_));
    HANDLE port = OpenPort(0);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Ask(port, ECP_IOCTL_QUERY_DEVICE_ID_SIZE, "", 4), "ok " + c.answer);
    // The ID itself is what it is.
    EXPECT_EQ(Ask(port, ECP_IOCTL_QUERY_DEVICE_ID, "", 266), "ok " + wintest::ToHex(kId));
    CloseHandle(port);
  }
}

// A data read takes the queued reply in order, then the status; writes are kept as sent.
TEST_F(EcpDriver, ReadsTakeTheReplyThenTheStatusAndWritesArriveWhole) {
  HANDLE port = OpenPort(0);
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  // The length is given because of the zero byte in the middle: three command bytes and "SCAN"
  // make 7.
  const std::string command("\x1b\x40\x00SCAN", 7);
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(port, command.data(), command.size(), &done, nullptr)) << GetLastError();
  EXPECT_EQ(done, command.size());
  // The reply is queued through the test device while the port is held exclusively by this test;
  // the two are opened separately.
  ASSERT_TRUE(wintest::AddReply("0123456789"));

  // Ten reply bytes are queued. The first read takes 4, and the second asks for 8 but gets the 6
  // left, as one read does not join reply and status. After that the status answers: 8 bytes to a
  // read of 16, then its first 3 again to a read of 3, so reading does not use it up. A read of 0
  // bytes succeeds with none.
  const struct {
    DWORD size;
    std::string bytes;
  } reads[] = {
      {4, "0123"}, {8, "456789"}, {16, printer_.status}, {3, printer_.status.substr(0, 3)}, {0, ""},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.size);
    // Room for the largest read, 16 bytes, and for the byte behind it that is checked below.
    char buffer[32];
    std::memset(buffer, 0x5A, sizeof buffer);
    // A count that none of these reads can give, so one left unset would be noticed.
    done = 99;
    ASSERT_TRUE(ReadFile(port, buffer, r.size, &done, nullptr)) << GetLastError();
    EXPECT_EQ(std::string(buffer, done), r.bytes);
    EXPECT_EQ(buffer[r.size], '\x5A') << "written past the read";
  }
  CloseHandle(port);
  EXPECT_EQ(wintest::Written(), command);
  // Events carry the size asked for, not the size moved: "read 8" stands for the read that got 6
  // bytes. Queuing the reply leaves no event.
  EXPECT_EQ(wintest::RecordedEvents(),
            (std::vector<std::string>{"open 0", "write 7", "read 4", "read 8", "read 16", "read 3",
                                      "read 0", "close"}));
}

TEST_F(EcpDriver, TransfersFailWithoutAPrinterOrAStatus) {
  // Without a printer both directions fail. With the status refused only the read does: no reply
  // is queued after the clear, so the read has to turn to the status, while a write does not need
  // it.
  const struct {
    const char* what;
    bool connected;
    unsigned long refusals;
    DWORD read_error, write_error;  // 0: succeeds
  } cases[] = {
      {"unplugged", false, 0, ERROR_DEVICE_NOT_CONNECTED, ERROR_DEVICE_NOT_CONNECTED},
      {"status refused", true, ECP_REFUSE_STATUS, ERROR_GEN_FAILURE, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    printer_.connected = c.connected;
    printer_.refusals = c.refusals;
    ASSERT_TRUE(wintest::SetPrinter(printer_));
    ASSERT_TRUE(wintest::ClearRecord());
    HANDLE port = OpenPort(0);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    char buffer[8];
    DWORD done = 99;
    SetLastError(0);
    EXPECT_FALSE(ReadFile(port, buffer, sizeof buffer, &done, nullptr));
    EXPECT_EQ(GetLastError(), c.read_error);
    EXPECT_EQ(done, 0u);
    // Set to zero again so that the read's error is not taken for the write's; after a write that
    // succeeds the value is expected to be still 0.
    SetLastError(0);
    EXPECT_EQ(WriteFile(port, "ab", 2, &done, nullptr) != 0, c.write_error == 0);
    EXPECT_EQ(GetLastError(), c.write_error);
    CloseHandle(port);
    EXPECT_EQ(wintest::Written(), c.write_error == 0 ? "ab" : "");
  }
}

// How an open that the driver refuses ends: on Windows the open fails; Wine's CreateFile does not
// wait for the driver's answer and gives a handle on which every request fails instead. Either
// way with ERROR_SHARING_VIOLATION. "open" when the port was opened and answers; the handle, when
// there is one, in *handle.
std::string OpenOutcome(DWORD share, HANDLE* handle) {
  // Cleared so that a number reported below comes from this open.
  SetLastError(0);
  *handle = OpenPort(share);
  if (*handle == INVALID_HANDLE_VALUE) return "refused " + std::to_string(GetLastError());
  // The size request serves as the probe, so a printer must be connected and must not refuse it,
  // or an open port would not be reported as "open".
  std::string outcome = Ask(*handle, ECP_IOCTL_QUERY_DEVICE_ID_SIZE, "", 4);
  if (outcome.compare(0, 3, "ok ") == 0) return "open";
  DWORD done = 0;
  char byte = 0;
  SetLastError(0);
  const BOOL read = ReadFile(*handle, &byte, 1, &done, nullptr);
  const std::string read_outcome = read ? "read" : "refused " + std::to_string(GetLastError());
  SetLastError(0);
  const BOOL wrote = WriteFile(*handle, &byte, 1, &done, nullptr);
  const std::string write_outcome = wrote ? "wrote" : "refused " + std::to_string(GetLastError());
  // All three kinds of request must fail with error 32 to give the same text as a failed open. A
  // mixed result is spelled out in full, for instance "error 32, read, refused 32", so that the
  // failing test shows which request got through.
  if (outcome == "error 32" && read_outcome == "refused 32" && write_outcome == "refused 32")
    return "refused 32";
  return outcome + ", " + read_outcome + ", " + write_outcome;
}

// An open that shares neither reading nor writing takes the port alone.
TEST_F(EcpDriver, AnExclusiveOpenIsAloneOnThePort) {
  const DWORD both = FILE_SHARE_READ | FILE_SHARE_WRITE;
  const struct {
    const char* what;
    DWORD first, second;
    bool second_opens;
  } cases[] = {
      {"exclusive, then exclusive", 0, 0, false},
      {"exclusive, then shared", 0, both, false},
      {"shared, then exclusive", both, 0, false},
      {"shared for reading only, then shared", FILE_SHARE_READ, both, false},
      {"shared, then shared", both, both, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(wintest::ClearRecord());
    HANDLE first = OpenPort(c.first);
    ASSERT_NE(first, INVALID_HANDLE_VALUE) << GetLastError();
    HANDLE second = INVALID_HANDLE_VALUE;
    EXPECT_EQ(OpenOutcome(c.second, &second), c.second_opens ? "open" : "refused 32");
    auto record = std::make_unique<EcpTestRecord>();
    ASSERT_TRUE(wintest::ReadRecord(record.get()));
    EXPECT_EQ(record->opens, c.second_opens ? 2u : 1u);
    if (second != INVALID_HANDLE_VALUE) CloseHandle(second);
    CloseHandle(first);
    ASSERT_TRUE(wintest::AwaitPortClosed());
    // Once the first is closed, the port opens exclusively again.
    HANDLE again = OpenPort(0);
    EXPECT_NE(again, INVALID_HANDLE_VALUE) << GetLastError();
    if (again != INVALID_HANDLE_VALUE) CloseHandle(again);
    EXPECT_TRUE(wintest::AwaitPortClosed());
  }
}

// Tests the limits of the test device itself: lengths just at and just over what it keeps, short
// buffers and a request meant for the port.
TEST_F(EcpDriver, TestRequestsRefuseWhatTheDriverCannotHold) {
  wintest::Printer too_long = printer_;
  too_long.id = std::string(ECP_TEST_ID_MAX, 'x');
  EXPECT_TRUE(wintest::SetPrinter(too_long)) << "the longest ID";

  HANDLE test = CreateFileA(ECP_TEST_PATH, GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(test, INVALID_HANDLE_VALUE);
  auto printer = std::make_unique<EcpTestPrinter>();
  std::memset(printer.get(), 0, sizeof *printer);
  // A zeroed record as raw bytes; dropping one of them below gives the wrong size.
  const std::string whole(reinterpret_cast<const char*>(printer.get()), sizeof *printer);
  struct Case {
    const char* what;
    DWORD code;
    std::string in;
    DWORD out_size;
    std::string outcome;
  };
  // These records have the right size and only a length field that is one too large. They are sent
  // directly because wintest::SetPrinter turns such lengths down itself, before the driver sees
  // them.
  EcpTestPrinter long_id{}, long_status{};
  long_id.id_length = ECP_TEST_ID_MAX + 1;
  long_status.status_length = ECP_TEST_STATUS_MAX + 1;
  const Case cases[] = {
      {"a printer record one byte short", ECP_TEST_SET_PRINTER, whole.substr(1), 0, "error 87"},
      {"an ID longer than the driver keeps", ECP_TEST_SET_PRINTER,
       std::string(reinterpret_cast<const char*>(&long_id), sizeof long_id), 0, "error 87"},
      {"a status longer than 8 bytes", ECP_TEST_SET_PRINTER,
       std::string(reinterpret_cast<const char*>(&long_status), sizeof long_status), 0, "error 87"},
      {"a reply beyond what the driver keeps", ECP_TEST_ADD_REPLY,
       std::string(ECP_TEST_REPLY_MAX + 1, 'r'), 0, "error 1450"},
      {"the record into a short buffer", ECP_TEST_GET_RECORD, "", sizeof(EcpTestRecord) - 1,
       "error 122"},
      {"a port request on the test device", ECP_IOCTL_SET_MODE, "\x10", 0, "error 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Ask(test, c.code, c.in, c.out_size), c.outcome);
  }
  // The refused printers changed nothing: the longest ID is still the one answered.
  EXPECT_EQ(Ask(test, ECP_TEST_GET_WRITTEN, "", 4), "ok ");
  CloseHandle(test);
  HANDLE port = OpenPort(0);
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  // The bytes 00 04 00 00 are 1024, the length of the longest ID that was set at the start.
  EXPECT_EQ(Ask(port, ECP_IOCTL_QUERY_DEVICE_ID_SIZE, "", 4), "ok 00040000");
  CloseHandle(port);

  // The reply fills up to what the driver keeps, and no further, also after reads made room.
  ASSERT_TRUE(wintest::ClearRecord());
  // Leaves room for 4 bytes. Five are refused as a whole, with no part of them kept, and then four
  // fit exactly.
  EXPECT_TRUE(wintest::AddReply(std::string(ECP_TEST_REPLY_MAX - 4, 'a')));
  EXPECT_FALSE(wintest::AddReply("bcdef"));
  EXPECT_TRUE(wintest::AddReply("bcde"));
  port = OpenPort(0);
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  std::string buffer(8, '\0');
  DWORD done = 0;
  // Taking 8 bytes makes room for exactly 8 more, so "fghijklm" fits below and a single further
  // byte does not.
  ASSERT_TRUE(ReadFile(port, &buffer[0], 8, &done, nullptr));
  EXPECT_EQ(buffer, "aaaaaaaa");
  EXPECT_TRUE(wintest::AddReply("fghijklm"));  // moved to the front to make room
  EXPECT_FALSE(wintest::AddReply("n"));
  auto record = std::make_unique<EcpTestRecord>();
  ASSERT_TRUE(wintest::ReadRecord(record.get()));
  EXPECT_EQ(record->reply_left, static_cast<unsigned long>(ECP_TEST_REPLY_MAX));
  std::string rest(ECP_TEST_REPLY_MAX, '\0');
  ASSERT_TRUE(ReadFile(port, &rest[0], rest.size(), &done, nullptr));
  EXPECT_EQ(done, rest.size());
  // The last 16 bytes are four of the first filling, then "bcde", then "fghijklm": the order held
  // when the queue was moved, and nothing of the refused "bcdef" and "n" got in.
  EXPECT_EQ(rest.substr(rest.size() - 16), "aaaabcdefghijklm");
  CloseHandle(port);
}

}  // namespace
