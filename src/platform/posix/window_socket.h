// Alert windows on Linux. A window is a datagram socket under the runtime folder, named after the
// window's number; a post to it is one datagram holding the message, wParam and lParam. The host
// library (include/tulmex/host.h) makes the windows and reads their messages; PostMessageA of the
// POSIX layer sends to them. Both take the socket's place and the datagram's layout from here.
#ifndef TULMEX_PLATFORM_POSIX_WINDOW_SOCKET_H
#define TULMEX_PLATFORM_POSIX_WINDOW_SOCKET_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace tmx::posix {

// A window's number: non-zero and 32 bits wide, so that the handle that carries it fits a 32-bit
// handle and reads the same when printed with %x. All ones is left out: on a 32-bit build it
// would be the invalid-handle value.
inline bool IsWindowNumber(uint32_t number) { return number != 0 && number != UINT32_MAX; }

// The handle of window `number`: the number itself, as a pointer-sized value.
inline void* WindowHandleOf(uint32_t number) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(number));
}

// The number a handle carries; false for a handle that no window can have (null, all ones, or
// wider than 32 bits).
inline bool WindowNumberOf(const void* handle, uint32_t* number) {
  const auto value = reinterpret_cast<uintptr_t>(handle);
  if (value > UINT32_MAX || !IsWindowNumber(static_cast<uint32_t>(value))) return false;
  *number = static_cast<uint32_t>(value);
  return true;
}

// <root>/windows: the folder of every window's socket.
inline std::string WindowFolder(const std::string& root) { return root + "/windows"; }

// <root>/windows/<the number in 8 lower-case hexadecimal digits>.
inline std::string WindowSocketPath(const std::string& root, uint32_t number) {
  char name[9];
  std::snprintf(name, sizeof name, "%08x", static_cast<unsigned>(number));
  return WindowFolder(root) + "/" + name;
}

// The socket on which the listener of the debug channel receives the library's debug texts, one
// text a datagram.
inline std::string DebugSocketPath(const std::string& root) { return root + "/debug"; }

// One post: message, wParam, lParam. On the wire each is a 32-bit little-endian integer, in this
// order, 12 bytes in all; a datagram of any other size is no post.
struct WindowMessage {
  uint32_t message;
  uint32_t wparam;
  uint32_t lparam;
};
constexpr size_t kWindowMessageSize = 12;

inline void EncodeWindowMessage(const WindowMessage& m, unsigned char out[kWindowMessageSize]) {
  const uint32_t values[3] = {m.message, m.wparam, m.lparam};
  for (size_t i = 0; i < 3; ++i)
    for (size_t b = 0; b < 4; ++b)
      out[i * 4 + b] = static_cast<unsigned char>(values[i] >> (8 * b));
}

inline bool DecodeWindowMessage(const unsigned char* data, size_t size, WindowMessage* m) {
  if (size != kWindowMessageSize) return false;
  uint32_t values[3] = {};
  for (size_t i = 0; i < 3; ++i)
    for (size_t b = 0; b < 4; ++b) values[i] |= static_cast<uint32_t>(data[i * 4 + b]) << (8 * b);
  *m = {values[0], values[1], values[2]};
  return true;
}

// Sends one post to the window's socket under `root`, without waiting. False when the handle
// names no window, the window is gone or its queue is full: such a post is lost, silently.
bool PostToWindow(const std::string& root, const void* window, const WindowMessage& message);

}  // namespace tmx::posix

#endif  // TULMEX_PLATFORM_POSIX_WINDOW_SOCKET_H
