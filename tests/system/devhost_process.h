// The child process, the simulator process and the temporary folder of tests/support under the
// names the hardware host tests include them by.
#ifndef TULMEX_TESTS_SYSTEM_DEVHOST_PROCESS_H
#define TULMEX_TESTS_SYSTEM_DEVHOST_PROCESS_H

#include "tests/support/child_process.h"
#include "tests/support/devsim_process.h"
#include "tests/support/temp_folder.h"

namespace systest {

using TempRoot = TempFolder;

}  // namespace systest

#endif  // TULMEX_TESTS_SYSTEM_DEVHOST_PROCESS_H
