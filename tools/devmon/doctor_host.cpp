// The doctor's checks on this side of the device host: the runtime folder, the host's socket and
// who serves it, the module search for the resolver, and the device the host serves.
#include <dlfcn.h>
#include <link.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "devhost/device_host.h"
#include "devhost/runtime_folder.h"
#include "devhost/system_folder.h"
#include "devhost/wire.h"
#include "doctor.h"
#include "error_text.h"
#include "host_view.h"
#include "missing_module.h"
#include "platform/posix/module_search.h"

namespace devmon {
namespace {

namespace px = tmx::posix;

constexpr const char* kResolverExport = "Control";

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Why the library uses this runtime folder.
std::string RootReason() {
  if (!Env("TULMEX_ROOT").empty()) return "from TULMEX_ROOT";
  if (tmx::devhost::IsSystemRoot(tmx::devhost::DefaultRootFromEnvironment()))
    return "the system folder, TULMEX_ROOT not set";
  if (!Env("XDG_RUNTIME_DIR").empty()) return "$XDG_RUNTIME_DIR/tulmex, TULMEX_ROOT not set";
  return "/tmp/tulmex-<uid>, neither TULMEX_ROOT nor XDG_RUNTIME_DIR set";
}

}  // namespace

std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string IdsText(const DeviceTarget& target) {
  char ids[16];
  std::snprintf(ids, sizeof ids, "%04x:%04x", target.vendor_id & 0xFFFF,
                target.product_id & 0xFFFF);
  return ids;
}

std::string StartHostCommand(const std::string& root) {
  // The user service serves the folder the library picks by default; another folder needs a host
  // of its own.
  if (!Env("TULMEX_ROOT").empty())
    return "tulmex-devsim --root " + root + " & (the simulator), or tulmex-devhost --root " + root +
           " & (real devices)";
  return "tulmex-devsim & (the simulator), or systemctl --user start tulmex-devhost (real devices)";
}

Finding CheckRuntimeFolderOf(const std::string& root) {
  Finding f{"runtime-folder", Verdict::kOk, "runtime folder " + root + " (" + RootReason() + ")"};
  std::string error;
  if (tmx::devhost::CheckRuntimeFolder(root, &error)) {
    struct stat st {};
    if (lstat(root.c_str(), &st) == 0)
      f.subject += ": mode " + ModeText(st.st_mode) + ", owner uid " + std::to_string(st.st_uid);
    return f;
  }
  f.verdict = Verdict::kFail;
  f.problem = error;
  // A folder of this user that is only too open is closed; any other is not this user's to mend.
  struct stat st {};
  if (lstat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid())
    f.fix = "chmod 700 " + root;
  else
    f.fix = "export TULMEX_ROOT=FOLDER (a folder of yours, mode 0700; or unset TULMEX_ROOT)";
  return f;
}

Finding CheckDeviceHost(const std::string& root, const SystemPlaces& places, HostSeen* host) {
  const std::string path = root + "/" + tmx::wire::kSocketName;
  Finding f{"device-host", Verdict::kFail, "device host socket " + path};
  const std::string start = StartHostCommand(root);
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    f.problem = "no device host: the socket is not there";
    f.fix = start;
    return f;
  }
  if (!S_ISSOCK(st.st_mode)) {
    f.problem = "not a socket (a file or another entry is in its place)";
    f.fix = "rm " + path + "; then " + start;
    return f;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    f.problem = "the path is too long for a socket";
    f.fix = "export TULMEX_ROOT=FOLDER (a shorter path)";
    return f;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int why = errno;
    if (fd >= 0) close(fd);
    f.problem = why == ECONNREFUSED ? "nobody serves the socket (left by a host that ended)"
                                    : std::string("cannot connect: ") + std::strerror(why);
    f.fix = start + "; a new host replaces the socket";
    return f;
  }
  ucred peer{};
  socklen_t size = sizeof peer;
  const bool known = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0;
  close(fd);
  std::string who;
  if (known) {
    host->pid = peer.pid;
    host->uid = peer.uid;
    host->program = ProcessName(places.proc, peer.pid);
    who = " served by " + (host->program.empty() ? "a process" : host->program) + " (pid " +
          std::to_string(peer.pid) + ", uid " + std::to_string(peer.uid) + ")";
  }
  f.subject += who;
  if (known && peer.uid != geteuid()) {
    f.problem =
        "the host is another user's; the library talks only to a host of its own user (uid " +
        std::to_string(geteuid()) + ")";
    f.fix = "export TULMEX_ROOT=FOLDER (a folder of yours); then " + StartHostCommand(root);
    return f;
  }
  std::string answer, error;
  uint32_t code = 0;
  if (!tmx::devhost::AskDeviceHost(root, "handles", &answer, &error, &code)) {
    // A host that answered with a failure is named by its code.
    f.problem = "the host does not answer: " + (code != 0 ? ErrorText(code) : error);
    f.fix = "restart the host: " + start;
    return f;
  }
  host->serves = true;
  f.verdict = Verdict::kOk;
  return f;
}

