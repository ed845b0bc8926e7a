// The ppdev node of the emulated parallel port (/dev/parport0): an ioctl handler that answers the
// ppdev requests, reads and writes from a ParportModel. A PPCLAIM on a port that another file has
// claimed waits, as in the kernel, until that file releases it or closes.
#pragma once

#include <umockdev.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "parport_model.h"

namespace testbed {

class ParportNode {
 public:
  ParportNode(ParportModel* model, std::string devnode, bool verbose);
  ~ParportNode();
  ParportNode(const ParportNode&) = delete;
  ParportNode& operator=(const ParportNode&) = delete;

  UMockdevIoctlBase* handler() const { return handler_; }
  // The port is gone: requests fail with ENODEV, waiting claims end with ENODEV.
  void Unplug();
  // Gives the port to the first waiting claim if it is free now (after a release, a close, or
  // the busy fault turned off).
  void GrantWaiting();

 private:
  static gboolean OnIoctl(UMockdevIoctlBase* base, UMockdevIoctlClient* client, gpointer self);
  static gboolean OnRead(UMockdevIoctlBase* base, UMockdevIoctlClient* client, gpointer self);
  static gboolean OnWrite(UMockdevIoctlBase* base, UMockdevIoctlClient* client, gpointer self);
  // Knows the client's file from now on; lets the port go from files that were closed (umockdev
  // 0.17 marks them not connected but emits no "client-vanished").
  void Track(UMockdevIoctlClient* client);
  void Sweep();
  // While claims wait, looks for closed files now and then on the handler's loop.
  void WatchWaiting();

  ParportModel* const model_;
  const std::string devnode_;
  const bool verbose_;
  UMockdevIoctlBase* handler_;
  std::atomic<bool> gone_{false};
  std::mutex mu_;
  std::deque<UMockdevIoctlClient*> waiting_;  // claims waiting for the port, first come first
  std::map<const void*, UMockdevIoctlClient*> files_;  // references to the open files
  bool watching_ = false;
};

}  // namespace testbed
