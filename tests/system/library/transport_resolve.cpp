// A process that uses the resolver module as the library does: for each call it loads the
// module (its path is the first argument), looks up "Control", calls it and releases the module.
// It runs the commands a test writes on its input, one a line, and answers each with one line:
//
//   control SIZE PID VID MATCH   Control into a buffer of 300 'x' bytes, with this size; MATCH
//                                "-" passes a null text     -> ok FOUND PATH | ok FOUND untouched
//   nullpath                     Control with a null buffer  -> ok FOUND
//   loop N                       N calls for 0300/7A11 "MDL:TX-300"
//                                                            -> ok FOUND_COUNT FDS_BEFORE FDS_AFTER
//
// PID and VID are hexadecimal. It writes "ready" once it runs; "exit" ends it.
#include <dirent.h>
#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

namespace {

using ControlFn = int32_t (*)(char* path, int32_t size, uint32_t product_id, uint32_t vendor_id,
                              const char* match_text);

const char* g_module = nullptr;

// One resolution: -1 when the module or its export cannot be had.
int32_t Resolve(char* path, int32_t size, uint32_t product_id, uint32_t vendor_id,
                const char* match) {
  void* module = dlopen(g_module, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return -1;
  auto control = reinterpret_cast<ControlFn>(dlsym(module, "Control"));
  const int32_t found = control != nullptr ? control(path, size, product_id, vendor_id, match) : -1;
  dlclose(module);
  return found;
}

int OpenDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int n = 0;
  while (readdir(dir) != nullptr) ++n;
  closedir(dir);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  g_module = argv[1];
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    std::ostringstream out;
    out << "ok";
    if (command == "exit") break;
    if (command == "control") {
      int32_t size = 0;
      uint32_t product_id = 0, vendor_id = 0;
      std::string match;
      in >> size >> std::hex >> product_id >> vendor_id >> match;
      char path[300];
      std::memset(path, 'x', sizeof path);
      const int32_t found =
          Resolve(path, size, product_id, vendor_id, match == "-" ? nullptr : match.c_str());
      const std::string text(path, strnlen(path, sizeof path));
      out << ' ' << found << ' ' << (text == std::string(sizeof path, 'x') ? "untouched" : text);
    } else if (command == "nullpath") {
      out << ' ' << Resolve(nullptr, 256, 0x0300, 0x7A11, "MDL:TX-300");
    } else if (command == "loop") {
      int n = 0;
      in >> n;
      const int before = OpenDescriptors();
      int found = 0;
      for (int i = 0; i < n; ++i) {
        char path[256];
        found += Resolve(path, sizeof path, 0x0300, 0x7A11, "MDL:TX-300") == 1 ? 1 : 0;
      }
      out << ' ' << found << ' ' << before << ' ' << OpenDescriptors();
    } else {
      out.str("error unknown command " + command);
    }
    std::cout << out.str() << std::endl;
  }
  return 0;
}
