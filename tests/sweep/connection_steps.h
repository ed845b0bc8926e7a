// Steps shared by the device connection scenarios.
#ifndef TULMEX_TESTS_SWEEP_CONNECTION_STEPS_H
#define TULMEX_TESTS_SWEEP_CONNECTION_STEPS_H

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "core/shared_state.h"
#include "platform/testhost/testhost.h"
#include "sim/parallel_port.h"
#include "tulmex/tulmex.h"
#include "world.h"

namespace sweep {

inline const std::string kControlPath = kUsbPath;
inline const std::string kWritePath = std::string(kUsbPath) + "\\PIPE00";
inline const std::string kReadPath = std::string(kUsbPath) + "\\PIPE01";
inline const std::string kEcpPath = tmx::sim::kEcpDevice;
inline const std::string kLptPath = tmx::sim::kLptDevice;

inline bool Held(tmx::HANDLE h) { return h != nullptr && h != tmx::INVALID_HANDLE_VALUE; }
// The field holds a handle that is open on `path`.
inline bool HeldOn(tmx::HANDLE h, const std::string& path) {
  return Held(h) && tmx::testhost::HandlePath(h) == path;
}

inline uint32_t Count(Guarded& g) {
  uint32_t v;
  std::memcpy(&v, g.data(), sizeof v);
  return v;
}
inline uint32_t* CountPtr(Guarded& g) { return reinterpret_cast<uint32_t*>(g.data()); }
constexpr uint32_t kUntouched = 0xEEEEEEEE;

// DeviceOpen of the device by its ids and match text, as a scenario's act.
inline std::function<int64_t(World&)> Opens(uint32_t kind, uint32_t set) {
  return [kind, set](World&) { return int64_t{DeviceOpen(kind, set, kVid, kPid, kMatch)}; };
}
// DeviceClose of the set, as a scenario's act and as its release.
inline std::function<int64_t(World&)> CloseAct(uint32_t set) {
  return [set](World&) { return int64_t{DeviceClose(set)}; };
}
inline std::function<void(World&)> Closes(uint32_t set) {
  return [set](World&) { DeviceClose(set); };
}

// Machines with the device on one transport, and the connection opened on it.
inline void PipesOpen(World& w, uint32_t set = PIPES_ALL) {
  w.On(World::kXp);
  w.AddUsb();
  DeviceOpen(KIND_USB_PIPES, set, kVid, kPid, kMatch);
}
inline void StillImageOpen(World& w) {
  w.On(World::kXp);
  w.AddStillImage(0, kVid, kPid);
  DeviceOpen(KIND_USBSCAN, 0, kVid, kPid, kMatch);
}
inline void EcpOpen(World& w) {
  w.On(World::kNt4);
  w.AddEcp();
  DeviceOpen(KIND_PARALLEL, 0, kVid, kPid, kMatch);
}
inline void LptOpen(World& w) {
  w.On(World::kWin98);
  w.AddLpt();
  DeviceOpen(KIND_PARALLEL, 0, kVid, kPid, kMatch);
}

}  // namespace sweep

#endif  // TULMEX_TESTS_SWEEP_CONNECTION_STEPS_H
