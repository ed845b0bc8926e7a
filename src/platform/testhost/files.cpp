// Module file names, profile files, folders and the registry of the test host: a small simulated
// disk of Windows paths, so that a test sees exactly which folders were made and what each file
// holds. Profile files follow the same rules as on Linux (platform/profile_text.h).
#include <algorithm>
#include <cctype>

#include "platform/profile_text.h"
#include "platform/testhost/host_state.h"

namespace tmx::testhost {
namespace {

// Answers the path, profile, folder and registry calls from maps and flags in the shared Host, so
// no real disk or registry is touched. Calls of the simulated system first go through Enter or
// EnterRegistry, which record them and may deal an armed failure, and then lock h.mu and work on
// the Host. Paths are turned into FileKey form before they are looked up, so folders and files
// must be stored under such keys too. The setters at the end prepare the same state for a test,
// and FileText, Files and FolderExists read it back.
constexpr const char* kSelfPath = "C:\\WINDOWS\\system32\\tulmex.dll";
constexpr const char* kCompanionPath = "C:\\Program Files\\Common Files\\Tulmex\\lorvenic.dll";
constexpr const char* kProgramPath = "C:\\Program Files\\Tulmex\\client.exe";
constexpr const char* kLocalAppData = "C:\\Users\\user\\AppData\\Local";
// Compared with the FileKey form of the subkey, so it has to stay lower case, with single
// backslashes and none at the end.
constexpr const char* kShellFolders =
    "software\\microsoft\\windows\\currentversion\\explorer\\shell folders";
HKEY const kShellFoldersKey = reinterpret_cast<HKEY>(uintptr_t{0x5c0});

// Expects a FileKey. "c:\windows" gives "c:", and "c:" gives an empty string, which is what ends
// the loop in AddFolderLocked.
std::string ParentKey(const std::string& key) {
  const size_t cut = key.rfind('\\');
  return cut == std::string::npos ? std::string() : key.substr(0, cut);
}

void AddFolderLocked(Host& h, const std::string& path) {
  for (std::string key = FileKey(path); !key.empty(); key = ParentKey(key)) h.folders.insert(key);
}

// A key without a separator, such as "c:" or a bare file name, has no parent to miss and passes.
bool FolderOfFileExists(const Host& h, const std::string& key) {
  const std::string parent = ParentKey(key);
  return parent.empty() || h.folders.count(parent) != 0;
}

// The result equals `size` only when the path was cut. With size 5, a path of 4 characters fits
// with its NUL and gives 4, while one of 9 characters leaves 4 characters and a NUL and gives 5.
DWORD CopyPath(const std::string& path, char* out, DWORD size) {
  if (size == 0) {
    t_last_error = ERROR_INSUFFICIENT_BUFFER;
    return 0;
  }
  if (path.size() + 1 > size) {
    std::memcpy(out, path.data(), size - 1);
    out[size - 1] = '\0';
    t_last_error = ERROR_INSUFFICIENT_BUFFER;
    return size;
  }
  std::memcpy(out, path.c_str(), path.size() + 1);
  return static_cast<DWORD>(path.size());
}

}  // namespace

std::string FileKey(const std::string& path) {
  std::string key;
  for (char c : path) {
    const char lower =
        c == '/' ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == '\\' && !key.empty() && key.back() == '\\') continue;
    key += lower;
  }
  while (!key.empty() && key.back() == '\\') key.pop_back();
  return key;
}

void ResetFiles(Host& h) {
  h.self_present = h.companion_present = true;
  h.self_path = kSelfPath;
  h.companion_path = kCompanionPath;
  h.program_path = kProgramPath;
  // The maps are emptied before the folders are added, because AddFolderLocked only inserts and
  // folders of an earlier test would otherwise remain.
  h.folders.clear();
  h.files.clear();
  h.file_names.clear();
  for (const char* file : {kSelfPath, kCompanionPath, kProgramPath})
    AddFolderLocked(h, ParentKey(FileKey(file)));
  AddFolderLocked(h, kLocalAppData);
  h.local_appdata = kLocalAppData;
  h.local_appdata_raw = false;
  h.shell_folders_key = true;
}

