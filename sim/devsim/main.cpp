// tulmex-devsim: hosts one simulated machine for the processes of a runtime folder. It serves in
// the foreground, writes "ready SOCKET" on its output once clients may connect, and ends on
// SIGTERM or SIGINT, closing what its clients left open and removing its socket.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "sim/device_host.h"
#include "sim/devsim/description.h"
#include "sim/machine.h"

namespace {

// The library's runtime folder: TULMEX_ROOT, else $XDG_RUNTIME_DIR/tulmex, else /tmp/tulmex-UID.
std::string DefaultRoot() {
  const char* root = std::getenv("TULMEX_ROOT");
  if (root != nullptr && *root != '\0') return root;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime != '\0') return std::string(runtime) + "/tulmex";
  return "/tmp/tulmex-" + std::to_string(getuid());
}

// NAME=VALUE pairs of a repeated option into a map.
template <typename Value>
bool Pairs(const std::vector<std::string>& items, const char* option,
           std::map<std::string, Value>* out, std::string* error) {
  for (const std::string& item : items) {
    const size_t eq = item.find('=');
    char* end = nullptr;
    const long value = eq == std::string::npos ? -1 : std::strtol(item.c_str() + eq + 1, &end, 10);
    if (eq == 0 || eq == std::string::npos || end == item.c_str() + eq + 1 || *end != '\0' ||
        value < 0) {
      *error = std::string(option) + ": \"" + item + "\" is not NAME=NUMBER";
      return false;
    }
    (*out)[item.substr(0, eq)] = static_cast<Value>(value);
  }
  return true;
}

int Run(int argc, char** argv) {
  CLI::App app{
      "Hosts a simulated machine (the port contention driver, the service manager, the system "
      "directory) for the processes of a runtime folder, until SIGTERM or SIGINT."};
  std::string root = DefaultRoot();
  std::string ask;
  tmx::sim::Description d;
  std::vector<std::string> fail_start, start_checks;

  app.set_config("--config", "",
                 "Reads options from a file (INI or TOML, one \"name = value\" a line)");
  app.add_option("--root", root, "Runtime folder served")->capture_default_str();
  app.add_option("--contention-driver", d.contention_driver,
                 "The device \\\\.\\VARNODC: on, off, or service (appears when VARNOD runs)")
      ->check(CLI::IsMember({"on", "off", "service"}))
      ->capture_default_str();
  app.add_option("--system-directory", d.system_directory, "System directory")
      ->capture_default_str();
  app.add_option("--missing-driver-file", d.missing_driver_files,
                 "The driver file of this service (Quendal, VARNOD) is missing")
      ->check(CLI::IsMember({"Quendal", "VARNOD"}));
  app.add_option("--installed", d.installed, "A service installed and stopped");
  app.add_option("--running", d.running, "A service installed and running");
  app.add_option("--fail-start", fail_start, "NAME=ERROR: starts of the service fail with ERROR");
  app.add_option("--start-checks", start_checks,
                 "NAME=N: after a start the service answers \"start pending\" to N interrogations");
  app.add_flag("--deny-manager{5}", d.deny_manager,
               "The service manager refuses to open (with ERROR, default 5: access denied)");
  app.add_option("--ask", ask,
                 "Asks the host serving the folder (owner, service NAME, handles), prints the "
                 "answer and ends");
  CLI11_PARSE(app, argc, argv);

  std::string error;
  if (!ask.empty()) {
    std::string answer;
    if (!tmx::sim::AskDeviceHost(root, ask, &answer, &error)) {
      std::fprintf(stderr, "tulmex-devsim: %s\n", error.c_str());
      return 1;
    }
    std::printf("%s\n", answer.c_str());
    return 0;
  }
  if (!Pairs(fail_start, "--fail-start", &d.fail_start, &error) ||
      !Pairs(start_checks, "--start-checks", &d.start_checks, &error)) {
    std::fprintf(stderr, "tulmex-devsim: %s\n", error.c_str());
    return 2;
  }

  // The signals are taken by sigwait below; the host's threads, started after this, inherit the
  // mask and so never receive them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  tmx::sim::Machine machine;
  if (!tmx::sim::BuildMachine(d, machine, &error)) {
    std::fprintf(stderr, "tulmex-devsim: %s\n", error.c_str());
    return 2;
  }
  tmx::sim::DeviceHost host(machine, root);
  if (!host.Start(&error)) {
    std::fprintf(stderr, "tulmex-devsim: %s\n", error.c_str());
    return 1;
  }
  std::printf("ready %s\n", host.SocketPath().c_str());
  std::fflush(stdout);

  int signal_number = 0;
  while (sigwait(&stop, &signal_number) != 0) {
  }
  host.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tulmex-devsim: %s\n", e.what());
    return 1;
  }
}
