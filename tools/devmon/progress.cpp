// A progress line for a call that may wait: what it waits for and its bound, said once before the
// call; on a terminal the seconds waited ticking on one line; and how long it took once it returns.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "commands.h"

namespace devmon {

std::string SecondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", seconds);
  return text;
}

std::string TookText(std::chrono::steady_clock::duration took) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", std::chrono::duration<double>(took).count());
  return text;
}

struct Progress::Ticker {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool ticked = false;
  std::thread thread;
};

Progress::Progress(std::string what, const std::string& waits_for, int up_to_ms)
    : what_(std::move(what)), start_(std::chrono::steady_clock::now()), ticker_(nullptr) {
  const bool bounded = up_to_ms >= 0;
  const std::string bound = bounded ? "up to " + SecondsText(up_to_ms / 1000.0) : "no bound";
  std::fflush(stdout);
  std::fprintf(stderr, "devmon: %s: waits for %s, %s\n", what_.c_str(), waits_for.c_str(),
               bounded ? bound.c_str() : "with no bound of its own");
  if (isatty(STDERR_FILENO) == 0) return;
  ticker_ = new Ticker;
  Ticker* t = ticker_;
  t->thread = std::thread([t, bound] {
    std::unique_lock<std::mutex> lock(t->mu);
    for (int s = 1; !t->cv.wait_for(lock, std::chrono::seconds(1), [t] { return t->done; }); ++s) {
      std::fprintf(stderr, "\rdevmon: waiting %d s (%s)", s, bound.c_str());
      t->ticked = true;
    }
    if (t->ticked) std::fprintf(stderr, "\r\033[K");
  });
}

Progress::~Progress() {
  if (ticker_ != nullptr) {
    {
      const std::lock_guard<std::mutex> lock(ticker_->mu);
      ticker_->done = true;
    }
    ticker_->cv.notify_one();
    ticker_->thread.join();
    delete ticker_;
  }
  std::fprintf(stderr, "devmon: %s: returned after %s\n", what_.c_str(),
               TookText(std::chrono::steady_clock::now() - start_).c_str());
}

}  // namespace devmon
