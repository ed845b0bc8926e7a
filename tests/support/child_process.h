// A child process of a test or bench: fork and exec of a program with an environment of the
// caller's choosing, its standard input and output on pipes (error output too when asked), on
// this process's own streams, or its output in a log file; or fork and run a function. Every wait
// is bounded, but for the one for a program whose length is its own (WaitForEnd).
#ifndef TULMEX_TESTS_SUPPORT_CHILD_PROCESS_H
#define TULMEX_TESTS_SUPPORT_CHILD_PROCESS_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace systest {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The test's environment less every TULMEX_ setting, with `settings` added.
inline std::vector<std::string> Environment(const std::map<std::string, std::string>& settings) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "TULMEX_", 7) != 0) env.emplace_back(*e);
  for (const auto& [name, value] : settings) {
    std::string setting = name;
    setting += '=';
    setting += value;
    env.push_back(std::move(setting));
  }
  return env;
}

// Changes to an environment: name -> value; a value of nullopt removes the name.
using Env = std::map<std::string, std::optional<std::string>>;

// The test's environment with `changes` applied (the other TULMEX_ settings pass).
inline std::vector<std::string> ChangedEnvironment(const Env& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (changes.count(entry.substr(0, entry.find('='))) == 0) env.push_back(entry);
  }
  for (const auto& [name, value] : changes)
    if (value) env.push_back(name + "=" + *value);
  return env;
}

// Where a child's error output goes.
enum class Errors { kInherited, kWithOutput };

