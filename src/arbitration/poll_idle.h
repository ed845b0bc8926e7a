#ifndef TULMEX_ARBITRATION_POLL_IDLE_H
#define TULMEX_ARBITRATION_POLL_IDLE_H

#include "platform/platform.h"

namespace tmx {

// The marks a polling thread holds (TryLockMark): the pass mark for as long as it has m_pollbusy
// at 1, and one of the thread marks for as long as it runs. A flag whose mark can be taken was
// left by a thread that ended without clearing it (its process was killed).
constexpr DWORD kPassMark = 0;
constexpr DWORD kFirstThreadMark = 1;
constexpr DWORD kThreadMarks = kMarkCount - kFirstThreadMark;

// Returns once m_pollbusy reads 0, looking every `step` ms; at once when it already is 0. A 1 left
// by a polling thread that no longer runs is cleared and not waited for; a running pass is waited
// for as long as it lasts. The caller has replaced OWNER_MONITOR in m_portex before, so no new
// poll cycle starts meanwhile.
void WaitPollIdle(DWORD step = 10);

}  // namespace tmx

#endif  // TULMEX_ARBITRATION_POLL_IDLE_H
