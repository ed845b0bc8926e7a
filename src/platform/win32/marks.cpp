// The marks: one named mutex each, shared by every process that shares the record the marks
// guard. Windows gives a mutex back (abandoned) when the thread that owns it ends, which is what
// tells a live holder from one that was killed.
#include "platform/win32/mark_name.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "platform/win32/named_mutex.h"

namespace tmx::win32 {
namespace {

// The record's tag, kept beside the record in the shared section: 0 at load, made by the first
// process that names a mark, and then the same for every process that has this copy of the DLL
// loaded. It returns to 0 with the section, once no process has this copy loaded.
std::atomic<uint64_t> g_record_tag TMX_SHARED_SECTION;
static_assert(std::atomic<uint64_t>::is_always_lock_free,
              "the tag is shared by several processes: its atomic must be lock-free");

// A tag that no other live section has: the making process's id (unique among live processes),
// with the time and the section's address in this process (which set two copies apart that one
// process makes tags for at once).
uint64_t NewTag() {
  LARGE_INTEGER counter{};
  ::QueryPerformanceCounter(&counter);
  ::FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  const auto low = static_cast<uint32_t>(counter.QuadPart) ^ now.dwLowDateTime ^
                   static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&g_record_tag));
  const uint64_t tag = uint64_t{::GetCurrentProcessId()} << 32 | low;
  return tag != 0 ? tag : 1;
}

uint64_t RecordTag() {
  uint64_t tag = g_record_tag.load();
  if (tag != 0) return tag;
  const uint64_t made = NewTag();
  return g_record_tag.compare_exchange_strong(tag, made) ? made : tag;
}

std::mutex g_open;
::HANDLE g_marks[kMarkCount] = {};

// The mark's mutex, opened at the first use that can have it; null, with the system's error,
// while it cannot be had (a later call tries again).
::HANDLE Named(DWORD mark, bool open) {
  std::lock_guard<std::mutex> hold(g_open);
  if (g_marks[mark] == nullptr && open) g_marks[mark] = OpenMachineMutex(MarkName(mark).c_str());
  return g_marks[mark];
}

}  // namespace

std::string MarkName(DWORD mark) {
  const uint64_t tag = RecordTag();
  char name[48];
  std::snprintf(name, sizeof name, "tulmex.mark.%08lx%08lx.%lu",
                static_cast<unsigned long>(tag >> 32), static_cast<unsigned long>(tag & 0xFFFFFFFF),
                static_cast<unsigned long>(mark));
  return name;
}

BOOL TryLockMark(DWORD mark) {
  if (mark >= kMarkCount) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A mark that cannot be had is refused like a held one: no process may take it for itself.
  ::HANDLE mutex = Named(mark, true);
  if (mutex == nullptr) return FALSE;
  switch (::WaitForSingleObject(mutex, 0)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:  // its holder ended without letting go
      return TRUE;
    case WAIT_TIMEOUT:
      ::SetLastError(ERROR_SHARING_VIOLATION);
      return FALSE;
    default:
      return FALSE;
  }
}

void UnlockMark(DWORD mark) {
  if (mark >= kMarkCount) return;
  ::HANDLE mutex = Named(mark, false);
  if (mutex != nullptr) ::ReleaseMutex(mutex);
}

}  // namespace tmx::win32
