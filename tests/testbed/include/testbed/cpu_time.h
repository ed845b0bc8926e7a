// CPU time of a process, all its threads, in nanoseconds, from /proc/PID/task/*/schedstat (the
// scheduler's own accounting, finer than the tick-based times of /proc/PID/stat).
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace hwtest {

// -1 when the process cannot be read.
int64_t CpuNanoseconds(pid_t pid);

}  // namespace hwtest
