#include "sim/devsim/description.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <utility>

#include "devhost/contention_driver.h"
#include "sim/devmon_id.h"
#include "sim/parallel_port.h"
#include "sim/usb_device.h"

namespace tmx::sim {
namespace {

// BuildMachine adds a driver file for each of these names unless it is listed as missing, and
// CheckDescription accepts no other name in that list.
constexpr const char* kDrivers[] = {"Quendal", "VARNOD"};
constexpr const char* kPortDriverService = "VARNOD";
constexpr const char* kEcpDriverService = "Quendal";
// An exclusive bound: the indexes run from 0 to 126.
constexpr int kStillImageDevices = 127;
// The most of the USB device's answer that waits for the reads.
constexpr size_t kMaxAnswer = size_t{1} << 20;

bool Known(const std::string& name) {
  return std::find(std::begin(kDrivers), std::end(kDrivers), name) != std::end(kDrivers);
}

bool Has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Gives -1 for a character that is no hex digit, which the parsers below test for.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// No bytes give "-", so the trace line still has something in that place; the bytes 10 and 255
// give "0aff".
std::string Hex(const uint8_t* bytes, DWORD size) {
  if (bytes == nullptr || size == 0) return "-";
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(static_cast<size_t>(size) * 2);
  for (DWORD i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

std::string Timeouts(const DWORD (&t)[5]) {
  std::string out;
  for (int i = 0; i < 5; ++i) out += (i == 0 ? "" : ",") + std::to_string(t[i]);
  return out;
}

// A pending request is told apart from a failed one, since its outcome is not known yet and an
// error number would mislead.
std::string Outcome(const Result& r, const std::string& done) {
  if (r.ok) return done.empty() ? "ok" : "ok " + done;
  if (r.Pending()) return "pending";
  return "error " + std::to_string(r.error);
}

// A device as the machine serves it: its model, the data the model works on (kept alive as long
// as the device is), what happens after each request, and the trace.
class Served : public devhost::DeviceModel {
 public:
  // Called after each read or write that the model accepted, with the bytes moved.
  using OnTransfer = std::function<void(bool write, const uint8_t* data, DWORD size)>;

  Served(std::string path, std::shared_ptr<devhost::DeviceModel> model, std::shared_ptr<void> data,
         Trace trace, OnTransfer on_transfer = nullptr, std::function<void()> after = nullptr)
      : path_(std::move(path)),
        model_(std::move(model)),
        data_(std::move(data)),
        trace_(std::move(trace)),
        on_transfer_(std::move(on_transfer)),
        after_(std::move(after)) {}

  Result Control(DWORD code, const uint8_t* in, DWORD in_size, uint8_t* out, DWORD out_size,
                 DWORD* returned) override {
    // The model answers first; the trace line then shows its outcome, and the clean-up in Finish
    // comes last.
    const Result r = model_->Control(code, in, in_size, out, out_size, returned);
    if (trace_) {
      // Eight hex digits and the terminating zero byte.
      char code_text[9];
      std::snprintf(code_text, sizeof code_text, "%08x", code);
      // The dump is capped at out_size, so a returned count above the buffer's size does not make
      // it read past the end.
      Line(std::string("control ") + code_text + " " + Hex(in, in_size) + " -> " +
           Outcome(r, Hex(out, std::min(*returned, out_size))));
    }
    return Finish(r);
  }

  Result Read(uint8_t* out, DWORD size, DWORD* transferred) override {
    const Result r = model_->Read(out, size, transferred);
    // The hook runs on success only, so a pending or failed read does not reach it.
    if (r.ok && on_transfer_) on_transfer_(false, out, *transferred);
    if (trace_) Line("read " + std::to_string(size) + " -> " + Outcome(r, Hex(out, *transferred)));
    return Finish(r);
  }

  Result Write(const uint8_t* in, DWORD size, DWORD* transferred) override {
    const Result r = model_->Write(in, size, transferred);
    // For the USB pipes this is where the answer to the write is queued, ready for a later read.
    if (r.ok && on_transfer_) on_transfer_(true, in, *transferred);
    if (trace_) Line("write " + Hex(in, size) + " -> " + Outcome(r, std::to_string(*transferred)));
    return Finish(r);
  }

  Result GetTimeouts(DWORD (&timeouts)[5]) override {
    const Result r = model_->GetTimeouts(timeouts);
    // The array is formatted only on success, because a failed call may not have filled it.
    if (trace_) Line("get-timeouts -> " + Outcome(r, r.ok ? Timeouts(timeouts) : ""));
    return Finish(r);
  }

  Result SetTimeouts(const DWORD (&timeouts)[5]) override {
    const Result r = model_->SetTimeouts(timeouts);
    if (trace_) Line("set-timeouts " + Timeouts(timeouts) + " -> " + Outcome(r, ""));
    return Finish(r);
  }

 private:
  void Line(const std::string& what) { trace_("trace " + path_ + " " + what); }
  // Called for failed and pending results too, so records of a refused request do not pile up
  // either.
  Result Finish(const Result& r) {
    if (after_) after_();
    return r;
  }

  std::string path_;
  std::shared_ptr<devhost::DeviceModel> model_;
  // The parallel models get a bare pointer to the printer, so the device has to own it here. A
  // shared_ptr<void> still deletes the object as its real type.
  std::shared_ptr<void> data_;
  Trace trace_;
  OnTransfer on_transfer_;
  std::function<void()> after_;
};

bool CheckStatus(const std::string& status, const char* what, std::string* error) {
  if (status.size() <= 8) return true;
  *error = std::string(what) + ": " + std::to_string(status.size()) + " bytes, at most 8";
  return false;
}

// Stops at the first problem and changes nothing but *error. BuildMachine relies on this to refuse
// a description before it touches the machine.
bool CheckDescription(const Description& d, std::string* error) {
  if (d.contention_driver != "on" && d.contention_driver != "off" &&
      d.contention_driver != "service") {
    *error = "contention driver: \"" + d.contention_driver + "\" is none of on, off, service";
    return false;
  }
  for (const std::string& name : d.missing_driver_files) {
    if (!Known(name)) {
      *error = "missing driver file: \"" + name + "\" is neither Quendal nor VARNOD";
      return false;
    }
  }
  // A service has one state at the start, so a name in both lists would contradict itself.
  for (const std::string& name : d.installed) {
    if (Has(d.running, name)) {
      *error = "service \"" + name + "\" is given as installed and as running";
      return false;
    }
  }
  const ParallelDescription& p = d.parallel;
  if (p.ecp_driver != "on" && p.ecp_driver != "service") {
    *error = "ECP driver: \"" + p.ecp_driver + "\" is neither on nor service";
    return false;
  }
  if (!CheckStatus(p.status, "parallel status", error)) return false;
  std::string id;
  // A trial run whose ID is dropped: AddParallel makes the same call later and ignores its result,
  // which holds only because this one succeeded.
  if (!DevmonDeviceId(p.device_id, p.devmon_status, &id, error)) return false;
  const UsbDescription& u = d.usb;
  if (!CheckStatus(u.status, "USB status", error)) return false;
  if (u.answer != "echo" && u.answer != "fixed" && u.answer != "none") {
    *error = "USB answer: \"" + u.answer + "\" is none of echo, fixed, none";
    return false;
  }
  // A fixed answer without bytes would queue nothing, just as "none" does.
  if (u.answer == "fixed" && u.reply.empty()) {
    *error = "USB answer: fixed, but no reply given";
    return false;
  }
  // The match text is needed only for the device behind the product's driver, so still-image
  // devices alone pass with it empty.
  if (u.present && u.match.empty()) {
    *error = "USB match text: empty";
    return false;
  }
  std::set<int> indexes;
  for (const StillImageDescription& s : d.still_images) {
    if (s.index < 0 || s.index >= kStillImageDevices) {
      *error = "still-image device " + std::to_string(s.index) + ": the index is not 0 to 126";
      return false;
    }
    // The device path is made from the index, so two entries with the same index would claim one
    // path. insert reports a repeat through second.
    if (!indexes.insert(s.index).second) {
      *error = "still-image device " + std::to_string(s.index) + ": given twice";
      return false;
    }
  }
  return true;
}

// The printer on the parallel port at "LPT1" and behind the ECP driver. Returns the ECP
// driver's device when there is one (it may have to wait for its service).
std::shared_ptr<devhost::DeviceModel> AddParallel(const ParallelDescription& p,
                                                  devhost::Machine& machine, const Trace& trace,
                                                  MachineParts* parts) {
  if (!p.lpt && !p.ecp) return nullptr;
  auto printer = std::make_shared<ParallelPrinter>();
  std::string ignored;
  DevmonDeviceId(p.device_id, p.devmon_status, &printer->device_id, &ignored);  // checked before
  printer->status = p.status;
  printer->refuse_status = p.refuse_status;
  parts->parallel = printer;
  // The printer holds the combined ID; parts gets the plain ID and the status bytes apart.
  parts->device_id = p.device_id;
  parts->devmon_status = p.devmon_status;
  // The port keeps what it was sent only as long as the request that sent it.
  auto forget = [printer] { printer->received.clear(); };
  if (p.lpt) {
    // The port and the ECP driver below use the same printer, so its status and ID are the same on
    // both paths.
    machine.AddDevice(kLptDevice,
                      std::make_shared<Served>(kLptDevice, std::make_shared<LptPort>(printer.get()),
                                               printer, trace, nullptr, forget));
  }
  if (!p.ecp) return nullptr;
  auto ecp = std::make_shared<EcpDriver>(printer.get());
  ecp->refuse_ecp_mode = p.refuse_ecp_mode;
  ecp->refuse_nibble_mode = p.refuse_nibble_mode;
  ecp->refuse_method_5 = p.refuse_method_5;
  ecp->refuse_method_0 = p.refuse_method_0;
  ecp->refuse_timeouts = p.refuse_timeouts;
  ecp->fail_id_size = p.fail_id_size;
  // An ID size is reported from the description only when one is given; otherwise the driver's own
  // setting stands.
  if (p.id_size) {
    ecp->report_id_size = true;
    ecp->id_size = *p.id_size;
  }
  EcpDriver* driver = ecp.get();
  // Returned rather than added, because BuildMachine decides when the device appears. The bare
  // driver pointer stays valid: the Served that holds this hook also holds ecp.
  return std::make_shared<Served>(kEcpDevice, ecp, printer, trace, nullptr, [forget, driver] {
    forget();
    driver->directions.clear();
  });
}

std::string StillImagePath(int index) { return "\\\\.\\USBSCAN" + std::to_string(index); }

// The USB device: behind the product's driver (found by the resolver) and as still-image
// devices, all on one device's data.
void AddUsb(const Description& d, devhost::Machine& machine, const Trace& trace,
            MachineParts* parts) {
  const UsbDescription& u = d.usb;
  if (!u.present && d.still_images.empty()) return;
  auto usb = std::make_shared<UsbPrinter>();
  parts->usb = usb;
  usb->status = u.status;
  usb->refuse_status = u.refuse_status;
  usb->never_complete = u.never_complete;
  UsbPrinter* device = usb.get();
  // What the device answers to a write waits for the reads; what it was sent is not kept.
  const std::string answer = u.answer, reply = u.reply;
  Served::OnTransfer on_transfer = [device, answer, reply](bool write, const uint8_t* data,
                                                           DWORD size) {
    device->received.clear();
    device->write_sizes.clear();
    device->read_sizes.clear();
    if (!write) return;
    if (answer == "echo") device->reply.insert(device->reply.end(), data, data + size);
    if (answer == "fixed") device->reply.insert(device->reply.end(), reply.begin(), reply.end());
    // A client that writes and never reads leaves the answer waiting: the oldest goes first.
    while (device->reply.size() > kMaxAnswer) device->reply.pop_front();
  };
  if (u.present) {
    const std::string path = u.path.empty() ? DefaultUsbPath(u.vendor_id, u.product_id) : u.path;
    machine.AddUsbDriverDevice(u.vendor_id, u.product_id, u.match, path);
    machine.AddDevice(
        path, std::make_shared<Served>(path, std::make_shared<UsbControlPipe>(usb), usb, trace));
    const std::string write_pipe = path + "\\PIPE00", read_pipe = path + "\\PIPE01";
    parts->usb_control = path;
    parts->usb_paths.insert(parts->usb_paths.end(), {path, write_pipe, read_pipe});
    parts->usb_status_held = u.hold_status;
    if (u.hold_status) machine.HoldControl(path, kIoctlUsbStatusQuery, true);
    machine.AddDevice(write_pipe, std::make_shared<Served>(
                                      write_pipe, std::make_shared<UsbDataPipe>(usb, false, true),
                                      usb, trace, on_transfer));
    machine.AddDevice(read_pipe, std::make_shared<Served>(
                                     read_pipe, std::make_shared<UsbDataPipe>(usb, true, false),
                                     usb, trace, on_transfer));
  }
  for (const StillImageDescription& s : d.still_images) {
    auto still = std::make_shared<StillImageDevice>(usb, s.vendor_id, s.product_id);
    still->refuse_descriptor = s.refuse_descriptor;
    const std::string path = StillImagePath(s.index);
    parts->usb_paths.push_back(path);
    machine.AddDevice(path, std::make_shared<Served>(path, still, usb, trace, on_transfer));
  }
}

// The listing of the machine's devices: the USB device with the match text the resolver finds
// it by, each still-image device, and the parallel port with the printer's device ID as it
// stands (the live controls change it, with the machine idle as the listing is).
void ListDevices(const Description& d, devhost::Machine& machine, const MachineParts& parts) {
  using devhost::ListedDevice;
  using devhost::Transport;
  std::vector<ListedDevice> fixed;
  const UsbDescription& u = d.usb;
  if (u.present)
    fixed.push_back({Transport::kUsbPipes, u.vendor_id, u.product_id, parts.usb_control, u.match});
  for (const StillImageDescription& s : d.still_images)
    fixed.push_back(
        {Transport::kStillImage, s.vendor_id, s.product_id, StillImagePath(s.index), ""});
  std::vector<std::string> ports;
  if (d.parallel.lpt) ports.emplace_back(kLptDevice);
  if (d.parallel.ecp) ports.emplace_back(kEcpDevice);
  std::shared_ptr<const ParallelPrinter> printer = parts.parallel;
  machine.AddLister([fixed, ports, printer] {
    std::vector<ListedDevice> listed = fixed;
    if (printer != nullptr && printer->connected)
      for (const std::string& path : ports)
        listed.push_back({Transport::kParallel, 0, 0, path, printer->device_id});
    return listed;
  });
}

}  // namespace

// BuildMachine uses this for the driver files and for the services' paths, so the two agree:
// "C:\Windows" and "VARNOD" give "C:\Windows\Drivers\VARNOD.sys".
std::string DriverFile(const std::string& system_directory, const std::string& service) {
  return system_directory + "\\Drivers\\" + service + ".sys";
}

std::string DefaultUsbPath(uint16_t vendor_id, uint16_t product_id) {
  char path[64];
  std::snprintf(path, sizeof path, "\\\\.\\usb#vid_%04x&pid_%04x#sim", vendor_id, product_id);
  return path;
}

bool ParseBytes(const std::string& text, std::string* bytes, std::string* error) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '\\') {
      out += '\\';
      ++i;
      continue;
    }
    // Needs three more characters after the backslash, so a cut-off \x4 at the end is refused and
    // not read past.
    const int high = i + 3 < text.size() && text[i + 1] == 'x' ? HexDigit(text[i + 2]) : -1;
    // A bad first digit makes low -1 as well, so one test covers both digits.
    const int low = high >= 0 ? HexDigit(text[i + 3]) : -1;
    if (low < 0) {
      *error = "\"" + text + "\": a backslash starts \\\\ or \\xHH";
      return false;
    }
    out += static_cast<char>(high << 4 | low);
    // The loop's own ++i steps over the fourth character.
    i += 3;
  }
  *bytes = std::move(out);
  return true;
}

