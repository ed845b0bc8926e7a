// GetModuleFileNameA: the file of a module that LoadLibraryA gave, or of the program, with '\'
// between folders as the library composes and cuts paths on every system.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/posix/modules.h"
#include "platform/posix/posix.h"

namespace tmx::posix {
namespace {

bool ProgramFile(std::string* path) {
  std::string link(256, '\0');
  for (;;) {
    const ssize_t n = readlink("/proc/self/exe", link.data(), link.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) < link.size()) {
      link.resize(static_cast<size_t>(n));
      break;
    }
    if (link.size() >= (1u << 20)) return false;
    link.resize(link.size() * 2);  // it may have been cut: try again with room to spare
  }
  *path = std::move(link);
  return true;
}

}  // namespace

DWORD GetModuleFileNameA(HMODULE module, char* path, DWORD size) {
  if (size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (path == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string file;
  if (module == nullptr ? !ProgramFile(&file) : !LoadedModuleFile(module, &file)) {
    SetLastError(module == nullptr ? ERROR_GEN_FAILURE : ERROR_MOD_NOT_FOUND);
    return 0;
  }
  std::replace(file.begin(), file.end(), '/', '\\');
  if (file.size() < size) {
    std::memcpy(path, file.c_str(), file.size() + 1);
    return static_cast<DWORD>(file.size());
  }
  std::memcpy(path, file.data(), size - 1);
  path[size - 1] = '\0';
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return size;
}

}  // namespace tmx::posix
