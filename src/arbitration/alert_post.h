// Alert posting: a message to the alert window that registerAlet keeps, from whatever part has
// news for it (the poll cycle, a quick-scan notice).
#ifndef TULMEX_ARBITRATION_ALERT_POST_H
#define TULMEX_ARBITRATION_ALERT_POST_H

#include <cstdint>

namespace tmx {

// Posts WM_DEVICE_ALERT with `code` and `lparam` to the registered alert window.
void PostAlert(uint32_t code, uint32_t lparam);

}  // namespace tmx

#endif  // TULMEX_ARBITRATION_ALERT_POST_H
