// devmon demo: the whole job on the simulator's default device, across real processes. The demo
// starts tulmex-devsim in a runtime folder of its own, a status host and two clients (devmon
// demo-client), tells each in turn what to call and checks every result against what the
// library promises. The status host writes each alert as its window receives it; the demo
// prints them and records what happened in <root>/demo.log, one event a line (US: microseconds
// of CLOCK_MONOTONIC):
//
//   step US NAME                         a step begins
//   alert US NAME LPARAM                 the status host's window received an alert
//   owner BEFORE AFTER CLIENT OWNER CALL a port call began and returned; the owner it left
//   failed STEP: WHY                     a step did not behave as the library promises
//   result ok | result failed            the outcome, last
#include <signal.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "demo_files.h"
#include "demo_process.h"
#include "demo_text.h"
#include "devmon.h"

namespace devmon {
namespace {

// How long one answer of a client may take (a DeviceOpen that retries takes seconds).
constexpr int kAnswerMs = 15000;
// The status host's window number, so that the handle reads the same in every run.
constexpr uint32_t kStatusWindow = 0x00010001;
const char kVid[] = "7a11";
const char kPid[] = "0300";
const char kMatch[] = "MDL:TX-300";
// The scan client's command; the simulator's device echoes what it is sent.
const char kScanCommand[] = "1b5343414e0d";
// How long the scan client keeps the port: longer than a poll interval, so that a cycle would
// show if the monitor did not hold back.
constexpr int kScanHoldMs = 2500;
// A cycle that was already running when the port was taken may still post right after.
constexpr int kCycleGraceMs = 150;

struct Alert {
  long long at_us = 0;  // CLOCK_MONOTONIC, as the status host read it
  std::string clock;
  uint32_t code = 0;
  int32_t lparam = 0;
};

using Values = std::map<std::string, std::string>;

// The decimal number under `key`; LLONG_MIN when it is missing or not a number.
long long Number(const Values& values, const std::string& key) {
  const auto found = values.find(key);
  if (found == values.end() || found->second.empty()) return LLONG_MIN;
  char* end = nullptr;
  errno = 0;
  const long long n = std::strtoll(found->second.c_str(), &end, 10);
  return errno == 0 && *end == '\0' ? n : LLONG_MIN;
}

struct Client {
  Client(std::string label_, const std::string& devmon)
      : label(std::move(label_)), process(devmon, {"demo-client"}) {}
  std::string label;
  DemoProcess process;
};

class Demo {
 public:
  Demo(DemoFiles files, DemoFolder folder)
      : files_(std::move(files)), folder_(std::move(folder)), log_(folder_.log) {}
  // A demo that stopped early still ends its clients, then the simulator, which ends on SIGTERM.
  ~Demo() {
    print_.reset();
    scan_.reset();
    status_.reset();
    if (devsim_ != nullptr) devsim_->Finish(SIGTERM, kAnswerMs);
  }
  Demo(const Demo&) = delete;
  Demo& operator=(const Demo&) = delete;

  int Run();

 private:
  // ---- Output ----
  void Say(const std::string& text) {
    std::printf("%s\n", Short(text).c_str());
    std::fflush(stdout);
  }
  void Log(const std::string& line) { log_ << line << "\n" << std::flush; }
  std::string Short(const std::string& line) const {
    std::string text = line;
    for (size_t at = text.find(folder_.root); at != std::string::npos;
         at = text.find(folder_.root, at + 6))
      text.replace(at, folder_.root.size(), "<root>");
    return text;
  }

  // ---- Steps ----
  void Step(const std::string& name, const std::vector<std::string>& why) {
    // The alerts of the step before, up to now, are shown with it.
    if (status_ != nullptr) Collect(DemoClock::now());
    step_ = name;
    ++step_number_;
    Say("");
    Say(std::to_string(step_number_) + ". " + name + ": " + why[0]);
    for (size_t i = 1; i < why.size(); ++i) Say("   " + why[i]);
    Log("step " + std::to_string(DemoMonotonicUs()) + " " + name);
  }
  // Records a step that did not behave as designed; false when `ok` is false.
  bool Expect(bool ok, const std::string& what) {
    if (ok) return true;
    Say("   FAILED: " + what);
    failures_.push_back(step_ + ": " + what);
    Log("failed " + step_ + ": " + what);
    return false;
  }
  // A client that stopped answering ends the demo.
  bool Lost(const Client& c, const std::string& command) {
    alive_ = false;
    return Expect(false, "the " + c.label + " client did not answer \"" + command + "\"");
  }

