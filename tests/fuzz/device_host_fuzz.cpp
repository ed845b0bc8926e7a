// Fuzzes the device host's reading of what a client sends: the input is the byte stream of one
// client connection to a real host (devhost/device_host.cpp) serving a simulated machine, over its
// Unix socket. Byte 0 picks a few traits of the machine; the rest is sent as it is, then the
// client's side is shut for writing.
//
// Whatever comes, the host answers and ends the connection without a crash or a hang, and:
//   - every answer frame is well formed, with a size within the wire's bounds;
//   - every whole request frame before the first size that cannot be a frame gets exactly one
//     answer (besides the ends of pending transfers), in order, with its id: its own type when it
//     was taken, else kBadRequest with ok 0;
//   - a pending transfer's end names a request of the stream.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "devhost/device_host.h"
#include "devhost/machine.h"
#include "devhost/wire.h"
#include "sim/devsim/description.h"
#include "sim/devsim/live_controls.h"

namespace {

namespace wire = tmx::wire;

std::string g_root;

void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "device_host_fuzz: %s\n", what);
  std::abort();
}

tmx::sim::Description DescriptionOf(uint8_t traits) {
  tmx::sim::Description d;
  d.usb.never_complete = (traits & 1) != 0;
  if ((traits & 2) != 0) {
    d.usb.answer = "fixed";
    d.usb.reply = "reply";
  }
  if ((traits & 4) != 0) d.contention_driver = "service";
  if ((traits & 8) != 0) d.parallel.ecp_driver = "service";
  if ((traits & 16) != 0) d.parallel.devmon_status = std::string("\x1b\xf3\x01\x07", 4);
  return d;
}

int Connect(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Require(fd >= 0, "no socket");
  Require(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0,
          "the host does not take connections");
  return fd;
}

// Sends the stream and collects everything the host sends until it ends the connection. Both at
// once, so that neither side waits for the other to read.
std::vector<uint8_t> Converse(int fd, const uint8_t* data, size_t size) {
  fcntl(fd, F_SETFL, O_NONBLOCK);
  std::vector<uint8_t> got;
  size_t sent = 0;
  bool shut = false;
  for (;;) {
    if (sent == size && !shut) {
      shutdown(fd, SHUT_WR);
      shut = true;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
    // The host answers at once; a minute without a word is a hang. (libFuzzer's timer
    // interrupts the wait every second.)
    const int ready = poll(&p, 1, 60000);
    if (ready < 0 && errno == EINTR) continue;
    Require(ready > 0, "the host hangs");
    if ((p.revents & POLLOUT) != 0 && !shut) {
      const ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        sent = size;  // the host has ended the connection: the rest cannot go
      }
    }
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      uint8_t chunk[65536];
      const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
      if (n > 0) got.insert(got.end(), chunk, chunk + n);
    }
  }
  return got;
}

struct Request {
  uint32_t id;
  uint16_t type;
};

// The whole frames of the stream that the host can frame, in order.
std::vector<Request> WholeFrames(const uint8_t* data, size_t size) {
  std::vector<Request> frames;
  size_t at = 0;
  while (size - at >= wire::kSizeField) {
    const uint32_t n = wire::Get32(data + at);
    if (n < wire::kHeaderRest || n > wire::kMaxFrame || size - at - wire::kSizeField < n) break;
    const wire::Header h = wire::ParseHeader(data + at + wire::kSizeField);
    frames.push_back({h.id, h.type});
    at += wire::kSizeField + n;
  }
  return frames;
}

void CheckAnswers(const std::vector<Request>& requests, const std::vector<uint8_t>& got) {
  std::set<uint32_t> ids;
  for (const Request& r : requests) ids.insert(r.id);
  size_t next = 0, at = 0;
  while (at < got.size()) {
    Require(got.size() - at >= wire::kHeader, "a cut frame");
    const uint32_t n = wire::Get32(got.data() + at);
    Require(n >= wire::kHeaderRest + 8 && n <= wire::kMaxFrame, "an answer size out of bounds");
    Require(got.size() - at - wire::kSizeField >= n, "a cut answer");
    const wire::Header h = wire::ParseHeader(got.data() + at + wire::kSizeField);
    wire::Reader fields(got.data() + at + wire::kHeader, n - wire::kHeaderRest);
    const uint32_t ok = fields.U32();
    const uint32_t error = fields.U32();
    Require(ok <= 1, "ok is neither 0 nor 1");
    Require((h.type & wire::kAnswer) != 0, "an answer without the answer bit");
    if ((h.flags & wire::kEnded) != 0) {
      const uint16_t type = h.type & ~wire::kAnswer;
      Require(type == wire::kRead || type == wire::kWrite, "the end of no transfer");
      Require(ids.count(h.id) != 0, "the end of a transfer nobody asked for");
    } else {
      Require(next < requests.size(), "more answers than requests");
      const Request& r = requests[next++];
      Require(h.id == r.id, "an answer out of order");
      if (h.type == (wire::kBadRequest | wire::kAnswer)) {
        Require(ok == 0 && error != 0, "a refusal without an error");
      } else {
        Require(h.type == (r.type | wire::kAnswer), "an answer of another type");
      }
    }
    at += wire::kSizeField + n;
  }
  Require(next == requests.size(), "a request without an answer");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern = "/tmp/tulmex-host-fuzz-XXXXXX";
  Require(mkdtemp(pattern.data()) != nullptr, "no folder");
  g_root = pattern;
  std::atexit([] { rmdir(g_root.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  tmx::devhost::Machine machine;
  tmx::sim::MachineParts parts;
  std::string error;
  Require(tmx::sim::BuildMachine(DescriptionOf(data[0]), machine, &error, nullptr, &parts),
          "no machine");
  tmx::sim::LiveControls live(machine, std::move(parts));
  tmx::devhost::DeviceHost host(machine, g_root);
  // Every command the simulator takes, except holding the status requests: a held request waits
  // until the operator lets it go, which no stream of one client does.
  host.TakeCommands([&live](const std::vector<std::string>& commands, std::string* why) {
    for (const std::string& c : commands) {
      if (c.find("hold") != std::string::npos) {
        *why = "not while fuzzing";
        return false;
      }
    }
    return live.Apply(commands, why);
  });
  Require(host.Start(&error), "the host does not start");
  const int fd = Connect(host.SocketPath());
  const std::vector<uint8_t> got = Converse(fd, data + 1, size - 1);
  close(fd);
  host.Stop();
  CheckAnswers(WholeFrames(data + 1, size - 1), got);
  return 0;
}
