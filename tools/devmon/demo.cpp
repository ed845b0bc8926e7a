// devmon demo: two client processes, a status host and a scan client, share the device port
// through the library's shared record. The demo starts them as devmon demo-client, tells each in
// turn what to call, and prints what each call returned, the debug texts it wrote and the owner
// left in the shared record. One call per command, answered in full before the next is sent,
// keeps the output the same from run to run.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/shared_state.h"
#include "devmon.h"
#include "platform/posix/shared_record.h"

namespace devmon {
namespace {

// How long any one answer of a client may take before the demo gives up.
constexpr int kReplyTimeoutMs = 10000;
// The status host's window number, so that the handle reads the same in every run.
constexpr uint32_t kStatusWindow = 0x00010001;
const char kEnd[] = ".";  // the line that ends each answer of a client

class Client {
 public:
  Client(std::string label, std::vector<std::string> args) : label_(std::move(label)) {
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0) return;
    if (pipe2(from_child, O_CLOEXEC) != 0) {
      close(to_child[0]);
      close(to_child[1]);
      return;
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("devmon"));
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_child[0], STDIN_FILENO);
      dup2(from_child[1], STDOUT_FILENO);
      execv("/proc/self/exe", argv.data());
      std::fprintf(stderr, "devmon: cannot start a client: %s\n", std::strerror(errno));
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
    if (pid_ < 0) Close();
  }
  ~Client() { End(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  const std::string& Label() const { return label_; }

  // Sends one command and collects its answer, up to the end line. False when the client does
  // not answer in time or has ended.
  bool Ask(const std::string& command, std::vector<std::string>* answer) {
    answer->clear();
    const std::string line = command + "\n";
    if (in_ < 0 || write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return false;
    std::string text;
    while (ReadLine(&text)) {
      if (text == kEnd) return true;
      answer->push_back(text);
    }
    return false;
  }

  // Reads everything the client still writes until it ends (bounded), then reaps it.
  void Drain(std::vector<std::string>* lines) {
    std::string text;
    while (ReadLine(&text)) lines->push_back(text);
    End();
  }

  // Asks the client to end and waits for it.
  void Exit() {
    std::vector<std::string> ignored;
    if (in_ >= 0) (void)!write(in_, "exit\n", 5);
    Drain(&ignored);
  }

 private:
  bool ReadLine(std::string* line) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyTimeoutMs);
    for (;;) {
      const size_t newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        *line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return true;
      }
      if (out_ < 0) return false;
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      const int n = poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      char chunk[512];
      const ssize_t got = read(out_, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        close(out_);
        out_ = -1;
        continue;  // a last line without a line feed is dropped with the rest
      }
      buffer_.append(chunk, static_cast<size_t>(got));
    }
  }

  void Close() {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    in_ = out_ = -1;
  }

  // Reaps the client; one that has not ended once its pipes are closed and a bounded wait has
  // passed is killed.
  void End() {
    Close();
    if (pid_ <= 0) return;
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      int n;
      do n = poll(&p, 1, kReplyTimeoutMs);
      while (n < 0 && errno == EINTR);
      close(pidfd);
      if (n == 0) kill(pid_, SIGKILL);
    }
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  std::string label_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

class Demo {
 public:
  Demo(std::string root, TulmexDebugListener* listener)
      : root_(std::move(root)), listener_(listener) {}

  void Say(const std::string& text) { std::printf("%s\n", text.c_str()); }

  // Prints a client's lines with the runtime folder shortened to <root>.
  void Show(const std::string& label, const std::vector<std::string>& lines) {
    for (const std::string& line : lines)
      std::printf("   %-7s %s\n", label.c_str(), Short(line).c_str());
  }

  // One call in one client: its answer, then the debug texts it wrote.
  bool Call(Client& client, const std::string& command) {
    std::vector<std::string> answer;
    if (!client.Ask(command, &answer)) {
      std::fprintf(stderr, "devmon demo: the %s client did not answer \"%s\"\n",
                   client.Label().c_str(), command.c_str());
      return false;
    }
    Show(client.Label(), answer);
    ShowDebugTexts();
    return true;
  }

  // The owner and the window in the shared record now.
  void ShowOwner() {
    std::string error;
    tmx::posix::LookAtSharedRecord(
        root_, sizeof(tmx::MonitorShared),
        [&](const tmx::posix::SharedRecordLook& look) {
          if (look.record == nullptr) return;
          const auto& s = *static_cast<const tmx::MonitorShared*>(look.record);
          std::printf("   %-7s m_portex %s, m_alertwnd %s\n", "record",
                      OwnerText(s.m_portex).c_str(), HandleText(s.m_alertwnd).c_str());
        },
        &error);
  }

