// Port acquire, release and test: the full arbitration, with the print acquire count and, where
// it is in use, the port contention driver kept in step with the shared owner.
#include <atomic>
#include <string_view>

#include "arbitration/arbitration_lock.h"
#include "arbitration/contention_channel.h"
#include "arbitration/port_holders.h"
#include "core/debug_text.h"
#include "core/os_class.h"
#include "core/shared_state.h"
#include "tulmex/tulmex.h"

using namespace tmx;

namespace {

// Stores a field of the shared record under the arbitration lock. The lock orders the writers;
// a reader outside it (the polling thread) needs no more than a release store, which costs no
// fence, where a plain assignment is a full barrier.
template <typename T, typename V>
void Put(std::atomic<T>& field, V value) {
  field.store(static_cast<T>(value), std::memory_order_release);
}

// Refreshes m_portex from the driver; a failed query leaves it as it was. The reply is written
// among `texts` unless null.
void RefreshOwnerFromDriver(CallTexts* texts) {
  OwnerName reply;
  if (!QueryPortOwner(&reply)) return;
  if (texts != nullptr) texts->Text(reply.text);
  Put(Shared().m_portex, OwnerCodeFromName(reply.text));
}

}  // namespace

int32_t PortAcquire(uint32_t owner) {
  MonitorShared& s = Shared();
  // A process without the shared record cannot see who holds the port: it is never granted.
  if (!RecordShared()) return 0;
  const bool driver = PortDriverInUse();  // fixed for the life of the process
  ArbitrationLock lock(driver);
  if (!lock.Held()) return 0;
  CallTexts texts;
  Put(s.m_osclass, GetOsClass());
  uint8_t code = static_cast<uint8_t>(owner);
  if (code == OWNER_SCAN_ALIAS) code = OWNER_SCAN;
  if (code == OWNER_PRINT_ALIAS) code = OWNER_PRINT;

  if (driver) {
    texts.Text("VARNOD");
    RefreshOwnerFromDriver(&texts);
  }
  if (s.m_portex == OWNER_MONITOR) Put(s.m_portex, OWNER_NONE);

  if (IsPrintOwner(code)) {
    ++s.m_aquirecount;
  } else if (s.m_aquirecount > 0 || s.m_portex == OWNER_USEPT) {
    return 0;
  }
  if (texts.Wanted())
    WriteFormatted("[Device Monitor] m_;aquirecount = %d \n", {s.m_aquirecount.load()});

  const uint8_t current = s.m_portex;
  if (current != OWNER_NONE && current != code) {
    texts.Text("[Device Monitor] Port Aquire -> False\n");
    s.m_aquirecount = 0;  // clears a count left by a print client that never released
    return 0;
  }
  if (driver) SetPortOwner(OwnerNameFromCode(code));
  // This acquire's own count is in m_aquirecount already.
  const bool was_free = current == OWNER_NONE && s.m_aquirecount <= (IsPrintOwner(code) ? 1 : 0);
  Put(s.m_portex, code);
  Put(s.m_portfree, 0);
  NotePortGranted(code, kHolderFull, was_free);
  texts.Text("[Device Monitor] Port Aquire -> True\n");
  return 1;
}

int32_t PortRelease(uint32_t owner) {
  MonitorShared& s = Shared();
  const bool driver = PortDriverInUse();  // fixed for the life of the process
  ArbitrationLock lock(driver);
  if (!lock.Held()) return 0;
  uint8_t code = static_cast<uint8_t>(owner);
  if (CallTexts().Wanted())
    WriteFormatted("[Device Monitor] PortRelease Port x = %d m_portex = %d\n",
                   {static_cast<int32_t>(code), static_cast<int32_t>(s.m_portex.load())});
  // Only the scan alias is mapped; 1 stays 1 and counts as print below.
  if (code == OWNER_SCAN_ALIAS) code = OWNER_SCAN;

  if (driver) RefreshOwnerFromDriver(/*texts=*/nullptr);
  if (s.m_portex != code && s.m_aquirecount <= 0) return 0;

  if (IsPrintOwner(code) && s.m_aquirecount > 0) --s.m_aquirecount;
  Put(s.m_portex, s.m_alertwnd != nullptr && s.m_aquirecount <= 0 ? OWNER_MONITOR : OWNER_NONE);
  if (driver) SetPortOwner(s.m_aquirecount >= 1 ? "USEPT" : "NOT");
  Put(s.m_portfree, 1);
  NotePortReleased(code, s.m_aquirecount <= 0);
  return 1;
}

int32_t PortTest(void) {
  MonitorShared& s = Shared();
  const bool driver = PortDriverInUse();  // fixed for the life of the process
  ArbitrationLock lock(driver);
  if (!lock.Held()) return 0;  // the port cannot be known to be free
  if (!driver) return s.m_portfree;
  OwnerName reply;
  if (!QueryPortOwner(&reply)) return s.m_portfree;
  if (std::string_view(reply.text) == "NOT") return 1;
  if (OwnerCodeFromName(reply.text) != OWNER_NONE) return 0;
  return s.m_portfree;
}
