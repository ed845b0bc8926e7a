#include "core/shared_state.h"

namespace tmx {
namespace {

// The record with its load values. On Windows this is the shared section itself; elsewhere it is
// the image from which the platform fills the shared copy.
MonitorShared s_image TMX_SHARED_SECTION;

ProcessState s_proc;

struct Opened {
  MonitorShared* record;
  bool shared;
};

Opened OpenShared() {
  void* record = Sys().SharedRecordOpen(&s_image, sizeof s_image);
  if (record == nullptr) return {&s_image, false};
  return {static_cast<MonitorShared*>(record), true};
}

const Opened& TheRecord() {
  static const Opened opened = OpenShared();
  return opened;
}

}  // namespace

MonitorShared& Shared() { return *TheRecord().record; }

ProcessState& Proc() { return s_proc; }

bool RecordShared() { return TheRecord().shared; }

void SharedAttach() { (void)Shared(); }

}  // namespace tmx
