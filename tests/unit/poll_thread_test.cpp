// The polling thread on the virtual clock: a real thread, held by the test at each of its waits,
// so that every pass is run and looked at one at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "arbitration/poll_idle.h"
#include "core/os_class.h"
#include "monitor/poll_cycle.h"
#include "transport_fixture.h"
#include "tulmex/tulmex.h"

namespace {

using tmx::testhost::CountCalls;
using Alerts = std::vector<std::pair<uint32_t, uint32_t>>;

const auto kWindow = reinterpret_cast<TulmexWindow>(uintptr_t{0x3c09a});
const std::string kReply1("\x1b\x2a\x00\x08\x01\x01\x00\x00", 8);
const Alerts kCycleAlerts = {{ALERT_DEVICE_PRESENT, 0}, {ALERT_REPLY_1, 8}};
constexpr auto kDeadline = std::chrono::seconds(10);

// Holds the polling thread after each of its waits, until the test allows the next pass.
class Gate {
 public:
  void Install() {
    tmx::testhost::OnWait([this](tmx::DWORD ms) {
      std::unique_lock<std::mutex> lock(mu_);
      timeouts_.push_back(ms);
      ++reached_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_ || reached_ <= allowed_; });
    });
  }
  // Waits until the thread has ended its `n`th wait and is held before that pass.
  bool Reached(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] { return reached_ >= n; });
  }
  // Lets one pass run and waits until the thread is held after its next wait.
  bool Step() {
    int next;
    {
      std::lock_guard<std::mutex> lock(mu_);
      next = ++allowed_ + 1;
    }
    cv_.notify_all();
    return Reached(next);
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  std::vector<tmx::DWORD> Timeouts() {
    std::lock_guard<std::mutex> lock(mu_);
    return timeouts_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int reached_ = 0, allowed_ = 0;
  bool open_ = false;
  std::vector<tmx::DWORD> timeouts_;
};

// Holds the thread that makes a chosen call, with a chosen argument, until released.
class CallBlock {
 public:
  void Arm(std::string name, std::string arg, size_t index = 0) {
    tmx::testhost::OnCall([this, name, arg, index](const tmx::testhost::Call& call) {
      if (call.name != name || call.args.size() <= index || call.args[index] != arg) return;
      std::unique_lock<std::mutex> lock(mu_);
      if (released_) return;
      ++holding_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    });
  }
  bool Holding() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] { return holding_ > 0; });
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int holding_ = 0;
  bool released_ = false;
};

class PollThreadTest : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    AddUsb();
    AddEcp();  // installed and running: starting the thread sleeps no driver wait
    usb_->status = kReply1;
    DeviceCheck(kMatch, kVid, kPid, 0);
    gate_.Install();
  }
  void TearDown() override {
    gate_.Open();
    block_.Release();
    stopThread();
    tmx::testhost::OnCall(nullptr);
    tmx::testhost::OnWait(nullptr);
    tmx::testhost::OnSleep(nullptr);
    ASSERT_TRUE(tmx::testhost::JoinThreads()) << "a polling thread did not end";
    EXPECT_EQ(S().m_threadrun, 0);
    EXPECT_EQ(tmx::testhost::LoadedModules(), 0) << "the thread gives back its module";
    EXPECT_EQ(tmx::testhost::OpenEvents(), 0u) << "the thread closes its wait object";
    for (tmx::DWORD mark = 0; mark < tmx::kMarkCount; ++mark)
      EXPECT_FALSE(tmx::testhost::MarkHeld(mark)) << mark;
  }
  Alerts NewAlerts() {
    const auto posts = tmx::testhost::Posts();
    Alerts alerts;
    for (size_t i = seen_; i < posts.size(); ++i)
      alerts.emplace_back(static_cast<uint32_t>(posts[i].wparam),
                          static_cast<uint32_t>(posts[i].lparam));
    seen_ = posts.size();
    return alerts;
  }
  // Waits until `threads` polling threads have registered (each holds a thread mark).
  static bool Registered(int threads) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    for (;;) {
      int held = 0;
      for (tmx::DWORD mark = tmx::kFirstThreadMark;
           mark < tmx::kFirstThreadMark + tmx::kThreadMarks; ++mark)
        held += tmx::testhost::MarkHeld(mark) ? 1 : 0;
      if (held >= threads) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::yield();
    }
  }
  Gate gate_;
  CallBlock block_;
  size_t seen_ = 0;
};

