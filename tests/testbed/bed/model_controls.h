// What both emulated devices share: the faults they play on request, the device ID and status
// reply they answer, and their event log, all under the model's one lock. `Settings` has at
// least `device_id` and `status_reply`.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "event_log.h"

namespace testbed {

template <typename Settings>
class ModelControls {
 public:
  // False for a fault the model does not play.
  bool SetFault(const std::string& name, bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = faults_.find(name);
    if (it == faults_.end()) return false;
    it->second = on;
    log_.Add("fault " + name + (on ? " on" : " off"));
    return true;
  }
  bool Fault(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    return FaultLocked(name);
  }
  void SetDeviceId(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    settings_.device_id = text;
  }
  void SetStatusReply(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    settings_.status_reply = bytes;
  }
  void Note(const std::string& line) {  // an event the node saw (open, unplug, ...)
    std::lock_guard<std::mutex> lock(mu_);
    log_.Add(line);
  }
  EventLog Snapshot() {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
  }
  void ClearLog() {
    std::lock_guard<std::mutex> lock(mu_);
    log_.Clear();
  }

 protected:
  template <size_t N>
  ModelControls(Settings settings, const char* const (&faults)[N])
      : settings_(std::move(settings)) {
    for (const char* name : faults) faults_[name] = false;
  }
  bool FaultLocked(const std::string& name) const {
    const auto it = faults_.find(name);
    return it != faults_.end() && it->second;
  }

  mutable std::mutex mu_;
  Settings settings_;
  std::map<std::string, bool> faults_;
  EventLog log_;
};

}  // namespace testbed
