// A fresh folder for one test or bench run (a runtime folder, a scratch folder), removed with
// everything in it at the end. It lies under $TMPDIR, else /tmp.
#ifndef TULMEX_TESTS_SUPPORT_TEMP_FOLDER_H
#define TULMEX_TESTS_SUPPORT_TEMP_FOLDER_H

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace systest {

class TempFolder {
 public:
  TempFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tulmex-test.XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  // "" when no folder could be made.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace systest

#endif  // TULMEX_TESTS_SUPPORT_TEMP_FOLDER_H
