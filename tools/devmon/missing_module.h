// devmon's note that the library has no resolver module to load ("morlept.dll"), for every
// command that needs it to reach the device over USB.
#ifndef TULMEX_TOOLS_DEVMON_MISSING_MODULE_H
#define TULMEX_TOOLS_DEVMON_MISSING_MODULE_H

#include <string>

namespace devmon {

// When the library's module search (the same folders, in the same order) finds no resolver
// module, writes one line on stderr for `command`: the module, where it was looked for, and what
// to do. True when it wrote the line.
bool SayIfResolverMissing(const std::string& command);

}  // namespace devmon

#endif  // TULMEX_TOOLS_DEVMON_MISSING_MODULE_H
