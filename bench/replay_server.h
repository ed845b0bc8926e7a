// The raw side of the poll cycle benchmark: a server that answers the requests of a traced cycle
// with the answers the device host gave them, and a client that sends those requests as the
// cycle did. Between them they make the cycle's round trips over the same kind of socket, without
// the library, the POSIX layer, the resolver module, the machine or a device model.
#ifndef TULMEX_BENCH_REPLAY_SERVER_H
#define TULMEX_BENCH_REPLAY_SERVER_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/frame_stream.h"
#include "bench/poll_bench_scenarios.h"

namespace bench {

// The first connection, the one a client keeps, is served by a thread of its own; one other thread
// takes the new connections and serves them, without a thread to start for each. A request is
// answered with the recorded answer of the same request (the same bytes but for the id), which then
// carries the request's id. A request that the recording does not hold ends its connection.
class ReplayServer {
 public:
  explicit ReplayServer(std::string path);
  ~ReplayServer();
  ReplayServer(const ReplayServer&) = delete;
  ReplayServer& operator=(const ReplayServer&) = delete;

  bool Start(std::string* error);
  void Stop();
  // The recording to answer from from now on.
  void Use(std::vector<Exchange> exchanges);
  // Requests that no recording held.
  uint64_t Unknown() const { return unknown_; }

 private:
  void Serve();
  void ServeKept(int fd);
  // Takes what came on a connection and answers every whole request of it; false when the
  // connection must end.
  bool Answer(int fd, wire::FrameReader& in);
  // The recorded answer to `request`, or null.
  const std::vector<uint8_t>* AnswerTo(const wire::FrameView& request);

  std::string path_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_, kept_;
  int kept_fd_ = -1;
  std::mutex mu_;
  std::shared_ptr<const std::vector<Exchange>> exchanges_;
  size_t cursor_ = 0;  // where the next request is looked for first
  std::atomic<uint64_t> unknown_{0};
};

// Sends the requests of a traced cycle: slot 0 on one connection kept for as long as the client
// lives (as the library keeps its own), every other slot on a connection made before its first
// request and closed after its last, as the resolver module makes one for each call.
class ReplayClient {
 public:
  explicit ReplayClient(std::string path) : path_(std::move(path)) {}
  ~ReplayClient();
  ReplayClient(const ReplayClient&) = delete;
  ReplayClient& operator=(const ReplayClient&) = delete;

  bool Connect();
  // Prepares a cycle for Replay: the index of each slot's last request.
  static std::vector<size_t> LastOfSlots(const std::vector<Exchange>& exchanges);
  // One cycle: every request sent and its answer read. False when the server ended a connection
  // or answered with another id.
  bool Replay(const std::vector<Exchange>& exchanges, const std::vector<size_t>& last_of_slot);

 private:
  std::string path_;
  int kept_ = -1;
  uint32_t id_ = 0;
  std::vector<uint8_t> request_;
  std::vector<int> open_;                             // the connection of each slot during a cycle
  std::vector<std::optional<wire::FrameReader>> in_;  // what each slot's connection has read
};

}  // namespace bench

#endif  // TULMEX_BENCH_REPLAY_SERVER_H