TEST_F(PollThreadTest, FirstPassAfterTheIntervalThenOneCyclePerPass) {
  registerAlet(kWindow);
  EXPECT_EQ(startThread(), 1);
  EXPECT_EQ(S().m_osclass, tmx::OSCLASS_NT5PLUS);
  EXPECT_GE(CountCalls("OpenSCManagerA"), 1u) << "the ECP driver is installed";
  ASSERT_TRUE(gate_.Reached(1));
  EXPECT_EQ(S().m_threadrun, 1);
  EXPECT_EQ(tmx::testhost::Now(), 1000u);
  EXPECT_TRUE(NewAlerts().empty()) << "no cycle before the first interval has passed";
  for (int pass = 0; pass < 3; ++pass) {
    ASSERT_TRUE(gate_.Step());
    EXPECT_EQ(NewAlerts(), kCycleAlerts) << pass;
    EXPECT_EQ(S().m_pollbusy, 0) << "down between passes";
  }
  EXPECT_EQ(gate_.Timeouts(), (std::vector<tmx::DWORD>{1000, 1000, 1000, 1000}));
  EXPECT_EQ(tmx::testhost::LoadedModules(), 1) << "the thread keeps the library loaded";
  // The interval is read afresh for every wait.
  S().m_pollinterval = 1500;
  ASSERT_TRUE(gate_.Step());
  ASSERT_TRUE(gate_.Step());
  EXPECT_EQ(gate_.Timeouts().back(), 1500u);
}

TEST_F(PollThreadTest, CyclesOnlyWhileThePortIsTheMonitors) {
  EXPECT_EQ(startThread(), 1);
  ASSERT_TRUE(gate_.Reached(1));
  for (uint8_t owner : {uint8_t{OWNER_NONE}, uint8_t{OWNER_SCAN}, uint8_t{OWNER_IFQUERY}}) {
    S().m_portex = owner;
    ASSERT_TRUE(gate_.Step());
    EXPECT_TRUE(NewAlerts().empty()) << int(owner);
  }
  S().m_portex = OWNER_MONITOR;
  S().m_alertwnd = kWindow;
  ASSERT_TRUE(gate_.Step());
  EXPECT_EQ(NewAlerts(), kCycleAlerts);
}

TEST_F(PollThreadTest, PollStopHoldsCyclesBackAndPollStartLetsThemRun) {
  registerAlet(kWindow);
  startThread();
  ASSERT_TRUE(gate_.Reached(1));
  EXPECT_EQ(PollStop(), 1);
  ASSERT_TRUE(gate_.Step());
  ASSERT_TRUE(gate_.Step());
  EXPECT_TRUE(NewAlerts().empty());
  EXPECT_EQ(S().m_threadrun, 1) << "the thread keeps running";
  S().m_aquirecount = 3;
  EXPECT_EQ(PollStart(), 0);
  EXPECT_EQ(S().m_aquirecount, 0);
  ASSERT_TRUE(gate_.Step());
  EXPECT_EQ(NewAlerts(), kCycleAlerts);
}

TEST_F(PollThreadTest, SelfThreadAsksPortTestBeforeEveryCycle) {
  registerAlet(kWindow);
  SelfThread();
  S().m_portfree = 0;  // no contention driver here: PortTest answers m_portfree
  startThread();
  ASSERT_TRUE(gate_.Reached(1));
  ASSERT_TRUE(gate_.Step());
  ASSERT_TRUE(gate_.Step());
  EXPECT_TRUE(NewAlerts().empty());
  S().m_portfree = 1;
  ASSERT_TRUE(gate_.Step());
  EXPECT_EQ(NewAlerts(), kCycleAlerts);
  EXPECT_EQ(S().m_selfthread, 1);
}

