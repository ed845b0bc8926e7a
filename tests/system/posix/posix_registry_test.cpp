// The registry of the POSIX layer: the shell folders key and its "Local AppData" value, read from
// the environment at each query.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform/posix/posix.h"

namespace {

using namespace tmx;  // the platform's names, as the library uses them
namespace px = tmx::posix;

constexpr char kShellFolders[] =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
constexpr DWORD KEY_READ = 0x20019;
constexpr DWORD KEY_SET_VALUE = 2;

std::optional<std::string> Get(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

void Set(const char* name, const char* value) {
  if (value != nullptr)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

// Each test sets HOME and XDG_DATA_HOME as it likes; they are given back at its end.
class RegistryTest : public ::testing::Test {
 protected:
  void TearDown() override {
    Set("HOME", home_ ? home_->c_str() : nullptr);
    Set("XDG_DATA_HOME", data_home_ ? data_home_->c_str() : nullptr);
  }
  HKEY Open() {
    HKEY key = nullptr;
    EXPECT_EQ(px::RegOpenKeyExA(HKEY_CURRENT_USER, kShellFolders, 0, KEY_QUERY_VALUE, &key),
              ERROR_SUCCESS);
    return key;
  }

 private:
  std::optional<std::string> home_ = Get("HOME");
  std::optional<std::string> data_home_ = Get("XDG_DATA_HOME");
};

TEST_F(RegistryTest, LocalAppDataFollowsTheEnvironment) {
  const std::string from_home = "\\home\\user\\.local\\share";
  const struct {
    const char *data_home, *home;
    const char* value;  // null: no such value
  } cases[] = {
      {"/data/x", "/home/user", "\\data\\x"},
      {"/data/x", nullptr, "\\data\\x"},
      {nullptr, "/home/user", from_home.c_str()},
      {"", "/home/user", from_home.c_str()},
      {"relative/x", "/home/user", from_home.c_str()},
      {nullptr, nullptr, nullptr},
      {"", "", nullptr},
      {"relative/x", "relative/home", nullptr},
  };
  HKEY key = Open();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("XDG_DATA_HOME=") + (c.data_home ? c.data_home : "(unset)") +
                 " HOME=" + (c.home ? c.home : "(unset)"));
    Set("XDG_DATA_HOME", c.data_home);
    Set("HOME", c.home);
    char data[256];
    DWORD size = sizeof data;
    DWORD type = 0;
    const LONG result = px::RegQueryValueExA(key, "Local AppData", nullptr, &type,
                                             reinterpret_cast<uint8_t*>(data), &size);
    if (c.value == nullptr) {
      EXPECT_EQ(result, ERROR_FILE_NOT_FOUND);
      continue;
    }
    EXPECT_EQ(result, ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, std::strlen(c.value) + 1) << "with its NUL";
    EXPECT_STREQ(data, c.value);
  }
  EXPECT_EQ(px::RegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(RegistryTest, SizesOfTheValue) {
  Set("XDG_DATA_HOME", "/data/user");
  const std::string value = "\\data\\user";
  const DWORD needed = static_cast<DWORD>(value.size() + 1);
  HKEY key = Open();
  DWORD size = 0;
  EXPECT_EQ(px::RegQueryValueExA(key, "local appdata", nullptr, nullptr, nullptr, &size),
            ERROR_SUCCESS)
      << "no buffer: only the size";
  EXPECT_EQ(size, needed);
  uint8_t data[64];
  for (const DWORD room : {DWORD{0}, needed - 1}) {
    size = room;
    EXPECT_EQ(px::RegQueryValueExA(key, "LOCAL APPDATA", nullptr, nullptr, data, &size),
              ERROR_MORE_DATA);
    EXPECT_EQ(size, needed);
  }
  size = needed;
  EXPECT_EQ(px::RegQueryValueExA(key, "Local AppData", nullptr, nullptr, data, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data)), value);
  EXPECT_EQ(px::RegQueryValueExA(key, "Local AppData", nullptr, nullptr, data, nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(px::RegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(RegistryTest, TheOneKeyAndItsOneValue) {
  Set("XDG_DATA_HOME", "/data/user");
  const std::string trailing = std::string(kShellFolders) + "\\";
  const std::string doubled = trailing + "\\";
  const struct {
    HKEY root;
    const char* subkey;
    DWORD access;
    LONG result;
  } opens[] = {
      {HKEY_CURRENT_USER, kShellFolders, KEY_QUERY_VALUE, ERROR_SUCCESS},
      {HKEY_CURRENT_USER, kShellFolders, KEY_READ, ERROR_SUCCESS},
      {HKEY_CURRENT_USER, trailing.c_str(), KEY_QUERY_VALUE, ERROR_SUCCESS},
      {HKEY_CURRENT_USER, "SOFTWARE\\microsoft\\WINDOWS\\currentversion\\explorer\\SHELL FOLDERS",
       KEY_QUERY_VALUE, ERROR_SUCCESS},
      {HKEY_CURRENT_USER, kShellFolders, KEY_SET_VALUE, ERROR_ACCESS_DENIED},
      {HKEY_CURRENT_USER, kShellFolders, 0, ERROR_ACCESS_DENIED},
      {HKEY_CURRENT_USER, doubled.c_str(), KEY_QUERY_VALUE, ERROR_FILE_NOT_FOUND},
      {HKEY_CURRENT_USER, "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer", KEY_QUERY_VALUE,
       ERROR_FILE_NOT_FOUND},
      {HKEY_CURRENT_USER, "", KEY_QUERY_VALUE, ERROR_FILE_NOT_FOUND},
      {HKEY_CURRENT_USER, nullptr, KEY_QUERY_VALUE, ERROR_FILE_NOT_FOUND},
      {reinterpret_cast<HKEY>(uintptr_t{0x80000002}), kShellFolders, KEY_QUERY_VALUE,
       ERROR_FILE_NOT_FOUND},
  };
  for (const auto& o : opens) {
    SCOPED_TRACE(o.subkey != nullptr ? o.subkey : "(null)");
    HKEY key = nullptr;
    EXPECT_EQ(px::RegOpenKeyExA(o.root, o.subkey, 0, o.access, &key), o.result);
    EXPECT_EQ(key != nullptr, o.result == ERROR_SUCCESS);
    if (key != nullptr) {
      EXPECT_EQ(px::RegCloseKey(key), ERROR_SUCCESS);
    }
  }
  EXPECT_EQ(px::RegOpenKeyExA(HKEY_CURRENT_USER, kShellFolders, 0, KEY_QUERY_VALUE, nullptr),
            ERROR_INVALID_PARAMETER);

  HKEY key = Open();
  char data[64];
  for (const char* name : {"AppData", "Local AppData ", "", static_cast<const char*>(nullptr)}) {
    DWORD size = sizeof data;
    EXPECT_EQ(
        px::RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<uint8_t*>(data), &size),
        ERROR_FILE_NOT_FOUND)
        << (name != nullptr ? name : "(null)");
  }
  for (HKEY other : {HKEY_CURRENT_USER, static_cast<HKEY>(nullptr),
                     reinterpret_cast<HKEY>(uintptr_t{0x50000000})}) {
    DWORD size = sizeof data;
    EXPECT_EQ(px::RegQueryValueExA(other, "Local AppData", nullptr, nullptr,
                                   reinterpret_cast<uint8_t*>(data), &size),
              ERROR_INVALID_HANDLE);
    EXPECT_EQ(px::RegCloseKey(other), ERROR_INVALID_HANDLE);
  }
  EXPECT_EQ(px::RegCloseKey(key), ERROR_SUCCESS);
}

}  // namespace
