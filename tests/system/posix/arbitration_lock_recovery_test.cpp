// The arbitration lock across processes when it has become unrecoverable: a process died holding
// it and the next taker let it go without making it consistent. LockArbitration makes it anew and
// takes it, and it still keeps other processes out; when it cannot be made anew the call is
// refused instead of arbitrating without it.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "platform/posix/notes.h"
#include "platform/posix/posix.h"
#include "platform/posix/record_locks.h"
#include "tests/support/child_process.h"

namespace {

namespace px = tmx::posix;

std::string g_root;
std::string g_notes;

// Runs `child` in a process of its own (it shares the record's mapping) and returns its exit code.
int InChild(const std::function<int()>& child) {
  systest::Child process;
  if (!process.Run(child)) return -1;
  const int status = process.Finish();
  return status < 128 ? status : -1;
}

// What another process gets when it tries the lock now.
int TryInChild() {
  return InChild([] {
    const int rc = pthread_mutex_trylock(px::SharedArbitrationLock());
    if (rc == 0 || rc == EOWNERDEAD) pthread_mutex_unlock(px::SharedArbitrationLock());
    return rc;
  });
}

// Leaves the lock unrecoverable: a child dies holding it, and this process takes it (EOWNERDEAD)
// and lets it go without making it consistent.
void MakeUnrecoverable() {
  pthread_mutex_t* lock = px::SharedArbitrationLock();
  ASSERT_EQ(InChild([lock] { return pthread_mutex_lock(lock); }), 0);
  ASSERT_EQ(pthread_mutex_lock(lock), EOWNERDEAD);
  ASSERT_EQ(pthread_mutex_unlock(lock), 0);
  // (Not with a trylock: on an unrecoverable robust mutex it leaves the mutex taken.)
  ASSERT_EQ(pthread_mutex_lock(lock), ENOTRECOVERABLE);
}

TEST(ArbitrationLockRecovery, AnUnrecoverableLockIsMadeAnewAndStillExcludes) {
  ASSERT_NE(px::SharedArbitrationLock(), nullptr);
  MakeUnrecoverable();
  ASSERT_EQ(px::LockArbitration(), 1);
  EXPECT_EQ(TryInChild(), EBUSY) << "held, the lock keeps another process out";
  px::UnlockArbitration();
  EXPECT_EQ(TryInChild(), 0) << "let go, another process takes it";

  // A process that dies holding the new lock leaves it to the next taker as before.
  ASSERT_EQ(InChild([] { return px::LockArbitration() == 1 ? 0 : 1; }), 0);
  ASSERT_EQ(px::LockArbitration(), 1);
  px::UnlockArbitration();
  EXPECT_EQ(TryInChild(), 0);
}

// A wake-up lost at a death (the lock let go while its waiter sleeps on, no wake sent): the
// waiter takes the lock all the same once its wait's slice ends. The lost wake-up is made here by
// clearing the lock word's waiters bit before the holder lets go, so that no wake is sent.
TEST(ArbitrationLockRecovery, AWaiterWhoseWakeUpWasLostTakesTheLock) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "thread sanitizer builds wait for the lock without slices";
#endif
  ASSERT_NE(px::SharedArbitrationLock(), nullptr);
  ASSERT_EQ(px::LockArbitration(), 1);
  systest::Child waiter;
  ASSERT_TRUE(waiter.Run([] {
    if (px::LockArbitration() != 1) return 1;
    px::UnlockArbitration();
    return 0;
  }));
  // glibc keeps the futex word first in the mutex; bit 31 says that a waiter sleeps on it.
  auto* word = reinterpret_cast<std::atomic<uint32_t>*>(px::SharedArbitrationLock());
  constexpr uint32_t kWaiters = 0x80000000u;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((word->load() & kWaiters) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_NE(word->load() & kWaiters, 0u) << "the waiter never came to sleep on the lock";
  word->fetch_and(~kWaiters);
  px::UnlockArbitration();
  EXPECT_EQ(waiter.Finish(std::chrono::milliseconds(3000)), 0)
      << "the waiter slept on with the lock free";
}

TEST(ArbitrationLockRecovery, ALockThatCannotBeMadeAnewRefuses) {
  // The lock is made anew only under the set-up lock; with a folder in that file's place it
  // cannot be had, and the call is refused with a note.
  const std::string setup = g_root + "/shared.lock";
  const std::string kept = g_root + "/shared.lock.kept";
  // A load that sets the record up alone makes no set-up lock file; a renewal would.
  const int made = open(setup.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(made, 0);
  close(made);
  ASSERT_EQ(rename(setup.c_str(), kept.c_str()), 0);
  ASSERT_EQ(mkdir(setup.c_str(), 0700), 0);
  MakeUnrecoverable();
  EXPECT_EQ(px::LockArbitration(), 0);
  EXPECT_EQ(px::LockArbitration(), 0) << "and again, without a second note";
  EXPECT_EQ(g_notes, "tulmex posix: the arbitration lock of " + g_root +
                         "/shared.rec cannot be taken (" + std::strerror(ENOTRECOVERABLE) +
                         "); this process refuses its arbitration calls\n");
  // Once the set-up lock is back, the next call makes the lock anew.
  ASSERT_EQ(rmdir(setup.c_str()), 0);
  ASSERT_EQ(rename(kept.c_str(), setup.c_str()), 0);
  ASSERT_EQ(px::LockArbitration(), 1);
  EXPECT_EQ(TryInChild(), EBUSY);
  px::UnlockArbitration();
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  char pattern[] = "/tmp/tulmex-lock-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  g_root = pattern;
  setenv("TULMEX_ROOT", g_root.c_str(), 1);
  px::SetNoteWriter([](const char* text) { g_notes += text; });
  static unsigned char image[64] = {};
  if (px::SharedRecordOpen(image, sizeof image) == nullptr) {
    std::fprintf(stderr, "no shared record in %s: %s\n", g_root.c_str(), g_notes.c_str());
    return 1;
  }
  const int result = RUN_ALL_TESTS();
  std::error_code ignored;
  std::filesystem::remove_all(g_root, ignored);
  return result;
}
