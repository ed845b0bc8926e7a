#include "devhost/driver_start.h"

#include "devhost/runtime_folder.h"

namespace tmx::devhost {

void KnowNoOwnerIfFolderIdle(ContentionDriver& driver, const std::string& root) {
  if (SharedRecordIdle(root)) driver.KnowNoOwnerIfForgotten();
}

}  // namespace tmx::devhost
