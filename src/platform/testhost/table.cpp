#include "platform/testhost/host_state.h"

namespace tmx {
namespace testhost {

#include "platform/platform_table.inc"

const PlatformCalls* Table() { return &kTable; }

}  // namespace testhost

const PlatformCalls* PlatformDefault() { return &testhost::kTable; }

const PlatformCalls* g_platform = &testhost::kTable;

}  // namespace tmx
