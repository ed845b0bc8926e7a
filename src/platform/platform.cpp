#include "platform/platform.h"

namespace tmx {
namespace {
const PlatformCalls* g_installed = nullptr;
}  // namespace

const PlatformCalls& Sys() { return g_installed != nullptr ? *g_installed : *PlatformDefault(); }

void PlatformInstall(const PlatformCalls* calls) { g_installed = calls; }

}  // namespace tmx
