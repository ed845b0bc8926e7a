// QuickScan of tulmex.dll under Wine, in the Windows versions whose releases keep the settings in
// different places. Each call runs in a client process of its own (quickscan_client.cpp), copied
// into a folder of the test together with the companion module lorvenic.dll and its Ombrisk.ini,
// so that the program's folder is the test's; Wine gives the copy the version set for its name
// under HKCU\Software\Wine\AppDefaults. The files are the ones Wine writes, read back here.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "alert_window.h"
#include "child_process.h"
#include "tulmex/tulmex.h"

namespace {

constexpr char kClient[] = "tulmex_quickscan_client.exe";
constexpr char kShellFolders[] =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
constexpr char kAbsent[] = "(absent)";

struct Release {
  const char* wine_version;
  bool per_user;  // the settings lie in the user's folder, not the program's
};

std::string Setting(const char* name) {
  char buffer[MAX_PATH] = {};
  const DWORD n = GetEnvironmentVariableA(name, buffer, sizeof buffer);
  std::string value(buffer, n < sizeof buffer ? n : 0);
  for (char& c : value)
    if (c == '/') c = '\\';
  return value;
}

bool SetString(const char* subkey, const char* name, const std::string& value) {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, subkey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return false;
  const LONG rc = RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                 value.size() + 1);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

std::string GetString(const char* subkey, const char* name) {
  char buffer[MAX_PATH] = {};
  DWORD size = sizeof buffer - 1;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, subkey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return std::string();
  const LONG rc =
      RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS ? std::string(buffer) : std::string();
}

bool IsFolder(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool IsFile(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::string Bytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string Value(const std::string& file, const char* key) {
  char buffer[MAX_PATH] = {};
  GetPrivateProfileStringA("QScan", key, kAbsent, buffer, sizeof buffer, file.c_str());
  return buffer;
}

// Removes the settings file and the folders of a user's settings, deepest first; folders that
// hold anything else stay.
void RemoveUserSettings(const std::string& data) {
  DeleteFileA((data + "\\ZAQ\\ACME\\scanopt.ini").c_str());
  RemoveDirectoryA((data + "\\ZAQ\\ACME").c_str());
  RemoveDirectoryA((data + "\\ZAQ").c_str());
}

class QuickScanUnderWine : public ::testing::TestWithParam<Release> {
 protected:
  void SetUp() override {
    ASSERT_NE(window_.handle(), nullptr) << GetLastError();
    char temp[MAX_PATH];
    GetTempPathA(sizeof temp, temp);
    folder_ = std::string(temp) + "tulmex-quickscan-" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(folder_.c_str(), nullptr);
    ASSERT_TRUE(IsFolder(folder_));
    std::string self = wintest::ProgramBeside(kClient);
    self = self.substr(1, self.size() - 2);  // unquoted
    ASSERT_TRUE(CopyFileA(self.c_str(), (folder_ + "\\" + kClient).c_str(), FALSE)) << self;
    const std::string companion = Setting("TULMEX_WINE_LORVENIC");
    ASSERT_TRUE(CopyFileA(companion.c_str(), (folder_ + "\\lorvenic.dll").c_str(), FALSE))
        << companion;
    std::ofstream(folder_ + "\\Ombrisk.ini", std::ios::binary) << "[CONFIG]\r\nOEMID=ACME\r\n";
    ASSERT_TRUE(wintest::SetProgramVersion(kClient, GetParam().wine_version));

    data_ = GetString(kShellFolders, "Local AppData");
    ASSERT_TRUE(IsFolder(data_)) << "Local AppData: " << data_;
    RemoveUserSettings(data_);
    ASSERT_FALSE(IsFolder(data_ + "\\ZAQ")) << "left by someone else";
  }

  void TearDown() override {
    if (!data_override_.empty()) {
      SetString(kShellFolders, "Local AppData", data_);
      RemoveUserSettings(data_override_);
      RemoveDirectoryA(data_override_.c_str());
    }
    RemoveUserSettings(data_);
    wintest::ClearProgramVersion(kClient);
    for (const char* file : {"scanopt.ini", "Ombrisk.ini", "lorvenic.dll", kClient})
      DeleteFileA((folder_ + "\\" + file).c_str());
    RemoveDirectoryA(folder_.c_str());
  }

  // Where the settings are to be, and where they must not be.
  std::string Expected(const std::string& data) const {
    return GetParam().per_user ? data + "\\ZAQ\\ACME\\scanopt.ini" : folder_ + "\\scanopt.ini";
  }
  std::string Elsewhere(const std::string& data) const {
    return GetParam().per_user ? folder_ + "\\scanopt.ini" : data + "\\ZAQ\\ACME\\scanopt.ini";
  }

  // One QuickScan call in a client of its own, and the notice it posts to the window.
  void Call(const char* path, int format) {
    const std::string line = "\"" + folder_ + "\\" + kClient + "\" " + window_.Argument() + " " +
                             (path != nullptr ? "\"" + std::string(path) + "\"" : "-") + " " +
                             std::to_string(format);
    EXPECT_EQ(wintest::RunChild(line), 1);
    wintest::Alert alert{};
    ASSERT_TRUE(window_.Next(5000, &alert)) << "no notice";
    EXPECT_EQ(alert.message, static_cast<UINT>(WM_DEVICE_ALERT));
    EXPECT_EQ(alert.wparam, static_cast<WPARAM>(ALERT_REPLY_1));
    EXPECT_EQ(alert.lparam, static_cast<LPARAM>(QUICKSCAN_MARK));
    EXPECT_FALSE(window_.Next(0, &alert)) << "a second post";
  }

  wintest::AlertWindow window_;
  std::string folder_, data_, data_override_;
};

TEST_P(QuickScanUnderWine, EachCallWritesThePathAndTheCodeOfItsFormat) {
  struct Step {
    const char* path;
    int format;
    const char* stored_path;  // null: no PATH key
    const char* stored_format;
  };
  const Step steps[] = {
      {"C:\\scans\\zero", 0, "C:\\scans\\zero", kAbsent},  // format 0 writes no code
      {"C:\\scans\\one", 1, "C:\\scans\\one", "4"},
      {"C:\\scans\\two", 2, "C:\\scans\\two", "3"},
      {"D:\\three", 3, "D:\\three", "1"},
      {"D:\\four", 4, "D:\\four", "2"},
      {"E:\\none", 0, "E:\\none", "2"},  // the old code stays
      {"E:\\five", 5, "E:\\five", "2"},
      {"E:\\minus", -1, "E:\\minus", "2"},
      {nullptr, 1, nullptr, "4"},  // a null path removes the key
  };
  const std::string file = Expected(data_);
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.path != nullptr ? s.path : "(null)") + " format " +
                 std::to_string(s.format));
    ASSERT_NO_FATAL_FAILURE(Call(s.path, s.format));
    // The user's folders are made on every release.
    EXPECT_TRUE(IsFolder(data_ + "\\ZAQ\\ACME"));
    ASSERT_TRUE(IsFile(file));
    EXPECT_FALSE(IsFile(Elsewhere(data_)));
    EXPECT_EQ(Value(file, "PATH"), s.stored_path != nullptr ? s.stored_path : kAbsent);
    EXPECT_EQ(Value(file, "SAVEFORMAT"), s.stored_format);
  }
  // The names as written, in their case.
  const std::string bytes = Bytes(file);
  EXPECT_NE(bytes.find("[QScan]"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("SAVEFORMAT=4"), std::string::npos) << bytes;
  EXPECT_EQ(bytes.find("PATH="), std::string::npos) << bytes;
}

TEST_P(QuickScanUnderWine, MakesTheApplicationDataFolderWhenItIsMissing) {
  data_override_ = folder_ + "\\appdata";
  ASSERT_TRUE(SetString(kShellFolders, "Local AppData", data_override_));
  ASSERT_NO_FATAL_FAILURE(Call("C:\\scans", 2));
  EXPECT_TRUE(IsFolder(data_override_ + "\\ZAQ\\ACME"));
  const std::string file = Expected(data_override_);
  EXPECT_EQ(Value(file, "PATH"), "C:\\scans");
  EXPECT_EQ(Value(file, "SAVEFORMAT"), "3");
  EXPECT_FALSE(IsFile(Elsewhere(data_override_)));
}

INSTANTIATE_TEST_SUITE_P(Releases, QuickScanUnderWine,
                         ::testing::Values(Release{"win2k", false}, Release{"winxp", true},
                                           Release{"vista", true}),
                         [](const ::testing::TestParamInfo<Release>& info) {
                           return std::string(info.param.wine_version);
                         });

}  // namespace
