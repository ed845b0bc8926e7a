// The devices whose state answers the device host's questions (the wire's kAsk), and the paths
// the host finds them at: the port contention driver, whose recorded owner answers "owner", and
// the arbitration witness of the stress tests, whose counts answer "witness".
#ifndef TULMEX_DEVHOST_REPORTED_DEVICES_H
#define TULMEX_DEVHOST_REPORTED_DEVICES_H

#include <string>

namespace tmx::devhost {

constexpr const char* kContentionDevice = "\\\\.\\VARNODC";
constexpr const char* kWitnessDevice = "\\\\.\\TMXWITNESS";

// A device that tells its state in one text, read at any time while requests arrive.
class ReportingDevice {
 public:
  virtual ~ReportingDevice() = default;
  virtual std::string Report() const = 0;
};

}  // namespace tmx::devhost

#endif  // TULMEX_DEVHOST_REPORTED_DEVICES_H
