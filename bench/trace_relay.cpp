#include "bench/trace_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "bench/frame_stream.h"

namespace bench {
namespace {

uint32_t FrameId(const std::vector<uint8_t>& frame) { return wire::Get32(frame.data() + 4); }
// The type is two bytes, low byte first: 0x03 then 0x80 reads as 0x8003. The frame must hold at
// least 10 bytes.
uint16_t FrameType(const std::vector<uint8_t>& frame) {
  return static_cast<uint16_t>(frame[8] | frame[9] << 8);
}

}  // namespace

TraceRelay::TraceRelay(std::string listen_path, std::string host_path)
    : listen_path_(std::move(listen_path)), host_path_(std::move(host_path)) {}

TraceRelay::~TraceRelay() { Stop(); }

bool TraceRelay::Start(std::string* error) {
  if (pipe2(wake_, O_CLOEXEC) != 0) {
    *error = "pipe failed";
    return false;
  }
  listener_ = ListenUnix(listen_path_, 16);
  if (listener_ < 0) {
    *error = "cannot listen at " + listen_path_;
    return false;
  }
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void TraceRelay::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_ || listener_ < 0) return;
    stopped_ = true;
  }
  // The byte is never read, so the pipe stays readable and this one write wakes the acceptor and
  // every relay. mu_ is free by now, since those threads may need it before they can finish.
  const char byte = 0;
  (void)!write(wake_[1], &byte, 1);
  // The acceptor goes first: once it has ended, relays_ cannot grow while it is walked without the
  // lock.
  acceptor_.join();
  for (std::thread& relay : relays_) relay.join();
  close(listener_);
  unlink(listen_path_.c_str());
  close(wake_[0]);
  close(wake_[1]);
}

void TraceRelay::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    // An interrupted poll leaves both revents at their initial 0, so it is retried from here.
    if (fds[0].revents == 0) continue;
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int host = ConnectUnix(host_path_);
    if (host < 0) {
      close(client);
      continue;
    }
    std::lock_guard<std::mutex> lock(mu_);
    const uint64_t connection = next_connection_++;
    relays_.emplace_back([this, connection, client, host] { Relay(connection, client, host); });
  }
}

void TraceRelay::Relay(uint64_t connection, int client, int host) {
  wire::FrameReader from_client(client), from_host(host);
  for (bool open = true; open;) {
    pollfd fds[3] = {{client, POLLIN, 0}, {host, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) break;
    for (int side = 0; side < 2 && open; ++side) {
      if (fds[side].revents == 0) continue;
      const int to = side == 0 ? host : client;
      wire::FrameReader& in = side == 0 ? from_client : from_host;
      if (in.ReadSome() != wire::Io::kDone) {
        open = false;
        break;
      }
      wire::FrameView frame;
      wire::Io taken;
      while ((taken = in.Take(&frame)) == wire::Io::kDone) {
        Log(connection, side == 0, {frame.whole(), frame.whole() + frame.whole_size()});
        if (!wire::SendAll(to, frame.whole(), frame.whole_size())) open = false;
      }
      if (taken == wire::Io::kBadSize) open = false;
    }
  }
  close(client);
  close(host);
}

void TraceRelay::Log(uint64_t connection, bool request, const std::vector<uint8_t>& frame) {
  std::lock_guard<std::mutex> lock(mu_);
  events_.push_back({connection, request, frame});
}

void TraceRelay::Begin() {
  std::lock_guard<std::mutex> lock(mu_);
  events_.clear();
  // Connection numbers run on across stretches, so this one bound tells new connections from old.
  // An answer whose request was logged before the clear is skipped by End.
  first_of_stretch_ = next_connection_;
}

bool TraceRelay::End(std::vector<Exchange>* exchanges, std::string* error) {
  std::lock_guard<std::mutex> lock(mu_);
  exchanges->clear();
  std::map<uint64_t, uint32_t> slots;  // connection -> slot, for those made in the stretch
  for (size_t i = 0; i < events_.size(); ++i) {
    const Event& e = events_[i];
    if (!e.request) continue;
    Exchange exchange;
    if (e.connection >= first_of_stretch_) {
      // Slots follow the order of first requests, not the connection numbers: with
      // first_of_stretch_ at 3, requests on connections 5, 1 and 3 get slots 1, 0 and 2.
      auto slot = slots.find(e.connection);
      if (slot == slots.end())
        slot = slots.emplace(e.connection, static_cast<uint32_t>(slots.size() + 1)).first;
      exchange.slot = slot->second;
    }
    exchange.request = e.frame;
    const uint32_t id = FrameId(e.frame);
    const uint16_t answer_type = FrameType(e.frame) | wire::kAnswer;
    // Searching onward from the request and stopping at the first match picks the immediate
    // answer; the end frame that a pending transfer gets later has the same id and type. A refused
    // request is answered with kBadRequest in place of its own type.
    for (size_t j = i + 1; j < events_.size(); ++j) {
      const Event& a = events_[j];
      if (!a.request && a.connection == e.connection && FrameId(a.frame) == id &&
          (FrameType(a.frame) == answer_type ||
           (FrameType(a.frame) & ~wire::kAnswer) == wire::kBadRequest)) {
        exchange.answer = a.frame;
        break;
      }
    }
    if (exchange.answer.empty()) {
      *error = "a request of type " + std::to_string(FrameType(e.frame)) + " has no answer";
      return false;
    }
    exchanges->push_back(std::move(exchange));
  }
  return true;
}

}  // namespace bench
