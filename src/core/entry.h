#ifndef TULMEX_CORE_ENTRY_H
#define TULMEX_CORE_ENTRY_H

namespace tmx {

// What the entry hook does at every loader notification (process or thread attach or detach):
// in a 32-bit process on 64-bit Windows, make sure the port contention driver runs.
void OnLoaderNotification();

}  // namespace tmx

#endif  // TULMEX_CORE_ENTRY_H
