// Opens a device through the POSIX layer for second_user_test and prints the outcome:
// "CreateFileA ok" or "CreateFileA fail ERROR", after every note the layer wrote ("note: TEXT").
#include <cstdio>

#include "platform/posix/notes.h"
#include "platform/posix/posix.h"

namespace px = tmx::posix;

int main() {
  px::SetNoteWriter([](const char* text) { std::printf("note: %s", text); });
  const tmx::HANDLE device =
      px::CreateFileA("\\\\.\\VARNODC", tmx::GENERIC_READ | tmx::GENERIC_WRITE, 0, nullptr,
                      tmx::OPEN_EXISTING, 0, nullptr);
  if (device == tmx::INVALID_HANDLE_VALUE) {
    std::printf("CreateFileA fail %u\n", static_cast<unsigned>(px::GetLastError()));
  } else {
    std::printf("CreateFileA ok\n");
    px::CloseHandle(device);
  }
  return 0;
}
