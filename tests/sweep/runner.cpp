#include "runner.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/shared_state.h"
#include "platform/testhost/testhost.h"
#include "tests/hosted_library.h"
#include "tulmex/tulmex.h"
#include "world.h"

namespace sweep {

using namespace tmx;

// These texts travel in the F lines and become the keys that main looks up, so a change here must
// be made there too, and none may hold a tab.
const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kCrash:
      return "crash";
    case Kind::kHang:
      return "hang";
    case Kind::kLeak:
      return "leak";
    case Kind::kContract:
      return "result outside the contract";
    case Kind::kRecord:
      return "inconsistent record";
  }
  return "?";
}

namespace {

// Bounded adds 5 s to this, which gives the 15 s named in the hang finding.
constexpr auto kRealBound = std::chrono::seconds(10);
// A run whose virtual clock moves on by more than an hour, or that makes this many calls, waits
// without end while its failure lasts. The failure is then lifted; a run that still goes on
// after as many calls again is hung.
constexpr uint64_t kVirtualBoundMs = 3600u * 1000u;
constexpr int64_t kCallBound = 200000;

bool IsClientCode(uint8_t owner) { return owner != OWNER_NONE && owner != OWNER_MONITOR; }

// What one run shares with the thread that waits for it.
struct Run {
  // Guards done, hung and parked. The plain fields filled by the run need no lock, because the
  // waiter reads them only after it has seen done without hung.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool hung = false;
  std::atomic<int64_t> calls{0};
  std::atomic<bool> runaway{false};
  bool parked = false;  // held for good by a wait that nothing ends
  std::atomic<uint64_t> clock_start{0};
  // Filled by the run.
  int64_t result = 0;
  std::string contract;
  std::vector<Finding> findings;
  std::map<std::string, int> counts;
  Snapshot after;
  bool joined = true;
};

Snapshot Take(World& world) {
  Snapshot s;
  s.device_handles = world.M().OpenHandles();
  s.service_handles = world.M().Services().OpenHandles();
  s.events = testhost::OpenEvents();
  s.keys = testhost::OpenKeys();
  s.modules = testhost::LoadedModules();
  s.allocations = testhost::OutstandingAllocations();
  s.released_while_pending = testhost::ReleasedWhilePending();
  s.threads = testhost::RunningThreads();
  for (DWORD mark = 0; mark < kMarkCount; ++mark) s.marks_held += testhost::MarkHeld(mark) ? 1 : 0;
  MonitorShared& shared = Shared();
  s.portex = shared.m_portex;
  s.aquirecount = shared.m_aquirecount;
  s.pollbusy = shared.m_pollbusy;
  s.threadrun = shared.m_threadrun;
  if (world.varnod) s.driver_owner = world.varnod->Owner();
  const ProcessState& p = Proc();
  const std::pair<const char*, HANDLE> fields[] = {
      {"m_lpthandle", p.m_lpthandle}, {"m_ecphandle", p.m_ecphandle},
      {"m_parhandle", p.m_parhandle}, {"m_ctrlpipe", p.m_ctrlpipe},
      {"m_readpipe", p.m_readpipe},   {"m_writepipe", p.m_writepipe},
      {"m_usbscan", p.m_usbscan}};
  for (const auto& [name, handle] : fields) {
    // A field is stale when it holds a value that the host knows no path for; null and
    // INVALID_HANDLE_VALUE count as empty.
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE && testhost::HandlePath(handle).empty())
      s.stale_fields.push_back(name);
  }
  return s;
}

