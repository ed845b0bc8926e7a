// The product's two kernel driver services: registered with the service control manager when
// missing, and started when not running. Neither routine reports an outcome: callers meet a
// missing driver when they open its device.
#ifndef TULMEX_CORE_DRIVER_SERVICES_H
#define TULMEX_CORE_DRIVER_SERVICES_H

namespace tmx {

// The parallel ECP driver "Quendal" (waits up to 10 x 1000 ms for it to run).
void InstallEcpDriver();
// The port contention driver "VARNOD" (waits up to 10 x 100 ms).
void InstallPortDriver();

}  // namespace tmx

#endif  // TULMEX_CORE_DRIVER_SERVICES_H
