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

// What a connection that the client makes for a few requests reads ahead to begin with.
constexpr size_t kShortReadAhead = 4096;

// The same request: every byte equal but the id's.
bool SameRequest(const std::vector<uint8_t>& a, const wire::FrameView& b) {
  const uint8_t* whole = b.whole();
  return a.size() == b.whole_size() && a.size() >= wire::kHeader &&
         std::memcmp(a.data(), whole, 4) == 0 &&
         std::memcmp(a.data() + 8, whole + 8, a.size() - 8) == 0;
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

const std::vector<uint8_t>* ReplayServer::AnswerTo(const wire::FrameView& request) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::vector<Exchange>& all = *exchanges_;
  // Requests come in the recorded order: the one at the cursor is nearly always the one.
  for (size_t k = 0; k < all.size(); ++k) {
    const size_t i = (cursor_ + k) % all.size();
    if (SameRequest(all[i].request, request)) {
      cursor_ = (i + 1) % all.size();
      return &all[i].answer;
    }
  }
  return nullptr;
}

bool ReplayServer::Answer(int fd, wire::FrameReader& in) {
  // Each serving thread keeps its own.
  thread_local std::vector<uint8_t> out;
  out.clear();
  wire::FrameView frame;
  wire::Io taken;
  while ((taken = in.Take(&frame)) == wire::Io::kDone) {
    const std::vector<uint8_t>* answer = AnswerTo(frame);
    if (answer == nullptr) {
      ++unknown_;
      return false;
    }
    const size_t at = out.size();
    out.insert(out.end(), answer->begin(), answer->end());
    std::memcpy(out.data() + at + 4, frame.at, 4);  // the request's id
  }
  return taken == wire::Io::kMore && (out.empty() || wire::SendAll(fd, out));
}

void ReplayServer::ServeKept(int fd) {
  wire::FrameReader in(fd);
  while (in.ReadSome() == wire::Io::kDone && Answer(fd, in)) {
  }
}

void ReplayServer::Serve() {
  std::map<int, wire::FrameReader> connections;
  std::vector<pollfd> fds;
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
      if (fd >= 0 && kept_fd_ < 0) {
        // The first connection is the one a client keeps: a thread of its own reads it, so that
        // its round trips take no more than a blocking read each, as the host's do.
        kept_fd_ = fd;
        kept_ = std::thread([this, fd] { ServeKept(fd); });
      } else if (fd >= 0) {
        connections.try_emplace(fd, fd, wire::FrameBounds{}, kShortReadAhead);
      }
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      const int fd = fds[i].fd;
      wire::FrameReader& in = connections.at(fd);
      if (in.ReadSome() != wire::Io::kDone || !Answer(fd, in)) {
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
  in_.resize(last_of_slot.size());
  if (!open_.empty()) {
    open_[0] = kept_;
    if (kept_ >= 0 && !in_[0]) in_[0].emplace(kept_);
  }
  bool ok = true;
  for (size_t i = 0; i < exchanges.size() && ok; ++i) {
    const Exchange& e = exchanges[i];
    int& fd = open_[e.slot];
    if (fd < 0) {
      fd = ConnectUnix(path_);
      if (fd >= 0) in_[e.slot].emplace(fd, wire::FrameBounds{}, kShortReadAhead);
    }
    request_ = e.request;
    Put32(request_.data() + 4, ++id_);
    // One answer and nothing after it: each read takes what has come.
    wire::FrameView answer;
    ok = fd >= 0 && wire::SendAll(fd, request_) && in_[e.slot]->Next(&answer) == wire::Io::kDone &&
         answer.header().id == id_ && !in_[e.slot]->Buffered();
    if (e.slot != 0 && i == last_of_slot[e.slot] && fd >= 0) {
      close(fd);
      fd = -1;
      in_[e.slot].reset();
    }
  }
  for (size_t slot = 1; slot < open_.size(); ++slot) {
    if (open_[slot] >= 0) close(open_[slot]);
    in_[slot].reset();
  }
  return ok;
}

}  // namespace bench
