// LoadLibraryA and FreeLibrary over dlopen. A Windows module name "NAME.dll" (or "NAME") stands
// for the shared module "libNAME.so". As on Windows, a module of that name already loaded in the
// process is taken first: one whose file is libNAME.so or libNAME.so.<version>, however it came
// to be loaded. Else it is looked for in each folder of TULMEX_MODULE_PATH, in order, then by
// dlopen's own search. A name with a '/' is a path and is loaded as it stands. Modules are
// opened by absolute paths, so that the loader keeps the file's absolute path for
// GetModuleFileNameA.
#include "platform/posix/modules.h"

#include <dlfcn.h>
#include <link.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/posix/notes.h"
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

// A relative path made absolute against the working folder; the path itself when that fails.
std::string Absolute(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  std::string folder(4096, '\0');
  while (getcwd(folder.data(), folder.size()) == nullptr) {
    if (errno != ERANGE || folder.size() > (1u << 20)) return path;
    folder.resize(folder.size() * 2);
  }
  folder.resize(std::strlen(folder.c_str()));
  return folder + (folder.back() == '/' ? "" : "/") + path;
}

// A path (with a '/') from the working folder, or a file name for dlopen's own search.
void* Open(const std::string& path) {
  const std::string file = path.find('/') != std::string::npos ? Absolute(path) : path;
  return dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
}

struct LoadedSearch {
  const std::string* module;  // libNAME.so
  std::string path;           // the loaded file that matches
};

int MatchLoaded(dl_phdr_info* info, size_t /*size*/, void* data) {
  auto* search = static_cast<LoadedSearch*>(data);
  const char* path = info->dlpi_name;
  if (path == nullptr || *path == '\0') return 0;  // the program itself
  const char* slash = std::strrchr(path, '/');
  const char* base = slash != nullptr ? slash + 1 : path;
  const std::string& module = *search->module;
  if (std::strncmp(base, module.c_str(), module.size()) != 0) return 0;
  const char after = base[module.size()];
  if (after != '\0' && after != '.') return 0;
  search->path = path;
  return 1;
}

// A new reference to a loaded module whose file is `module` or `module`.<version>; null when
// none is loaded.
void* FindLoaded(const std::string& module) {
  LoadedSearch search{&module, {}};
  if (dl_iterate_phdr(MatchLoaded, &search) == 0) return nullptr;
  // Null when it was unloaded meanwhile.
  return dlopen(search.path.c_str(), RTLD_NOW | RTLD_NOLOAD);
}

void* Find(const char* name) {
  if (std::strchr(name, '/') != nullptr) return Open(name);
  const std::string module = SharedModuleName(name);
  if (void* loaded = FindLoaded(module)) return loaded;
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

// Says once per module why LoadLibraryA found none: where it looked, and the loader's last word.
void NoteNotFound(const char* name) {
  const char* last = dlerror();
  const std::string why = last != nullptr ? std::string("; the loader says: ") + last : "";
  if (std::strchr(name, '/') != nullptr) {
    NoteOnce(std::string("module ") + name,
             std::string("module ") + name + " cannot be loaded from that path" + why);
    return;
  }
  const std::string module = SharedModuleName(name);
  const std::string& folders = GetSettings().module_path;
  std::string searched;
  for (size_t begin = 0; begin <= folders.size();) {
    size_t end = folders.find(':', begin);
    if (end == std::string::npos) end = folders.size();
    if (end > begin)
      searched += (searched.empty() ? "" : ", ") + folders.substr(begin, end - begin);
    begin = end + 1;
  }
  searched =
      searched.empty() ? "TULMEX_MODULE_PATH (not set)" : "TULMEX_MODULE_PATH (" + searched + ")";
  NoteOnce("module " + module,
           std::string("module ") + name + " not found: no " + module +
               " among the modules loaded, in " + searched +
               " or on the system loader's search (LD_LIBRARY_PATH, the loader's cache, the "
               "system's library folders)" +
               why);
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
  void* module = name != nullptr && *name != '\0' ? Find(name) : nullptr;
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
