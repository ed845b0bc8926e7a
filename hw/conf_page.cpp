// Writes the manual page of the configuration file from its template: the comment lines
// `.\" host settings` and `.\" device settings` become the settings of that section, each with its
// values, its default and what it does, from the one list of settings.
//
//   tulmex_devhost_conf_page TEMPLATE OUTPUT
#include <fstream>
#include <iostream>
#include <string>

#include "hw/config_keys.h"

namespace {

// Text as roff prints it: backslashes and minus signs escaped, no line taken for a request.
std::string Roff(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\\' ? "\\e" : c == '-' ? "\\-" : std::string(1, c);
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

void WriteKeys(std::ostream& out, tmx::hw::ConfigKey::Section section) {
  for (const tmx::hw::ConfigKey& key : tmx::hw::ConfigKeys()) {
    if (key.section != section) continue;
    out << ".TP\n.BR \"" << Roff(key.name) << " = \" \"" << Roff(key.values) << "\"\n"
        << Roff(key.meaning) << "\nDefault: " << Roff(key.fallback) << ".\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: tulmex_devhost_conf_page TEMPLATE OUTPUT\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  std::ofstream out(argv[2]);
  if (!in || !out) {
    std::cerr << "tulmex_devhost_conf_page: cannot read " << argv[1] << " or write " << argv[2]
              << "\n";
    return 1;
  }
  for (std::string line; std::getline(in, line);) {
    if (line == ".\\\" host settings")
      WriteKeys(out, tmx::hw::ConfigKey::kHost);
    else if (line == ".\\\" device settings")
      WriteKeys(out, tmx::hw::ConfigKey::kDevice);
    else
      out << line << "\n";
  }
  return out ? 0 : 1;
}
