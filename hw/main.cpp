// tulmex-devhost: serves the real devices of this computer to the processes of a runtime folder,
// as tulmex-devsim serves its simulated ones: USB multifunction devices through libusb (the
// resolver's answer, the driver pipes, the status request, the still-image devices), the
// parallel port, the port contention driver and the service table in which the product's kernel
// driver services run. It serves in the foreground, writes "ready SOCKET" on its output once
// clients may connect, logs what it finds and refuses on its error output (hw/host_log.h), and
// ends on SIGTERM or SIGINT; with --list it prints the devices it would serve and ends.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "devhost/contention_driver.h"
#include "devhost/device_host.h"
#include "devhost/driver_start.h"
#include "devhost/host_program.h"
#include "devhost/machine.h"
#include "devhost/reported_devices.h"
#include "hw/config.h"
#include "hw/config_file.h"
#include "hw/device_list.h"
#include "hw/host_log.h"
#include "hw/usb_host.h"
#ifdef TULMEX_HW_PARPORT
#include "hw/parport_paths.h"
#include "hw/parport_port.h"
#endif

namespace {

constexpr const char* kSystemDirectory = "C:\\WINDOWS\\system32";

int Fail(int code, const std::string& why) {
  tmx::hw::Log(tmx::hw::Priority::kError, why);
  return code;
}

// --list's exit code when the host would serve no device.
constexpr int kNoDevice = 3;

// The product's kernel driver services, running: on this system their work is the host's.
void InstallServices(tmx::devhost::Machine& machine) {
  machine.SetSystemDirectory(kSystemDirectory);
  for (const char* name : {"Quendal", "VARNOD"}) {
    tmx::devhost::Service service;
    service.name = service.display_name = name;
    service.path = std::string(kSystemDirectory) + "\\Drivers\\" + name + ".sys";
    service.state = tmx::devhost::kServiceRunning;
    machine.Services().AddDriverFile(service.path);
    machine.Services().Install(service);
  }
}

// The configured parallel port at "LPT1" and "\\.\Quendal1"; none when it is "none", when the
// port is not there, or in a host built without libieee1284 (said once on the error output).
void ServeParallel(tmx::devhost::Machine& machine, const tmx::hw::HostConfig& config) {
  if (config.parport == "none") return;
#ifdef TULMEX_HW_PARPORT
  std::string error;
  const auto port = tmx::hw::ParallelPort::Find(config.parport, &error);
  if (port == nullptr) {
    // A machine without the default port is an ordinary one; a port named in the configuration
    // that is not there is worth a warning.
    const bool named = config.parport != tmx::hw::HostConfig{}.parport;
    tmx::hw::Log(named ? tmx::hw::Priority::kWarning : tmx::hw::Priority::kNotice,
                 error +
                     "; serving no parallel port (set parport in the --config file, or "
                     "--no-parport)");
    return;
  }
  tmx::hw::ServeParallelPort(machine, port, config);
  tmx::hw::Log(tmx::hw::Priority::kInfo, "parallel port " + port->node() + " found, serves " +
                                             tmx::hw::kLptPath + " and " + tmx::hw::kEcpPath);
#else
  (void)machine;
  tmx::hw::Log(tmx::hw::Priority::kNotice, "built without libieee1284: serving no parallel port");
#endif
}

int Run(int argc, char** argv) {
  CLI::App app{
      "Serves this computer's multifunction devices (USB through libusb, the parallel port "
      "through ppdev), the port contention driver and the service table to the processes of a "
      "runtime folder, until SIGTERM or SIGINT."};
  std::string root = tmx::devhost::DefaultRootFromEnvironment();
  bool system = false;
  std::string config_path;
  bool no_usb = false;
  app.add_option("--root", root, "Runtime folder served")->capture_default_str();
  app.add_flag("--system", system,
               std::string("Serves the system runtime folder ") + tmx::devhost::SystemRoot() +
                   " (group " + tmx::devhost::SystemGroup() +
                   "), shared by root and the group's members; as root it makes the folder "
                   "where it is missing");
  app.add_option("--config", config_path,
                 "Configuration file: host settings and device quirks (see "
                 "tulmex-devhost.conf(5))");
  bool no_parport = false, list = false, json = false, verbose = false;
  app.add_flag("--no-usb", no_usb, "Serves no USB device");
  app.add_flag("--no-parport", no_parport,
               "Serves no parallel port (as parport = none in the configuration file)");
  app.add_flag("--list", list,
               "Prints the devices it would serve, one a line (PATH KIND VVVV:PPPP MODEL), and "
               "ends without serving");
  app.add_flag("--json", json, "With --list: prints them as a JSON array")->needs("--list");
  app.add_flag("--verbose", verbose,
               "Logs each client connection as it begins and ends, beside the devices found, "
               "arrived and left and the refusals");
  app.set_version_flag("--version", std::string("tulmex-devhost ") + TULMEX_VERSION);
  app.footer(
      "Exit codes: 0 served until told to end, or --list listed one device or more; 1 could not "
      "serve or look (the runtime folder is refused or served by another host, libusb cannot "
      "start); 2 bad usage (an unknown option, a configuration file that cannot be read or has "
      "a bad line); 3 --list found no device to serve. A failure gives one line on the error "
      "output saying why.");
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return Fail(2, std::string(e.what()) + " (see --help)");
  }

