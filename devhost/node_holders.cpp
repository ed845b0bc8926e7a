#include "devhost/node_holders.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace tmx::devhost {

std::string ProcessName(const std::string& proc, pid_t pid) {
  std::ifstream in(proc + "/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

std::vector<NodeHolder> NodeHolders(const std::vector<std::string>& nodes, const std::string& proc,
                                    const std::vector<pid_t>& passed_over) {
  std::vector<NodeHolder> holders;
  std::error_code ec;
  for (const fs::directory_entry& p : fs::directory_iterator(proc, ec)) {
    const std::string name = p.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (std::find(passed_over.begin(), passed_over.end(), pid) != passed_over.end()) continue;
    std::error_code fd_ec;
    for (const fs::directory_entry& fd : fs::directory_iterator(p.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      const std::string target = fs::read_symlink(fd.path(), link_ec).string();
      if (std::find(nodes.begin(), nodes.end(), target) != nodes.end()) {
        holders.push_back({pid, ProcessName(proc, pid)});
        break;
      }
    }
  }
  return holders;
}

}  // namespace tmx::devhost
