// A module whose entry point starts the status monitor, as a client's own DLL may: startThread
// runs under the loader lock, where the thread it starts cannot run until the entry point has
// returned.
#include <windows.h>

#include "tulmex/tulmex.h"

BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD reason, LPVOID /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) startThread();
  return TRUE;
}