void Body(const Scenario& scenario, const Fault& fault, bool baseline, Run* run) {
  HostTheLibrary();
  testhost::Reset();
  auto world = std::make_unique<World>();
  world->gate.main = std::this_thread::get_id();
  World* w = world.get();
  testhost::OnCall([w, run](const testhost::Call& call) {
    const int64_t n = ++run->calls;
    if (!run->runaway && (n > kCallBound || testhost::Now() - run->clock_start > kVirtualBoundMs)) {
      run->runaway = true;
      testhost::ClearFailures();
    }
    if (run->runaway && n > 2 * kCallBound) {
      {
        std::lock_guard<std::mutex> lock(run->mu);
        run->hung = true;
      }
      run->cv.notify_all();
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));  // parked for good
    }
    if (call.name == "Sleep" && std::this_thread::get_id() == w->gate.main && w->pass.Active())
      w->pass.End();
    w->gate.OnCall(call);
  });
  // A transfer that nothing will end holds its thread for good: the run is given up, and it
  // counts as a wait without end.
  testhost::OnEndlessWait([run] {
    {
      std::lock_guard<std::mutex> lock(run->mu);
      run->runaway = true;
      run->parked = true;
      run->hung = true;
    }
    run->cv.notify_all();
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  });
  scenario.setup(*w);
  const size_t calls_before = baseline ? testhost::Calls().size() : 0;
  run->clock_start = testhost::Now();
  run->calls = 0;
  if (!fault.None()) testhost::FailCall(fault.call, fault.nth, fault.error, fault.from_on);
  run->result = scenario.act(*w);
  testhost::ClearFailures();
  if (baseline) {
    const std::vector<testhost::Call> calls = testhost::Calls();
    for (size_t i = calls_before; i < calls.size(); ++i) ++run->counts[calls[i].name];
  }
  run->contract = scenario.contract ? scenario.contract(*w, run->result, fault) : std::string();
  if (Shared().m_aquirecount < 0)
    run->findings.push_back(
        {Kind::kRecord,
         "m_aquirecount " + std::to_string(Shared().m_aquirecount.load()) + " after the steps"});
  if (!w->BuffersIntact())
    run->findings.push_back({Kind::kContract, "a guard byte around a caller's buffer changed"});
  if (scenario.release) scenario.release(*w);
  w->gate.Open();
  w->pass.End();
  run->joined = testhost::JoinThreads(10);
  if (!w->BuffersIntact())
    run->findings.push_back({Kind::kContract, "a guard byte changed during the release steps"});
  run->after = Take(*w);
  testhost::OnCall(nullptr);
}

