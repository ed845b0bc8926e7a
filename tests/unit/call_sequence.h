// Checks the test host's record of platform calls and debug texts as one ordered sequence:
//
//   EXPECT_TRUE(CallsInOrder({{"LockArbitration"}, Text("...True\n"), {"UnlockArbitration"}}));
//
// Among the recorded calls whose names appear in the steps, exactly these calls, in this order.
// A step gives a call's name and its first arguments as the test host records them (numbers in
// decimal, texts as they are); arguments after those are not compared.
#ifndef TULMEX_TESTS_UNIT_CALL_SEQUENCE_H
#define TULMEX_TESTS_UNIT_CALL_SEQUENCE_H

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/testhost/testhost.h"

// A recorded argument of a named value, as the test host writes it (e.g. an access mask or
// flags), so that a failure shows the name beside the number.
inline std::string Arg(uint32_t value) { return std::to_string(value); }

struct Step {
  Step(std::string call, std::vector<std::string> first_args = {})
      : name(std::move(call)), args(std::move(first_args)) {}
  std::string name;
  std::vector<std::string> args;
};

// A debug text, which the test host records as a call of OutputDebugStringA.
inline Step Text(std::string text) { return {"OutputDebugStringA", {std::move(text)}}; }

inline std::string Show(const std::string& name, const std::vector<std::string>& args) {
  std::ostringstream out;
  out << name << "(";
  for (size_t i = 0; i < args.size(); ++i) {
    out << (i > 0 ? ", " : "") << '"';
    for (char c : args[i]) {
      if (c == '\n') {
        out << "\\n";
      } else if (static_cast<unsigned char>(c) < 0x20) {
        out << "\\x" << std::hex << (static_cast<unsigned>(c) & 0xFF) << std::dec;
      } else {
        out << c;
      }
    }
    out << '"';
  }
  return out.str() + ")";
}

// `from`: the index in Calls() where the sequence is looked for (the calls before it are not
// looked at), so that a test can check what one call of several did.
inline ::testing::AssertionResult CallsInOrder(const std::vector<Step>& steps, size_t from = 0) {
  std::set<std::string> names;
  for (const Step& s : steps) names.insert(s.name);
  std::vector<tmx::testhost::Call> seen;
  const std::vector<tmx::testhost::Call> calls = tmx::testhost::Calls();
  for (size_t i = from; i < calls.size(); ++i)
    if (names.count(calls[i].name) != 0) seen.push_back(calls[i]);

  size_t mismatch = 0;
  while (mismatch < steps.size() && mismatch < seen.size()) {
    const Step& s = steps[mismatch];
    const tmx::testhost::Call& c = seen[mismatch];
    bool same = s.name == c.name && s.args.size() <= c.args.size();
    for (size_t a = 0; same && a < s.args.size(); ++a) same = s.args[a] == c.args[a];
    if (!same) break;
    ++mismatch;
  }
  if (mismatch == steps.size() && mismatch == seen.size()) return ::testing::AssertionSuccess();
  ::testing::AssertionResult failure = ::testing::AssertionFailure();
  failure << "the calls differ from step " << mismatch << "\n  expected:";
  for (size_t i = 0; i < steps.size(); ++i)
    failure << "\n    " << (i == mismatch ? "> " : "  ") << Show(steps[i].name, steps[i].args);
  failure << "\n  recorded:";
  for (size_t i = 0; i < seen.size(); ++i)
    failure << "\n    " << (i == mismatch ? "> " : "  ") << Show(seen[i].name, seen[i].args);
  return failure;
}

#endif  // TULMEX_TESTS_UNIT_CALL_SEQUENCE_H