  void ShowState(const std::map<long, std::string>& names) {
    std::string error;
    if (!PrintState(stdout, root_, StateView{"   record  ", "<root>", names}, &error))
      std::printf("   record  %s\n", error.c_str());
  }

  // Whether any process has the library loaded here now.
  void ShowUse() {
    std::string error;
    tmx::posix::LookAtSharedRecord(
        root_, sizeof(tmx::MonitorShared),
        [&](const tmx::posix::SharedRecordLook& look) {
          std::printf("   %-7s %s\n", "record",
                      look.in_use ? "some process still has the library loaded"
                                  : "no process has the library loaded: the next one to load it "
                                    "starts from the load values");
        },
        &error);
  }

  std::string Short(const std::string& line) const {
    std::string text = line;
    for (size_t at = text.find(root_); at != std::string::npos; at = text.find(root_, at + 6))
      text.replace(at, root_.size(), "<root>");
    return text;
  }

 private:
  void ShowDebugTexts() {
    if (listener_ == nullptr) return;
    char text[TULMEX_DEBUG_TEXT_MAX];
    // The client answers after its call has returned, so every text of the call is queued.
    while (tulmex_debug_receive(listener_, 0, text, sizeof text) == 1) {
      std::string t = text;
      while (!t.empty() && t.back() == '\n') t.pop_back();
      std::printf("   %-7s   debug: %s\n", "", t.c_str());
    }
  }

