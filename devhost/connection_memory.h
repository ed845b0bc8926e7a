// The memory a device host's connections hold for their peers, counted against the host's bounds
// (devhost/host_limits.h): what each connection's reader holds beyond its first buffer, and the
// buffers of its pending transfers. One HostMemory per host, shared by its connections; one
// ConnectionMemory per connection, used on that connection's thread alone.
#ifndef TULMEX_DEVHOST_CONNECTION_MEMORY_H
#define TULMEX_DEVHOST_CONNECTION_MEMORY_H

#include <atomic>
#include <cstddef>

#include "devhost/frame_io.h"

namespace tmx::devhost {

class HostMemory {
 public:
  explicit HostMemory(size_t bound) : bound_(bound) {}
  // Takes `bytes` unless that would hold more than the bound.
  bool Take(size_t bytes) {
    size_t held = held_.load();
    do {
      if (bytes > bound_ - held) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes));
    return true;
  }
  void Give(size_t bytes) { held_.fetch_sub(bytes); }
  size_t held() const { return held_.load(); }
  size_t bound() const { return bound_; }

 private:
  const size_t bound_;
  std::atomic<size_t> held_{0};
};

class ConnectionMemory final : public wire::ReadLimit {
 public:
  ConnectionMemory(HostMemory& host, size_t bound) : host_(host), bound_(bound) {}
  ~ConnectionMemory() override { host_.Give(held_); }
  ConnectionMemory(const ConnectionMemory&) = delete;
  ConnectionMemory& operator=(const ConnectionMemory&) = delete;

  // Takes `bytes` unless that goes over this connection's bound or the host's; a refusal is
  // remembered for Refusal().
  bool Take(size_t bytes) {
    if (bytes > bound_ - held_) {
      refusal_ = kOwn;
    } else if (!host_.Take(bytes)) {
      refusal_ = kHost;
    } else {
      held_ += bytes;
      return true;
    }
    return false;
  }
  void Give(size_t bytes) {
    held_ -= bytes;
    host_.Give(bytes);
  }
  bool Grow(size_t more) override { return Take(more); }
  void Shrink(size_t less) override { Give(less); }

  size_t held() const { return held_; }
  // Why a Take was refused, for the note that closes the connection; null when none was.
  const char* Refusal() const {
    switch (refusal_) {
      case kOwn:
        return "the bound of one connection";
      case kHost:
        return "the bound of all connections together";
      default:
        return nullptr;
    }
  }
  // The bound the refused Take would have gone over.
  size_t RefusedBound() const { return refusal_ == kHost ? host_.bound() : bound_; }

 private:
  HostMemory& host_;
  const size_t bound_;
  size_t held_ = 0;
  enum { kNone, kOwn, kHost } refusal_ = kNone;
};

}  // namespace tmx::devhost

#endif  // TULMEX_DEVHOST_CONNECTION_MEMORY_H
