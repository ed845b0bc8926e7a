// The connection of this process to the device host: made at the first request, once per
// process, and made again when the host has restarted. One request is on the connection at a
// time; a request waits for its answer or for the connection to end, never longer.
#ifndef TULMEX_PLATFORM_POSIX_DEVHOST_LINK_H
#define TULMEX_PLATFORM_POSIX_DEVHOST_LINK_H

#include <cstdint>
#include <vector>

#include "platform/platform.h"
#include "sim/device_host_wire.h"

namespace tmx::posix {

enum class Outcome {
  kAnswered,  // the host answered; see HostAnswer
  kNoHost,    // no host serves the runtime folder
  kLost,      // the connection ended before the answer came (the host ended, or spoke nonsense)
  kStale,     // the request needs a connection that has ended since
};

// The answer to one request: its status and a reader over the fields of its type.
class HostAnswer {
 public:
  HostAnswer() = default;
  HostAnswer(const HostAnswer&) = delete;
  HostAnswer& operator=(const HostAnswer&) = delete;

  bool ok() const { return ok_; }
  DWORD error() const { return error_; }
  wire::Reader& Fields() { return fields_; }

 private:
  friend class HostLink;
  std::vector<uint8_t> frame_;
  bool ok_ = false;
  DWORD error_ = 0;
  wire::Reader fields_{nullptr, 0};
};

// A connection number: every connection this process makes gets a new one. Handles remember the
// connection they were opened on.
using Epoch = uint64_t;

// Sends `request` and waits for its answer. With `on` non-zero the request is sent only on that
// connection (it carries a handle of it), else on the current one, made or made again as needed;
// *used receives the connection it went on.
Outcome Exchange(wire::Writer& request, HostAnswer* answer, Epoch on = 0, Epoch* used = nullptr);

}  // namespace tmx::posix

#endif  // TULMEX_PLATFORM_POSIX_DEVHOST_LINK_H
