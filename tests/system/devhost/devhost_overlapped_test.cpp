// The device host with a device that ends its transfers on its own time, from threads of its own
// (as a real device does): the end of an overlapped transfer comes as a frame of its own after
// the answers between, a cancel or close ends it before its own answer, and a connection or a
// host that ends first leaves the device's late end nothing to reach.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devhost/contention_driver.h"
#include "devhost/device_host.h"
#include "devhost/machine.h"
#include "devhost/wire.h"
#include "tests/support/child_process.h"
#include "tests/support/devhost_raw.h"
#include "tests/support/temp_folder.h"

namespace {

namespace wire = tmx::wire;
using systest::Frame;
using systest::RawClient;
using tmx::devhost::DWORD;
using tmx::devhost::Result;
using tmx::devhost::Transfer;

constexpr const char* kLater = "\\\\.\\LATER";
constexpr const char* kConcurrent = "\\\\.\\CONCURRENT";
constexpr uint32_t kAborted = 995;
constexpr uint32_t kPending = 997;
constexpr auto kBound = std::chrono::seconds(10);

// Ends `transfer` on a thread of its own, as a device's thread does, and waits for that thread.
void EndElsewhere(const std::shared_ptr<Transfer>& transfer, Result result,
                  const std::string& data) {
  std::thread([&] {
    const DWORD n = std::min<DWORD>(static_cast<DWORD>(data.size()), transfer->size());
    if (transfer->read() && n > 0) std::memcpy(transfer->data(), data.data(), n);
    transfer->End(result, transfer->read() ? n : transfer->size());
  }).join();
}

// Synchronous reads that wait until the test lets them go (or kBound), then time out.
class BlockingReads {
 public:
  Result Block(DWORD* transferred) {
    *transferred = 0;
    std::unique_lock<std::mutex> lock(mu_);
    ++blocked_reads_;
    changed_.notify_all();
    changed_.wait_for(lock, kBound, [this] { return let_go_; });
    return Result::Fail(121);
  }
  // Waits until `count` synchronous reads wait in the device.
  bool WaitBlockedReads(int count) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, kBound, [&] { return blocked_reads_ >= count; });
  }
  void LetGo() {
    std::lock_guard<std::mutex> lock(mu_);
    let_go_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool let_go_ = false;
  int blocked_reads_ = 0;
};

// A device whose transfers wait until the test ends them. A cancel is honoured on another
// thread, with the byte that a write had moved by then; a transfer that the test keeps ignores
// it. A synchronous read waits until the test lets it go.
class LaterDevice : public tmx::devhost::DeviceModel,
                    public tmx::devhost::OverlappedDevice,
                    public BlockingReads {
 public:
  ~LaterDevice() override {
    for (std::thread& t : cancellers_) t.join();
  }

  Result Start(uint32_t, const std::shared_ptr<Transfer>& transfer) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (end_at_once_) {
      if (transfer->read()) std::memset(transfer->data(), 'x', transfer->size());
      transfer->End(Result::Done(), transfer->size());
      return Result::Done();
    }
    started_.push_back(transfer);
    live_.push_back(transfer);
    changed_.notify_all();
    return Result::Done();
  }

  void Cancel(const Transfer* transfer) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++cancels_;
    auto t = std::find_if(live_.begin(), live_.end(),
                          [transfer](const auto& s) { return s.get() == transfer; });
    if (t == live_.end()) return;
    std::shared_ptr<Transfer> cancelled = *t;
    live_.erase(t);
    cancellers_.emplace_back(
        [cancelled] { cancelled->End(Result::Fail(kAborted), cancelled->read() ? 0 : 1); });
  }

  Result Read(uint8_t*, DWORD, DWORD* transferred) override { return Block(transferred); }

  // Waits, bounded, for the `n`th transfer started (from 0).
  std::shared_ptr<Transfer> Started(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!changed_.wait_for(lock, kBound, [&] { return started_.size() > n; })) return nullptr;
    return started_[n];
  }
  // The transfer will not end when it is cancelled.
  void Keep(const std::shared_ptr<Transfer>& transfer) {
    std::lock_guard<std::mutex> lock(mu_);
    live_.erase(std::remove(live_.begin(), live_.end(), transfer), live_.end());
  }
  void EndAtOnce(bool at_once) {
    std::lock_guard<std::mutex> lock(mu_);
    end_at_once_ = at_once;
  }
  int Cancels() {
    std::lock_guard<std::mutex> lock(mu_);
    return cancels_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Transfer>> started_, live_;
  std::vector<std::thread> cancellers_;
  bool end_at_once_ = false;
  int cancels_ = 0;
};

