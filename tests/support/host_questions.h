// Questions to the device host serving a runtime folder ("owner", "handles" ...), asked the way
// tulmex-devsim --ask asks them, and waits for an answer. Every wait is bounded; none is a sleep.
#ifndef TULMEX_TESTS_SUPPORT_HOST_QUESTIONS_H
#define TULMEX_TESTS_SUPPORT_HOST_QUESTIONS_H

#include <sched.h>

#include <string>

#include "devhost/device_host.h"
#include "tests/support/child_process.h"

namespace systest {

// The host's answer to a question, or "(why not)".
inline std::string AskHost(const std::string& root, const std::string& question) {
  std::string answer, error;
  return tmx::devhost::AskDeviceHost(root, question, &answer, &error) ? answer : "(" + error + ")";
}

// Waits until the host's answer to `question` is `answer`; false when it is not within 10 s.
inline bool AwaitAnswer(const std::string& root, const std::string& question,
                        const std::string& answer) {
  const auto deadline = Clock::now() + milliseconds(10000);
  while (AskHost(root, question) != answer) {
    if (Clock::now() > deadline) return false;
    sched_yield();
  }
  return true;
}

}  // namespace systest

#endif  // TULMEX_TESTS_SUPPORT_HOST_QUESTIONS_H
