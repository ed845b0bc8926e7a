// Whether an alert can reach a watch's window: startThread returns 1 whether or not it started a
// polling thread, and the thread's posts fail without a word, so the watch looks for itself.
#ifndef TULMEX_TOOLS_DEVMON_ALERT_REACH_H
#define TULMEX_TOOLS_DEVMON_ALERT_REACH_H

#include <set>
#include <string>

#include "tulmex/host.h"

namespace devmon {

// The ids of this process's threads; false when they cannot be listed.
bool ThreadIds(std::set<long>* ids);

// After startThread: whether a polling thread runs, as m_threadrun shows it once the new thread
// has begun. `before`: ThreadIds() before the call (null when they could not be listed), so that
// a thread that was never started, or has already ended, is told at once. False with *why when
// none runs.
bool PollingThreadRuns(const std::set<long>* before, std::string* why);

// Whether a message posted from this process reaches `window` (as the polling thread of this
// process posts its alerts). The message is WM_NULL, which a watch passes over. False with *why,
// the reason and what to do, when it does not.
bool PostsReach(TulmexWindow window, std::string* why);

}  // namespace devmon

#endif  // TULMEX_TOOLS_DEVMON_ALERT_REACH_H
