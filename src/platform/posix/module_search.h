// Where LoadLibraryA looks for a module by its Windows name, in order: a module of that name the
// process has loaded already, each folder of TULMEX_MODULE_PATH, the product's module folder
// beside the loaded libtulmex.so, then the system loader's own search. devmon makes the same
// search to say which folders a missing module was looked for in.
#ifndef TULMEX_PLATFORM_POSIX_MODULE_SEARCH_H
#define TULMEX_PLATFORM_POSIX_MODULE_SEARCH_H

#include <string>
#include <vector>

namespace tmx::posix {

// "libNAME.so" for "NAME.dll" or "NAME".
std::string SharedModuleName(const char* name);

// A relative path made absolute against the working folder; the path itself when that fails.
std::string Absolute(const std::string& path);

// The folders searched for a module named without a path, in order: those of
// TULMEX_MODULE_PATH, then the install's module folder (InstallModuleFolder) when there is one.
std::vector<std::string> ModuleFolders();

// The product's module folder of the libtulmex.so loaded in this process: "tulmex/modules" beside
// the library's own file, so an install found at another prefix than it was built for (moved, or
// staged below DESTDIR) finds its modules too. Empty when the process has no libtulmex.so loaded.
std::string InstallModuleFolder();

// Loads the module `name` as LoadLibraryA finds it: a path (with a '/') as it stands, else the
// search above. A dlopen handle, or null when it is found nowhere (dlerror() says the last
// failure).
void* FindModule(const char* name);

// The places the search of `name` went through, in order, for a text that says it was not found:
// "no libNAME.so among the modules loaded, in TULMEX_MODULE_PATH (A, B), in the install's module
// folder (F) or on the system loader's search (...)".
std::string SearchedText(const char* name);

}  // namespace tmx::posix

#endif  // TULMEX_PLATFORM_POSIX_MODULE_SEARCH_H
