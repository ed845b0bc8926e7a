// The paths of the quick-scan settings, composed in 256-byte buffers as the product composes
// them. A path that would not fit whole is marked unusable instead of being cut: a shortened path
// names another folder or file.
#ifndef TULMEX_QUICKSCAN_SETTINGS_PATH_H
#define TULMEX_QUICKSCAN_SETTINGS_PATH_H

#include <cstddef>

namespace tmx {

constexpr size_t kSettingsPathSize = 256;

struct SettingsPath {
  char text[kSettingsPathSize] = {};
  size_t length = 0;
  bool usable = false;
};

// A path holding `text`; unusable when it does not fit in 255 characters or `text` is null.
SettingsPath PathOf(const char* text);
// `path` followed by `tail`; unusable when `path` is, or the two do not fit together.
SettingsPath Joined(const SettingsPath& path, const char* tail);
// The folder part of a file path: everything up to and including its last backslash (the empty
// path when it has none).
SettingsPath FolderOf(const SettingsPath& file);

// Whether an OEM code can name one folder: no separator or drive colon in it, and neither "." nor
// "..". The empty code is one (the settings then lie in the "ZAQ" folder itself).
bool IsPlainFolderName(const char* name);

}  // namespace tmx

#endif  // TULMEX_QUICKSCAN_SETTINGS_PATH_H
