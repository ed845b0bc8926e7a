// The client end of the testbed's control channel, for the command under the testbed and for
// tulmex-testbed --send.
#pragma once

#include <sys/un.h>

#include <cstddef>
#include <string>

namespace testbed {

// The environment variable that names the control socket for the command under the testbed.
constexpr const char* kControlVariable = "TULMEX_TESTBED_CONTROL";

// How many of a device's last events "log DEVICE" answers at most: the device keeps no more.
constexpr size_t kLogLines = 2000;

// Sends one command line to the control socket at `path`; the reply's data lines, each ending
// in a newline, in *lines. Returns 0 for "ok", 1 for an error reply (its text in *error), 3 when
// no testbed answers.
int SendCommand(const std::string& path, const std::string& line, std::string* lines,
                std::string* error);

bool Address(const std::string& path, sockaddr_un* address, std::string* error);
bool WriteAll(int fd, const std::string& text);

}  // namespace testbed
