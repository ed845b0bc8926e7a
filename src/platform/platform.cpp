/*
 * Switches the call table that Sys() reads.
 */
#include "platform/platform.h"

namespace tmx {

void PlatformInstall(const PlatformCalls* calls) {
  // Only the pointer is stored, so `calls` must outlive its use.
  g_platform = calls != nullptr ? calls : PlatformDefault();
}

}  // namespace tmx
