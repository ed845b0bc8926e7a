/*
 * Plays recorded exchanges back over a Unix socket: the server answers each known request with its
 * recorded bytes, and the client sends the requests one by one and checks the ids that come back.
 * One thread accepts and polls connections, except the first, which gets a thread of its own; both
 * go through Answer and share the exchanges and their cursor under mu_. Connect must come before
 * Replay.
 */
#include "bench/replay_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "bench/frame_stream.h"

namespace bench {
namespace {

// The same request: every byte equal but the id's.
bool SameRequest(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  // The id is bytes 4 to 7, which the two comparisons step over; the sizes are checked first
  // because both buffers are read up to a.size().
  return a.size() == b.size() && a.size() >= wire::kHeader &&
         std::memcmp(a.data(), b.data(), 4) == 0 &&
         std::memcmp(a.data() + 8, b.data() + 8, a.size() - 8) == 0;
}

}  // namespace

ReplayServer::ReplayServer(std::string path)
    : path_(std::move(path)), exchanges_(std::make_shared<std::vector<Exchange>>()) {}

ReplayServer::~ReplayServer() { Stop(); }

bool ReplayServer::Start(std::string* error) {
  if (pipe2(wake_, O_CLOEXEC) != 0) {
    *error = "pipe failed";
    return false;
  }
  listener_ = ListenUnix(path_, 16);
  if (listener_ < 0) {
    *error = "cannot listen at " + path_;
    return false;
  }
  thread_ = std::thread([this] { Serve(); });
  return true;
}

void ReplayServer::Stop() {
  if (!thread_.joinable()) return;
  const char byte = 0;
  (void)!write(wake_[1], &byte, 1);
  thread_.join();
  // Serve sets kept_ and kept_fd_, so they are read only after its thread has ended. The shutdown
  // ends the blocking recv in ServeKept, and closing after the join keeps the descriptor number
  // from being reused under it.
  if (kept_.joinable()) {
    shutdown(kept_fd_, SHUT_RDWR);
    kept_.join();
    close(kept_fd_);
  }
  close(listener_);
  unlink(path_.c_str());
  close(wake_[0]);
  close(wake_[1]);
}

void ReplayServer::Use(std::vector<Exchange> exchanges) {
  std::lock_guard<std::mutex> lock(mu_);
  exchanges_ = std::make_shared<const std::vector<Exchange>>(std::move(exchanges));
  cursor_ = 0;
}

const std::vector<uint8_t>* ReplayServer::AnswerTo(const std::vector<uint8_t>& request) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::vector<Exchange>& all = *exchanges_;
  // Requests come in the recorded order: the one at the cursor is nearly always the one.
  for (size_t k = 0; k < all.size(); ++k) {
    // With three exchanges and the cursor at 2, the order tried is 2, 0, 1; a match at 0 moves the
    // cursor to 1. Identical requests are thereby answered in turn.
    const size_t i = (cursor_ + k) % all.size();
    if (SameRequest(all[i].request, request)) {
      cursor_ = (i + 1) % all.size();
      return &all[i].answer;
    }
  }
  return nullptr;
}

bool ReplayServer::Answer(int fd, FrameSplitter& in, const uint8_t* data, size_t size) {
  in.Append(data, size);
  // Each serving thread keeps its own.
  thread_local std::vector<uint8_t> frame, out;
  bool broken = false;
  out.clear();
  while (in.Next(&frame, &broken)) {
    const std::vector<uint8_t>* answer = AnswerTo(frame);
    // An unknown request ends the serving of this connection, and answers already gathered in this
    // batch are not sent.
    if (answer == nullptr) {
      ++unknown_;
      return false;
    }
    // Where this answer begins in the batch: after a first answer of 24 bytes, the second one's id
    // goes to byte 28.
    const size_t at = out.size();
    out.insert(out.end(), answer->begin(), answer->end());
    std::memcpy(out.data() + at + 4, frame.data() + 4, 4);  // the request's id
  }
  return !broken && (out.empty() || SendAll(fd, out.data(), out.size()));
}

void ReplayServer::ServeKept(int fd) {
  FrameSplitter in;
  uint8_t buffer[64 * 1024];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !Answer(fd, in, buffer, static_cast<size_t>(n))) break;
  }
}

void ReplayServer::Serve() {
  std::map<int, FrameSplitter> connections;
  std::vector<pollfd> fds;
  uint8_t buffer[64 * 1024];
  for (;;) {
    fds.clear();
    fds.push_back({wake_[0], POLLIN, 0});
    fds.push_back({listener_, POLLIN, 0});
    for (const auto& c : connections) fds.push_back({c.first, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    if (fds[1].revents != 0) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // Nothing resets kept_fd_, so later connections join the poll set even after the first has
      // ended.
      if (fd >= 0 && kept_fd_ < 0) {
        // The first connection is the one a client keeps: a thread of its own reads it, so that
        // its round trips take no more than a blocking read each, as the host's do.
        kept_fd_ = fd;
        kept_ = std::thread([this, fd] { ServeKept(fd); });
      } else if (fd >= 0) {
        connections.emplace(fd, FrameSplitter{});
      }
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      const int fd = fds[i].fd;
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !Answer(fd, connections.at(fd), buffer, static_cast<size_t>(n))) {
        close(fd);
        connections.erase(fd);
      }
    }
  }
  for (const auto& c : connections) close(c.first);
}

ReplayClient::~ReplayClient() {
  if (kept_ >= 0) close(kept_);
}

bool ReplayClient::Connect() {
  kept_ = ConnectUnix(path_);
  return kept_ >= 0;
}

std::vector<size_t> ReplayClient::LastOfSlots(const std::vector<Exchange>& exchanges) {
  std::vector<size_t> last;
  for (size_t i = 0; i < exchanges.size(); ++i) {
    const uint32_t slot = exchanges[i].slot;
    // Slots 0, 1, 1, 0 give {3, 2}; a slot number that is skipped holds 0.
    if (last.size() <= slot) last.resize(slot + 1, 0);
    last[slot] = i;
  }
  return last;
}

bool ReplayClient::Replay(const std::vector<Exchange>& exchanges,
                          const std::vector<size_t>& last_of_slot) {
  open_.assign(last_of_slot.size(), -1);
  if (!open_.empty()) open_[0] = kept_;
  bool ok = true;
  for (size_t i = 0; i < exchanges.size() && ok; ++i) {
    const Exchange& e = exchanges[i];
    // last_of_slot must come from the same exchanges, or a slot could lie outside open_.
    int& fd = open_[e.slot];
    if (fd < 0) fd = ConnectUnix(path_);
    // A copy, so the recorded request stays unchanged while each send carries a fresh id.
    request_ = e.request;
    Put32(request_.data() + 4, ++id_);
    ok = fd >= 0 && SendAll(fd, request_.data(), request_.size()) && ReadFrame(fd, &answer_) &&
         wire::Get32(answer_.data() + 4) == id_;
    if (e.slot != 0 && i == last_of_slot[e.slot] && fd >= 0) {
      close(fd);
      fd = -1;
    }
  }
  // After a failure some slots are still open; slot 0 is left out because kept_ serves further
  // replays and is closed by the destructor.
  for (size_t slot = 1; slot < open_.size(); ++slot) {
    if (open_[slot] >= 0) close(open_[slot]);
  }
  return ok;
}

}  // namespace bench