TEST_F(PollThreadTest, SelfThreadWithoutPortTestRunsNoCycle) {
  registerAlet(kWindow);
  SelfThread();
  tmx::testhost::OnCall([](const tmx::testhost::Call& call) {
    if (call.name == "LoadLibraryA" && call.args[0] == "tulmex.dll")
      tmx::testhost::FailCall("GetProcAddress", 1, tmx::ERROR_PROC_NOT_FOUND);
  });
  startThread();
  ASSERT_TRUE(gate_.Reached(1));
  ASSERT_TRUE(gate_.Step());
  ASSERT_TRUE(gate_.Step());
  EXPECT_TRUE(NewAlerts().empty());
}

// stopThread waits, in 100 ms steps, for the running cycle and then for the thread to end.
TEST_F(PollThreadTest, StopThreadDuringACycleReturnsAfterTheCycleAndTheThread) {
  registerAlet(kWindow);
  block_.Arm("LoadLibraryA", "morlept.dll");
  gate_.Open();
  startThread();
  ASSERT_TRUE(block_.Holding());
  EXPECT_EQ(S().m_pollbusy, 1);
  std::atomic<int> sleeps{0};
  tmx::testhost::OnSleep([&](tmx::DWORD ms) {
    EXPECT_EQ(ms, 100u);
    if (++sleeps == 3) block_.Release();
  });
  EXPECT_EQ(stopThread(), 0);
  EXPECT_GE(sleeps.load(), 3);
  EXPECT_EQ(NewAlerts(), kCycleAlerts) << "the cycle ran to its end";
  EXPECT_EQ(S().m_pollbusy, 0);
  EXPECT_EQ(S().m_threadrun, 0);
  ASSERT_TRUE(tmx::testhost::JoinThreads());
  EXPECT_EQ(CountCalls("FreeLibraryAndExitThread"), 1u);
}

// A stop made between startThread clearing the request and the new thread registering, as
// another process's stopThread may be, ends the thread at once instead of being cleared by it.
TEST_F(PollThreadTest, StopBeforeTheThreadRegisteredIsNotLost) {
  registerAlet(kWindow);
  S().m_stopreq = 1;  // an earlier stop does not keep a new thread from running
  tmx::testhost::OnCall([](const tmx::testhost::Call& call) {
    if (call.name == "GetProcAddress" && call.args[1] == "PortTest") {
      EXPECT_EQ(stopThread(), 0);
    }
  });
  startThread();
  ASSERT_TRUE(tmx::testhost::JoinThreads());
  tmx::testhost::OnCall(nullptr);
  EXPECT_EQ(CountCalls("WaitForSingleObject"), 0u) << "no pass after the stop";
  EXPECT_EQ(S().m_threadrun, 0);
  EXPECT_EQ(S().m_stopreq, 1);
}

// startThread does not wait for its thread, which cannot run while the caller holds the loader
// lock (a module's entry point starting the monitor). A stop made before the thread registers,
// here by the same caller right after startThread, still ends it before its first pass.
TEST_F(PollThreadTest, StartThreadReturnsWithoutWaitingForItsThread) {
  registerAlet(kWindow);
  block_.Arm("GetProcAddress", "PortTest", 1);  // the thread's first call of its own
  std::mutex mu;
  std::condition_variable cv;
  bool returned = false;
  std::thread starter([&] {
    EXPECT_EQ(startThread(), 1);
    std::lock_guard<std::mutex> lock(mu);
    returned = true;
    cv.notify_all();
  });
  ASSERT_TRUE(block_.Holding());
  {
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(2), [&] { return returned; }))
        << "startThread waits for a thread that is held back";
  }
  EXPECT_EQ(S().m_threadrun, 0) << "the thread has not registered yet";
  EXPECT_EQ(stopThread(), 0);
  EXPECT_TRUE(tmx::testhost::Sleeps().empty()) << "no thread to wait for";
  block_.Release();
  starter.join();
  ASSERT_TRUE(tmx::testhost::JoinThreads());
  EXPECT_EQ(CountCalls("WaitForSingleObject"), 0u) << "no pass after the stop";
  EXPECT_EQ(S().m_threadrun, 0);
}

