// Who holds the device port: the shared record's owner and, where the library uses it, the port
// contention driver's owner as the running simulator tells it.
#include <cstdlib>
#include <string>

#include "commands.h"
#include "devhost/device_host.h"
#include "devmon.h"
#include "error_text.h"
#include "host_view.h"
#include "platform/posix/settings.h"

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
  uint32_t code = 0;
  if (tmx::devhost::AskDeviceHost(tulmex_runtime_folder(), "owner", owner, error, &code))
    return true;
  if (code != 0) *error = "the host cannot answer \"owner\": " + ErrorText(code);
  return false;
}

std::string PortOwnersText() {
  const PortLook look = LookAtPort();
  std::string text = "record: ";
  if (!look.record_known) {
    text += "cannot be read (" + look.record_error + ")";
  } else {
    text += OwnerText(look.owner);
    if (look.print_acquires > 0)
      text += ", print acquires outstanding: " + std::to_string(look.print_acquires);
  }
  if (look.driver_in_use) {
    text += "; contention driver: ";
    text += look.driver_known ? (look.driver_owner.empty() ? "no owner" : look.driver_owner)
                              : "cannot be asked (" + look.driver_error + ")";
  }
  return text;
}

bool PortIsFree() { return !LookAtPort().Held(); }

}  // namespace devmon
