#ifndef TULMEX_ARBITRATION_POLL_IDLE_H
#define TULMEX_ARBITRATION_POLL_IDLE_H

namespace tmx {

// Returns once m_pollbusy reads 0, looking every 10 ms; at once when it already is 0. The caller
// has replaced OWNER_MONITOR in m_portex before, so no new poll cycle starts meanwhile.
void WaitPollIdle();

}  // namespace tmx

#endif  // TULMEX_ARBITRATION_POLL_IDLE_H
