/*
 * Makes a message-only window and takes the messages posted to it from the thread's queue. Next
 * must run on the thread that made the window, since PeekMessageA sees only the calling thread's
 * messages. Argument and WindowFromArgument carry the handle to another process as hexadecimal
 * text.
 */
#include "alert_window.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace wintest {
namespace {

constexpr char kClass[] = "tulmex-test-alerts";

// A class name can be registered only once per process, so the first result, even a failure,
// serves every window.
ATOM RegisterOnce() {
  static const ATOM atom = [] {
    WNDCLASSA window_class{};
    window_class.lpfnWndProc = DefWindowProcA;
    window_class.hInstance = GetModuleHandleA(nullptr);
    window_class.lpszClassName = kClass;
    return RegisterClassA(&window_class);
  }();
  return atom;
}

}  // namespace

AlertWindow::AlertWindow() {
  if (RegisterOnce() == 0) return;
  window_ = CreateWindowExA(0, kClass, "alerts", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                            GetModuleHandleA(nullptr), nullptr);
}

AlertWindow::~AlertWindow() {
  if (window_ != nullptr) DestroyWindow(window_);
}

std::string AlertWindow::Argument() const {
  char text[32];
  std::snprintf(text, sizeof text, "%lx",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(window_)));
  return text;
}

bool AlertWindow::Next(DWORD milliseconds, Alert* alert) {
  const DWORD start = GetTickCount();
  for (;;) {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      // Thread messages have a null hwnd and would otherwise match a window that was never made.
      if (msg.hwnd == window_ && window_ != nullptr) {
        *alert = Alert{msg.message, msg.wParam, msg.lParam, GetTickCount()};
        return true;
      }
      DispatchMessageA(&msg);
    }
    // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 is 32
    // ms.
    const DWORD spent = GetTickCount() - start;
    if (spent >= milliseconds) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, milliseconds - spent, QS_ALLINPUT);
  }
}

HWND WindowFromArgument(const char* text) {
  return reinterpret_cast<HWND>(static_cast<uintptr_t>(std::strtoul(text, nullptr, 16)));
}

}  // namespace wintest
