// A machine with the product's device on every transport: the parallel printer behind "LPT1" and
// the ECP driver, the USB device behind the vendor driver's pipes (found by the resolver), and
// still-image devices.
#ifndef TULMEX_TESTS_UNIT_TRANSPORT_FIXTURE_H
#define TULMEX_TESTS_UNIT_TRANSPORT_FIXTURE_H

#include <memory>
#include <string>

#include "devhost/machine.h"
#include "fixture.h"
#include "sim/parallel_port.h"
#include "sim/usb_device.h"

// Puts simulated devices on the test host's machine, grouped by the state they share: the LPT port
// and the ECP driver both work on printer_, while the USB nodes and the still-image devices work
// on usb_. SetUp only gives the printer its identity and status. A test then adds the transports
// it wants, so it can also run with one of them absent.
constexpr uint16_t kVid = 0x7A11;
constexpr uint16_t kPid = 0x0300;
constexpr const char* kMatch = "MDL:TX-300";
constexpr const char* kUsbPath = "\\\\?\\usb#vid_7a11&pid_0300#sim0";

class TransportTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // The match text stands as a field of its own, giving "MFG:Sim;CMD:RAW;MDL:TX-300;".
    printer_.device_id = std::string("MFG:Sim;CMD:RAW;") + kMatch + ";";
    // The length is given because the status holds zero bytes; without it the string would end
    // after two.
    printer_.status = std::string("\x1b\x2a\x00\x08\x01\x01\x00\x00", 8);
  }
  tmx::devhost::Machine& M() { return tmx::testhost::TheMachine(); }
  // The system's version: 1/4.0 Windows 95 (class 2), 1/4.10 98 (3), 2/4.0 NT 4 (4), 2/5.1 XP (5).
  void OnClass(int os_class) {
    // The class is the row index and is not checked, so only 0 to 5 may be passed.
    static const uint32_t v[6][3] = {{0}, {0, 3, 10}, {1, 4, 0}, {1, 4, 10}, {2, 4, 0}, {2, 5, 1}};
    tmx::testhost::SetVersion(v[os_class][0], v[os_class][1], v[os_class][2]);
    S().m_osclass = os_class;
  }
  void AddLpt() {
    lpt_ = std::make_shared<tmx::sim::LptPort>(&printer_);
    M().AddDevice(tmx::sim::kLptDevice, lpt_);
  }
  // The ECP driver, its service installed and running.
  void AddEcp() {
    ecp_ = std::make_shared<tmx::sim::EcpDriver>(&printer_);
    M().AddDevice(tmx::sim::kEcpDevice, ecp_);
    tmx::devhost::Service quendal;
    quendal.name = quendal.display_name = "Quendal";
    quendal.path = "C:\\WINDOWS\\system32\\Drivers\\Quendal.sys";
    quendal.state = tmx::devhost::kServiceRunning;
    M().Services().Install(quendal);
  }
  void AddUsb() {
    M().AddUsbDriverDevice(kVid, kPid, kMatch, kUsbPath);
    M().AddDevice(kUsbPath, std::make_shared<tmx::sim::UsbControlPipe>(usb_));
    M().AddDevice(std::string(kUsbPath) + "\\PIPE00",
                  std::make_shared<tmx::sim::UsbDataPipe>(usb_, false, true));
    M().AddDevice(std::string(kUsbPath) + "\\PIPE01",
                  std::make_shared<tmx::sim::UsbDataPipe>(usb_, true, false));
  }
  std::shared_ptr<tmx::sim::StillImageDevice> AddStillImage(int n, uint16_t vid, uint16_t pid) {
    auto device = std::make_shared<tmx::sim::StillImageDevice>(usb_, vid, pid);
    // The machine and the caller share the device, so a test can still change its behaviour after
    // it is added.
    M().AddDevice("\\\\.\\USBSCAN" + std::to_string(n), device);
    return device;
  }

  tmx::sim::ParallelPrinter printer_;
  std::shared_ptr<tmx::sim::LptPort> lpt_;
  std::shared_ptr<tmx::sim::EcpDriver> ecp_;
  std::shared_ptr<tmx::sim::UsbPrinter> usb_ = std::make_shared<tmx::sim::UsbPrinter>();
};

#endif  // TULMEX_TESTS_UNIT_TRANSPORT_FIXTURE_H
