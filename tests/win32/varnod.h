// The port contention driver VARNOD as the tests see it: its device, queried and set without the
// library, and its kernel driver service.
#ifndef TULMEX_TESTS_WIN32_VARNOD_H
#define TULMEX_TESTS_WIN32_VARNOD_H

#include <windows.h>

#include <ostream>
#include <string>

namespace wintest {

constexpr DWORD kIoctlPortOwner = 0x9C402408;

// The owner that the driver has recorded, asked as the library asks ("AA" and its NUL, a 10-byte
// reply); false when the device cannot be opened or refuses the request.
bool QueryDriverOwner(std::string* owner);
// Records `name` as the owner, as another client of the driver would; false when refused.
bool SetDriverOwner(const char* name);

// What the service manager knows of a kernel driver service.
struct ServiceFacts {
  bool exists = false;
  DWORD type = 0, start_type = 0, error_control = 0, state = 0;
  std::string path, display_name;
};
ServiceFacts QueryService(const char* name);
// The facts of the kernel driver service `name` as the library registers it: started with the
// system, normal error control, shown by its own name, the driver file at `path`; in `state`.
ServiceFacts AsTheLibraryRegisters(const char* name, const std::string& path, DWORD state);
bool operator==(const ServiceFacts& a, const ServiceFacts& b);
std::ostream& operator<<(std::ostream& os, const ServiceFacts& facts);

// Stops the service when it runs and deletes it; true when it no longer exists afterwards.
bool RemoveService(const char* name);

// Registers a kernel driver service (demand start, the driver file at `path`) without starting
// it; true when it is registered and stopped afterwards.
bool RegisterDriverService(const char* name, const std::string& path);

// Makes sure the service of the test driver runs: registers it (demand start, the driver file
// at `path`) when it is missing, starts it, and waits up to 5 s for it to run. True when it runs.
bool RunDriverService(const char* name, const std::string& path);

// The folder that a 32-bit process sees as the system folder, e.g. "C:\windows\system32".
std::string SystemDirectory();

// The Windows path of the test driver that the build made (TULMEX_WINE_PORT_DRIVER).
std::string BuiltPortDriver();
// The Windows path of the test ECP driver that the build made, Quendal.sys
// (TULMEX_WINE_ECP_DRIVER).
std::string BuiltEcpDriver();

}  // namespace wintest

#endif  // TULMEX_TESTS_WIN32_VARNOD_H
