// libmorlept.so: the product's USB path resolver for Linux, which the library loads as
// "morlept.dll". Its one export "Control" asks the device host that serves the runtime folder
// (tulmex-devhost or tulmex-devsim) which driver path the USB device with these ids and match
// text has.
//
// Each call makes a short connection of its own to <runtime folder>/devhost, with the runtime
// folder found as the library finds it: TULMEX_ROOT, else $XDG_RUNTIME_DIR/tulmex, else
// /tmp/tulmex-<uid>. With no host serving the folder, no device is found. The module depends on
// nothing but libc and the C++ standard library, and keeps nothing between calls.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "devhost/frame_io.h"
#include "devhost/wire.h"

namespace {

namespace wire = tmx::wire;

// A host that has not answered by then is taken to have no such device.
constexpr std::chrono::milliseconds kAnswerWait{5000};

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

std::string RuntimeFolder() {
  std::string root = Env("TULMEX_ROOT");
  if (!root.empty()) return root;
  const std::string runtime = Env("XDG_RUNTIME_DIR");
  return !runtime.empty() ? runtime + "/tulmex" : "/tmp/tulmex-" + std::to_string(getuid());
}

// One connection to the device host, for the requests of one call.
class HostConnection {
 public:
  HostConnection() : deadline_(wire::Clock::now() + kAnswerWait) {}
  ~HostConnection() {
    if (fd_ >= 0) close(fd_);
  }
  HostConnection(const HostConnection&) = delete;
  HostConnection& operator=(const HostConnection&) = delete;

  bool Connect(const std::string& path) {
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    // A host whose queue of connections is full makes the connect wait: bounded as well.
    const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(kAnswerWait);
    timeval bound{static_cast<time_t>(wait.count() / 1000000),
                  static_cast<suseconds_t>(wait.count() % 1000000)};
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    int rc;
    do rc = connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    while (rc != 0 && errno == EINTR);
    return rc == 0;
  }

  // Sends one request and reads its answer: the body after ok and error into *fields, *ok and
  // *error from the answer. False when no answer of this request came in time.
  bool Exchange(wire::Writer& request, uint16_t type, std::vector<uint8_t>* frame, bool* ok,
                size_t* fields) {
    const uint32_t id = next_id_++;
    request.SetId(id);
    if (!wire::SendFrame(fd_, request) ||
        wire::ReceiveFrame(fd_, frame, deadline_, wire::kAnswerBounds) != wire::Io::kDone)
      return false;
    const wire::Header header = wire::ParseHeader(frame->data());
    if (header.id != id) return false;
    wire::Reader r(frame->data() + wire::kHeaderRest, frame->size() - wire::kHeaderRest);
    const uint32_t done = r.U32();
    (void)r.U32();  // the error: any failure reads as "not found"
    *ok = header.type == (type | wire::kAnswer) && done == 1;
    *fields = wire::kHeaderRest + wire::kStatusSize;
    return true;
  }

 private:
  int fd_ = -1;
  uint32_t next_id_ = 1;
  wire::Clock::time_point deadline_;
};

// The driver path of the host machine's USB device with these ids and match text; false for
// none, and when no host answers.
bool Resolve(uint32_t vendor_id, uint32_t product_id, const char* match_text, std::string* path) {
  HostConnection host;
  if (!host.Connect(RuntimeFolder() + "/" + wire::kSocketName)) return false;
  std::vector<uint8_t> frame;
  bool ok = false;
  size_t fields = 0;
  wire::Writer hello(0, wire::kHello);
  hello.U32(wire::kVersion).U32(static_cast<uint32_t>(getpid()));
  if (!host.Exchange(hello, wire::kHello, &frame, &ok, &fields) || !ok) return false;
  wire::Writer resolve(0, wire::kResolve);
  resolve.U32(vendor_id).U32(product_id).Text(match_text);
  if (!host.Exchange(resolve, wire::kResolve, &frame, &ok, &fields) || !ok) return false;
  wire::Reader r(frame.data() + fields, frame.size() - fields);
  *path = r.Text();
  return r.Done() && !path->empty();
}

}  // namespace

// Non-zero when the machine has a USB device with these ids (the low 16 bits of each) and match
// text; its driver path, with its NUL, is then in `path`. Nothing is written when none is found,
// or when the path with its NUL does not fit in `size` bytes. The product id comes before the
// vendor id.
extern "C" __attribute__((visibility("default"))) int32_t Control(char* path, int32_t size,
                                                                  uint32_t product_id,
                                                                  uint32_t vendor_id,
                                                                  const char* match_text) {
  if (path == nullptr || size <= 0 || match_text == nullptr) return 0;
  std::string found;
  if (!Resolve(vendor_id & 0xFFFF, product_id & 0xFFFF, match_text, &found)) return 0;
  if (found.size() >= static_cast<size_t>(size)) return 0;
  std::memcpy(path, found.c_str(), found.size() + 1);
  return 1;
}
