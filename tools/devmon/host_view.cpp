#include "host_view.h"

#include <unistd.h>

#include <cstring>
#include <functional>

#include "commands.h"
#include "core/port_holder_board.h"
#include "core/shared_state.h"
#include "devhost/contention_driver.h"
#include "devmon.h"
#include "platform/posix/port_holders.h"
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

// The command that gives the port back in the holder's name (a print holder's once per
// outstanding print acquire).
std::string ReleaseCommand(uint8_t owner, bool light_weight, int32_t print_acquires) {
  std::string command = std::string("devmon port ") + (light_weight ? "release16 " : "release ") +
                        std::to_string(owner);
  if (!light_weight && (owner == OWNER_PRINT || owner == OWNER_PRINT_ALIAS) && print_acquires > 1)
    command += " (" + std::to_string(print_acquires) + " times, once per print acquire)";
  return command;
}

// The board's holders that still hold the port: those of the record's owner or of the
// contention driver's (which outlives every process that had the library loaded), and print
// holders while print acquires are outstanding. Notes of an owner since freed are left out.
void LookAtHolders(PortLook* look) {
  uint8_t driver_owner = OWNER_NONE;
  if (!look->driver_known || !ParseOwner(look->driver_owner, &driver_owner))
    driver_owner = OWNER_NONE;
  tmx::PortHolderBoard board{};
  unsigned char bytes[tmx::kPortHolderBoardSize];
  if (!tmx::posix::ReadPortHolderBoard(tulmex_runtime_folder(), bytes, &look->holders_error))
    return;
  std::memcpy(&board, bytes, sizeof board);
  if (board.layout != tmx::kPortHolderLayout) return;
  for (const tmx::PortHolder& h : board.holders) {
    const bool print = h.owner == OWNER_PRINT || h.owner == OWNER_PRINT_ALIAS;
    if (h.pid == 0 || h.owner == OWNER_NONE || h.owner == OWNER_MONITOR) continue;
    if (h.owner != look->owner && h.owner != driver_owner && !(print && look->print_acquires > 0))
      continue;
    HolderLook holder;
    holder.pid = static_cast<long>(h.pid);
    holder.command.assign(h.name, strnlen(h.name, sizeof h.name));
    holder.owner = h.owner;
    holder.light_weight = h.family == tmx::kHolderLightWeight;
    holder.acquires = h.acquires;
    // FILETIME: 100 ns units since 1601.
    constexpr uint64_t kUnixEpoch = 116444736000000000ULL;
    const uint64_t unix_units = h.since > kUnixEpoch ? h.since - kUnixEpoch : 0;
    holder.since = IsoTimeTextAt(static_cast<time_t>(unix_units / 10000000),
                                 static_cast<int>(unix_units / 10000 % 1000));
    uint64_t start = 0;
    std::string command;
    const bool exists = tmx::posix::ReadProcessStat(holder.pid, &start, &command);
    holder.running = exists && start == h.start_time;
    holder.pid_reused = exists && !holder.running;
    holder.release = ReleaseCommand(h.owner, holder.light_weight, look->print_acquires);
    look->holders.push_back(holder);
  }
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
  if (look.record_known) LookAtHolders(&look);
  return look;
}

std::string HolderText(const HolderLook& holder) {
  std::string text = "pid " + std::to_string(holder.pid) + " (" + EscapedText(holder.command) +
                     ") took " + OwnerText(holder.owner);
  if (holder.light_weight) text += " with PortAcquire16";
  if (holder.acquires > 1) text += " " + std::to_string(holder.acquires) + " times";
  text += " at " + holder.since;
  if (holder.running) return text + " and still runs";
  text += " and is gone";
  if (holder.pid_reused) text += ": pid " + std::to_string(holder.pid) + " is now another process";
  return text;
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