// A device of plain reads that keeps its own order (a parallel port): the machine lets its
// requests through side by side with other devices'.
class ConcurrentReads : public tmx::devhost::DeviceModel,
                        public tmx::devhost::ConcurrentDevice,
                        public BlockingReads {
 public:
  Result Read(uint8_t*, DWORD, DWORD* transferred) override { return Block(transferred); }
};

struct Status {
  uint32_t ok, error;
};

class OverlappedTransfers : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_.AddDevice(kLater, device_);
    machine_.AddDevice(kConcurrent, concurrent_);
    machine_.AddDevice(tmx::devhost::kContentionDevice,
                       std::make_shared<tmx::devhost::ContentionDriver>());
    std::string error;
    ASSERT_TRUE(host_.Start(&error)) << error;
  }
  void TearDown() override {
    device_->LetGo();
    concurrent_->LetGo();
  }

  static uint32_t Open(RawClient& c, const char* path) {
    wire::Writer w(1, wire::kOpen);
    w.Text(path).U32(0xC0000000).U32(3).U32(3).U32(0x40000000);
    Frame f;
    if (!c.Call(w, &f)) return 0;
    wire::Reader r = f.Fields();
    return r.U32() == 1 && r.U32() == 0 ? r.U32() : 0;
  }
  // Sends an overlapped read of `size` bytes or write of `data`, with the request id `id`.
  static bool Begin(RawClient& c, uint32_t id, uint32_t handle, bool read,
                    const std::string& data = "", uint32_t size = 8) {
    wire::Writer w(id, read ? wire::kRead : wire::kWrite);
    w.U32(handle);
    if (read) {
      w.U32(size);
    } else {
      w.Bytes(data.data(), data.size());
    }
    w.SetFlags(wire::kOverlapped);
    return c.Send(w);
  }
  static bool Cancel(RawClient& c, uint32_t id, uint32_t handle, const std::vector<uint32_t>& ids) {
    wire::Writer w(id, wire::kCancel);
    w.U32(handle).U32(static_cast<uint32_t>(ids.size()));
    for (const uint32_t i : ids) w.U32(i);
    return c.Send(w);
  }
  static bool Close(RawClient& c, uint32_t id, uint32_t handle) {
    wire::Writer w(id, wire::kClose);
    w.U32(handle);
    return c.Send(w);
  }
  static bool AskHandles(RawClient& c, uint32_t id) {
    wire::Writer w(id, wire::kAsk);
    w.Text("handles");
    return c.Send(w);
  }
  // The next frame in short: "ID TYPE[ ended] OK ERROR[ DATA]", DATA the bytes of a read's end
  // or the count of a write's.
  static std::string Next(RawClient& c) {
    Frame f;
    if (!c.Receive(&f)) return "(nothing)";
    wire::Reader r = f.Fields();
    const uint32_t ok = r.U32(), error = r.U32();
    std::string text = std::to_string(f.header.id) + " " +
                       std::to_string(f.header.type & ~wire::kAnswer) +
                       ((f.header.flags & wire::kEnded) != 0 ? " ended" : "") + " " +
                       std::to_string(ok) + " " + std::to_string(error);
    if (f.header.type == (wire::kRead | wire::kAnswer) && !r.Done()) text += " " + r.Text();
    if (f.header.type == (wire::kWrite | wire::kAnswer) && !r.Done())
      text += " " + std::to_string(r.U32());
    return text;
  }
  bool WaitForHandles(size_t handles) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (machine_.OpenHandles() != handles) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

  systest::TempFolder root_;
  tmx::devhost::Machine machine_;
  std::shared_ptr<LaterDevice> device_ = std::make_shared<LaterDevice>();
  std::shared_ptr<ConcurrentReads> concurrent_ = std::make_shared<ConcurrentReads>();
  tmx::devhost::DeviceHost host_{machine_, root_.path()};
};

const std::string kRead = std::to_string(wire::kRead);
const std::string kWrite = std::to_string(wire::kWrite);
const std::string kAsk = std::to_string(wire::kAsk);