class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Kill(); }

  // Starts `argv[0]` with `env`; false when it cannot be started.
  bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             Errors errors = Errors::kInherited) {
    std::vector<char*> args, envp;
    Pointers(argv, env, &args, &envp);
    return Fork(errors == Errors::kWithOutput ? Streams::kPipesWithErrors : Streams::kPipes, -1,
                Exec(args, envp));
  }

  // Starts `argv[0]` with `env` on this process's standard streams.
  bool StartInheriting(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    std::vector<char*> args, envp;
    Pointers(argv, env, &args, &envp);
    return Fork(Streams::kInherited, -1, Exec(args, envp));
  }

  // Starts `argv[0]` with `env`, its output and errors in the file `log` (made anew), its input
  // this process's.
  bool StartLogging(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::string& log) {
    std::vector<char*> args, envp;
    Pointers(argv, env, &args, &envp);
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool started = Fork(Streams::kLog, fd, Exec(args, envp));
    close(fd);
    return started;
  }

  // Runs `run` in a forked copy of this process (it shares what this one has mapped), which
  // ends with its result; false when it cannot be started.
  bool Run(const std::function<int()>& run, Errors errors = Errors::kInherited) {
    return Fork(errors == Errors::kWithOutput ? Streams::kPipesWithErrors : Streams::kPipes, -1,
                run);
  }

  // True once the child has ended (it is then reaped), with its status as waitpid gives it; false
  // while it runs. Does not wait.
  bool Ended(int* wait_status) {
    if (pid_ <= 0) return false;
    const pid_t done = waitpid(pid_, wait_status, WNOHANG);
    if (done != pid_) return false;
    pid_ = -1;
    Close();
    return true;
  }

  // Waits for the child's end, however long it takes (a bench run, whose length is its own): its
  // status as waitpid gives it, -1 when there is no child.
  int WaitForEnd() {
    if (pid_ <= 0) return -1;
    int status = 0;
    pid_t done;
    while ((done = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    Close();
    return done < 0 ? -1 : status;
  }

  bool WriteLine(const std::string& line) {
    const std::string text = line + "\n";
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = write(to_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // The next line of the child's output (without its line feed); false at its end or when none
  // came within `timeout`.
  bool ReadLine(std::string* line, milliseconds timeout = milliseconds(20000)) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        *line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return true;
      }
      if (!Fill(deadline)) return false;
    }
  }

  // What the child says to one command.
  std::string Ask(const std::string& command, milliseconds timeout = milliseconds(20000)) {
    std::string line;
    if (!WriteLine(command) || !ReadLine(&line, timeout)) return "(no answer to " + command + ")";
    return line;
  }

  // Closes the child's input, reads its output to the end, and reaps it. Its exit status
  // (128 + signal when killed), or -1 when it did not end within `timeout` (it is then killed).
  int Finish(milliseconds timeout = milliseconds(20000), std::string* rest = nullptr) {
    if (to_ >= 0) close(to_);
    to_ = -1;
    const auto deadline = Clock::now() + timeout;
    while (from_ >= 0 && Fill(deadline)) {
    }
    if (rest != nullptr) *rest = buffer_;
    if (from_ >= 0) {  // no end of output in time
      Kill();
      return -1;
    }
    return Reap(deadline);
  }

  // Ends the child at once and reaps it.
  void Kill() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    Close();
  }

  // Sends a signal; the child is reaped by Ended, Finish, WaitForEnd or Kill.
  void Signal(int signal_number) {
    if (pid_ > 0) kill(pid_, signal_number);
  }
  pid_t pid() const { return pid_; }

 private:
  enum class Streams { kPipes, kPipesWithErrors, kInherited, kLog };

  // Everything the child needs is made before the fork: after it, only exec and dup2.
  static void Pointers(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       std::vector<char*>* args, std::vector<char*>* envp) {
    for (const auto& a : argv) args->push_back(const_cast<char*>(a.c_str()));
    args->push_back(nullptr);
    for (const auto& e : env) envp->push_back(const_cast<char*>(e.c_str()));
    envp->push_back(nullptr);
  }
  static std::function<int()> Exec(std::vector<char*>& args, std::vector<char*>& envp) {
    return [&args, &envp] {
      execve(args[0], args.data(), envp.data());
      return 127;
    };
  }

  bool Fork(Streams streams, int log, const std::function<int()>& in_child) {
    buffer_.clear();
    const bool pipes = streams == Streams::kPipes || streams == Streams::kPipesWithErrors;
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (pipes && pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipes && pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return false;
    }
    pid_ = fork();
    if (pid_ == 0) {
      if (pipes) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        if (streams == Streams::kPipesWithErrors) dup2(out[1], STDERR_FILENO);
      } else if (streams == Streams::kLog) {
        dup2(log, STDOUT_FILENO);
        dup2(log, STDERR_FILENO);
      }
      _exit(in_child());
    }
    if (pipes) {
      close(in[0]);
      close(out[1]);
      to_ = in[1];
      from_ = out[0];
    }
    if (pid_ < 0) {
      Close();
      return false;
    }
    return true;
  }

  // Reads more output into the buffer; false at its end (the pipe is then closed) or time-out.
  bool Fill(Clock::time_point deadline) {
    if (from_ < 0) return false;
    for (;;) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{from_, POLLIN, 0};
      const int rc = poll(&p, 1, static_cast<int>(left));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return false;
      char chunk[4096];
      const ssize_t n = read(from_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(from_);
        from_ = -1;
        return false;
      }
      buffer_.append(chunk, static_cast<size_t>(n));
      return true;
    }
  }

  // Once the output has ended the process is ending; it is given until the deadline.
  int Reap(Clock::time_point deadline) {
    int status = 0;
    for (;;) {
      const pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) break;
      if (done < 0 || Clock::now() >= deadline) {
        Kill();
        return -1;
      }
      usleep(1000);  // the child has closed its output: it is in its exit path
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  void Close() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    to_ = from_ = -1;
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
};

// A program run to its end: its exit code (-1 when it ended on a signal, could not be started or
// did not end within the time given, when it is killed and `output` says so) and its output.
struct ProgramEnd {
  int code;
  std::string output;
};

inline ProgramEnd RunToEnd(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env, Errors errors = Errors::kWithOutput,
                           milliseconds timeout = milliseconds(10000)) {
  Child child;
  if (!child.Start(argv, env, errors)) return {-1, "(cannot be started)"};
  ProgramEnd end{0, ""};
  const int status = child.Finish(timeout, &end.output);
  if (status == -1) end.output += "(did not end in time)";
  end.code = status >= 0 && status < 128 ? status : -1;
  return end;
}

}  // namespace systest

#endif  // TULMEX_TESTS_SUPPORT_CHILD_PROCESS_H
