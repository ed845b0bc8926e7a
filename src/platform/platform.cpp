#include "platform/platform.h"

namespace tmx {

std::atomic<uint32_t> g_system_answers{0};

void PlatformInstall(const PlatformCalls* calls) {
  g_platform = calls != nullptr ? calls : PlatformDefault();
  SystemAnswersChanged();
}

}  // namespace tmx
