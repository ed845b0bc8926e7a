// The witness: device "\\.\TMXWITNESS", an observer of the port arbitration that lies outside the
// library. A client process that believes it holds the port says so here, and says when it stops
// believing it; the witness counts the times two processes believed it at once when the
// arbitration's rules would not have let them. It knows nothing of the shared record.
//
// Control requests (code kIoctlWitness), a text in, a text out:
//
//   enter PID CLASS full|light   the process PID holds the port for the owner class CLASS, granted
//                                by the full acquire or the light-weight one        -> ok | overlap
//   enter PID CLASS light pending  the same, not yet sure that no query of the driver (below)
//                                came between its grant and this request: it is neither judged
//                                nor judged against until it confirms              -> ok
//   confirm                      the pending holder found its owner still in place after the
//                                enter (and after every arbitration call that was running then)
//                                                                                 -> ok | overlap
//   leave                        the holder of this handle no longer holds it       -> ok | out
//   report                       the counts, as Report() gives them
//
// A handle that closes, also because its process ended, leaves. An enter (or a confirm) counts as
// an overlap when another holder of another class still holds the port: several holders of one
// class may hold it together (a second grant to the same owner is a grant), and a light-weight
// holder no longer holds it once a query "AA" has reached the port contention driver
// (DriverRequest): the full acquire and release store the driver's owner as the port's owner after
// that query, and the driver never knows a light-weight owner, so the query's caller replaces it.
#ifndef TULMEX_SIM_WITNESS_H
#define TULMEX_SIM_WITNESS_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "devhost/machine.h"
#include "devhost/reported_devices.h"

namespace tmx::sim {

using devhost::DWORD;
using devhost::Result;

// FILE_DEVICE_UNKNOWN, function 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS.
constexpr DWORD kIoctlWitness = 0x00222400;

class Witness : public devhost::HandleAwareDevice, public devhost::ReportingDevice {
 public:
  Result ControlOn(uint32_t handle, DWORD code, const uint8_t* in, DWORD in_size, uint8_t* out,
                   DWORD out_size, DWORD* returned) override;
  void Closed(uint32_t handle) override;
  // A control request on its way to the port contention driver (Machine::ObserveControls).
  void DriverRequest(DWORD code, const uint8_t* in, DWORD in_size);

  // "enters N overlaps N shared N replaced N holders PID:CLASS:KIND,..." ("-" for no holder),
  // then, after the first overlap, " first PID:CLASS over PID:CLASS".
  std::string Report() const override;
  // The request as text, its answer as text (for the control request and for tests).
  std::string Request(uint32_t handle, const std::string& request, bool* ok);

 private:
  std::string ReportLocked() const;  // mu_ held
  // Counts an overlap when the holder of `handle` shares the port with another class's holder.
  bool Judge(uint32_t handle);  // mu_ held

  struct Holder {
    long pid;
    uint32_t owner_class;
    bool light;
    bool replaced;  // a driver query came after its grant: it no longer holds the port
    bool pending;   // not yet confirmed
  };

  mutable std::mutex mu_;
  std::map<uint32_t, Holder> holders_;  // by handle
  uint64_t enters_ = 0, overlaps_ = 0, shared_ = 0, replaced_ = 0;
  std::string first_overlap_;
};

}  // namespace tmx::sim

#endif  // TULMEX_SIM_WITNESS_H
