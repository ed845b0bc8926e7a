// contention_stress: crashes under contention. Client processes of libtulmex.so take and give
// back the port at random while a status host polls and a killer ends holders, the status host
// and the device host at random moments; the clients judge double grants on a board that
// outlives them all.
//
// The run, on a fresh runtime folder served by tulmex-devsim:
//
// - A status host (the monitor probe, tests/system/monitor_probe.cpp, whose waits last a
//   hundredth of what the library asks, so that its passes come every ~10 ms) makes a window,
//   registers it (registerAlet), runs DeviceCheck for the simulator's USB device and starts the
//   polling thread: a free port is OWNER_MONITOR and poll cycles run while no client holds it.
// - PROCESSES client processes (tests/system/contention_client.cpp), one a slot, each running
//   its slot's CYCLES cycles: reserve an owner class, acquire with the full calls (PortAcquire,
//   PortRelease) or the light-weight ones (PortAcquire16, PortRelease16), chosen at random each
//   cycle with one of the class's codes (the aliases 1 and 2 for print and scan included), and,
//   when granted, hold and release with the same calls and code.
// - A killer: SIGKILL to random clients (in the middle of a cycle, in a call, holding the port),
//   to the status host, and, through CONTENTION_SELF_KILL_EVERY, clients that kill themselves
//   from a second thread a moment after a call began, which lands inside the arbitration lock
//   often enough to count. Killed processes are started again; a restarted client first clears
//   the owner its predecessor left in the shared record (a recovery), as a client that crashed
//   leaves it to be released in its name. The killer also kills tulmex-devsim and starts it
//   again on the same folder: meanwhile the library arbitrates on the shared record alone, and
//   the restarted contention driver must not override the owner the record names.
//
// The judges (contention_board.h): a client that was granted the port marks its hold on the
// board before it uses the port and clears the mark just before it releases, and judges its hold
// against the other marks; a killed holder's mark stays until its successor releases in its name.
// The board is a file of this program's, so neither a killed client nor a killed device host
// takes a hold or a count with it. What counts as a double grant is what the arbitration's rules
// would not have granted given who holds the port. The rules let several holders of one owner
// class hold it at once, and a release by any holder of a class frees it for all of them, so the
// run gives every owner class to one process at a time: 8 classes (print 16 with its alias 1,
// scan 32 with its alias 2, and 33 80 81 119 128 153), each cycle a class no other process has
// reserved, and a process releases only with the calls and code it acquired with. Then any two
// processes of different classes that believe they hold the port at once are a double grant, but
// for one case the rules grant: where the library keeps the owner in the port contention driver
// (vista), a full call takes the driver's owner as the port's owner, and the driver never knows a
// light-weight owner; the simulator's witness (sim/witness.h) keeps when the driver last answered
// a query, in a clock file of the runtime folder that a restarted simulator carries on, and such a
// holder counts as out from then on (its release is then refused, which is counted apart).
//
// The bound of one call: its own exchanges with the device host, the wait for the arbitration
// lock behind the calls of the other processes, and, for the light-weight acquire, the wait for a
// poll cycle that runs (WaitPollIdle: steps of 10 ms, as long as one cycle's transfers, which on
// the simulator are a handful of round trips that each end at once). That is some milliseconds;
// the bound allowed is --call-bound-ms (1000 by default) for a loaded machine, and a call that
// has not returned after ten times as long is counted as hung and its process killed.
//
// Exit codes: 0 every figure within its bound; 1 one is not, or the run could not be made; 2 bad
// usage.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/shared_state.h"
#include "devhost/device_host.h"
#include "platform/posix/shared_record.h"
#include "sim/witness.h"
#include "tests/support/child_process.h"
#include "tests/support/default_device.h"
#include "tests/support/devsim_process.h"
#include "tests/support/temp_folder.h"
#include "tests/system/library/contention_board.h"
#include "tulmex/tulmex.h"

