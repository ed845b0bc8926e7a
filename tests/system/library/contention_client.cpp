// A client process of the contention stress run (contention_stress.cpp), linked against
// libtulmex.so: it runs its slot's cycles of random acquire and release, telling the witness of
// the simulator (sim/witness.h) when it believes it holds the port, and keeps its counts on the
// board (contention_board.h).
//
//   tulmex_contention_client BOARD SLOT CYCLES SEED CALL_BOUND_MS HOLD_US [recover]
//
// One cycle: reserve an owner class that no other slot has reserved, pick the full calls
// (PortAcquire/PortRelease) or the light-weight ones (PortAcquire16/PortRelease16) and one of the
// class's codes, acquire; when granted, tell the witness "enter", hold for up to HOLD_US
// microseconds, tell it "leave" and release with the same calls and code; give the class back.
// Where the library keeps the owner in the port contention driver, every full call refreshes
// the owner from the driver first and so replaces a light-weight owner, which the driver does
// not know: the witness sees those queries at the driver and counts such a holder out.
//
// With "recover" the slot's previous process was killed: before its cycles this one waits until
// the witness has seen the previous process's hold end, then clears what that process left in
// the shared record under its reserved class, in the documented way: the release in the owner's
// name (PortRelease16 for a light-weight code, PortRelease for the owner the record or the driver
// shows), and, for a print acquire count that the dead process left without its owner (it was
// killed inside PortAcquire between the count step and the refusal), PollStart, the contract's
// own reset of the count: a release would free the port of whoever holds it. Each cleared slot
// counts as a recovery.
//
// The environment setting CONTENTION_SELF_KILL_EVERY=N (test-only, read here, not by the library)
// arms, before one call in N on average, a second thread that sends SIGKILL to this process after
// a random delay of up to twice the mean call time: the kill lands inside a call, and often while
// the calling thread holds the arbitration lock, which the thread looks at just before the kill.
//
// Exit codes: 0 every cycle ran; 1 the run could not be made (no board, no device host, no
// witness); 2 bad usage. Errors go to stderr as one line.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "core/shared_state.h"
#include "devhost/wire.h"
#include "sim/witness.h"
#include "tests/support/devhost_raw.h"
#include "tests/system/library/contention_board.h"
#include "tulmex/tulmex.h"

