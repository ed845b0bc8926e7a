// Floods of connections on a device host process, for the tests and the figures of a host at its
// limits: many bare clients at once, what the host answers each, the memory and processor time
// the host process uses meanwhile (from /proc), and the calls of a well-behaved client timed
// while the flood lasts.
#ifndef TULMEX_TESTS_SUPPORT_HOST_FLOOD_H
#define TULMEX_TESTS_SUPPORT_HOST_FLOOD_H

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devhost/wire.h"
#include "tests/support/devhost_raw.h"

namespace systest {

// What a process uses: resident memory now and at its peak, its threads, and processor time so
// far.
struct ProcessUse {
  long rss_kib = 0;
  long peak_rss_kib = 0;
  long threads = 0;
  double cpu_ms = 0;
};

inline ProcessUse UseOf(pid_t pid) {
  ProcessUse use;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    std::istringstream fields(line);
    std::string name;
    long kib = 0;
    fields >> name >> kib;
    if (name == "VmRSS:") use.rss_kib = kib;
    if (name == "VmHWM:") use.peak_rss_kib = kib;
    if (name == "Threads:") use.threads = kib;
  }
  // utime and stime are the 14th and 15th fields, after the parenthesised command name.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close_paren = all.rfind(')');
  if (close_paren != std::string::npos) {
    std::istringstream fields(all.substr(close_paren + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i) fields >> skip;
    long utime = 0, stime = 0;
    fields >> utime >> stime;
    use.cpu_ms =
        1000.0 * static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return use;
}

// The descriptors the process has open.
inline int OpenFiles(pid_t pid) {
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  closedir(dir);
  return count;
}

inline tmx::wire::Writer Hello() {
  tmx::wire::Writer hello(1, tmx::wire::kHello);
  hello.U32(tmx::wire::kVersion).U32(static_cast<uint32_t>(getpid()));
  return hello;
}

// The start of a frame that announces the largest size: `bytes` in all, size field included.
inline std::vector<uint8_t> LargestFrameStart(size_t bytes) {
  std::vector<uint8_t> start(std::max(bytes, tmx::wire::kHeader), 0);
  for (int i = 0; i < 4; ++i) start[i] = static_cast<uint8_t>(tmx::wire::kMaxFrame >> (8 * i));
  start[4] = 1;
  start[8] = static_cast<uint8_t>(tmx::wire::kWrite);
  return start;
}

// What a host made of one client's greeting.
enum class Greeting { kAnswered, kRefused, kNothing };

inline Greeting GreetingOf(RawClient& client, int timeout_ms) {
  Frame frame;
  if (!client.Receive(&frame, timeout_ms)) return Greeting::kNothing;
  if (frame.header.type == (tmx::wire::kHello | tmx::wire::kAnswer)) return Greeting::kAnswered;
  tmx::wire::Reader r = frame.Fields();
  const uint32_t ok = r.U32();
  const uint32_t error = r.U32();
  const bool refusal = frame.header.id == tmx::wire::kRefusedId &&
                       frame.header.type == (tmx::wire::kBadRequest | tmx::wire::kAnswer) &&
                       ok == 0 && error == TULMEX_ERROR_REQ_NOT_ACCEP;
  return refusal ? Greeting::kRefused : Greeting::kNothing;
}

// `count` clients connected at once, each having sent `first` (a greeting, say).
inline std::vector<std::unique_ptr<RawClient>> Connect(const std::string& socket, size_t count,
                                                       const std::vector<uint8_t>& first) {
  std::vector<std::unique_ptr<RawClient>> clients;
  for (size_t i = 0; i < count; ++i) {
    auto client = std::make_unique<RawClient>(socket);
    if (client->connected()) (void)client->SendBytes(first);
    clients.push_back(std::move(client));
  }
  return clients;
}

// How many of the clients had each greeting, each given up to `timeout_ms` from now.
struct Greetings {
  size_t answered = 0, refused = 0, nothing = 0;
};
inline Greetings GreetingsOf(std::vector<std::unique_ptr<RawClient>>& clients, int timeout_ms) {
  Greetings g;
  const auto deadline = Clock::now() + milliseconds(timeout_ms);
  for (auto& client : clients) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    switch (GreetingOf(*client, static_cast<int>(std::max<int64_t>(left, 1)))) {
      case Greeting::kAnswered:
        ++g.answered;
        break;
      case Greeting::kRefused:
        ++g.refused;
        break;
      case Greeting::kNothing:
        ++g.nothing;
        break;
    }
  }
  return g;
}

// Whether the host has read every byte the clients sent (or closed their connections) within
// `timeout_ms`.
inline bool AllRead(const std::vector<std::unique_ptr<RawClient>>& clients, int timeout_ms) {
  const auto deadline = Clock::now() + milliseconds(timeout_ms);
  for (const auto& client : clients) {
    while (client->Unread() != 0) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(milliseconds(5));
    }
  }
  return true;
}

// A client connected before the flood that asks the host a question again and again on a thread
// of its own, and keeps its longest wait for an answer.
class SteadyClient {
 public:
  // False when the host did not greet it.
  bool Start(const std::string& socket) {
    client_ = std::make_unique<RawClient>(socket);
    tmx::wire::Writer hello = Hello();
    Frame frame;
    if (!client_->Call(hello, &frame)) return false;
    thread_ = std::thread([this] {
      while (!stop_) {
        tmx::wire::Writer ask(2, tmx::wire::kAsk);
        ask.Text("handles");
        const auto start = Clock::now();
        Frame answer;
        if (!client_->Call(ask, &answer)) {
          failed_ = true;
          return;
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        longest_ms_ = std::max(longest_ms_.load(), ms);
        ++calls_;
        std::this_thread::sleep_for(milliseconds(2));
      }
    });
    return true;
  }
  // Stops asking; the longest wait, or -1 when a call failed.
  double Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return failed_ ? -1 : longest_ms_.load();
  }
  int calls() const { return calls_; }
  ~SteadyClient() { Stop(); }

 private:
  std::unique_ptr<RawClient> client_;
  std::thread thread_;
  std::atomic<bool> stop_{false}, failed_{false};
  std::atomic<double> longest_ms_{0};
  std::atomic<int> calls_{0};
};

}  // namespace systest

#endif  // TULMEX_TESTS_SUPPORT_HOST_FLOOD_H
