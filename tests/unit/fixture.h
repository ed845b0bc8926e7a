// Every unit test starts on a fresh test host: a freshly loaded library in a fresh process.
#ifndef TULMEX_TESTS_UNIT_FIXTURE_H
#define TULMEX_TESTS_UNIT_FIXTURE_H

#include <gtest/gtest.h>

#include "core/shared_state.h"
#include "platform/testhost/testhost.h"
#include "tests/hosted_library.h"

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HostTheLibrary();
    tmx::testhost::Reset();
  }
  tmx::MonitorShared& S() { return tmx::Shared(); }
};

#endif  // TULMEX_TESTS_UNIT_FIXTURE_H
