// devmon quickscan PATH FORMAT: QuickScan, and where its settings file is, found the way the
// library finds it, with what the file holds afterwards.
#include <dlfcn.h>
#include <link.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "devmon.h"
#include "platform/posix/settings.h"

namespace devmon {
namespace {

// Runs the library's QuickScan, then works out separately where its settings file belongs and
// reads that file back to judge the outcome. RunQuickScan drives this: SettingsFile derives the
// path from the Windows version, the data folder and the OEM code, and IniValue fetches PATH and
// SAVEFORMAT from the result. The OEM code comes from the Ombrisk.ini in the folder
// CompanionFolder finds. The functions share no state and read the environment on each call, so
// QuickScan and the lookup must run under the same variables to agree.
constexpr const char* kCompanion = "liblorvenic.so";

// stat follows symbolic links, so a link to a regular file counts, while a folder of that name or
// a failed stat gives false.
bool IsFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// "/opt/a/b.so" gives "/opt/a"; a bare "b.so" gives ".", the current folder.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string ProgramFolder() {
  char path[4096];
  // readlink adds no terminator, so one byte of the buffer is held back for the '\0' stored at
  // path[n].
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = '\0';
  return FolderOf(path);
}

// The companion module's folder as the module search finds it: the folders of
// TULMEX_MODULE_PATH in order, then the system's own search; the program's folder without it.
std::string CompanionFolder() {
  if (const char* folders = std::getenv("TULMEX_MODULE_PATH")) {
    std::string list = folders;
    // For "a:b" (size 3) the passes are begin 0, end 1 for "a", then begin 2, end 3 for "b"; begin
    // becomes 4 and the loop ends. Empty entries are skipped, so "::" never stands for the current
    // folder.
    for (size_t begin = 0; begin <= list.size();) {
      size_t end = list.find(':', begin);
      if (end == std::string::npos) end = list.size();
      std::string folder = list.substr(begin, end - begin);
      if (!folder.empty() && IsFile(folder + "/" + kCompanion)) return folder;
      begin = end + 1;
    }
  }
  // The name has no slash, so the loader applies its own search, and l_name then tells which file
  // it picked. The folder is copied into a string before dlclose, because the link map belongs to
  // the loaded module and may go away with it.
  if (void* module = dlopen(kCompanion, RTLD_LAZY | RTLD_LOCAL)) {
    link_map* map = nullptr;
    std::string folder;
    if (dlinfo(module, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr)
      folder = FolderOf(map->l_name);
    dlclose(module);
    if (!folder.empty()) return folder;
  }
  return ProgramFolder();
}

// The '\r' matters for files with CRLF line ends, since getline removes only the '\n'. Text made
// up of blanks alone returns early, so find_last_not_of below is sure to find a character.
std::string Trimmed(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
}

// The value of `key` in `section` of an INI file; empty when missing.
std::string IniValue(const std::string& file, const std::string& section, const std::string& key) {
  // A file that cannot be opened makes the first getline fail, so it gives the same empty result
  // as a missing key.
  std::ifstream in(file);
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    const std::string t = Trimmed(line);
    if (!t.empty() && t[0] == '[') {
      // The whole trimmed line is compared, ignoring case, so "[qscan]" matches QScan but "[QScan]
      // x" does not. Each header line sets the flag anew, which ends the previous section.
      inside = strcasecmp(t.c_str(), ("[" + section + "]").c_str()) == 0;
      continue;
    }
    // Only the first '=' splits the line, so a value may contain more of them: "PATH = /a=b"
    // yields "/a=b". The first matching key wins.
    const size_t eq = t.find('=');
    if (inside && eq != std::string::npos &&
        strcasecmp(Trimmed(t.substr(0, eq)).c_str(), key.c_str()) == 0)
      return Trimmed(t.substr(eq + 1));
  }
  return "";
}

// The OEM code, empty when it is not a plain folder name (it would move the file elsewhere).
std::string OemCode(const std::string& companion_folder) {
  std::string oem = IniValue(companion_folder + "/Ombrisk.ini", "CONFIG", "OEMID");
  if (oem == "." || oem == ".." || oem.find_first_of("\\/:") != std::string::npos) return "";
  return oem;
}

// Where QuickScan writes, with the reason; empty when the release has no place for it.
std::string SettingsFile(std::string* why) {
  tmx::posix::WindowsVersion v{2, 6, 0};
  const char* winver = std::getenv("TULMEX_WINVER");
  // A failed parse resets all the fields, so nothing it may have left in v can mix with the
  // default.
  if (winver != nullptr && !tmx::posix::ParseWindowsVersion(winver, &v)) v = {2, 6, 0};
  // With platform 2, version 5.0 is below the limit while 5.1 and 6.0 are at or above it; another
  // platform counts as below whatever its version number.
  const bool xp_on = v.platform_id == 2 && (v.major > 5 || (v.major == 5 && v.minor >= 1));
  if (!xp_on) {
    *why = "below Windows XP: the program's folder";
    return ProgramFolder() + "/scanopt.ini";
  }
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  std::string data;
  // Relative values are passed over, not resolved: XDG_DATA_HOME=data with HOME=/home/u gives
  // /home/u/.local/share.
  if (data_home != nullptr && data_home[0] == '/')
    data = data_home;
  else if (home != nullptr && home[0] == '/')
    data = std::string(home) + "/.local/share";
  if (data.empty()) {
    *why = "neither XDG_DATA_HOME nor HOME gives a data folder: nothing is written";
    return "";
  }
  const std::string companion = CompanionFolder();
  const std::string oem = OemCode(companion);
  *why = "Windows XP and later: the user's data folder, ZAQ, and the OEM code " +
         (oem.empty() ? std::string("(none)") : "\"" + oem + "\"") + " from " + companion +
         "/Ombrisk.ini";
  // With data folder /d and OEM code ABC this is /d/ZAQ/ABC/scanopt.ini; without a code that level
  // drops out, giving /d/ZAQ/scanopt.ini.
  return data + "/ZAQ/" + (oem.empty() ? "" : oem + "/") + "scanopt.ini";
}

int RunQuickScan(const std::string& path, int32_t format) {
  // The call has to come before the file is read below. Its return code is only printed; the exit
  // code depends on what the file holds.
  const int32_t rc = QuickScan(path.c_str(), format);
  std::printf(
      "QuickScan(\"%s\", %d): %d; the alert window is sent ALERT_REPLY_1 with lParam "
      "0x999\n",
      path.c_str(), format, rc);
  std::string why;
  const std::string file = SettingsFile(&why);
  if (file.empty()) {
    std::printf("settings file: none (%s)\n", why.c_str());
    return kExitFailed;
  }
  std::printf("settings file: %s\n  (%s)\n", file.c_str(), why.c_str());
  const std::string written = IniValue(file, "QScan", "PATH");
  const std::string format_code = IniValue(file, "QScan", "SAVEFORMAT");
  if (written != path) {
    std::printf(
        "the file does not hold the path: nothing was written (a path longer than 255 "
        "characters, or one with a line break, is never written)\n");
    return kExitFailed;
  }
  std::printf("[QScan] PATH=%s SAVEFORMAT=%s\n", written.c_str(),
              format_code.empty() ? "(not written)" : format_code.c_str());
  return kExitDone;
}

}  // namespace

