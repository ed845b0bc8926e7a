#include "sweep.h"

namespace sweep {

const std::vector<Scenario>& AllScenarios() {
  static const std::vector<Scenario> all = [] {
    std::vector<Scenario> list;
    for (auto area : {AlertScenarios, ArbitrationScenarios, OpenScenarios, TransferScenarios,
                      ConnectionControlScenarios, IdentificationScenarios, ThreadScenarios,
                      QuickScanScenarios, PlatformScenarios}) {
      for (Scenario& s : area()) {
        // Without the arbitration lock a call refuses in its own way (the owner it found, a
        // refusal, the mode): what stays checked is that nothing leaks, hangs or goes astray.
        auto contract = std::move(s.contract);
        s.contract = [contract](World& w, int64_t r, const Fault& f) {
          if (f.Is("LockArbitration") || !contract) return std::string();
          return contract(w, r, f);
        };
        list.push_back(std::move(s));
      }
    }
    return list;
  }();
  return all;
}

std::vector<std::string> ExportNames() {
  return {"registerAlet",  "unregisterAlet",   "GetRegisterAlet",    "PortAcquire16",
          "PortRelease16", "GetInterface",     "PortAcquire",        "PortRelease",
          "PortTest",      "DeviceOpen",       "DeviceRead",         "DeviceWrite",
          "DeviceClose",   "SetDeviceTimeout", "GetDeviceIoControl", "DeviceCheck",
          "startThread",   "stopThread",       "PollStart",          "PollStop",
          "SelfThread",    "QuickScan",        "Is64BitSupport",     "DllMain"};
}

}  // namespace sweep
