// PostMessageA: one datagram to the window's socket (window_socket.h), sent without waiting.
#include "platform/posix/posix.h"
#include "platform/posix/settings.h"
#include "platform/posix/window_socket.h"

namespace tmx::posix {
namespace {

// HWND_BROADCAST: on Windows a post to it goes to every top-level window; it names no window
// here, though a window may carry its number.
HWND const kBroadcast = reinterpret_cast<HWND>(uintptr_t{0xFFFF});

}  // namespace

BOOL PostMessageA(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  const WindowMessage post{message, static_cast<uint32_t>(wparam), static_cast<uint32_t>(lparam)};
  // A full queue is refused as a window that nobody reads: the socket cannot tell them apart.
  if (window != kBroadcast && PostToWindow(GetSettings().root, window, post)) return 1;
  SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return 0;
}

}  // namespace tmx::posix
