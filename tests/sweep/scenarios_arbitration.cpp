// Port acquire, release and test, with the port contention driver (Vista, and a 32-bit process
// on 64-bit XP) and without it.
#include <algorithm>

#include "core/shared_state.h"
#include "expect.h"
#include "platform/testhost/testhost.h"
#include "sweep.h"
#include "tulmex/tulmex.h"
#include "world.h"

namespace sweep {

using tmx::Shared;

namespace {

// Whether the driver's answer to the owner query reached the caller: PortAcquire writes the
// reply after a successful query.
bool QueryAnswered(const std::string& reply) {
  // The match is on the whole text. It ties the check to PortAcquire's debug output: if that
  // stopped carrying the bare reply, this would return false and a wrong grant would pass
  // unnoticed.
  const auto texts = tmx::testhost::DebugTexts();
  return std::find(texts.begin(), texts.end(), reply) != texts.end();
}

void OnVista(World& w) {
  w.On(World::kVista);
  w.AddContentionDriver();
}

// The Windows version alone does not select this case; the process must also report that it runs
// under WOW64.
void OnWow64Xp(World& w) {
  w.On(World::kXp);
  tmx::testhost::SetWow64(tmx::testhost::Wow64::kYes);
  w.AddContentionDriver();
}

// The code is captured by value, because the returned function runs long after this call has
// ended.
std::function<int64_t(World&)> Acquires(uint32_t code) {
  return [code](World&) { return int64_t{PortAcquire(code)}; };
}
std::function<int64_t(World&)> Releases(uint32_t code) {
  return [code](World&) { return int64_t{PortRelease(code)}; };
}
// The result is dropped, since a release step has no contract; what a refused release leaves
// behind shows in the state after the run.
std::function<void(World&)> GivesBack(uint32_t code) {
  return [code](World&) { PortRelease(code); };
}
int64_t Test(World&) { return PortTest(); }

// PortTest while scan holds the port, on the machine that `on` sets up.
Scenario PortTestHeld(const char* name, void (*on)(World&)) {
  // `on` is a plain function pointer captured by value, so the same entry serves both machines.
  return {"PortTest",
          name,
          [on](World& w) {
            // The machine and its driver have to be in place before the acquire, which already
            // consults them.
            on(w);
            PortAcquire(OWNER_SCAN);
          },
          Test,
          GivesBack(OWNER_SCAN),
          [](World&, int64_t r, const Fault&) {
            // The armed failure is not consulted: even when the driver cannot be asked, the answer
            // must be 0, because the shared state still records scan as the holder.
            return Unless(r == 0, "says usable (" + N(r) + ") while scan holds the port");
          },
          nullptr};
}

}  // namespace

// Most contracts here ignore the armed failure, so they demand the same outcome with or without
// it. The exception is LockArbitration, for which AllScenarios skips the contract. Where an act is
// expected to be refused, the release steps give back what the setup took, not what the act asked
// for.
std::vector<Scenario> ArbitrationScenarios() {
  std::vector<Scenario> list;
  // The act uses the alias code while the contract looks for OWNER_SCAN, so the alias must be
  // stored as the plain code. The print count must stay at 0, because it counts print acquires and
  // not scan's.
  list.push_back({"PortAcquire", "scan on the monitor's port, driver in use",
                  [](World& w) {
                    OnVista(w);
                    registerAlet(kWindow);
                  },
                  Acquires(OWNER_SCAN_ALIAS), GivesBack(OWNER_SCAN_ALIAS),
                  [](World&, int64_t r, const Fault&) {
                    // A failed query leaves the shared owner, which is free: granted either way.
                    return Expect()(r == 1, "refused (" + N(r) + ") on a free port")(
                               Shared().m_portex == OWNER_SCAN, "the owner is not scan")(
                               Shared().m_portfree == 0, "m_portfree still 1")(
                               Shared().m_aquirecount == 0, "the print count moved")
                        .Text();
                  },
                  nullptr});
  // The setup takes the print count from 0 to 1. The refused scan must leave it there, and the
  // print release then ends the one acquire that was granted.
  list.push_back({"PortAcquire", "scan while a print acquire is outstanding, driver in use",
                  [](World& w) {
                    OnVista(w);
                    PortAcquire(OWNER_PRINT);
                  },
                  Acquires(OWNER_SCAN), GivesBack(OWNER_PRINT),
                  [](World&, int64_t r, const Fault&) {
                    return Expect()(r == 0, "granted while print holds the port")(
                               Shared().m_aquirecount == 1, "the print count is not 1")
                        .Text();
                  },
                  nullptr});
  // Unlike a scan grant, a print grant raises m_aquirecount, here from 0 to 1. The alias again has
  // to end up as the plain code in m_portex.
  list.push_back({"PortAcquire", "print, 32-bit process on 64-bit XP", OnWow64Xp,
                  Acquires(OWNER_PRINT_ALIAS), GivesBack(OWNER_PRINT_ALIAS),
                  [](World&, int64_t r, const Fault&) {
                    return Expect()(r == 1, "refused on a free port")(
                               Shared().m_portex == OWNER_PRINT, "the owner is not print")(
                               Shared().m_aquirecount == 1, "the print count is not 1")
                        .Text();
                  },
                  nullptr});
  // Just the driver knows of scan here: the setup leaves m_portex alone, so PortAcquire can learn
  // of the holder from the driver's answer and from nowhere else. A result of 1 is a finding if
  // "SCAN" reached the debug texts, and is accepted if it did not, provided that print became the
  // owner.
  list.push_back({"PortAcquire", "print while the driver names scan",
                  [](World& w) {
                    OnVista(w);
                    w.varnod->SetOwner("SCAN");
                  },
                  Acquires(OWNER_PRINT),
                  [](World& w) {
                    // This must come before m_portex is overwritten below; otherwise a granted
                    // print acquire would stay in the count.
                    if (Shared().m_portex == OWNER_PRINT) PortRelease(OWNER_PRINT);
                    // Granted or refused, the run now ends with scan named both by the driver and
                    // in m_portex, so the comparison with the no-failure run does not report a
                    // difference that stems from the grant alone.
                    w.varnod->SetOwner("SCAN");
                    Shared().m_portex = OWNER_SCAN;
                  },
                  [](World&, int64_t r, const Fault&) {
                    // Granted only when the driver's answer did not arrive.
                    return Expect()(r == 0 || r == 1, "result " + N(r))(
                               !(r == 1 && QueryAnswered("SCAN")),
                               "granted although the driver named scan")(
                               r == 0 || Shared().m_portex == OWNER_PRINT,
                               "granted, but the owner is not print")(Shared().m_aquirecount >= 0,
                                                                      "negative count")
                        .Text();
                  },
                  nullptr});

  // The mirror of the scan acquire: m_portfree, 0 while scan holds the port, must be 1 again once
  // the monitor has it back.
  list.push_back({"PortRelease", "scan releases, driver in use",
                  [](World& w) {
                    OnVista(w);
                    registerAlet(kWindow);
                    PortAcquire(OWNER_SCAN);
                  },
                  Releases(OWNER_SCAN_ALIAS),
                  // A client whose release was refused still holds the port, and tries again.
                  [](World&) {
                    if (Shared().m_portex == OWNER_SCAN) PortRelease(OWNER_SCAN);
                  },
                  [](World&, int64_t r, const Fault&) {
                    return Expect()(r == 1, "refused for the holder")(
                               Shared().m_portex == OWNER_MONITOR,
                               "the port is not back to the monitor")(Shared().m_portfree == 1,
                                                                      "m_portfree not 1")
                        .Text();
                  },
                  nullptr});
  // The count goes to 1 and 2 in the setup and back to 1 in the act. The owner is expected to be 0
  // by then, so the count alone records the acquire that is still outstanding.
  list.push_back({"PortRelease", "first of two print releases, driver in use",
                  [](World& w) {
                    OnVista(w);
                    PortAcquire(OWNER_PRINT);
                    PortAcquire(OWNER_PRINT);
                  },
                  Releases(OWNER_PRINT),
                  [](World&) {
                    // This ends the second acquire. m_portex is read after it, not before, because
                    // this release can change the owner too.
                    PortRelease(OWNER_PRINT);
                    // A driver left at "USEPT" by a failed set is the next release's to clear.
                    if (Shared().m_portex == OWNER_USEPT) PortRelease(OWNER_USEPT);
                  },
                  [](World&, int64_t r, const Fault&) {
                    return Expect()(r == 1, "refused while print acquires are outstanding")(
                               Shared().m_aquirecount == 1, "the print count is not 1")(
                               Shared().m_portex == OWNER_NONE, "the owner is not 0")
                        .Text();
                  },
                  nullptr});
  // The refusal must have no side effect: scan stays the owner and m_portfree keeps the 0 that
  // scan's grant gave it.
  list.push_back({"PortRelease", "a non-holder is refused, driver in use",
                  [](World& w) {
                    OnVista(w);
                    PortAcquire(OWNER_SCAN);
                  },
                  Releases(OWNER_WIA), GivesBack(OWNER_SCAN),
                  [](World&, int64_t r, const Fault&) {
                    return Expect()(r == 0, "accepted from a client that does not hold the port")(
                               Shared().m_portex == OWNER_SCAN, "the holder lost the port")(
                               Shared().m_portfree == 0, "m_portfree changed")
                        .Text();
                  },
                  nullptr});

  list.push_back(PortTestHeld("held, driver in use", OnVista));
  // Any nonzero result means usable, whereas the held cases ask for exactly 0. PortTest takes
  // nothing, so there is nothing to release.
  list.push_back(
      {"PortTest", "free, driver in use", OnVista, Test, nullptr,
       [](World&, int64_t r, const Fault&) { return Unless(r != 0, "says held on a free port"); },
       nullptr});
  list.push_back(PortTestHeld("held, 32-bit process on 64-bit XP", OnWow64Xp));
  return list;
}

}  // namespace sweep
