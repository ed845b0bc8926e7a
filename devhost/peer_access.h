// Who may talk to whom through the sockets of a runtime folder. In a user's folder only processes
// of that user (the same effective uid as this process); in the system folder root and the
// members of the system group, whoever this process is.
#ifndef TULMEX_DEVHOST_PEER_ACCESS_H
#define TULMEX_DEVHOST_PEER_ACCESS_H

#include <sys/socket.h>
#include <sys/types.h>

#include <string>

namespace tmx::devhost {

// Whether the process at the other end of the connected stream socket `fd` may be talked to in
// the runtime folder `root`. *peer receives its credentials; *known is false when the system gave
// none (the peer is then refused). In the system folder the peer's groups are those the kernel
// gives with the connection (SO_PEERGROUPS), else those of /proc/PID/status.
bool StreamPeerAllowed(int fd, const std::string& root, ucred* peer, bool* known);

// Whether a datagram with the sender's credentials `sender` (SCM_CREDENTIALS) is taken in the
// runtime folder `root`. The credentials carry no supplementary groups: in the system folder the
// sender is a member by its gid or by the group database's groups of its uid.
bool DatagramSenderAllowed(const ucred& sender, const std::string& root);

// Who is let in, for messages: "processes of uid N", or "root and members of group G".
std::string AllowedPeers(const std::string& root);

}  // namespace tmx::devhost

#endif  // TULMEX_DEVHOST_PEER_ACCESS_H