  // ---- Clients ----
  // One command: prints the answer and returns its results; alerts that come meanwhile are shown.
  bool Ask(Client& c, const std::string& command, Values* values) {
    if (!alive_) return false;
    if (!c.process.Send(command)) return Lost(c, command);
    const auto deadline = DemoClock::now() + std::chrono::milliseconds(kAnswerMs);
    std::string line;
    while (c.process.ReadLine(&line, deadline)) {
      if (line.rfind("alert ", 0) == 0) {
        OnAlert(c, line);
      } else if (line == "." || line.rfind(". ", 0) == 0) {
        *values = DemoValues(line);
        return true;
      } else {
        std::printf("   %-7s %s\n", c.label.c_str(), Short(line).c_str());
      }
    }
    return Lost(c, command);
  }
  // Ask, then checks result= (and owner= when `owner` is not -1), logging the owner the client saw.
  bool Call(Client& c, const std::string& command, long result, int owner = -1,
            Values* values = nullptr) {
    Values own;
    Values& v = values != nullptr ? *values : own;
    if (!Ask(c, command, &v)) return false;
    if (v.count("before") != 0) LogOwner(c, command, v);
    bool ok = Expect(v.count("result") != 0 && Number(v, "result") == result,
                     command + " returned " + v["result"] + ", not " + std::to_string(result));
    if (owner >= 0)
      ok = Expect(Number(v, "owner") == owner, "after " + command + " the owner is " + v["owner"] +
                                                   ", not " + std::to_string(owner)) &&
           ok;
    return ok;
  }

  // The owner a client saw after its call, with the times the call began and returned.
  void LogOwner(const Client& c, const std::string& command, Values& v) {
    Log("owner " + v["before"] + " " + v["after"] + " " + c.label + " " + v["owner"] + " " +
        command);
  }

  void OnAlert(const Client& c, const std::string& line) {
    std::istringstream in(line.substr(6));
    Alert a;
    in >> a.at_us >> a.clock >> std::hex >> a.code >> std::dec >> a.lparam;
    alerts_.push_back(a);
    std::printf("   %-7s %s  %-20s lParam %-5" PRId32 " %s\n", c.label.c_str(), a.clock.c_str(),
                AlertName(a.code).c_str(), a.lparam, AlertText(a.code, a.lparam).c_str());
    std::fflush(stdout);
    char entry[64];
    std::snprintf(entry, sizeof entry, "alert %lld %s %" PRId32, a.at_us, AlertName(a.code).c_str(),
                  a.lparam);
    Log(entry);
  }
  // Shows the status host's alerts until `until`.
  void Collect(DemoClock::time_point until) {
    std::string line;
    while (alive_ && status_->process.ReadLine(&line, until))
      if (line.rfind("alert ", 0) == 0) OnAlert(*status_, line);
  }
  // Shows the status host's alerts until one with `code` (and `lparam`, unless -1) arrives, at
  // most `ms`; false when none came.
  bool Await(uint32_t code, long lparam, int ms) {
    const auto deadline = DemoClock::now() + std::chrono::milliseconds(ms);
    std::string line;
    while (alive_ && status_->process.ReadLine(&line, deadline)) {
      if (line.rfind("alert ", 0) != 0) continue;
      OnAlert(*status_, line);
      if (alerts_.back().code == code && (lparam < 0 || alerts_.back().lparam == lparam))
        return true;
    }
    std::string wanted = AlertName(code);
    if (lparam >= 0) wanted += " with lParam " + std::to_string(lparam);
    return Expect(false, "no " + wanted + " within " + std::to_string(ms) + " ms");
  }

  // ---- The simulator ----
  bool Devsim(const std::vector<std::string>& change, std::string* answer = nullptr) {
    std::vector<std::string> args = {"--root", folder_.root};
    args.insert(args.end(), change.begin(), change.end());
    std::string shown = "tulmex-devsim";
    for (const std::string& a : args) shown += " " + a;
    Say("   devsim  " + shown);
    std::string output;
    const int rc = RunToEnd(files_.devsim, args, kAnswerMs, &output);
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) Say("   devsim  " + line);
    if (answer != nullptr) *answer = output;
    return Expect(rc == 0, shown + " ended with " + std::to_string(rc));
  }

