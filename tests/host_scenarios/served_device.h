// The host-specific steps of the scenarios that run against both device hosts: the simulator
// program and tulmex-devhost on the testbed's emulated USB device. A scenario starts the host for
// the one multifunction device (ids 7a11:0300, found by "MDL:TX-300" in its IEEE 1284 device ID,
// a still-image interface with the same ids), pulls it out and plugs it in again, sets its status
// reply and reads back what it was sent, always through this interface.
#ifndef TULMEX_TESTS_HWHOST_SERVED_DEVICE_H
#define TULMEX_TESTS_HWHOST_SERVED_DEVICE_H

#include <memory>
#include <string>
#include <vector>

namespace hwhost {

enum class HostKind { kSimulator, kDevhost };

inline const char* HostName(HostKind kind) {
  return kind == HostKind::kSimulator ? "Simulator" : "Devhost";
}

class ServedDevice {
 public:
  virtual ~ServedDevice() = default;
  // Starts the host on the runtime folder; true once it serves it. May be called again after
  // Stop or Kill.
  virtual bool Start() = 0;
  // Ends the host with SIGTERM: its exit status.
  virtual int Stop() = 0;
  // Ends the host with SIGKILL.
  virtual void Kill() = 0;
  // Pulls the device out, and plugs it in again. Both return once the host has seen the change
  // (its resolver stops or starts finding the device); false when that did not come in time.
  virtual bool Unplug() = 0;
  virtual bool Plug() = 0;
  // The reply the device gives a status request from now on, in hexadecimal.
  virtual bool SetStatus(const std::string& hex) = 0;
  // The data the device took from clients' writes, one entry per transfer in hexadecimal, in
  // order; a transfer over 16 bytes shows its first 16 and "...". The host's own status requests
  // are left out.
  virtual std::vector<std::string> Received() = 0;
  // True when a program other than the host can claim the device's printer interface now.
  virtual bool OthersCanClaim() = 0;
};

// tulmex-devsim with a machine description giving the device (simulator_device.cpp).
std::unique_ptr<ServedDevice> MakeSimulatorDevice(const std::string& root);
// tulmex-devhost on the testbed's emulated device (testbed_device.cpp).
std::unique_ptr<ServedDevice> MakeTestbedDevice(const std::string& root);

inline std::unique_ptr<ServedDevice> MakeServedDevice(HostKind kind, const std::string& root) {
  return kind == HostKind::kSimulator ? MakeSimulatorDevice(root) : MakeTestbedDevice(root);
}

}  // namespace hwhost

#endif  // TULMEX_TESTS_HWHOST_SERVED_DEVICE_H