// The answer says the transfer is pending; its end, made on the device's thread, comes later as
// a frame of its own, after the answers given meanwhile. Ended at once, it is the answer.
TEST_F(OverlappedTransfers, EndComesOnItsOwnAfterTheAnswersBetween) {
  RawClient c(host_.SocketPath());
  const uint32_t handle = Open(c, kLater);
  ASSERT_NE(handle, 0u);
  const struct {
    bool read;
    const char* data;
    std::string end;
  } cases[] = {
      {true, "abc", "10 " + kRead + " ended 1 0 abc"},
      {false, "hello", "10 " + kWrite + " ended 1 0 5"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.read ? "read" : "write");
    ASSERT_TRUE(Begin(c, 10, handle, k.read, k.data));
    EXPECT_EQ(Next(c), "10 " + (k.read ? kRead : kWrite) + " 0 " + std::to_string(kPending));
    std::shared_ptr<Transfer> t = device_->Started(k.read ? 0 : 1);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(AskHandles(c, 11));
    EXPECT_EQ(Next(c), "11 " + kAsk + " 1 0");
    if (!k.read) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(t->data()), t->size()), k.data);
    }
    EndElsewhere(t, Result::Done(), k.data);
    EXPECT_EQ(Next(c), k.end);
    // A second end of the same transfer is passed over: the next frame is the next answer.
    EndElsewhere(t, Result::Done(), k.data);
    ASSERT_TRUE(AskHandles(c, 12));
    EXPECT_EQ(Next(c), "12 " + kAsk + " 1 0");
  }
  device_->EndAtOnce(true);
  ASSERT_TRUE(Begin(c, 13, handle, true, "", 2));
  EXPECT_EQ(Next(c), "13 " + kRead + " 1 0 xx");
  ASSERT_TRUE(AskHandles(c, 14));
  EXPECT_EQ(Next(c), "14 " + kAsk + " 1 0");
}

