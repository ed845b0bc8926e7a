/*
 * Sets up the simulated devices and system version of one run, and controls when other threads may
 * move. The gate counts each wait of a thread other than the scenario's and holds it there until
 * stepped on or opened. The scenario's thread has to be in the gate's main first, or its own waits
 * would be held too.
 */
#include "world.h"

#include <chrono>

#include "arbitration/poll_idle.h"
#include "core/shared_state.h"

namespace sweep {

using namespace tmx;

namespace {
constexpr auto kRealBound = std::chrono::seconds(10);
constexpr uint8_t kGuardByte = 0xA5;
}  // namespace

Guarded::Guarded(size_t size) : bytes_(size + 2 * kGuard, kGuardByte) {
  // Size 100 gives 164 bytes, of which 32 to 131 are the caller's and start as 0xEE.
  std::fill(bytes_.begin() + kGuard, bytes_.end() - kGuard, uint8_t{0xEE});
}

bool Guarded::Intact() const {
  for (size_t i = 0; i < kGuard; ++i)
    if (bytes_[i] != kGuardByte || bytes_[bytes_.size() - 1 - i] != kGuardByte) return false;
  return true;
}

void PollGate::OnCall(const testhost::Call& call) {
  const bool waits = call.name == "WaitForSingleObject" || call.name == "Sleep";
  if (!waits) return;
  if (std::this_thread::get_id() == main) {
    if (stopping_ && call.name == "Sleep") {
      // The gate has to open before the join, since a thread held at it could not end.
      Open();
      testhost::JoinThreads(10);
    }
    return;
  }
  std::unique_lock<std::mutex> lock(mu_);
  // The first wait counts 1 against 0 allowed and is held. A step raises allowed to 1 and frees
  // it; the next wait counts 2 and is held again.
  ++reached_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return open_ || reached_ <= allowed_; });
}

bool PollGate::Settle() {
  const auto deadline = std::chrono::steady_clock::now() + kRealBound;
  std::unique_lock<std::mutex> lock(mu_);
  while (std::chrono::steady_clock::now() < deadline) {
    if (reached_ > allowed_ || open_) return true;
    // Unlocked while threads are counted, so that one reaching a wait meanwhile can record it. A
    // thread's end does not signal cv_, hence the fresh look about every millisecond.
    lock.unlock();
    const bool none = testhost::RunningThreads() == 0;
    lock.lock();
    if (none) return true;
    cv_.wait_for(lock, std::chrono::milliseconds(1));
  }
  return false;
}

bool PollGate::Step() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    allowed_ = reached_;
  }
  cv_.notify_all();
  return Settle();
}

void PollGate::Open() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
  }
  cv_.notify_all();
}

void PassHolder::Start() {
  active_ = true;
  holder_ = std::thread([this] {
    Sys().TryLockMark(kPassMark);
    Shared().m_pollbusy = 1;
    std::unique_lock<std::mutex> lock(mu_);
    held_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return end_; });
    Shared().m_pollbusy = 0;
    Sys().UnlockMark(kPassMark);
  });
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return held_; });
}

void PassHolder::End() {
  // The destructor calls this too, and a thread can be joined only once.
  if (!active_) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    end_ = true;
  }
  cv_.notify_all();
  holder_.join();
  active_ = false;
}

World::World() {
  printer.device_id = std::string("MFG:Sim;CMD:RAW;") + kMatch + ";";
  // The length is given because the third byte is zero: as a plain C string, only 2 of the 8 bytes
  // would be kept.
  printer.status = std::string("\x1b\x2a\x00\x08\x01\x01\x00\x00", 8);
  usb->status = printer.status;
}

void World::On(Os os) {
  static const uint32_t v[6][3] = {{0}, {1, 4, 0}, {1, 4, 10}, {2, 4, 0}, {2, 5, 1}, {2, 6, 0}};
  testhost::SetVersion(v[os][0], v[os][1], v[os][2]);
}

void World::AddLpt() {
  lpt = std::make_shared<sim::LptPort>(&printer);
  M().AddDevice(sim::kLptDevice, lpt);
}

void World::AddEcp(bool running) {
  ecp = std::make_shared<sim::EcpDriver>(&printer);
  const std::string file = M().SystemDirectory() + "\\Drivers\\Quendal.sys";
  M().Services().AddDriverFile(file);
  if (running) {
    M().AddDevice(sim::kEcpDevice, ecp);
    devhost::Service quendal;
    quendal.name = quendal.display_name = "Quendal";
    quendal.path = file;
    quendal.state = devhost::kServiceRunning;
    M().Services().Install(quendal);
    return;
  }
  std::shared_ptr<sim::EcpDriver> device = ecp;
  devhost::Machine* machine = &M();
  // The callback holds the device itself, not this World, so the device lives as long as the
  // callback does.
  M().Services().OnRunning([machine, device](const std::string& name) {
    if (name == "Quendal") machine->AddDevice(sim::kEcpDevice, device);
  });
}

void World::AddUsb() {
  M().AddUsbDriverDevice(kVid, kPid, kMatch, kUsbPath);
  M().AddDevice(kUsbPath, std::make_shared<sim::UsbControlPipe>(usb));
  M().AddDevice(std::string(kUsbPath) + "\\PIPE00",
                std::make_shared<sim::UsbDataPipe>(usb, false, true));
  M().AddDevice(std::string(kUsbPath) + "\\PIPE01",
                std::make_shared<sim::UsbDataPipe>(usb, true, false));
}

std::shared_ptr<sim::StillImageDevice> World::AddStillImage(int n, uint16_t vid, uint16_t pid) {
  auto device = std::make_shared<sim::StillImageDevice>(usb, vid, pid);
  M().AddDevice("\\\\.\\USBSCAN" + std::to_string(n), device);
  return device;
}

void World::AddContentionDriver() {
  varnod = std::make_shared<devhost::ContentionDriver>();
  M().AddDevice(devhost::kContentionDevice, varnod);
}

void World::AddPortDriverFile() {
  M().Services().AddDriverFile(M().SystemDirectory() + "\\Drivers\\VARNOD.sys");
}

Guarded& World::Buffer(size_t size) {
  // A deque that grows at its end leaves earlier references valid; a vector could move buffers a
  // scenario still uses.
  buffers.emplace_back(size);
  return buffers.back();
}

bool World::BuffersIntact() const {
  for (const Guarded& b : buffers)
    if (!b.Intact()) return false;
  return true;
}

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> bytes(n);
  // i * 7 repeats every 256 bytes, so the shift sets the blocks apart: with seed 0, byte 0 is 0
  // and byte 256 is 1.
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return bytes;
}

}  // namespace sweep