void AddQuickScanCommand(CLI::App* app, Commands* commands) {
  struct Options {
    std::string path;
    int32_t format = 0;
  };
  // The parser fills these fields after this function has returned, so the options live in a
  // shared_ptr that the stored lambda copies and keeps alive until the command runs.
  auto o = std::make_shared<Options>();
  CLI::App* quick = app->add_subcommand(
      "quickscan", "QuickScan: write the quick-scan settings, and say where the file is");
  quick->footer(
      std::string("QuickScan: write the quick-scan settings (PATH and the save format into "
                  "section [QScan] of scanopt.ini) and notify the alert window; then say where "
                  "the file is and what it holds. From Windows XP on (TULMEX_WINVER, default "
                  "vista) the file is $XDG_DATA_HOME (else ~/.local/share)/ZAQ/<OEM code>/"
                  "scanopt.ini, the OEM code being [CONFIG] OEMID of Ombrisk.ini beside "
                  "liblorvenic.so on TULMEX_MODULE_PATH; below XP it is beside the program. "
                  "Exit 1 when the file does not hold the path afterwards."));
  quick->add_option("PATH", o->path, "the destination path written")->required();
  quick
      ->add_option("FORMAT", o->format,
                   "the save format: 1 to 4 (written as 4, 3, 1, 2); any other number writes "
                   "none")
      ->required();
  commands->push_back({quick, [o] { return RunQuickScan(o->path, o->format); }});
}

}  // namespace devmon
