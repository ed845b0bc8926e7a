#include "arbitration/alert_post.h"

#include "core/shared_state.h"
#include "platform/platform.h"
#include "tulmex/tulmex.h"

namespace tmx {

void PostAlert(uint32_t code, uint32_t lparam) {
  Sys().PostMessageA(Shared().m_alertwnd, WM_DEVICE_ALERT, code, static_cast<LPARAM>(lparam));
}

}  // namespace tmx
