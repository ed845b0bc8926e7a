// The last error and the error table for clients on Linux, where no GetLastError of the system
// reads the code the library left: the library keeps it per thread behind the platform's
// GetLastError.
#include "core/error_table.h"
#include "platform/platform.h"
#include "tulmex/tulmex.h"

namespace {

// The answer for a code the table does not hold: texts a caller can print as they are.
constexpr tmx::ErrorEntry kUnknownError = {0, TULMEX_UNKNOWN_ERROR_NAME,
                                           TULMEX_UNKNOWN_ERROR_MEANING};

const tmx::ErrorEntry& EntryOf(uint32_t code) {
  const tmx::ErrorEntry* entry = tmx::FindError(code);
  return entry != nullptr ? *entry : kUnknownError;
}

}  // namespace

uint32_t tulmex_last_error(void) { return tmx::Sys().GetLastError(); }

const char* tulmex_error_name(uint32_t code) { return EntryOf(code).name; }

const char* tulmex_error_meaning(uint32_t code) { return EntryOf(code).meaning; }
