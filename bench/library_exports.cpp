/*
 * Loads a shared library and looks up its exports by name into a table of typed function pointers.
 * The loader makes every lookup before it judges the result, so that one message names all the
 * missing exports together.
 */
#include "bench/library_exports.h"

#include <dlfcn.h>

namespace bench {
namespace {

template <typename Function>
bool Find(void* library, const char* name, Function* function, std::string* error) {
  *function = reinterpret_cast<Function>(dlsym(library, name));
  // The separator goes in only after a first name: with two missing, the text reads "DeviceOpen,
  // DeviceRead".
  if (*function == nullptr) *error += std::string(error->empty() ? "" : ", ") + name;
  return *function != nullptr;
}

}  // namespace

bool LoadLibraryExports(const char* path, LibraryExports* exports, std::string* error) {
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    // dlerror() clears its message when read, so it is called once and the result kept.
    const char* why = dlerror();
    *error = why != nullptr ? why : std::string(path) + " cannot be loaded";
    return false;
  }
  std::string missing;
  Find(library, "DeviceOpen", &exports->open, &missing);
  Find(library, "DeviceWrite", &exports->write, &missing);
  Find(library, "DeviceRead", &exports->read, &missing);
  Find(library, "DeviceClose", &exports->close, &missing);
  Find(library, "DeviceCheck", &exports->check, &missing);
  Find(library, "registerAlet", &exports->register_alert, &missing);
  Find(library, "unregisterAlet", &exports->unregister_alert, &missing);
  Find(library, "startThread", &exports->start_thread, &missing);
  Find(library, "stopThread", &exports->stop_thread, &missing);
  if (missing.empty()) return true;
  *error = std::string(path) + " lacks " + missing;
  return false;
}

}  // namespace bench
