// Collects the first broken expectation of a contract check.
#ifndef TULMEX_TESTS_SWEEP_EXPECT_H
#define TULMEX_TESTS_SWEEP_EXPECT_H

#include <cstdint>
#include <string>

namespace sweep {

class Expect {
 public:
  // Notes `what` unless `ok`; the first one noted is the outcome.
  Expect& operator()(bool ok, const std::string& what) {
    if (!ok && out_.empty()) out_ = what;
    return *this;
  }
  const std::string& Text() const { return out_; }

 private:
  std::string out_;
};

inline std::string N(int64_t v) { return std::to_string(v); }

}  // namespace sweep

#endif  // TULMEX_TESTS_SWEEP_EXPECT_H
