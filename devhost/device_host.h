// The device host's server: serves one machine (devhost/machine.h) to the processes of a runtime
// folder, on the Unix socket <runtime folder>/devhost (wire format in devhost/wire.h, described in
// devhost/PROTOCOL.md). Each client process has one connection; the handles it opens, devices and
// services alike, belong to that connection and are closed when it ends, however the process
// ended. It reaches the devices only through the machine, whatever they are.
//
// Used by the host programs and, in-process, by tests: Start() serves on threads of its own until
// Stop().
#ifndef TULMEX_DEVHOST_DEVICE_HOST_H
#define TULMEX_DEVHOST_DEVICE_HOST_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devhost/connection_memory.h"
#include "devhost/host_limits.h"
#include "devhost/machine.h"

namespace tmx::devhost {

class DeviceHost {
 public:
  // The machine must outlive the host.
  DeviceHost(Machine& machine, std::string root);
  ~DeviceHost();
  DeviceHost(const DeviceHost&) = delete;
  DeviceHost& operator=(const DeviceHost&) = delete;

  // What applies the wire's kCommand: true when every command was applied, else false with *error
  // and nothing changed. Called on the host's threads, one call at a time.
  using Commands =
      std::function<bool(const std::vector<std::string>& commands, std::string* error)>;
  // Set before Start; without it the host takes no commands.
  void TakeCommands(Commands commands) { commands_ = std::move(commands); }
  // How long a device is given to end a transfer that a cancel, a close or the end of its
  // connection told it to end (2 s unless set). One that has not ended by then is ended by the
  // host as aborted, and what the device says of it later is dropped. Set before Start.
  void SetCancelWait(std::chrono::milliseconds wait) { cancel_wait_ = wait; }
  // The connections served at once and the memory they may hold (HostLimits' defaults unless
  // set). Set before Start.
  void SetLimits(const HostLimits& limits) { limits_ = limits; }

  // What a host program is told of each client connection as it begins and as it ends, on the
  // connection's own thread: the host's number for it and the client's process id (0 when the
  // system does not give it). Set before Start; without it nothing is told.
  struct ConnectionNews {
    bool begins;
    uint32_t number;
    int pid;
  };
  using ConnectionWatch = std::function<void(const ConnectionNews& news)>;
  void WatchConnections(ConnectionWatch watch) { watch_ = std::move(watch); }
  // Serves the listening socket `fd` that the service manager made (bound to SocketPath()) and
  // passed to the host, instead of binding one; Stop closes the descriptor and leaves the file,
  // which is the manager's. Set before Start.
  void ServePassedSocket(int fd) { passed_fd_ = fd; }
  // Leaves when idle: once `idle` has passed with no connection begun or ended, none served and
  // `in_use` false (asked then, on the host's thread), the host accepts no more and calls `left`;
  // Stop ends it. A connection that comes after waits in the socket's backlog, for the host that
  // the service manager starts next. Set before Start; without it the host never leaves so.
  void LeaveWhenIdle(std::chrono::milliseconds idle, std::function<bool()> in_use,
                     std::function<void()> left) {
    idle_ = idle;
    in_use_ = std::move(in_use);
    left_ = std::move(left);
  }
  // Makes the runtime folder if need be, binds the socket (or takes the passed one) and starts
  // serving. False with *error
  // when the folder may not serve (CheckRuntimeFolder: another user's, a link, open to others),
  // the socket cannot be made or another host already serves the folder; a socket file left by a
  // host that is gone is replaced.
  bool Start(std::string* error);
  // Ends every connection (closing the handles opened on it), stops serving and removes the
  // socket; requests held by the machine are let through. Returns once no thread of the host
  // runs. Safe to call twice.
  void Stop();

  const std::string& SocketPath() const { return path_; }
  // Connections served now.
  size_t Connections() const;
  // The bytes the connections hold now against the bound of all of them (HostLimits): their
  // frame buffers beyond the first and their pending transfers' buffers. 0 before Start.
  size_t HeldBytes() const { return memory_ != nullptr ? memory_->held() : 0; }

 private:
  struct Connection;
  void AcceptLoop();
  // The listening socket, bound here or the passed one; -1 with *error.
  int BindSocket(std::string* error);
  int PassedSocket(std::string* error);
  void Serve(Connection* connection);
  void ReapFinished();
  // Serves a connection just accepted, or refuses it when the host cannot serve another.
  void Admit(int fd, int pid);
  // The host is out of descriptors: the reserve makes room to take the connection that waits and
  // refuse it, so that its client hears at once instead of waiting in the backlog.
  void RefuseWithReserve();
  // After an accept or a connection's descriptor failed with `error`: at the descriptor limit
  // refuses what waits; when the system has no room, waits a while (or until Stop) before the
  // next accept, so that the loop does not spin.
  void AtLimit(int error);

  Machine& machine_;
  Commands commands_;
  ConnectionWatch watch_;
  std::mutex commands_mu_;  // one command request at a time
  std::chrono::milliseconds cancel_wait_{2000};
  std::string root_, path_;
  int listen_fd_ = -1;
  int passed_fd_ = -1;
  std::chrono::milliseconds idle_{0};
  std::function<bool()> in_use_;
  std::function<void()> left_;
  int wake_[2] = {-1, -1};  // a byte written here ends the accept loop
  int reaped_ = -1;         // an eventfd a connection's thread sets as it finishes
  int reserve_ = -1;        // a descriptor kept free for refusing at the descriptor limit
  HostLimits limits_;
  std::unique_ptr<HostMemory> memory_;
  uint64_t socket_inode_ = 0;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::list<std::unique_ptr<Connection>> connections_;
  uint32_t next_owner_ = 1;
};

// Asks the host serving `root` a question of the wire's kAsk ("owner", "service NAME",
// "handles", "held", "witness"). False with *error when no host answers or it cannot answer the
// question; then *code (when given) is the host's error code, 0 when no host answered.
bool AskDeviceHost(const std::string& root, const std::string& question, std::string* answer,
                   std::string* error, uint32_t* code = nullptr);
// The devices the host serving `root` serves (the wire's kDevices). False with *error when no
// host answers or it cannot list them; then *code (when given) is the host's error code, 0 when
// no host answered.
bool ListHostDevices(const std::string& root, std::vector<ListedDevice>* devices,
                     std::string* error, uint32_t* code = nullptr);
// Sends the host serving `root` commands of the wire's kCommand. False with *error when no host
// answers or it did not apply them (then none was applied).
bool CommandDeviceHost(const std::string& root, const std::vector<std::string>& commands,
                       std::string* error);
// Asks the host serving `root` for the path of its USB device with these ids and match text, as
// the resolver module does (the wire's kResolve). False with *error when no host answers or it
// serves no such device.
bool ResolveOnDeviceHost(const std::string& root, uint32_t vendor_id, uint32_t product_id,
                         const std::string& match, std::string* path, std::string* error);

}  // namespace tmx::devhost

#endif  // TULMEX_DEVHOST_DEVICE_HOST_H
