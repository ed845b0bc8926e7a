#include "hw/config_file.h"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace tmx::hw {

bool ReadConfigFile(const std::string& path, std::string* text, std::string* error) {
  std::error_code code;
  // Asked before opening: opening a FIFO with no writer would wait for one.
  if (!std::filesystem::is_regular_file(path, code)) {
    *error = code ? "cannot be read; give a readable file to --config"
                  : "is not a regular file; give a readable file to --config";
    return false;
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    *error = "cannot be read; give a readable file to --config";
    return false;
  }
  std::string read(kMostConfigBytes + 1, '\0');
  file.read(read.data(), static_cast<std::streamsize>(read.size()));
  if (file.bad()) {
    *error = "cannot be read; give a readable file to --config";
    return false;
  }
  read.resize(static_cast<size_t>(file.gcount()));
  if (read.size() > kMostConfigBytes) {
    *error = "is larger than " + std::to_string(kMostConfigBytes) + " bytes";
    return false;
  }
  *text = std::move(read);
  return true;
}

std::string DefaultConfigPath(bool system, const std::string& sysconfdir,
                              const char* xdg_config_home, const char* home) {
  constexpr const char* kFile = "/tulmex/devhost.conf";
  if (system) return sysconfdir + kFile;
  if (xdg_config_home != nullptr && xdg_config_home[0] == '/')
    return xdg_config_home + std::string(kFile);
  if (home != nullptr && home[0] != '\0') return home + std::string("/.config") + kFile;
  return std::string();
}

bool ReadDefaultConfigFile(const std::string& path, std::string* text, std::string* error) {
  std::error_code code;
  // A link to nothing is a file set up wrong, not a missing one: only no entry at all is missing.
  if (std::filesystem::symlink_status(path, code).type() == std::filesystem::file_type::not_found) {
    text->clear();
    return true;
  }
  return ReadConfigFile(path, text, error);
}

}  // namespace tmx::hw