// A stop made while startThread still installs the ECP driver, as another process's stopThread
// may be, is not wiped by startThread: the thread it starts ends without a pass.
TEST_F(PollThreadTest, StopDuringTheDriverInstallIsNotLost) {
  registerAlet(kWindow);
  S().m_stopreq = 1;  // an earlier stop does not keep the new thread from running
  bool stopped = false;
  tmx::testhost::OnCall([&](const tmx::testhost::Call& call) {
    if (call.name != "OpenSCManagerA" || stopped) return;
    stopped = true;
    EXPECT_EQ(stopThread(), 0);
  });
  EXPECT_EQ(startThread(), 1);
  tmx::testhost::OnCall(nullptr);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(S().m_stopreq, 1);
  ASSERT_TRUE(tmx::testhost::JoinThreads(3)) << "the thread runs on";
  EXPECT_EQ(CountCalls("WaitForSingleObject"), 0u) << "no pass after the stop";
  EXPECT_EQ(S().m_threadrun, 0);
}

TEST_F(PollThreadTest, StopThreadWithoutAThreadReturnsAtOnceAndTheRequestStays) {
  EXPECT_EQ(stopThread(), 0);
  EXPECT_TRUE(tmx::testhost::Sleeps().empty());
  EXPECT_EQ(S().m_stopreq, 1);
  registerAlet(kWindow);
  startThread();
  EXPECT_EQ(S().m_stopreq, 0) << "cleared when the next thread starts";
  ASSERT_TRUE(gate_.Reached(1));
  ASSERT_TRUE(gate_.Step());
  EXPECT_EQ(NewAlerts(), kCycleAlerts);
}

// A thread whose process was killed leaves m_threadrun (and maybe m_pollbusy) at 1, holding no
// mark: neither startThread nor stopThread takes it for a running thread.
TEST_F(PollThreadTest, FlagsLeftByAKilledProcessAreStale) {
  S().m_threadrun = 1;
  S().m_pollbusy = 1;
  // Bounds the wait, should the flags be taken for a live thread's.
  tmx::testhost::OnSleep([&](tmx::DWORD) {
    if (tmx::testhost::Sleeps().size() > 20) S().m_pollbusy = S().m_threadrun = 0;
  });
  EXPECT_EQ(stopThread(), 0);
  EXPECT_TRUE(tmx::testhost::Sleeps().empty());
  EXPECT_EQ(S().m_threadrun, 0);
  EXPECT_EQ(S().m_pollbusy, 0);
  S().m_threadrun = 1;
  startThread();
  for (const std::string& text : tmx::testhost::DebugTexts())
    EXPECT_EQ(text.find("Already Thread"), std::string::npos);
}

