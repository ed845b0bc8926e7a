// Who holds the device port: the shared record's owner and, where the library uses it, the port
// contention driver's owner as the running simulator tells it; and the other fields a command
// looks at without calling the library.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "commands.h"
#include "core/shared_state.h"
#include "devhost/device_host.h"
#include "devmon.h"
#include "platform/posix/settings.h"
#include "platform/posix/shared_record.h"

namespace devmon {
namespace {

// Looks at the record of this process's runtime folder; `record` is null when there is none yet.
bool LookAtRecord(const std::function<void(const tmx::posix::SharedRecordLook& look,
                                           const tmx::MonitorShared* record)>& use,
                  std::string* error) {
  return tmx::posix::LookAtSharedRecord(
      tulmex_runtime_folder(), sizeof(tmx::MonitorShared),
      [&](const tmx::posix::SharedRecordLook& look) {
        use(look, static_cast<const tmx::MonitorShared*>(look.record));
      },
      error);
}

}  // namespace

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

uint32_t CurrentConnectionMode() {
  uint32_t mode = CONN_NONE;
  std::string error;
  LookAtRecord(
      [&](const tmx::posix::SharedRecordLook&, const tmx::MonitorShared* s) {
        if (s != nullptr) mode = static_cast<uint32_t>(s->m_connmode);
      },
      &error);
  return mode;
}

uint32_t PollInterval() {
  uint32_t interval = 1000;
  std::string error;
  LookAtRecord(
      [&](const tmx::posix::SharedRecordLook&, const tmx::MonitorShared* s) {
        if (s != nullptr) interval = s->m_pollinterval;
      },
      &error);
  return interval;
}

bool PortIsFree() {
  bool free = true;
  std::string error;
  LookAtRecord(
      [&](const tmx::posix::SharedRecordLook&, const tmx::MonitorShared* s) {
        if (s != nullptr)
          free =
              (s->m_portex == OWNER_NONE || s->m_portex == OWNER_MONITOR) && s->m_aquirecount <= 0;
      },
      &error);
  std::string owner;
  if (free && ContentionDriverInUse() && AskDriverOwner(&owner, &error))
    free = owner.empty() || owner == "NOT";
  return free;
}

long OtherLibraryUsers() {
  long others = -1;
  std::string error;
  LookAtRecord(
      [&](const tmx::posix::SharedRecordLook& look, const tmx::MonitorShared*) {
        if (!look.users_known) return;
        others = 0;
        for (const long pid : look.users)
          if (pid != static_cast<long>(getpid())) ++others;
      },
      &error);
  return others;
}

std::string PortOwnersText() {
  std::string text = "record: ";
  std::string error;
  const bool looked = LookAtRecord(
      [&](const tmx::posix::SharedRecordLook&, const tmx::MonitorShared* s) {
        if (s == nullptr) {
          text += "no record";
          return;
        }
        text += OwnerText(s->m_portex);
        if (s->m_aquirecount > 0)
          text += ", print acquires outstanding: " + std::to_string(s->m_aquirecount);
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
