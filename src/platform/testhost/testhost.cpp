// The test host's control interface, its record of calls, and the system calls of the module
// core: version, modules, sleeps on the virtual clock, debug texts, the shared record.
#include "platform/testhost/testhost.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/testhost/host_state.h"
#include "tulmex/tulmex.h"

namespace tmx::testhost {

// One code for each thread, as on Windows: a failure on the polling thread does not disturb what
// the test's thread reads.
thread_local DWORD t_last_error = 0;

// Never destroyed: the library's process-detach hook still calls the platform at exit.
Host& H() {
  static Host* const host = new Host;
  return *host;
}

// The common entry of the simulated calls: records the call, then decides whether an armed failure
// hits it. On true the last-error code is already set and the caller returns its own failure
// value; on false the last-error code is left as it was.
bool Enter(const char* name, std::vector<std::string> args) {
  Host& h = H();
  std::function<void(const Call&)> hook;
  Call call;
  bool fails = false;
  {
    std::lock_guard<std::mutex> lock(h.mu);
    h.calls.push_back({name, std::move(args)});
    // Hook and call are copied under the lock but run after it is released. A hook may therefore
    // use Calls() or Now(), which lock the same mutex, or hold this thread while others go on.
    hook = h.call_hook;
    if (hook) call = h.calls.back();
    auto fault = h.faults.find(name);
    if (fault != h.faults.end()) {
      const int n = ++h.counts[name];
      // Calls are counted from the moment of arming. With nth = 3 the first two succeed and the
      // third fails; the fourth succeeds again, or fails too when from_on is set.
      fails = fault->second.from_on ? n >= fault->second.nth : n == fault->second.nth;
      if (fails) {
        t_last_error = fault->second.error;
        ++h.failures_dealt;
      }
    }
  }
  if (hook) hook(call);
  return fails;
}

// Registry functions return their error code instead of setting the last error. Enter leaves an
// armed code in t_last_error, so it is picked up there and the earlier value put back: with 5
// before and 2 armed, the caller gets 2 and GetLastError still gives 5.
LONG EnterRegistry(const char* name, std::vector<std::string> args) {
  const DWORD saved = t_last_error;
  if (!Enter(name, std::move(args))) return ERROR_SUCCESS;
  const DWORD code = t_last_error;
  t_last_error = saved;
  return static_cast<LONG>(code);
}

void* SharedRecordOpen(void* image, size_t size) {
  if (Enter(call::SharedRecordOpen, {Num(size)})) return nullptr;
  Host& h = H();
  if (size > sizeof h.record) return nullptr;
  h.image = image;
  h.image_size = size;
  std::memcpy(h.load_values, image, size);
  std::memcpy(h.record, image, size);
  return h.record;
}

BOOL GetVersionExA(OSVERSIONINFOA* info) {
  const DWORD size = info != nullptr ? info->dwOSVersionInfoSize : 0;
  if (Enter(call::GetVersionExA, {Num(size)})) return 0;
  Host& h = H();
  if (info == nullptr || (size != sizeof(OSVERSIONINFOA) && size != sizeof(OSVERSIONINFOEXA)) ||
      (size == sizeof(OSVERSIONINFOEXA) && !h.extended)) {
    t_last_error = ERROR_INVALID_PARAMETER;
    return 0;
  }
  info->dwMajorVersion = h.major;
  info->dwMinorVersion = h.minor;
  info->dwBuildNumber = 0;
  info->dwPlatformId = h.platform_id;
  return 1;
}

namespace {

// Serves as a token: it is compared with the handle passed to GetProcAddress and never
// dereferenced.
constexpr uintptr_t kKernel32 = 0x7c800000;

BOOL TMX_WINAPI IsWow64Process(HANDLE process, BOOL* wow64) {
  if (Enter(kIsWow64ProcessName, {Ptr(process)})) return 0;
  switch (H().wow64) {
    case Wow64::kYes:
      *wow64 = 1;
      return 1;
    case Wow64::kCallFails:
      t_last_error = ERROR_INVALID_HANDLE;
      return 0;
    default:
      *wow64 = 0;
      return 1;
  }
}

}  // namespace

HMODULE GetModuleHandleA(const char* name) {
  if (Enter(call::GetModuleHandleA, {Text(name)})) return nullptr;
  if (name != nullptr &&
      (std::strcmp(name, "kernel32") == 0 || std::strcmp(name, "kernel32.dll") == 0))
    return reinterpret_cast<HMODULE>(kKernel32);
  t_last_error = ERROR_MOD_NOT_FOUND;
  return nullptr;
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
  if (Enter(call::GetProcAddress, {Ptr(module), Text(name)})) return nullptr;
  if (FARPROC f = ResolverExport(module, name)) return f;
  if (module == SelfModule() && name != nullptr && std::strcmp(name, "PortTest") == 0) {
    int32_t (*port_test)() = &::PortTest;
    return reinterpret_cast<FARPROC>(port_test);
  }
  if (reinterpret_cast<uintptr_t>(module) == kKernel32 && name != nullptr &&
      std::strcmp(name, "IsWow64Process") == 0 && H().wow64 != Wow64::kAbsent)
    return reinterpret_cast<FARPROC>(&IsWow64Process);
  t_last_error = ERROR_PROC_NOT_FOUND;
  return nullptr;
}

HANDLE GetCurrentProcess() {
  Enter(call::GetCurrentProcess, {});
  return INVALID_HANDLE_VALUE;
}

// Moves the clock without recording a sleep, as a timed-out wait needs. It locks h.mu itself, so a
// caller must not hold that mutex.
void Advance(DWORD milliseconds) {
  Host& h = H();
  std::lock_guard<std::mutex> lock(h.mu);
  h.now += milliseconds;
}

void Sleep(DWORD milliseconds) {
  Enter(call::Sleep, {Num(milliseconds)});
  std::function<void(DWORD)> hook;
  {
    Host& h = H();
    std::lock_guard<std::mutex> lock(h.mu);
    h.sleeps.push_back(milliseconds);
    h.now += milliseconds;
    hook = h.sleep_hook;
  }
  if (hook) hook(milliseconds);
  // Virtual time passes at once; let the other threads of a test run.
  std::this_thread::yield();
}

void OutputDebugStringA(const char* text) {
  Enter(call::OutputDebugStringA, {Text(text)});
  Host& h = H();
  std::lock_guard<std::mutex> lock(h.mu);
  h.debug.push_back(Text(text));
}

namespace {
// Whether the debug channel has a listener; not a recorded call, so that the library's call
// sequences read as they do on Windows.
std::atomic<bool> g_debug_wanted{true};
}  // namespace

BOOL DebugTextWanted() { return g_debug_wanted.load() ? 1 : 0; }

void SetDebugTextWanted(bool wanted) { g_debug_wanted.store(wanted); }

DWORD GetLastError() { return t_last_error; }
void SetLastError(DWORD code) { t_last_error = code; }

BOOL LockArbitration() {
  // A failure armed with FailCall: the lock cannot be had, and is not taken.
  if (Enter(call::LockArbitration, {})) return 0;
  Host& h = H();
  if (h.arbitration_holder == std::this_thread::get_id()) {
    std::fprintf(stderr, "test host: the arbitration lock was taken twice by one thread\n");
    std::abort();
  }
  h.arbitration.lock();
  h.arbitration_holder = std::this_thread::get_id();
  return 1;
}

void* PortHolderBoard() {
  if (Enter(call::PortHolderBoard, {})) return nullptr;
  return H().holder_board;
}

void GetProcessIdentity(PROCESS_IDENTITY* identity) {
  Enter(call::GetProcessIdentity, {});
  std::lock_guard<std::mutex> lock(H().mu);
  *identity = H().identity;
}

void GetSystemTimeAsFileTime(FILETIME* time) {
  Enter(call::GetSystemTimeAsFileTime, {});
  // The virtual clock's 0 is 2000-01-01 00:00 UTC.
  constexpr uint64_t kClockStart = 125911584000000000ULL;
  const uint64_t t = kClockStart + Now() * 10000;
  time->dwLowDateTime = static_cast<DWORD>(t);
  time->dwHighDateTime = static_cast<DWORD>(t >> 32);
}

const void* HolderBoard() { return H().holder_board; }

void SetProcessIdentity(DWORD pid, uint64_t start_time, const char* name) {
  std::lock_guard<std::mutex> lock(H().mu);
  H().identity = PROCESS_IDENTITY{pid, start_time, {}};
  std::snprintf(H().identity.name, sizeof H().identity.name, "%s", name);
}

void UnlockArbitration() {
  Enter(call::UnlockArbitration, {});
  Host& h = H();
  h.arbitration_holder = std::thread::id();
  h.arbitration.unlock();
}

// Recorded only: the test host's devices need nothing made ready.
void PrepareDeviceRequests() { Enter(call::PrepareDeviceRequests, {}); }

// ---- control interface ----

void SetProcessStart(void (*start)()) { H().process_start = start; }

void Reset() {
  Host& h = H();
  if (h.process_start == nullptr) {
    std::fputs("test host: Reset before SetProcessStart\n", stderr);
    std::abort();
  }
  h.process_start();
  std::lock_guard<std::mutex> lock(h.mu);
  h.calls.clear();
  h.counts.clear();
  h.faults.clear();
  h.failures_dealt = 0;
  h.debug.clear();
  g_debug_wanted.store(true);
  h.sleeps.clear();
  h.now = 0;
  h.sleep_hook = nullptr;
  h.platform_id = VER_PLATFORM_WIN32_NT;
  h.major = 6;
  h.minor = 0;
  h.extended = true;
  h.wow64 = Wow64::kNo;
  h.machine = std::make_unique<devhost::Machine>();
  h.events.clear();
  h.next_event = 1;
  h.transfers.clear();
  h.released_while_pending = 0;
  h.resolver_present = true;
  h.resolver_has_control = true;
  h.resolver_raw.clear();
  h.resolver_raw_set = false;
  h.loaded_modules = 0;
  h.open_keys = 0;
  h.allocations = 0;
  h.no_manager = false;
  h.call_hook = nullptr;
  h.wait_hook = nullptr;
  h.endless_wait_hook = nullptr;
  for (std::thread::id& holder : h.marks) holder = std::thread::id();
  h.posts.clear();
  std::memset(h.holder_board, 0, sizeof h.holder_board);
  h.identity = PROCESS_IDENTITY{4242, 7000, "client.exe"};
  ResetFiles(h);
  if (h.image_size != 0) std::memcpy(h.record, h.load_values, h.image_size);
  t_last_error = 0;
  SystemAnswersChanged();
}

devhost::Machine& TheMachine() { return *H().machine; }

void SetVersion(uint32_t platform_id, uint32_t major, uint32_t minor, bool extended) {
  Host& h = H();
  std::lock_guard<std::mutex> lock(h.mu);
  h.platform_id = platform_id;
  h.major = major;
  h.minor = minor;
  h.extended = extended;
  SystemAnswersChanged();
}

void SetWow64(Wow64 wow64) {
  std::lock_guard<std::mutex> lock(H().mu);
  H().wow64 = wow64;
  SystemAnswersChanged();
}

void FailCall(const std::string& name, int nth, DWORD error, bool from_on) {
  Host& h = H();
  std::lock_guard<std::mutex> lock(h.mu);
  h.faults[name] = {nth, error, from_on};
  h.counts[name] = 0;
  SystemAnswersChanged();  // the failure may be one of the system's answers
}

void ClearFailures() {
  Host& h = H();
  std::lock_guard<std::mutex> lock(h.mu);
  h.faults.clear();
  h.counts.clear();
  SystemAnswersChanged();
}

int FailuresDealt() {
  std::lock_guard<std::mutex> lock(H().mu);
  return H().failures_dealt;
}

// Returns a copy, so a test can walk through it while other threads go on recording.
std::vector<Call> Calls() {
  std::lock_guard<std::mutex> lock(H().mu);
  return H().calls;
}

// Works on the copy that Calls() returns, so moving the matches out leaves the host's own record
// whole.
std::vector<Call> CallsNamed(const std::string& name) {
  std::vector<Call> out;
  for (Call& c : Calls())
    if (c.name == name) out.push_back(std::move(c));
  return out;
}

size_t CountCalls(const std::string& name) { return CallsNamed(name).size(); }

std::vector<std::string> DebugTexts() {
  std::lock_guard<std::mutex> lock(H().mu);
  return H().debug;
}

std::vector<DWORD> Sleeps() {
  std::lock_guard<std::mutex> lock(H().mu);
  return H().sleeps;
}

uint64_t Now() {
  std::lock_guard<std::mutex> lock(H().mu);
  return H().now;
}

void OnSleep(std::function<void(DWORD)> hook) {
  std::lock_guard<std::mutex> lock(H().mu);
  H().sleep_hook = std::move(hook);
}

void SetResolver(bool present, bool has_control) {
  std::lock_guard<std::mutex> lock(H().mu);
  H().resolver_present = present;
  H().resolver_has_control = has_control;
}

// The separate flag lets an empty string count as a set answer, distinct from no answer set. Reset
// clears both.
void SetResolverAnswer(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(H().mu);
  H().resolver_raw = bytes;
  H().resolver_raw_set = true;
}

int LoadedModules() {
  std::lock_guard<std::mutex> lock(H().mu);
  return H().loaded_modules;
}
int OutstandingAllocations() {
  std::lock_guard<std::mutex> lock(H().mu);
  return H().allocations;
}
int ReleasedWhilePending() { return H().released_while_pending; }
size_t OpenEvents() {
  std::lock_guard<std::mutex> lock(H().mu);
  return H().events.size();
}

int OpenKeys() {
  std::lock_guard<std::mutex> lock(H().mu);
  return H().open_keys;
}

// The path comes from the current machine, so a handle from before a Reset is looked up on the new
// one.
std::string HandlePath(HANDLE handle) { return TheMachine().PathOf(FromHandle(handle)); }

void OnCall(std::function<void(const Call&)> hook) {
  std::lock_guard<std::mutex> lock(H().mu);
  H().call_hook = std::move(hook);
}

void OnWait(std::function<void(DWORD)> hook) {
  std::lock_guard<std::mutex> lock(H().mu);
  H().wait_hook = std::move(hook);
}

void OnEndlessWait(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(H().mu);
  H().endless_wait_hook = std::move(hook);
}

void NoServiceManager(bool none) {
  std::lock_guard<std::mutex> lock(H().mu);
  H().no_manager = none;
}

}  // namespace tmx::testhost
