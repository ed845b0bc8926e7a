// What a command needs before it calls the library: a runtime folder it can use and, for the
// device commands, a device host serving it. Without them the library's calls fail without
// saying why; devmon says it in one line instead.
#include <cstdio>
#include <string>

#include "commands.h"
#include "devhost/device_host.h"
#include "devmon.h"
#include "platform/posix/settings.h"
#include "platform/posix/shared_record.h"

namespace devmon {

bool UsableRuntimeFolder() {
  std::string error;
  if (!tmx::posix::EnsureRoot(&error)) {
    std::fprintf(stderr,
                 "devmon: the runtime folder cannot be used (%s); set TULMEX_ROOT to a folder of "
                 "yours, or unset it\n",
                 error.c_str());
    return false;
  }
  // The library refused such a record as it loaded, and looking at it could block (a FIFO).
  if (tmx::posix::CheckSharedRecordFile(tulmex_runtime_folder(), &error)) return true;
  std::fprintf(stderr,
               "devmon: the shared record cannot be used (%s); the library shares no port state "
               "and refuses every port acquire while it is there: remove it, or set TULMEX_ROOT "
               "to another folder of yours\n",
               error.c_str());
  return false;
}

bool DeviceHostServes(const char* command) {
  std::string answer, error;
  if (tmx::devhost::AskDeviceHost(tulmex_runtime_folder(), "handles", &answer, &error)) return true;
  std::fprintf(stderr,
               "devmon: %s: no device host serves %s (%s); start one with tulmex-devsim --root "
               "%s\n",
               command, tulmex_runtime_folder(), error.c_str(), tulmex_runtime_folder());
  return false;
}

}  // namespace devmon
