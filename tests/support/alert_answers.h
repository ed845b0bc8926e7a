// The alert messages and the polling thread's passes as the client commands write them: a
// WM_DEVICE_ALERT message is WPARAM/LPARAM in hexadecimal ("1008/0"), any other message
// MESSAGE:WPARAM/LPARAM; a pass is the wait that began it and what it posted
// ("1000:1008/0,1002/8").
#ifndef TULMEX_TESTS_SUPPORT_ALERT_ANSWERS_H
#define TULMEX_TESTS_SUPPORT_ALERT_ANSWERS_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tulmex/tulmex.h"

namespace systest {

inline std::string MessageText(uint32_t message, uint32_t wparam, uint32_t lparam) {
  char text[40];
  if (message == WM_DEVICE_ALERT)
    std::snprintf(text, sizeof text, "%x/%x", wparam, lparam);
  else
    std::snprintf(text, sizeof text, "%x:%x/%x", message, wparam, lparam);
  return text;
}

// Joins texts with a separator; "-" for none.
template <typename List>
std::string Joined(const List& items, char separator) {
  std::string out;
  for (const std::string& item : items)
    out += (out.empty() ? "" : std::string(1, separator)) + item;
  return out.empty() ? "-" : out;
}

inline std::string Hex(uint32_t value) {
  char text[12];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

// The alerts of the product's device.
inline std::string Present(uint32_t lparam = 0) {
  return MessageText(WM_DEVICE_ALERT, ALERT_DEVICE_PRESENT, lparam);
}
inline std::string Absent() { return MessageText(WM_DEVICE_ALERT, ALERT_DEVICE_ABSENT, 0); }
inline std::string Reply1(uint32_t lparam) {
  return MessageText(WM_DEVICE_ALERT, ALERT_REPLY_1, lparam);
}
inline std::string Reply2(uint32_t lparam) {
  return MessageText(WM_DEVICE_ALERT, ALERT_REPLY_2, lparam);
}
inline std::string Reply3(uint32_t lparam) {
  return MessageText(WM_DEVICE_ALERT, ALERT_REPLY_3, lparam);
}

// One pass of the polling thread as the status host probe logs it: its wait, then what it posted.
inline std::string Pass(int wait_ms, const std::vector<std::string>& posts = {}) {
  std::string out = std::to_string(wait_ms) + ":";
  for (size_t i = 0; i < posts.size(); ++i) out += (i == 0 ? "" : ",") + posts[i];
  return out;
}
// The probe's answer to "passes N" for these passes in order.
inline std::string Passes(const std::vector<std::string>& passes) {
  std::string out = "ok";
  for (const std::string& p : passes) out += " " + p;
  return out;
}
inline std::vector<std::string> Times(int n, const std::string& pass) {
  return std::vector<std::string>(static_cast<size_t>(n), pass);
}

}  // namespace systest

#endif  // TULMEX_TESTS_SUPPORT_ALERT_ANSWERS_H
