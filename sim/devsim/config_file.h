// The simulator's --config file, checked line by line before the option parser reads it: the
// parser skips names it does not know and reports bad values without the line they stand on.
//
// The file holds one "name = value" a line, the name an option's long name without "--"; blank
// lines, lines starting with '#' or ';', and the section header "[default]" are allowed.
#ifndef TULMEX_SIM_DEVSIM_CONFIG_FILE_H
#define TULMEX_SIM_DEVSIM_CONFIG_FILE_H

#include <map>
#include <set>
#include <string>
#include <vector>

namespace tmx::sim {

// The path given with --config (as "--config PATH" or "--config=PATH"), or "" for none; the last
// one given when there are several.
std::string ConfigPathOf(const std::vector<std::string>& args);

// Checks every line of the file at `path` against the option names a file may give (`names`,
// without "--"). On success *lines maps each name given to the number of its first line. False
// with *error "PATH:LINE: REASON" (or "PATH: REASON" when the file cannot be read).
bool CheckConfigFile(const std::string& path, const std::set<std::string>& names,
                     std::map<std::string, int>* lines, std::string* error);

// An error of the option parser or of the options' own checks, told where its value came from:
// when it names an option ("--NAME") that the file gave and the command line did not, it is
// "PATH:LINE: ERROR"; else it is `error` as it is.
std::string PlaceError(const std::string& error, const std::string& path,
                       const std::map<std::string, int>& lines,
                       const std::vector<std::string>& args);

}  // namespace tmx::sim

#endif  // TULMEX_SIM_DEVSIM_CONFIG_FILE_H
