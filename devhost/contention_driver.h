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
// What the host says of the owner while the driver does not know it (no owner name).
constexpr const char* kUnknownOwner = "unknown";

class ContentionDriver : public DeviceModel, public ReportingDevice {
 public:
  // A request "AA" leaves the recorded owner's name (NUL-terminated) in the reply; any other
  // text up to its NUL is recorded as the owner. Before any set the owner is "NOT", unless the
  // driver was told to forget it (ForgetOwner).
  Result Control(DWORD code, const uint8_t* in, DWORD in_size, uint8_t* out, DWORD out_size,
                 DWORD* returned) override;

  // These may be called from any thread while requests arrive (the device host serves them on
  // threads of its own).

  // The driver does not know who holds the port: a query fails with ERROR_NOT_READY until a set
  // records an owner. A host that starts where processes may have arbitrated the port before it
  // served (a host restarted, or clients that ran with no host) cannot know what they decided:
  // without a driver to ask they decide on the shared record alone, and the sets they sent were
  // lost. A restored or fresh "NOT" would then override the owner the record names. A failed
  // query makes the library keep the record's owner, and its next granted acquire or release
  // tells the driver again.
  void ForgetOwner() {
    std::lock_guard<std::mutex> lock(mu_);
    known_ = false;
  }
  // No process can hold the port (none has the shared record in use): the owner is "NOT", unless
  // a set has recorded one meanwhile.
  void KnowNoOwnerIfForgotten() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!known_) owner_ = kNoOwner;
    known_ = true;
  }
  bool KnowsOwner() const {
    std::lock_guard<std::mutex> lock(mu_);
    return known_;
  }
  // The recorded owner's name; kUnknownOwner while the driver does not know it.
  std::string Owner() const {
    std::lock_guard<std::mutex> lock(mu_);
    return known_ ? owner_ : kUnknownOwner;
  }
  std::string Report() const override { return Owner(); }
  void SetOwner(const std::string& owner) {
    std::lock_guard<std::mutex> lock(mu_);
    owner_ = owner;
    known_ = true;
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
  bool known_ = true;
  std::string raw_reply_;
  DWORD fail_ = 0;
};

}  // namespace tmx::devhost

#endif  // TULMEX_DEVHOST_CONTENTION_DRIVER_H