Finding CheckResolverModule() {
  const std::string file = px::SharedModuleName(kResolverModule);
  Finding f{"modules", Verdict::kFail, "resolver module " + file};
  // The library's own search: a module loaded already, the folders in order, then the loader.
  void* module = px::FindModule(kResolverModule);
  if (module == nullptr) {
    // A file the search went past because it does not load is named with the reason.
    for (std::string candidate : px::ModuleFolders()) {
      candidate.append("/").append(file);
      if (access(candidate.c_str(), F_OK) != 0) continue;
      void* broken = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (broken != nullptr) {
        dlclose(broken);  // it loads now: it came after the search
        continue;
      }
      const char* why = dlerror();
      f.problem = candidate + " does not load: " + (why != nullptr ? why : "(no reason given)");
      f.fix = "rebuild or reinstall the resolver module; or " + ResolverFix();
      return f;
    }
    f.problem = "not found: " + px::SearchedText(kResolverModule);
    f.fix = ResolverFix();
    return f;
  }
  const link_map* loaded = nullptr;
  const bool has_export = dlsym(module, kResolverExport) != nullptr;
  if (dlinfo(module, RTLD_DI_LINKMAP, &loaded) == 0 && loaded != nullptr &&
      std::strchr(loaded->l_name, '/') != nullptr)
    f.subject += std::string(" at ") + loaded->l_name;
  dlclose(module);
  if (!has_export) {
    f.problem =
        std::string("the module has no export ") + kResolverExport + ": it is not the resolver";
    f.fix = ResolverFix();
    return f;
  }
  f.verdict = Verdict::kOk;
  return f;
}

Finding CheckHostDevice(const std::string& root, const DoctorOptions& options,
                        const HostSeen& host) {
  Finding f{"device", Verdict::kOk,
            "USB device " + IdsText(options.target) + " matching \"" + options.target.match + "\""};
  if (!host.serves) {
    f.verdict = Verdict::kWarn;
    f.problem = "not asked: no device host answers (see above)";
    return f;
  }
  // The host's own list, as devmon devices shows it.
  std::vector<tmx::devhost::ListedDevice> devices;
  std::string error;
  uint32_t code = 0;
  if (!tmx::devhost::ListHostDevices(root, &devices, &error, &code)) {
    f.verdict = Verdict::kFail;
    f.problem = "the host does not list its devices: " + error;
    if (code != 0) f.problem += ": " + ErrorText(code);
    f.fix = "restart the host: " + StartHostCommand(root);
    return f;
  }
  for (const tmx::devhost::ListedDevice& d : devices) {
    // The resolver finds the devices of the USB driver pipes alone.
    if (d.transport != tmx::devhost::Transport::kUsbPipes || !Matches(d, options.target)) continue;
    f.subject += " at " + d.path;
    return f;
  }
  f.verdict = Verdict::kFail;
  f.problem = "the host serves no such device (it serves " + std::to_string(devices.size()) +
              (devices.size() == 1 ? " device" : " devices") + ": see devmon devices)";
  if (host.program == "tulmex-devsim")
    f.fix = "tulmex-devsim --root " + root +
            " --plug usb (or give the simulator's ids: devmon doctor --vid --pid --match)";
  else
    f.fix =
        "plug the device in, see its ids with lsusb, then devmon doctor --vid VVVV --pid PPPP "
        "--match MDL:MODEL";
  return f;
}

}  // namespace devmon
