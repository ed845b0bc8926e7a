// A client process of the library on a runtime folder, as the hosts' tests start them: the
// resolver module from the build, the debug texts in a file of the folder.
#ifndef TULMEX_TESTS_HWHOST_LIBRARY_CLIENT_H
#define TULMEX_TESTS_HWHOST_LIBRARY_CLIENT_H

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/system/devhost_process.h"

namespace hwhost {

// Starts `program` and waits for its "ready"; a client that does not start fails the test.
inline std::unique_ptr<systest::Child> StartLibraryClient(const char* program,
                                                          const std::string& root,
                                                          const std::string& name,
                                                          const std::string& winver = "vista") {
  auto child = std::make_unique<systest::Child>();
  const auto env = systest::Environment({{"TULMEX_ROOT", root},
                                         {"TULMEX_WINVER", winver},
                                         {"TULMEX_WOW64", "0"},
                                         {"TULMEX_MODULE_PATH", TULMEX_MODULE_DIR},
                                         {"TULMEX_DEBUG", root + "/debug-" + name}});
  std::string line;
  if (!child->Start({program}, env) || !child->ReadLine(&line) || line != "ready")
    ADD_FAILURE() << name << " did not start: " << line;
  return child;
}

}  // namespace hwhost

#endif  // TULMEX_TESTS_HWHOST_LIBRARY_CLIENT_H
