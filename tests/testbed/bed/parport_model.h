// The behaviour of the emulated parallel port with its IEEE 1284 device, as ppdev shows it: who
// has the port claimed (others wait, as PPCLAIM blocks), IEEE 1284 negotiation and the transfer
// mode, the device ID in nibble (or byte/ECP) mode, reverse-channel reads, forward writes, the
// port registers and the time-out, and the faults it plays on request. Thread-safe.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "device_id.h"
#include "event_log.h"
#include "model_controls.h"

namespace testbed {

struct ParportSettings {
  std::string device_id = "MFG:Sim;CMD:RAW;MDL:TX-300;CLS:PRINTER;";
  std::string status_reply{"\x1b\x2a\x00\x08\x01\x01\x00\x00", 8};
  IdFraming framing = IdFraming::kBigEndian;
};

constexpr const char* kParportFaults[] = {"busy", "access", "endless-id", "bad-id", "refuse"};

// Mode names for the log ("compat", "nibble|id", "ecp" ...).
std::string ModeName(int mode);

class ParportModel : public ModelControls<ParportSettings> {
 public:
  static constexpr size_t kMaxQueued = 16u << 20;

  explicit ParportModel(ParportSettings settings);

  // PPCLAIM: 0 when `owner` has the port now; EINVAL when it had it already; EAGAIN when another
  // owner has it (or the busy fault plays one), so the caller waits and tries again.
  int Claim(const void* owner);
  int Release(const void* owner);
  // The owner's file was closed: the port goes if it had it. True when it had it.
  bool Forget(const void* owner);
  bool Held() const;

  // The other ppdev requests; `value` is what the argument points to (in and out). 0 or errno.
  int Request(const void* owner, unsigned long request, void* value);
  // read(): at most `room` bytes in the current mode; 0 or an errno value.
  int Read(const void* owner, size_t room, std::string* out);
  int Write(const void* owner, const uint8_t* data, size_t size);

  // The port went away: whoever had it claimed has it no more.
  void Unplugged();

 private:
  int NegotiateLocked(int mode);

  const void* owner_ = nullptr;
  bool exclusive_ = false;
  int mode_ = 0x100;        // IEEE1284_MODE_COMPAT
  int negotiated_ = 0x100;  // the mode the device was last negotiated into
  int phase_ = 0, flags_ = 0, direction_ = 0;
  uint8_t data_ = 0, control_ = 0x0C;
  timeval timeout_{};
  size_t id_offset_ = 0;  // how much of the device ID the current negotiation has sent
  std::string queued_;    // written data, read back in a reverse mode
};

}  // namespace testbed
