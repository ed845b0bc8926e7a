// The resolver module ("morlept.dll") as the library calls it: the signature of its one export,
// which the library takes with GetProcAddress and a platform backend may play.
#ifndef TULMEX_PLATFORM_RESOLVER_MODULE_H
#define TULMEX_PLATFORM_RESOLVER_MODULE_H

#include <cstdint>

namespace tmx {

// The resolver module's "Control": (path buffer, its size, product id, vendor id, match text);
// non-zero when it found the device and wrote its path, NUL-terminated, into the buffer.
using ResolverControlFn = int32_t (*)(char* path, int32_t size, uint32_t product_id,
                                      uint32_t vendor_id, const char* match_text);

}  // namespace tmx

#endif  // TULMEX_PLATFORM_RESOLVER_MODULE_H
