// The parallel port at the two paths the library reaches it by: "LPT1" (the 9x family's port:
// control code 17 answers the device ID; the port's time-outs) and "\\.\Quendal1" (the NT
// family's ECP driver: mode, direction and transfer method requests, the device ID's size and
// text, the serial time-outs). Both are one port: each handle open on a path holds the port's
// claim from its open to its close, so another program waits no longer than a client keeps a
// handle, and an open waits at most the configured claim-timeout for it.
//
// What a client set (mode, method, direction, time-outs) belongs to the path and starts afresh
// with its first handle: a new client does not inherit the last one's ECP mode.
#ifndef TULMEX_HW_PARPORT_PATHS_H
#define TULMEX_HW_PARPORT_PATHS_H

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "devhost/machine.h"
#include "hw/config.h"
#include "hw/parport_port.h"
#include "hw/parport_requests.h"

namespace tmx::hw {

constexpr const char* kLptPath = "LPT1";
constexpr const char* kEcpPath = "\\\\.\\Quendal1";

// Its requests may come from several threads at once: the path's and the port's locks order them.
class ParportPath : public devhost::HandleAwareDevice, public devhost::ConcurrentDevice {
 public:
  enum Kind { kLpt, kEcpDriver };
  ParportPath(std::shared_ptr<ParallelPort> port, Kind kind, const HostConfig& config)
      : port_(std::move(port)), kind_(kind), config_(config) {}

  Result Opened(uint32_t handle) override;
  void Closed(uint32_t handle) override;
  Result ControlOn(uint32_t handle, DWORD code, const uint8_t* in, DWORD in_size, uint8_t* out,
                   DWORD out_size, DWORD* returned) override;
  Result Read(uint8_t* out, DWORD size, DWORD* transferred) override;
  Result Write(const uint8_t* in, DWORD size, DWORD* transferred) override;
  Result GetTimeouts(DWORD (&timeouts)[5]) override;
  Result SetTimeouts(const DWORD (&timeouts)[5]) override;

 private:
  // What the path's clients set, from the first handle on.
  struct Settings {
    PortMode mode = PortMode::kNibble;
    bool software = false;
    PortTimeouts timeouts;
    std::optional<std::string> sized_id;  // the ID read for the size request, for the ID request
  };
  Result EcpControl(uint64_t session, DWORD code, const uint8_t* in, DWORD in_size, uint8_t* out,
                    DWORD out_size, DWORD* returned);
  // The claim the path's requests go on: that of the newest handle (the host does not pass on
  // requests of handles opened before the port went away).
  uint64_t Session();
  PortTransfer TransferOf(bool read, DWORD size);

  std::shared_ptr<ParallelPort> port_;
  Kind kind_;
  const HostConfig& config_;
  std::mutex mu_;
  std::map<uint32_t, uint64_t> sessions_;  // the open handles and the claims they hold
  uint64_t newest_ = 0;
  Settings settings_;
};

// Puts the port at both paths of `machine`; a port found gone makes the handles on it fail with
// ERROR_DEVICE_NOT_CONNECTED from then on.
void ServeParallelPort(devhost::Machine& machine, const std::shared_ptr<ParallelPort>& port,
                       const HostConfig& config);

}  // namespace tmx::hw

#endif  // TULMEX_HW_PARPORT_PATHS_H