DWORD GetModuleFileNameA(HMODULE module, char* path, DWORD size) {
  // An armed ERROR_INSUFFICIENT_BUFFER gives what a path too long for the buffer gives: the path
  // cut to the buffer and the result `size`; any other armed failure gives 0.
  bool cut = false;
  if (Enter(call::GetModuleFileNameA, {Ptr(module), Num(size)})) {
    if (t_last_error != ERROR_INSUFFICIENT_BUFFER || path == nullptr || size == 0) return 0;
    cut = true;
  }
  Host& h = H();
  std::string file;
  {
    std::lock_guard<std::mutex> lock(h.mu);
    if (cut) {
      const std::string& name = module == nullptr ? h.program_path : h.self_path;
      file = name + std::string(size, 'x');  // longer than the buffer
    } else if (module == nullptr) {
      file = h.program_path;
    } else if (module == SelfModule()) {
      file = h.self_path;
    } else if (module == CompanionModule()) {
      file = h.companion_path;
    } else {
      t_last_error = ERROR_MOD_NOT_FOUND;
      return 0;
    }
  }
  if (path == nullptr && size != 0) {
    t_last_error = ERROR_INVALID_PARAMETER;
    return 0;
  }
  return CopyPath(file, path, size);
}

DWORD GetPrivateProfileStringA(const char* section, const char* key, const char* default_value,
                               char* out, DWORD size, const char* file) {
  if (Enter(call::GetPrivateProfileStringA,
            {Text(section), Text(key), Text(default_value), Num(size), Text(file)})) {
    if (out != nullptr && size != 0) out[0] = '\0';
    return 0;
  }
  if (out == nullptr || size == 0) return 0;
  std::string value = default_value != nullptr ? default_value : "";
  if (section != nullptr && key != nullptr && file != nullptr) {
    Host& h = H();
    std::lock_guard<std::mutex> lock(h.mu);
    auto found = h.files.find(FileKey(file));
    std::string stored;
    if (found != h.files.end() && profile::Lookup(found->second, section, key, &stored))
      value = stored;
  }
  const size_t n = std::min<size_t>(value.size(), size - 1);
  std::memcpy(out, value.data(), n);
  out[n] = '\0';
  return static_cast<DWORD>(n);
}

BOOL WritePrivateProfileStringA(const char* section, const char* key, const char* value,
                                const char* file) {
  if (Enter(call::WritePrivateProfileStringA, {Text(section), Text(key), Text(value), Text(file)}))
    return 0;
  if (section == nullptr || file == nullptr) {
    t_last_error = ERROR_INVALID_PARAMETER;
    return 0;
  }
  Host& h = H();
  std::lock_guard<std::mutex> lock(h.mu);
  const std::string file_key = FileKey(file);
  if (!FolderOfFileExists(h, file_key) || h.folders.count(file_key) != 0) {
    t_last_error = h.folders.count(file_key) != 0 ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND;
    return 0;
  }
  auto found = h.files.find(file_key);
  std::string updated;
  if (!profile::Update(found != h.files.end() ? found->second : std::string(), section, key, value,
                       &updated)) {
    t_last_error = ERROR_INVALID_PARAMETER;
    return 0;
  }
  h.files[file_key] = updated;
  h.file_names[file_key] = file;
  return 1;
}

BOOL CreateDirectoryA(const char* path, void* /*security*/) {
  if (Enter(call::CreateDirectoryA, {Text(path)})) return 0;
  if (path == nullptr) {
    t_last_error = ERROR_PATH_NOT_FOUND;
    return 0;
  }
  Host& h = H();
  std::lock_guard<std::mutex> lock(h.mu);
  const std::string key = FileKey(path);
  if (h.folders.count(key) != 0 || h.files.count(key) != 0) {
    t_last_error = ERROR_ALREADY_EXISTS;
    return 0;
  }
  if (key.empty() || !FolderOfFileExists(h, key)) {
    t_last_error = ERROR_PATH_NOT_FOUND;
    return 0;
  }
  h.folders.insert(key);
  return 1;
}

