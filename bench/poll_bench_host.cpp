#include "bench/poll_bench_host.h"

#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "bench/frame_stream.h"
#include "bench/poll_bench_scenarios.h"
#include "bench/replay_server.h"
#include "bench/trace_relay.h"
#include "devhost/device_host.h"
#include "devhost/machine.h"
#include "sim/parallel_port.h"
#include "sim/usb_device.h"
#include "tulmex/host.h"
#include "tulmex/tulmex.h"

namespace bench {
namespace {

namespace devhost = tmx::devhost;
namespace sim = tmx::sim;

// The first kind of status reply, as the USB device and a status read of the port give it.
const std::string kReply1{"\x1b\x2a\x00\x08\x01\x01\x00\x00", 8};
constexpr const char* kDeviceId = "MFG:Bench;CMD:RAW;MDL:BENCH;CLS:PRINTER;";
// A DEVMON field ends the ID with status bytes 0 to 3 (of the second reply kind); the ID's NUL is
// byte 4, and bytes 5 to 7 follow it.
const std::string kDevmonField{"DEVMON:\x1b\xf3\x01\x05\0\0\0\0", 15};

// Takes any CPU clock, so that the process's total and a single thread's share are read the same
// way; 2 s and 5 ns give 2000000005.
uint64_t CpuNs(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// The machine: the device on USB behind the product's driver, the printer on the ECP driver in
// one of two forms, and the ECP driver's service installed and running, as a status host finds it
// once the product is set up.
struct BenchMachine {
  devhost::Machine machine;
  std::shared_ptr<sim::UsbPrinter> usb = std::make_shared<sim::UsbPrinter>();
  // Apply picks one of these by giving its address to a new ECP driver, so both must stay in place
  // while the machine is served.
  sim::ParallelPrinter plain, devmon;

  BenchMachine() {
    usb->status = kReply1;
    machine.AddDevice(kDriverPath, std::make_shared<sim::UsbControlPipe>(usb));
    machine.AddUsbDriverDevice(kVendorId, kProductId, kMatch, kDriverPath);
    plain.device_id = kDeviceId;
    plain.status = kReply1;
    // The two printers are set up alike but for this field at the end of the ID.
    devmon.device_id = std::string(kDeviceId) + kDevmonField;
    devmon.status = kReply1;
    devhost::Service quendal;
    quendal.name = quendal.display_name = kQuendalService;
    quendal.path = machine.SystemDirectory() + "\\Drivers\\Quendal.sys";
    quendal.state = devhost::kServiceRunning;
    machine.Services().Install(quendal);
    // Leaves the ECP device in place before any scenario command has come.
    Apply(Scenario::kUsbPresent);
  }

  // Only the ECP device changes between states. The USB device stays in all of them: the absent
  // state also depends on the client asking for a product id that the machine does not have
  // (ScenarioProductId).
  void Apply(Scenario scenario) {
    switch (scenario) {
      case Scenario::kAbsent:
        machine.RemoveDevice(sim::kEcpDevice);
        break;
      case Scenario::kParallelDevmon:
        machine.AddDevice(sim::kEcpDevice, std::make_shared<sim::EcpDriver>(&devmon));
        break;
      case Scenario::kUsbPresent:
      case Scenario::kParallelStatus:
        machine.AddDevice(sim::kEcpDevice, std::make_shared<sim::EcpDriver>(&plain));
        break;
    }
  }
};

// Reads the alert window's messages as they come and counts them by alert code.
class WindowDrain {
 public:
  // The window and the pipe must exist before the thread starts, since Drain reads both without a
  // lock. The thread's native handle is kept for CpuNs, which reads that thread's clock from other
  // threads.
  bool Start() {
    window_ = tulmex_window_create();
    if (window_ == nullptr || pipe(wake_) != 0) return false;
    thread_ = std::thread([this] { Drain(); });
    native_ = thread_.native_handle();
    return true;
  }
  void Stop() {
    const char byte = 0;
    (void)!write(wake_[1], &byte, 1);
    thread_.join();
    tulmex_window_destroy(window_);
  }
  TulmexWindow Handle() const { return tulmex_window_handle(window_); }
  // PRESENT ABSENT REPLY_1 REPLY_2 REPLY_3 OTHER since last asked.
  std::string TakeCounts() {
    // Reading and zeroing happen under the lock that Count takes, so a message that arrives
    // meanwhile falls into this answer or the next, never into both or neither.
    std::lock_guard<std::mutex> lock(mu_);
    std::string text;
    for (uint64_t& n : counts_) {
      text += " " + std::to_string(n);
      n = 0;
    }
    return text;
  }
  // Gives 0 when the thread's clock cannot be had. The bench:: is needed: inside the class, plain
  // CpuNs would name this member.
  uint64_t CpuNs() const {
    clockid_t clock;
    return pthread_getcpuclockid(native_, &clock) == 0 ? bench::CpuNs(clock) : 0;
  }

 private:
  void Drain() {
    const int fd = tulmex_window_fd(window_);
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      // An interrupted poll is no reason to stop: the loop takes what messages there are and polls
      // again. Any other failure ends the thread.
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      TulmexMessage m;
      while (tulmex_window_receive(window_, 0, &m) == 1) Count(m);
    }
  }
  void Count(const TulmexMessage& m) {
    // The order is that of the fields in the posts answer, so a code that moves here moves there
    // too.
    static const uint32_t kCodes[] = {ALERT_DEVICE_PRESENT, ALERT_DEVICE_ABSENT, ALERT_REPLY_1,
                                      ALERT_REPLY_2, ALERT_REPLY_3};
    // The index stops at the matching code, or runs on to 5, the slot for everything else:
    // ALERT_REPLY_1 gives 2, and a message other than WM_DEVICE_ALERT gives 5 whatever its wparam.
    size_t i = 0;
    while (i < 5 && (m.message != WM_DEVICE_ALERT || m.wparam != kCodes[i])) ++i;
    std::lock_guard<std::mutex> lock(mu_);
    ++counts_[i];
  }

  TulmexHostWindow* window_ = nullptr;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  pthread_t native_{};
  std::mutex mu_;
  uint64_t counts_[6] = {};
};

// Everything the process serves, and the commands on it.
class MachineProcess {
 public:
  MachineProcess(const std::string& root, const std::string& trace_root)
      : root_(root),
        host_(machine_.machine, root),
        relay_(trace_root + "/" + wire::kSocketName, root + "/" + wire::kSocketName),
        replay_(root + "/" + kRawSocket) {}

