// A program run to its end for a system test: its exit code and everything it wrote on its
// output and error output together, with an environment of the test's choosing. The wait is
// bounded: a program that has not ended after ten seconds is killed.
#ifndef TULMEX_TESTS_SYSTEM_CAPTURED_RUN_H
#define TULMEX_TESTS_SYSTEM_CAPTURED_RUN_H

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace systest {

struct ProgramEnd {
  int code;            // the exit code; -1 when it ended on a signal or could not be started
  std::string output;  // stdout and stderr together
};

inline ProgramEnd CapturedRun(std::vector<std::string> argv, const std::vector<std::string>& env) {
  std::vector<char*> args, envp;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env_copy = env;
  for (std::string& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) return {-1, "pipe"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return {-1, "spawn"};
  }
  // A run that has not ended by the deadline (a simulator that serves when it should have
  // refused) is ended.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string output;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    pollfd p{out[0], POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
      kill(pid, SIGKILL);
      output += "(did not end in time)";
      break;
    }
    char chunk[1024];
    const ssize_t n = read(out[0], chunk, sizeof chunk);
    if (n <= 0) break;
    output.append(chunk, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

}  // namespace systest

#endif  // TULMEX_TESTS_SYSTEM_CAPTURED_RUN_H
