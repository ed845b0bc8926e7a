#include "sim/devsim/description.h"

#include <algorithm>
#include <memory>

#include "sim/contention_driver.h"

namespace tmx::sim {
namespace {

constexpr const char* kDrivers[] = {"Quendal", "VARNOD"};
constexpr const char* kPortDriverService = "VARNOD";

bool Known(const std::string& name) {
  return std::find(std::begin(kDrivers), std::end(kDrivers), name) != std::end(kDrivers);
}

bool Has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::string DriverFile(const std::string& system_directory, const std::string& service) {
  return system_directory + "\\Drivers\\" + service + ".sys";
}

bool BuildMachine(const Description& d, Machine& machine, std::string* error) {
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
  for (const std::string& name : d.installed) {
    if (Has(d.running, name)) {
      *error = "service \"" + name + "\" is given as installed and as running";
      return false;
    }
  }
  machine.SetSystemDirectory(d.system_directory);
  ServiceTable& services = machine.Services();
  for (const char* name : kDrivers)
    if (!Has(d.missing_driver_files, name))
      services.AddDriverFile(DriverFile(d.system_directory, name));

  auto driver = std::make_shared<ContentionDriver>();
  for (const auto* list : {&d.installed, &d.running}) {
    for (const std::string& name : *list) {
      Service service;
      service.name = service.display_name = name;
      service.path = DriverFile(d.system_directory, name);
      service.state = list == &d.running ? kServiceRunning : kServiceStopped;
      services.Install(service);
    }
  }
  for (const auto& [name, code] : d.fail_start) services.FailStart(name, code);
  for (const auto& [name, checks] : d.start_checks) services.DelayStart(name, checks);
  if (d.deny_manager != 0) services.DenyManager(d.deny_manager);

  const bool on_start = d.contention_driver == "on" ||
                        (d.contention_driver == "service" && Has(d.running, kPortDriverService));
  if (on_start) machine.AddDevice(kContentionDevice, driver);
  if (d.contention_driver == "service") {
    // The hook runs under the service table's lock; the machine takes only its own.
    services.OnRunning([&machine, driver](const std::string& name) {
      if (name == kPortDriverService) machine.AddDevice(kContentionDevice, driver);
    });
  }
  return true;
}

}  // namespace tmx::sim
