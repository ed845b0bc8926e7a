#include "arbitration/port_holders.h"

#include <cstring>

#include "arbitration/contention_channel.h"
#include "tulmex/tulmex.h"

namespace tmx {
namespace {

// The board, or null when there is none; the caller's last-error code stays as it was either way,
// so that a board that cannot be had changes nothing a caller sees.
PortHolderBoard* Board() {
  const DWORD kept = Sys().GetLastError();
  auto* board = static_cast<PortHolderBoard*>(Sys().PortHolderBoard());
  if (board == nullptr) {
    Sys().SetLastError(kept);
    return nullptr;
  }
  if (board->layout != kPortHolderLayout) {
    std::memset(board, 0, sizeof *board);
    board->layout = kPortHolderLayout;
  }
  return board;
}

uint64_t Now() {
  FILETIME t{};
  Sys().GetSystemTimeAsFileTime(&t);
  return uint64_t{t.dwHighDateTime} << 32 | t.dwLowDateTime;
}

}  // namespace

void NotePortGranted(uint8_t code, HolderFamily family, bool was_free) {
  // These codes leave the port looking free: nobody is to be named as its holder.
  if (code == OWNER_NONE || code == OWNER_MONITOR) return;
  PortHolderBoard* board = Board();
  if (board == nullptr) return;
  PROCESS_IDENTITY me{};
  Sys().GetProcessIdentity(&me);
  PortHolder* mine = nullptr;
  PortHolder* free_slot = nullptr;
  PortHolder* oldest = &board->holders[0];
  for (PortHolder& h : board->holders) {
    // A grant of another code means its holder no longer holds the port.
    // Only slots in use are written: the board is shared memory every grant passes through.
    if (h.pid != 0 && (was_free || h.owner != code)) h = PortHolder{};
    if (h.pid == 0) {
      if (free_slot == nullptr) free_slot = &h;
    } else if (h.pid == me.pid && h.start_time == me.start_time && h.family == family) {
      mine = &h;
    } else if (h.since < oldest->since) {
      oldest = &h;
    }
  }
  if (mine != nullptr) {
    if (mine->acquires < UINT16_MAX) ++mine->acquires;
    return;
  }
  PortHolder* slot = free_slot != nullptr ? free_slot : oldest;
  *slot = PortHolder{};
  slot->pid = me.pid;
  slot->owner = code;
  slot->family = family;
  slot->acquires = 1;
  slot->start_time = me.start_time;
  slot->since = Now();
  std::memcpy(slot->name, me.name, sizeof slot->name - 1);
}

void NotePortReleased(uint8_t code, bool freed) {
  PortHolderBoard* board = Board();
  if (board == nullptr) return;
  if (freed) {
    for (PortHolder& h : board->holders)
      if (h.pid != 0) h = PortHolder{};
    return;
  }
  // Print acquires remain: a print release gives back one of them, the caller's own when it
  // holds one (else it releases in another's name: the first noted); any other code lets go of
  // its own notes.
  if (!IsPrintOwner(code)) {
    for (PortHolder& h : board->holders)
      if (h.owner == code) h = PortHolder{};
    return;
  }
  PROCESS_IDENTITY me{};
  Sys().GetProcessIdentity(&me);
  PortHolder* chosen = nullptr;
  for (PortHolder& h : board->holders) {
    if (h.pid == 0 || !IsPrintOwner(h.owner)) continue;
    if (h.pid == me.pid && h.start_time == me.start_time) {
      chosen = &h;
      break;
    }
    if (chosen == nullptr) chosen = &h;
  }
  if (chosen != nullptr && --chosen->acquires == 0) *chosen = PortHolder{};
}

}  // namespace tmx
