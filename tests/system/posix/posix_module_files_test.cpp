// Module files of the POSIX layer: GetModuleFileNameA, and LoadLibraryA taking a module that the
// process has loaded already. TULMEX_MODULE_PATH is "<probe folder A>:<probe folder B>" (main).
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "platform/posix/posix.h"
#include "tests/system/posix/posix_files.h"

namespace {

using namespace tmx;  // the platform's names, as the library uses them
namespace px = tmx::posix;
namespace fs = std::filesystem;
using systest::WindowsPath;

const std::string kProbeA = std::string(TULMEX_PROBE_A) + "/libtmxprobe.so";
const std::string kProbeB = std::string(TULMEX_PROBE_B) + "/libtmxprobe.so";

int Answer(HMODULE module) {
  auto probe = reinterpret_cast<int (*)()>(px::GetProcAddress(module, "ProbeAnswer"));
  return probe != nullptr ? probe() : -1;
}

std::string FileOf(HMODULE module) {
  char path[4096];
  const DWORD n = px::GetModuleFileNameA(module, path, sizeof path);
  return std::string(path, n);
}

// The working folder for the scope of a test.
class WorkingFolder {
 public:
  explicit WorkingFolder(const std::string& folder) : old_(fs::current_path()) {
    fs::current_path(folder);
  }
  ~WorkingFolder() { fs::current_path(old_); }
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;

 private:
  fs::path old_;
};

TEST(ModuleFiles, ThePathsOfTheProgramAndOfLoadedModules) {
  const std::string program = fs::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(FileOf(nullptr), WindowsPath(program));

  HMODULE by_name = px::LoadLibraryA("tmxprobe.dll");
  ASSERT_NE(by_name, nullptr);
  EXPECT_EQ(FileOf(by_name), WindowsPath(kProbeA)) << "found on the module path";
  HMODULE relative = nullptr;
  {
    // A relative path, given back as absolute however the working folder changes later.
    const fs::path probe_b(TULMEX_PROBE_B);
    WorkingFolder there(probe_b.parent_path().string());
    relative = px::LoadLibraryA((probe_b.filename() / "libtmxprobe.so").c_str());
  }
  ASSERT_NE(relative, nullptr);
  EXPECT_EQ(FileOf(relative), WindowsPath(kProbeB));
  EXPECT_EQ(px::FreeLibrary(relative), 1);
  EXPECT_EQ(px::FreeLibrary(by_name), 1);

  int not_a_module = 0;
  for (HMODULE gone :
       {by_name, static_cast<HMODULE>(&not_a_module), px::LoadLibraryA("kernel32")}) {
    char path[16] = "unchanged";
    px::SetLastError(0);
    EXPECT_EQ(px::GetModuleFileNameA(gone, path, sizeof path), 0u);
    EXPECT_EQ(px::GetLastError(), ERROR_MOD_NOT_FOUND);
  }
}

TEST(ModuleFiles, APathThatDoesNotFitIsCut) {
  HMODULE module = px::LoadLibraryA("tmxprobe.dll");
  ASSERT_NE(module, nullptr);
  const std::string full = WindowsPath(kProbeA);
  const auto length = static_cast<DWORD>(full.size());
  const struct {
    DWORD size;
    DWORD result;
    DWORD error;  // 0: none set
  } cases[] = {
      {length + 8, length, 0},
      {length + 1, length, 0},
      {length, length, ERROR_INSUFFICIENT_BUFFER},
      {5, 5, ERROR_INSUFFICIENT_BUFFER},
      {1, 1, ERROR_INSUFFICIENT_BUFFER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size));
    std::string buffer(c.size + 4, '#');
    px::SetLastError(0);
    EXPECT_EQ(px::GetModuleFileNameA(module, buffer.data(), c.size), c.result);
    EXPECT_EQ(px::GetLastError(), c.error);
    const size_t kept = std::min<size_t>(c.size - 1, full.size());
    EXPECT_EQ(std::string(buffer.c_str()), full.substr(0, kept));
    EXPECT_EQ(buffer.substr(c.size), "####") << "nothing written past the size";
  }
  char untouched = '#';
  px::SetLastError(0);
  EXPECT_EQ(px::GetModuleFileNameA(module, &untouched, 0), 0u);
  EXPECT_EQ(px::GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(untouched, '#');
  EXPECT_EQ(px::GetModuleFileNameA(module, nullptr, 64), 0u);
  EXPECT_EQ(px::GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(px::FreeLibrary(module), 1);
}

// A module that the process loaded already, by any path, is taken before the module path is
// searched: here the copy of folder B, though folder A comes first on the module path.
TEST(ModuleFiles, ALoadedModuleIsTakenFirst) {
  void* loaded = dlopen(kProbeB.c_str(), RTLD_NOW);
  ASSERT_NE(loaded, nullptr);
  HMODULE module = px::LoadLibraryA("tmxprobe.dll");
  EXPECT_EQ(module, loaded);
  EXPECT_EQ(Answer(module), 2);
  EXPECT_EQ(FileOf(module), WindowsPath(kProbeB));
  EXPECT_EQ(px::FreeLibrary(module), 1);
  EXPECT_EQ(Answer(module), -1) << "no longer a module of LoadLibraryA";
  dlclose(loaded);
  module = px::LoadLibraryA("tmxprobe.dll");
  EXPECT_EQ(Answer(module), 1) << "unloaded: the module path again";
  EXPECT_EQ(px::FreeLibrary(module), 1);
}

// A file named libNAME.so.<version> is NAME's; libNAMEx.so and libNAME.sox are not.
TEST(ModuleFiles, ALoadedModuleWithAVersionedName) {
  const std::string folder = systest::NewFolder();
  const struct {
    const char* file;
    bool matches;
  } cases[] = {
      {"libtmxcopy.so.0", true}, {"libtmxcopy.so.1.2.3", true}, {"libtmxcopy.so", true},
      {"libtmxcopyx.so", false}, {"libtmxcopy.sox", false},     {"libtmxcop.so", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = folder + "/" + c.file;
    ASSERT_TRUE(fs::copy_file(kProbeA, path));
    void* loaded = dlopen(path.c_str(), RTLD_NOW);
    ASSERT_NE(loaded, nullptr);
    px::SetLastError(0);
    HMODULE module = px::LoadLibraryA("tmxcopy.dll");
    EXPECT_EQ(module, c.matches ? loaded : nullptr);
    if (module != nullptr) {
      EXPECT_EQ(FileOf(module), WindowsPath(path));
      EXPECT_EQ(px::FreeLibrary(module), 1);
    } else {
      EXPECT_EQ(px::GetLastError(), ERROR_MOD_NOT_FOUND);
    }
    dlclose(loaded);
  }
}

// The polling thread's LoadLibraryA("tulmex.dll") finds the libtulmex.so.0 of its client, which
// lies on no search path: in a process of its own, as a client that links the library.
TEST(ModuleFiles, TheLibraryFindsItselfLoaded) {
  systest::TempFolder root;
  systest::FilesChild child({{"TULMEX_ROOT", root.path()}});
  EXPECT_EQ(child.Ask("load tulmex.dll"), "fail " + std::to_string(ERROR_MOD_NOT_FOUND))
      << "not loaded: nowhere to be found";
  EXPECT_EQ(child.Ask(std::string("dlopen ") + TULMEX_LIBRARY), "ok");
  EXPECT_EQ(child.Ask("load tulmex.dll"), "ok same " + WindowsPath(TULMEX_LIBRARY));
}

}  // namespace
