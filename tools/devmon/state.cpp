// devmon state: the shared record, read through its own definition from a read-only mapping.
#include <unistd.h>

#include <string>
#include <vector>

#include "commands.h"
#include "core/os_class.h"
#include "core/shared_state.h"
#include "devmon.h"
#include "json_writer.h"
#include "platform/posix/shared_record.h"

namespace devmon {
namespace {

// Prints the library's shared record as readable lines, with raw numbers kept beside their names.
// PrintState hands LookAtSharedRecord a callback that does all the printing while the record is at
// hand, and the small text helpers turn single fields into strings. The caller's StateView sets
// the indent, the folder shown, the process names and whether legends appear. StateCommand prints
// the record of the current runtime folder with legends and adds the contention driver's owner
// when that driver is in use.
std::string Flag(int32_t value) { return std::to_string(value); }

std::string ConnText(int32_t mode) {
  static const char* const kNames[] = {"CONN_NONE", "CONN_USB_PIPES", "CONN_PARALLEL",
                                       "CONN_USBSCAN"};
  std::string text = std::to_string(mode);
  // The range check guards the four-entry table: 2 gives "2 (CONN_PARALLEL)", while 7 or -1 gives
  // the bare number.
  if (mode >= 0 && mode <= 3) text += std::string(" (") + kNames[mode] + ")";
  return text;
}

std::string OsClassText(int32_t value) {
  // Stays null for a value outside the cases, and the number is then printed without a name.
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
  // Null is sorted out first, so a window that was never set reads differently from one that was
  // set and no longer exists.
  if (window == nullptr) return "null";
  return HandleText(window) +
         (tulmex_window_exists(window) != 0 ? " (a window of this runtime folder)" : " (gone)");
}

std::string UsersText(const tmx::posix::SharedRecordLook& look,
                      const std::map<long, std::string>& names) {
  // The answer gets weaker as less is known: no user at all, in use by processes that cannot be
  // listed, or the full list. The empty list that may come with users_known false is therefore
  // never shown as "0 processes".
  if (!look.in_use) return "no process";
  if (!look.users_known) return "at least one process";
  std::string text =
      std::to_string(look.users.size()) + (look.users.size() == 1 ? " process:" : " processes:");
  const long self = static_cast<long>(getpid());
  // With users 12 and 34, and a name "host" for 34, the text is "2 processes: 12, 34 (host)". A
  // process without a name shows its number alone.
  for (size_t i = 0; i < look.users.size(); ++i) {
    text += (i == 0 ? " " : ", ") + std::to_string(look.users[i]);
    const auto named = names.find(look.users[i]);
    if (named != names.end()) text += " (" + named->second + ")";
    if (look.users[i] == self) text += " (this one)";
  }
  return text;
}

// The record's fields in order: the name, the value as a number (a handle as its address), the
// value as a person reads it, what it means.
struct Field {
  const char* name;
  int64_t number;
  std::string value;
  const char* legend;
};

int64_t Address(const void* handle) {
  return static_cast<int64_t>(reinterpret_cast<uintptr_t>(handle));
}

std::vector<Field> Fields(const tmx::MonitorShared& s) {
  return {
      {"m_threadrun", s.m_threadrun, Flag(s.m_threadrun), "1 while a status monitor thread runs"},
      {"m_portex", s.m_portex, OwnerText(s.m_portex),
       "the port's owner: 0 free, 170 free with an alert window (the monitor may poll)"},
      {"m_pollenable", s.m_pollenable, Flag(s.m_pollenable),
       "1 the monitor may poll, 0 after PollStop"},
      {"m_stopreq", s.m_stopreq, Flag(s.m_stopreq),
       "1 once stopThread asked the monitor threads to end"},
      {"m_alertwnd", Address(s.m_alertwnd), WindowText(s.m_alertwnd),
       "the window that receives the alerts"},
      {"m_selfthread", s.m_selfthread, Flag(s.m_selfthread),
       "1 after SelfThread: a poll cycle also needs PortTest to find the port free"},
      {"m_portfree", s.m_portfree, Flag(s.m_portfree),
       "1 while no full PortAcquire holds the port (PortTest without the driver)"},
      {"m_connmode", s.m_connmode, ConnText(s.m_connmode), "the transport last opened or used"},
      {"m_pollbusy", s.m_pollbusy, Flag(s.m_pollbusy), "1 while a poll cycle talks to the device"},
      {"m_osclass", s.m_osclass, OsClassText(s.m_osclass), "the Windows family the library found"},
      {"m_aquirecount", s.m_aquirecount, std::to_string(s.m_aquirecount),
       "print acquires outstanding (full PortAcquire(1))"},
      {"m_pollinterval", s.m_pollinterval, std::to_string(s.m_pollinterval) + " ms",
       "the wait between two poll cycles"},
      {"m_usbscan", Address(s.m_usbscan), HandleText(s.m_usbscan),
       "unused: each process keeps its own still-image handle"},
  };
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
        for (const Field& f : Fields(s)) {
          if (view.legend)
            std::fprintf(out, "%s%-15s %-34s %s\n", indent.c_str(), f.name, f.value.c_str(),
                         f.legend);
          else
            std::fprintf(out, "%s%-15s %s\n", indent.c_str(), f.name, f.value.c_str());
        }
      },
      error);
}

