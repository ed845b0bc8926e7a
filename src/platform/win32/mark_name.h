// The names of the marks' mutexes on Windows.
#ifndef TULMEX_PLATFORM_WIN32_MARK_NAME_H
#define TULMEX_PLATFORM_WIN32_MARK_NAME_H

#include <string>

#include "platform/platform.h"

namespace tmx::win32 {

// The name of the mark's mutex, without its namespace: "tulmex.mark.TAG.N", where TAG belongs to
// the shared record whose flags the marks guard. Every process that shares the record gets the
// same names; two copies of the DLL (two folders, two shared sections, two records) get names of
// their own, so that neither takes the other's polling threads for its own.
std::string MarkName(DWORD mark);

}  // namespace tmx::win32

#endif  // TULMEX_PLATFORM_WIN32_MARK_NAME_H
