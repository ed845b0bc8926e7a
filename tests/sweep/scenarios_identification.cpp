// DeviceCheck: found over USB through the resolver, or by the parallel device ID on the ECP
// driver (with a "DEVMON:" status) and on "LPT1".
#include <cstring>

#include "core/shared_state.h"
#include "expect.h"
#include "sweep.h"
#include "tulmex/tulmex.h"
#include "world.h"

namespace sweep {

using tmx::Proc;
using tmx::Shared;

namespace {

const std::string kDevmon("\x1b\xf3\x01\x07", 4);

bool AnyOf(const Fault& f, std::initializer_list<const char*> calls) {
  for (const char* call : calls)
    if (f.Is(call)) return true;
  return false;
}

// A parallel check: found, with its mode (and status) recorded, unless a call of the
// identification read failed; a failed one records no connection.
std::string ParallelCheck(int64_t r, const Fault& f, bool devmon, bool direction_first) {
  if (r == 1) {
    Expect e;
    e(Shared().m_connmode == CONN_PARALLEL, "found, but the mode is not parallel");
    if (devmon)
      e(Proc().m_devmonvalid == 1 && std::memcmp(Proc().m_devmonstatus, kDevmon.data(), 4) == 0,
        "found, but the DEVMON status was not taken");
    return e.Text();
  }
  // The direction request before the identification may be refused without harm.
  const bool direction_only =
      direction_first && f.Is("DeviceIoControl") && !f.from_on && f.nth == 1;
  return Expect()(r == 0, "result " + N(r))(
             AnyOf(f, {"CreateFileA", "DeviceIoControl", "LocalAlloc"}) && !direction_only,
             "not found though no identification call failed")(
             Shared().m_connmode == CONN_NONE,
             "a failed check leaves mode " + N(Shared().m_connmode))
      .Text();
}

int64_t Checks(World&) { return DeviceCheck(kMatch, kVid, kPid, 0); }

}  // namespace

std::vector<Scenario> IdentificationScenarios() {
  std::vector<Scenario> list;
  list.push_back({"DeviceCheck", "USB device found by the resolver (XP)",
                  [](World& w) {
                    w.On(World::kXp);
                    w.AddUsb();
                  },
                  Checks, nullptr,
                  [](World&, int64_t r, const Fault& f) {
                    return Expect()(Proc().m_vid == kVid && Proc().m_pid == kPid &&
                                        Proc().m_matchid == kMatch,
                                    "the identification parameters were not kept")(
                               r == 1 || (r == 0 && AnyOf(f, {"LoadLibraryA", "GetProcAddress"})),
                               "result " + N(r) + " though the resolver could run")
                        .Text();
                  },
                  nullptr});
  list.push_back({"DeviceCheck", "parallel device ID with a DEVMON status, ECP driver (NT 4)",
                  [](World& w) {
                    w.On(World::kNt4);
                    w.AddEcp();
                    w.printer.device_id = std::string("MFG:Sim;") + kMatch + ";DEVMON:" + kDevmon;
                    Shared().m_osclass = 4;
                  },
                  Checks, nullptr,
                  [](World&, int64_t r, const Fault& f) { return ParallelCheck(r, f, true, true); },
                  nullptr});
  list.push_back(
      {"DeviceCheck", "parallel device ID on LPT1 (Windows 98)",
       [](World& w) {
         w.On(World::kWin98);
         w.AddLpt();
         Shared().m_osclass = 3;
       },
       Checks, nullptr,
       [](World&, int64_t r, const Fault& f) { return ParallelCheck(r, f, false, false); },
       nullptr});
  return list;
}

}  // namespace sweep
