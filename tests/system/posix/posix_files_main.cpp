// The main of the tests of the POSIX layer's files, registry, modules, marks, threads and posts:
// it gives the layer its settings and opens the shared record before any test runs. Started with
// --child, the program is a child process of these tests instead (posix_files.h).
#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/posix/posix.h"
#include "tests/system/posix/posix_files.h"

namespace {

namespace px = tmx::posix;
using tmx::BOOL;
using tmx::DWORD;

systest::TempFolder* g_root = nullptr;

std::string Result(BOOL ok) {
  return ok != 0 ? std::string("ok") : "fail " + std::to_string(px::GetLastError());
}

std::promise<void>* g_entry_ran = nullptr;
void Entry() { g_entry_ran->set_value(); }

std::string StartThreadAnswer() {
  std::promise<void> ran;
  g_entry_ran = &ran;
  if (px::StartThread(Entry) == 0) return Result(0);
  const bool done =
      ran.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  return done ? "ok ran" : "ok not-ran";
}

int ChildMain() {
  static unsigned char image[systest::kFilesRecordSize] = {};
  void* opened = nullptr;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command, argument;
    words >> command >> argument;
    const auto mark = static_cast<DWORD>(std::strtoul(argument.c_str(), nullptr, 10));
    std::string answer = "fail unknown command";
    if (command == "open") {
      answer = px::SharedRecordOpen(image, sizeof image) != nullptr ? "ok" : "fail";
    } else if (command == "take") {
      answer = Result(px::TryLockMark(mark));
    } else if (command == "drop") {
      px::UnlockMark(mark);
      answer = "ok";
    } else if (command == "thread-take") {
      std::thread([&] { answer = Result(px::TryLockMark(mark)); }).join();
    } else if (command == "start-thread") {
      answer = StartThreadAnswer();
    } else if (command == "dlopen") {
      opened = dlopen(argument.c_str(), RTLD_NOW);
      answer = opened != nullptr ? "ok" : std::string("fail ") + dlerror();
    } else if (command == "load") {
      void* module = px::LoadLibraryA(argument.c_str());
      char file[4096];
      const DWORD n = module != nullptr ? px::GetModuleFileNameA(module, file, sizeof file) : 0;
      answer = module == nullptr ? Result(0)
                                 : std::string("ok ") + (module == opened ? "same " : "other ") +
                                       std::string(file, n);
    }
    std::cout << answer << std::endl;
  }
  return 0;
}

// A stack limit of 1 TiB: the C library makes it the default stack size of new threads, which no
// machine can then give.
int HugeStackChild(char* program) {
  rlimit limit{};
  getrlimit(RLIMIT_STACK, &limit);
  limit.rlim_cur = rlim_t{1} << 40;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < limit.rlim_cur)
    limit.rlim_max = limit.rlim_cur;
  if (setrlimit(RLIMIT_STACK, &limit) != 0) return 2;
  char child[] = "--child";
  char* args[] = {program, child, nullptr};
  execv("/proc/self/exe", args);
  return 127;
}

}  // namespace

namespace systest {

const std::string& FilesRoot() { return g_root->path(); }

std::string NewFolder() {
  static std::atomic<int> count{0};
  const std::string folder = FilesRoot() + "/files-" + std::to_string(++count);
  return mkdir(folder.c_str(), 0777) == 0 ? folder : std::string();
}

FilesChild::FilesChild(const std::map<std::string, std::string>& settings, bool huge_stack) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  const std::string program = n > 0 ? std::string(self, static_cast<size_t>(n)) : "";
  child_.Start({program, huge_stack ? "--child-huge-stack" : "--child"}, Environment(settings));
}

}  // namespace systest

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--child") == 0) return ChildMain();
  if (argc >= 2 && std::strcmp(argv[1], "--child-huge-stack") == 0) return HugeStackChild(argv[0]);
  ::testing::InitGoogleTest(&argc, argv);
  g_root = new systest::TempFolder;
  setenv("TULMEX_ROOT", g_root->path().c_str(), 1);
  setenv("TULMEX_MODULE_PATH", TULMEX_PROBE_A ":" TULMEX_PROBE_B, 1);
  static unsigned char image[systest::kFilesRecordSize] = {};
  if (px::SharedRecordOpen(image, sizeof image) == nullptr) {
    std::cerr << "no shared record in " << g_root->path() << std::endl;
    return 1;
  }
  const int result = RUN_ALL_TESTS();
  delete g_root;
  return result;
}
