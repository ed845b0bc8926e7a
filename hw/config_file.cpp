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

}  // namespace tmx::hw
