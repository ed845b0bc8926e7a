// What the tests of the POSIX layer's files, registry, modules, marks, threads and posts share:
// the program's runtime folder (the layer reads TULMEX_ROOT once), fresh folders under it, and
// child processes of the program itself (posix_files_main.cpp), which take marks, start threads
// and load modules in a process of their own.
#ifndef TULMEX_TESTS_SYSTEM_POSIX_FILES_H
#define TULMEX_TESTS_SYSTEM_POSIX_FILES_H

#include <algorithm>
#include <cstddef>
#include <map>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace systest {

// The size of the shared record that the program and its children open.
constexpr size_t kFilesRecordSize = 256;

// The program's runtime folder; the program has the shared record open in it.
const std::string& FilesRoot();

// A new empty folder under the runtime folder, for one test.
std::string NewFolder();

// The path with '\' between folders, as the library writes paths.
inline std::string WindowsPath(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

// A child process of this program. It answers each command line with one line; "ok ..." or
// "fail <error code>":
//   open                 opens the shared record (SharedRecordOpen)
//   take N | drop N      TryLockMark(N) | UnlockMark(N) on its main thread
//   thread-take N        TryLockMark(N) on a new thread, which then ends without letting go
//   start-thread         StartThread, and whether the entry ran
//   dlopen PATH          dlopen of a module, as a client that links it has it loaded
//   load NAME            LoadLibraryA(NAME): "ok same|other <GetModuleFileNameA>", where same
//                        says that it is the module of the last dlopen
class FilesChild {
 public:
  // `settings`: the TULMEX_ settings of the child (none of the test's own pass). With
  // `huge_stack` the child runs with a stack limit so large that no thread can be given one.
  explicit FilesChild(const std::map<std::string, std::string>& settings, bool huge_stack = false);
  std::string Ask(const std::string& command) { return child_.Ask(command); }
  void Kill() { child_.Kill(); }

 private:
  Child child_;
};

}  // namespace systest

#endif  // TULMEX_TESTS_SYSTEM_POSIX_FILES_H
