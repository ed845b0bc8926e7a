// The polling thread and its controls. The thread is held before each of its waits, so that it
// runs its passes one at a time while the scenario's thread waits, and every run makes its calls
// in the same order.
#include "core/shared_state.h"
#include "expect.h"
#include "platform/testhost/testhost.h"
#include "sweep.h"
#include "tulmex/tulmex.h"
#include "world.h"

namespace sweep {

using tmx::Shared;

namespace {

// Sets up what the polling thread works with: both devices, the identification and a registered
// window. Passing false for `driver_running` leaves the ECP driver for startThread to start. The
// system is set to XP here, so a scenario that wants another one must change it afterwards.
void Monitor(World& w, bool driver_running = true) {
  w.On(World::kXp);
  w.AddUsb();
  w.AddEcp(driver_running);
  DeviceCheck(kMatch, kVid, kPid, 0);
  registerAlet(kWindow);
}

// The thread started and held before its first pass.
void Started(World& w) {
  Monitor(w);
  startThread();
  w.gate.Settle();
  // `kept` has two uses: from here it holds the number of posts made before the first pass, and -1
  // later marks a thread that did not settle.
  w.kept = static_cast<int64_t>(tmx::testhost::Posts().size());
}

// The gate must be told of the stop first. stopThread waits for the thread to end, and a thread
// still held at the gate could not do so.
void Stop(World& w) {
  w.gate.Stopping(true);
  stopThread();
}

std::string Settled(World& w) { return w.kept < 0 ? "the polling thread did not settle" : ""; }

// Lets the held thread run one pass. A failure is stored in `kept`, so scenarios may ignore the
// return value and still have Settled report it.
bool Step(World& w) {
  if (w.gate.Step()) return true;
  w.kept = -1;
  return false;
}

}  // namespace

std::vector<Scenario> ThreadScenarios() {
  std::vector<Scenario> list;
  list.push_back(
      {"startThread", "starts the thread, which runs one pass", [](World& w) { Monitor(w); },
       [](World& w) {
         const int64_t r = startThread();
         // The thread has to reach the gate before a pass can be released, so Step is tried only
         // after Settle succeeds.
         if (!w.gate.Settle() || !Step(w)) w.kept = -1;
         return r;
       },
       Stop,
       [](World& w, int64_t r, const Fault&) {
         return Expect()(r == 1, "result " + N(r))(Settled(w).empty(), Settled(w)).Text();
       },
       nullptr});
  list.push_back(
      {"startThread", "installs and starts the ECP driver first",
       [](World& w) { Monitor(w, /*driver_running=*/false); },
       [](World& w) {
         const int64_t r = startThread();
         if (!w.gate.Settle()) w.kept = -1;
         return r;
       },
       Stop,
       [](World& w, int64_t r, const Fault&) {
         const std::string want = w.M().SystemDirectory() + "\\Drivers\\Quendal.sys";
         // The driver path is judged before the result, so a wrong path is reported whatever
         // startThread returned.
         for (const auto& call : tmx::testhost::CallsNamed("CreateServiceA"))
           if (call.args.size() > 6 && call.args[6] != want)
             return "created with the driver path '" + call.args[6] + "'";
         return Expect()(r == 1, "result " + N(r))(Settled(w).empty(), Settled(w)).Text();
       },
       nullptr});
  list.push_back({"stopThread", "ends the running thread",
                  [](World& w) {
                    Started(w);
                    // stopThread is itself the call under test, so the gate is released already in
                    // the setup. No cleanup follows, since the thread should be gone by then.
                    w.gate.Stopping(true);
                  },
                  [](World&) { return int64_t{stopThread()}; }, nullptr,
                  [](World& w, int64_t r, const Fault&) {
                    return Expect()(r == 0, "result " + N(r))(Shared().m_threadrun == 0,
                                                              "returned with m_threadrun 1")(
                               tmx::testhost::RunningThreads() == 0,
                               "returned while the thread runs")(Settled(w).empty(), Settled(w))
                        .Text();
                  },
                  // Every mark reported held by a live thread: stopThread waits for it to end,
                  // as it must.
                  [](const Fault& f) { return f.Is("TryLockMark") && f.from_on; }});
  list.push_back({"PollStop", "holds a pass back", Started,
                  [](World& w) {
                    // A pass is released after the hold and must leave the post count where
                    // Started recorded it. Had the step failed, `kept` would be -1, which as a
                    // size_t matches no real count.
                    const int64_t r = PollStop();
                    Step(w);
                    return r;
                  },
                  [](World& w) {
                    PollStart();
                    Stop(w);
                  },
                  [](World& w, int64_t r, const Fault&) {
                    return Expect()(r == 1, "result " + N(r))(Settled(w).empty(), Settled(w))(
                               tmx::testhost::Posts().size() == static_cast<size_t>(w.kept),
                               "a cycle ran while polling was held")
                        .Text();
                  },
                  nullptr});
  list.push_back({"PollStart", "lets the next pass run a cycle",
                  [](World& w) {
                    Started(w);
                    PollStop();
                    Step(w);
                    // The count is set after the held pass and just before the call under test, so
                    // the 0 expected later can only come from PollStart or the pass that follows
                    // it.
                    Shared().m_aquirecount = 3;
                  },
                  [](World& w) {
                    const int64_t r = PollStart();
                    Step(w);
                    return r;
                  },
                  Stop,
                  [](World& w, int64_t r, const Fault&) {
                    return Expect()(r == 0, "result " + N(r))(Settled(w).empty(), Settled(w))(
                               Shared().m_aquirecount == 0, "the print count was not cleared")
                        .Text();
                  },
                  nullptr});
  list.push_back({"SelfThread", "the next pass asks PortTest (Vista, driver in use)",
                  [](World& w) {
                    w.AddContentionDriver();
                    Started(w);
                    // Vista is set after Started, because Monitor inside it selects XP and would
                    // undo an earlier choice. The thread is thus started on XP and makes its next
                    // pass on Vista.
                    w.On(World::kVista);
                  },
                  [](World& w) {
                    SelfThread();
                    Step(w);
                    // The 0 is a filler: the check looks at `m_selfthread` and at whether the pass
                    // came back to the gate.
                    return int64_t{0};
                  },
                  Stop,
                  [](World& w, int64_t, const Fault&) {
                    return Expect()(Shared().m_selfthread == 1, "SelfThread mode is off")(
                               Settled(w).empty(), Settled(w))
                        .Text();
                  },
                  nullptr});
  return list;
}

}  // namespace sweep
