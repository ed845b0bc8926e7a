// Threads of the library: detached std::threads.
#include <new>
#include <system_error>
#include <thread>

#include "platform/posix/posix.h"

namespace tmx::posix {

BOOL StartThread(void (*entry)()) {
  if (entry == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  try {
    std::thread(entry).detach();
    return 1;
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return 0;
}

// libtulmex.so is linked -z nodelete: its code stays mapped after the last FreeLibrary, so the
// calling thread may return through it.
void FreeLibraryAndExitThread(HMODULE module, DWORD /*exit_code*/) { FreeLibrary(module); }

}  // namespace tmx::posix
