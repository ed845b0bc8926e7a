#include "platform/posix/devhost_handles.h"

#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/posix/events.h"

namespace tmx::posix {
namespace {

// Device handles lie in 0x10000000..0x1FFFFFFC, service handles in 0x30000000..0x3FFFFFFC and
// event handles in 0x50000000..0x5FFFFFFC: far above any descriptor number, and never null or
// INVALID_HANDLE_VALUE.
constexpr uintptr_t kDeviceBase = 0x10000000;
constexpr uintptr_t kServiceBase = 0x30000000;
constexpr uintptr_t kEventBase = 0x50000000;
constexpr uint32_t kSlots = 1u << 26;

// Whether what stood behind a closed value may serve the next one: an event only when nobody
// waits on it any more (a waiter holds it).
bool Reusable(const HostHandle& /*host*/) { return true; }
bool Reusable(const std::shared_ptr<LocalEvent>& event) { return event.use_count() == 1; }

// The values of one kind and what stands behind each. The entries of closed values are kept for
// the next ones, so that opening and closing a handle again and again costs no allocation.
template <typename Entry>
class Values {
 public:
  explicit Values(uintptr_t base) : base_(base) {}

  // A new value; `make` fills its entry, which holds what a closed value left (when it is
  // reusable) or nothing.
  template <typename Make>
  void* Add(Make make) {
    std::lock_guard<std::mutex> lock(mu_);
    // Values are given in turn, so a closed value comes back only after all the others; one
    // still open is skipped.
    for (uint32_t tries = 0; tries < kSlots; ++tries) {
      const uintptr_t value = base_ + uintptr_t{next_} * 4;
      next_ = (next_ + 1) % kSlots;
      if (open_.count(value) != 0) continue;
      if (spare_.empty()) {
        Entry entry{};
        make(entry);
        open_.emplace(value, std::move(entry));
      } else {
        auto node = std::move(spare_.back());
        spare_.pop_back();
        node.key() = value;
        make(node.mapped());
        open_.insert(std::move(node));
      }
      return reinterpret_cast<void*>(value);
    }
    return nullptr;
  }

  bool Find(const void* value, Entry* entry) {
    const auto v = reinterpret_cast<uintptr_t>(value);
    if (!InRange(v)) return false;
    std::lock_guard<std::mutex> lock(mu_);
    auto e = open_.find(v);
    if (e == open_.end()) return false;
    *entry = e->second;
    return true;
  }

  bool Remove(const void* value) {
    const auto v = reinterpret_cast<uintptr_t>(value);
    if (!InRange(v)) return false;
    Node gone;  // a node that is not kept is let go after the lock
    std::lock_guard<std::mutex> lock(mu_);
    Node node = open_.extract(v);
    if (node.empty()) return false;
    if (!Reusable(node.mapped())) node.mapped() = Entry{};  // its other holders keep it
    if (spare_.size() < kSpare) {
      spare_.push_back(std::move(node));
    } else {
      gone = std::move(node);
    }
    return true;
  }

 private:
  static constexpr size_t kSpare = 32;

  bool InRange(uintptr_t v) const {
    return v >= base_ && v < base_ + uintptr_t{kSlots} * 4 && v % 4 == 0;
  }

  using Map = std::unordered_map<uintptr_t, Entry>;
  using Node = typename Map::node_type;

  const uintptr_t base_;
  std::mutex mu_;
  Map open_;
  std::vector<Node> spare_;
  uint32_t next_ = 0;
};

// Never destroyed, like the link: handles may be used while static objects go.
Values<HostHandle>& Hosts(HandleKind kind) {
  static auto* const devices = new Values<HostHandle>(kDeviceBase);
  static auto* const services = new Values<HostHandle>(kServiceBase);
  return kind == HandleKind::kDevice ? *devices : *services;
}

Values<std::shared_ptr<LocalEvent>>& Events() {
  static auto* const events = new Values<std::shared_ptr<LocalEvent>>(kEventBase);
  return *events;
}

}  // namespace

void* AddHandle(HandleKind kind, HostHandle host) {
  return Hosts(kind).Add([&host](HostHandle& entry) { entry = host; });
}

bool FindHandle(HandleKind kind, const void* value, HostHandle* host) {
  return Hosts(kind).Find(value, host);
}

bool RemoveHandle(HandleKind kind, const void* value) { return Hosts(kind).Remove(value); }

void* AddEvent(bool manual_reset, bool signalled) {
  return Events().Add([=](std::shared_ptr<LocalEvent>& event) {
    if (event != nullptr) {
      event->Reuse(manual_reset, signalled);
    } else {
      event = std::make_shared<LocalEvent>(manual_reset, signalled);
    }
  });
}

std::shared_ptr<LocalEvent> FindEvent(const void* value) {
  std::shared_ptr<LocalEvent> event;
  Events().Find(value, &event);
  return event;
}

bool RemoveEvent(const void* value) { return Events().Remove(value); }

}  // namespace tmx::posix
