// The witness: device "\\.\TMXWITNESS", an observer of the port arbitration that lies outside the
// library. It sees every request that reaches the port contention driver and keeps what only the
// host can see for those who judge double grants (the contention stress's clients): when the
// driver last answered a query "AA" with an owner. The full acquire and release store the
// driver's owner as the port's owner after that query, and the driver never knows a light-weight
// owner, so such a query ends every light-weight hold that began before it.
//
// The witness takes no control requests; the host's question "witness" gives Report().
#ifndef TULMEX_SIM_WITNESS_H
#define TULMEX_SIM_WITNESS_H

#include <atomic>
#include <cstdint>
#include <string>

#include "devhost/machine.h"
#include "devhost/reported_devices.h"

namespace tmx::sim {

using devhost::DWORD;

// The witness's clock: answered queries, and when the last one reached the driver
// (CLOCK_MONOTONIC, nanoseconds). Kept in a file of the runtime folder of this name when the
// folder has one, so that a host restarted on the folder carries it on and a judge can read it
// while no host runs.
struct WitnessClock {
  std::atomic<int64_t> queries;
  std::atomic<int64_t> last_query_ns;
};
static_assert(std::atomic<int64_t>::is_always_lock_free, "the clock is shared by processes");
constexpr const char* kWitnessClockFile = "witness.clock";

class Witness : public devhost::DeviceModel, public devhost::ReportingDevice {
 public:
  // `kept`: the clock in the runtime folder's file; null: a clock of the witness's own.
  explicit Witness(WitnessClock* kept = nullptr) : clock_(kept != nullptr ? kept : &own_) {}

  // A control request on its way to the port contention driver (Machine::ObserveControls),
  // while the driver knows its owner (a query it will answer).
  void DriverRequest(DWORD code, const uint8_t* in, DWORD in_size);

  // "queries N last NS".
  std::string Report() const override;

 private:
  WitnessClock own_{};
  WitnessClock* clock_;
};

}  // namespace tmx::sim

#endif  // TULMEX_SIM_WITNESS_H
