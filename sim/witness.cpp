#include "sim/witness.h"

#include <chrono>
#include <cstring>

#include "devhost/contention_driver.h"

namespace tmx::sim {

void Witness::DriverRequest(DWORD code, const uint8_t* in, DWORD in_size) {
  if (code != devhost::kIoctlPortOwner || in == nullptr || in_size == 0) return;
  const auto* text = reinterpret_cast<const char*>(in);
  if (std::string(text, strnlen(text, in_size)) != "AA") return;
  // Taken before the driver answers: every process that sees the answer sees a later time.
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t seen = clock_->last_query_ns.load();
  while (now > seen && !clock_->last_query_ns.compare_exchange_weak(seen, now)) {
  }
  ++clock_->queries;
}

std::string Witness::Report() const {
  return "queries " + std::to_string(clock_->queries.load()) + " last " +
         std::to_string(clock_->last_query_ns.load());
}

}  // namespace tmx::sim
