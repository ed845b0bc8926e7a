// The library on the test host: every testhost::Reset starts a fresh process of it, with its
// shared record made and its per-process state at its initial values.
#ifndef TULMEX_TESTS_HOSTED_LIBRARY_H
#define TULMEX_TESTS_HOSTED_LIBRARY_H

#include "core/shared_state.h"
#include "platform/testhost/testhost.h"

inline void HostTheLibrary() {
  tmx::testhost::SetProcessStart([] {
    (void)tmx::Shared();  // the record exists from the first use on, as in a loaded library
    tmx::Proc() = tmx::ProcessState{};
  });
}

#endif  // TULMEX_TESTS_HOSTED_LIBRARY_H
