#include "platform/posix/posix.h"

namespace tmx {
namespace posix {

#include "platform/platform_table.inc"

}  // namespace posix

const PlatformCalls* PlatformDefault() { return &posix::kTable; }

const PlatformCalls* g_platform = &posix::kTable;

}  // namespace tmx