  std::string root_;
  TulmexDebugListener* listener_;
};

bool MakeRoot(std::string* root, bool* made) {
  const char* given = std::getenv("TULMEX_ROOT");
  if (given != nullptr && *given != '\0') {
    *root = given;
    *made = false;
    return true;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tulmex-demo.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return false;
  *root = pattern;
  *made = true;
  // The clients inherit it, and so do this process's own later looks at the runtime folder. The
  // library loaded into this process keeps the folder it found at start; this process makes no
  // library call.
  return setenv("TULMEX_ROOT", root->c_str(), 1) == 0;
}

std::string Code(uint8_t code) { return std::to_string(code); }

int RunDemo(Demo& demo, Client& status, Client& scan) {
  demo.Say("");
  demo.Say("1. The status host makes an alert window and registers it: a free port becomes");
  demo.Say("   OWNER_MONITOR, and the status monitor may poll.");
  if (!demo.Call(status, "window " + std::to_string(kStatusWindow))) return 1;
  if (!demo.Call(status, "register")) return 1;
  demo.ShowOwner();

  demo.Say("");
  demo.Say("2. The scan client takes the port: OWNER_MONITOR counts as free.");
  if (!demo.Call(scan, "acquire16 " + Code(OWNER_SCAN))) return 1;
  demo.ShowOwner();

  demo.Say("");
  demo.Say("3. The status host registers again: registerAlet returns the owner that the other");
  demo.Say("   process set, and leaves it.");
  if (!demo.Call(status, "register")) return 1;
  demo.ShowOwner();

  demo.Say("");
  demo.Say("4. The status host tries to take the port for a fax job: refused, scan holds it.");
  if (!demo.Call(status, "acquire16 " + Code(OWNER_FAXTO))) return 1;
  demo.ShowOwner();

  demo.Say("");
  demo.Say("5. The scan client gives the port back: with a window registered, the owner returns");
  demo.Say("   to OWNER_MONITOR.");
  if (!demo.Call(scan, "release16 " + Code(OWNER_SCAN))) return 1;
  demo.ShowOwner();

  demo.Say("");
  demo.Say("6. The scan client takes the port once more, then ends without giving it back.");
  if (!demo.Call(scan, "acquire16 " + Code(OWNER_SCAN))) return 1;
  scan.Exit();
  demo.Say("   scan    ended");
  demo.ShowOwner();

  demo.Say("");
  demo.Say("7. The status host still sees the code that the ended process left, and frees the");
  demo.Say("   port with it: the light-weight calls check the code, not the process.");
  if (!demo.Call(status, "register")) return 1;
  if (!demo.Call(status, "release16 " + Code(OWNER_SCAN))) return 1;
  demo.ShowOwner();

  demo.Say("");
  demo.Say("8. The shared record while the status host has the library loaded:");
  demo.ShowState({{status.Pid(), "status"}});

  demo.Say("");
  demo.Say("9. The status host unregisters its window and ends.");
  if (!demo.Call(status, "unregister")) return 1;
  status.Exit();
  demo.Say("   status  ended");
  demo.ShowUse();

  demo.Say("");
  demo.Say("10. A new process loads the library (devmon state): with no process left that had it");
  demo.Say("    loaded, the record starts again from its load values.");
  Client state("state", {"state"});
  if (!state.Started()) return 1;
  std::vector<std::string> lines;
  state.Drain(&lines);
  demo.Show("state", lines);
  return 0;
}

}  // namespace

int DemoCommand(bool keep) {
  signal(SIGPIPE, SIG_IGN);
  std::string root;
  bool made = false;
  if (!MakeRoot(&root, &made)) {
    std::fprintf(stderr, "devmon demo: cannot make a runtime folder: %s\n", std::strerror(errno));
    return 1;
  }
  std::printf("devmon demo: two client processes share the device port through libtulmex.so.\n");
  std::printf(
      "Each maps the library's shared record, <root>/shared.rec; owner codes pass between\n");
  std::printf("them through it.\n\n");
  std::printf("runtime folder (TULMEX_ROOT): %s%s\n", root.c_str(),
              made ? ", made for this demo" : "");

  TulmexDebugListener* listener = nullptr;
  if (std::getenv("TULMEX_DEBUG") != nullptr) {
    std::printf("debug texts: TULMEX_DEBUG is set, they go there\n");
  } else {
    listener = tulmex_debug_open();
    std::printf("debug texts: %s\n",
                listener != nullptr ? "shown under each call (the demo listens on <root>/debug)"
                                    : "not shown (another listener has <root>/debug)");
  }

  int rc = 1;
  {
    Demo demo(root, listener);
    Client status("status", {"demo-client"});
    Client scan("scan", {"demo-client"});
    if (status.Started() && scan.Started()) {
      std::printf("\nstarted status (pid %d): a status host, which registers an alert window\n",
                  static_cast<int>(status.Pid()));
      std::printf("started scan   (pid %d): a scan client, which takes and gives back the port\n",
                  static_cast<int>(scan.Pid()));
      rc = RunDemo(demo, status, scan);
    } else {
      std::fprintf(stderr, "devmon demo: cannot start the clients: %s\n", std::strerror(errno));
    }
  }
  tulmex_debug_close(listener);
  if (made && !keep) {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  } else if (made) {
    std::printf("\nthe runtime folder is kept: %s\n", root.c_str());
  }
  std::fflush(stdout);
  return rc;
}

int DemoClientCommand() {
  TulmexHostWindow* window = nullptr;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    const TulmexWindow handle = tulmex_window_handle(window);
    if (command == "exit") break;
    if (command == "window") {
      unsigned long number = 0;
      words >> number;
      tulmex_window_destroy(window);
      window = tulmex_window_create_number(static_cast<uint32_t>(number));
      if (window == nullptr) window = tulmex_window_create();  // the number is taken here
      if (window == nullptr) {
        std::printf("no window: %s\n", std::strerror(errno));
      } else {
        std::printf(
            "made window %s, socket %s/windows/%08x\n",
            HandleText(tulmex_window_handle(window)).c_str(), tulmex_runtime_folder(),
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(tulmex_window_handle(window))));
      }
    } else if (command == "register") {
      const uint8_t previous = registerAlet(handle);
      std::printf("registerAlet(%s) returned %s\n", HandleText(handle).c_str(),
                  OwnerText(previous).c_str());
    } else if (command == "unregister") {
      unregisterAlet(handle);
      std::printf("unregisterAlet(%s); GetRegisterAlet() returns %s\n", HandleText(handle).c_str(),
                  HandleText(GetRegisterAlet()).c_str());
    } else if (command == "acquire16" || command == "release16") {
      unsigned code = 0;
      words >> code;
      const auto owner = static_cast<uint8_t>(code);
      int32_t result = 0;
      if (command == "acquire16") {
        PortAcquire16(&owner, &result);
        std::printf("PortAcquire16 with %s: %s\n", OwnerText(owner).c_str(),
                    result == 1 ? "granted" : "refused");
      } else {
        PortRelease16(&owner, &result);
        std::printf("PortRelease16 with %s: %s\n", OwnerText(owner).c_str(),
                    result == 1 ? "released" : "refused");
      }
    } else {
      std::printf("unknown command: %s\n", line.c_str());
    }
    std::printf("%s\n", kEnd);
    std::fflush(stdout);
  }
  tulmex_window_destroy(window);
  return 0;
}

}  // namespace devmon
