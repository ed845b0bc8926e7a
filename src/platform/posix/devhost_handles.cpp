#include "platform/posix/devhost_handles.h"

#include <mutex>
#include <unordered_map>

namespace tmx::posix {
namespace {

// Device handles lie in 0x10000000..0x1FFFFFFC, service handles in 0x30000000..0x3FFFFFFC: far
// above any descriptor number, and never null or INVALID_HANDLE_VALUE.
constexpr uintptr_t kBase[] = {0x10000000, 0x30000000};
constexpr uint32_t kSlots = 1u << 26;

struct Table {
  std::mutex mu;
  std::unordered_map<uintptr_t, HostHandle> open;
  uint32_t next[2] = {0, 0};
};

Table& T() {
  static Table* const table = new Table;  // never destroyed, like the link
  return *table;
}

int Index(HandleKind kind) { return kind == HandleKind::kDevice ? 0 : 1; }

bool InRange(int index, uintptr_t value) {
  return value >= kBase[index] && value < kBase[index] + uintptr_t{kSlots} * 4 && value % 4 == 0;
}

}  // namespace

void* AddHandle(HandleKind kind, HostHandle host) {
  Table& t = T();
  const int i = Index(kind);
  std::lock_guard<std::mutex> lock(t.mu);
  // Values are given in turn, so a closed value comes back only after all the others; one still
  // open is skipped.
  for (uint32_t tries = 0; tries < kSlots; ++tries) {
    const uintptr_t value = kBase[i] + uintptr_t{t.next[i]} * 4;
    t.next[i] = (t.next[i] + 1) % kSlots;
    if (t.open.emplace(value, host).second) return reinterpret_cast<void*>(value);
  }
  return nullptr;
}

bool FindHandle(HandleKind kind, const void* value, HostHandle* host) {
  const auto v = reinterpret_cast<uintptr_t>(value);
  if (!InRange(Index(kind), v)) return false;
  Table& t = T();
  std::lock_guard<std::mutex> lock(t.mu);
  auto h = t.open.find(v);
  if (h == t.open.end()) return false;
  *host = h->second;
  return true;
}

bool RemoveHandle(HandleKind kind, const void* value) {
  const auto v = reinterpret_cast<uintptr_t>(value);
  if (!InRange(Index(kind), v)) return false;
  Table& t = T();
  std::lock_guard<std::mutex> lock(t.mu);
  return t.open.erase(v) != 0;
}

}  // namespace tmx::posix
