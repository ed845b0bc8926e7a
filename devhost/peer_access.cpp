#include "devhost/peer_access.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "devhost/system_folder.h"

namespace tmx::devhost {
namespace {

bool Contains(const std::vector<gid_t>& groups, gid_t gid) {
  for (const gid_t g : groups)
    if (g == gid) return true;
  return false;
}

// The supplementary groups the kernel recorded for the peer as it connected; false where the
// kernel does not give them.
bool PeerGroups(int fd, std::vector<gid_t>* groups) {
#ifdef SO_PEERGROUPS
  groups->assign(16, 0);
  for (;;) {
    socklen_t size = static_cast<socklen_t>(groups->size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups->data(), &size) == 0) {
      groups->resize(size / sizeof(gid_t));
      return true;
    }
    if (errno != ERANGE) return false;
    groups->resize(size / sizeof(gid_t) + 1);
  }
#else
  (void)fd;
  (void)groups;
  return false;
#endif
}

// The groups of the running process `pid` ("Groups:" of /proc/PID/status).
bool ProcessGroups(pid_t pid, std::vector<gid_t>* groups) {
  FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "re");
  if (status == nullptr) return false;
  bool found = false;
  char line[4096];
  while (!found && std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, "Groups:", 7) != 0) continue;
    found = true;
    std::istringstream numbers(line + 7);
    unsigned long gid = 0;
    while (numbers >> gid) groups->push_back(static_cast<gid_t>(gid));
  }
  std::fclose(status);
  return found;
}

// The groups the group database gives the user `uid` (its own group `gid` included).
bool UserGroups(uid_t uid, gid_t gid, std::vector<gid_t>* groups) {
  std::vector<char> buffer(4096);
  passwd entry{};
  passwd* found = nullptr;
  int rc;
  while ((rc = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
    buffer.resize(buffer.size() * 2);
  if (rc != 0 || found == nullptr) return false;
  int count = 32;
  groups->assign(static_cast<size_t>(count), 0);
  if (getgrouplist(found->pw_name, gid, groups->data(), &count) < 0) {
    groups->assign(static_cast<size_t>(count), 0);
    if (getgrouplist(found->pw_name, gid, groups->data(), &count) < 0) return false;
  }
  groups->resize(static_cast<size_t>(count));
  return true;
}

}  // namespace

bool StreamPeerAllowed(int fd, const std::string& root, ucred* peer, bool* known) {
  socklen_t length = sizeof *peer;
  *known = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, peer, &length) == 0;
  if (!*known) return false;
  if (!IsSystemRoot(root)) return peer->uid == geteuid();
  if (peer->uid == 0) return true;
  gid_t gid = 0;
  std::string ignored;
  if (!SystemGroupId(&gid, &ignored)) return false;
  if (peer->gid == gid) return true;
  std::vector<gid_t> groups;
  return (PeerGroups(fd, &groups) || ProcessGroups(peer->pid, &groups)) && Contains(groups, gid);
}

bool DatagramSenderAllowed(const ucred& sender, const std::string& root) {
  if (!IsSystemRoot(root)) return sender.uid == geteuid();
  if (sender.uid == 0) return true;
  gid_t gid = 0;
  std::string ignored;
  if (!SystemGroupId(&gid, &ignored)) return false;
  if (sender.gid == gid) return true;
  std::vector<gid_t> groups;
  return UserGroups(sender.uid, sender.gid, &groups) && Contains(groups, gid);
}

std::string AllowedPeers(const std::string& root) {
  if (IsSystemRoot(root)) return std::string("root and members of group ") + SystemGroup();
  return "processes of uid " + std::to_string(geteuid());
}

}  // namespace tmx::devhost