namespace {

using namespace systest::contention;
using systest::Child;

constexpr const char* kUsage =
    "usage: contention_stress [--processes N] [--cycles N] [--kills N] [--host-kills N]\n"
    "                         [--device-host-kills N] [--self-kill-every N] [--seed S]\n"
    "                         [--winver xp|vista]\n"
    "                         [--call-bound-ms N] [--hold-us N] [--figures]\n"
    "\n"
    "Client processes of libtulmex.so take and give back the port at random (PortAcquire,\n"
    "PortRelease, PortAcquire16, PortRelease16) while a status host polls and a killer ends\n"
    "clients, the status host and the device host with SIGKILL; the clients count double\n"
    "grants on a board that outlives them.\n"
    "\n"
    "  --processes N        client processes, 1 to 8 (default 8)\n"
    "  --cycles N           cycles per process (default 10000)\n"
    "  --kills N            clients killed by the killer (default one per 1000 cycles in all)\n"
    "  --host-kills N       times the status host is killed (default one per 8000 cycles)\n"
    "  --device-host-kills N  times tulmex-devsim is killed and started again (default one per\n"
    "                       10000 cycles)\n"
    "  --self-kill-every N  a client kills itself inside one call in N (default 4000; 0 none)\n"
    "  --seed S             the random seed (default 1)\n"
    "  --winver W           the Windows version the processes run as (default vista: the port\n"
    "                       contention driver is in use; xp: it is not)\n"
    "  --call-bound-ms N    the longest a call may take (default 1000)\n"
    "  --hold-us N          a holder keeps the port up to N microseconds (default 20)\n"
    "  --figures            print the figures, one tab-separated line each\n"
    "  --help, --version\n"
    "\n"
    "Exit status: 0 every figure within its bound, 1 one is not or the run failed, 2 bad usage.\n";

struct Options {
  long processes = 8, cycles = 10000, kills = -1, host_kills = -1, device_host_kills = -1;
  long self_kill_every = 4000;
  long seed = 1, call_bound_ms = 1000, hold_us = 20;
  std::string winver = "vista";
  bool figures = false;
};

int Usage(const std::string& why) {
  std::fprintf(stderr, "contention_stress: %s (see --help)\n", why.c_str());
  return 2;
}

bool Number(const std::string& text, long low, long high, long* value) {
  char* end = nullptr;
  errno = 0;
  *value = std::strtol(text.c_str(), &end, 10);
  return !text.empty() && *end == '\0' && errno == 0 && *value >= low && *value <= high;
}

// 0: parsed; 2: bad usage; -1: --help or --version was answered.
int Parse(int argc, char** argv, Options* o) {
  const std::map<std::string, std::pair<long*, std::pair<long, long>>> numbers = {
      {"--processes", {&o->processes, {1, kMaxSlots}}},
      {"--cycles", {&o->cycles, {1, 10000000}}},
      {"--kills", {&o->kills, {0, 1000000}}},
      {"--host-kills", {&o->host_kills, {0, 1000000}}},
      {"--device-host-kills", {&o->device_host_kills, {0, 1000000}}},
      {"--self-kill-every", {&o->self_kill_every, {0, 100000000}}},
      {"--seed", {&o->seed, {0, LONG_MAX}}},
      {"--call-bound-ms", {&o->call_bound_ms, {1, 3600000}}},
      {"--hold-us", {&o->hold_us, {0, 1000000}}},
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return -1;
    }
    if (arg == "--version") {
      std::printf("contention_stress %s\n", TULMEX_VERSION_STRING);
      return -1;
    }
    if (arg == "--figures") {
      o->figures = true;
      continue;
    }
    if (i + 1 >= argc)
      return Usage(arg == "--winver" || numbers.count(arg) != 0 ? arg + " needs a value"
                                                                : "unknown option " + arg);
    const std::string value = argv[++i];
    if (arg == "--winver") {
      if (value != "xp" && value != "vista") return Usage("--winver: xp or vista, not " + value);
      o->winver = value;
      continue;
    }
    auto n = numbers.find(arg);
    if (n == numbers.end()) return Usage("unknown option " + arg);
    const auto [low, high] = n->second.second;
    if (!Number(value, low, high, n->second.first))
      return Usage(arg + ": \"" + value + "\" is not a number from " + std::to_string(low) +
                   " to " + std::to_string(high));
  }
  const long total = o->processes * o->cycles;
  if (o->kills < 0) o->kills = std::max(1L, total / 1000);
  if (o->host_kills < 0) o->host_kills = std::max(1L, total / 8000);
  if (o->device_host_kills < 0) o->device_host_kills = std::max(1L, total / 10000);
  return 0;
}

