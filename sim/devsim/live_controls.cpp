/*
 * Changes a running machine by text commands in two stages. Apply copies the current settings and
 * lets Change and Set parse each command into that copy; Put then writes the finished copy to the
 * devices. A bad command anywhere in the list therefore leaves both the machine and now_ as they
 * were. The constructor seeds now_ from the built parts, so the first Apply starts from what the
 * machine really has.
 */
#include "sim/devsim/live_controls.h"

#include <utility>

#include "sim/devmon_id.h"

namespace tmx::sim {
namespace {

bool Flag(const std::string& name, const std::string& value, bool* flag, std::string* error) {
  if (value != "0" && value != "1") {
    *error = name + ": \"" + value + "\" is neither 0 nor 1";
    return false;
  }
  *flag = value == "1";
  return true;
}

bool Status(const std::string& name, const std::string& value, std::string* status,
            std::string* error) {
  std::string bytes;
  // The text is decoded before it is measured, so the limit counts bytes and not characters:
  // \x1b\x2a is 8 characters but 2 bytes.
  if (!ParseBytes(value, &bytes, error)) return false;
  if (bytes.size() > 8) {
    *error = name + ": " + std::to_string(bytes.size()) + " bytes, at most 8";
    return false;
  }
  *status = std::move(bytes);
  return true;
}

}  // namespace

LiveControls::LiveControls(devhost::Machine& machine, MachineParts parts)
    : machine_(machine), parts_(std::move(parts)) {
  if (parts_.usb != nullptr) {
    now_.usb_status = parts_.usb->status;
    now_.refuse_usb_status = parts_.usb->refuse_status;
    now_.hold_usb_status = parts_.usb_status_held;
  }
  if (parts_.parallel != nullptr) {
    now_.parallel_status = parts_.parallel->status;
    now_.refuse_parallel_status = parts_.parallel->refuse_status;
    now_.device_id = parts_.device_id;
    now_.devmon_status = parts_.devmon_status;
  }
}

bool LiveControls::Set(const std::string& name, const std::string& value, Settings* s,
                       std::string* error) const {
  const bool usb = name == "usb-status" || name == "refuse-usb-status" || name == "hold-usb-status";
  if (usb && parts_.usb == nullptr) {
    *error = name + ": the machine has no USB device";
    return false;
  }
  if (!usb && parts_.parallel == nullptr) {
    *error = name + ": the machine has no printer on the parallel port";
    return false;
  }
  if (name == "usb-status") return Status(name, value, &s->usb_status, error);
  if (name == "refuse-usb-status") return Flag(name, value, &s->refuse_usb_status, error);
  if (name == "hold-usb-status") {
    // The hold is placed on the driver's control path, so a USB device without that path has
    // nothing to hold.
    if (parts_.usb_control.empty()) {
      *error = name + ": the USB device is not behind the product's driver";
      return false;
    }
    return Flag(name, value, &s->hold_usb_status, error);
  }
  if (name == "parallel-status") return Status(name, value, &s->parallel_status, error);
  if (name == "refuse-parallel-status") return Flag(name, value, &s->refuse_parallel_status, error);
  if (name == "device-id") return ParseBytes(value, &s->device_id, error);
  if (name == "devmon-status") return ParseBytes(value, &s->devmon_status, error);
  *error = "set: no setting \"" + name + "\"";
  return false;
}

bool LiveControls::Change(const std::string& command, Settings* s, std::string* error) const {
  // Only the first space splits the command, so a value may contain spaces. Without a space the
  // whole command is the verb and the rest is empty.
  const size_t space = command.find(' ');
  const std::string verb = command.substr(0, space);
  const std::string rest = space == std::string::npos ? "" : command.substr(space + 1);
  if (verb == "set") {
    // The first "=" ends the name and later ones belong to the value. An empty value passes:
    // "devmon-status=" gives the value "".
    const size_t eq = rest.find('=');
    if (eq == std::string::npos || eq == 0) {
      *error = "set: \"" + rest + "\" is not NAME=VALUE";
      return false;
    }
    return Set(rest.substr(0, eq), rest.substr(eq + 1), s, error);
  }
  if (verb == "unplug" || verb == "plug") {
    const bool plugged = verb == "plug";
    if (rest != "usb" && rest != "parallel" && rest != "all") {
      *error = verb + ": \"" + rest + "\" is none of usb, parallel, all";
      return false;
    }
    // "all" makes both true, even on a machine with one device; the flag of the absent device has
    // no effect, because Put tests the pointers.
    const bool usb = rest != "parallel", parallel = rest != "usb";
    if ((rest == "usb" && parts_.usb == nullptr) ||
        (rest == "parallel" && parts_.parallel == nullptr)) {
      *error = verb + ": the machine has no device on " + rest;
      return false;
    }
    if (usb) s->usb_plugged = plugged;
    if (parallel) s->parallel_plugged = plugged;
    return true;
  }
  *error = "\"" + command + "\" is no command (set, unplug, plug)";
  return false;
}

void LiveControls::Put(const Settings& s, const std::string& device_id) {
  machine_.WhileIdle([&] {
    if (UsbPrinter* usb = parts_.usb.get()) {
      usb->status = s.usb_status;
      usb->refuse_status = s.refuse_usb_status;
      // Put writes the full settings, so a change of the status alone also calls Plug again on
      // paths that are already plugged.
      for (const std::string& path : parts_.usb_paths)
        s.usb_plugged ? machine_.Plug(path) : machine_.Unplug(path);
    }
    if (ParallelPrinter* parallel = parts_.parallel.get()) {
      parallel->status = s.parallel_status;
      parallel->refuse_status = s.refuse_parallel_status;
      parallel->device_id = device_id;
      parallel->connected = s.parallel_plugged;
    }
    if (!parts_.usb_control.empty())
      machine_.HoldControl(parts_.usb_control, kIoctlUsbStatusQuery, s.hold_usb_status);
  });
}

bool LiveControls::Apply(const std::vector<std::string>& commands, std::string* error) {
  Settings next = now_;
  for (const std::string& command : commands)
    if (!Change(command, &next, error)) return false;
  std::string device_id;
  // The ID is composed once, after the last command, so "device-id" and "devmon-status" may come
  // in either order. It can fail, so it must come before Put touches the machine.
  if (parts_.parallel != nullptr &&
      !DevmonDeviceId(next.device_id, next.devmon_status, &device_id, error))
    return false;
  Put(next, device_id);
  now_ = std::move(next);
  return true;
}

}  // namespace tmx::sim
