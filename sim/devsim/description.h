// The description of a simulated machine, as the simulator's options give it, and the machine
// made from it.
#ifndef TULMEX_SIM_DEVSIM_DESCRIPTION_H
#define TULMEX_SIM_DEVSIM_DESCRIPTION_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/machine.h"

namespace tmx::sim {

struct Description {
  // The port contention driver's device "\\.\VARNODC": "on" (there from the start), "off", or
  // "service" (it appears when the VARNOD service runs, as a kernel driver's device does).
  std::string contention_driver = "on";
  std::string system_directory = "C:\\WINDOWS\\system32";
  // Driver files that are missing, by service name ("Quendal", "VARNOD"); the others are present
  // under the system directory's Drivers folder.
  std::vector<std::string> missing_driver_files;
  // Services registered as an earlier installation left them: stopped, or running.
  std::vector<std::string> installed, running;
  // Services whose starts fail with a Win32 error code, and services that answer "start pending"
  // to this many interrogations after a start.
  std::map<std::string, uint32_t> fail_start;
  std::map<std::string, int> start_checks;
  // The manager refuses to open with this error (0: it opens).
  uint32_t deny_manager = 0;
};

// The driver file of a service under a system directory: DIR\Drivers\NAME.sys.
std::string DriverFile(const std::string& system_directory, const std::string& service);

// Sets up `machine` as described. False with *error for a description that cannot be made.
bool BuildMachine(const Description& description, Machine& machine, std::string* error);

}  // namespace tmx::sim

#endif  // TULMEX_SIM_DEVSIM_DESCRIPTION_H