// The runtime folder's settings for a process of the run.
std::vector<std::string> ProcessEnvironment(const std::string& root, const Options& o,
                                            bool self_kills) {
  std::map<std::string, std::string> settings = {{"TULMEX_ROOT", root},
                                                 {"TULMEX_WINVER", o.winver},
                                                 {"TULMEX_WOW64", "0"},
                                                 {"TULMEX_MODULE_PATH", TULMEX_MODULE_DIR}};
  std::vector<std::string> env = systest::Environment(settings);
  env.erase(std::remove_if(env.begin(), env.end(),
                           [](const std::string& e) {
                             return e.rfind("CONTENTION_SELF_KILL_EVERY=", 0) == 0;
                           }),
            env.end());
  if (self_kills) env.push_back("CONTENTION_SELF_KILL_EVERY=" + std::to_string(o.self_kill_every));
  return env;
}

struct Figures {
  long cycles = 0, double_grants = 0, hung = 0;
  double longest_ms = 0;
  long kills = 0, kills_in_call = 0, kills_holding_lock = 0, host_restarts = 0;
  long device_host_restarts = 0, holders_over_restarts = 0;
  long recoveries = 0, recovery_failures = 0, client_restarts = 0;
  long grants = 0, calls = 0, refused_releases = 0, replaced_releases = 0;
  long samples = 0, bad_samples = 0;
  long ungranted_cycles = 0;
  std::string first_bad_sample, first_double_grant, witness_report, end_state;
  std::string longest_kind = "-";
  bool consistent = false, polls_after = false;
  double seconds = 0;
};

class Run {
 public:
  explicit Run(const Options& o) : o_(o), random_(static_cast<uint64_t>(o.seed)) {}

