// The system's error codes as entries to look up: for a code, its Windows name and what it means
// to a user. Header-only, so that the tools and tests that use the library through its exports
// have it too.
#ifndef TULMEX_CORE_ERROR_TABLE_H
#define TULMEX_CORE_ERROR_TABLE_H

#include <cstdint>

#include "tulmex/tulmex_errors.h"

namespace tmx {

struct ErrorEntry {
  uint32_t code;
  const char* name;     // the Windows name: "ERROR_SEM_TIMEOUT"
  const char* meaning;  // one line in plain words
};

#define TMX_ERROR_ENTRY(name, code, meaning) ErrorEntry{code, #name, meaning},
inline constexpr ErrorEntry kErrorTable[] = {TULMEX_ERRORS(TMX_ERROR_ENTRY)};
#undef TMX_ERROR_ENTRY

// The entry of `code`; null for a code the table does not hold.
constexpr const ErrorEntry* FindError(uint32_t code) {
  for (const ErrorEntry& entry : kErrorTable)
    if (entry.code == code) return &entry;
  return nullptr;
}

}  // namespace tmx

#endif  // TULMEX_CORE_ERROR_TABLE_H
