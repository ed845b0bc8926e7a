// The shared record on Windows. The record lies in the DLL's section ".MYSEC", which carries the
// SHARED flag: the loader maps the same pages into every process that has the DLL loaded, and
// maps them afresh from the file, with their load values, when no process has. The image is
// therefore the shared record itself, and there is nothing to set up.
#include "platform/win32/win32.h"

namespace tmx::win32 {

void* SharedRecordOpen(void* image, size_t /*size*/) { return image; }

}  // namespace tmx::win32
