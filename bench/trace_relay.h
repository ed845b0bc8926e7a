// A relay between clients and a device host that logs every frame passing through it, so that
// the requests one poll cycle makes, and the host's answers, can be replayed without the library.
//
// Clients connect to the relay's socket as they would to the host's; each connection is relayed
// to a connection of its own to the host. Frames are passed on whole, each one logged before it is
// passed on: a frame that a client has seen answered is in the log.
#ifndef TULMEX_BENCH_TRACE_RELAY_H
#define TULMEX_BENCH_TRACE_RELAY_H

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/poll_bench_scenarios.h"

namespace bench {

class TraceRelay {
 public:
  TraceRelay(std::string listen_path, std::string host_path);
  ~TraceRelay();
  TraceRelay(const TraceRelay&) = delete;
  TraceRelay& operator=(const TraceRelay&) = delete;

  bool Start(std::string* error);
  // Ends every relayed connection and stops listening. Safe to call twice.
  void Stop();

  // Starts a traced stretch: what was logged before is let go.
  void Begin();
  // The exchanges of the stretch since Begin(), in the order the requests came: each request with
  // the answer of its id on its connection. Connections made before Begin() are slot 0. False
  // with *error when a request of the stretch has no answer yet.
  bool End(std::vector<Exchange>* exchanges, std::string* error);

 private:
  struct Event {
    uint64_t connection;
    bool request;  // from the client; else from the host
    std::vector<uint8_t> frame;
  };
  void AcceptLoop();
  void Relay(uint64_t connection, int client, int host);
  void Log(uint64_t connection, bool request, const std::vector<uint8_t>& frame);

  std::string listen_path_, host_path_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};  // readable once the relay stops
  std::thread acceptor_;
  std::mutex mu_;
  std::list<std::thread> relays_;
  std::vector<Event> events_;
  uint64_t next_connection_ = 0, first_of_stretch_ = 0;
  bool stopped_ = false;
};

}  // namespace bench

#endif  // TULMEX_BENCH_TRACE_RELAY_H
