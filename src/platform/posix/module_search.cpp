#include "platform/posix/module_search.h"

#include <dlfcn.h>
#include <link.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/settings.h"

namespace tmx::posix {
namespace {

// The library's own file, whose folder holds the product's module folder.
constexpr const char* kLibraryFile = "libtulmex.so";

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

// The file of a loaded module `module` or `module`.<version>; empty when none is loaded.
std::string LoadedFile(const std::string& module) {
  LoadedSearch search{&module, {}};
  return dl_iterate_phdr(MatchLoaded, &search) != 0 ? search.path : std::string();
}

// A new reference to a loaded module whose file is `module` or `module`.<version>; null when
// none is loaded.
void* FindLoaded(const std::string& module) {
  const std::string path = LoadedFile(module);
  // Null when it was unloaded meanwhile.
  return path.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
}

std::vector<std::string> SettingFolders() {
  const std::string& folders = GetSettings().module_path;
  std::vector<std::string> list;
  for (size_t begin = 0; begin <= folders.size();) {
    size_t end = folders.find(':', begin);
    if (end == std::string::npos) end = folders.size();
    if (end > begin) list.push_back(folders.substr(begin, end - begin));
    begin = end + 1;
  }
  return list;
}

}  // namespace

std::string SharedModuleName(const char* name) {
  std::string base = name;
  if (base.size() > 4 && strcasecmp(base.c_str() + base.size() - 4, ".dll") == 0)
    base.resize(base.size() - 4);
  return "lib" + base + ".so";
}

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

std::string InstallModuleFolder() {
  const std::string loaded = LoadedFile(kLibraryFile);
  if (loaded.empty()) return {};
  // The real file: a link to the library from another folder does not move its modules.
  char real[PATH_MAX];
  const std::string file = realpath(loaded.c_str(), real) != nullptr ? real : Absolute(loaded);
  return file.substr(0, file.rfind('/') + 1) + TULMEX_MODULE_SUBDIR;
}

std::vector<std::string> ModuleFolders() {
  std::vector<std::string> folders = SettingFolders();
  const std::string install = InstallModuleFolder();
  if (!install.empty()) folders.push_back(install);
  return folders;
}

void* FindModule(const char* name) {
  if (std::strchr(name, '/') != nullptr) return Open(name);
  const std::string module = SharedModuleName(name);
  if (void* loaded = FindLoaded(module)) return loaded;
  for (std::string path : ModuleFolders()) {
    path += '/';
    path += module;
    if (void* found = Open(path)) return found;
  }
  return Open(module);
}

std::string SearchedText(const char* name) {
  std::string setting;
  for (const std::string& folder : SettingFolders()) {
    if (!setting.empty()) setting += ", ";
    setting += folder;
  }
  setting =
      setting.empty() ? "TULMEX_MODULE_PATH (not set)" : "TULMEX_MODULE_PATH (" + setting + ")";
  const std::string install = InstallModuleFolder();
  return "no " + SharedModuleName(name) + " among the modules loaded, in " + setting +
         (install.empty() ? "" : ", in the install's module folder (" + install + ")") +
         " or on the system loader's search (LD_LIBRARY_PATH, the loader's cache, the system's "
         "library folders)";
}

}  // namespace tmx::posix