// Runs the body on a thread of its own and waits for it within the real-time bound. A run that
// does not end is left behind (its thread stays parked): the caller must give up the process.
std::shared_ptr<Run> Bounded(const Scenario& scenario, const Fault& fault, bool baseline) {
  // Shared by both threads: if the wait gives up, the thread left behind can still use the Run
  // after the caller has let go of it.
  auto run = std::make_shared<Run>();
  std::thread([scenario, fault, baseline, run] {
    Body(scenario, fault, baseline, run.get());
    {
      std::lock_guard<std::mutex> lock(run->mu);
      run->done = true;
    }
    run->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(run->mu);
  run->cv.wait_for(lock, kRealBound + std::chrono::seconds(5),
                   [&] { return run->done || run->hung; });
  // Set when the real-time wait runs out; runaway and parked may then both be false, which selects
  // the 15 s message.
  if (!run->done) run->hung = true;
  return run;
}

void Compare(const Snapshot& a, const Snapshot& base, const Fault& fault, RunResult* out) {
  auto leak = [&](bool grew, const std::string& what, size_t now, size_t then) {
    if (grew)
      out->findings.push_back({Kind::kLeak, what + " " + std::to_string(now) +
                                                " (no-failure run: " + std::to_string(then) + ")"});
  };
  // A fault on CloseHandle excuses both device handles and events. The lines below likewise skip a
  // count when the call that would lower it is the one failing.
  const bool close_failed = fault.Is("CloseHandle");
  leak(!close_failed && a.device_handles > base.device_handles, "device handles open",
       a.device_handles, base.device_handles);
  leak(!close_failed && a.events > base.events, "events open", a.events, base.events);
  leak(!fault.Is("CloseServiceHandle") && a.service_handles > base.service_handles,
       "service handles open", a.service_handles, base.service_handles);
  leak(!fault.Is("RegCloseKey") && a.keys > base.keys, "registry keys open", a.keys, base.keys);
  leak(!fault.Is("FreeLibrary") && a.modules > base.modules, "modules loaded", a.modules,
       base.modules);
  leak(a.allocations > base.allocations, "allocations outstanding", a.allocations,
       base.allocations);
  leak(a.released_while_pending > base.released_while_pending,
       "events closed under a running transfer", a.released_while_pending,
       base.released_while_pending);
  leak(a.marks_held > base.marks_held, "marks held", a.marks_held, base.marks_held);
  if (a.threads != 0)
    out->findings.push_back({Kind::kHang, "a library thread still runs after the release steps"});
  auto record = [&](const std::string& what) { out->findings.push_back({Kind::kRecord, what}); };
  if (a.aquirecount < 0) record("m_aquirecount " + std::to_string(a.aquirecount));
  // Only a client code is suspect: OWNER_NONE and OWNER_MONITOR pass whatever the baseline ended
  // with.
  if (IsClientCode(a.portex) && a.portex != base.portex)
    record("m_portex " + std::to_string(a.portex) +
           " held by nobody (no-failure run: " + std::to_string(base.portex) + ")");
  if (a.pollbusy != 0) record("m_pollbusy 1 with no pass running");
  if (a.threadrun != base.threadrun)
    record("m_threadrun " + std::to_string(a.threadrun) +
           " (no-failure run: " + std::to_string(base.threadrun) + ")");
  for (const std::string& field : a.stale_fields)
    record(field + " names a handle that is not open");
  // Not a finding: the flag becomes an X line and is only counted.
  if (a.driver_owner != base.driver_owner && a.driver_owner != "NOT") out->driver_behind = true;
}

}  // namespace

Baseline RunBaseline(const Scenario& scenario) {
  Baseline b;
  const std::shared_ptr<Run> run = Bounded(scenario, Fault{}, true);
  if (run->hung) {
    // RunExport compares this exact text to decide that the process must be given up, so the two
    // must change together.
    b.problem = "the no-failure run did not end";
    return b;
  }
  // The cases are numbered by the calls of this run: a second run must make the same ones.
  const std::shared_ptr<Run> again = Bounded(scenario, Fault{}, true);
  if (again->hung) {
    b.problem = "the no-failure run did not end";
    return b;
  }
  if (again->counts != run->counts) b.problem = "two no-failure runs made different calls";
  b.calls = run->counts;
  b.after = run->after;
  // After its release steps a no-failure run holds nothing: what it held would hide a leak.
  const Snapshot& a = run->after;
  // Problems are joined into one text, such as "leaves 2 events open; leaves 1 marks held", and
  // only an empty text makes the baseline usable.
  auto held = [&](size_t n, const char* what) {
    if (n != 0)
      b.problem +=
          (b.problem.empty() ? "" : "; ") + std::string("leaves ") + std::to_string(n) + " " + what;
  };
  held(a.device_handles, "device handles open");
  held(a.service_handles, "service handles open");
  held(a.events, "events open");
  held(static_cast<size_t>(a.keys), "registry keys open");
  held(static_cast<size_t>(a.modules), "modules loaded");
  held(static_cast<size_t>(a.allocations), "allocations outstanding");
  held(static_cast<size_t>(a.marks_held), "marks held");
  held(static_cast<size_t>(a.threads), "threads running");
  held(a.stale_fields.size(), "handle fields naming no open handle");
  if (!run->contract.empty())
    b.problem +=
        (b.problem.empty() ? "" : "; ") + std::string("the no-failure run: ") + run->contract;
  for (const Finding& f : run->findings) b.problem += (b.problem.empty() ? "" : "; ") + f.text;
  if (run->runaway) b.problem += (b.problem.empty() ? "" : "; ") + std::string("waits without end");
  b.ok = b.problem.empty();
  return b;
}

RunResult RunWithFault(const Scenario& scenario, const Fault& fault, const Baseline& baseline) {
  RunResult out;
  const std::shared_ptr<Run> run = Bounded(scenario, fault, false);
  // A wait that the scenario allows yields no finding, yet timed_out is still set, because the
  // parked thread stays and RunExport must stop after this case.
  if (run->hung && run->parked && scenario.endless_ok && scenario.endless_ok(fault)) {
    out.timed_out = true;
    out.endless = true;
    return out;
  }
  // Returns before the run's own findings are read, as the thread left behind may still be writing
  // them.
  if (run->hung) {
    out.timed_out = true;
    out.findings.push_back(
        {Kind::kHang, run->parked    ? "waits for good for a transfer that nothing ends"
                      : run->runaway ? "goes on without end, also once the failure was lifted"
                                     : "did not end within 15 s"});
    return out;
  }
  out.findings = run->findings;
  if (!run->contract.empty()) out.findings.push_back({Kind::kContract, run->contract});
  // Here the run did end once the failure was lifted, so it is counted or reported without giving
  // up the process.
  if (run->runaway) {
    if (scenario.endless_ok && scenario.endless_ok(fault))
      out.endless = true;
    else
      out.findings.push_back({Kind::kHang, "waited without end while the failure lasted"});
  }
  if (!run->joined) out.findings.push_back({Kind::kHang, "a library thread did not end"});
  Compare(run->after, baseline.after, fault, &out);
  return out;
}

}  // namespace sweep
