// tulmex-devhost: serves the real devices of this computer to the processes of a runtime folder,
// as tulmex-devsim serves its simulated ones: USB multifunction devices through libusb (the
// resolver's answer, the driver pipes, the status request, the still-image devices), the
// parallel port, the port contention driver and the service table in which the product's kernel
// driver services run. It serves in the foreground, writes "ready SOCKET" on its output once
// clients may connect, logs what it finds and refuses on its error output (hw/host_log.h), and
// ends on SIGTERM or SIGINT, or once idle for its idle time; with --list it prints the devices it
// would serve and ends. Started by the service manager on its socket, it serves the socket passed
// and tells the manager once it serves (hw/service_manager.h).
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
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
#include "hw/config_keys.h"
#include "hw/device_list.h"
#include "hw/host_log.h"
#include "hw/service_manager.h"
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

// The configuration file's own setting for what an option sets as well, so that the option takes
// the same values.
const tmx::hw::ConfigKey& HostKey(const char* name) {
  for (const tmx::hw::ConfigKey& key : tmx::hw::ConfigKeys())
    if (key.section == tmx::hw::ConfigKey::kHost && std::string(key.name) == name) return key;
  throw std::logic_error(std::string("no host setting ") + name);
}

// The configuration named with --config, else the default file where there is one.
bool ReadConfig(const std::string& named, bool system, tmx::hw::HostConfig* config,
                std::string* error) {
  const std::string path =
      !named.empty()
          ? named
          : tmx::hw::DefaultConfigPath(system, TULMEX_SYSCONFDIR, std::getenv("XDG_CONFIG_HOME"),
                                       std::getenv("HOME"));
  if (path.empty()) return true;
  std::string text;
  const bool read = !named.empty() ? tmx::hw::ReadConfigFile(path, &text, error)
                                   : tmx::hw::ReadDefaultConfigFile(path, &text, error);
  if (read && tmx::hw::ParseConfig(text, config, error)) return true;
  *error = path + ": " + *error;
  return false;
}

// The host leaves once idle for the configured time, with nobody connected and nobody holding
// the port: an owner the driver does not know may hold it, so an unknown owner keeps the host.
void LeaveWhenIdle(tmx::devhost::DeviceHost& host,
                   const std::shared_ptr<tmx::devhost::ContentionDriver>& contention,
                   uint32_t idle_ms) {
  host.LeaveWhenIdle(
      std::chrono::milliseconds(idle_ms),
      [contention] {
        return !contention->KnowsOwner() || contention->Owner() != tmx::devhost::kNoOwner;
      },
      [idle_ms] {
        tmx::hw::Log(tmx::hw::Priority::kInfo,
                     "no client and no port owner for " + std::to_string(idle_ms) + " ms: leaving");
        // The stop signal is blocked in every thread; the main thread, waiting for it, takes it
        // and stops the host as for any other end.
        kill(getpid(), SIGTERM);
      });
}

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
                 std::string("Configuration file: host settings and device quirks (see "
                             "tulmex-devhost.conf(5)). Without it the host reads ") +
                     tmx::hw::DefaultConfigPath(true, TULMEX_SYSCONFDIR, nullptr, nullptr) +
                     " with --system, else $XDG_CONFIG_HOME/tulmex/devhost.conf (or "
                     "~/.config/tulmex/devhost.conf), where that file is");
  std::string idle_timeout;
  const tmx::hw::ConfigKey& idle_key = HostKey("idle-timeout");
  app.add_option("--idle-timeout", idle_timeout,
                 "Ends the host (exit status 0) once it has served no client for MILLISECONDS "
                 "and no process holds the port, for a host that its socket unit starts again "
                 "on the next connection; never (the default) serves on. As idle-timeout in the "
                 "configuration file, which it overrides")
      ->type_name(idle_key.values)
      ->check([&idle_key](const std::string& value) {
        tmx::hw::HostConfig probe;
        return idle_key.set_host(value, &probe) ? std::string()
                                                : std::string("not ") + idle_key.values;
      });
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
      "Exit codes: 0 served until told to end or idle for its idle time, or --list listed one "
      "device or more; 1 could not serve or look (the runtime folder is refused or served by "
      "another host, a socket passed by the service manager is not the folder's, libusb cannot "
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
  if (!ReadConfig(config_path, system, &config, &error)) return Fail(2, error);
  if (no_parport) config.parport = "none";
  if (!idle_timeout.empty()) idle_key.set_host(idle_timeout, &config);

  // Taken before any thread starts: the variables are removed from the environment.
  const int passed = tmx::hw::TakePassedSocket(&error);
  if (passed < 0 && !error.empty()) return Fail(1, error);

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
  if (passed >= 0) host.ServePassedSocket(passed);
  if (config.idle_timeout_ms > 0) LeaveWhenIdle(host, contention, config.idle_timeout_ms);
  if (!host.Start(&error)) return Fail(1, error);
  tmx::devhost::KnowNoOwnerIfFolderIdle(*contention, root);
  std::string serves = "serving " + root + " on " + host.SocketPath();
  if (passed >= 0) serves += " (the socket passed by the service manager)";
  if (config.idle_timeout_ms > 0)
    serves += ", leaving after " + std::to_string(config.idle_timeout_ms) + " ms idle";
  tmx::hw::Log(tmx::hw::Priority::kInfo, serves);
  if (!tmx::hw::NotifyReady(serves, &error)) tmx::hw::Log(tmx::hw::Priority::kWarning, error);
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
