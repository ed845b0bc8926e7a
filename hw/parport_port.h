// The parallel port itself, through libieee1284 (which drives ppdev): the claim that the handles
// on it share, the IEEE 1284 negotiation into the mode a transfer needs, the device ID read fresh
// in nibble mode, reads and writes bounded by a time-out, and the port's disappearance.
//
// The claim is taken by a worker thread: ppdev's claim waits for as long as another program has
// the port, and no serve thread may wait longer than the open allows. A claim that comes after
// its opener gave up is given back at once. The port goes back to compatibility mode before every
// release.
#ifndef TULMEX_HW_PARPORT_PORT_H
#define TULMEX_HW_PARPORT_PORT_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "devhost/device_model.h"
#include "hw/parport_requests.h"

struct parport;
struct parport_list;

namespace tmx::hw {

using devhost::DWORD;
using devhost::Result;

// How one transfer moves.
struct PortTransfer {
  PortMode mode = PortMode::kNibble;
  bool software = false;  // ECP played on the lines rather than by the port's hardware
  uint32_t timeout_ms = 5000;
};

class ParallelPort : public std::enable_shared_from_this<ParallelPort> {
 public:
  // The port whose device node (or libieee1284 name) is `node`; null with *error when the system
  // has no such port.
  static std::shared_ptr<ParallelPort> Find(const std::string& node, std::string* error);
  ~ParallelPort();
  ParallelPort(const ParallelPort&) = delete;
  ParallelPort& operator=(const ParallelPort&) = delete;

  const std::string& node() const { return node_; }
  // Called, outside the port's lock, when the port is found gone: the handles on it are on a
  // device that went away. Set before serving.
  void OnGone(std::function<void()> gone) { on_gone_ = std::move(gone); }

  // One more holder of the claim, waiting at most `wait_ms` for it. *session names the claim
  // taken. Fails with ERROR_SHARING_VIOLATION when another program keeps the port past the wait,
  // ERROR_ACCESS_DENIED without permission, ERROR_FILE_NOT_FOUND when the port is not there.
  Result Acquire(uint32_t wait_ms, uint64_t* session);
  // One holder fewer; the last one puts the port back to compatibility mode and releases it.
  void Release(uint64_t session);

  // Requests on a claim. Each fails with ERROR_DEVICE_NOT_CONNECTED once the port went away.
  // The device ID, read fresh in nibble mode (its length field checked: ERROR_INVALID_DATA).
  Result DeviceId(uint64_t session, uint32_t timeout_ms, std::string* text);
  // Negotiates `mode`: fails as the device refuses it (ERROR_GEN_FAILURE).
  Result Negotiate(uint64_t session, PortMode mode);
  // Turns the ECP channel around (negotiating ECP first where the port is not in it).
  Result Direction(uint64_t session, bool reverse);
  // Moves at most `size` bytes; a time-out with none moved is ERROR_SEM_TIMEOUT.
  Result Read(uint64_t session, const PortTransfer& how, uint8_t* out, DWORD size, DWORD* got);
  Result Write(uint64_t session, const PortTransfer& how, const uint8_t* in, DWORD size,
               DWORD* sent);
  // Whether the port's hardware does ECP, and whether libieee1284 can play it in software.
  bool HardwareEcp() const { return (capabilities_ & kHardwareEcp) != 0; }
  bool SoftwareEcp() const { return (capabilities_ & kSoftwareEcp) != 0; }

 private:
  static constexpr int kHardwareEcp = 1 << 5, kSoftwareEcp = 1 << 7;
  enum class State { kIdle, kClaiming, kClaimed };
  ParallelPort(parport_list* list, parport* port, std::string node);

  void ClaimOnWorker();  // the worker thread's work
  // The checks every request makes first (lock held): the claim is `session`, the port is there.
  Result Usable(uint64_t session, bool* gone);
  // A request that failed: ERROR_DEVICE_NOT_CONNECTED when the port went away meanwhile.
  Result Failed(DWORD error, bool* gone);
  void EndSession();  // lock held: back to compatibility mode, released and closed
  void ToCompat();    // lock held
  Result Enter(PortMode mode, bool* gone);  // lock held: the port negotiated into `mode`
  // Lock held: the ECP channel turned to run device to host (`reverse`) or host to device.
  Result Turn(bool reverse, bool* gone);
  template <typename Work>
  Result OnClaim(uint64_t session, Work work);
  void SetTimeout(uint32_t timeout_ms);  // lock held
  bool Present() const;
  void TellGone(bool gone);

  parport_list* list_;
  parport* port_;
  const std::string node_;
  std::function<void()> on_gone_;

  std::mutex mu_;
  std::condition_variable claim_ended_;
  State state_ = State::kIdle;
  int holders_ = 0;          // handles that hold the claim
  int waiters_ = 0;          // opens waiting for the claim
  uint64_t session_ = 0;     // counts the claims taken
  DWORD claim_error_ = 0;    // why the last claim failed
  int capabilities_ = 0;     // libieee1284's, from the last open
  int negotiated_ = 0;       // the IEEE 1284 mode the device is in (M1284_*)
  bool reverse_ = false;     // the ECP channel runs device to host
  int64_t timeout_ms_ = -1;  // the inactivity time-out set on the port; -1 none yet
};

}  // namespace tmx::hw

#endif  // TULMEX_HW_PARPORT_PORT_H
