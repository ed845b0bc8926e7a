#include "arbitration/port_holders.h"

#include <cstring>

#include "arbitration/contention_channel.h"
#include "tulmex/tulmex.h"

namespace tmx {
namespace {

// The board once had, with the platform's count of answers it was had under: its memory stays the
// same for the life of the process, so it is asked for once and not at every grant and release.
// Read and written under the arbitration lock.
PortHolderBoard* g_board = nullptr;
uint32_t g_board_count = 0;

// Board()'s way when the board is not known under the platform's present answers, or is not of
// this layout: asks for it, keeps the caller's last-error code when there is none, and claims a
// board of another layout for this one.
__attribute__((noinline)) PortHolderBoard* AskBoard() {
  const uint32_t count = SystemAnswersCount();
  if (g_board == nullptr || g_board_count != count) {
    const DWORD kept = Sys().GetLastError();
    g_board = static_cast<PortHolderBoard*>(Sys().PortHolderBoard());
    g_board_count = count;
    if (g_board == nullptr) {
      Sys().SetLastError(kept);
      return nullptr;
    }
  }
  if (g_board->layout != kPortHolderLayout) {
    std::memset(g_board, 0, sizeof *g_board);
    g_board->layout = kPortHolderLayout;
  }
  return g_board;
}

// The board, or null when there is none; the caller's last-error code stays as it was either way,
// so that a board that cannot be had changes nothing a caller sees.
inline PortHolderBoard* Board() {
  if (g_board != nullptr && g_board_count == SystemAnswersCount() &&
      g_board->layout == kPortHolderLayout)
    return g_board;
  return AskBoard();
}

uint64_t Now() {
  FILETIME t{};
  Sys().GetSystemTimeAsFileTime(&t);
  return uint64_t{t.dwHighDateTime} << 32 | t.dwLowDateTime;
}

// Only slots in use are written: the board is shared memory that every grant passes through.
void ClearSlotsInUse(PortHolderBoard* board) {
  for (PortHolder& h : board->holders)
    if (h.pid != 0) h = PortHolder{};
}

}  // namespace

void NotePortGranted(uint8_t code, HolderFamily family, bool was_free) {
  // These codes leave the port looking free: nobody is to be named as its holder.
  if (code == OWNER_NONE || code == OWNER_MONITOR) return;
  PortHolderBoard* board = Board();
  if (board == nullptr) return;
  PROCESS_IDENTITY me{};
  Sys().GetProcessIdentity(&me);
  PortHolder* slot = &board->holders[0];
  if (was_free) {
    // Every earlier note is stale: the first slot is this grant's.
    ClearSlotsInUse(board);
  } else {
    PortHolder* mine = nullptr;
    PortHolder* free_slot = nullptr;
    PortHolder* oldest = &board->holders[0];
    for (PortHolder& h : board->holders) {
      // A grant of another code means its holder no longer holds the port.
      if (h.pid != 0 && h.owner != code) h = PortHolder{};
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
    slot = free_slot != nullptr ? free_slot : oldest;
  }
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
    ClearSlotsInUse(board);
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