// A transfer's end does not wait for the client to fall quiet: ended while the host is busy
// with a burst of requests far larger than the sockets hold, it goes out before the last of
// their answers, and once.
TEST_F(OverlappedTransfers, EndGoesOutWhileRequestsKeepComing) {
  RawClient c(host_.SocketPath());
  const uint32_t handle = Open(c, kLater);
  ASSERT_NE(handle, 0u);
  ASSERT_TRUE(Begin(c, 60, handle, true, "", 3));
  EXPECT_EQ(Next(c), "60 " + kRead + " 0 997");
  std::shared_ptr<Transfer> t = device_->Started(0);
  ASSERT_NE(t, nullptr);

  constexpr uint32_t kAsks = 40000, kFirstAsk = 100;
  std::vector<uint8_t> burst;
  for (uint32_t id = kFirstAsk; id < kFirstAsk + kAsks; ++id) {
    wire::Writer ask(id, wire::kAsk);
    ask.Text("handles");
    const std::vector<uint8_t>& frame = ask.Finish();
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  bool sent = false;
  std::thread sender([&] { sent = c.SendBytes(burst); });
  const std::string end = "60 " + kRead + " ended 1 0 end";
  std::vector<std::string> frames{Next(c)};
  // The host has answered some of the burst and cannot have read all of it.
  EndElsewhere(t, Result::Done(), "end");
  while (frames.size() <= kAsks && frames.back() != "(nothing)") frames.push_back(Next(c));
  sender.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(frames.back(), std::to_string(kFirstAsk + kAsks - 1) + " " + kAsk + " 1 0")
      << "the end came after the last answer";
  EXPECT_EQ(std::count(frames.begin(), frames.end(), end), 1);
}

// A cancel or a close tells the device, and the end it gives comes before the request's answer;
// a transfer not named goes on. The device's late word on a transfer ended so sends nothing.
TEST_F(OverlappedTransfers, CancelAndCloseEndTheirTransfersBeforeTheirAnswer) {
  RawClient c(host_.SocketPath());
  const uint32_t handle = Open(c, kLater);
  ASSERT_NE(handle, 0u);
  ASSERT_TRUE(Begin(c, 20, handle, true));
  ASSERT_TRUE(Begin(c, 21, handle, false, "ab"));
  EXPECT_EQ(Next(c), "20 " + kRead + " 0 997");
  EXPECT_EQ(Next(c), "21 " + kWrite + " 0 997");
  std::shared_ptr<Transfer> read = device_->Started(0), write = device_->Started(1);
  ASSERT_TRUE(read != nullptr && write != nullptr);

  ASSERT_TRUE(Cancel(c, 22, handle, {20, 99}));
  EXPECT_EQ(Next(c), "20 " + kRead + " ended 0 995 ");
  EXPECT_EQ(Next(c), "22 " + std::to_string(wire::kCancel) + " 1 0");
  EXPECT_EQ(device_->Cancels(), 1);

  ASSERT_TRUE(Close(c, 23, handle));
  EXPECT_EQ(Next(c), "21 " + kWrite + " ended 0 995 1") << "as the device ended it";
  EXPECT_EQ(Next(c), "23 " + std::to_string(wire::kClose) + " 1 0");
  EXPECT_EQ(device_->Cancels(), 2);

  // Both were ended by the device's own threads already: the test's ends come after.
  EndElsewhere(read, Result::Done(), "late");
  EndElsewhere(write, Result::Done(), "late");
  ASSERT_TRUE(AskHandles(c, 24));
  EXPECT_EQ(Next(c), "24 " + kAsk + " 1 0");
}

// The end of a transfer that the device gave before a cancel reached it goes out before the
// cancel's answer too, with what the device said of it.
TEST_F(OverlappedTransfers, EndedBeforeTheCancelKeepsItsOutcome) {
  RawClient c(host_.SocketPath());
  const uint32_t handle = Open(c, kLater);
  ASSERT_NE(handle, 0u);
  ASSERT_TRUE(Begin(c, 30, handle, true));
  EXPECT_EQ(Next(c), "30 " + kRead + " 0 997");
  std::shared_ptr<Transfer> t = device_->Started(0);
  ASSERT_NE(t, nullptr);
  EndElsewhere(t, Result::Done(), "done");
  ASSERT_TRUE(Cancel(c, 31, handle, {30}));
  EXPECT_EQ(Next(c), "30 " + kRead + " ended 1 0 done");
  EXPECT_EQ(Next(c), "31 " + std::to_string(wire::kCancel) + " 1 0");
}

// A connection that ends, or a host that stops, with transfers pending: the device is told to
// end them and the handle closes. One the device does not end when told is ended by the host
// after its wait, and the device's late end reaches nothing that is gone.
TEST_F(OverlappedTransfers, EndOfConnectionOrHostCancelsAndDropsTheEnd) {
  size_t started = 0;
  for (const bool stop_host : {false, true}) {
    SCOPED_TRACE(stop_host ? "host stops" : "client goes");
    systest::TempFolder root;
    tmx::devhost::DeviceHost host(machine_, root.path());
    host.SetCancelWait(std::chrono::milliseconds(20));
    std::string error;
    ASSERT_TRUE(host.Start(&error)) << error;
    RawClient c(host.SocketPath());
    const uint32_t handle = Open(c, kLater);
    ASSERT_NE(handle, 0u);
    ASSERT_TRUE(Begin(c, 40, handle, true));
    ASSERT_TRUE(Begin(c, 41, handle, false, "ab"));
    EXPECT_EQ(Next(c), "40 " + kRead + " 0 997");
    EXPECT_EQ(Next(c), "41 " + kWrite + " 0 997");
    std::shared_ptr<Transfer> kept = device_->Started(started);
    ASSERT_NE(kept, nullptr);
    started += 2;
    device_->Keep(kept);
    const int cancels = device_->Cancels();
    if (stop_host) {
      host.Stop();
      EXPECT_TRUE(c.Ended());
    } else {
      c.Close();
    }
    ASSERT_TRUE(WaitForHandles(0));
    EXPECT_EQ(device_->Cancels(), cancels + 2);
    EndElsewhere(kept, Result::Done(), "late");
  }
}

// A device that ends its transfers on its own time is not reached under the machine's one
// request lock: while a synchronous read waits in it, other connections are served.
TEST_F(OverlappedTransfers, AWaitingDeviceHoldsUpNoOtherRequest) {
  const std::pair<const char*, BlockingReads*> devices[] = {{kLater, device_.get()},
                                                            {kConcurrent, concurrent_.get()}};
  for (const auto& [path, device] : devices) {
    SCOPED_TRACE(path);
    RawClient waiting(host_.SocketPath()), other(host_.SocketPath());
    const uint32_t handle = Open(waiting, path);
    ASSERT_NE(handle, 0u);
    wire::Writer read(50, wire::kRead);
    read.U32(handle).U32(4);
    ASSERT_TRUE(waiting.Send(read));
    ASSERT_TRUE(device->WaitBlockedReads(1));
    const uint32_t driver = Open(other, tmx::devhost::kContentionDevice);
    EXPECT_NE(driver, 0u);
    wire::Writer owner(51, wire::kControl);
    owner.U32(driver).U32(tmx::devhost::kIoctlPortOwner).Bytes("AA", 3).U32(10);
    // Answered long before the read lets go (at the test's end, or after kBound).
    Frame f;
    ASSERT_TRUE(other.Send(owner));
    EXPECT_TRUE(other.Receive(&f, 5000)) << "a control request to another device is answered";
    device->LetGo();
    EXPECT_EQ(Next(waiting), "50 " + kRead + " 0 121 ");
  }
}

}  // namespace
