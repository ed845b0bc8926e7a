// Is64BitSupport, and the library's entry hook, which installs and starts the port contention
// driver in a 32-bit process on 64-bit Windows.
#include "core/entry.h"
#include "expect.h"
#include "platform/testhost/testhost.h"
#include "sweep.h"
#include "tulmex/tulmex.h"
#include "world.h"

namespace sweep {

namespace th = tmx::testhost;

// The scenarios come in pairs: a 32-bit process on 64-bit Windows, then a native one, first for
// Is64BitSupport and then for the entry hook.
std::vector<Scenario> PlatformScenarios() {
  std::vector<Scenario> list;
  list.push_back({"Is64BitSupport", "32-bit process on 64-bit Windows",
                  [](World&) { th::SetWow64(th::Wow64::kYes); },
                  [](World&) { return int64_t{Is64BitSupport()}; }, nullptr,
                  [](World&, int64_t r, const Fault& f) {
                    // The answer depends on three calls in a row: the module handle, the address
                    // of IsWow64Process and the call itself. A fault in any of them leaves the
                    // question unanswered, and the expected result drops from 1 to 0. With
                    // IsWow64Process failing, for example, a result of 1 would be wrong.
                    const bool asked = !f.Is("GetModuleHandleA") && !f.Is("GetProcAddress") &&
                                       !f.Is("IsWow64Process");
                    return Unless(r == (asked ? 1 : 0), "result " + N(r));
                  },
                  nullptr});
  // The fault is ignored here because a failed query and a native process both give 0.
  list.push_back({"Is64BitSupport", "native 32-bit process", [](World&) {},
                  [](World&) { return int64_t{Is64BitSupport()}; }, nullptr,
                  [](World&, int64_t r, const Fault&) { return Unless(r == 0, "result " + N(r)); },
                  nullptr});
  list.push_back({"DllMain", "32-bit process on 64-bit Windows, port driver to install",
                  [](World& w) {
                    th::SetWow64(th::Wow64::kYes);
                    w.AddPortDriverFile();
                  },
                  [](World&) {
                    // The hook's outcome is not taken from a return value. The constant 1 only
                    // fills the result slot, and the check judges the recorded service calls
                    // instead.
                    tmx::OnLoaderNotification();
                    return int64_t{1};
                  },
                  nullptr,
                  [](World& w, int64_t, const Fault&) {
                    const std::string want = w.M().SystemDirectory() + "\\Drivers\\VARNOD.sys";
                    for (const auto& call : th::CallsNamed("CreateServiceA"))
                      if (call.args.size() > 6 && call.args[6] != want)
                        return "created with the driver path '" + call.args[6] + "'";
                    // The lambda has no declared return type, so each return must yield the same
                    // type; a plain "" would clash with the std::string returned above.
                    return std::string();
                  },
                  nullptr});
  list.push_back({"DllMain", "native 32-bit process: no service call", [](World&) {},
                  [](World&) {
                    tmx::OnLoaderNotification();
                    return int64_t{1};
                  },
                  nullptr,
                  [](World&, int64_t, const Fault&) {
                    // Creating or starting a service needs a handle from the service manager, so
                    // counting the calls that open it is enough to show that no service was
                    // touched.
                    return Unless(th::CountCalls("OpenSCManagerA") == 0,
                                  "the service manager was opened");
                  },
                  nullptr});
  return list;
}

}  // namespace sweep
