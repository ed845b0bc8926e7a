#include "alert_reach.h"

#include <dirent.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "commands.h"
#include "devmon.h"
#include "error_text.h"

namespace devmon {
namespace {

// The new thread sets m_threadrun as it begins; startThread does not wait for it.
constexpr auto kThreadStartBound = std::chrono::seconds(2);
constexpr auto kLookStep = std::chrono::milliseconds(5);
constexpr uint32_t kWmNull = 0;

}  // namespace

bool ThreadIds(std::set<long>* ids) {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return false;
  while (const dirent* task = readdir(tasks))
    if (task->d_name[0] != '.') ids->insert(std::strtol(task->d_name, nullptr, 10));
  closedir(tasks);
  return true;
}

bool PollingThreadRuns(const std::set<long>* before, std::string* why) {
  const auto end = std::chrono::steady_clock::now() + kThreadStartBound;
  for (;;) {
    // Runs, or the record cannot tell: nothing speaks against it.
    if (ThreadRunFlag() != 0) return true;
    std::set<long> now;
    bool none_new = before != nullptr && ThreadIds(&now);
    for (const long id : now) none_new = none_new && before->count(id) != 0;
    if (none_new || std::chrono::steady_clock::now() >= end) {
      *why =
          "no polling thread runs (m_threadrun stays 0): the thread could not be started, or "
          "ended at once (startThread left " +
          LastErrorText() +
          "); a limit of this process on memory, stack size or threads (ulimit -v, -s, -u) "
          "keeps it from starting: raise it";
      return false;
    }
    if (StopRequested()) return true;  // the watch ends anyway
    std::this_thread::sleep_for(kLookStep);
  }
}

bool PostsReach(TulmexWindow window, std::string* why) {
  errno = 0;
  if (tulmex_window_post(window, kWmNull, 0, 0) == 1) return true;
  const int error = errno;
  *why = "a message posted from this process to its window " + HandleText(window) +
         " did not arrive (" +
         (error != 0 ? SystemErrorText(error) : "its queue is full or its socket is gone") +
         "); the polling thread posts its alerts the same way";
  return false;
}

}  // namespace devmon