// The text is hex with or without the prefix, so "12" means 0x12. "0x1A2" builds up as 1, 0x1a,
// 0x1a2. *id is untouched on failure.
bool ParseId(const std::string& text, uint16_t* id) {
  // A bare "0x" does not count as prefixed; it then fails at the 'x', which is no digit.
  const bool prefixed = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const size_t first = prefixed ? 2 : 0;
  // At most four digits, leading zeros included, so the value fits 16 bits.
  if (text.size() == first || text.size() - first > 4) return false;
  uint32_t value = 0;
  for (size_t i = first; i < text.size(); ++i) {
    const int digit = HexDigit(text[i]);
    if (digit < 0) return false;
    value = value << 4 | static_cast<uint32_t>(digit);
  }
  *id = static_cast<uint16_t>(value);
  return true;
}

bool ParseStillImage(const std::string& text, uint16_t vendor_id, uint16_t product_id,
                     StillImageDescription* device, std::string* error) {
  StillImageDescription d;
  // The caller's IDs stand unless the text brings its own: "3" keeps them, "3:1234:abcd" replaces
  // both.
  d.vendor_id = vendor_id;
  d.product_id = product_id;
  const size_t colon = text.find(':');
  const std::string index = text.substr(0, colon);
  char* end = nullptr;
  const long n = index.empty() ? -1 : std::strtol(index.c_str(), &end, 10);
  // An empty index gives -1 and ends the test before end, still null, is read. Trailing text such
  // as "3x" leaves end short of the zero byte and fails.
  bool ok = n >= 0 && n < kStillImageDevices && *end == '\0';
  d.index = static_cast<int>(n);
  if (ok && colon != std::string::npos) {
    const size_t second = text.find(':', colon + 1);
    // Both IDs must be given, so "3:1234" fails; a third colon ends up in the product ID's text
    // and fails there.
    ok = second != std::string::npos &&
         ParseId(text.substr(colon + 1, second - colon - 1), &d.vendor_id) &&
         ParseId(text.substr(second + 1), &d.product_id);
  }
  if (!ok) {
    *error = "\"" + text + "\" is not INDEX (0 to 126) or INDEX:VID:PID";
    return false;
  }
  *device = d;
  return true;
}

