// Who holds the device port: the shared record's owner and, where the library uses it, the port
// contention driver's owner as the running simulator tells it.
#include <cstdlib>
#include <string>

#include "commands.h"
#include "core/shared_state.h"
#include "devhost/device_host.h"
#include "devmon.h"
#include "platform/posix/settings.h"
#include "platform/posix/shared_record.h"

namespace devmon {

bool ContentionDriverInUse() {
  if (Is64BitSupport() != 0) return true;
  // The library's own reading of TULMEX_WINVER: Vista when unset or not understood; the driver
  // is used from Vista on (NT 6 and later).
  const char* text = std::getenv("TULMEX_WINVER");
  tmx::posix::WindowsVersion version{2, 6, 0};
  if (text != nullptr && !tmx::posix::ParseWindowsVersion(text, &version)) version = {2, 6, 0};
  return version.platform_id == 2 && version.major >= 6;
}

bool AskDriverOwner(std::string* owner, std::string* error) {
  return tmx::devhost::AskDeviceHost(tulmex_runtime_folder(), "owner", owner, error);
}

std::string PortOwnersText() {
  std::string text = "record: ";
  std::string error;
  const bool looked = tmx::posix::LookAtSharedRecord(
      tulmex_runtime_folder(), sizeof(tmx::MonitorShared),
      [&](const tmx::posix::SharedRecordLook& look) {
        if (look.record == nullptr) {
          text += "no record";
          return;
        }
        const auto& s = *static_cast<const tmx::MonitorShared*>(look.record);
        text += OwnerText(s.m_portex);
        if (s.m_aquirecount > 0)
          text += ", print acquires outstanding: " + std::to_string(s.m_aquirecount);
      },
      &error);
  if (!looked) text += "cannot be read (" + error + ")";
  if (ContentionDriverInUse()) {
    std::string owner;
    text += "; contention driver: ";
    text += AskDriverOwner(&owner, &error) ? (owner.empty() ? "no owner" : owner)
                                           : "cannot be asked (" + error + ")";
  }
  return text;
}

}  // namespace devmon
