// Fuzzes the POSIX layer's profile file calls on a real file with any text before them (long
// lines, no line ends, NUL bytes, huge sections, duplicate keys) and any write (profile_input.h;
// flags 8: no file at first, 16: the text repeated past the largest file the calls read, 32: the
// path written with '\'). Checks: a read never writes past its buffer and gives the value or the
// default; a write that succeeds leaves exactly the text the profile rules make, after which its
// value reads back as written; a write that fails leaves the file as it was; no temporary file is
// left behind.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "platform/posix/posix.h"
#include "platform/profile_text.h"
#include "profile_input.h"

namespace {

using tmx::BOOL;
using tmx::DWORD;

constexpr size_t kLargestRead = size_t{1} << 20;  // what the calls read at most

void Require(bool holds) {
  if (!holds) std::abort();
}

std::string g_folder;

std::optional<std::string> FileText(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char chunk[65536];
  ssize_t n;
  while ((n = read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
  close(fd);
  return text;
}

void PutFile(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  Require(fd >= 0);
  Require(write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()));
  close(fd);
}

// The names in the folder other than the profile file.
int OtherFiles() {
  DIR* dir = opendir(g_folder.c_str());
  Require(dir != nullptr);
  int others = 0;
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != ".." && name != "scanopt.ini") ++others;
  }
  closedir(dir);
  return others;
}

// What a read of section/key gives from `text`, cut to a buffer of `size` bytes.
std::string Expected(const std::optional<std::string>& text, const char* section, const char* key,
                     const char* fallback, size_t size) {
  std::string value = fallback;
  std::string found;
  if (text && section != nullptr && key != nullptr && text->size() <= kLargestRead &&
      tmx::profile::Lookup(*text, section, key, &found))
    value = found;
  value = value.substr(0, value.find('\0'));
  return value.substr(0, size - 1);
}

void CheckRead(const std::string& path, const std::optional<std::string>& text, const char* section,
               const char* key, size_t size) {
  // A buffer of exactly `size` bytes: a byte written past it is seen by the address sanitizer.
  const std::unique_ptr<char[]> out(new char[size]);
  std::memset(out.get(), 'x', size);
  const DWORD n = tmx::posix::GetPrivateProfileStringA(section, key, "dflt", out.get(),
                                                       static_cast<DWORD>(size), path.c_str());
  Require(n < size && out[n] == '\0' && std::strlen(out.get()) == n);
  Require(std::string(out.get(), n) == Expected(text, section, key, "dflt", size));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  const char* tmp = std::getenv("TMPDIR");
  if (base == "/tmp" && tmp != nullptr && *tmp != '\0') base = tmp;
  std::string pattern = base + "/tulmex-profile-fuzz-XXXXXX";
  Require(mkdtemp(pattern.data()) != nullptr);
  g_folder = pattern;
  std::atexit([] {
    unlink((g_folder + "/scanopt.ini").c_str());
    rmdir(g_folder.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ProfileWrite w;
  if (!fuzz::SplitProfileInput(data, size, &w)) return 0;
  const std::string path = g_folder + "/scanopt.ini";
  unlink(path.c_str());
  std::optional<std::string> before;
  if ((w.flags & 8) == 0) {
    std::string text = w.text;
    if ((w.flags & 16) != 0 && !text.empty())
      while (text.size() <= kLargestRead) text += text;
    PutFile(path, text);
    before = text;
  }
  std::string given = path;
  if ((w.flags & 32) != 0)
    for (char& c : given)
      if (c == '/') c = '\\';

  const size_t read_size = 1 + (w.flags >> 6) * (w.value.size() + 3);
  CheckRead(given, before, w.Section(), w.Key(), read_size);

  std::string made;
  const bool makes =
      w.Section() != nullptr && (!before || before->size() <= kLargestRead) &&
      tmx::profile::Update(before.value_or(""), w.Section(), w.Key(), w.Value(), &made) &&
      made.size() <= kLargestRead;
  tmx::posix::SetLastError(0);
  const BOOL wrote =
      tmx::posix::WritePrivateProfileStringA(w.Section(), w.Key(), w.Value(), given.c_str());
  const std::optional<std::string> after = FileText(path);
  Require(OtherFiles() == 0);
  if (wrote == 0) {
    Require(!makes && tmx::posix::GetLastError() != 0);
    Require(after == before);
    return 0;
  }
  Require(makes);
  // Nothing to change makes no file.
  Require(after ? *after == made : made.empty() && !before);
  if (w.Key() != nullptr && w.Value() != nullptr) {
    const std::string value = fuzz::ReadBack(w.value);
    const std::unique_ptr<char[]> out(new char[value.size() + 1]);
    const DWORD n =
        tmx::posix::GetPrivateProfileStringA(w.Section(), w.Key(), "dflt", out.get(),
                                             static_cast<DWORD>(value.size() + 1), given.c_str());
    Require(std::string(out.get(), n) == value);
  }
  return 0;
}