  bool Go(Figures* f, std::string* error) {
    f_ = f;
    if (root_.path().empty()) return Fail("no temporary folder", error);
    board_path_ = root_.path() + "/contention.board";
    void* board = nullptr;
    if (!MakeShared(board_path_, sizeof(Board), &board, error) ||
        !MakeShared(root_.path() + "/" + tmx::sim::kWitnessClockFile,
                    sizeof(tmx::sim::WitnessClock), nullptr, error))
      return false;
    board_ = static_cast<Board*>(board);
    if (!devsim_.Start(TULMEX_DEVSIM, root_.path(), {}))
      return Fail("tulmex-devsim did not start", error);
    if (!StartHost(error)) return false;
    const size_t lock_at = LockOffset(sizeof(tmx::MonitorShared));
    record_size_ = lock_at + sizeof(int);
    if (!MapRecord(error)) return false;
    lock_word_ = reinterpret_cast<const int*>(static_cast<const char*>(record_) + lock_at);

    const long total = o_.processes * o_.cycles;
    Thresholds(o_.kills, total, &kill_at_);
    Thresholds(o_.host_kills, total, &host_kill_at_);
    Thresholds(o_.device_host_kills, total, &device_host_kill_at_);
    const auto start = std::chrono::steady_clock::now();
    for (int s = 0; s < o_.processes; ++s)
      if (!StartClient(s, false, error)) return false;
    auto last_progress = start, last_sample = start;
    for (;;) {
      if (!Reap(error)) return false;
      if (Finished()) break;
      const long progress = Progress();
      while (next_kill_ < kill_at_.size() && progress >= kill_at_[next_kill_]) {
        ++next_kill_;
        KillClient();
      }
      while (next_host_kill_ < host_kill_at_.size() && progress >= host_kill_at_[next_host_kill_]) {
        ++next_host_kill_;
        host_->Kill();
        ++f_->host_restarts;
        if (!StartHost(error)) return false;
      }
      while (next_device_host_kill_ < device_host_kill_at_.size() &&
             progress >= device_host_kill_at_[next_device_host_kill_]) {
        ++next_device_host_kill_;
        if (!RestartDeviceHost(error)) return false;
      }
      Watch();
      const auto now = std::chrono::steady_clock::now();
      if (now - last_sample > std::chrono::milliseconds(50)) {
        Sample();
        last_sample = now;
      }
      if (now - last_progress > std::chrono::seconds(2)) {
        std::fprintf(stderr,
                     "contention: %ld of %ld cycles, %ld kills, %ld status host restarts, %ld "
                     "device host restarts\n",
                     progress, total, f_->kills, f_->host_restarts, f_->device_host_restarts);
        last_progress = now;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the killer's tick
    }
    f_->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Collect();
    return End(error);
  }

 private:
  static bool Fail(const std::string& why, std::string* error) {
    *error = why;
    return false;
  }

  // Makes a zeroed file of `size` bytes for the processes of the run to map; maps it at *mapped
  // when asked to.
  static bool MakeShared(const std::string& path, size_t size, void** mapped, std::string* error) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
      if (fd >= 0) close(fd);
      return Fail(path + ": " + std::strerror(errno), error);
    }
    void* p = mapped == nullptr ? nullptr
                                : mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return Fail(path + ": cannot map it", error);
    if (mapped != nullptr) *mapped = p;
    return true;
  }

  bool MapRecord(std::string* error) {
    const int fd = open((root_.path() + "/shared.rec").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail("the status host made no shared record", error);
    void* p = mmap(nullptr, record_size_, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return Fail("the shared record cannot be mapped", error);
    record_ = p;
    return true;
  }

  bool StartHost(std::string* error) {
    host_ = std::make_unique<Child>();
    std::string line;
    if (!host_->Start({TULMEX_MONITOR_PROBE}, ProcessEnvironment(root_.path(), o_, false)) ||
        !host_->ReadLine(&line) || line != "ready")
      return Fail("the status host did not start: " + line, error);
    const std::string check = "check " + systest::kDefaultIds + " 0 " + systest::kMatch;
    for (const std::string& command :
         {std::string("window"), std::string("register"), check, std::string("start")}) {
      const std::string answer = host_->Ask(command);
      if (answer.rfind("ok", 0) != 0)
        return Fail(std::string("the status host's ") + command + ": " + answer, error);
    }
    return true;
  }

  bool StartClient(int slot, bool recover, std::string* error) {
    std::vector<std::string> argv = {CONTENTION_CLIENT,
                                     board_path_,
                                     std::to_string(slot),
                                     std::to_string(o_.cycles),
                                     std::to_string(o_.seed * 131 + slot * 7 + ++starts_),
                                     std::to_string(o_.call_bound_ms),
                                     std::to_string(o_.hold_us)};
    if (recover) argv.push_back("recover");
    if (!clients_[slot].StartInheriting(
            argv, ProcessEnvironment(root_.path(), o_, o_.self_kill_every > 0)))
      return Fail(std::string("fork: ") + std::strerror(errno), error);
    return true;
  }

  // Clients that ended: finished, or killed and started again.
  bool Reap(std::string* error) {
    for (int s = 0; s < o_.processes; ++s) {
      if (waiting_[s]) {
        if (std::chrono::steady_clock::now() < held_back_until_) continue;
        waiting_[s] = false;
        ++f_->client_restarts;
        if (!StartClient(s, true, error)) return false;
        continue;
      }
      int status = 0;
      if (!clients_[s].Ended(&status)) continue;
      if (board_->slots[s].done.load() != 0) continue;  // killed on its way out: all ran
      if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
        if (s == held_back_) {
          held_back_ = -1;
          waiting_[s] = true;
          continue;
        }
        ++f_->client_restarts;
        // A client killed inside a call leaves its slot saying so; its successor is not in that
        // call, and the watch must not take the old call's start for its own and kill it again
        // before it has made one (which repeated without end after one hung call).
        board_->slots[s].in_call = 0;
        if (!StartClient(s, true, error)) return false;
        continue;
      }
      return Fail("client " + std::to_string(s) + " ended with " +
                      (WIFEXITED(status) ? "exit code " + std::to_string(WEXITSTATUS(status))
                                         : "signal " + std::to_string(WTERMSIG(status))),
                  error);
    }
    return true;
  }

  bool Finished() const {
    for (int s = 0; s < o_.processes; ++s)
      if (clients_[s].pid() > 0 || board_->slots[s].done.load() == 0) return false;
    return true;
  }

  long Progress() const {
    long sum = 0;
    for (int s = 0; s < o_.processes; ++s) sum += board_->slots[s].cycles_done.load();
    return sum;
  }

  void Thresholds(long count, long total, std::vector<long>* at) {
    std::uniform_int_distribution<long> d(total / 50, std::max(total / 50, total * 49 / 50));
    for (long i = 0; i < count; ++i) at->push_back(d(random_));
    std::sort(at->begin(), at->end());
  }

  // Kills tulmex-devsim and starts it again. A hold of a few microseconds seldom outlives the
  // restart, so a full holder is killed first when one shows within a moment; its successor
  // starts a while after the new host serves, and the hold (the owner in the record) lasts until
  // that successor's release in its name: the other clients meet the restarted driver while the
  // record names the dead holder, the case where the driver must not override it. Not a print
  // holder: the print count it leaves refuses every other full acquire whatever the driver says.
  bool RestartDeviceHost(std::string* error) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    for (bool killed = false; !killed && std::chrono::steady_clock::now() < until;) {
      for (int s = 0; s < o_.processes && !killed; ++s) {
        const Slot& slot = board_->slots[s];
        if (clients_[s].pid() <= 0 || slot.started.load() == 0 || slot.done.load() != 0 ||
            slot.phase.load() != kHolding || slot.plan_light.load() != 0 ||
            slot.plan_class.load() == kPrintClass || slot.hold.load() == 0)
          continue;
        Kill(s);
        killed = true;
        held_back_ = s;
        ++f_->holders_over_restarts;
      }
    }
    devsim_.Kill();
    ++f_->device_host_restarts;
    if (!devsim_.Start(TULMEX_DEVSIM, root_.path(), {}))
      return Fail("tulmex-devsim did not start again", error);
    held_back_until_ = std::chrono::steady_clock::now() + kHoldBack;
    return true;
  }

  // Kills a client that is running its cycles, preferring one in a call or holding the port.
  void KillClient() {
    std::vector<int> busy, any;
    for (int s = 0; s < o_.processes; ++s) {
      const Slot& slot = board_->slots[s];
      if (clients_[s].pid() <= 0 || slot.started.load() == 0 || slot.done.load() != 0) continue;
      any.push_back(s);
      if (slot.in_call.load() != 0 || slot.phase.load() == kHolding) busy.push_back(s);
    }
    const std::vector<int>& from = busy.empty() ? any : busy;
    if (from.empty()) return;
    const int s = from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(random_)];
    Kill(s);
  }

  void Kill(int s) {
    const bool in_call = board_->slots[s].in_call.load() != 0;
    const auto holder =
        static_cast<uint32_t>(__atomic_load_n(lock_word_, __ATOMIC_SEQ_CST)) & kFutexTidMask;
    clients_[s].Signal(SIGKILL);
    ++f_->kills;
    if (in_call) ++f_->kills_in_call;
    if (holder == static_cast<uint32_t>(clients_[s].pid())) ++f_->kills_holding_lock;
  }

  // A call that has not returned long after its bound hung: its process is killed.
  void Watch() {
    const int64_t limit = o_.call_bound_ms * 10 * 1000000;
    for (int s = 0; s < o_.processes; ++s) {
      const Slot& slot = board_->slots[s];
      if (clients_[s].pid() <= 0 || slot.in_call.load() == 0) continue;
      if (NowNs() - slot.call_start_ns.load() < limit) continue;
      ++f_->hung;
      std::fprintf(stderr, "contention: client %d's call did not return in %ld ms\n", s,
                   o_.call_bound_ms * 10);
      Kill(s);
    }
  }

  // The record while the run goes on: the print count is 0 or 1 (one process at a time has the
  // print class), and the owner is free, the monitor's or a code of one of the classes.
  void Sample() {
    std::string error;
    tmx::posix::LookAtSharedRecord(
        root_.path(), sizeof(tmx::MonitorShared),
        [this](const tmx::posix::SharedRecordLook& look) {
          if (look.record == nullptr || !look.in_use) return;
          const auto& r = *static_cast<const tmx::MonitorShared*>(look.record);
          const int owner = r.m_portex.load();
          const int32_t count = r.m_aquirecount.load();
          bool known = owner == OWNER_NONE || owner == OWNER_MONITOR;
          for (int c = 0; c < kClasses; ++c)
            known = known || IsCodeOf(c, static_cast<uint32_t>(owner));
          ++f_->samples;
          if (known && count >= 0 && count <= 1) return;
          if (f_->bad_samples++ == 0)
            f_->first_bad_sample =
                "m_portex " + std::to_string(owner) + " m_aquirecount " + std::to_string(count);
        },
        &error);
  }

  void Collect() {
    double longest_ns = 0;
    for (int s = 0; s < o_.processes; ++s) {
      const Slot& slot = board_->slots[s];
      f_->cycles += slot.cycles_done.load();
      f_->hung += slot.late_calls.load();
      if (static_cast<double>(slot.longest_call_ns.load()) > longest_ns) {
        longest_ns = static_cast<double>(slot.longest_call_ns.load());
        f_->longest_kind = kCallNames[slot.longest_call_kind.load() & 3];
      }
      f_->ungranted_cycles += slot.ungranted_cycles.load();
      f_->kills += slot.self_kills.load();
      f_->kills_in_call += slot.self_kills_in_call.load();
      f_->kills_holding_lock += slot.self_kills_holding_lock.load();
      f_->recoveries += slot.recoveries.load();
      f_->recovery_failures += slot.recovery_failures.load();
      f_->grants += slot.grants.load();
      f_->calls += slot.calls.load();
      f_->refused_releases += slot.refused_releases.load();
      f_->replaced_releases += slot.replaced_releases.load();
      f_->double_grants += slot.double_grants.load();
    }
    if (board_->first_double_grant_taken.load() != 0)
      f_->first_double_grant.assign(
          board_->first_double_grant,
          strnlen(board_->first_double_grant, sizeof board_->first_double_grant));
    f_->longest_ms = longest_ns / 1e6;
  }

  std::string AskSim(const std::string& question) {
    std::string answer, error;
    return tmx::devhost::AskDeviceHost(root_.path(), question, &answer, &error) ? answer
                                                                                : "(" + error + ")";
  }

  // After the last client: the marks, the record with the status host still there, and the
  // monitor polling again.
  bool End(std::string* error) {
    f_->witness_report = AskSim("witness");
    std::string holders;
    for (int s = 0; s < o_.processes; ++s)
      if (board_->slots[s].hold.load() != 0)
        holders += (holders.empty() ? "" : ",") + std::to_string(s);
    if (holders.empty()) holders = "-";

    int owner = -1;
    int32_t count = -1;
    std::string look_error;
    tmx::posix::LookAtSharedRecord(
        root_.path(), sizeof(tmx::MonitorShared),
        [&](const tmx::posix::SharedRecordLook& look) {
          if (look.record == nullptr) return;
          const auto& r = *static_cast<const tmx::MonitorShared*>(look.record);
          owner = r.m_portex.load();
          count = r.m_aquirecount.load();
        },
        &look_error);
    const std::string driver = o_.winver == "vista" ? AskSim("owner") : "NOT";
    f_->end_state = "m_portex " + std::to_string(owner) + " m_aquirecount " +
                    std::to_string(count) + " driver " + driver + " slots marked holding " +
                    holders;
    // A free port with the status host's window registered is the monitor's. The driver says so
    // too, unless the last device host started after the last release that could tell it (the
    // clients ran on while it started): then it knows no owner and leaves the record in charge.
    const bool driver_agrees =
        driver == "NOT" || (driver == "unknown" && f_->device_host_restarts > 0);
    f_->consistent = owner == OWNER_MONITOR && count == 0 && driver_agrees && holders == "-" &&
                     f_->recovery_failures == 0 && f_->bad_samples == 0;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!f_->polls_after && std::chrono::steady_clock::now() < deadline) {
      f_->polls_after = host_->Ask("posted").find("1008/") != std::string::npos;
      if (!f_->polls_after) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The polling thread is stopped before the host ends, as a status host ends its monitoring.
    if (host_->Ask("stop") != "ok 0") return Fail("the status host's stopThread failed", error);
    host_->WriteLine("exit");
    if (host_->Finish() != 0) return Fail("the status host did not end well", error);
    if (devsim_.Stop() != 0) return Fail("tulmex-devsim did not end well", error);
    return true;
  }

  Options o_;
  std::mt19937_64 random_;
  Figures* f_ = nullptr;
  systest::TempFolder root_;
  systest::DevsimProcess devsim_;
  std::unique_ptr<Child> host_;
  std::string board_path_;
  Board* board_ = nullptr;
  const void* record_ = nullptr;
  size_t record_size_ = 0;
  const int* lock_word_ = nullptr;
  // The clients, reaped by Reap; a slot whose client has ended has no process.
  Child clients_[kMaxSlots];
  long starts_ = 0;
  std::vector<long> kill_at_, host_kill_at_, device_host_kill_at_;
  size_t next_kill_ = 0, next_host_kill_ = 0, next_device_host_kill_ = 0;
  // The slot of the holder killed before the last device host restart (-1: none); once reaped,
  // it waits until held_back_until_ before its successor starts.
  static constexpr std::chrono::milliseconds kHoldBack{30};
  int held_back_ = -1;
  bool waiting_[kMaxSlots] = {};
  std::chrono::steady_clock::time_point held_back_until_;
};

