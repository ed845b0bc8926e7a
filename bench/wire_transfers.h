// The bulk transfers the testbed's emulated USB device saw, read from its event log over the
// control channel, so that the USB bench can show that a baseline makes the same transfers on the
// wire as the library's calls make through the host.
#ifndef TULMEX_BENCH_WIRE_TRANSFERS_H
#define TULMEX_BENCH_WIRE_TRANSFERS_H

#include <string>
#include <vector>

namespace bench {

// The bulk transfers since the last call (or the testbed's start), oldest first, as
// "out 04 4096" or "in 85 4096" (direction, endpoint, bytes), and the log cleared for the next
// call. False with *error when the testbed does not answer or its log held too many lines to be
// whole.
bool TakeWireTransfers(const std::string& control, std::vector<std::string>* transfers,
                       std::string* error);

// "" when both saw the same transfers, else where they first differ.
std::string CompareTransfers(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace bench

#endif  // TULMEX_BENCH_WIRE_TRANSFERS_H
