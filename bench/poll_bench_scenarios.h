// What the poll cycle benchmark's processes agree on: the device's ids, the machine states the
// cycles run against, and the control connection to the machine's process.
//
// Three processes take part: the machine's process (bench/poll_bench_host.h) serves the simulated
// machine, a tracing relay, the raw replay server and the alert window; the trace client runs
// cycles through the relay once, so that the requests each cycle makes are known; the benchmark
// process runs the cycles and the polling thread being measured.
#ifndef TULMEX_BENCH_POLL_BENCH_SCENARIOS_H
#define TULMEX_BENCH_POLL_BENCH_SCENARIOS_H

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

constexpr uint16_t kVendorId = 0x7A11, kProductId = 0x0300;
// The product id of a device that the machine does not have on USB.
constexpr uint16_t kAbsentProductId = 0x0399;
constexpr const char* kMatch = "MDL:BENCH";
constexpr const char* kDriverPath = "\\\\.\\TMXPOLLBENCH";
constexpr const char* kQuendalService = "Quendal";

// The socket of the machine's process's control connection, and of its raw replay server, under
// the runtime folder.
constexpr const char* kControlSocket = "bench-control";
constexpr const char* kRawSocket = "bench-raw";

// The machine states that the cycles run against.
enum class Scenario {
  kUsbPresent,      // class 5; the device on USB, found by the resolver
  kAbsent,          // class 5; no device on USB and none on the parallel port
  kParallelDevmon,  // class 4; the parallel device ID carries a DEVMON status
  kParallelStatus,  // class 4; the status comes from a status read of the port
};
constexpr Scenario kScenarios[] = {Scenario::kUsbPresent, Scenario::kAbsent,
                                   Scenario::kParallelDevmon, Scenario::kParallelStatus};

const char* ScenarioName(Scenario scenario);
bool ScenarioByName(const std::string& name, Scenario* scenario);
// The platform class the cycle runs for (OSCLASS_NT5PLUS or OSCLASS_NT4).
int32_t ScenarioClass(Scenario scenario);
// The product id that the status host passes to DeviceCheck.
uint16_t ScenarioProductId(Scenario scenario);

// One request of a traced cycle and the answer the host gave, both whole frames (size field
// included). `slot` 0 is the library's own connection to the host, made before the cycle; slots
// 1, 2, ... are connections made during the cycle, in the order they were made.
struct Exchange {
  uint32_t slot = 0;
  std::vector<uint8_t> request, answer;
};

std::string Hex(const std::vector<uint8_t>& bytes);
bool FromHex(const std::string& text, std::vector<uint8_t>* bytes);

// A line-based connection to the machine's process: one command line, one answer line "ok ..." or
// "error ...", and for some commands lines that follow.
class ControlLink {
 public:
  ControlLink() = default;
  ~ControlLink();
  ControlLink(const ControlLink&) = delete;
  ControlLink& operator=(const ControlLink&) = delete;

  bool Connect(const std::string& root);
  // Sends `command` and returns its answer line; "error lost" when the connection ended.
  std::string Command(const std::string& command);
  // The next line that the machine's process sent; false at the end of the connection.
  bool ReadLine(std::string* line);

 private:
  int fd_ = -1;
  std::string in_;
};

// The exchanges that the trace of a scenario's cycle holds, from the machine's process. False
// with *error when there is no trace.
bool FetchExchanges(ControlLink& link, Scenario scenario, std::vector<Exchange>* exchanges,
                    std::string* error);

}  // namespace bench

#endif  // TULMEX_BENCH_POLL_BENCH_SCENARIOS_H
