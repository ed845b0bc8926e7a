#include "host_view.h"

#include <unistd.h>

#include <functional>

#include "commands.h"
#include "core/shared_state.h"
#include "devhost/contention_driver.h"
#include "devmon.h"
#include "platform/posix/shared_record.h"

namespace devmon {

using tmx::devhost::ListedDevice;
using tmx::devhost::Transport;

const char* TransportName(Transport transport) {
  switch (transport) {
    case Transport::kUsbPipes:
      return "usb-pipes";
    case Transport::kStillImage:
      return "still-image";
    case Transport::kParallel:
      return "parallel";
  }
  return "unknown";
}

bool Matches(const ListedDevice& device, const DeviceTarget& target) {
  const bool holds_match = device.device_id.find(target.match) != std::string::npos;
  if (device.transport == Transport::kParallel) return !target.usb_only && holds_match;
  const bool ids = device.vendor_id == (target.vendor_id & 0xFFFF) &&
                   device.product_id == (target.product_id & 0xFFFF);
  // A still-image device is found by its ids alone.
  return ids && (device.transport == Transport::kStillImage || holds_match);
}

void WriteDevice(JsonWriter* json, const ListedDevice& device) {
  const bool usb = device.transport != Transport::kParallel;
  json->BeginObject().Key("transport").Text(TransportName(device.transport));
  json->Key("vendor_id");
  usb ? json->Number(device.vendor_id) : json->Null();
  json->Key("product_id");
  usb ? json->Number(device.product_id) : json->Null();
  json->Key("id");
  if (usb) {
    const uint8_t ids[] = {
        static_cast<uint8_t>(device.vendor_id >> 8), static_cast<uint8_t>(device.vendor_id),
        static_cast<uint8_t>(device.product_id >> 8), static_cast<uint8_t>(device.product_id)};
    json->Text(HexDigits(ids, 2, '\0', false) + ":" + HexDigits(ids + 2, 2, '\0', false));
  } else {
    json->Null();
  }
  json->Key("path").Text(device.path).Key("device_id").Bytes(device.device_id).EndObject();
}

bool PortLook::Held() const {
  return (owner != OWNER_NONE && owner != OWNER_MONITOR) || print_acquires > 0 ||
         (!driver_owner.empty() && driver_owner != tmx::devhost::kNoOwner);
}

namespace {

// Looks at the record of this process's runtime folder; `record` is null when there is none yet.
bool LookAtRecord(const std::function<void(const tmx::posix::SharedRecordLook& look,
                                           const tmx::MonitorShared* record)>& use,
                  std::string* error) {
  return tmx::posix::LookAtSharedRecord(
      tulmex_runtime_folder(), sizeof(tmx::MonitorShared),
      [&](const tmx::posix::SharedRecordLook& look) {
        use(look, static_cast<const tmx::MonitorShared*>(look.record));
      },
      error);
}

}  // namespace

PortLook LookAtPort() {
  PortLook look;
  look.record_known = LookAtRecord(
      [&](const tmx::posix::SharedRecordLook&, const tmx::MonitorShared* s) {
        if (s == nullptr) return;
        look.owner = s->m_portex;
        look.print_acquires = s->m_aquirecount;
      },
      &look.record_error);
  look.driver_in_use = ContentionDriverInUse();
  if (look.driver_in_use)
    look.driver_known = AskDriverOwner(&look.driver_owner, &look.driver_error);
  return look;
}

namespace {

// One field of the record of this process's runtime folder; `missing` when it cannot be read.
template <typename T>
T RecordField(T missing, T (*field)(const tmx::MonitorShared&)) {
  T value = missing;
  std::string error;
  LookAtRecord(
      [&](const tmx::posix::SharedRecordLook&, const tmx::MonitorShared* s) {
        if (s != nullptr) value = field(*s);
      },
      &error);
  return value;
}

}  // namespace

uint32_t CurrentConnectionMode() {
  return RecordField<uint32_t>(
      CONN_NONE, [](const tmx::MonitorShared& s) { return static_cast<uint32_t>(s.m_connmode); });
}

uint32_t PollInterval() {
  return RecordField<uint32_t>(
      1000, [](const tmx::MonitorShared& s) -> uint32_t { return s.m_pollinterval; });
}

int32_t ThreadRunFlag() {
  return RecordField<int32_t>(-1,
                              [](const tmx::MonitorShared& s) -> int32_t { return s.m_threadrun; });
}

long OtherLibraryUsers() {
  long others = -1;
  std::string error;
  LookAtRecord(
      [&](const tmx::posix::SharedRecordLook& look, const tmx::MonitorShared*) {
        if (!look.users_known) return;
        others = 0;
        for (const long pid : look.users)
          if (pid != static_cast<long>(getpid())) ++others;
      },
      &error);
  return others;
}

}  // namespace devmon
