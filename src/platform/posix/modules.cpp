// LoadLibraryA and FreeLibrary over dlopen. A Windows module name "NAME.dll" (or "NAME") stands
// for the shared module "libNAME.so", found as platform/posix/module_search.h says. Modules are
// opened by absolute paths, so that the loader keeps the file's absolute path for
// GetModuleFileNameA.
#include "platform/posix/modules.h"

#include <dlfcn.h>
#include <link.h>
#include <strings.h>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/posix/module_search.h"
#include "platform/posix/notes.h"
#include "platform/posix/posix.h"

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

// Says once per module why LoadLibraryA found none: where it looked, and the loader's last word.
void NoteNotFound(const char* name) {
  const char* last = dlerror();
  const std::string why = last != nullptr ? std::string("; the loader says: ") + last : "";
  if (std::strchr(name, '/') != nullptr) {
    NoteOnce(std::string("module ") + name,
             std::string("module ") + name + " cannot be loaded from that path" + why);
    return;
  }
  NoteOnce("module " + SharedModuleName(name),
           std::string("module ") + name + " not found: " + SearchedText(name) + why);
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

bool LoadedModuleFile(HMODULE module, std::string* path) {
  Loaded& m = Modules();
  // Under the lock, so that no FreeLibrary unloads the module meanwhile.
  std::lock_guard<std::mutex> lock(m.mu);
  if (m.loads.count(module) == 0) return false;
  link_map* map = nullptr;
  if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr ||
      map->l_name[0] == '\0')
    return false;
  *path = Absolute(map->l_name);
  return true;
}

HMODULE LoadLibraryA(const char* name) {
  if (IsKernel32(name)) return kKernel32;
  void* module = name != nullptr && *name != '\0' ? FindModule(name) : nullptr;
  if (module == nullptr) {
    if (name != nullptr && *name != '\0') NoteNotFound(name);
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
