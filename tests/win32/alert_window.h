// A window that receives the library's alerts: message-only (no display is needed), owned by the
// thread that makes it, reachable by a post from any process.
#ifndef TULMEX_TESTS_WIN32_ALERT_WINDOW_H
#define TULMEX_TESTS_WIN32_ALERT_WINDOW_H

#include <windows.h>

#include <string>

namespace wintest {

struct Alert {
  UINT message;
  WPARAM wparam;
  LPARAM lparam;
  DWORD tick;  // GetTickCount() when it was taken from the queue
};

class AlertWindow {
 public:
  AlertWindow();
  ~AlertWindow();
  AlertWindow(const AlertWindow&) = delete;
  AlertWindow& operator=(const AlertWindow&) = delete;

  HWND handle() const { return window_; }
  // The handle as a command-line argument, in hexadecimal.
  std::string Argument() const;
  // Waits up to `milliseconds` for the next message posted to the window (any message number);
  // false when none came in time. Messages for other windows of the thread are dispatched.
  bool Next(DWORD milliseconds, Alert* alert);

 private:
  HWND window_ = nullptr;
};

// A window handle from its command-line form.
HWND WindowFromArgument(const char* text);

}  // namespace wintest

#endif  // TULMEX_TESTS_WIN32_ALERT_WINDOW_H
