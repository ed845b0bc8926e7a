// The notes of the holders' board (core/port_holder_board.h) at each grant and release. The owner
// code outlives a process that ends without giving the port back; the board lets a person see who
// that was, whether it still runs, and release the port in its name.
#ifndef TULMEX_ARBITRATION_PORT_HOLDERS_H
#define TULMEX_ARBITRATION_PORT_HOLDERS_H

#include <cstdint>

#include "core/port_holder_board.h"

namespace tmx {

// Under the arbitration lock, after a grant of `code` in `family`; `was_free`: nobody held the
// port before it (owner none or the monitor's, no print acquire outstanding), so every earlier
// note is stale.
void NotePortGranted(uint8_t code, HolderFamily family, bool was_free);
// Under the arbitration lock, after an accepted release by `code`; `freed`: the release left the
// port free (no print acquire outstanding).
void NotePortReleased(uint8_t code, bool freed);

}  // namespace tmx

#endif  // TULMEX_ARBITRATION_PORT_HOLDERS_H
