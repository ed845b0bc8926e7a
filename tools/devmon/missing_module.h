// devmon's note that the library has no resolver module to load ("morlept.dll"), for every
// command that needs it to reach the device over USB, and the advice that mends it.
#ifndef TULMEX_TOOLS_DEVMON_MISSING_MODULE_H
#define TULMEX_TOOLS_DEVMON_MISSING_MODULE_H

#include <string>

namespace devmon {

// The resolver module as the library loads it.
constexpr const char* kResolverModule = "morlept.dll";

// What lets the library find the resolver module: from a build tree, TULMEX_MODULE_PATH set to
// the build's resolver folder; from an install, the module put into the install's module folder
// (which the library searches by itself).
std::string ResolverFix();

// When the library's module search (the same folders, in the same order) finds no resolver
// module, writes one line on stderr for `command`: the module, where it was looked for, and the
// fix. True when it wrote the line.
bool SayIfResolverMissing(const std::string& command);

}  // namespace devmon

#endif  // TULMEX_TOOLS_DEVMON_MISSING_MODULE_H