// Two polling threads: the second start says so and still starts one. Their passes never
// overlap: while one runs a cycle, the other's passes leave m_pollbusy alone and run none.
TEST_F(PollThreadTest, TwoThreadsDoNotRunPassesAtOnce) {
  registerAlet(kWindow);
  gate_.Open();
  block_.Arm("LoadLibraryA", "morlept.dll");
  const size_t loads = CountCalls("LoadLibraryA");
  startThread();
  ASSERT_TRUE(block_.Holding());
  std::atomic<int> waits{0};
  tmx::testhost::OnWait([&](tmx::DWORD) { ++waits; });
  startThread();
  const auto texts = tmx::testhost::DebugTexts();
  EXPECT_EQ(
      std::count(texts.begin(), texts.end(), "[Device Monitor] Already Thread!!!!!!!!!!!!! \n"), 1);
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (waits.load() < 5 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_GE(waits.load(), 5) << "the second thread passes";
  EXPECT_EQ(S().m_pollbusy, 1) << "the first thread's cycle still runs";
  EXPECT_EQ(CountCalls("LoadLibraryA") - loads, 3u) << "one cycle only, besides the two own loads";
  block_.Release();
  EXPECT_EQ(stopThread(), 0);
  ASSERT_TRUE(tmx::testhost::JoinThreads());
  EXPECT_EQ(S().m_threadrun, 0);
}

// The first of two threads to end does not take the other's m_threadrun with it: stopThread
// returns only once both have ended, not while the second still waits out its interval.
TEST_F(PollThreadTest, StopThreadWaitsForEveryThread) {
  registerAlet(kWindow);
  gate_.Open();
  startThread();
  startThread();
  ASSERT_TRUE(Registered(2));
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false, holding = false, released = false;
  tmx::testhost::OnWait([&](tmx::DWORD) {
    std::unique_lock<std::mutex> lock(mu);
    if (!stopping || holding) return;
    holding = true;  // the first thread to wait from here on: held in its interval
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  });
  std::atomic<int> sleeps{0};
  tmx::testhost::OnSleep([&](tmx::DWORD) { ++sleeps; });
  std::atomic<bool> returned{false};
  {
    // One thread is held in its interval before the stop is asked, so that it cannot read the
    // request at the end of a pass that was already running.
    std::unique_lock<std::mutex> lock(mu);
    stopping = true;
    ASSERT_TRUE(cv.wait_for(lock, kDeadline, [&] { return holding; }));
  }
  std::thread stopper([&] {
    EXPECT_EQ(stopThread(), 0);
    returned = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while ((tmx::testhost::RunningThreads() > 1 || sleeps.load() < 3) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(tmx::testhost::RunningThreads(), 1) << "one thread ended, one waits";
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(S().m_threadrun, 1);
  {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
  }
  cv.notify_all();
  stopper.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(S().m_threadrun, 0);
}

TEST_F(PollThreadTest, WithoutItsWaitObjectTheThreadPausesAndRunsNoCycle) {
  registerAlet(kWindow);
  tmx::testhost::FailCall("CreateEventA", 1, tmx::ERROR_NOT_ENOUGH_MEMORY);
  std::atomic<int> pauses{0};
  tmx::testhost::OnSleep([&](tmx::DWORD ms) {
    if (ms == 1000) ++pauses;
  });
  startThread();
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (pauses.load() < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_GE(pauses.load(), 3);
  EXPECT_TRUE(NewAlerts().empty());
  EXPECT_EQ(CountCalls("WaitForSingleObject"), 0u);
  // The hook counts into this test's frame: the thread must be gone before the frame is.
  stopThread();
  ASSERT_TRUE(tmx::testhost::JoinThreads());
}

// The library's load for the thread is taken before the thread exists, so a client that stops the
// monitor and frees the library before the thread has run cannot unload the thread's code; a
// thread that cannot start gives that load back (the fixture's end finds no module loaded).
TEST_F(PollThreadTest, TheLibraryIsLoadedForTheThreadBeforeItStarts) {
  registerAlet(kWindow);
  gate_.Open();  // the thread may wait before the stop reaches it
  int loaded_at_start = -1;
  tmx::testhost::OnCall([&](const tmx::testhost::Call& call) {
    if (call.name == "StartThread") loaded_at_start = tmx::testhost::LoadedModules();
  });
  EXPECT_EQ(startThread(), 1);
  tmx::testhost::OnCall(nullptr);
  EXPECT_EQ(loaded_at_start, 1);
  EXPECT_EQ(stopThread(), 0);
  ASSERT_TRUE(tmx::testhost::JoinThreads());
  EXPECT_EQ(tmx::testhost::LoadedModules(), 0);
}

TEST_F(PollThreadTest, WithoutItsOwnModuleTheThreadEndsAtOnce) {
  registerAlet(kWindow);
  tmx::testhost::SetSelfModule(false);
  EXPECT_EQ(startThread(), 1);
  ASSERT_TRUE(tmx::testhost::JoinThreads());
  EXPECT_EQ(S().m_threadrun, 0);
  EXPECT_EQ(CountCalls("WaitForSingleObject"), 0u);
  tmx::testhost::FailCall("StartThread", 1, tmx::ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(startThread(), 1) << "a thread that cannot start is not waited for";
}

}  // namespace