namespace {

using namespace systest::contention;

constexpr uint32_t kOpenExisting = 3;
constexpr uint32_t kAnswerRoom = 512;
constexpr int kRecoveryRounds = 5;
// Attempts of one cycle to be granted the port.
constexpr int kAttempts = 2000;
// A code that no client uses.
constexpr uint8_t kBarrierCode = 0xFE;

int Fail(const std::string& why) {
  std::fprintf(stderr, "tulmex_contention_client: %s\n", why.c_str());
  return 1;
}

void* MapFile(const std::string& path, size_t size, bool writable) {
  const int fd = open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return nullptr;
  void* p = mmap(nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  return p == MAP_FAILED ? nullptr : p;
}

// The simulator, on a connection of this process's own: the witness's handle lives on it, so the
// host closes it when this process ends, however it ends.
class Simulator {
 public:
  explicit Simulator(const std::string& root) : raw_(root + "/" + tmx::wire::kSocketName) {}

  bool Open(std::string* error) {
    if (!raw_.connected()) {
      *error = "no device host serves the runtime folder";
      return false;
    }
    tmx::wire::Writer hello(Next(), tmx::wire::kHello);
    hello.U32(tmx::wire::kVersion).U32(static_cast<uint32_t>(getpid()));
    systest::Frame answer;
    if (!raw_.Call(hello, &answer)) {
      *error = "the device host does not answer";
      return false;
    }
    tmx::wire::Writer open(Next(), tmx::wire::kOpen);
    open.Text(tmx::devhost::kWitnessDevice)
        .U32(tmx::devhost::kGenericRead | tmx::devhost::kGenericWrite)
        .U32(tmx::devhost::kFileShareRead | tmx::devhost::kFileShareWrite)
        .U32(kOpenExisting)
        .U32(0);
    if (!raw_.Call(open, &answer)) {
      *error = "the device host does not answer";
      return false;
    }
    tmx::wire::Reader r = answer.Fields();
    const uint32_t ok = r.U32();
    const uint32_t code = r.U32();
    witness_ = r.U32();
    if (ok != 1) {
      *error = "the simulator has no witness " + std::string(tmx::devhost::kWitnessDevice) +
               " (error " + std::to_string(code) + ")";
      return false;
    }
    return true;
  }

  // The witness's answer to a request; "" when there is none.
  std::string Witness(const std::string& request) {
    tmx::wire::Writer control(Next(), tmx::wire::kControl);
    control.U32(witness_).U32(tmx::sim::kIoctlWitness).Text(request).U32(kAnswerRoom);
    systest::Frame answer;
    if (!raw_.Call(control, &answer)) return "";
    tmx::wire::Reader r = answer.Fields();
    if (r.U32() != 1) return "";
    (void)r.U32();
    (void)r.U32();
    return r.Text();
  }

  // The owner name the port contention driver has recorded; "" when there is none.
  std::string DriverOwner() {
    tmx::wire::Writer ask(Next(), tmx::wire::kAsk);
    ask.Text("owner");
    systest::Frame answer;
    if (!raw_.Call(ask, &answer)) return "";
    tmx::wire::Reader r = answer.Fields();
    if (r.U32() != 1) return "";
    (void)r.U32();
    return r.Text();
  }

 private:
  uint32_t Next() { return ++id_; }
  systest::RawClient raw_;
  uint32_t witness_ = 0;
  uint32_t id_ = 0;
};

// Whether the witness's report lists a holder of process `pid` (or cannot be read).
bool WitnessLists(const std::string& report, long pid) {
  std::istringstream in(report);
  std::string word, holders;
  while (in >> word)
    if (word == "holders" && (in >> holders)) break;
  if (holders.empty()) return true;
  const std::string prefix = std::to_string(pid) + ":";
  std::istringstream list(holders);
  std::string holder;
  while (std::getline(list, holder, ','))
    if (holder.rfind(prefix, 0) == 0) return true;
  return false;
}

// Whether TULMEX_WINVER names a release on which the library keeps the owner in the port
// contention driver (major version 6 and later of the NT family; vista when unset).
bool DriverRelease() {
  const char* winver = std::getenv("TULMEX_WINVER");
  if (winver == nullptr || *winver == '\0') return true;
  const std::string w = winver;
  return w == "vista" || w == "7" || w.rfind("2.6.", 0) == 0 || w.rfind("2.7.", 0) == 0;
}

struct Plan {
  int owner_class;
  bool light;
  uint8_t code;
};

class Client {
 public:
  Client(Board* board, int slot, const tmx::MonitorShared* record, const void* lock_word,
         Simulator* sim, uint64_t seed, int64_t bound_ns, int hold_us)
      : board_(board),
        slot_(board->slots[slot]),
        index_(slot),
        record_(record),
        lock_word_(static_cast<const int*>(lock_word)),
        sim_(sim),
        random_(seed),
        bound_ns_(bound_ns),
        hold_us_(hold_us),
        driver_(Is64BitSupport() != 0 || DriverRelease()) {}

  ~Client() {
    stopping_ = true;
    if (killer_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        ending_ = true;
      }
      armed_cv_.notify_all();
      killer_.join();
    }
  }

  void StartSelfKills(long every) {
    self_kill_every_ = every;
    if (every > 0) killer_ = std::thread([this] { KillWhenArmed(); });
  }

  // The class this slot has reserved; -1 for none.
  int Reserved() const {
    for (int c = 0; c < kClasses; ++c)
      if (board_->class_holder[c].load() == index_ + 1) return c;
    return -1;
  }

  bool Recover(long previous_pid) {
    const int c = Reserved();
    if (c < 0) return true;
    slot_.phase = kRecovering;
    // The previous process's hold ends in the witness when the host has closed its connection.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (WitnessLists(sim_->Witness("report"), previous_pid)) {
      if (std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "tulmex_contention_client: the witness still lists process %ld\n",
                     previous_pid);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    bool acted = false;
    for (int round = 0; round < kRecoveryRounds; ++round) {
      const uint8_t owner = record_->m_portex.load();
      const int32_t count = record_->m_aquirecount.load();
      const bool named =
          driver_ && sim_->DriverOwner() == std::string(kOwnerClasses[c].driver_name);
      if (IsCodeOf(c, owner)) {
        int32_t result = 0;
        if (slot_.plan_light.load() != 0 && slot_.plan_class.load() == c) {
          PortRelease16(&owner, &result);
        } else {
          result = PortRelease(owner);
        }
        acted = true;
        (void)result;  // looked at through the record in the next round
      } else if (named) {
        (void)PortRelease(kOwnerClasses[c].codes[0]);
        acted = true;
      } else if (c == kPrintClass && count > 0) {
        (void)PollStart();
        acted = true;
      } else {
        if (acted) ++slot_.recoveries;
        board_->class_holder[c].store(0);
        slot_.phase = kIdle;
        return true;
      }
    }
    ++slot_.recovery_failures;
    board_->class_holder[c].store(0);
    slot_.phase = kIdle;
    return true;
  }

  void Run(long cycles) {
    slot_.started = 1;
    while (slot_.cycles_done.load() < cycles) {
      Cycle();
      ++slot_.cycles_done;
    }
  }

 private:
  Plan Reserve() {
    for (;;) {
      int free[kClasses];
      int n = 0;
      for (int c = 0; c < kClasses; ++c)
        if (board_->class_holder[c].load() == 0) free[n++] = c;
      if (n == 0) {
        sched_yield();
        continue;
      }
      Plan plan;
      plan.owner_class = free[Uniform(0, n - 1)];
      plan.light = Uniform(0, 1) == 1;
      const OwnerClass& oc = kOwnerClasses[plan.owner_class];
      plan.code = oc.codes[Uniform(0, oc.code_count - 1)];
      slot_.plan_class = plan.owner_class;
      slot_.plan_light = plan.light ? 1 : 0;
      slot_.plan_code = plan.code;
      int32_t none = 0;
      if (board_->class_holder[plan.owner_class].compare_exchange_strong(none, index_ + 1))
        return plan;
    }
  }

  void Cycle() {
    const Plan p = Reserve();
    slot_.phase = kAcquiring;
    bool granted = false;
    // Under contention most attempts are refused: the cycle tries again a moment later.
    for (int attempt = 0; attempt < kAttempts && !granted; ++attempt) {
      if (attempt > 0) Pause();
      int32_t result = 0;
      if (p.light) {
        Call(kAcquire16, [&] { PortAcquire16(&p.code, &result); });
      } else {
        Call(kAcquire, [&] { result = PortAcquire(p.code); });
      }
      granted = result == 1;
    }
    if (granted) {
      slot_.phase = kHolding;
      ++slot_.grants;
      Enter(p);
      Hold();
      sim_->Witness("leave");
      slot_.phase = kReleasing;
      int32_t released = 0;
      if (p.light) {
        Call(kRelease16, [&] { PortRelease16(&p.code, &released); });
      } else {
        Call(kRelease, [&] { released = PortRelease(p.code); });
      }
      // A light-weight owner that a full call replaced on the driver path holds the port no
      // longer, and its release is refused as the contract has it.
      if (released != 1 && !(p.light && driver_)) {
        // The first one of this process is told: what the record then held.
        if (slot_.refused_releases++ == 0)
          std::fprintf(stderr,
                       "tulmex_contention_client: slot %d: the release of %u (%s) was refused; "
                       "m_portex %u, m_aquirecount %d\n",
                       index_, p.code, p.light ? "light-weight" : "full",
                       static_cast<unsigned>(record_->m_portex.load()),
                       record_->m_aquirecount.load());
      } else if (released != 1) {
        ++slot_.replaced_releases;
      }
    } else {
      ++slot_.ungranted_cycles;
    }
    slot_.phase = kIdle;
    board_->class_holder[p.owner_class].store(0);
  }

  // Tells the witness that this process holds the port. A light-weight grant on the driver path
  // may already be gone: a full call that queried the driver between the grant and the enter has
  // replaced it. So it enters as pending, lets every arbitration call that runs now end (a
  // light-weight release of a code nobody uses takes the arbitration lock and changes nothing),
  // and confirms only when its owner is still in the record; the witness has seen every later
  // query.
  void Enter(const Plan& p) {
    const std::string enter = "enter " + std::to_string(getpid()) + " " +
                              std::to_string(kOwnerClasses[p.owner_class].number) +
                              (p.light ? " light" : " full");
    const bool pending = p.light && driver_;
    std::string answer = sim_->Witness(enter + (pending ? " pending" : ""));
    if (pending) {
      const uint8_t nobody = kBarrierCode;
      int32_t ignored = 0;
      PortRelease16(&nobody, &ignored);
      if (record_->m_portex.load() == p.code) answer = sim_->Witness("confirm");
    }
    if (answer == "overlap") ++slot_.witness_overlaps;
  }

  void Pause() {
    const timespec pause{0, 1000L * Uniform(1, 50)};
    nanosleep(&pause, nullptr);
  }

  void Hold() {
    const int64_t until = NowNs() + 1000LL * Uniform(0, hold_us_);
    while (NowNs() < until) {
    }
  }

  template <typename F>
  void Call(CallKind kind, F f) {
    if (self_kill_every_ > 0 && Uniform(1, static_cast<int>(self_kill_every_)) == 1) Arm();
    const int64_t start = NowNs();
    slot_.call_start_ns = start;
    slot_.in_call = 1;
    f();
    slot_.in_call = 0;
    const int64_t took = NowNs() - start;
    ++slot_.calls;
    if (took > slot_.longest_call_ns.load()) slot_.longest_call_kind = kind;
    RaiseTo(slot_.longest_call_ns, took);
    if (took > bound_ns_) ++slot_.late_calls;
    mean_ns_ = mean_ns_ == 0 ? took : (mean_ns_ * 15 + took) / 16;
  }

  void Arm() {
    const int64_t delay = mean_ns_ <= 0 ? 0 : static_cast<int64_t>(random_() % (2 * mean_ns_));
    {
      std::lock_guard<std::mutex> lock(mu_);
      kill_at_ns_ = NowNs() + delay;
    }
    armed_cv_.notify_all();
  }

  void KillWhenArmed() {
    int64_t at = 0;
    {
      std::unique_lock<std::mutex> lock(mu_);
      armed_cv_.wait(lock, [this] { return ending_ || kill_at_ns_ != 0; });
      if (ending_) return;
      at = kill_at_ns_;
    }
    while (NowNs() < at) {
      if (stopping_.load()) return;
    }
    const bool in_call = slot_.in_call.load() != 0;
    const auto holder =
        static_cast<uint32_t>(__atomic_load_n(lock_word_, __ATOMIC_SEQ_CST)) & kFutexTidMask;
    ++slot_.self_kills;
    if (in_call) ++slot_.self_kills_in_call;
    if (holder == static_cast<uint32_t>(getpid())) ++slot_.self_kills_holding_lock;
    kill(getpid(), SIGKILL);
  }

  int Uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  Board* board_;
  Slot& slot_;
  int index_;
  const tmx::MonitorShared* record_;
  const int* lock_word_;
  Simulator* sim_;
  std::mt19937_64 random_;
  int64_t bound_ns_;
  int hold_us_;
  bool driver_;
  int64_t mean_ns_ = 0;
  long self_kill_every_ = 0;
  std::thread killer_;
  std::mutex mu_;
  std::condition_variable armed_cv_;
  int64_t kill_at_ns_ = 0;
  bool ending_ = false;
  std::atomic<bool> stopping_{false};
};

bool Number(const char* text, long low, long high, long* value) {
  char* end = nullptr;
  errno = 0;
  *value = std::strtol(text, &end, 10);
  return end != text && *end == '\0' && errno == 0 && *value >= low && *value <= high;
}

}  // namespace

