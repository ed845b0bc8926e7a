// Marks and threads of the POSIX layer: marks between threads and between processes, let go when
// their holder ends however it ends; StartThread and FreeLibraryAndExitThread.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "platform/posix/posix.h"
#include "tests/system/posix/posix_calls.h"
#include "tests/system/posix/posix_files.h"

namespace {

using namespace tmx;  // the platform's names, as the library uses them
namespace px = tmx::posix;
using systest::FilesChild;

const std::string kRefused = "fail " + std::to_string(ERROR_SHARING_VIOLATION);

// Whether the calling thread can take the mark now; it lets go at once.
bool Free(DWORD mark) {
  if (px::TryLockMark(mark) == 0) return false;
  px::UnlockMark(mark);
  return true;
}

// Each mark is held by one thread at a time, and by its holder alone: another thread is refused,
// also after letting go of a mark it does not hold.
TEST(Marks, OneThreadHoldsAMark) {
  systest::Worker other;
  for (DWORD held = 0; held < kMarkCount; ++held) {
    SCOPED_TRACE("mark " + std::to_string(held));
    ASSERT_EQ(other.Run([held] { return px::TryLockMark(held); }), 1);
    for (DWORD mark = 0; mark < kMarkCount; ++mark) {
      px::SetLastError(0);
      const BOOL taken = px::TryLockMark(mark);
      EXPECT_EQ(taken, mark == held ? 0 : 1) << mark;
      if (taken != 0)
        px::UnlockMark(mark);
      else
        EXPECT_EQ(px::GetLastError(), ERROR_SHARING_VIOLATION);
    }
    px::UnlockMark(held);
    EXPECT_FALSE(Free(held)) << "let go by a thread that does not hold it";
    other.Run([held] { px::UnlockMark(held); });
    EXPECT_TRUE(Free(held));
  }
}

// The marks lie beside the arbitration lock in the shared record's mapping, apart from it.
TEST(Marks, ApartFromTheArbitrationLock) {
  systest::Worker other;
  other.Run([] { px::LockArbitration(); });
  for (DWORD mark = 0; mark < kMarkCount; ++mark) EXPECT_TRUE(Free(mark)) << mark;
  other.Run([] { px::UnlockArbitration(); });
}

TEST(Marks, NumbersOutOfRange) {
  for (const DWORD mark : {kMarkCount, kMarkCount + 1, DWORD{0xFFFFFFFF}}) {
    px::SetLastError(0);
    EXPECT_EQ(px::TryLockMark(mark), 0) << mark;
    EXPECT_EQ(px::GetLastError(), ERROR_INVALID_PARAMETER);
    px::UnlockMark(mark);
  }
}

TEST(Marks, AThreadThatEndsLetsGo) {
  std::thread([] {
    EXPECT_EQ(px::TryLockMark(5), 1);
    EXPECT_EQ(px::TryLockMark(6), 1);
  }).join();
  EXPECT_EQ(px::TryLockMark(5), 1) << "its holder ended";
  systest::Worker other;
  EXPECT_EQ(other.Run([] { return px::TryLockMark(5); }), 0) << "and it is held again";
  px::UnlockMark(5);
  EXPECT_TRUE(Free(6));
}

TEST(Marks, BetweenProcesses) {
  FilesChild child({{"TULMEX_ROOT", systest::FilesRoot()}});
  ASSERT_EQ(child.Ask("open"), "ok");
  ASSERT_EQ(child.Ask("take 1"), "ok");
  EXPECT_EQ(px::TryLockMark(1), 0);
  EXPECT_EQ(px::GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_TRUE(Free(2)) << "the other marks are free";
  EXPECT_EQ(child.Ask("drop 1"), "ok");
  ASSERT_EQ(px::TryLockMark(1), 1);
  EXPECT_EQ(child.Ask("take 1"), kRefused);
  px::UnlockMark(1);
  EXPECT_EQ(child.Ask("take 1"), "ok");
  EXPECT_EQ(child.Ask("drop 1"), "ok");

  // A thread of the other process ends holding a mark.
  EXPECT_EQ(child.Ask("thread-take 3"), "ok");
  EXPECT_TRUE(Free(3));
}

// A process killed while it holds marks leaves them to the next taker: in a process that has the
// record open all along, and in the next process to open it once nobody has it.
TEST(Marks, AKilledProcessLeavesItsMarks) {
  {
    FilesChild child({{"TULMEX_ROOT", systest::FilesRoot()}});
    ASSERT_EQ(child.Ask("open"), "ok");
    ASSERT_EQ(child.Ask("take 0"), "ok");
    ASSERT_EQ(child.Ask("take 8"), "ok");
    EXPECT_FALSE(Free(0));
    child.Kill();
  }
  EXPECT_TRUE(Free(0));
  EXPECT_TRUE(Free(8));

  systest::TempFolder alone;
  {
    FilesChild first({{"TULMEX_ROOT", alone.path()}});
    ASSERT_EQ(first.Ask("open"), "ok");
    ASSERT_EQ(first.Ask("take 4"), "ok");
    FilesChild second({{"TULMEX_ROOT", alone.path()}});
    ASSERT_EQ(second.Ask("open"), "ok");
    EXPECT_EQ(second.Ask("take 4"), kRefused);
    first.Kill();
    EXPECT_EQ(second.Ask("take 4"), "ok") << "from a process that stays";
    second.Kill();
  }
  FilesChild next({{"TULMEX_ROOT", alone.path()}});
  ASSERT_EQ(next.Ask("open"), "ok");
  EXPECT_EQ(next.Ask("take 4"), "ok") << "from the next process";
}

// Without a shared record a process has marks of its own, which still tell its threads apart.
TEST(Marks, AProcessWithoutASharedRecordHasItsOwn) {
  ASSERT_EQ(px::TryLockMark(2), 1);
  FilesChild child({{"TULMEX_ROOT", systest::FilesRoot()}});
  EXPECT_EQ(child.Ask("take 2"), "ok") << "not this process's mark";
  EXPECT_EQ(child.Ask("thread-take 2"), kRefused);
  EXPECT_EQ(child.Ask("thread-take 7"), "ok");
  EXPECT_EQ(child.Ask("take 7"), "ok") << "its holder ended";
  EXPECT_EQ(child.Ask("take 99"), "fail " + std::to_string(ERROR_INVALID_PARAMETER));
  px::UnlockMark(2);
}

// The entry's thread signals that it runs, then waits until it is let go.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool running = false, released = false;
  std::thread::id thread;
};
Gate* g_gate = nullptr;

void GatedEntry() {
  std::unique_lock<std::mutex> lock(g_gate->mu);
  g_gate->thread = std::this_thread::get_id();
  g_gate->running = true;
  g_gate->cv.notify_all();
  g_gate->cv.wait(lock, [] { return g_gate->released; });
}

TEST(Threads, StartThreadRunsTheEntryWithoutWaitingForIt) {
  // Never destroyed: the detached thread still touches it while it ends.
  g_gate = new Gate;
  Gate& gate = *g_gate;
  ASSERT_EQ(px::StartThread(GatedEntry), 1) << "returned while the entry still runs";
  {
    std::unique_lock<std::mutex> lock(gate.mu);
    ASSERT_TRUE(gate.cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate.running; }));
    EXPECT_NE(gate.thread, std::this_thread::get_id());
    gate.released = true;
  }
  gate.cv.notify_all();
  px::SetLastError(0);
  EXPECT_EQ(px::StartThread(nullptr), 0);
  EXPECT_EQ(px::GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Threads, StartThreadFailsWhenNoThreadCanBeHad) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer does not start with a stack limit that large";
#endif
  FilesChild child({{"TULMEX_ROOT", systest::FilesRoot()}}, true);
  EXPECT_EQ(child.Ask("start-thread"), "fail " + std::to_string(ERROR_NOT_ENOUGH_MEMORY));
  FilesChild plain({{"TULMEX_ROOT", systest::FilesRoot()}});
  EXPECT_EQ(plain.Ask("start-thread"), "ok ran");
}

TEST(Threads, FreeLibraryAndExitThreadGivesBackOneLoad) {
  HMODULE module = px::LoadLibraryA("tmxprobe.dll");
  ASSERT_EQ(px::LoadLibraryA("tmxprobe.dll"), module);
  std::thread([module] { px::FreeLibraryAndExitThread(module, 7); }).join();
  EXPECT_EQ(px::FreeLibrary(module), 1) << "one load left";
  EXPECT_EQ(px::FreeLibrary(module), 0);
}

}  // namespace
