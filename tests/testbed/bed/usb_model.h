// The behaviour of the emulated USB multifunction device, apart from how requests reach it:
// interface claims among the open files of its node, the kernel printer driver bound to the
// printer interface, standard and printer class control requests, bulk loopback with the status
// exchange, and the faults it plays on request. Thread-safe: the ioctl handler and the control
// channel call it from different threads.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "device_id.h"
#include "event_log.h"
#include "model_controls.h"
#include "usb_descriptors.h"

namespace testbed {

// Which form of the device ID request's wIndex the device answers; others are stalled.
enum class IdIndex { kInterfaceAlternate, kInterface, kAny };

struct UsbSettings {
  UsbIdentity identity;
  std::string device_id = "MFG:Sim;CMD:RAW;MDL:TX-300;CLS:PRINTER;";
  std::string status_reply{"\x1b\x2a\x00\x08\x01\x01\x00\x00", 8};
  IdFraming framing = IdFraming::kBigEndian;
  IdIndex id_index = IdIndex::kInterfaceAlternate;
  bool usblp = false;  // the printer interface starts bound to the kernel's printer driver
};

// The request that asks the device for its status on bulk OUT; the reply comes on bulk IN.
inline const std::string kStatusRequest{"\x1b\x2a\x00\x08\x01\x01\x00\x00", 8};

// The names of the faults, as the command line and the control channel give them.
constexpr const char* kUsbFaults[] = {"busy", "access", "endless-id", "bad-id", "stall"};

class UsbModel : public ModelControls<UsbSettings> {
 public:
  static constexpr size_t kMaxQueued = 16u << 20;  // loopback bytes kept per interface

  explicit UsbModel(UsbSettings settings);

  const UsbIdentity& identity() const { return identity_; }

  // Claims belong to an owner: one open file of the node. Results are 0 or an errno value.
  int Claim(const void* owner, unsigned interface);
  int Release(const void* owner, unsigned interface);
  // The owner's file was closed: its claims go.
  void Forget(const void* owner);
  // An endpoint used by `owner`: its interface, claimed for the owner when nobody holds it (as
  // the kernel does); 0 or an errno value (ENOENT for no such endpoint, EBUSY).
  int UseEndpoint(const void* owner, uint8_t endpoint);
  int SetInterface(const void* owner, unsigned interface, unsigned alternate);

  // The kernel driver bound to an interface: 0 and its name, ENODATA for none, EINVAL.
  int Driver(unsigned interface, std::string* name);
  int DetachDriver(unsigned interface);
  int AttachDriver(unsigned interface);
  // Binds the kernel's printer driver to the printer interface, or unbinds it, as a test steers
  // it (the driver of an interface a file has claimed is left alone).
  void BindUsblp(bool bound);

  // A control transfer: `setup` is the 8-byte setup packet, `out` the data stage of an OUT
  // request. For an IN request, *in receives at most wLength bytes. 0 or a URB status (-EPIPE).
  int Control(const uint8_t* setup, const uint8_t* out, size_t out_size, std::string* in);
  // A bulk OUT transfer: 0 or a URB status.
  int BulkOut(uint8_t endpoint, const uint8_t* data, size_t size);
  // A bulk or interrupt IN transfer of at most `room` bytes: true when it completes now, with
  // *status and *data; false when the device has nothing to send yet.
  bool TakeIn(uint8_t endpoint, size_t room, int* status, std::string* data);

  // The device was unplugged: claims and data in flight go; plugged in again, the kernel's
  // printer driver takes the interface anew when it did at the start.
  void Unplugged();

  // Adds to a counter of the log (besides the controls every model has).
  void Count(const std::string& counter, uint64_t by = 1);

 private:
  int ClaimLocked(const void* owner, unsigned interface);
  int DeviceIdLocked(const uint8_t* setup, std::string* in);
  int StandardLocked(const uint8_t* setup, std::string* in);

  const UsbIdentity identity_;
  std::map<unsigned, const void*> claims_;
  std::map<unsigned, std::string> drivers_;
  std::map<unsigned, std::string> queued_;  // loopback bytes waiting for bulk IN, per interface
};

}  // namespace testbed
