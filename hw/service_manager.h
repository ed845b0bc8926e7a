// What tulmex-devhost takes from and tells the service manager that starts it, by the manager's
// documented protocols and without its library: the listening socket it is given when the first
// client connects (LISTEN_PID, LISTEN_FDS: the sockets from descriptor 3 on, for one process),
// and the notice that it serves (a datagram "READY=1" to the socket NOTIFY_SOCKET names).
#ifndef TULMEX_HW_SERVICE_MANAGER_H
#define TULMEX_HW_SERVICE_MANAGER_H

#include <sys/types.h>

#include <string>

namespace tmx::hw {

// The first descriptor of the sockets passed.
constexpr int kFirstPassedSocket = 3;

// How many sockets the variables pass to the process `self`: 0 when they pass none to it (no
// LISTEN_PID, or one naming another process, whose variables these are); -1 with *error when
// they are not numbers.
int PassedSockets(const char* listen_pid, const char* listen_fds, pid_t self, std::string* error);

// The listening socket passed to this process, taken from its environment: the variables are
// removed whatever they say, so that no program the host starts takes them as its own, and the
// descriptor is closed on exec. -1 with *error empty when none was passed; -1 with *error when the
// variables are bad or pass more than one socket (the host serves one).
int TakePassedSocket(std::string* error);

// Sends `text` as one datagram to the notification socket `name`: a path, or an abstract name
// written with a leading '@'. False with *error.
bool SendNotice(const std::string& name, const std::string& text, std::string* error);

// Tells the service manager that started the host that it serves, with `status` for it to show:
// true at once when none asks to be told (no NOTIFY_SOCKET). The variable is removed, as the
// LISTEN_ ones are.
bool NotifyReady(const std::string& status, std::string* error);

}  // namespace tmx::hw

#endif  // TULMEX_HW_SERVICE_MANAGER_H
