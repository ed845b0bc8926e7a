// devmon state: the shared record, read through its own definition from a read-only mapping.
#include <unistd.h>

#include <string>

#include "core/os_class.h"
#include "core/shared_state.h"
#include "devmon.h"
#include "platform/posix/shared_record.h"

namespace devmon {
namespace {

std::string Flag(int32_t value) { return std::to_string(value); }

std::string ConnText(int32_t mode) {
  static const char* const kNames[] = {"CONN_NONE", "CONN_USB_PIPES", "CONN_PARALLEL",
                                       "CONN_USBSCAN"};
  std::string text = std::to_string(mode);
  if (mode >= 0 && mode <= 3) text += std::string(" (") + kNames[mode] + ")";
  return text;
}

std::string OsClassText(int32_t value) {
  const char* name = nullptr;
  switch (value) {
    case 0:
      name = "not yet classified";
      break;
    case tmx::OSCLASS_FAILED:
      name = "the version could not be read";
      break;
    case tmx::OSCLASS_OTHER:
      name = "other";
      break;
    case tmx::OSCLASS_WIN95:
      name = "Windows 95";
      break;
    case tmx::OSCLASS_WIN98:
      name = "Windows 98 or Me";
      break;
    case tmx::OSCLASS_NT4:
      name = "NT 4 or earlier";
      break;
    case tmx::OSCLASS_NT5PLUS:
      name = "NT 5 or later";
      break;
    default:
      break;
  }
  return std::to_string(value) + (name != nullptr ? std::string(" (") + name + ")" : "");
}

std::string WindowText(tmx::HWND window) {
  if (window == nullptr) return "null";
  return HandleText(window) +
         (tulmex_window_exists(window) != 0 ? " (a window of this runtime folder)" : " (gone)");
}

std::string UsersText(const tmx::posix::SharedRecordLook& look,
                      const std::map<long, std::string>& names) {
  if (!look.in_use) return "no process";
  if (!look.users_known) return "at least one process";
  std::string text =
      std::to_string(look.users.size()) + (look.users.size() == 1 ? " process:" : " processes:");
  const long self = static_cast<long>(getpid());
  for (size_t i = 0; i < look.users.size(); ++i) {
    text += (i == 0 ? " " : ", ") + std::to_string(look.users[i]);
    const auto named = names.find(look.users[i]);
    if (named != names.end()) text += " (" + named->second + ")";
    if (look.users[i] == self) text += " (this one)";
  }
  return text;
}

}  // namespace

bool PrintState(std::FILE* out, const std::string& root, const StateView& view,
                std::string* error) {
  const std::string& indent = view.indent;
  const std::string& shown = view.shown_root.empty() ? root : view.shown_root;
  return tmx::posix::LookAtSharedRecord(
      root, sizeof(tmx::MonitorShared),
      [&](const tmx::posix::SharedRecordLook& look) {
        std::fprintf(out, "%sshared record   %s/shared.rec\n", indent.c_str(), shown.c_str());
        std::fprintf(out, "%sloaded by       %s\n", indent.c_str(),
                     UsersText(look, view.names).c_str());
        if (look.record == nullptr) {
          std::fprintf(out, "%s(no record yet: no process has loaded the library here)\n",
                       indent.c_str());
          return;
        }
        if (!look.in_use)
          std::fprintf(out,
                       "%s(as the last process left it; the next process that loads the library "
                       "starts from the load values)\n",
                       indent.c_str());
        const auto& s = *static_cast<const tmx::MonitorShared*>(look.record);
        const std::pair<const char*, std::string> fields[] = {
            {"m_threadrun", Flag(s.m_threadrun)},
            {"m_portex", OwnerText(s.m_portex)},
            {"m_pollenable", Flag(s.m_pollenable)},
            {"m_stopreq", Flag(s.m_stopreq)},
            {"m_alertwnd", WindowText(s.m_alertwnd)},
            {"m_selfthread", Flag(s.m_selfthread)},
            {"m_portfree", Flag(s.m_portfree)},
            {"m_connmode", ConnText(s.m_connmode)},
            {"m_pollbusy", Flag(s.m_pollbusy)},
            {"m_osclass", OsClassText(s.m_osclass)},
            {"m_aquirecount", std::to_string(s.m_aquirecount)},
            {"m_pollinterval", std::to_string(s.m_pollinterval) + " ms"},
            {"m_usbscan", HandleText(s.m_usbscan)},
        };
        for (const auto& [name, value] : fields)
          std::fprintf(out, "%s%-15s %s\n", indent.c_str(), name, value.c_str());
      },
      error);
}

int StateCommand() {
  std::string error;
  std::printf("runtime folder  %s\n", tulmex_runtime_folder());
  if (!PrintState(stdout, tulmex_runtime_folder(), StateView{}, &error)) {
    std::fprintf(stderr, "devmon: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

}  // namespace devmon