std::string Ms(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", ms);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const int parsed = Parse(argc, argv, &o);
  if (parsed != 0) return parsed < 0 ? 0 : parsed;
  signal(SIGPIPE, SIG_IGN);

  Figures f;
  std::string error;
  Run run(o);
  const bool ran = run.Go(&f, &error);
  if (!ran) std::fprintf(stderr, "contention_stress: the run failed: %s\n", error.c_str());

  const long expected = o.processes * o.cycles;
  struct Line {
    std::string figure, value, bound;
    bool ok;
  };
  const std::vector<Line> lines = {
      {"cycles run", std::to_string(f.cycles), "-", ran && f.cycles == expected},
      {"double grants", std::to_string(f.double_grants), "0", ran && f.double_grants == 0},
      {"calls that hung", std::to_string(f.hung), "0", ran && f.hung == 0},
      {"releases refused to their holders", std::to_string(f.refused_releases), "0",
       ran && f.refused_releases == 0},
      {"longest call", Ms(f.longest_ms), "< " + std::to_string(o.call_bound_ms) + " ms",
       ran && f.longest_ms < static_cast<double>(o.call_bound_ms)},
      {"kills (in a call / holding the lock)",
       std::to_string(f.kills) + " (" + std::to_string(f.kills_in_call) + " / " +
           std::to_string(f.kills_holding_lock) + ")",
       "-", ran},
      {"recoveries of killed holders", std::to_string(f.recoveries), "-",
       ran && f.recovery_failures == 0},
      {"record consistent at the end", f.consistent ? "yes" : "no", "yes", ran && f.consistent},
      {"status monitor polls after the run", f.polls_after ? "yes" : "no", "yes",
       ran && f.polls_after},
      {"status host restarts", std::to_string(f.host_restarts), "-", ran},
      {"device host restarts (over a killed holder)",
       std::to_string(f.device_host_restarts) + " (" + std::to_string(f.holders_over_restarts) +
           ")",
       o.device_host_kills > 0 ? ">= 1" : "-",
       ran && (o.device_host_kills == 0 || f.device_host_restarts >= 1)},
  };
  bool all = true;
  for (const Line& l : lines) all = all && l.ok;
  if (o.figures) {
    for (const Line& l : lines)
      std::printf("contention\t%s\t%s\t%s\t%s\n", l.figure.c_str(), l.value.c_str(),
                  l.bound.c_str(), l.ok ? "OK" : "FAIL");
  } else {
    for (const Line& l : lines)
      std::printf("%-40s %-24s %-12s %s\n", l.figure.c_str(), l.value.c_str(), l.bound.c_str(),
                  l.ok ? "OK" : "FAIL");
  }
  std::fprintf(
      stderr,
      "contention: %ld processes x %ld cycles (%s) in %.1f s: %ld calls, %ld grants, "
      "%ld cycles never granted, longest call %s, %ld client restarts, %ld refused "
      "releases, %ld releases of replaced light-weight owners, %ld record samples (%ld "
      "off%s%s)%s%s; witness: %s; at the end: %s\n",
      o.processes, o.cycles, o.winver.c_str(), f.seconds, f.calls, f.grants, f.ungranted_cycles,
      f.longest_kind.c_str(), f.client_restarts, f.refused_releases, f.replaced_releases, f.samples,
      f.bad_samples, f.bad_samples > 0 ? ", first: " : "", f.first_bad_sample.c_str(),
      f.first_double_grant.empty() ? "" : "; first double grant: ", f.first_double_grant.c_str(),
      f.witness_report.c_str(), f.end_state.c_str());
  return all ? 0 : 1;
}