LONG RegOpenKeyExA(HKEY key, const char* subkey, DWORD options, DWORD access, HKEY* result) {
  if (const LONG armed =
          EnterRegistry(call::RegOpenKeyExA, {Ptr(key), Text(subkey), Num(options), Num(access)}))
    return armed;
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  Host& h = H();
  std::lock_guard<std::mutex> lock(h.mu);
  if (key != HKEY_CURRENT_USER || subkey == nullptr || FileKey(subkey) != kShellFolders ||
      !h.shell_folders_key)
    return ERROR_FILE_NOT_FOUND;
  if ((access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
  *result = kShellFoldersKey;
  ++h.open_keys;
  return ERROR_SUCCESS;
}

LONG RegQueryValueExA(HKEY key, const char* name, DWORD* reserved, DWORD* type, uint8_t* data,
                      DWORD* size) {
  if (const LONG armed = EnterRegistry(call::RegQueryValueExA,
                                       {Ptr(key), Text(name), Num(size != nullptr ? *size : 0)})) {
    // A value that does not fit says how much room it needs.
    if (armed == static_cast<LONG>(ERROR_MORE_DATA) && size != nullptr) *size += 1;
    return armed;
  }
  if (key != kShellFoldersKey) return ERROR_INVALID_HANDLE;
  if (reserved != nullptr) return ERROR_INVALID_PARAMETER;
  Host& h = H();
  std::lock_guard<std::mutex> lock(h.mu);
  if (name == nullptr || FileKey(name) != "local appdata" || !h.local_appdata)
    return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
  std::string bytes = *h.local_appdata;
  if (!h.local_appdata_raw) bytes.push_back('\0');
  if (type != nullptr) *type = REG_SZ;
  if (size == nullptr)
    return data == nullptr ? ERROR_SUCCESS : static_cast<LONG>(ERROR_INVALID_PARAMETER);
  const DWORD room = *size;
  *size = static_cast<DWORD>(bytes.size());
  if (data == nullptr) return ERROR_SUCCESS;
  if (bytes.size() > room) return static_cast<LONG>(ERROR_MORE_DATA);
  // The value's bytes as they are: a raw value has no NUL of its own.
  std::copy(bytes.begin(), bytes.end(), data);
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
  if (const LONG armed = EnterRegistry(call::RegCloseKey, {Ptr(key)})) return armed;
  if (key != kShellFoldersKey) return static_cast<LONG>(ERROR_INVALID_HANDLE);
  std::lock_guard<std::mutex> lock(H().mu);
  if (H().open_keys == 0) return static_cast<LONG>(ERROR_INVALID_HANDLE);
  --H().open_keys;
  return ERROR_SUCCESS;
}

// ---- control interface ----

void SetSelfModule(bool present) {
  std::lock_guard<std::mutex> lock(H().mu);
  H().self_present = present;
}

void SetCompanionModule(bool present, const std::string& path) {
  Host& h = H();
  std::lock_guard<std::mutex> lock(h.mu);
  h.companion_present = present;
  // An empty path changes only the presence and keeps the path set before.
  if (!path.empty()) {
    h.companion_path = path;
    AddFolderLocked(h, ParentKey(FileKey(path)));
  }
}

void SetProgramPath(const std::string& path) {
  Host& h = H();
  std::lock_guard<std::mutex> lock(h.mu);
  h.program_path = path;
  AddFolderLocked(h, ParentKey(FileKey(path)));
}

void AddFolder(const std::string& path) {
  std::lock_guard<std::mutex> lock(H().mu);
  AddFolderLocked(H(), path);
}

bool FolderExists(const std::string& path) {
  std::lock_guard<std::mutex> lock(H().mu);
  return H().folders.count(FileKey(path)) != 0;
}

// Makes the missing folders too, unlike WritePrivateProfileStringA, so a test can place a file
// anywhere in one step.
void SetFile(const std::string& path, const std::string& text) {
  Host& h = H();
  std::lock_guard<std::mutex> lock(h.mu);
  const std::string key = FileKey(path);
  AddFolderLocked(h, ParentKey(key));
  h.files[key] = text;
  h.file_names[key] = path;
}

std::optional<std::string> FileText(const std::string& path) {
  Host& h = H();
  std::lock_guard<std::mutex> lock(h.mu);
  auto found = h.files.find(FileKey(path));
  if (found == h.files.end()) return std::nullopt;
  return found->second;
}

// One name for each file, ordered by key and not by the time of writing.
std::vector<std::string> Files() {
  Host& h = H();
  std::lock_guard<std::mutex> lock(h.mu);
  std::vector<std::string> names;
  for (const auto& [key, name] : h.file_names) names.push_back(name);
  return names;
}

// No value makes the query answer ERROR_FILE_NOT_FOUND, while an empty string is still a value, of
// one NUL byte.
void SetLocalAppData(std::optional<std::string> value) {
  Host& h = H();
  std::lock_guard<std::mutex> lock(h.mu);
  h.local_appdata = std::move(value);
  h.local_appdata_raw = false;
}

void SetLocalAppDataRaw(const std::string& bytes) {
  Host& h = H();
  std::lock_guard<std::mutex> lock(h.mu);
  h.local_appdata = bytes;
  h.local_appdata_raw = true;
}

// Affects later opens; a key that is already open can still be queried.
void SetShellFoldersKey(bool key_present) {
  std::lock_guard<std::mutex> lock(H().mu);
  H().shell_folders_key = key_present;
}

}  // namespace tmx::testhost
