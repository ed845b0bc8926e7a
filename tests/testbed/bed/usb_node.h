// The usbfs node of the emulated USB device (/dev/bus/usb/BBB/DDD): an ioctl handler that answers
// what libusb and the kernel's usbfs speak (claims, kernel driver detach and attach, URBs
// submitted, reaped and discarded, synchronous control and bulk requests, reads of the descriptors)
// from a UsbModel. One node per plug-in: after an unplug it answers ENODEV for good.
#pragma once

#include <umockdev.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "usb_model.h"

namespace testbed {

class UsbNode {
 public:
  UsbNode(UsbModel* model, std::string devnode, bool verbose);
  ~UsbNode();
  UsbNode(const UsbNode&) = delete;
  UsbNode& operator=(const UsbNode&) = delete;

  UMockdevIoctlBase* handler() const { return handler_; }
  const std::string& devnode() const { return devnode_; }
  // The device is gone: URBs in flight end with -ESHUTDOWN at their next reap, new requests
  // fail with ENODEV.
  void Unplug() { gone_ = true; }

 private:
  struct Urb {
    UMockdevIoctlData* urb = nullptr;     // the client's struct usbdevfs_urb, resolved
    UMockdevIoctlData* buffer = nullptr;  // its buffer, resolved (null when empty)
  };
  struct File {
    std::deque<Urb> pending;                // IN transfers the device has not answered yet
    std::deque<Urb> done;                   // completed, waiting to be reaped
    size_t read_offset = 0;                 // reads of the node give the descriptors
    UMockdevIoctlClient* client = nullptr;  // a reference, to see when the file is closed
  };

  static gboolean OnIoctl(UMockdevIoctlBase* base, UMockdevIoctlClient* client, gpointer self);
  static gboolean OnRead(UMockdevIoctlBase* base, UMockdevIoctlClient* client, gpointer self);
  static gboolean OnWrite(UMockdevIoctlBase* base, UMockdevIoctlClient* client, gpointer self);

  // Answers the client's ioctl; `tries`: how often it was refused as busy before.
  void Answer(UMockdevIoctlClient* client, int tries);
  // Knows the client's file from now on; forgets the files that were closed (their claims and
  // transfers go).
  void Track(UMockdevIoctlClient* client);
  void Sweep();
  // Each returns the ioctl's result and sets *error for a result of -1.
  long Ioctl(UMockdevIoctlClient* client, unsigned long request, int* error);
  long Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg, int* error);
  long Reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg, int* error);
  long Discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg, int* error);
  long SyncControl(UMockdevIoctlData* arg, int* error);
  long SyncBulk(UMockdevIoctlClient* client, UMockdevIoctlData* arg, int* error);
  long DriverIoctl(UMockdevIoctlClient* client, unsigned long request, UMockdevIoctlData* arg,
                   int* error);
  // Completes what the device can answer now of the file's pending IN transfers.
  void Pump(File* file);
  bool HasPending(const UMockdevIoctlClient* client, uint8_t endpoint);
  static void Free(Urb* urb);

  UsbModel* const model_;
  const std::string devnode_;
  const bool verbose_;
  UMockdevIoctlBase* handler_;
  std::atomic<bool> gone_{false};
  std::mutex mu_;
  std::map<const UMockdevIoctlClient*, File> files_;
};

}  // namespace testbed
