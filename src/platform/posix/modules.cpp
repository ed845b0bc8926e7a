// LoadLibraryA and FreeLibrary over dlopen. A Windows module name "NAME.dll" (or "NAME") stands
// for the shared module "libNAME.so", looked for first in each folder of TULMEX_MODULE_PATH, in
// order, then by dlopen's own search. A name with a '/' is a path and is loaded as it stands.
#include "platform/posix/modules.h"

#include <dlfcn.h>
#include <strings.h>

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/posix/posix.h"
#include "platform/posix/settings.h"

namespace tmx::posix {
namespace {

HMODULE const kKernel32 = reinterpret_cast<HMODULE>(uintptr_t{0x4b330000});

// The modules loaded now, with the loads not yet released.
struct Loaded {
  std::mutex mu;
  std::unordered_map<void*, unsigned> loads;
};

Loaded& Modules() {
  static auto* const loaded = new Loaded;  // never destroyed: modules outlive static objects
  return *loaded;
}

// "libNAME.so" for "NAME.dll" or "NAME".
std::string SharedModuleName(const char* name) {
  std::string base = name;
  if (base.size() > 4 && strcasecmp(base.c_str() + base.size() - 4, ".dll") == 0)
    base.resize(base.size() - 4);
  return "lib" + base + ".so";
}

void* Open(const std::string& path) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }

void* Find(const char* name) {
  if (std::strchr(name, '/') != nullptr) return Open(name);
  const std::string module = SharedModuleName(name);
  const std::string& folders = GetSettings().module_path;
  for (size_t begin = 0; begin <= folders.size();) {
    size_t end = folders.find(':', begin);
    if (end == std::string::npos) end = folders.size();
    if (end > begin) {
      if (void* found = Open(folders.substr(begin, end - begin) + "/" + module)) return found;
    }
    begin = end + 1;
  }
  return Open(module);
}

}  // namespace

HMODULE Kernel32() { return kKernel32; }

bool IsKernel32(const char* name) {
  return name != nullptr &&
         (strcasecmp(name, "kernel32") == 0 || strcasecmp(name, "kernel32.dll") == 0);
}

bool IsLoadedModule(HMODULE module) {
  Loaded& m = Modules();
  std::lock_guard<std::mutex> lock(m.mu);
  return m.loads.count(module) != 0;
}

HMODULE LoadLibraryA(const char* name) {
  if (IsKernel32(name)) return kKernel32;
  void* module = name != nullptr && *name != '\0' ? Find(name) : nullptr;
  if (module == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  Loaded& m = Modules();
  std::lock_guard<std::mutex> lock(m.mu);
  ++m.loads[module];
  return module;
}

BOOL FreeLibrary(HMODULE module) {
  if (module == kKernel32) return 1;
  {
    Loaded& m = Modules();
    std::lock_guard<std::mutex> lock(m.mu);
    auto loaded = m.loads.find(module);
    if (loaded == m.loads.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return 0;
    }
    if (--loaded->second == 0) m.loads.erase(loaded);
  }
  // Each load took one reference of dlopen's; this gives one back.
  dlclose(module);
  return 1;
}

}  // namespace tmx::posix