  bool StartSimulator();
  void StatusHost();
  void ScanJob();
  void PrintJob();
  void StatusChange();
  void Unplug();
  void Plug();
  void QuickScanStep();
  void Finish();
  int Summary();

  DemoFiles files_;
  DemoFolder folder_;
  std::ofstream log_;
  std::unique_ptr<DemoProcess> devsim_;
  std::unique_ptr<Client> status_, scan_, print_;
  std::vector<Alert> alerts_;
  std::vector<std::string> failures_;
  std::string step_;
  int step_number_ = 0;
  bool alive_ = true;
};

bool Demo::StartSimulator() {
  Step("simulator", {"tulmex-devsim plays the device on USB (found through the resolver module",
                     "libmorlept.so), on the parallel port and as a still-image device, and traces",
                     "every request that reaches it to <root>/devsim.trace."});
  devsim_ = std::make_unique<DemoProcess>(
      files_.devsim, std::vector<std::string>{"--root", folder_.root, "--trace", folder_.trace});
  std::string line;
  const bool ready =
      devsim_->Started() &&
      devsim_->ReadLine(&line, DemoClock::now() + std::chrono::milliseconds(kAnswerMs));
  if (ready) Say("   devsim  " + line);
  alive_ = Expect(ready && line == "ready " + folder_.root + "/devhost",
                  "tulmex-devsim did not get ready");
  return alive_;
}

void Demo::StatusHost() {
  Step("status host", {"DeviceCheck finds the device; registerAlet makes the free port",
                       "OWNER_MONITOR; startThread starts the polling thread, which posts each",
                       "cycle's alerts to the window (a poll interval is 1 s)."});
  Values v;
  if (Ask(*status_, "window " + std::to_string(kStatusWindow), &v))
    Expect(v["window"] != "null", "the status host has no window");
  Call(*status_, std::string("check ") + kVid + " " + kPid + " 0 " + kMatch, 1);
  Call(*status_, "register", OWNER_NONE, OWNER_MONITOR);
  Call(*status_, "start", 1);
  Await(ALERT_DEVICE_PRESENT, 0, 5000) && Await(ALERT_REPLY_1, 8, 2000);
}

void Demo::ScanJob() {
  Step("scan job", {"the scan client takes the port (PortAcquire(2): OWNER_SCAN), opens the USB",
                    "pipes, sends a command and reads the device's reply, closes and gives the",
                    "port back. While it holds the port the monitor's cycles stop: no alert."});
  Values taking;
  if (!Call(*scan_, "acquire 2", 1, OWNER_SCAN, &taking)) return;
  const long long taken = Number(taking, "after");
  const auto until = DemoClock::now() + std::chrono::milliseconds(kScanHoldMs);
  const size_t before = alerts_.size();
  Call(*scan_, std::string("check ") + kVid + " " + kPid + " 0 " + kMatch, 1);
  Values v;
  if (Ask(*scan_, std::string("open 2 3 ") + kVid + " " + kPid + " " + kMatch, &v))
    Expect(v["result"] == "1" || v["result"] == "-1", "DeviceOpen returned " + v["result"]);
  const size_t command_size = std::strlen(kScanCommand) / 2;
  if (Ask(*scan_, std::string("write ") + kScanCommand, &v))
    Expect(v["result"] == "1" && v["count"] == std::to_string(command_size),
           "DeviceWrite returned " + v["result"] + " with " + v["count"] + " bytes");
  if (Ask(*scan_, "read " + std::to_string(command_size), &v))
    Expect(v["result"] == "1" && v["bytes"] == kScanCommand,
           "DeviceRead returned " + v["result"] + " with " + v["bytes"] + ", not the echo");
  Call(*scan_, "close 3", 1);
  Say("   (the scan client keeps the port " + std::to_string(kScanHoldMs) +
      " ms in all: the status host listens)");
  Collect(until);
  Values giving;
  Call(*scan_, "release 2", 1, OWNER_MONITOR, &giving);
  // What came after the acquire returned and before the release began: a cycle that ran while
  // the scan client held the port.
  int during = 0;
  const long long given = Number(giving, "before");
  for (size_t i = before; i < alerts_.size(); ++i)
    if (alerts_[i].at_us > taken + kCycleGraceMs * 1000LL && alerts_[i].at_us < given) ++during;
  Expect(during == 0,
         std::to_string(during) + " alerts arrived while the scan client held the port");
  if (during == 0) Say("   status  no alert while the scan client held the port");
  Say("   (with the port idle again the cycles go on)");
  Await(ALERT_DEVICE_PRESENT, 0, 3000);
}

void Demo::PrintJob() {
  Step("print job",
       {"the print client takes the port twice over (PortAcquire(1) twice: a print",
        "client may hold it several times); a scan acquire between is refused; the",
        "print client gives it back once per acquire. After the first release one print",
        "acquire is still out (the contention driver's owner is USEPT), so scan is",
        "refused again; after the second the port is idle (OWNER_MONITOR)."});
  Call(*print_, "acquire 1", 1, OWNER_PRINT);
  Call(*print_, "acquire 1", 1, OWNER_PRINT);
  Call(*scan_, "acquire 2", 0, OWNER_PRINT);
  Call(*print_, "release 1", 1, OWNER_NONE);
  std::string driver;
  if (Devsim({"--ask", "owner"}, &driver))
    Expect(driver == "USEPT\n", "the contention driver's owner is " + driver + ", not USEPT");
  Call(*scan_, "acquire 2", 0, OWNER_USEPT);
  Call(*print_, "release 1", 1, OWNER_MONITOR);
}

void Demo::StatusChange() {
  Step("status change", {"the device's status becomes 1B F3 01 07: a status reply of the second",
                         "kind, which the next cycle posts as ALERT_REPLY_2 with byte 3 (7)."});
  if (Devsim({"--set", "usb-status=\\x1b\\xf3\\x01\\x07"})) Await(ALERT_REPLY_2, 7, 4000);
}

void Demo::Unplug() {
  Step("unplug", {"the device leaves USB and the parallel port: the cycles miss it (and wait",
                  "1.5 s while the parallel identification fails); from the second miss on each",
                  "posts ALERT_DEVICE_ABSENT."});
  if (Devsim({"--unplug", "all"})) Await(ALERT_DEVICE_ABSENT, 0, 8000);
}

void Demo::Plug() {
  Step("plug", {"the device comes back: the next cycle finds it and posts ALERT_DEVICE_PRESENT."});
  if (Devsim({"--plug", "all"})) Await(ALERT_DEVICE_PRESENT, -1, 8000);
}

void Demo::QuickScanStep() {
  Step("quick scan", {"QuickScan writes the scan folder and the file format into scanopt.ini in",
                      "<Local AppData>/ZAQ/DEMO (the OEM code of Ombrisk.ini beside the companion",
                      "module; Local AppData is XDG_DATA_HOME) and notifies the window."});
  const std::string scans = folder_.root + "/scans";
  if (!Call(*scan_, "quickscan 1 " + scans, 1)) return;
  const std::string file = folder_.data + "/ZAQ/DEMO/scanopt.ini";
  std::ifstream in(file);
  std::string text, line;
  while (std::getline(in, line)) text += line + "\n";
  std::istringstream shown(text);
  Say("   file    " + file + ":");
  while (std::getline(shown, line)) Say("              " + line);
  Expect(text.find("PATH=" + scans) != std::string::npos &&
             text.find("SAVEFORMAT=4") != std::string::npos,
         file + " does not hold PATH=" + scans + " and SAVEFORMAT=4");
  Await(ALERT_REPLY_1, QUICKSCAN_MARK, 3000);
}

void Demo::Finish() {
  Step("end", {"the status host stops the polling thread (it ends after its current interval)",
               "and unregisters its window; the clients end; the simulator ends on SIGTERM."});
  Call(*status_, "stop", 0);
  Values v;
  if (Ask(*status_, "unregister", &v))
    Expect(v["owner"] == std::to_string(OWNER_NONE),
           "after unregisterAlet the owner is " + v["owner"]);
  for (Client* c : {print_.get(), scan_.get(), status_.get()}) {
    c->process.Send("exit");
    Expect(c->process.Finish(0, kAnswerMs) == 0, "the " + c->label + " client did not end well");
  }
  Expect(devsim_->Finish(SIGTERM, kAnswerMs) == 0, "tulmex-devsim did not end well");
}

int Demo::Summary() {
  Say("");
  Say("Summary:");
  std::map<std::string, int> counts;
  for (const Alert& a : alerts_) ++counts[AlertName(a.code)];
  std::string seen;
  for (const auto& [name, count] : counts)
    seen += (seen.empty() ? "" : ", ") + std::to_string(count) + " " + name;
  Say("   the status host received " + std::to_string(alerts_.size()) + " alerts: " + seen);
  Say("   the simulator's trace of every device request: <root>/devsim.trace");
  Say("   the library's debug texts: <root>/debug.log; the demo's record: <root>/demo.log");
  if (failures_.empty()) {
    Say("   every step behaved as designed");
    Log("result ok");
    return 0;
  }
  Log("result failed");
  Say("   " + std::to_string(failures_.size()) + " checks failed:");
  for (const std::string& f : failures_) {
    Say("   step " + f);
    std::fprintf(stderr, "devmon demo: step %s\n", Short(f).c_str());
  }
  return 1;
}

int Demo::Run() {
  std::printf("devmon demo: the whole job on the simulated device, across processes that share\n");
  std::printf("the device port through libtulmex.so's shared record, <root>/shared.rec.\n\n");
  std::printf("runtime folder (TULMEX_ROOT): %s, made for this demo\n", folder_.root.c_str());
  if (!StartSimulator()) return Summary();
  status_ = std::make_unique<Client>("status", files_.devmon);
  scan_ = std::make_unique<Client>("scan", files_.devmon);
  print_ = std::make_unique<Client>("print", files_.devmon);
  alive_ =
      Expect(status_->process.Started() && scan_->process.Started() && print_->process.Started(),
             "cannot start the client processes");
  if (alive_) {
    std::printf("started status (pid %d): a status host, which prints each alert it receives\n",
                static_cast<int>(status_->process.Pid()));
    std::printf("started scan   (pid %d): a scan client\n", static_cast<int>(scan_->process.Pid()));
    std::printf("started print  (pid %d): a print client\n",
                static_cast<int>(print_->process.Pid()));
  }
  for (void (Demo::*step)() :
       {&Demo::StatusHost, &Demo::ScanJob, &Demo::PrintJob, &Demo::StatusChange, &Demo::Unplug,
        &Demo::Plug, &Demo::QuickScanStep, &Demo::Finish}) {
    if (!alive_) break;
    (this->*step)();
  }
  return Summary();
}

// The environment of every process the demo starts: its runtime folder, the module search with
// the demo's companion module before the resolver's folder, the data folder, the debug texts in a
// file. The demo shows the library at its defaults, so the Windows version settings are left out.
bool SetDemoEnvironment(const DemoFiles& files, const DemoFolder& folder) {
  unsetenv("TULMEX_WINVER");
  unsetenv("TULMEX_WOW64");
  const std::string modules = folder.modules + ":" + files.resolver_dir;
  const std::string debug = folder.root + "/debug.log";
  return setenv("TULMEX_ROOT", folder.root.c_str(), 1) == 0 &&
         setenv("TULMEX_MODULE_PATH", modules.c_str(), 1) == 0 &&
         setenv("XDG_DATA_HOME", folder.data.c_str(), 1) == 0 &&
         setenv("TULMEX_DEBUG", debug.c_str(), 1) == 0;
}

}  // namespace

int DemoCommand(bool keep) {
  signal(SIGPIPE, SIG_IGN);
  DemoFiles files;
  DemoFolder folder;
  std::string error;
  if (!FindDemoFiles(&files, &error) || !MakeDemoFolder(files, &folder, &error)) {
    std::fprintf(stderr, "devmon demo: %s\n", error.c_str());
    return 1;
  }
  if (!SetDemoEnvironment(files, folder)) {
    std::fprintf(stderr, "devmon demo: cannot set the environment of its processes\n");
    return 1;
  }
  int rc = 1;
  {
    Demo demo(files, folder);
    rc = demo.Run();
  }
  if (!keep) {
    std::error_code ignored;
    std::filesystem::remove_all(folder.root, ignored);
  } else {
    std::printf("\nthe runtime folder is kept: %s\n", folder.root.c_str());
  }
  std::fflush(stdout);
  return rc;
}

}  // namespace devmon
