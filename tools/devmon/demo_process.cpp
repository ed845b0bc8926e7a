// The demo's child processes: fork and exec with pipes, bounded line reads, bounded reaping.
#include "demo_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace devmon {

// Runs a program with its stdin and stdout on two pipes and exchanges lines with it. The
// constructor leaves pid_ positive when the fork worked; Send then writes to in_, and ReadLine
// collects bytes from out_ in buffer_ until a line is whole. Finish closes both pipes, reaps the
// child and resets pid_ to -1, so the destructor's own call is harmless after it. RunToEnd does
// all this for a program that needs no input.
DemoProcess::DemoProcess(const std::string& program, const std::vector<std::string>& args,
                         bool merge_errors) {
  int to_child[2], from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0) return;
  if (pipe2(from_child, O_CLOEXEC) != 0) {
    close(to_child[0]);
    close(to_child[1]);
    return;
  }
  // argv points into the strings of words, so words must not change once the pointers are taken.
  std::vector<std::string> words = args;
  words.insert(words.begin(), program);
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // The copies made by dup2 lack the close-on-exec flag and survive execv, while the original
    // pipe ends close there.
    dup2(to_child[0], STDIN_FILENO);
    dup2(from_child[1], STDOUT_FILENO);
    if (merge_errors) dup2(from_child[1], STDERR_FILENO);
    execv(program.c_str(), argv.data());
    std::fprintf(stderr, "devmon demo: cannot start %s: %s\n", program.c_str(),
                 std::strerror(errno));
    // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
    // otherwise run or be written twice.
    _exit(127);
  }
  // While the parent held its own copy of the child's write end, reading out_ would never reach
  // end of file.
  close(to_child[0]);
  close(from_child[1]);
  in_ = to_child[1];
  out_ = from_child[0];
  if (pid_ < 0) ClosePipes();
}

DemoProcess::~DemoProcess() { Finish(0, 5000); }

bool DemoProcess::Send(const std::string& line) {
  const std::string text = line + "\n";
  return in_ >= 0 && write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool DemoProcess::ReadLine(std::string* line, DemoClock::time_point deadline) {
  for (;;) {
    const size_t newline = buffer_.find('\n');
    // Buffered lines are served first, even after the deadline or once out_ is closed.
    if (newline != std::string::npos) {
      *line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return true;
    }
    if (out_ < 0) return false;
    // Rounding up turns 0.4 ms left into 1 ms; rounding down would give up early.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - DemoClock::now()).count();
    pollfd p{out_, POLLIN, 0};
    const int n = poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    char chunk[512];
    const ssize_t got = read(out_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      close(out_);
      out_ = -1;
      continue;  // a last line without a line feed is dropped
    }
    buffer_.append(chunk, static_cast<size_t>(got));
  }
}

void DemoProcess::ClosePipes() {
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
  in_ = out_ = -1;
}

int DemoProcess::Finish(int signal_number, int wait_ms) {
  if (pid_ <= 0) {
    ClosePipes();
    return -1;
  }
  if (signal_number != 0) kill(pid_, signal_number);
  ClosePipes();
  // A pidfd becomes readable when the process ends, which gives the wait a time limit that waitpid
  // lacks.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int n;
    do n = poll(&p, 1, wait_ms);
    while (n < 0 && errno == EINTR);
    close(pidfd);
    if (n == 0) kill(pid_, SIGKILL);
  }
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RunToEnd(const std::string& program, const std::vector<std::string>& args, int wait_ms,
             std::string* output) {
  output->clear();
  DemoProcess child(program, args, true);
  if (!child.Started()) return -1;
  const auto deadline = DemoClock::now() + std::chrono::milliseconds(wait_ms);
  std::string line;
  while (child.ReadLine(&line, deadline)) *output += line + "\n";
  return child.Finish(0, 1000);
}

}  // namespace devmon
