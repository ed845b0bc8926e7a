// The registry on Linux holds one key, the user's shell folders, with one value: "Local AppData",
// the user's data folder ($XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share),
// read from the environment at each query and written with '\' between folders.
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/posix/posix.h"

namespace tmx::posix {
namespace {

HKEY const kShellFolders = reinterpret_cast<HKEY>(uintptr_t{0x72650000});
constexpr char kShellFoldersPath[] =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

bool IsShellFoldersPath(const char* subkey) {
  if (subkey == nullptr) return false;
  const size_t length = std::strlen(kShellFoldersPath);
  const size_t given = std::strlen(subkey);
  if (given != length && !(given == length + 1 && subkey[length] == '\\')) return false;
  return strncasecmp(subkey, kShellFoldersPath, length) == 0;
}

bool IsAbsolute(const char* path) { return path != nullptr && path[0] == '/'; }

// False when neither setting gives a folder.
bool LocalAppData(std::string* folder) {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (IsAbsolute(data_home))
    *folder = data_home;
  else if (IsAbsolute(home))
    *folder = std::string(home) + "/.local/share";
  else
    return false;
  std::replace(folder->begin(), folder->end(), '/', '\\');
  return true;
}

}  // namespace

LONG RegOpenKeyExA(HKEY key, const char* subkey, DWORD /*options*/, DWORD access, HKEY* result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  if (key != HKEY_CURRENT_USER || !IsShellFoldersPath(subkey)) return ERROR_FILE_NOT_FOUND;
  if ((access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
  *result = kShellFolders;
  return ERROR_SUCCESS;
}

LONG RegQueryValueExA(HKEY key, const char* name, DWORD* /*reserved*/, DWORD* type, uint8_t* data,
                      DWORD* size) {
  if (key != kShellFolders) return ERROR_INVALID_HANDLE;
  std::string folder;
  if (name == nullptr || strcasecmp(name, "Local AppData") != 0 || !LocalAppData(&folder))
    return ERROR_FILE_NOT_FOUND;
  if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
  if (type != nullptr) *type = REG_SZ;
  const size_t needed = folder.size() + 1;  // with its NUL
  if (needed > UINT32_MAX) return ERROR_FILE_NOT_FOUND;
  if (size == nullptr) return ERROR_SUCCESS;
  const DWORD room = *size;
  *size = static_cast<DWORD>(needed);
  if (data == nullptr) return ERROR_SUCCESS;
  if (room < needed) return ERROR_MORE_DATA;
  std::memcpy(data, folder.c_str(), needed);
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
  return static_cast<LONG>(key == kShellFolders ? ERROR_SUCCESS : ERROR_INVALID_HANDLE);
}

}  // namespace tmx::posix
