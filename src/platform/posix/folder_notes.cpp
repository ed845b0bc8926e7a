#include "platform/posix/folder_notes.h"

#include <unistd.h>

#include <cstring>

#include "devhost/peer_access.h"
#include "devhost/system_folder.h"
#include "platform/posix/settings.h"

namespace tmx::posix {

std::string ForeignHostNote(const std::string& path, const ucred& peer) {
  const std::string& root = GetSettings().root;
  if (devhost::IsSystemRoot(root))
    return "the device host at " + path + " runs as uid " + std::to_string(peer.uid) +
           ", neither root nor a member of group " + devhost::SystemGroup() +
           "; device and service requests are refused (access denied) until the system's host "
           "serves the system folder (tulmex-devhost --system)";
  return "the device host at " + path + " runs as uid " + std::to_string(peer.uid) +
         ", not as this user (uid " + std::to_string(geteuid()) +
         "); device and service requests are refused (access denied) until a host of your own "
         "serves the runtime folder (tulmex-devsim --root FOLDER)";
}

std::string ClosedHostNote(const std::string& path, int why) {
  return "the device host at " + path + " cannot be reached (" + std::strerror(why) + "): only " +
         devhost::AllowedPeers(GetSettings().root) +
         " may use the system folder; device and service requests are refused (access "
         "denied); " +
         devhost::FolderAdvice(GetSettings().root);
}

}  // namespace tmx::posix
