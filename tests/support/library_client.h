// A client process of the library on a runtime folder, as the tests start them: one Windows
// version, no WOW64, the resolver module from the build's folder, its debug texts in a file of
// the folder of its own ("debug-NAME").
#ifndef TULMEX_TESTS_SUPPORT_LIBRARY_CLIENT_H
#define TULMEX_TESTS_SUPPORT_LIBRARY_CLIENT_H

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "tests/support/child_process.h"

namespace systest {

inline std::string DebugFile(const std::string& root, const std::string& name) {
  return root + "/debug-" + name;
}

// Starts `program` with these settings (and `env` over them) and waits for its "ready"; a client
// that does not start fails the test. `module_path` is TULMEX_MODULE_PATH.
inline std::unique_ptr<Child> StartLibraryClient(
    const std::string& program, const std::string& root, const std::string& name,
    const std::string& winver, const std::string& module_path,
    const std::map<std::string, std::string>& env = {}) {
  auto child = std::make_unique<Child>();
  std::map<std::string, std::string> settings = {{"TULMEX_ROOT", root},
                                                 {"TULMEX_WINVER", winver},
                                                 {"TULMEX_WOW64", "0"},
                                                 {"TULMEX_MODULE_PATH", module_path},
                                                 {"TULMEX_DEBUG", DebugFile(root, name)}};
  for (const auto& [key, value] : env) settings[key] = value;
  std::string line;
  if (!child->Start({program}, Environment(settings)) || !child->ReadLine(&line) || line != "ready")
    ADD_FAILURE() << name << " did not start: " << line;
  return child;
}

}  // namespace systest

#endif  // TULMEX_TESTS_SUPPORT_LIBRARY_CLIENT_H
