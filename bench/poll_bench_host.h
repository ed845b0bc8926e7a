// The machine's process of the poll cycle benchmark: the simulated machine served by a device host
// on the benchmark's runtime folder, a tracing relay to it on the trace client's folder, the raw
// replay server, and the alert window the status monitor posts to, drained and counted here. Its
// CPU is the simulator's, not the status host's: the benchmark process reports it apart.
//
// Commands on <runtime folder>/bench-control, one line each, answered "ok ..." or "error ...":
//   scenario NAME      puts the machine in that state; the replay server answers from its trace
//   trace-begin        starts tracing the relay's frames
//   trace-end NAME     keeps the exchanges since trace-begin as the trace of NAME -> ok COUNT
//   exchanges NAME     -> ok COUNT, then COUNT lines "SLOT REQUEST ANSWER" (frames in hexadecimal)
//   posts              the window's messages since last asked
//                      -> ok PRESENT ABSENT REPLY_1 REPLY_2 REPLY_3 OTHER
//   cpu                -> ok PROCESS_NS WINDOW_NS: this process's CPU, and that of the thread
//                      that drains the window (the status host's side of the posts)
//   unknown            -> ok COUNT: requests the replay server found in no trace
//   quit               ends the process
#ifndef TULMEX_BENCH_POLL_BENCH_HOST_H
#define TULMEX_BENCH_POLL_BENCH_HOST_H

#include <string>

namespace bench {

// Serves until told to quit, or until the process that started it ends; then ends the process.
// Writes "ready WINDOW\n" (the window's number, in hexadecimal) to `ready_fd` once every part
// serves, or "error TEXT\n".
[[noreturn]] void RunMachineProcess(const std::string& root, const std::string& trace_root,
                                    int ready_fd);

}  // namespace bench

#endif  // TULMEX_BENCH_POLL_BENCH_HOST_H
