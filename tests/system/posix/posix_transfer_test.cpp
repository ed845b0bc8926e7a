// Overlapped and synchronous transfers of the POSIX layer against a device host in this process:
// transfers that end at once, that never end until cancelled, that the host ends late or by
// going away, several threads at once; and the wire requests behind them.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "devhost/device_host.h"
#include "devhost/frame_io.h"
#include "devhost/machine.h"
#include "devhost/wire.h"
#include "platform/posix/posix.h"
#include "sim/parallel_port.h"
#include "sim/usb_device.h"
#include "tests/support/devhost_raw.h"
#include "tests/system/posix/posix_calls.h"

namespace {

using namespace tmx;  // the platform's names, as the library uses them
namespace px = tmx::posix;
using systest::TestRoot;
using systest::Worker;

constexpr DWORD kShareBoth = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD kDeviceNotConnected = 1167;
constexpr int kPrinters = 6;

std::string DriverPath(int printer) { return "\\\\.\\TMXUSB" + std::to_string(printer); }

// One overlapped record with its own manual-reset event, as the library makes them.
struct Record {
  Record() {
    std::memset(&overlapped, 0, sizeof overlapped);
    overlapped.hEvent = px::CreateEventA(nullptr, 1, 0, nullptr);
  }
  ~Record() { px::CloseHandle(overlapped.hEvent); }
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  bool Signalled() const { return px::WaitForSingleObject(overlapped.hEvent, 0) == WAIT_OBJECT_0; }
  OVERLAPPED overlapped;
};

// A machine with USB printers behind the driver pipes and a printer port, served from the
// test's runtime folder.
class TransferTest : public ::testing::Test {
 protected:
  TransferTest() {
    for (int i = 0; i < kPrinters; ++i) {
      auto printer = std::make_shared<sim::UsbPrinter>();
      machine_.AddDevice(DriverPath(i) + "\\PIPE00",
                         std::make_shared<sim::UsbDataPipe>(printer, false, true));
      machine_.AddDevice(DriverPath(i) + "\\PIPE01",
                         std::make_shared<sim::UsbDataPipe>(printer, true, false));
      printers_.push_back(std::move(printer));
    }
    machine_.AddDevice(sim::kLptDevice, lpt_);
  }
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(host_.Start(&error)) << error;
  }

  static HANDLE Open(const std::string& path, DWORD access, DWORD flags = FILE_FLAG_OVERLAPPED) {
    return px::CreateFileA(path.c_str(), access, kShareBoth, nullptr, OPEN_EXISTING, flags,
                           nullptr);
  }
  static HANDLE WritePipe(int printer, DWORD flags = FILE_FLAG_OVERLAPPED) {
    return Open(DriverPath(printer) + "\\PIPE00", GENERIC_WRITE, flags);
  }
  static HANDLE ReadPipe(int printer, DWORD flags = FILE_FLAG_OVERLAPPED) {
    return Open(DriverPath(printer) + "\\PIPE01", GENERIC_READ, flags);
  }
  void Reply(int printer, const std::string& bytes) {
    printers_[printer]->reply.insert(printers_[printer]->reply.end(), bytes.begin(), bytes.end());
  }
  std::string Received(int printer) const {
    return std::string(printers_[printer]->received.begin(), printers_[printer]->received.end());
  }

  devhost::Machine machine_;
  std::vector<std::shared_ptr<sim::UsbPrinter>> printers_;
  sim::ParallelPrinter port_printer_;
  std::shared_ptr<sim::LptPort> lpt_ = std::make_shared<sim::LptPort>(&port_printer_);
  devhost::DeviceHost host_{machine_, TestRoot()};
};

