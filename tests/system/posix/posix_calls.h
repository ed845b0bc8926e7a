// What the tests of the POSIX layer's calls share: the runtime folder of the test program (the
// layer reads TULMEX_ROOT once), and a thread that runs what it is given in turn, so that a test
// can make calls from a thread of its choice.
#ifndef TULMEX_TESTS_SYSTEM_POSIX_CALLS_H
#define TULMEX_TESTS_SYSTEM_POSIX_CALLS_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

namespace systest {

const std::string& TestRoot();

class Worker {
 public:
  Worker() : thread_([this] { Loop(); }) {}
  ~Worker() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Runs `task` on the worker's thread and waits for it.
  template <typename Task>
  auto Run(Task task) -> decltype(task()) {
    return Post(std::move(task)).get();
  }
  // Runs `task` on the worker's thread after what was posted before; the future tells its end.
  template <typename Task>
  auto Post(Task task) -> std::future<decltype(task())> {
    auto job = std::make_shared<std::packaged_task<decltype(task())()>>(std::move(task));
    auto result = job->get_future();
    {
      std::lock_guard<std::mutex> lock(mu_);
      jobs_.emplace_back([job] { (*job)(); });
    }
    cv_.notify_one();
    return result;
  }

 private:
  void Loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return done_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace systest

#endif  // TULMEX_TESTS_SYSTEM_POSIX_CALLS_H
