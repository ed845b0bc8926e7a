// Alert registration and the light-weight ownership calls. Most of them make no platform call
// that can fail; the ones that wait for a poll cycle are run while a pass holds the port's
// hand-shake flag, and GetInterface also while it classifies the system.
#include <cstring>

#include "core/shared_state.h"
#include "expect.h"
#include "sweep.h"
#include "tulmex/tulmex.h"
#include "world.h"

namespace sweep {

using tmx::Shared;

namespace {

// A light-weight call with the owner code and the result in guarded buffers: the result.
int32_t Call16(World& w, decltype(&PortAcquire16) call, uint8_t code) {
  // The sizes are exact: one byte for the owner code and four for the int32_t result. `owner` is
  // still used after the second Buffer call, so adding a buffer must leave the earlier ones in
  // place.
  Guarded& owner = w.Buffer(1);
  Guarded& result = w.Buffer(4);
  owner.data()[0] = code;
  call(owner.data(), reinterpret_cast<int32_t*>(result.data()));
  int32_t value;
  // Copied out as bytes, so this read asks nothing of the buffer's alignment or type.
  std::memcpy(&value, result.data(), sizeof value);
  return value;
}
int32_t Acquire16(World& w, uint8_t code) { return Call16(w, PortAcquire16, code); }
int32_t Release16(World& w, uint8_t code) { return Call16(w, PortRelease16, code); }

// The window registered, and a pass of the polling thread under way.
void RegisteredWhileAPassRuns(World& w) {
  // Registering comes first, so the port is already the monitor's when the pass starts and the
  // call under test meets both conditions at once.
  registerAlet(kWindow);
  w.pass.Start();
}

}  // namespace

// An entry gives the export, the situation, the setup, the act, the release steps and the
// contract, in that order. The act's result is widened to int64_t and handed to the contract with
// the armed failure; an empty text from the contract means that it was kept. The contracts judge
// the state the act left, before the release steps change it.
std::vector<Scenario> AlertScenarios() {
  std::vector<Scenario> list;
  // The result is the owner found, not the new one: on a free port it is OWNER_NONE, although
  // m_portex already reads OWNER_MONITOR.
  list.push_back({"registerAlet", "free port", [](World&) {},
                  [](World&) { return int64_t{registerAlet(kWindow)}; },
                  [](World&) { unregisterAlet(kWindow); },
                  [](World&, int64_t r, const Fault&) {
                    return Expect()(r == OWNER_NONE, "returned " + N(r) + ", not 0")(
                               Shared().m_portex == OWNER_MONITOR, "the port is not the monitor's")
                        .Text();
                  },
                  nullptr});
  list.push_back({"unregisterAlet", "while a pass runs", RegisteredWhileAPassRuns,
                  [](World&) {
                    // The call is itself the clean-up, so the entry has no release steps. The 0 is
                    // a filler that the contract ignores.
                    unregisterAlet(kWindow);
                    return int64_t{0};
                  },
                  nullptr,
                  [](World&, int64_t, const Fault&) {
                    return Expect()(Shared().m_alertwnd == nullptr, "the window stays registered")(
                               Shared().m_portex == OWNER_NONE, "the port is not free")(
                               Shared().m_pollbusy == 0, "returned before the pass ended")
                        .Text();
                  },
                  nullptr});
  list.push_back(
      {"GetRegisterAlet", "registered window", [](World&) { registerAlet(kWindow); },
       [](World&) { return static_cast<int64_t>(reinterpret_cast<uintptr_t>(GetRegisterAlet())); },
       [](World&) { unregisterAlet(kWindow); },
       [](World&, int64_t r, const Fault&) {
         // Both sides go through uintptr_t to int64_t, so the pointers compare alike whatever
         // their width.
         return Unless(r == static_cast<int64_t>(reinterpret_cast<uintptr_t>(kWindow)),
                       "not the registered window");
       },
       nullptr});
  list.push_back({"PortAcquire16", "monitor's port while a pass runs", RegisteredWhileAPassRuns,
                  [](World& w) { return int64_t{Acquire16(w, OWNER_SCAN)}; },
                  [](World& w) { Release16(w, OWNER_SCAN); },
                  [](World&, int64_t r, const Fault&) {
                    // The monitor gives way to scan, so 1 is due here, but not before the pass is
                    // over: an m_pollbusy still set means that the call did not wait.
                    return Expect()(r == 1, "refused (" + N(r) + ") on a port that became free")(
                               Shared().m_portex == OWNER_SCAN, "the owner is not the caller")(
                               Shared().m_pollbusy == 0, "granted before the pass ended")
                        .Text();
                  },
                  nullptr});
  list.push_back({"PortRelease16", "holder releases",
                  [](World& w) {
                    // With a window registered, the release has to hand the port to the monitor;
                    // without one it would go back to OWNER_NONE.
                    registerAlet(kWindow);
                    Acquire16(w, OWNER_SCAN);
                  },
                  [](World& w) { return int64_t{Release16(w, OWNER_SCAN)}; },
                  // A client whose release was refused still holds the port, and tries again.
                  [](World& w) {
                    // After an accepted release the owner is the monitor and this does nothing, so
                    // no second release comes from a client that holds nothing.
                    if (Shared().m_portex == OWNER_SCAN) Release16(w, OWNER_SCAN);
                  },
                  [](World&, int64_t r, const Fault&) {
                    return Expect()(r == 1, "refused")(Shared().m_portex == OWNER_MONITOR,
                                                       "the port is not back to the monitor")
                        .Text();
                  },
                  nullptr});
  list.push_back({"GetInterface", "first call classifies the system", [](World&) {},
                  [](World&) { return int64_t{GetInterface()}; }, nullptr,
                  [](World&, int64_t r, const Fault& f) {
                    const int32_t os = Shared().m_osclass;
                    // One refused record is retried in its plain form.
                    const bool both = f.Is("GetVersionExA") && f.from_on && f.nth == 1;
                    // The class is -1 only if both forms of the query are refused. With nth 1 and
                    // from_on, the first call and its retry fail: -1. With nth 1 alone the retry
                    // succeeds, and with nth 2 the first call already did: 5 in both cases.
                    return Expect()(r == CONN_NONE, "mode " + N(r))(os == (both ? -1 : 5),
                                                                    "m_osclass " + N(os))
                        .Text();
                  },
                  nullptr});
  list.push_back(
      {"GetInterface", "monitor's port while a pass runs", RegisteredWhileAPassRuns,
       [](World&) { return int64_t{GetInterface()}; }, [](World&) { unregisterAlet(kWindow); },
       [](World&, int64_t r, const Fault&) {
         // No connection is open, so the mode is CONN_NONE; the monitor must own the port again
         // once the call returns.
         return Expect()(r == CONN_NONE, "mode " + N(r))(Shared().m_portex == OWNER_MONITOR,
                                                         "the port is not back to the monitor")(
                    Shared().m_pollbusy == 0, "returned before the pass")
             .Text();
       },
       nullptr});
  return list;
}

}  // namespace sweep
