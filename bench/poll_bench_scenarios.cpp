#include "bench/poll_bench_scenarios.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "bench/frame_stream.h"
#include "core/os_class.h"

namespace bench {

const char* ScenarioName(Scenario scenario) {
  switch (scenario) {
    case Scenario::kUsbPresent:
      return "usb_present";
    case Scenario::kAbsent:
      return "absent";
    case Scenario::kParallelDevmon:
      return "parallel_devmon";
    case Scenario::kParallelStatus:
      return "parallel_status";
  }
  return "?";
}

// Compares against ScenarioName, so the two directions cannot disagree. A state left out of
// kScenarios is not found, and *scenario is unchanged when nothing matches.
bool ScenarioByName(const std::string& name, Scenario* scenario) {
  for (Scenario s : kScenarios) {
    if (name == ScenarioName(s)) {
      *scenario = s;
      return true;
    }
  }
  return false;
}

int32_t ScenarioClass(Scenario scenario) {
  return scenario == Scenario::kUsbPresent || scenario == Scenario::kAbsent ? tmx::OSCLASS_NT5PLUS
                                                                            : tmx::OSCLASS_NT4;
}

uint16_t ScenarioProductId(Scenario scenario) {
  return scenario == Scenario::kAbsent ? kAbsentProductId : kProductId;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

// Accepts just what Hex writes, lower case and two digits a byte: "1b" gives 1 * 16 + 11 = 27. An
// odd length is refused before *bytes is touched, but a bad digit leaves the bytes decoded before
// it.
bool FromHex(const std::string& text, std::vector<uint8_t>* bytes) {
  if (text.size() % 2 != 0) return false;
  bytes->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    int value = 0;
    for (size_t d = i; d < i + 2; ++d) {
      const char c = text[d];
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit < 0) return false;
      value = value * 16 + digit;
    }
    bytes->push_back(static_cast<uint8_t>(value));
  }
  return true;
}

ControlLink::~ControlLink() {
  if (fd_ >= 0) close(fd_);
}

bool ControlLink::Connect(const std::string& root) {
  fd_ = ConnectUnix(root + "/" + kControlSocket);
  return fd_ >= 0;
}

std::string ControlLink::Command(const std::string& command) {
  const std::string line = command + "\n";
  std::string answer;
  if (fd_ < 0 || !wire::SendAll(fd_, line.data(), line.size()) || !ReadLine(&answer))
    return "error lost";
  return answer;
}

// Bytes past the newline stay in in_ for the next call. A last line cut off by the end of the
// connection is not returned.
bool ControlLink::ReadLine(std::string* line) {
  for (;;) {
    const size_t end = in_.find('\n');
    if (end != std::string::npos) {
      *line = in_.substr(0, end);
      in_.erase(0, end + 1);
      return true;
    }
    char buffer[4096];
    const ssize_t n = fd_ < 0 ? 0 : recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    in_.append(buffer, static_cast<size_t>(n));
  }
}

bool FetchExchanges(ControlLink& link, Scenario scenario, std::vector<Exchange>* exchanges,
                    std::string* error) {
  const std::string answer = link.Command(std::string("exchanges ") + ScenarioName(scenario));
  std::istringstream head(answer);
  std::string ok;
  size_t count = 0;
  // An "error ..." answer has no count as its second word, so it fails here and is passed on whole
  // as the error text.
  if (!(head >> ok >> count) || ok != "ok") {
    *error = answer;
    return false;
  }
  exchanges->clear();
  for (size_t i = 0; i < count; ++i) {
    std::string line, request, reply;
    Exchange e;
    if (!link.ReadLine(&line)) {
      *error = "the machine's process ended";
      return false;
    }
    std::istringstream fields(line);
    if (!(fields >> e.slot >> request >> reply) || !FromHex(request, &e.request) ||
        !FromHex(reply, &e.answer)) {
      *error = "bad exchange line: " + line;
      return false;
    }
    exchanges->push_back(std::move(e));
  }
  return true;
}

}  // namespace bench
