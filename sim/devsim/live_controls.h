// Changes to a built machine while it serves its clients: the commands that
// `tulmex-devsim --set/--unplug/--plug` sends to the running simulator, one text each:
//
//   set usb-status=BYTES            the reply to the USB status request, at most 8 bytes ("": the
//                                   request succeeds with no byte)
//   set refuse-usb-status=0|1       the USB status request fails (ERROR_GEN_FAILURE)
//   set hold-usb-status=0|1         USB status requests wait at the device until set back to 0
//   set parallel-status=BYTES       the reply to a parallel status read, at most 8 bytes
//   set refuse-parallel-status=0|1  parallel status reads fail (ERROR_GEN_FAILURE)
//   set device-id=BYTES             the device ID (a DEVMON field set is added to it)
//   set devmon-status=BYTES         the status carried in the ID's DEVMON field ("": no field)
//   unplug usb|parallel|all         the device leaves that transport
//   plug usb|parallel|all           and comes back
//
// An unplugged USB device is found by no resolver, and its driver paths and still-image devices
// give ERROR_FILE_NOT_FOUND to opens; a handle opened before fails every request with
// ERROR_DEVICE_NOT_CONNECTED (1167), also after the device is plugged in again. An unplugged
// parallel printer leaves the port there: its device ID requests, reads and writes fail with
// ERROR_DEVICE_NOT_CONNECTED.
#ifndef TULMEX_SIM_DEVSIM_LIVE_CONTROLS_H
#define TULMEX_SIM_DEVSIM_LIVE_CONTROLS_H

#include <string>
#include <vector>

#include "devhost/machine.h"
#include "sim/devsim/description.h"

namespace tmx::sim {

class LiveControls {
 public:
  // The machine and its parts as BuildMachine left them; the machine must outlive this.
  LiveControls(devhost::Machine& machine, MachineParts parts);

  // Applies the commands in order, all or none: false with *error, and nothing changed, when one
  // of them cannot be applied. Not for two threads at once (the device host calls it so).
  bool Apply(const std::vector<std::string>& commands, std::string* error);

 private:
  // What the commands change, as it stands.
  struct Settings {
    std::string usb_status;
    bool refuse_usb_status = false, hold_usb_status = false;
    std::string parallel_status;
    bool refuse_parallel_status = false;
    std::string device_id, devmon_status;
    bool usb_plugged = true, parallel_plugged = true;
  };
  bool Change(const std::string& command, Settings* s, std::string* error) const;
  bool Set(const std::string& name, const std::string& value, Settings* s,
           std::string* error) const;
  void Put(const Settings& s, const std::string& device_id);

  devhost::Machine& machine_;
  MachineParts parts_;
  Settings now_;
};

}  // namespace tmx::sim

#endif  // TULMEX_SIM_DEVSIM_LIVE_CONTROLS_H
