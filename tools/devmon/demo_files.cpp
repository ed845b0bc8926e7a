// Finding the simulator and its modules, and preparing the demo's runtime folder.
#include "demo_files.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace devmon {
namespace {

// Locates the simulator and its two modules relative to the running program, then prepares a
// private runtime folder from them. FindDemoFiles builds a Layout for each place it knows and
// takes the first one that Complete accepts. MakeDemoFolder copies the companion module from the
// path stored there, so it has to run second. Both return false with *error set when a step fails.
struct Layout {
  fs::path devsim, resolver_dir, companion_dir;
};

// The error_code overloads make a missing or unreadable path count as "not a file" instead of
// throwing.
bool Complete(const Layout& l) {
  std::error_code ec;
  return fs::is_regular_file(l.devsim, ec) &&
         fs::is_regular_file(l.resolver_dir / "libmorlept.so", ec) &&
         fs::is_regular_file(l.companion_dir / "liblorvenic.so", ec);
}

// The build tree of a devmon at <build>/tools/devmon/devmon.
fs::path BuildTreeOf(const fs::path& self) {
  return self.parent_path().parent_path().parent_path();
}

}  // namespace

std::string BuiltResolverFolder() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  const fs::path folder = BuildTreeOf(self) / "resolver";
  return fs::is_regular_file(folder / "libmorlept.so", ec) ? folder.string() : std::string();
}

bool FindDemoFiles(DemoFiles* files, std::string* error) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    *error = "cannot find devmon's own file: " + ec.message();
    return false;
  }
  const fs::path bin = self.parent_path();
  // A build tree: <build>/tools/devmon/devmon beside <build>/sim/...
  const fs::path build = BuildTreeOf(self);
  const Layout built{build / "sim" / "devsim" / "tulmex-devsim", build / "resolver",
                     build / "sim" / "companion"};
  // An install: <prefix>/bin/devmon beside <prefix>/bin/tulmex-devsim, the product's module
  // folder <prefix>/<libdir>/tulmex/modules and the simulator's <prefix>/<libdir>/tulmex-sim.
  const fs::path lib = bin.parent_path() / DEVMON_INSTALL_LIBDIR;
  const fs::path modules = lib / TULMEX_MODULE_SUBDIR, sim_lib = lib / "tulmex-sim";
  const Layout installed{bin / "tulmex-devsim", modules, sim_lib};
  for (const Layout& l : {built, installed}) {
    if (!Complete(l)) continue;
    files->devmon = self.string();
    files->devsim = l.devsim.string();
    files->resolver_dir = l.resolver_dir.string();
    files->companion = (l.companion_dir / "liblorvenic.so").string();
    return true;
  }
  *error = "cannot find tulmex-devsim, libmorlept.so and liblorvenic.so: looked in " +
           build.string() + " (a build tree) and in " + bin.string() + ", " + modules.string() +
           " and " + sim_lib.string() + " (an install)";
  return false;
}

bool MakeDemoFolder(const DemoFiles& files, DemoFolder* folder, std::string* error) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tulmex-demo.XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so from here on pattern holds the name of the new
  // folder.
  if (mkdtemp(pattern.data()) == nullptr) {
    *error = "cannot make a runtime folder from " + pattern + ": " + std::strerror(errno);
    return false;
  }
  const fs::path root = pattern;
  folder->root = root.string();
  folder->modules = (root / "modules").string();
  folder->data = (root / "data").string();
  folder->trace = (root / "devsim.trace").string();
  folder->log = (root / "demo.log").string();
  std::error_code ec;
  // Each step runs only while ec is clear, because a later call that succeeds would reset ec and
  // hide the earlier failure.
  fs::create_directory(folder->modules, ec);
  if (!ec) fs::create_directory(folder->data, ec);
  if (!ec) fs::copy_file(files.companion, root / "modules" / "liblorvenic.so", ec);
  if (ec) {
    *error = "cannot prepare " + folder->root + ": " + ec.message();
    return false;
  }
  std::ofstream ini(root / "modules" / "Ombrisk.ini");
  ini << "[CONFIG]\nOEMID=DEMO\n";
  // Closing flushes the buffered text, so the test below also catches a write that fails only
  // then.
  ini.close();
  if (!ini) {
    *error = "cannot write " + (root / "modules" / "Ombrisk.ini").string();
    return false;
  }
  return true;
}

}  // namespace devmon
