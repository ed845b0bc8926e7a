#include "core/shared_state.h"

namespace tmx {
namespace {

// The record with its load values. On Windows this is the shared section itself; elsewhere it is
// the image from which the platform fills the shared copy.
MonitorShared s_image TMX_SHARED_SECTION;

ProcessState s_proc;

MonitorShared* OpenShared() {
  void* record = Sys().SharedRecordOpen(&s_image, sizeof s_image);
  return record != nullptr ? static_cast<MonitorShared*>(record) : &s_image;
}

}  // namespace

MonitorShared& Shared() {
  static MonitorShared* const record = OpenShared();
  return *record;
}

ProcessState& Proc() { return s_proc; }

void SharedAttach() { (void)Shared(); }

}  // namespace tmx