  std::string error;
  if (system && !tmx::devhost::ChooseSystemFolder(app.count("--root") != 0, &root, &error))
    return Fail(2, error);
  if (system && !tmx::devhost::MakeSystemFolder(&error)) return Fail(1, error);

  tmx::hw::HostConfig config;
  if (!config_path.empty()) {
    std::string text;
    if (!tmx::hw::ReadConfigFile(config_path, &text, &error) ||
        !tmx::hw::ParseConfig(text, &config, &error))
      return Fail(2, config_path + ": " + error);
  }

  if (no_parport) config.parport = "none";

  const sigset_t stop = tmx::devhost::BlockStopSignals();

  tmx::devhost::Machine machine;
  InstallServices(machine);
  const auto contention = std::make_shared<tmx::devhost::ContentionDriver>();
  contention->ForgetOwner();
  machine.AddDevice(tmx::devhost::kContentionDevice, contention);
  tmx::hw::UsbHost usb(machine, config);
  if (!no_usb) {
    if (!usb.Start(&error)) return Fail(1, error + "; run with --no-usb to serve without USB");
    machine.SetResolver([&usb](uint16_t vendor_id, uint16_t product_id, const std::string& match) {
      return usb.Resolve(vendor_id, product_id, match);
    });
    machine.AddLister([&usb] { return usb.List(); });
  }
  ServeParallel(machine, config);
  if (list) {
    const std::vector<tmx::devhost::ListedDevice> devices = machine.ListDevices();
    const std::string text =
        json ? tmx::hw::DeviceListJson(devices) : tmx::hw::DeviceListText(devices);
    std::fwrite(text.data(), 1, text.size(), stdout);
    usb.Stop();
    return devices.empty() ? kNoDevice : 0;
  }
  tmx::devhost::DeviceHost host(machine, root);
  tmx::devhost::HostLimits limits;
  limits.connections = config.max_connections;
  host.SetLimits(limits);
  if (verbose) {
    host.WatchConnections([](const tmx::devhost::DeviceHost::ConnectionNews& news) {
      tmx::hw::Log(tmx::hw::Priority::kInfo, "client " + std::to_string(news.number) + " (pid " +
                                                 std::to_string(news.pid) +
                                                 (news.begins ? ") connected" : ") left"));
    });
  }
  if (!host.Start(&error)) return Fail(1, error);
  tmx::devhost::KnowNoOwnerIfFolderIdle(*contention, root);
  tmx::devhost::ServeUntilStopped(host, stop);
  usb.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    return Fail(1, e.what());
  }
}
