#include "error_text.h"

#include <cerrno>
#include <cstring>

#include "core/error_table.h"
#include "tulmex/tulmex.h"

namespace devmon {

std::string ErrorText(uint32_t code) {
  const tmx::ErrorEntry* entry = tmx::FindError(code);
  if (entry == nullptr) return std::to_string(code) + " (not a code of this system)";
  return std::to_string(code) + " " + entry->name + ": " + entry->meaning;
}

std::string ErrorName(uint32_t code) {
  const tmx::ErrorEntry* entry = tmx::FindError(code);
  return entry == nullptr ? std::string() : entry->name;
}

std::string LastErrorText() {
  const uint32_t code = tulmex_last_error();
  // A failure that set no code (a device that does not answer the match, say) reads as just that,
  // not as "no error".
  return code == 0 ? "the library left no code for this failure" : ErrorText(code);
}

std::string SystemErrorText(int error) {
  const char* name = strerrorname_np(error);
  std::string text = std::string(name != nullptr ? name : std::to_string(error).c_str()) + " (" +
                     std::strerror(error) + ")";
  if (error == EMFILE) text += ": raise this process's limit of open files (ulimit -n)";
  if (error == ENFILE) text += ": the system has no file left; end what holds them";
  if (error == ENOMEM || error == ENOBUFS) text += ": the system has no memory left for it";
  return text;
}

}  // namespace devmon
