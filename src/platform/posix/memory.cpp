// LocalAlloc and LocalFree over the C heap. Every block is fixed (its handle is its address).
#include <cstdint>
#include <cstdlib>

#include "platform/posix/posix.h"

namespace tmx::posix {

void* LocalAlloc(UINT flags, size_t bytes) {
  // No block can be larger than the largest object; such a size is refused before the heap sees
  // it. A block of 0 bytes is a valid block of its own, as on Windows.
  void* memory = nullptr;
  if (bytes <= static_cast<size_t>(PTRDIFF_MAX)) {
    const size_t size = bytes > 0 ? bytes : 1;
    memory = (flags & LMEM_ZEROINIT) != 0 ? std::calloc(1, size) : std::malloc(size);
  }
  if (memory == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return memory;
}

void* LocalFree(void* memory) {
  std::free(memory);
  return nullptr;
}

}  // namespace tmx::posix
