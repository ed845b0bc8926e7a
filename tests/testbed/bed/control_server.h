// The control channel: a Unix stream socket on which the command under the testbed (or anyone of
// the same user) sends command lines (control_commands.h) while it runs. Served on a thread of
// its own; connections of other users are refused.
#pragma once

#include <string>
#include <thread>

namespace testbed {

class Bed;

class ControlServer {
 public:
  ControlServer() = default;
  ~ControlServer() { Stop(); }
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  bool Start(const std::string& path, Bed* bed, std::string* error);
  void Stop();

 private:
  void Run();

  Bed* bed_ = nullptr;
  std::string path_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace testbed
