// What the demo and its client processes write to each other: byte strings, the clock both read,
// and the KEY=VALUE results of an answer.
#ifndef TULMEX_TOOLS_DEVMON_DEMO_TEXT_H
#define TULMEX_TOOLS_DEVMON_DEMO_TEXT_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace devmon {

// Microseconds of CLOCK_MONOTONIC: the same clock in every process of the machine, fine enough
// to order what one process did before another saw it.
long long DemoMonotonicUs();

// "1b2a00"; "-" for no byte.
std::string DemoHex(const uint8_t* bytes, size_t size);
// "1B 2A 00"; "(none)" for no byte.
std::string DemoSpacedHex(const uint8_t* bytes, size_t size);
// The bytes of DemoHex's text; false for anything else.
bool DemoFromHex(const std::string& text, std::vector<uint8_t>* bytes);

// The KEY=VALUE words of a line; other words are left out.
std::map<std::string, std::string> DemoValues(const std::string& line);

}  // namespace devmon

#endif  // TULMEX_TOOLS_DEVMON_DEMO_TEXT_H
