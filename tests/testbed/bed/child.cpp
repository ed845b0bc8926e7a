#include "child.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "testbed/control_link.h"

namespace testbed {

namespace {

volatile sig_atomic_t g_child = 0;

void Forward(int signal) {
  if (g_child > 0) kill(static_cast<pid_t>(g_child), signal);
}

// In the child, before exec. Only async-signal-safe calls.
[[noreturn]] void Exec(char* const* argv, char* const* env, int report) {
  if (geteuid() == 0) {
    prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
    prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
  }
  execvpe(argv[0], argv, env);
  const int e = errno;
  (void)!write(report, &e, sizeof e);
  _exit(127);
}

// This process's environment with the testbed's variables set; built before fork, since other
// threads run here and setenv is not safe with them.
std::vector<std::string> Environment(const ChildOptions& options) {
  // The testbed runs under the preload library itself: LD_PRELOAD has it first already.
  const char* old = std::getenv("LD_PRELOAD");
  const std::string current = old != nullptr ? old : "";
  const std::string preload = current.rfind(options.preload, 0) == 0 ? current
                              : current.empty()                      ? options.preload
                                                : options.preload + ":" + current;
  const std::string set[] = {
      "LD_PRELOAD=" + preload, std::string(kControlVariable) + "=" + options.control_path,
      "TULMEX_TESTBED_ROOT=" + options.root, "TULMEX_TESTBED_PID=" + std::to_string(getpid())};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const std::string& s : set) {
      const size_t name = s.find('=') + 1;
      replaced = replaced || entry.compare(0, name, s, 0, name) == 0;
    }
    const std::string marker = std::string(kPreloadedVariable) + "=";
    if (!replaced && entry.compare(0, marker.size(), marker) != 0) env.push_back(entry);
  }
  env.insert(env.end(), std::begin(set), std::end(set));
  return env;
}

}  // namespace

int RunChild(const ChildOptions& options, std::string* error) {
  std::vector<std::string> env_text = Environment(options);
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<std::string> argv_text = options.argv;
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    *error = std::string("could not start the command: ") + std::strerror(errno);
    return 127;
  }
  struct sigaction forward {};
  forward.sa_handler = Forward;
  sigemptyset(&forward.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &forward, nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    Exec(argv.data(), env.data(), report[1]);
  }
  close(report[1]);
  if (pid < 0) {
    close(report[0]);
    *error = std::string("could not start the command: ") + std::strerror(errno);
    return 127;
  }
  g_child = pid;
  int exec_error = 0;
  ssize_t n;
  do {
    n = read(report[0], &exec_error, sizeof exec_error);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  // The main loop runs while the command does: umockdev tells the handlers of closed files
  // (client-vanished) through this thread's default context.
  int status = 0;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  struct Ended {
    GMainLoop* loop;
    int* status;
  } ended{loop, &status};
  g_child_watch_add(
      pid,
      [](GPid, gint wait_status, gpointer data) {
        auto* e = static_cast<Ended*>(data);
        *e->status = wait_status;
        g_main_loop_quit(e->loop);
      },
      &ended);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  g_child = 0;
  if (n == static_cast<ssize_t>(sizeof exec_error)) {
    *error = "could not run '" + options.argv[0] + "': " + std::strerror(exec_error);
    return 127;
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace testbed
