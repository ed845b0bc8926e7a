// The port contention driver of a host program as it starts serving a runtime folder: it answers
// for an owner only when no process can hold the port (devhost/contention_driver.h, ForgetOwner).
#ifndef TULMEX_DEVHOST_DRIVER_START_H
#define TULMEX_DEVHOST_DRIVER_START_H

#include <string>

#include "devhost/contention_driver.h"

namespace tmx::devhost {

// Called after the host serves `root` (so that every process that arbitrates from now on reaches
// the driver), with the driver forgotten since before it served: when no process has the shared
// record in use, the next process to load the library gives the record its load values (a free
// port) and the driver's "NOT" agrees with it. Otherwise the driver waits for a set.
void KnowNoOwnerIfFolderIdle(ContentionDriver& driver, const std::string& root);

}  // namespace tmx::devhost

#endif  // TULMEX_DEVHOST_DRIVER_START_H