  // The device host starts before the relay that forwards to its socket. The control socket comes
  // last, so a client that can connect finds every other part running.
  bool Start(std::string* error) {
    if (!host_.Start(error) || !relay_.Start(error) || !replay_.Start(error)) return false;
    if (!drain_.Start()) {
      *error = "no alert window";
      return false;
    }
    control_ = ListenUnix(root_ + "/" + kControlSocket, 8);
    if (control_ < 0) {
      *error = "no control socket";
      return false;
    }
    acceptor_ = std::thread([this] { AcceptLoop(); });
    return true;
  }

  TulmexWindow Window() const { return drain_.Handle(); }

  void WaitForQuit() {
    std::unique_lock<std::mutex> lock(quit_mu_);
    quit_cv_.wait(lock, [this] { return quit_; });
  }

 private:
  void AcceptLoop() {
    for (;;) {
      const int fd = accept4(control_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // These two errors concern one call or one client, so accepting goes on. Any other ends
        // this loop, while clients already connected are still served.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      // Each client keeps its connection to its end; the process ends without joining them.
      std::thread([this, fd] { Serve(fd); }).detach();
    }
  }

  void Serve(int fd) {
    std::string in, line;
    char buffer[4096];
    for (;;) {
      const size_t end = in.find('\n');
      if (end == std::string::npos) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        in.append(buffer, static_cast<size_t>(n));
        continue;
      }
      line = in.substr(0, end);
      in.erase(0, end + 1);
      const std::string answer = Run(line) + "\n";
      if (!wire::SendAll(fd, answer.data(), answer.size())) break;
    }
    close(fd);
  }

