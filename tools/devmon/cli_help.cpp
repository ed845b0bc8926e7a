// The exit codes every help text gives, and parse errors as one line that says what went wrong
// and where the help is.
#include <string>

#include <CLI/CLI.hpp>

#include "commands.h"

namespace devmon {

const char* const kExitCodesHelp =
    "Exit codes: 0 done, 1 refused or failed, 2 bad usage (an unknown command or option, a "
    "missing or bad value).";

const char* const kStopHelp =
    "SIGINT (Ctrl-C), SIGTERM and SIGHUP stop it: it gives back what it took, in order (the "
    "polling thread stopped, the connection closed, the port given back, the window "
    "unregistered and removed), says so, then ends. A library call that is waiting is let "
    "return first (its bound is on stderr); a second signal does not cut the giving back short.";

namespace {

// The command words given before the error ("port acquire"), and the deepest command reached.
const CLI::App* Reached(const CLI::App& app, std::string* words) {
  const CLI::App* at = &app;
  for (;;) {
    const std::vector<CLI::App*> parsed = at->get_subcommands();
    if (parsed.empty()) return at;
    at = parsed.front();
    *words += " " + at->get_name();
  }
}

std::string Joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
  return text;
}

}  // namespace

std::string ParseErrorLine(const CLI::App& app, const CLI::ParseError& error) {
  std::string words;
  const CLI::App* at = Reached(app, &words);
  const std::string help = "; see devmon" + words + " --help";
  const std::string where = words.empty() ? "" : words.substr(1) + ": ";
  const bool takes_commands = !at->get_subcommands({}).empty();
  const std::string name = error.get_name();
  if (name == "ExtrasError" || name == "RequiredError") {
    const std::vector<std::string> extra = at->remaining();
    if (takes_commands && !extra.empty())
      return where + "unknown command '" + extra.front() + "'" + help;
    if (!extra.empty()) return where + "unexpected argument '" + Joined(extra) + "'" + help;
    if (takes_commands && name == "RequiredError") return where + "no command given" + help;
  }
  std::string what = error.what();
  while (!what.empty() && (what.back() == '\n' || what.back() == ' ')) what.pop_back();
  for (char& c : what)
    if (c == '\n') c = ' ';
  return where + what + help;
}

void AddExitCodes(CLI::App* app) {
  const std::string more = app->get_footer();
  if (more.find("Exit codes:") == std::string::npos)
    app->footer(more.empty() ? std::string(kExitCodesHelp) : more + "\n\n" + kExitCodesHelp);
  for (CLI::App* sub : app->get_subcommands({})) AddExitCodes(sub);
}

}  // namespace devmon
