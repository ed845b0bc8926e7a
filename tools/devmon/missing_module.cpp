#include "missing_module.h"

#include <dlfcn.h>

#include <cstdio>

#include "demo_files.h"
#include "platform/posix/module_search.h"

namespace devmon {

namespace px = tmx::posix;

std::string ResolverFix() {
  const std::string file = px::SharedModuleName(kResolverModule);
  const std::string built = BuiltResolverFolder();
  if (!built.empty()) return "export TULMEX_MODULE_PATH=" + built;
  const std::string install = px::InstallModuleFolder();
  if (!install.empty())
    return "install " + file + " into " + install + " (it comes with the product), or export " +
           "TULMEX_MODULE_PATH=FOLDER (a folder that holds it)";
  return "export TULMEX_MODULE_PATH=FOLDER (a folder that holds " + file + ")";
}

bool SayIfResolverMissing(const std::string& command) {
  if (void* found = px::FindModule(kResolverModule)) {
    dlclose(found);
    return false;
  }
  std::fflush(stdout);
  std::fprintf(stderr, "devmon: %s: module %s not found: %s; fix: %s\n", command.c_str(),
               kResolverModule, px::SearchedText(kResolverModule).c_str(), ResolverFix().c_str());
  return true;
}

}  // namespace devmon
