// The port contention driver: device "\\.\VARNODC". It keeps the name of the current port owner
// for every process; control code 0x9C402408 either asks for it ("AA") or records a new one.
#ifndef TULMEX_DEVHOST_CONTENTION_DRIVER_H
#define TULMEX_DEVHOST_CONTENTION_DRIVER_H

#include <mutex>
#include <string>

#include "devhost/device_model.h"
#include "devhost/reported_devices.h"

namespace tmx::devhost {

constexpr DWORD kIoctlPortOwner = 0x9C402408;
// The owner's name while no client holds the port (the library records it on a release).
constexpr const char* kNoOwner = "NOT";

class ContentionDriver : public DeviceModel, public ReportingDevice {
 public:
  // A request "AA" leaves the recorded owner's name (NUL-terminated) in the reply; any other
  // text up to its NUL is recorded as the owner. Before any set the owner is "NOT".
  Result Control(DWORD code, const uint8_t* in, DWORD in_size, uint8_t* out, DWORD out_size,
                 DWORD* returned) override;

  // These may be called from any thread while requests arrive (the device host serves them on
  // threads of its own).
  std::string Owner() const {
    std::lock_guard<std::mutex> lock(mu_);
    return owner_;
  }
  std::string Report() const override { return Owner(); }
  void SetOwner(const std::string& owner) {
    std::lock_guard<std::mutex> lock(mu_);
    owner_ = owner;
  }
  // Makes every request fail with `error` (0: answer again).
  void FailRequests(DWORD error) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_ = error;
  }
  // The reply to a query is these exact bytes (up to 10, no NUL added), for replies a driver
  // should not give; empty: the recorded name.
  void SetRawReply(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    raw_reply_ = bytes;
  }

 private:
  mutable std::mutex mu_;
  std::string owner_ = kNoOwner;
  std::string raw_reply_;
  DWORD fail_ = 0;
};

}  // namespace tmx::devhost

#endif  // TULMEX_DEVHOST_CONTENTION_DRIVER_H
