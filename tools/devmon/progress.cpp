// A progress line for a call that may wait: said once before the call, then, on a terminal, the
// seconds waited ticking on one line until the call returns.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "commands.h"

namespace devmon {

struct Progress::Ticker {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool ticked = false;
  std::thread thread;
};

Progress::Progress(const std::string& what, int up_to_s) : ticker_(nullptr) {
  std::fflush(stdout);
  std::fprintf(stderr, "devmon: %s; this may take up to %d s\n", what.c_str(), up_to_s);
  if (isatty(STDERR_FILENO) == 0) return;
  ticker_ = new Ticker;
  Ticker* t = ticker_;
  t->thread = std::thread([t, up_to_s] {
    std::unique_lock<std::mutex> lock(t->mu);
    for (int s = 1; !t->cv.wait_for(lock, std::chrono::seconds(1), [t] { return t->done; }); ++s) {
      std::fprintf(stderr, "\rdevmon: waiting %d s (up to %d s)", s, up_to_s);
      t->ticked = true;
    }
    if (t->ticked) std::fprintf(stderr, "\r\033[K");
  });
}

Progress::~Progress() {
  if (ticker_ == nullptr) return;
  {
    const std::lock_guard<std::mutex> lock(ticker_->mu);
    ticker_->done = true;
  }
  ticker_->cv.notify_one();
  ticker_->thread.join();
  delete ticker_;
}

}  // namespace devmon