  std::string Run(const std::string& line) {
    std::lock_guard<std::mutex> lock(mu_);
    std::istringstream in(line);
    std::string command, name;
    in >> command >> name;
    Scenario scenario = Scenario::kUsbPresent;
    // One-word commands leave the name empty, so `named` is false for them. A command that needs a
    // scenario but has an unknown one falls through to the error at the end.
    const bool named = ScenarioByName(name, &scenario);
    if (command == "scenario" && named) {
      machine_.Apply(scenario);
      // Before the first trace-end this lookup makes an empty trace, so the trace client can set a
      // state that has not been traced yet.
      replay_.Use(traces_[name]);
      return "ok";
    }
    if (command == "trace-begin") {
      relay_.Begin();
      return "ok";
    }
    if (command == "trace-end" && named) {
      std::vector<Exchange> exchanges;
      std::string error;
      // A failed End returns before the map is touched, so an earlier trace of this name is kept.
      if (!relay_.End(&exchanges, &error)) return "error " + error;
      traces_[name] = std::move(exchanges);
      return "ok " + std::to_string(traces_[name].size());
    }
    if (command == "exchanges" && named) {
      auto trace = traces_.find(name);
      if (trace == traces_.end()) return "error no trace of " + name;
      // The count goes first because the client has no other way to know how many lines follow.
      // Each exchange puts its newline in front, as Serve adds the last one.
      std::string text = "ok " + std::to_string(trace->second.size());
      for (const Exchange& e : trace->second)
        text += "\n" + std::to_string(e.slot) + " " + Hex(e.request) + " " + Hex(e.answer);
      return text;
    }
    if (command == "posts") return "ok" + drain_.TakeCounts();
    if (command == "cpu")
      return "ok " + std::to_string(CpuNs(CLOCK_PROCESS_CPUTIME_ID)) + " " +
             std::to_string(drain_.CpuNs());
    if (command == "unknown") return "ok " + std::to_string(replay_.Unknown());
    if (command == "quit") {
      {
        // The flag is set under the mutex that WaitForQuit holds while testing it; otherwise the
        // wake-up could fall between its test and its sleep and be lost.
        std::lock_guard<std::mutex> quit_lock(quit_mu_);
        quit_ = true;
      }
      quit_cv_.notify_all();
      return "ok";
    }
    return "error unknown command: " + line;
  }

  std::string root_;
  // Must stay declared above host_: members are built in declaration order, and host_ is built
  // from this machine.
  BenchMachine machine_;
  devhost::DeviceHost host_;
  TraceRelay relay_;
  ReplayServer replay_;
  WindowDrain drain_;
  int control_ = -1;
  std::thread acceptor_;
  std::mutex mu_;  // one command at a time
  // By scenario name; touched only in Run, under mu_.
  std::map<std::string, std::vector<Exchange>> traces_;
  std::mutex quit_mu_;
  std::condition_variable quit_cv_;
  bool quit_ = false;
};

void WriteLine(int fd, const std::string& line) {
  const std::string text = line + "\n";
  (void)!write(fd, text.data(), text.size());
}

}  // namespace

void RunMachineProcess(const std::string& root, const std::string& trace_root, int ready_fd) {
  // The kernel sends SIGTERM when the parent ends, so a benchmark that dies without a quit command
  // leaves no server running.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The window's socket is made under this runtime folder.
  setenv("TULMEX_ROOT", root.c_str(), 1);
  auto* process = new MachineProcess(root, trace_root);  // its threads run to the process's end
  std::string error;
  if (!process->Start(&error)) {
    WriteLine(ready_fd, "error " + error);
    // Parts that did start may have threads running, so the process ends at once without
    // destroying anything.
    _exit(1);
  }
  // Room for the longest text: 6 characters of "ready ", 16 hexadecimal digits and the NUL make
  // 23.
  char ready[32];
  std::snprintf(ready, sizeof ready, "ready %lx",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(process->Window())));
  WriteLine(ready_fd, ready);
  close(ready_fd);
  process->WaitForQuit();
  // Whoever quits waits for the process to end; what it served goes with it.
  _exit(0);
}

}  // namespace bench
