// The module's entry hook: in a 32-bit process on 64-bit Windows it makes sure the port
// contention driver runs. It does the same for every notification it gets.
#include "core/entry.h"

#include "core/driver_services.h"
#include "core/shared_state.h"
#include "platform/platform.h"
#include "tulmex/tulmex.h"

void tmx::OnLoaderNotification() {
  if (Is64BitSupport() != 0) InstallPortDriver();
}

#if defined(_WIN32)

// Called for process attach and detach and for thread attach and detach alike (the thread
// notifications are left on); a process attach always succeeds.
extern "C" tmx::BOOL TMX_WINAPI DllMain(tmx::HANDLE /*instance*/, tmx::DWORD /*reason*/,
                                        void* /*reserved*/) {
  tmx::OnLoaderNotification();
  return 1;
}

#else

// POSIX has no loader notifications for threads: the hook runs at process attach and detach
// only. Making the shared record at attach counts this process as one of its users from the
// moment it loads the library.
__attribute__((constructor)) static void TulmexProcessAttach() {
  tmx::SharedAttach();
  tmx::OnLoaderNotification();
}

__attribute__((destructor)) static void TulmexProcessDetach() { tmx::OnLoaderNotification(); }

#endif