namespace {

int StateJson() {
  JsonWriter out;
  out.BeginObject().Key("time").Text(IsoTimeText());
  out.Key("runtime_folder").Text(tulmex_runtime_folder());
  std::string error;
  const bool looked = tmx::posix::LookAtSharedRecord(
      tulmex_runtime_folder(), sizeof(tmx::MonitorShared),
      [&](const tmx::posix::SharedRecordLook& look) {
        out.Key("shared_record").Text(std::string(tulmex_runtime_folder()) + "/shared.rec");
        out.Key("in_use").Bool(look.in_use).Key("loaded_by");
        if (look.users_known) {
          out.BeginArray();
          for (const long pid : look.users) out.Number(pid);
          out.EndArray();
        } else {
          out.Null();
        }
        out.Key("record");
        if (look.record == nullptr) {
          out.Null();
          return;
        }
        out.BeginObject();
        for (const Field& f : Fields(*static_cast<const tmx::MonitorShared*>(look.record))) {
          out.Key(f.name).BeginObject().Key("value").Number(f.number);
          out.Key("text").Text(f.value).EndObject();
        }
        out.EndObject();
      },
      &error);
  if (!looked) {
    std::fprintf(stderr, "devmon: %s\n", error.c_str());
    return kExitFailed;
  }
  out.Key("driver_owner");
  std::string owner;
  if (ContentionDriverInUse() && AskDriverOwner(&owner, &error)) {
    out.Text(owner);
  } else {
    out.Null();
  }
  PrintJsonLine(out.EndObject());
  return kExitDone;
}

}  // namespace

int StateCommand(bool json) {
  if (json) return StateJson();
  std::string error;
  std::printf("runtime folder  %s\n", tulmex_runtime_folder());
  StateView view;
  view.legend = true;
  if (!PrintState(stdout, tulmex_runtime_folder(), view, &error)) {
    std::fprintf(stderr, "devmon: %s\n", error.c_str());
    return kExitFailed;
  }
  if (ContentionDriverInUse()) {
    std::string owner;
    const std::string value = AskDriverOwner(&owner, &error) ? (owner.empty() ? "none" : owner)
                                                             : "cannot be asked (" + error + ")";
    std::printf("%-15s %-34s %s\n", "driver owner", value.c_str(),
                "the contention driver's owner, which the full calls use (TULMEX_WINVER vista "
                "or 7, or WOW64)");
  }
  return kExitDone;
}

}  // namespace devmon
