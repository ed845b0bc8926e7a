// The witness's clock file in the runtime folder (sim/witness.h), mapped by the simulator when
// the folder has one: the contention stress makes it before the simulator starts, so that a
// restarted simulator carries the clock on.
#ifndef TULMEX_SIM_DEVSIM_WITNESS_CLOCK_H
#define TULMEX_SIM_DEVSIM_WITNESS_CLOCK_H

#include <string>

#include "sim/witness.h"

namespace tmx::sim {

// The mapped clock of `root`, mapped for the life of the process; null when the folder has no
// such file, or what it has is not a regular file of this user of the clock's size (a link is
// not followed).
WitnessClock* MapWitnessClock(const std::string& root);

}  // namespace tmx::sim

#endif  // TULMEX_SIM_DEVSIM_WITNESS_CLOCK_H
