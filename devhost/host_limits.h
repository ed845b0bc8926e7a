// What one device host serves at most: connections at once, and the memory its connections may
// make it hold for what they send and for their pending transfers. A connection over the count is
// refused (wire::kRefused); one that would hold more than its share is closed.
#ifndef TULMEX_DEVHOST_HOST_LIMITS_H
#define TULMEX_DEVHOST_HOST_LIMITS_H

#include <cstddef>

namespace tmx::devhost {

struct HostLimits {
  size_t connections = 256;
  // What one connection may hold: room for its largest frames and a few pending transfers.
  size_t connection_bytes = size_t{8} << 20;
  // What all connections together may hold.
  size_t total_bytes = size_t{64} << 20;
};

}  // namespace tmx::devhost

#endif  // TULMEX_DEVHOST_HOST_LIMITS_H
