// One first load, in a process of its own: loads the module, calls its export once, unloads it,
// and prints how long that took, in nanoseconds, on stdout. Run by the first-load bench for each
// iteration, so that every load is the first of its process.
//
// It is a C++ program that uses the C++ runtime, as the library does: that runtime is loaded with
// the program, so a load measures the module's own cost, as it does in a C++ client.
//
// usage: tulmex_first_load_child MODULE EXPORT
// Exit status: 0 when the export was called and returned 1, 1 when the module or its export
// could not be had or the export returned something else, 2 on a usage error.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

long long Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 &&
      (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "--version") == 0)) {
    std::printf(
        "usage: tulmex_first_load_child MODULE EXPORT\n"
        "Loads MODULE, calls its EXPORT (int (void), which must return 1), unloads it and\n"
        "prints the nanoseconds that took. Exit status: 0 done, 1 the module or export\n"
        "failed, 2 usage error.\n");
    return 0;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: tulmex_first_load_child MODULE EXPORT (see --help)\n");
    return 2;
  }
  const long long start = Now();
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "tulmex_first_load_child: %s\n", dlerror());
    return 1;
  }
  auto call = reinterpret_cast<int (*)()>(dlsym(module, argv[2]));
  const int result = call != nullptr ? call() : 0;
  dlclose(module);
  const long long took = Now() - start;
  if (result != 1) {
    std::fprintf(stderr, "tulmex_first_load_child: %s of %s %s\n", argv[2], argv[1],
                 call == nullptr ? "is not exported" : "did not return 1");
    return 1;
  }
  const std::string line = std::to_string(took) + "\n";
  std::fputs(line.c_str(), stdout);
  return 0;
}