TEST_F(TransferTest, TransfersThatEndAtOnce) {
  const struct {
    const char* name;
    bool read;
    DWORD flags;  // of the open
    int fail;     // the device fails the transfer, with kDeviceNotConnected
    DWORD asked;  // bytes asked to read, or written
    BOOL result;  // of ReadFile or WriteFile
    DWORD moved;  // bytes the record reports
  } cases[] = {
      {"write", false, FILE_FLAG_OVERLAPPED, 0, 5, 1, 5},
      {"read of all there is", true, FILE_FLAG_OVERLAPPED, 0, 6, 1, 6},
      {"read of fewer than asked", true, FILE_FLAG_OVERLAPPED, 0, 16, 1, 6},
      {"refused read", true, FILE_FLAG_OVERLAPPED, 1, 6, 0, 0},
      {"refused write", false, FILE_FLAG_OVERLAPPED, 1, 5, 0, 0},
      {"read on a handle opened without the flag", true, 0, 0, 6, 1, 6},
      {"write on a handle opened without the flag", false, 0, 0, 5, 1, 5},
  };
  int printer = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    printer = (printer + 1) % kPrinters;
    printers_[printer]->received.clear();
    printers_[printer]->reply.clear();
    printers_[printer]->read_sizes.clear();
    printers_[printer]->write_sizes.clear();
    Reply(printer, "abcdef");
    printers_[printer]->fail_transfer = c.fail;
    printers_[printer]->fail_error = kDeviceNotConnected;
    const HANDLE pipe = c.read ? ReadPipe(printer, c.flags) : WritePipe(printer, c.flags);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    Record record;
    char buffer[16] = "hello";
    DWORD moved = 99;
    const BOOL result = c.read ? px::ReadFile(pipe, buffer, c.asked, &moved, &record.overlapped)
                               : px::WriteFile(pipe, buffer, c.asked, &moved, &record.overlapped);
    const DWORD error = px::GetLastError();
    EXPECT_EQ(result, c.result);
    if (c.result) {
      EXPECT_EQ(moved, c.moved);
    } else {
      EXPECT_EQ(error, kDeviceNotConnected) << "ended at once with the device's error";
    }
    EXPECT_TRUE(record.Signalled());
    EXPECT_EQ(record.overlapped.Internal, c.result ? 0u : kDeviceNotConnected);
    EXPECT_EQ(record.overlapped.InternalHigh, c.moved);
    DWORD reported = 99;
    EXPECT_EQ(px::GetOverlappedResult(pipe, &record.overlapped, &reported, 0), c.result);
    EXPECT_EQ(reported, c.moved);
    if (c.read && c.result) {
      EXPECT_EQ(std::string(buffer, c.moved), "abcdef");
    }
    if (!c.read) {
      EXPECT_EQ(Received(printer), c.result ? "hello" : "");
    }
    EXPECT_EQ(c.read ? printers_[printer]->read_sizes : printers_[printer]->write_sizes,
              std::vector<DWORD>{c.asked})
        << "one transfer reached the device";
    EXPECT_EQ(px::CloseHandle(pipe), 1);
  }
  EXPECT_EQ(machine_.OpenHandles(), 0u);
}

