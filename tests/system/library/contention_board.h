// The board of the contention stress run (contention_stress.cpp, contention_client.cpp): a file
// that the stress program makes and every client maps, outside the library. The clients reserve
// their owner classes on it, mark there the holds they believe they have, and keep their counts
// and their state there, so that all of it survives a client that is killed and a device host
// that is killed; the stress program reads it to know what a client was doing when it killed it.
//
// Double grants are judged on the board: a client that was granted the port marks "class C since
// T" before it uses the port and clears the mark just before it releases, and, once marked, looks
// at every other slot's mark. Any other mark is a double grant (each class belongs to one slot
// at a time), but for a light-weight hold that a driver query has ended since it began (the
// witness's clock, sim/witness.h). The mark of a client that was killed holding stays until its
// successor clears it, just before the release in its name: the port stays held until then.
#ifndef TULMEX_TESTS_SYSTEM_CONTENTION_BOARD_H
#define TULMEX_TESTS_SYSTEM_CONTENTION_BOARD_H

#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace systest::contention {

constexpr int kMaxSlots = 8;
constexpr int kClasses = 8;

// An owner class: its number (the owner code it stands for), the codes a client may pass for it
// (the aliases 1 and 2 stand for print and scan; the light-weight calls keep them as they are), and
// the name the port contention driver knows it by.
struct OwnerClass {
  uint8_t number;
  uint8_t codes[2];
  int code_count;
  const char* driver_name;
};
constexpr OwnerClass kOwnerClasses[kClasses] = {
    {16, {16, 1}, 2, "PRINT"}, {32, {32, 2}, 2, "SCAN"},   {33, {33, 0}, 1, "WIA"},
    {80, {80, 0}, 1, "FAXTO"}, {81, {81, 0}, 1, "FAXSM"},  {119, {119, 0}, 1, "SMART"},
    {128, {128, 0}, 1, "RCP"}, {153, {153, 0}, 1, "INST"},
};
constexpr int kPrintClass = 0;

inline bool IsCodeOf(int owner_class, uint32_t code) {
  const OwnerClass& c = kOwnerClasses[owner_class];
  for (int i = 0; i < c.code_count; ++i)
    if (c.codes[i] == code) return true;
  return false;
}

// The calls a client makes, for the longest.
enum CallKind : int32_t { kAcquire = 0, kRelease = 1, kAcquire16 = 2, kRelease16 = 3 };
constexpr const char* kCallNames[] = {"PortAcquire", "PortRelease", "PortAcquire16",
                                      "PortRelease16"};

// What a client is doing; written before the step it names begins.
enum Phase : int32_t { kIdle = 0, kAcquiring = 1, kHolding = 2, kReleasing = 3, kRecovering = 4 };

struct Slot {
  std::atomic<int32_t> pid;
  // The cycle's plan, written before its class is reserved.
  std::atomic<int32_t> plan_class, plan_light, plan_code;
  std::atomic<int32_t> phase;
  std::atomic<int32_t> in_call;        // an export call runs
  std::atomic<int64_t> call_start_ns;  // when it began (CLOCK_MONOTONIC)
  std::atomic<int32_t> done;           // every cycle ran; the client ends
  std::atomic<int32_t> started;        // the client runs its cycles (recovery is over)
  std::atomic<int64_t> cycles_done, calls, grants, refused_releases, replaced_releases;
  std::atomic<int64_t> late_calls, longest_call_ns, ungranted_cycles;
  std::atomic<int32_t> longest_call_kind;
  std::atomic<int64_t> hold;           // the hold this slot believes it has (HoldMark), or 0
  std::atomic<int64_t> double_grants;  // other holds seen while marked
  std::atomic<int64_t> self_kills, self_kills_in_call, self_kills_holding_lock;
  std::atomic<int64_t> recoveries, recovery_failures;
};

struct Board {
  std::atomic<int32_t> class_holder[kClasses];  // the slot + 1 that reserved the class, or 0
  Slot slots[kMaxSlots];
  std::atomic<int32_t> first_double_grant_taken;  // the first judge to see one writes it
  char first_double_grant[160];
};

// A hold's mark: the time it began (CLOCK_MONOTONIC ns), whether it is light-weight, its class.
inline int64_t HoldMark(int64_t since_ns, bool light, int owner_class) {
  return since_ns << 4 | (light ? 8 : 0) | owner_class;
}
inline int64_t HoldSince(int64_t mark) { return mark >> 4; }
inline bool HoldLight(int64_t mark) { return (mark & 8) != 0; }
inline int HoldClass(int64_t mark) { return static_cast<int>(mark & 7); }
static_assert(kClasses <= 8, "a hold's class takes three bits");
// Whether the hold of `mark` is still the port's, given the last driver query the witness saw.
inline bool HoldStands(int64_t mark, int64_t last_query_ns) {
  return mark != 0 && !(HoldLight(mark) && last_query_ns >= HoldSince(mark));
}
static_assert(std::atomic<int64_t>::is_always_lock_free, "the board is shared by processes");

inline int64_t NowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

inline void RaiseTo(std::atomic<int64_t>& most, int64_t value) {
  int64_t seen = most.load();
  while (value > seen && !most.compare_exchange_weak(seen, value)) {
  }
}

// The arbitration lock lies in the shared record's mapping at the first 64-byte boundary behind
// the record (platform/posix/shared_record.cpp); a robust mutex's first word holds the thread id
// of its holder in its low 30 bits.
inline size_t LockOffset(size_t record_size) { return (record_size + 63) / 64 * 64; }
constexpr uint32_t kFutexTidMask = 0x3fffffff;

}  // namespace systest::contention

#endif  // TULMEX_TESTS_SYSTEM_CONTENTION_BOARD_H
