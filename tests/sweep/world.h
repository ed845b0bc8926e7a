// The machine and the library of one sweep run: the devices on every transport, buffers with
// guard bytes, and the controls that make a run with the polling thread deterministic.
#ifndef TULMEX_TESTS_SWEEP_WORLD_H
#define TULMEX_TESTS_SWEEP_WORLD_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devhost/machine.h"
#include "platform/testhost/testhost.h"
#include "devhost/contention_driver.h"
#include "sim/parallel_port.h"
#include "sim/usb_device.h"

namespace sweep {

constexpr uint16_t kVid = 0x7A11;
constexpr uint16_t kPid = 0x0300;
constexpr const char* kMatch = "MDL:TX-300";
constexpr const char* kUsbPath = "\\\\?\\usb#vid_7a11&pid_0300#sim0";
inline void* const kWindow = reinterpret_cast<void*>(uintptr_t{0x3c09a});

// A buffer that a scenario passes to the library, with guard bytes on both sides.
class Guarded {
 public:
  explicit Guarded(size_t size);
  uint8_t* data() { return bytes_.data() + kGuard; }
  size_t size() const { return bytes_.size() - 2 * kGuard; }
  bool Intact() const;
  std::vector<uint8_t> Contents() const { return {bytes_.begin() + kGuard, bytes_.end() - kGuard}; }

 private:
  static constexpr size_t kGuard = 32;
  std::vector<uint8_t> bytes_;
};

// Holds the polling thread before each of its waits, so that it runs one pass at a time while
// the scenario's thread makes no call, and the calls of both come in one order every run.
class PollGate {
 public:
  // Called for every platform call; holds a polling thread at its waits.
  void OnCall(const tmx::testhost::Call& call);
  // Waits until the polling thread is held at a wait, or no library thread runs. False when
  // neither happened within the real-time bound.
  bool Settle();
  // Lets one pass run, then settles again.
  bool Step();
  // Lets the thread run freely from now on.
  void Open();
  // While stopping, a sleep of the scenario's thread (stopThread's wait) lets the thread go and
  // waits until it has ended, so that the wait sees it gone at its next look.
  void Stopping(bool on) { stopping_ = on; }

  std::thread::id main;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int reached_ = 0, allowed_ = 0;
  bool open_ = false;
  bool stopping_ = false;
};

// Stands in for a polling thread in the middle of a pass: holds the pass mark with m_pollbusy at
// 1 until the scenario's thread first sleeps in its wait for the pass to end.
class PassHolder {
 public:
  void Start();
  // Ends the pass (from the sleep of the waiting thread) and waits for the holder to be done.
  void End();
  bool Active() const { return active_; }
  ~PassHolder() { End(); }

 private:
  std::thread holder_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool end_ = false, held_ = false;
  bool active_ = false;
};

class World {
 public:
  World();
  tmx::devhost::Machine& M() { return tmx::testhost::TheMachine(); }
  // The system: 1 Windows 95 (class 2), 2 98 (3), 3 NT 4 (4), 4 XP (5), 5 Vista (5, release 7).
  enum Os { kWin95 = 1, kWin98, kNt4, kXp, kVista };
  void On(Os os);
  void AddLpt();
  // The ECP driver; with `running` its service is installed and runs, else it is not installed
  // and its device appears once the service is started.
  void AddEcp(bool running = true);
  void AddUsb();
  std::shared_ptr<tmx::sim::StillImageDevice> AddStillImage(int n, uint16_t vid, uint16_t pid);
  void AddContentionDriver();
  // The port contention driver's service, not installed; its file present.
  void AddPortDriverFile();
  Guarded& Buffer(size_t size);
  bool BuffersIntact() const;

  tmx::sim::ParallelPrinter printer;
  std::shared_ptr<tmx::sim::LptPort> lpt;
  std::shared_ptr<tmx::sim::EcpDriver> ecp;
  std::shared_ptr<tmx::sim::UsbPrinter> usb = std::make_shared<tmx::sim::UsbPrinter>();
  std::shared_ptr<tmx::devhost::ContentionDriver> varnod;
  std::deque<Guarded> buffers;
  PollGate gate;
  PassHolder pass;
  // Values a scenario keeps between its steps.
  int64_t kept = 0;
  std::vector<uint8_t> data;
};

// The pattern of bytes the scenarios move: n bytes that differ from their neighbours.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed);

}  // namespace sweep

#endif  // TULMEX_TESTS_SWEEP_WORLD_H
