/*
 * Builds paths by value in fixed buffers, where a failed step yields an unusable path that later
 * steps pass on, so a caller may check only the last result.
 */
#include "quickscan/settings_path.h"

#include <cstring>

namespace tmx {

SettingsPath PathOf(const char* text) {
  SettingsPath path;
  if (text == nullptr) return path;
  const size_t n = strnlen(text, kSettingsPathSize);
  if (n >= kSettingsPathSize) return path;
  std::memcpy(path.text, text, n);
  path.length = n;
  path.usable = true;
  return path;
}

SettingsPath Joined(const SettingsPath& path, const char* tail) {
  SettingsPath joined;
  if (!path.usable || tail == nullptr) return joined;
  const size_t n = strnlen(tail, kSettingsPathSize);
  // The limit leaves room for the NUL: 250 + 5 characters fit, 250 + 6 do not.
  if (path.length + n >= kSettingsPathSize) return joined;
  std::memcpy(joined.text, path.text, path.length);
  std::memcpy(joined.text + path.length, tail, n);
  joined.length = path.length + n;
  joined.usable = true;
  return joined;
}

SettingsPath FolderOf(const SettingsPath& file) {
  SettingsPath folder;
  if (!file.usable) return folder;
  folder.usable = true;
  // For "C:\a\b.exe" the scan stops at i = 5 and copies "C:\a\".
  for (size_t i = file.length; i > 0; --i) {
    if (file.text[i - 1] == '\\') {
      std::memcpy(folder.text, file.text, i);
      folder.length = i;
      break;
    }
  }
  return folder;
}

bool IsPlainFolderName(const char* name) {
  // Only the whole names are refused; "..x" passes.
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  return std::strpbrk(name, "\\/:") == nullptr;
}

}  // namespace tmx
