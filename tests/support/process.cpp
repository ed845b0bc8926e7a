#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/shared_state.h"
#include "platform/posix/shared_record.h"

namespace systest {
namespace {

using Clock = std::chrono::steady_clock;

// The environment of a child: this process's, with the runtime folder set and the debug channel
// on its socket, then `env` applied.
std::vector<std::string> ChildEnvironment(const std::string& root, const Env& env) {
  Env all = {{"TULMEX_ROOT", root}, {"TULMEX_DEBUG", std::nullopt}};
  for (const auto& [name, value] : env) all[name] = value;
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (all.count(entry.substr(0, entry.find('='))) == 0) out.push_back(entry);
  }
  for (const auto& [name, value] : all)
    if (value) out.push_back(name + "=" + *value);
  return out;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Starts `argv` with the child's end of the pipes as stdin and stdout (stdin from /dev/null
// when `in` is null). Returns the pid, or -1.
pid_t Spawn(std::vector<std::string> argv, const std::string& root, const Env& env, int* in,
            int* out) {
  std::vector<std::string> environment = ChildEnvironment(root, env);
  std::vector<char*> args = Pointers(argv);
  std::vector<char*> envp = Pointers(environment);
  int to_child[2] = {-1, -1}, from_child[2] = {-1, -1};
  if (pipe2(from_child, O_CLOEXEC) != 0) return -1;
  if (in != nullptr && pipe2(to_child, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    const int stdin_fd = in != nullptr ? to_child[0] : open("/dev/null", O_RDONLY);
    dup2(stdin_fd, STDIN_FILENO);
    dup2(from_child[1], STDOUT_FILENO);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(from_child[1]);
  *out = from_child[0];
  if (in != nullptr) {
    close(to_child[0]);
    *in = to_child[1];
  }
  return pid;
}

// Reads one line from `fd` into `line`, keeping what follows in `buffer`. False at the end of the
// output or when `end` passes first.
bool ReadLine(int fd, std::string* buffer, Clock::time_point end, std::string* line) {
  for (;;) {
    const size_t newline = buffer->find('\n');
    if (newline != std::string::npos) {
      *line = buffer->substr(0, newline);
      buffer->erase(0, newline + 1);
      return true;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    char chunk[4096];
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buffer->append(chunk, static_cast<size_t>(got));
  }
}

// Waits until `pid` has ended, at most kTimeoutMs (then kills it), and reaps it. Its wait status,
// or -1 when it had to be killed.
int WaitFor(pid_t pid) {
  bool ended = true;
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int n;
    do n = poll(&p, 1, kTimeoutMs);
    while (n < 0 && errno == EINTR);
    close(pidfd);
    if (n == 0) {
      ended = false;
      kill(pid, SIGKILL);
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return ended ? status : -1;
}

}  // namespace

TempFolder::TempFolder() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tulmex-test.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

Client::Client(const std::string& root, const Env& env) {
  pid_ = Spawn({TULMEX_SYSTEM_CLIENT}, root, env, &in_, &out_);
  if (pid_ < 0) ADD_FAILURE() << "cannot start a client: " << std::strerror(errno);
}

Client::~Client() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    Reap();
  }
}

void Client::Send(const std::string& command) {
  const std::string line = command + "\n";
  if (in_ < 0 || write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    ADD_FAILURE() << "client " << pid_ << " cannot take \"" << command << "\"";
}

std::string Client::Answer() {
  std::string line;
  if (out_ < 0 ||
      !ReadLine(out_, &buffer_, Clock::now() + std::chrono::milliseconds(kTimeoutMs), &line)) {
    ADD_FAILURE() << "client " << pid_ << " gave no answer";
    return "";
  }
  return line;
}

int64_t Client::AskNumber(const std::string& command, bool hex) {
  const std::string answer = Ask(command);
  if (answer.rfind("ok ", 0) != 0) {
    ADD_FAILURE() << "\"" << command << "\" answered \"" << answer << "\"";
    return -1;
  }
  return std::strtoll(answer.c_str() + 3, nullptr, hex ? 16 : 10);
}

void Client::Exit() {
  if (pid_ <= 0) return;
  Send("exit");
  Reap();
}

void Client::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  Reap();
}

void Client::Reap() {
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
  in_ = out_ = -1;
  if (WaitFor(pid_) == -1) ADD_FAILURE() << "client " << pid_ << " did not end in time";
  pid_ = -1;
}

RunResult RunProgram(const std::vector<std::string>& argv, const std::string& root,
                     const Env& env) {
  int out = -1;
  const pid_t pid = Spawn(argv, root, env, nullptr, &out);
  if (pid < 0) return {-1, ""};
  std::string text, buffer, line;
  const auto end = Clock::now() + std::chrono::milliseconds(kTimeoutMs);
  while (ReadLine(out, &buffer, end, &line)) text += line + "\n";
  text += buffer;
  close(out);
  const int status = WaitFor(pid);
  return {status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

Look LookAt(const std::string& root) {
  Look look;
  std::string error;
  const bool ok = tmx::posix::LookAtSharedRecord(
      root, sizeof(tmx::MonitorShared),
      [&](const tmx::posix::SharedRecordLook& found) {
        EXPECT_TRUE(found.users_known) << "/proc/locks cannot be read";
        look.in_use = found.in_use;
        look.users = found.users;
        if (found.record == nullptr) return;
        const auto& s = *static_cast<const tmx::MonitorShared*>(found.record);
        look.record = Record{s.m_threadrun,
                             s.m_pollenable,
                             s.m_stopreq,
                             s.m_selfthread,
                             s.m_portfree,
                             s.m_connmode,
                             s.m_pollbusy,
                             s.m_osclass,
                             s.m_aquirecount,
                             s.m_portex,
                             s.m_pollinterval,
                             reinterpret_cast<uintptr_t>(s.m_alertwnd.load()),
                             reinterpret_cast<uintptr_t>(s.m_usbscan.load())};
      },
      &error);
  EXPECT_TRUE(ok) << error;
  return look;
}

std::string WindowPath(const std::string& root, uintptr_t handle) {
  char name[16];
  std::snprintf(name, sizeof name, "%08lx", static_cast<unsigned long>(handle));
  return root + "/windows/" + name;
}

}  // namespace systest