bool BuildMachine(const Description& d, devhost::Machine& machine, std::string* error,
                  const Trace& trace, MachineParts* parts) {
  if (!CheckDescription(d, error)) return false;
  MachineParts unused;
  if (parts == nullptr) parts = &unused;
  machine.SetSystemDirectory(d.system_directory);
  devhost::ServiceTable& services = machine.Services();
  for (const char* name : kDrivers)
    if (!Has(d.missing_driver_files, name))
      services.AddDriverFile(DriverFile(d.system_directory, name));

  for (const auto* list : {&d.installed, &d.running}) {
    for (const std::string& name : *list) {
      devhost::Service service;
      service.name = service.display_name = name;
      service.path = DriverFile(d.system_directory, name);
      service.state = list == &d.running ? devhost::kServiceRunning : devhost::kServiceStopped;
      services.Install(service);
    }
  }
  for (const auto& [name, code] : d.fail_start) services.FailStart(name, code);
  for (const auto& [name, checks] : d.start_checks) services.DelayStart(name, checks);
  if (d.deny_manager != 0) services.DenyManager(d.deny_manager);

  // The kernel drivers' devices: there from the start, or once their service runs.
  // The contention driver is served as it is, untraced: the host asks it for its owner.
  std::shared_ptr<devhost::ContentionDriver> contention;
  if (d.contention_driver != "off") contention = std::make_shared<devhost::ContentionDriver>();
  parts->contention = contention;
  std::shared_ptr<devhost::DeviceModel> ecp = AddParallel(d.parallel, machine, trace, parts);
  const bool contention_later = d.contention_driver == "service";
  const bool ecp_later = ecp != nullptr && d.parallel.ecp_driver == "service";
  if (contention != nullptr && (!contention_later || Has(d.running, kPortDriverService)))
    machine.AddDevice(devhost::kContentionDevice, contention);
  if (ecp != nullptr && (!ecp_later || Has(d.running, kEcpDriverService)))
    machine.AddDevice(kEcpDevice, ecp);
  if (contention_later || ecp_later) {
    // The hook runs under the service table's lock; the machine takes only its own.
    services.OnRunning(
        [&machine, contention, ecp, contention_later, ecp_later](const std::string& name) {
          if (contention_later && name == kPortDriverService)
            machine.AddDevice(devhost::kContentionDevice, contention);
          if (ecp_later && name == kEcpDriverService) machine.AddDevice(kEcpDevice, ecp);
        });
  }
  AddUsb(d, machine, trace, parts);
  ListDevices(d, machine, *parts);
  return true;
}

}  // namespace tmx::sim
