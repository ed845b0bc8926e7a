#include "platform/win32/win32.h"

namespace tmx {
namespace win32 {

#include "platform/platform_table.inc"

}  // namespace win32

const PlatformCalls* PlatformDefault() { return &win32::kTable; }

const PlatformCalls* g_platform = &win32::kTable;

}  // namespace tmx
