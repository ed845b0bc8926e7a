// A client process of the contention stress run (contention_stress.cpp), linked against
// libtulmex.so: it runs its slot's cycles of random acquire and release, marks on the board
// (contention_board.h) the holds it believes it has and judges them against the other slots'
// marks, and keeps its counts there.
//
//   tulmex_contention_client BOARD SLOT CYCLES SEED CALL_BOUND_MS HOLD_US [recover]
//
// One cycle: reserve an owner class that no other slot has reserved, pick the full calls
// (PortAcquire/PortRelease) or the light-weight ones (PortAcquire16/PortRelease16) and one of the
// class's codes, acquire; when granted, mark the hold and look at the other marks, hold for up to
// HOLD_US microseconds, clear the mark and release with the same calls and code; give the class
// back. Where the library keeps the owner in the port contention driver, every full call that
// the driver answers refreshes the owner from it and so replaces a light-weight owner, which the
// driver does not know: the simulator's witness keeps when the driver last answered a query, in
// the runtime folder's clock file, and a light-weight hold older than that counts as ended.
//
// The device host may be killed and started again at any moment: the client needs it for
// nothing but the library's own calls and, in a recovery, the driver's owner.
//
// With "recover" the slot's previous process was killed: before its cycles this one ends the
// hold that process had marked, then clears what it left in the shared record under its reserved
// class, in the documented way: the release in the owner's name (PortRelease16 for a
// light-weight code, PortRelease for the owner the record or the driver shows), and, for a print
// acquire count that the dead process left without its owner (it was killed inside PortAcquire
// between the count step and the refusal), PollStart, the contract's own reset of the count: a
// release would free the port of whoever holds it. Each cleared slot counts as a recovery.
//
// The environment setting CONTENTION_SELF_KILL_EVERY=N (test-only, read here, not by the library)
// arms, before one call in N on average, a second thread that sends SIGKILL to this process after
// a random delay of up to twice the mean call time: the kill lands inside a call, and often while
// the calling thread holds the arbitration lock, which the thread looks at just before the kill.
//
// Exit codes: 0 every cycle ran; 1 the run could not be made (no board, no shared record, no
// witness clock); 2 bad usage. Errors go to stderr as one line.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>

#include "core/shared_state.h"
#include "devhost/device_host.h"
#include "sim/witness.h"
#include "tests/system/library/contention_board.h"
#include "tulmex/tulmex.h"

namespace {

using namespace systest::contention;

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

// The owner name the port contention driver has recorded; "" when no device host answers.
std::string DriverOwner(const std::string& root) {
  std::string answer, error;
  return tmx::devhost::AskDeviceHost(root, "owner", &answer, &error) ? answer : "";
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
         const tmx::sim::WitnessClock* clock, std::string root, uint64_t seed, int64_t bound_ns,
         int hold_us)
      : board_(board),
        slot_(board->slots[slot]),
        index_(slot),
        record_(record),
        lock_word_(static_cast<const int*>(lock_word)),
        clock_(clock),
        root_(std::move(root)),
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

  void Recover() {
    const int c = Reserved();
    if (c < 0) {
      slot_.hold = 0;  // a predecessor marks a hold only with its class reserved
      return;
    }
    slot_.phase = kRecovering;
    bool acted = false;
    for (int round = 0; round < kRecoveryRounds; ++round) {
      const uint8_t owner = record_->m_portex.load();
      const int32_t count = record_->m_aquirecount.load();
      const bool named = driver_ && DriverOwner(root_) == std::string(kOwnerClasses[c].driver_name);
      // The previous process's hold, if it had one, lasts until the release in its name; its mark
      // goes just before, as a live holder's does.
      slot_.hold = 0;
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
        return;
      }
    }
    ++slot_.recovery_failures;
    board_->class_holder[c].store(0);
    slot_.phase = kIdle;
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
      slot_.hold = 0;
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

  // Marks the hold on the board and judges it against the other slots' marks. A light-weight
  // grant on the driver path may already be gone: a full call whose query the driver answered
  // between the grant and now has replaced it. So the hold's time is taken first, every
  // arbitration call that runs then is let end (a light-weight release of a code nobody uses
  // takes the arbitration lock and changes nothing), and the hold is marked only when its owner
  // is still in the record: any later query reached the driver after the hold's time.
  void Enter(const Plan& p) {
    const int64_t since = NowNs();
    if (p.light && driver_) {
      const uint8_t nobody = kBarrierCode;
      int32_t ignored = 0;
      PortRelease16(&nobody, &ignored);
      if (record_->m_portex.load() != p.code) return;
    }
    const int64_t mine = HoldMark(since, p.light, p.owner_class);
    slot_.hold = mine;
    // Two holds marked at once: the later of the two marks sees the earlier one.
    for (int s = 0; s < kMaxSlots; ++s) {
      if (s == index_) continue;
      const int64_t other = board_->slots[s].hold.load();
      const int64_t last_query = clock_->last_query_ns.load();
      if (!HoldStands(other, last_query) || !HoldStands(mine, last_query)) continue;
      ++slot_.double_grants;
      if (board_->first_double_grant_taken.exchange(1) == 0)
        std::snprintf(board_->first_double_grant, sizeof board_->first_double_grant,
                      "slot %d %u %s over slot %d %u %s", index_,
                      kOwnerClasses[p.owner_class].number, p.light ? "light" : "full", s,
                      kOwnerClasses[HoldClass(other)].number, HoldLight(other) ? "light" : "full");
    }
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
  const tmx::sim::WitnessClock* clock_;
  std::string root_;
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
  const void* clock = MapFile(std::string(root) + "/" + tmx::sim::kWitnessClockFile,
                              sizeof(tmx::sim::WitnessClock), false);
  if (clock == nullptr) return Fail("the witness's clock cannot be mapped");

  Slot& mine = board->slots[slot];
  mine.pid = static_cast<int32_t>(getpid());
  Client client(board, static_cast<int>(slot), static_cast<const tmx::MonitorShared*>(record),
                static_cast<const char*>(record) + lock_at,
                static_cast<const tmx::sim::WitnessClock*>(clock), root,
                static_cast<uint64_t>(seed) * 7919 + static_cast<uint64_t>(getpid()),
                bound_ms * 1000000, static_cast<int>(hold_us));
  if (recover) client.Recover();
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
