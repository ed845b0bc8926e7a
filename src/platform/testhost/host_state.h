// The state of the test host, shared by the files that implement its calls.
#ifndef TULMEX_PLATFORM_TESTHOST_HOST_STATE_H
#define TULMEX_PLATFORM_TESTHOST_HOST_STATE_H

#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "devhost/machine.h"
#include "platform/testhost/testhost.h"

namespace tmx::testhost {

struct Fault {
  int nth;  // 1-based call number at which the failure starts
  DWORD error;
  bool from_on;
};

struct Host {
  std::mutex mu;
  void (*process_start)() = nullptr;  // see SetProcessStart
  std::vector<Call> calls;
  std::map<std::string, int> counts;  // calls made since the fault was armed
  std::map<std::string, Fault> faults;
  int failures_dealt = 0;
  std::vector<std::string> debug;
  std::vector<DWORD> sleeps;
  uint64_t now = 0;
  std::function<void(DWORD)> sleep_hook;
  uint32_t platform_id = VER_PLATFORM_WIN32_NT, major = 6, minor = 0;
  bool extended = true;
  Wow64 wow64 = Wow64::kNo;

  // The devices and the service manager of the machine the test runs on.
  std::unique_ptr<devhost::Machine> machine = std::make_unique<devhost::Machine>();
  // The arbitration lock, and the thread that holds it (taking it twice is a fault of the code).
  std::mutex arbitration;
  std::thread::id arbitration_holder;
  // No service manager on this system (OpenSCManagerA fails as on Linux without a device host).
  bool no_manager = false;

  // Events, by handle number: manual reset or not, signalled or not.
  struct Event {
    bool manual, signalled;
  };
  std::map<uint32_t, Event> events;
  uint32_t next_event = 1;
  // Overlapped transfers that were started, by their record.
  struct Transfer {
    uint32_t device;
    uint32_t event;
    std::thread::id thread;
    bool pending;
    DWORD error;
    DWORD transferred;
  };
  std::map<const OVERLAPPED*, Transfer> transfers;
  int released_while_pending = 0;
  // The resolver module "morlept.dll".
  bool resolver_present = true;
  bool resolver_has_control = true;
  std::string resolver_raw;  // when set, the exact bytes the resolver writes (cut to the buffer)
  bool resolver_raw_set = false;
  int loaded_modules = 0;
  int open_keys = 0;
  int allocations = 0;

  std::function<void(const Call&)> call_hook;
  std::function<void(DWORD)> wait_hook;
  std::function<void()> endless_wait_hook;
  int running_threads = 0;
  std::condition_variable threads_ended;
  std::thread::id marks[kMarkCount];

  bool self_present = true, companion_present = true;
  std::string self_path, companion_path, program_path;
  std::set<std::string> folders;             // by FileKey()
  std::map<std::string, std::string> files;  // by FileKey(): the path as written, and the text
  std::map<std::string, std::string> file_names;
  std::optional<std::string> local_appdata;
  bool local_appdata_raw = false;
  bool shell_folders_key = true;
  std::vector<Post> posts;

  // The holders' board of PortHolderBoard, and who the calling process is.
  alignas(8) unsigned char holder_board[kPortHolderBoardSize];
  PROCESS_IDENTITY identity{};

  void* image = nullptr;
  size_t image_size = 0;
  alignas(64) unsigned char record[512];
  unsigned char load_values[512];
};

Host& H();

extern thread_local DWORD t_last_error;

inline std::string Num(uint64_t v) { return std::to_string(v); }
inline std::string Ptr(const void* p) { return Num(reinterpret_cast<uintptr_t>(p)); }
inline std::string Text(const char* s) {
  return s != nullptr ? std::string(s) : std::string("(null)");
}
inline std::string Bytes(const void* p, size_t n) {
  return p != nullptr ? std::string(static_cast<const char*>(p), n) : std::string();
}

// The handle values the test host gives out: sim handle numbers, spaced like the system's.
inline HANDLE ToHandle(uint32_t n) { return reinterpret_cast<HANDLE>(uintptr_t{n} * 4 + 0x1000); }
inline uint32_t FromHandle(HANDLE h) {
  const auto v = reinterpret_cast<uintptr_t>(h);
  return v >= 0x1000 && v % 4 == 0 ? static_cast<uint32_t>((v - 0x1000) / 4) : 0;
}

// The test host's calls, for the table.
#define TMX_CALL TMX_PLATFORM_DECLARE
#include "platform/platform_calls.inc"
#undef TMX_CALL

// The name the test host records each call under (call::CreateFileA is "CreateFileA").
namespace call {
#define TMX_CALL(name, result, parameters, failures) inline constexpr char name[] = #name;
#include "platform/platform_calls.inc"
#undef TMX_CALL
}  // namespace call

// Event handles have a range of their own; CloseHandle of one ends up here.
inline HANDLE ToEvent(uint32_t n) { return reinterpret_cast<HANDLE>(uintptr_t{n} * 4 + 0x40000); }
inline uint32_t FromEvent(HANDLE h) {
  const auto v = reinterpret_cast<uintptr_t>(h);
  return v >= 0x40000 && v < 0x80000 && v % 4 == 0 ? static_cast<uint32_t>((v - 0x40000) / 4) : 0;
}
BOOL CloseEvent(uint32_t event);
// "Control" of the resolver module, or null when `module` is not the resolver.
FARPROC ResolverExport(HMODULE module, const char* name);
// The clock moves on by `milliseconds` (a wait that times out).
void Advance(DWORD milliseconds);

// The key of a path on the simulated disk: lower case, '\\' separated, runs of separators as one,
// no separator at the end.
std::string FileKey(const std::string& path);
// Resets the modules, the disk and the registry to their load state (the host's lock is held).
void ResetFiles(Host& h);
// The module handles of the library itself and of the companion module.
HMODULE SelfModule();
HMODULE CompanionModule();

// Records the call and tells whether an armed failure hits it; when it does, the last-error code
// is set and the caller returns the call's failure value.
bool Enter(const char* name, std::vector<std::string> args);
// As Enter, for the registry calls, which return their error code and leave the thread's
// last-error code alone: ERROR_SUCCESS, or the code of the armed failure that hits the call.
LONG EnterRegistry(const char* name, std::vector<std::string> args);

}  // namespace tmx::testhost

#endif  // TULMEX_PLATFORM_TESTHOST_HOST_STATE_H
