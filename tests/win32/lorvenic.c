/* lorvenic.dll, the product's companion module, for the quick-scan tests: the library only looks
 * for its file (its "Ombrisk.ini" lies beside it), so the module holds nothing. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reason;
  (void)reserved;
  return TRUE;
}
