// The calls of the Win32 backend, one for each entry of platform_calls.inc, each declared
// with exactly the type of its slot in the table. The files that define them include <windows.h>
// after this header and forward to the Windows call of the same name.
#ifndef TULMEX_PLATFORM_WIN32_WIN32_H
#define TULMEX_PLATFORM_WIN32_WIN32_H

#include "platform/platform.h"

namespace tmx::win32 {

#define TMX_CALL TMX_PLATFORM_DECLARE
#include "platform/platform_calls.inc"
#undef TMX_CALL

}  // namespace tmx::win32

#endif  // TULMEX_PLATFORM_WIN32_WIN32_H
