#include "arbitration/poll_idle.h"

#include "core/shared_state.h"
#include "platform/platform.h"

namespace tmx {

void WaitPollIdle() {
  while (Shared().m_pollbusy != 0) Sys().Sleep(10);
}

}  // namespace tmx