TEST_F(TransferTest, SynchronousTransfers) {
  const HANDLE port = Open(sim::kLptDevice, GENERIC_READ | GENERIC_WRITE, 0);
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  DWORD moved = 0;
  EXPECT_EQ(px::WriteFile(port, "data", 4, &moved, nullptr), 1);
  EXPECT_EQ(moved, 4u);
  port_printer_.reply = {'o', 'k'};
  char buffer[8] = {};
  EXPECT_EQ(px::ReadFile(port, buffer, sizeof buffer, &moved, nullptr), 1);
  EXPECT_EQ(std::string(buffer, moved), "ok");
  EXPECT_EQ(std::string(port_printer_.received.begin(), port_printer_.received.end()), "data");

  // A synchronous transfer that the device never ends does not hold the connection.
  printers_[0]->never_complete = true;
  const HANDLE pipe = ReadPipe(0);
  EXPECT_EQ(px::ReadFile(pipe, buffer, sizeof buffer, &moved, nullptr), 0);
  EXPECT_EQ(px::GetLastError(), ERROR_GEN_FAILURE);

  EXPECT_EQ(px::ReadFile(nullptr, buffer, 1, &moved, nullptr), 0);
  EXPECT_EQ(px::GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(px::WriteFile(port, nullptr, 1, &moved, nullptr), 0);
  EXPECT_EQ(px::GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(px::CloseHandle(pipe), 1);
  EXPECT_EQ(px::CloseHandle(port), 1);
}

// The library's way with a device that never answers: the wait times out, the transfer is
// cancelled, and the waiting GetOverlappedResult then sees it aborted.
TEST_F(TransferTest, TransferThatNeverEndsUntilCancelled) {
  for (const bool read : {true, false}) {
    SCOPED_TRACE(read ? "read" : "write");
    printers_[0]->never_complete = true;
    const HANDLE pipe = read ? ReadPipe(0) : WritePipe(0);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    Record record;
    char buffer[16] = "untouched";
    DWORD moved = 77;
    const BOOL started = read ? px::ReadFile(pipe, buffer, 16, &moved, &record.overlapped)
                              : px::WriteFile(pipe, buffer, 16, &moved, &record.overlapped);
    EXPECT_EQ(started, 0);
    EXPECT_EQ(px::GetLastError(), ERROR_IO_PENDING);
    EXPECT_EQ(px::WaitForSingleObject(record.overlapped.hEvent, 20), WAIT_TIMEOUT);
    DWORD reported = 99;
    EXPECT_EQ(px::GetOverlappedResult(pipe, &record.overlapped, &reported, 0), 0);
    EXPECT_EQ(px::GetLastError(), ERROR_IO_INCOMPLETE);

    EXPECT_EQ(px::CancelIo(pipe), 1);
    EXPECT_EQ(px::GetOverlappedResult(pipe, &record.overlapped, &reported, 1), 0);
    EXPECT_EQ(px::GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_EQ(reported, 0u);
    EXPECT_TRUE(record.Signalled()) << "the end signals the event";
    EXPECT_STREQ(buffer, "untouched");
    EXPECT_EQ(px::CancelIo(pipe), 1) << "nothing left to cancel";

    // The handle serves on once the device answers again.
    printers_[0]->never_complete = false;
    Reply(0, "next");
    printers_[0]->received.clear();
    const BOOL done = read ? px::ReadFile(pipe, buffer, 4, &moved, &record.overlapped)
                           : px::WriteFile(pipe, "next", 4, &moved, &record.overlapped);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(moved, 4u);
    EXPECT_EQ(read ? std::string(buffer, 4) : Received(0), "next");
    EXPECT_EQ(px::CloseHandle(pipe), 1);
  }
}

TEST_F(TransferTest, CancelIoEndsOnlyTheCallersTransfersOnTheHandle) {
  printers_[0]->never_complete = printers_[1]->never_complete = true;
  const HANDLE first = ReadPipe(0), second = ReadPipe(1);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  Record mine_first, mine_second, other_first;
  char a[4], b[4], c[4];
  Worker other;
  ASSERT_EQ(other.Run([&] { return px::ReadFile(first, c, 4, nullptr, &other_first.overlapped); }),
            0);
  ASSERT_EQ(px::ReadFile(first, a, 4, nullptr, &mine_first.overlapped), 0);
  ASSERT_EQ(px::ReadFile(second, b, 4, nullptr, &mine_second.overlapped), 0);
  auto pending = [](Record& r) {
    DWORD moved = 0;
    return px::GetOverlappedResult(nullptr, &r.overlapped, &moved, 0) == 0 &&
           px::GetLastError() == ERROR_IO_INCOMPLETE;
  };

  EXPECT_EQ(px::CancelIo(second), 1);
  EXPECT_TRUE(mine_second.Signalled());
  EXPECT_TRUE(pending(mine_first)) << "another handle";
  EXPECT_TRUE(pending(other_first));

  EXPECT_EQ(px::CancelIo(first), 1);
  EXPECT_TRUE(mine_first.Signalled());
  EXPECT_TRUE(pending(other_first)) << "another thread's transfer";

  EXPECT_EQ(other.Run([&] { return px::CancelIo(second); }), 1);
  EXPECT_TRUE(pending(other_first)) << "the other thread's transfer on another handle";
  EXPECT_EQ(other.Run([&] { return px::CancelIo(first); }), 1);
  DWORD moved = 0;
  EXPECT_EQ(px::GetOverlappedResult(first, &other_first.overlapped, &moved, 1), 0);
  EXPECT_EQ(px::GetLastError(), ERROR_OPERATION_ABORTED);
  EXPECT_EQ(px::CloseHandle(first), 1);
  EXPECT_EQ(px::CloseHandle(second), 1);
}

TEST_F(TransferTest, ClosingTheHandleEndsItsPendingTransfers) {
  printers_[0]->never_complete = true;
  const HANDLE pipe = WritePipe(0);
  Record record;
  ASSERT_EQ(px::WriteFile(pipe, "data", 4, nullptr, &record.overlapped), 0);
  ASSERT_EQ(px::GetLastError(), ERROR_IO_PENDING);
  EXPECT_EQ(px::CloseHandle(pipe), 1);
  EXPECT_TRUE(record.Signalled());
  DWORD moved = 99;
  EXPECT_EQ(px::GetOverlappedResult(pipe, &record.overlapped, &moved, 1), 0);
  EXPECT_EQ(px::GetLastError(), ERROR_OPERATION_ABORTED);
  EXPECT_EQ(moved, 0u);
  EXPECT_EQ(machine_.OpenHandles(), 0u);
}

// Threads that each transfer on their own pipes while another transfer stays pending: every
// answer reaches its own thread, with its own bytes.
TEST_F(TransferTest, ManyThreadsTransferAtOnce) {
  constexpr int kThreads = 4, kRounds = 150;
  constexpr size_t kPiece = 1500;
  auto byte = [](int thread, int round, size_t i) {
    return static_cast<char>('A' + thread * 7 + round * 3 + static_cast<int>(i % 11));
  };
  for (int t = 0; t < kThreads; ++t) {
    std::string replies;
    for (int r = 0; r < kRounds; ++r)
      for (size_t i = 0; i < kPiece; ++i) replies += byte(t, r + 1000, i);
    Reply(t, replies);
  }
  // A pending read the whole time: its end is read by whichever thread reads then.
  printers_[kThreads]->never_complete = true;
  const HANDLE idle = ReadPipe(kThreads);
  Record idle_record;
  char idle_buffer[8];
  ASSERT_EQ(px::ReadFile(idle, idle_buffer, 8, nullptr, &idle_record.overlapped), 0);

  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const HANDLE out = WritePipe(t), in = ReadPipe(t);
      Record record;
      std::string piece(kPiece, '\0'), got(kPiece, '\0');
      for (int r = 0; r < kRounds; ++r) {
        for (size_t i = 0; i < kPiece; ++i) piece[i] = byte(t, r, i);
        DWORD moved = 0;
        const bool wrote =
            px::WriteFile(out, piece.data(), kPiece, &moved, &record.overlapped) && moved == kPiece;
        const bool read =
            px::ReadFile(in, &got[0], kPiece, &moved, &record.overlapped) && moved == kPiece;
        bool same = true;
        for (size_t i = 0; i < kPiece; ++i) same = same && got[i] == byte(t, r + 1000, i);
        if (!wrote || !read || !same) ++failures[t];
      }
      if (px::CloseHandle(out) != 1 || px::CloseHandle(in) != 1) ++failures[t];
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  for (int t = 0; t < kThreads; ++t) {
    std::string sent;
    for (int r = 0; r < kRounds; ++r)
      for (size_t i = 0; i < kPiece; ++i) sent += byte(t, r, i);
    EXPECT_EQ(Received(t), sent) << "thread " << t;
  }
  EXPECT_FALSE(idle_record.Signalled()) << "still pending";
  EXPECT_EQ(px::CancelIo(idle), 1);
  EXPECT_TRUE(idle_record.Signalled());
  EXPECT_EQ(px::CloseHandle(idle), 1);
  EXPECT_EQ(host_.Connections(), 1u) << "one connection for the process";
}

// A host that goes away ends every pending transfer with an error: nothing waits for good.
TEST_F(TransferTest, HostEndsWhileATransferIsPending) {
  for (const bool in_get_result : {false, true}) {
    SCOPED_TRACE(in_get_result ? "waiting in GetOverlappedResult" : "waiting on the event");
    host_.Stop();
    std::string error;
    devhost::DeviceHost again(machine_, TestRoot());
    ASSERT_TRUE(again.Start(&error)) << error;
    printers_[0]->never_complete = true;
    const HANDLE pipe = ReadPipe(0);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    Record record;
    char buffer[8];
    ASSERT_EQ(px::ReadFile(pipe, buffer, 8, nullptr, &record.overlapped), 0);
    ASSERT_EQ(px::GetLastError(), ERROR_IO_PENDING);
    std::thread stopper([&again] {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      again.Stop();
    });
    DWORD moved = 99;
    if (in_get_result) {
      EXPECT_EQ(px::GetOverlappedResult(pipe, &record.overlapped, &moved, 1), 0);
      EXPECT_EQ(px::GetLastError(), ERROR_GEN_FAILURE);
    } else {
      // The bound only keeps a broken build from hanging: the end wakes the wait.
      EXPECT_EQ(px::WaitForSingleObject(record.overlapped.hEvent, 20000), WAIT_OBJECT_0);
      EXPECT_EQ(px::GetOverlappedResult(pipe, &record.overlapped, &moved, 0), 0);
      EXPECT_EQ(px::GetLastError(), ERROR_GEN_FAILURE);
    }
    EXPECT_EQ(moved, 0u);
    stopper.join();
    EXPECT_EQ(px::ReadFile(pipe, buffer, 8, nullptr, &record.overlapped), 0);
    EXPECT_EQ(px::GetLastError(), ERROR_GEN_FAILURE) << "a handle of the ended connection";
    EXPECT_EQ(px::CloseHandle(pipe), 1);
    EXPECT_EQ(machine_.OpenHandles(), 0u);
  }
}

TEST_F(TransferTest, CommTimeoutsReachThePort) {
  const HANDLE port = Open(sim::kLptDevice, GENERIC_READ | GENERIC_WRITE, 0);
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  COMMTIMEOUTS set = {0xFFFFFFFF, 0, 15000, 0, 10000};
  EXPECT_EQ(px::SetCommTimeouts(port, &set), 1);
  EXPECT_EQ(std::vector<DWORD>(lpt_->timeouts, lpt_->timeouts + 5),
            (std::vector<DWORD>{0xFFFFFFFF, 0, 15000, 0, 10000}));
  lpt_->timeouts[2] = 150;
  COMMTIMEOUTS got{};
  EXPECT_EQ(px::GetCommTimeouts(port, &got), 1);
  EXPECT_EQ(got.ReadIntervalTimeout, 0xFFFFFFFFu);
  EXPECT_EQ(got.ReadTotalTimeoutConstant, 150u);
  EXPECT_EQ(got.WriteTotalTimeoutConstant, 10000u);

  // A device without time-outs refuses them with its error; a closed handle is no handle.
  const HANDLE pipe = ReadPipe(0);
  EXPECT_EQ(px::GetCommTimeouts(pipe, &got), 0);
  EXPECT_EQ(px::GetLastError(), ERROR_INVALID_FUNCTION);
  EXPECT_EQ(px::SetCommTimeouts(pipe, &set), 0);
  EXPECT_EQ(px::GetLastError(), ERROR_INVALID_FUNCTION);
  EXPECT_EQ(px::CloseHandle(pipe), 1);
  EXPECT_EQ(px::GetCommTimeouts(pipe, &got), 0);
  EXPECT_EQ(px::GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(px::CloseHandle(port), 1);
}

// The requests behind the calls, as a client sends them on the wire.
TEST_F(TransferTest, WireRequests) {
  namespace wire = tmx::wire;
  systest::RawClient c(host_.SocketPath());
  ASSERT_TRUE(c.connected());
  printers_[0]->never_complete = true;
  auto open = [&](const std::string& path, uint32_t access) {
    wire::Writer w(1, wire::kOpen);
    w.Text(path).U32(access).U32(kShareBoth).U32(OPEN_EXISTING).U32(FILE_FLAG_OVERLAPPED);
    systest::Frame f;
    if (!c.Call(w, &f)) return 0u;
    wire::Reader r = f.Fields();
    r.U32();
    r.U32();
    return r.U32();
  };
  const uint32_t in = open(DriverPath(0) + "\\PIPE01", GENERIC_READ);
  const uint32_t out = open(DriverPath(0) + "\\PIPE00", GENERIC_WRITE);
  ASSERT_NE(in, 0u);
  ASSERT_NE(out, 0u);
  // Status of a frame: type, flags, ok, error, and what follows.
  struct Seen {
    uint32_t id;
    uint16_t type, flags;
    uint32_t ok, error;
    size_t rest;
  };
  using Status = std::pair<uint32_t, uint32_t>;  // ok, error
  auto next = [&c] {
    systest::Frame f;
    if (!c.Receive(&f)) return Seen{0, 0, 0, 0, 0, 0};
    wire::Reader r = f.Fields();
    const uint32_t ok = r.U32();
    const uint32_t error = r.U32();
    return Seen{f.header.id, f.header.type, f.header.flags, ok, error, r.Left()};
  };

  wire::Writer read(10, wire::kRead);
  read.U32(in).U32(8).SetFlags(wire::kOverlapped);
  ASSERT_TRUE(c.Send(read));
  Seen s = next();
  EXPECT_EQ(s.id, 10u);
  EXPECT_EQ(s.type, wire::kRead | wire::kAnswer);
  EXPECT_EQ(Status(s.ok, s.error), Status(0, ERROR_IO_PENDING)) << "started, not ended";
  EXPECT_EQ(s.rest, 0u);
  wire::Writer write(11, wire::kWrite);
  write.U32(out).Bytes("abc", 3).SetFlags(wire::kOverlapped);
  ASSERT_TRUE(c.Send(write));
  EXPECT_EQ(next().error, ERROR_IO_PENDING);
  wire::Writer sync(12, wire::kRead);
  sync.U32(in).U32(8);
  ASSERT_TRUE(c.Send(sync));
  s = next();
  EXPECT_EQ(s.id, 12u);
  EXPECT_EQ(Status(s.ok, s.error), Status(0, ERROR_GEN_FAILURE)) << "a synchronous one fails";

  // The cancel ends the listed transfer of its handle, first; ids of none are passed over.
  wire::Writer cancel(13, wire::kCancel);
  cancel.U32(in).U32(3).U32(10).U32(11).U32(999);
  ASSERT_TRUE(c.Send(cancel));
  s = next();
  EXPECT_EQ(s.id, 10u);
  EXPECT_EQ(s.type, wire::kRead | wire::kAnswer);
  EXPECT_EQ(s.flags, wire::kEnded);
  EXPECT_EQ(Status(s.ok, s.error), Status(0, ERROR_OPERATION_ABORTED));
  EXPECT_EQ(s.rest, 4u) << "no bytes read";
  s = next();
  EXPECT_EQ(s.id, 13u);
  EXPECT_EQ(s.ok, 1u);
  // Closing the write pipe ends its transfer before the answer.
  wire::Writer close(14, wire::kClose);
  close.U32(out);
  ASSERT_TRUE(c.Send(close));
  s = next();
  EXPECT_EQ(s.id, 11u);
  EXPECT_EQ(s.type, wire::kWrite | wire::kAnswer);
  EXPECT_EQ(s.error, ERROR_OPERATION_ABORTED);
  EXPECT_EQ(s.rest, 4u) << "a count of 0";
  EXPECT_EQ(next().id, 14u);

  machine_.AddUsbDriverDevice(0x7A11, 0x0300, "MDL:TX", DriverPath(3));
  const struct {
    uint32_t vendor_id, product_id;
    const char* match;
    std::string path;  // "" for none
  } lookups[] = {
      {0x7A11, 0x0300, "MDL:TX", DriverPath(3)},
      {0x17A11, 0x50300, "MDL:TX", DriverPath(3)},  // only the low 16 bits count
      {0x0300, 0x7A11, "MDL:TX", ""},
      {0x7A11, 0x0300, "MDL:T", ""},
  };
  for (const auto& l : lookups) {
    wire::Writer resolve(20, wire::kResolve);
    resolve.U32(l.vendor_id).U32(l.product_id).Text(l.match);
    systest::Frame f;
    ASSERT_TRUE(c.Call(resolve, &f));
    wire::Reader r = f.Fields();
    const uint32_t ok = r.U32();
    const uint32_t error = r.U32();
    EXPECT_EQ(ok, l.path.empty() ? 0u : 1u) << l.match;
    EXPECT_EQ(error, l.path.empty() ? ERROR_FILE_NOT_FOUND : 0u);
    EXPECT_EQ(r.Text(), l.path);
  }
}

// A host that ends transfers late and out of turn, played on a bare socket: each end reaches its
// own transfer by id, whether a request waits at the time or not.
TEST(LateEnds, EndsComeWhenTheHostSendsThem) {
  namespace wire = tmx::wire;
  const std::string path = TestRoot() + "/" + wire::kSocketName;
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  unlink(path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);

  std::atomic<bool> fake_ok{true};
  std::thread fake([listener, &fake_ok] {
    const int fd = accept(listener, nullptr, nullptr);
    auto receive = [fd](wire::Header* header, std::vector<uint8_t>* body) {
      std::vector<uint8_t> rest;
      if (wire::ReceiveFrame(fd, &rest) != wire::Io::kDone) return false;
      *header = wire::ParseHeader(rest.data());
      body->assign(rest.begin() + wire::kHeaderRest, rest.end());
      return true;
    };
    auto send_frame = [fd](wire::Writer& w) { (void)wire::SendFrame(fd, w); };
    auto answer = [](uint32_t id, uint16_t type) {
      return wire::Writer(id, static_cast<uint16_t>(type | wire::kAnswer));
    };
    wire::Header h{};
    std::vector<uint8_t> body;
    auto expect = [&](uint16_t type, uint16_t flags) {
      if (!receive(&h, &body) || h.type != type || h.flags != flags) fake_ok = false;
      return h.id;
    };
    wire::Writer hello = answer(expect(wire::kHello, 0), wire::kHello);
    send_frame(hello.U32(1).U32(0).U32(wire::kVersion));
    wire::Writer opened = answer(expect(wire::kOpen, 0), wire::kOpen);
    send_frame(opened.U32(1).U32(0).U32(5));
    // First: a read that ends on its own, a little later, while no request waits.
    const uint32_t first = expect(wire::kRead, wire::kOverlapped);
    wire::Writer pending = answer(first, wire::kRead);
    send_frame(pending.U32(0).U32(ERROR_IO_PENDING));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    wire::Writer first_end = answer(first, wire::kRead);
    first_end.SetFlags(wire::kEnded);
    send_frame(first_end.U32(1).U32(0).Bytes("late data", 9));
    // Then: a read whose end comes between a control request and its answer.
    const uint32_t second = expect(wire::kRead, wire::kOverlapped);
    wire::Writer pending2 = answer(second, wire::kRead);
    send_frame(pending2.U32(0).U32(ERROR_IO_PENDING));
    const uint32_t control = expect(wire::kControl, 0);
    wire::Writer second_end = answer(second, wire::kRead);
    second_end.SetFlags(wire::kEnded);
    send_frame(second_end.U32(1).U32(0).Bytes("between", 7));
    wire::Writer control_answer = answer(control, wire::kControl);
    send_frame(control_answer.U32(1).U32(0).U32(2).Bytes("ok", 2));
    // Last: an end for a transfer that does not exist is a broken host.
    const uint32_t third = expect(wire::kRead, wire::kOverlapped);
    wire::Writer pending3 = answer(third, wire::kRead);
    send_frame(pending3.U32(0).U32(ERROR_IO_PENDING));
    wire::Writer stray = answer(third + 100, wire::kRead);
    send_frame(stray.U32(1).U32(0).Bytes("", 0));
    uint8_t byte;
    (void)recv(fd, &byte, 1, 0);  // until the client lets go
    close(fd);
  });

  const HANDLE device = px::CreateFileA("\\\\.\\LATE", GENERIC_READ | GENERIC_WRITE, kShareBoth,
                                        nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  Record first;
  char buffer[16] = {};
  DWORD moved = 0;
  EXPECT_EQ(px::ReadFile(device, buffer, sizeof buffer, &moved, &first.overlapped), 0);
  EXPECT_EQ(px::GetLastError(), ERROR_IO_PENDING);
  EXPECT_EQ(px::WaitForSingleObject(first.overlapped.hEvent, 20000), WAIT_OBJECT_0);
  EXPECT_EQ(px::GetOverlappedResult(device, &first.overlapped, &moved, 0), 1);
  EXPECT_EQ(std::string(buffer, moved), "late data");

  Record second;
  char other[16] = {};
  EXPECT_EQ(px::ReadFile(device, other, sizeof other, &moved, &second.overlapped), 0);
  char reply[8] = {};
  DWORD returned = 0;
  EXPECT_EQ(
      px::DeviceIoControl(device, 0x222000, nullptr, 0, reply, sizeof reply, &returned, nullptr),
      1);
  EXPECT_EQ(std::string(reply, returned), "ok");
  EXPECT_TRUE(second.Signalled()) << "its end came before the control request's answer";
  EXPECT_EQ(px::GetOverlappedResult(device, &second.overlapped, &moved, 0), 1);
  EXPECT_EQ(std::string(other, moved), "between");

  Record third;
  EXPECT_EQ(px::ReadFile(device, other, sizeof other, &moved, &third.overlapped), 0);
  EXPECT_EQ(px::GetOverlappedResult(device, &third.overlapped, &moved, 1), 0);
  EXPECT_EQ(px::GetLastError(), ERROR_GEN_FAILURE) << "ended with the connection";
  EXPECT_EQ(px::CloseHandle(device), 1);
  fake.join();
  close(listener);
  unlink(path.c_str());
  EXPECT_TRUE(fake_ok) << "the client sent what the fake host expected";
}

}  // namespace
