#include "missing_module.h"

#include <dlfcn.h>

#include <cstdio>

#include "platform/posix/module_search.h"

namespace devmon {

namespace px = tmx::posix;

bool SayIfResolverMissing(const std::string& command) {
  constexpr const char* kResolver = "morlept.dll";
  if (void* found = px::FindModule(kResolver)) {
    dlclose(found);
    return false;
  }
  const std::string install = px::InstallModuleFolder();
  std::fflush(stdout);
  std::fprintf(stderr,
               "devmon: %s: module %s not found: %s; set TULMEX_MODULE_PATH to the folder that "
               "holds %s, or install the resolver module%s\n",
               command.c_str(), kResolver, px::SearchedText(kResolver).c_str(),
               px::SharedModuleName(kResolver).c_str(),
               install.empty() ? "" : (" into " + install).c_str());
  return true;
}

}  // namespace devmon
