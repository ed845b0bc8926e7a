/*
 * Finds the option file on the command line, vets its lines and later adds file positions to error
 * messages. CheckConfigFile fills the map of names to line numbers that PlaceError reads, so it
 * has to run first. Values are not checked here.
 */
#include "sim/devsim/config_file.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace tmx::sim {
namespace {

// The '\r' matters for files with CRLF line ends, where getline may leave it on the text.
std::string Trim(const std::string& text) {
  const char* space = " \t\r";
  const size_t first = text.find_first_not_of(space);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

bool GivenOnCommandLine(const std::string& name, const std::vector<std::string>& args) {
  const std::string option = "--" + name;
  // The '=' in the prefix test keeps "--port" from matching "--portable=1".
  for (const std::string& arg : args)
    if (arg == option || arg.rfind(option + "=", 0) == 0) return true;
  return false;
}

// True when `text` holds "--NAME" as a whole option name (not as the start of a longer one).
bool Names(const std::string& text, const std::string& name) {
  const std::string option = "--" + name;
  // The search goes on past a longer name: for "usb", the text "--usb-id or --usb" fails at the
  // first place and matches at the second.
  for (size_t at = text.find(option); at != std::string::npos; at = text.find(option, at + 1)) {
    const size_t after = at + option.size();
    if (after == text.size() ||
        (text[after] != '-' && std::isalnum(static_cast<unsigned char>(text[after])) == 0))
      return true;
  }
  return false;
}

}  // namespace

std::string ConfigPathOf(const std::vector<std::string>& args) {
  std::string path;
  for (size_t i = 0; i < args.size(); ++i) {
    // A "--config" that ends the arguments has no value and leaves the path as it was.
    if (args[i] == "--config" && i + 1 < args.size()) path = args[i + 1];
    if (args[i].rfind("--config=", 0) == 0) path = args[i].substr(9);
  }
  return path;
}

bool CheckConfigFile(const std::string& path, const std::set<std::string>& names,
                     std::map<std::string, int>* lines, std::string* error) {
  std::ifstream file(path);
  if (!file) {
    *error = path + ": cannot be read (" + std::strerror(errno) + ")";
    return false;
  }
  std::string text;
  for (int number = 1; std::getline(file, text); ++number) {
    const std::string where = path + ":" + std::to_string(number) + ": ";
    const std::string line = Trim(text);
    if (line.empty() || line[0] == '#' || line[0] == ';' || line == "[default]") continue;
    if (line[0] == '[') {
      *error = where;
      error->append("\"").append(line).append("\": the only section is [default]");
      return false;
    }
    const size_t eq = line.find('=');
    // Without a '=' eq is npos and substr takes the whole line, so this is well defined before the
    // test below.
    const std::string name = Trim(line.substr(0, eq));
    if (eq == std::string::npos || name.empty()) {
      *error = where;
      error->append("\"").append(line).append("\" is not \"name = value\"");
      return false;
    }
    if (names.count(name) == 0) {
      *error = where;
      error->append("unknown name \"")
          .append(name)
          .append("\" (the names are the long options, see --help)");
      return false;
    }
    // emplace does not replace an entry, so a repeated name keeps its first line.
    lines->emplace(name, number);
  }
  // getline stops both at the end of the file and on a read error; bad() tells them apart.
  if (file.bad()) {
    *error = path + ": cannot be read";
    return false;
  }
  return true;
}

std::string PlaceError(const std::string& error, const std::string& path,
                       const std::map<std::string, int>& lines,
                       const std::vector<std::string>& args) {
  // When the error names several options from the file, the first in the map's name order gives
  // the line.
  for (const auto& [name, number] : lines) {
    if (Names(error, name) && !GivenOnCommandLine(name, args)) {
      std::string placed = path;
      placed.append(":").append(std::to_string(number)).append(": ").append(error);
      return placed;
    }
  }
  return error;
}

}  // namespace tmx::sim
