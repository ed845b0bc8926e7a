// The calls of the POSIX layer, one for each entry of platform_calls.inc, each declared
// with exactly the type of its slot in the table.
#ifndef TULMEX_PLATFORM_POSIX_POSIX_H
#define TULMEX_PLATFORM_POSIX_POSIX_H

#include "platform/platform.h"

namespace tmx::posix {

#define TMX_CALL TMX_PLATFORM_DECLARE
#include "platform/platform_calls.inc"
#undef TMX_CALL

}  // namespace tmx::posix

#endif  // TULMEX_PLATFORM_POSIX_POSIX_H
