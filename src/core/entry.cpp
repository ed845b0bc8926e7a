// The module's entry hook.
#include "core/shared_state.h"
#include "platform/platform.h"

#if defined(_WIN32)

// Called by the loader for process and thread attach and detach alike; a process attach always
// succeeds.
extern "C" tmx::BOOL TMX_WINAPI DllMain(tmx::HANDLE /*instance*/, tmx::DWORD /*reason*/,
                                        void* /*reserved*/) {
  return 1;
}

#else

// POSIX has no loader notifications for threads: the hook runs at process attach only. Making the
// shared record here counts this process as one of its users from the moment it loads the library.
__attribute__((constructor)) static void TulmexProcessAttach() { tmx::SharedAttach(); }

#endif
