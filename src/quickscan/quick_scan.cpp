// Quick-scan settings: the destination path and the save-format code for the product's scan
// application, in "scanopt.ini" section "QScan", and a notice to the alert window.
//
// The file lies in the calling program's folder up to Windows 2000, and from Windows XP on in the
// user's local application-data folder under "ZAQ\<OEM code>", the OEM code coming from the
// companion module's "Ombrisk.ini". The per-user folders are made on every release.
#include <cstring>

#include "arbitration/alert_post.h"
#include "core/os_class.h"
#include "core/shared_state.h"
#include "platform/platform.h"
#include "quickscan/settings_path.h"
#include "tulmex/tulmex.h"

namespace tmx {
namespace {

constexpr const char* kShellFolders =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders\\";

// The file path of a module (null: the program's executable); unusable when it could not be had
// whole.
SettingsPath ModuleFile(HMODULE module) {
  char path[kSettingsPathSize] = {};
  const DWORD n = Sys().GetModuleFileNameA(module, path, sizeof path);
  if (n == 0 || n >= sizeof path) return SettingsPath{};
  return PathOf(path);
}

// The folder of the companion module, or of the program when the module is not there. The module
// is loaded for this look only.
SettingsPath CompanionFolder() {
  HMODULE companion = Sys().LoadLibraryA("lorvenic.dll");
  const SettingsPath file = ModuleFile(companion);
  if (companion != nullptr) Sys().FreeLibrary(companion);
  return FolderOf(file);
}

// The OEM code from the companion's configuration; empty when the file or key is missing, or
// when the code could move the settings out of their folder. False when the companion's folder
// or the configuration's path could not be had whole: the OEM code is then unknown.
bool ReadOemCode(const SettingsPath& folder, char (&oem)[kSettingsPathSize]) {
  oem[0] = '\0';
  const SettingsPath ini = Joined(folder, "Ombrisk.ini");
  if (!ini.usable) return false;
  Sys().GetPrivateProfileStringA("CONFIG", "OEMID", "", oem, sizeof oem, ini.text);
  oem[sizeof oem - 1] = '\0';
  if (!IsPlainFolderName(oem)) oem[0] = '\0';
  return true;
}

// The user's local application-data folder. False when the key cannot be opened; *found false
// when the value is missing, too long or not a whole text.
bool ReadLocalAppData(SettingsPath* folder) {
  HKEY key = nullptr;
  if (Sys().RegOpenKeyExA(HKEY_CURRENT_USER, kShellFolders, 0, KEY_QUERY_VALUE, &key) !=
      ERROR_SUCCESS)
    return false;
  uint8_t data[kSettingsPathSize] = {};
  DWORD size = sizeof data;
  DWORD type = 0;
  const LONG rc = Sys().RegQueryValueExA(key, "Local AppData", nullptr, &type, data, &size);
  Sys().RegCloseKey(key);
  *folder = SettingsPath{};
  if (rc == ERROR_SUCCESS && size <= sizeof data && std::memchr(data, '\0', size) != nullptr)
    *folder = PathOf(reinterpret_cast<const char*>(data));
  return true;
}

// Makes <data>\, <data>\ZAQ\ and <data>\ZAQ\<oem> (an existing folder is fine) and returns the
// settings folder <data>\ZAQ\<oem>\; unusable when a level does not fit.
SettingsPath MakeUserFolders(const SettingsPath& data, const char* oem) {
  const SettingsPath levels[3] = {Joined(data, "\\"), Joined(levels[0], "ZAQ\\"),
                                  Joined(levels[1], oem)};
  for (const SettingsPath& level : levels) {
    if (!level.usable) return SettingsPath{};
    Sys().CreateDirectoryA(level.text, nullptr);
  }
  return Joined(levels[2], "\\");
}

// The code written for a format argument; null for a format that writes none.
const char* SaveFormatCode(int32_t format) {
  switch (format) {
    case 1:
      return "4";
    case 2:
      return "3";
    case 3:
      return "1";
    case 4:
      return "2";
    default:
      return nullptr;
  }
}

// A path text that would end its line in the file would add lines of its own to it.
bool WritablePath(const char* path) {
  return path == nullptr || std::strpbrk(path, "\r\n") == nullptr;
}

void WriteSettings(const char* path, int32_t format) {
  char oem[kSettingsPathSize];
  const bool oem_known = ReadOemCode(CompanionFolder(), oem);
  SettingsPath data;
  if (!ReadLocalAppData(&data)) return;
  // An unknown OEM code names no folder: none is made, and from XP on, where the settings lie in
  // that folder, nothing is written. Below XP the program's folder is used whatever the code.
  const SettingsPath user_folder =
      data.usable && oem_known ? MakeUserFolders(data, oem) : SettingsPath{};
  const SettingsPath program_folder = FolderOf(ModuleFile(nullptr));
  // With no application-data folder there is no per-user place, and the program's folder is not
  // where the scan application looks on these releases: nothing is written.
  const SettingsPath file =
      Joined(GetOsRelease() >= OSREL_WINXP ? user_folder : program_folder, "scanopt.ini");
  if (!file.usable || !WritablePath(path)) return;
  Sys().WritePrivateProfileStringA("QScan", "PATH", path, file.text);
  if (const char* code = SaveFormatCode(format))
    Sys().WritePrivateProfileStringA("QScan", "SAVEFORMAT", code, file.text);
}

}  // namespace
}  // namespace tmx

int32_t QuickScan(const char* path, int32_t format) {
  tmx::WriteSettings(path, format);
  tmx::PostAlert(ALERT_REPLY_1, QUICKSCAN_MARK);
  return 1;
}