int main(int argc, char** argv) {
  long slot = 0, cycles = 0, seed = 0, bound_ms = 0, hold_us = 0;
  const bool recover = argc == 8 && std::strcmp(argv[7], "recover") == 0;
  if ((argc != 7 && !recover) || !Number(argv[2], 0, kMaxSlots - 1, &slot) ||
      !Number(argv[3], 0, 100000000, &cycles) || !Number(argv[4], 0, LONG_MAX, &seed) ||
      !Number(argv[5], 1, 3600000, &bound_ms) || !Number(argv[6], 0, 1000000, &hold_us)) {
    std::fprintf(stderr,
                 "usage: tulmex_contention_client BOARD SLOT CYCLES SEED CALL_BOUND_MS HOLD_US "
                 "[recover]\n");
    return 2;
  }
  const char* root = std::getenv("TULMEX_ROOT");
  if (root == nullptr) return Fail("TULMEX_ROOT is not set");
  auto* board = static_cast<Board*>(MapFile(argv[1], sizeof(Board), true));
  if (board == nullptr) return Fail(std::string(argv[1]) + ": cannot map the board");
  const size_t lock_at = LockOffset(sizeof(tmx::MonitorShared));
  const void* record = MapFile(std::string(root) + "/shared.rec", lock_at + sizeof(int), false);
  if (record == nullptr) return Fail("the library's shared record cannot be mapped");
  Simulator sim(root);
  std::string error;
  if (!sim.Open(&error)) return Fail(error);

  Slot& mine = board->slots[slot];
  const long previous = mine.pid.exchange(static_cast<int32_t>(getpid()));
  Client client(board, static_cast<int>(slot), static_cast<const tmx::MonitorShared*>(record),
                static_cast<const char*>(record) + lock_at, &sim,
                static_cast<uint64_t>(seed) * 7919 + static_cast<uint64_t>(getpid()),
                bound_ms * 1000000, static_cast<int>(hold_us));
  if (recover && !client.Recover(previous)) return Fail("the previous process's hold never ended");
  long every = 0;
  if (const char* e = std::getenv("CONTENTION_SELF_KILL_EVERY"); e != nullptr && *e != '\0') {
    if (!Number(e, 0, 100000000, &every)) {
      std::fprintf(stderr, "tulmex_contention_client: CONTENTION_SELF_KILL_EVERY=%s is no count\n",
                   e);
      return 2;
    }
  }
  client.StartSelfKills(every);
  client.Run(cycles);
  mine.done = 1;
  return 0;
}
