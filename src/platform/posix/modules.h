// The modules of the POSIX layer: shared modules that LoadLibraryA loaded, and the pseudo module
// "kernel32", loaded in every process as on Windows, which holds what the library looks up in it.
#ifndef TULMEX_PLATFORM_POSIX_MODULES_H
#define TULMEX_PLATFORM_POSIX_MODULES_H

#include <string>

#include "platform/platform.h"

namespace tmx::posix {

HMODULE Kernel32();
// True for "kernel32" and "kernel32.dll", in any case.
bool IsKernel32(const char* name);
// True for a module that LoadLibraryA gave and FreeLibrary has not released as often.
bool IsLoadedModule(HMODULE module);
// The absolute path of the file of such a module; false for any other value.
bool LoadedModuleFile(HMODULE module, std::string* path);

}  // namespace tmx::posix

#endif  // TULMEX_PLATFORM_POSIX_MODULES_H
