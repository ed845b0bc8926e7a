// devmon's commands as a person uses them: usage errors and failures as one line with the
// documented exit code, and the port, device, scan-job, state, debug and quickscan commands
// against a running tulmex-devsim.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/process.h"
#include "tests/support/temp_folder.h"

namespace {

using systest::Child;
using systest::Env;
using systest::TempFolder;

struct Outcome {
  int code;
  std::string out, err;
};

std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// devmon with these arguments on `root`; its stderr is kept apart from its stdout. `limits`: the
// shell's ulimit options for it ("-n 9").
Outcome Devmon(const std::vector<std::string>& args, const std::string& root, Env env = {},
               const std::string& limits = "") {
  const std::string err = root + ".stderr";
  // The limits come after stderr is open: the shell needs a descriptor for it.
  const std::string limit = limits.empty() ? "" : "ulimit " + limits + " && ";
  std::vector<std::string> argv = {
      "/bin/sh", "-c", "exec 2>\"" + err + "\" && " + limit + "exec \"$0\" \"$@\"", DEVMON};
  argv.insert(argv.end(), args.begin(), args.end());
  env.emplace("TULMEX_MODULE_PATH", TULMEX_MODULE_DIR);
  const systest::RunResult r = systest::RunProgram(argv, root, env);
  Outcome o{r.code, r.out, FileText(err)};
  std::filesystem::remove(err);
  return o;
}

std::string Joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& w : words) text += (text.empty() ? "" : " ") + w;
  return text;
}

TEST(DevmonErrorsTest, EachIsOneLineWithTheDocumentedExitCode) {
  TempFolder root;
  TempFolder scratch;
  const std::string file = scratch.path() + "/not-a-folder";
  std::ofstream(file) << "x";
  const struct {
    std::vector<std::string> args;
    std::string root;  // empty: the test's folder, which no device host serves
    int code;
    std::string line;  // the one line on stderr, as a pattern (<ROOT>, <FILE>: the folders)
  } cases[] = {
      {{"foo"}, "", 2, "devmon: unknown command 'foo'; see devmon --help"},
      {{}, "", 2, "devmon: no command given; see devmon --help"},
      {{"port", "take"}, "", 2, "devmon: port: unknown command 'take'; see devmon port --help"},
      {{"port", "acquire", "fax"},
       "",
       2,
       "devmon: port acquire: CODE: owner code fax: not a number from 0 to 255 nor an owner "
       "name; see devmon port acquire --help"},
      {{"port", "acquire16", "256"},
       "",
       2,
       "devmon: port acquire16: CODE: owner code 256: .*; see devmon port acquire16 --help"},
      {{"port", "release"},
       "",
       2,
       "devmon: port release: CODE is required; see devmon port release --help"},
      {{"quickscan", "/tmp/x"}, "", 2, "devmon: quickscan: FORMAT is required; see .*"},
      {{"device", "read"},
       "",
       2,
       "devmon: device: step 'read' needs 1 value; see devmon device --help"},
      {{"device", "open", "2", "9"}, "", 2, "devmon: device: step 'open': PIPES is 0 to 4; see .*"},
      {{"device", "write", "\\x4"}, "", 2, "devmon: device: bytes '\\\\x4': \\\\x needs two .*"},
      {{"device", "spin"}, "", 2, "devmon: device: unknown step 'spin' .*"},
      {{"device"}, "", 2, "devmon: device: no step given; .*"},
      {{"device", "check"},
       "",
       1,
       "devmon: device: no device host serves <ROOT> .*tulmex-devsim.*"},
      {{"scan-job"}, "", 1, "devmon: scan-job: no device host serves <ROOT> .*"},
      {{"port", "test"},
       file,
       1,
       "devmon: the runtime folder cannot be used \\(<FILE>: not a folder \\(a file or another "
       "entry is in its place\\)\\); set TULMEX_ROOT .*"},
      {{"state"}, file, 1, "devmon: the runtime folder cannot be used .*"},
  };
  for (const auto& c : cases) {
    const std::string folder = c.root.empty() ? root.path() : c.root;
    SCOPED_TRACE(Joined(c.args));
    const Outcome o = Devmon(c.args, folder);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.out, "");
    std::string pattern = std::regex_replace(c.line, std::regex("<ROOT>"), root.path());
    pattern = std::regex_replace(pattern, std::regex("<FILE>"), file);
    EXPECT_TRUE(std::regex_match(o.err, std::regex(pattern + "\n"))) << o.err;
  }
}

// A shared record that the library refuses (it loads without one) is named in one line by every
// command that uses the record, and none of them is held up by it: a FIFO in its place made
// them wait in an open for a writer that never comes.
TEST(DevmonErrorsTest, ARecordTheLibraryRefusesIsNamedAndBlocksNothing) {
  const struct {
    const char* name;
    std::function<void(const std::string& path)> plant;
    std::string reason;
  } records[] = {
      {"a FIFO", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
       "not a regular file"},
      {"a link to a file",
       [](const std::string& path) {
         std::ofstream(path + ".real") << "x";
         std::filesystem::create_symlink(path + ".real", path);
       },
       "a symbolic link, which the library does not follow"},
      {"a file others may read",
       [](const std::string& path) {
         std::ofstream(path) << "x";
         std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                                std::filesystem::perms::owner_write |
                                                std::filesystem::perms::others_read);
       },
       "mode 0604 lets other users open it; remove it"},
  };
  for (const auto& r : records) {
    TempFolder root;
    const std::string record = root.path() + "/shared.rec";
    r.plant(record);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"state"}, {"state", "--json"}, {"port", "acquire", "print"}, {"port", "test"}}) {
      SCOPED_TRACE(std::string(r.name) + ": " + Joined(args));
      const Outcome o = Devmon(args, root.path());
      EXPECT_EQ(o.code, 1);
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(o.err, "devmon: the shared record cannot be used (" + record + ": " + r.reason +
                           "); the library shares no port state and refuses every port acquire "
                           "while it is there: remove it, or set TULMEX_ROOT to another folder "
                           "of yours\n");
    }
  }
}

TEST(DevmonErrorsTest, HelpAndVersionEndWellAndGiveTheExitCodes) {
  TempFolder root;
  const std::string codes = "Exit codes: 0 done, 1 refused or failed, 2 bad usage";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"port", "acquire", "--help"}, {"device", "--help"}, {"state", "--help"}}) {
    SCOPED_TRACE(Joined(args));
    const Outcome o = Devmon(args, root.path());
    EXPECT_EQ(o.code, 0);
    EXPECT_NE(o.out.find(codes), std::string::npos) << o.out;
  }
  const Outcome version = Devmon({"--version"}, root.path());
  EXPECT_EQ(version.code, 0);
  EXPECT_TRUE(std::regex_match(version.out, std::regex("devmon [0-9]+\\.[0-9]+\\.[0-9]+\n")))
      << version.out;
}

TEST(DevmonErrorsTest, BadBytesAreRefusedBeforeAnyCall) {
  TempFolder root;
  const std::string& devsim_less = root.path();
  // Without a device host nothing is run, but a bad text is refused first, and a good one is
  // not: the step list is checked whole before any call.
  EXPECT_EQ(Devmon({"device", "write", "\\q"}, devsim_less).code, 2);
  EXPECT_EQ(Devmon({"device", "write", "\\"}, devsim_less).code, 2);
  EXPECT_EQ(Devmon({"device", "write", "\\xg0"}, devsim_less).code, 2);
  EXPECT_EQ(Devmon({"device", "write", "a\\\\b\\x1B\\e\\0"}, devsim_less).code, 1);
}

// A simulator on a fresh runtime folder, tracing every request into the folder.
class DevmonSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string line;
    std::vector<std::string> argv = {TULMEX_DEVSIM, "--root", root_.path(), "--trace", Trace()};
    for (const std::string& flag : MachineFlags()) argv.push_back(flag);
    ASSERT_TRUE(sim_.Start(argv, systest::Environment({})));
    ASSERT_TRUE(sim_.ReadLine(&line));
    ASSERT_EQ(line, "ready " + root_.path() + "/devhost");
  }
  void TearDown() override {
    sim_.Signal(SIGTERM);
    EXPECT_EQ(sim_.Finish(), 0);
  }
  // The simulated machine's flags beyond the folder and the trace.
  virtual std::vector<std::string> MachineFlags() const { return {}; }
  std::string Trace() const { return root_.path() + "/trace"; }
  Outcome Run(const std::vector<std::string>& args, const Env& env = {},
              const std::string& limits = "") {
    return Devmon(args, root_.path(), env, limits);
  }
  // devmon started in the background on the folder, its stdout on a pipe.
  bool StartDevmon(Child* child, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {DEVMON};
    argv.insert(argv.end(), args.begin(), args.end());
    return child->Start(argv, systest::Environment({{"TULMEX_ROOT", root_.path()},
                                                    {"TULMEX_MODULE_PATH", TULMEX_MODULE_DIR}}));
  }

  TempFolder root_;
  Child sim_;
};

TEST_F(DevmonSimTest, DeviceStepsDriveAWholeExchangeInOneProcess) {
  const std::string expected =
      "DeviceCheck(\"MDL:TX-300\", 0x7a11, 0x0300, 0): 1 (the device can be reached)\n"
      "DeviceOpen(2, 3, 0x7a11, 0x0300, \"MDL:TX-300\"): 1 (opened)\n"
      "DeviceWrite(4 bytes: 1b 40 68 00  |.@h.|): 1 (done), 4 bytes written\n"
      "DeviceRead(4): 1 (done), 4 bytes read: 1b 40 68 00  |.@h.|\n"
      "DeviceClose(3): 1\n";
  const Outcome words =
      Run({"device", "check", "open", "2", "3", "write", "\\x1b@h\\0", "read", "4", "close", "3"});
  EXPECT_EQ(words.code, 0) << words.err;
  EXPECT_EQ(words.out, expected);
  // Each call that may wait says so first.
  EXPECT_NE(words.err.find("devmon: opening the device (kind 2)"), std::string::npos) << words.err;
  EXPECT_NE(words.err.find("devmon: writing 4 bytes"), std::string::npos) << words.err;
  EXPECT_NE(words.err.find("devmon: reading 4 bytes"), std::string::npos) << words.err;
  // The bytes reached the device as written.
  EXPECT_NE(FileText(Trace()).find("1b406800"), std::string::npos) << FileText(Trace());

  const Outcome steps =
      Run({"device", "--steps", "check; open 2 3; write \\x1b@h\\0; read 4; close 3"});
  EXPECT_EQ(steps.code, 0) << steps.err;
  EXPECT_EQ(steps.out, expected);
}

TEST_F(DevmonSimTest, AFailedStepEndsTheSequenceAndIsNamed) {
  const Outcome o = Run({"device", "open", "2", "3", "ioctl", "0x1234", "-", "4", "close", "3"});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.out.find("GetDeviceIoControl(0x1234, 0 bytes in, 4 out): 0 (failed)"),
            std::string::npos)
      << o.out;
  EXPECT_EQ(o.out.find("DeviceClose"), std::string::npos) << o.out;
  EXPECT_NE(o.err.find("devmon: device: step 2 (ioctl) failed"), std::string::npos) << o.err;
}

TEST_F(DevmonSimTest, ScanJobGoesTheWholeRoad) {
  const Outcome o = Run({"scan-job", "--command", "\\x1bSCAN"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  const char* const steps[] = {
      "1 acquire  PortAcquire(2 scan): granted\n",
      "2 check    DeviceCheck(",
      "3 open     DeviceOpen(2, 3,",
      "4 write    DeviceWrite(5 bytes: 1b 53 43 41 4e  |.SCAN|): 1 (done), 5 bytes written\n",
      "5 read     DeviceRead(5): 1 (done), 5 bytes read: 1b 53 43 41 4e  |.SCAN|\n",
      "6 close    DeviceClose(3): 1\n",
      "7 release  PortRelease(2 scan): released\n",
  };
  size_t at = 0;
  for (const char* step : steps) {
    const size_t found = o.out.find(step, at);
    ASSERT_NE(found, std::string::npos) << step << "\n" << o.out;
    at = found;
  }
  // The port is free again for the next client.
  EXPECT_EQ(Run({"port", "test"}).code, 0);
}

// A step that fails ends the job: it is named, and a job that holds the port still closes the
// connection and gives the port back; a refused acquire names who holds the port.
TEST_F(DevmonSimTest, AFailedScanJobNamesTheStepAndCleansUp) {
  // A read of no byte on the USB pipes does not succeed.
  const Outcome read = Run({"scan-job", "--reply-size", "0"});
  EXPECT_EQ(read.code, 1);
  EXPECT_EQ(read.err.substr(read.err.rfind("devmon: ")),
            "devmon: scan-job: the read (step 5) failed\n")
      << read.err;
  EXPECT_NE(read.out.find("5 read     DeviceRead(0): 0"), std::string::npos) << read.out;
  EXPECT_NE(
      read.out.find("  cleanup  DeviceClose(3): 1\n7 release  PortRelease(2 scan): released\n"),
      std::string::npos)
      << read.out;
  EXPECT_EQ(Run({"port", "test"}).code, 0);

  Child holder;
  ASSERT_TRUE(StartDevmon(&holder, {"port", "acquire", "print", "--hold", "60000"}));
  std::string line;
  ASSERT_TRUE(holder.ReadLine(&line));
  const Outcome refused = Run({"scan-job"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "devmon: scan-job: the acquire (step 1) failed\n");
  EXPECT_EQ(refused.out,
            "1 acquire  PortAcquire(2 scan): refused\n"
            "           the port is held: record: 16 (OWNER_PRINT), print acquires outstanding: "
            "1; contention driver: PRINT\n");
  holder.Signal(SIGINT);
  EXPECT_EQ(holder.Finish(), 0);
}

// A machine whose device is on USB alone, which only the resolver module finds.
class DevmonUsbOnlyTest : public DevmonSimTest {
 protected:
  std::vector<std::string> MachineFlags() const override { return {"--parallel", "none"}; }
};

// Each command that needed the resolver module and found none says so once, in one line: the
// module, the folders searched in order, what to do. A command that did not need it, or found
// it, says nothing of it.
TEST_F(DevmonUsbOnlyTest, AMissingResolverIsNamedWithTheFoldersSearched) {
  const std::string empty = root_.path() + "/no-modules";
  std::filesystem::create_directory(empty);
  const std::string install =
      std::filesystem::canonical(TULMEX_LIBRARY_DIR).string() + "/" TULMEX_MODULE_SUBDIR;
  const std::string missing =
      ": module morlept.dll not found: no libmorlept.so among the modules loaded, in "
      "TULMEX_MODULE_PATH (" +
      empty + "), in the install's module folder (" + install +
      ") or on the system loader's search (LD_LIBRARY_PATH, the loader's cache, the system's "
      "library folders); fix: export TULMEX_MODULE_PATH=" +
      std::filesystem::canonical(TULMEX_MODULE_DIR).string() + "\n";
  // `text` holds the line once, said for `command`.
  const auto said_once = [&](const std::string& text, const std::string& command) {
    const size_t at = text.find(missing);
    ASSERT_NE(at, std::string::npos) << text;
    const size_t line = text.rfind('\n', at) + 1;  // 0 when it is the first line
    EXPECT_EQ(text.substr(line, at - line), "devmon: " + command) << text;
    EXPECT_EQ(text.find(missing, at + 1), std::string::npos) << "said once: " << text;
  };
  const struct {
    std::vector<std::string> args;
    std::string modules;  // TULMEX_MODULE_PATH
    const char* said;     // the command named in the line; null: no line
  } cases[] = {
      {{"device", "check"}, empty, "device"},
      {{"scan-job"}, empty, "scan-job"},
      {{"device", "write", "x"}, empty, nullptr},  // a write with no connection needs no resolver
      {{"device", "check"}, TULMEX_MODULE_DIR, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Joined(c.args) + " with TULMEX_MODULE_PATH=" + c.modules);
    const Outcome o = Run(c.args, {{"TULMEX_MODULE_PATH", c.modules}});
    if (c.said == nullptr) {
      EXPECT_EQ(o.err.find("not found"), std::string::npos) << o.err;
    } else {
      EXPECT_EQ(o.code, 1) << o.out;
      said_once(o.err, c.said);
    }
  }

  // watch says it after its check, and goes on to run the status monitor all the same.
  Child watch;
  ASSERT_TRUE(watch.Start(
      {DEVMON, "watch"},
      systest::Environment({{"TULMEX_ROOT", root_.path()}, {"TULMEX_MODULE_PATH", empty}}),
      systest::Errors::kWithOutput));
  std::string text;
  for (std::string line; text.find("devmon: watch: ") == std::string::npos;) {
    ASSERT_TRUE(watch.ReadLine(&line)) << text;
    text += line + "\n";
  }
  said_once(text, "watch");
}

// startThread returns 1 whether or not a polling thread started, and a post that cannot be made
// is lost without a word: watch finds out for itself, and says on stderr why no alert can reach
// it, with exit code 1, instead of a start that is then never followed by an alert.
TEST_F(DevmonSimTest, AWatchWithoutAPollingThreadSaysWhyAndFails) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer's runtime cannot lay out its memory under a stack limit "
                  "of 1 GiB and ends the program at its start";
#endif
  // No thread can be given a stack of that size: none is started.
  const Outcome threadless = Run({"watch", "--for", "5000"}, {}, "-s 1073741824");
  EXPECT_EQ(threadless.code, 1);
  EXPECT_NE(threadless.out.find("startThread returned 1: it does so whether or not a polling "
                                "thread could start\n"),
            std::string::npos)
      << threadless.out;
  EXPECT_EQ(threadless.out.find("a polling thread runs"), std::string::npos) << threadless.out;
  EXPECT_NE(threadless.out.find("unregisterAlet("), std::string::npos) << threadless.out;
  EXPECT_NE(threadless.err.find("devmon: watch: no alert can reach this program: no polling "
                                "thread runs (m_threadrun stays 0): the thread could not be "
                                "started, or ended at once (startThread left 8 "
                                "ERROR_NOT_ENOUGH_MEMORY: "),
            std::string::npos)
      << threadless.err;
  EXPECT_EQ(systest::LookAt(root_.path()).record->threadrun, 0);
}

// More and more descriptors: each watch either sees its alerts or says on stderr why it cannot
// (too few for the runtime folder or a window, or for its posts), up to enough for all.
TEST_F(DevmonSimTest, AWatchWhosePostsCannotBeMadeSaysWhyAndFails) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's runtime needs descriptors of its own as a program starts, and "
                  "ends it without a word when it has none";
#endif
  const std::regex no_post(
      "(^|\\n)devmon: watch: no alert can reach this program: a message posted from this "
      "process to its window 0x[0-9a-f]{8} did not arrive \\(EMFILE \\(Too many open files\\): "
      "raise this process's limit of open files \\(ulimit -n\\)\\); the polling thread posts "
      "its alerts the same way\\n");
  int posts_lost = 0;
  bool alerts = false;
  for (int limit = 6; limit <= 64 && !alerts; ++limit) {
    SCOPED_TRACE("ulimit -n " + std::to_string(limit));
    const Outcome o = Run({"watch", "--for", "1300"}, {}, "-n " + std::to_string(limit));
    alerts = o.out.find("ALERT_DEVICE_PRESENT") != std::string::npos;
    if (alerts) {
      EXPECT_EQ(o.code, 0) << o.err;
      EXPECT_NE(o.out.find("a polling thread runs; "), std::string::npos) << o.out;
      continue;
    }
    EXPECT_EQ(o.code, 1) << o.out << "\n---\n" << o.err;
    EXPECT_EQ(o.out.find("a polling thread runs"), std::string::npos) << o.out;
    EXPECT_NE(o.err.find("devmon: "), std::string::npos);
    posts_lost += std::regex_search(o.err, no_post) ? 1 : 0;
  }
  EXPECT_TRUE(alerts);
  EXPECT_GT(posts_lost, 0);
}

// A failed call's line names the code the library left, where the call leaves one, and says why
// there is none where it does not; the line comes before the one that ends the steps. (A failed
// open is left out: its three attempts take 6 s.)
TEST_F(DevmonUsbOnlyTest, AFailedCallNamesTheCodeTheLibraryLeft) {
  const std::string empty = root_.path() + "/no-modules";
  std::filesystem::create_directory(empty);
  const struct {
    std::vector<std::string> args;
    std::string modules;  // TULMEX_MODULE_PATH
    const char* line;     // the line on stderr, from its start to the end of the code's name
  } cases[] = {
      {{"device", "check"}, empty, "devmon: device check: 126 ERROR_MOD_NOT_FOUND: "},
      {{"device", "--match", "MDL:NONE-SUCH", "check"},
       TULMEX_MODULE_DIR,
       "devmon: device check: 2 ERROR_FILE_NOT_FOUND: "},
      {{"device", "open", "0", "3", "ioctl", "0x1234", "-", "4"},
       TULMEX_MODULE_DIR,
       "devmon: device ioctl: 6 ERROR_INVALID_HANDLE: "},
      {{"device", "write", "x"},
       TULMEX_MODULE_DIR,
       "devmon: device write: no connection is open: the call sets no code\n"},
      {{"device", "read", "4"},
       TULMEX_MODULE_DIR,
       "devmon: device read: no connection is open: the result is an earlier call's code, 0 "
       "ERROR_SUCCESS: "},
      {{"scan-job"}, empty, "devmon: scan-job check: 2 ERROR_FILE_NOT_FOUND: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Joined(c.args) + " with TULMEX_MODULE_PATH=" + c.modules);
    const Outcome o = Run(c.args, {{"TULMEX_MODULE_PATH", c.modules}});
    EXPECT_EQ(o.code, 1) << o.out;
    const size_t at = o.err.find(c.line);
    ASSERT_NE(at, std::string::npos) << o.err;
    EXPECT_TRUE(at == 0 || o.err[at - 1] == '\n') << o.err;
    EXPECT_NE(o.err.find(" failed", at), std::string::npos) << o.err;
  }
}

// A holder in the background, with --hold; a contender of the same family is refused and told
// who holds the port; Ctrl-C on the holder gives the port back.
TEST_F(DevmonSimTest, ARefusalNamesTheHolderAndCtrlCGivesThePortBack) {
  const struct {
    const char* hold;
    const char* contend;
    const char* holder;  // the line naming the holder; null when none is printed
    const char* released;
  } holds[] = {
      {"acquire", "acquire",
       "the port is held: record: 16 (OWNER_PRINT), print acquires outstanding: 1; contention "
       "driver: PRINT",
       "stopped: PortRelease(16 (OWNER_PRINT)): released"},
      {"acquire16", "acquire16", nullptr, "stopped: PortRelease16 with 16 (OWNER_PRINT): released"},
  };
  for (const auto& h : holds) {
    SCOPED_TRACE(h.hold);
    Child holder;
    ASSERT_TRUE(StartDevmon(&holder, {"port", h.hold, "print", "--hold", "60000"}));
    std::string line;
    ASSERT_TRUE(holder.ReadLine(&line));
    ASSERT_TRUE(holder.ReadLine(&line));
    ASSERT_EQ(line.rfind("keeping the library loaded", 0), 0u) << line;

    const Outcome refused = Run({"port", h.contend, "scan"});
    EXPECT_EQ(refused.code, 1) << refused.out;
    if (h.holder != nullptr) {
      EXPECT_NE(refused.out.find(std::string(h.holder) + "\n"), std::string::npos) << refused.out;
    }

    holder.Signal(SIGINT);
    ASSERT_TRUE(holder.ReadLine(&line));
    EXPECT_EQ(line, h.released);
    EXPECT_EQ(holder.Finish(), 0);
    // The full family's owner outlives the process in the contention driver, so a grant shows
    // that the port was given back; the light-weight owner goes with the last process anyway.
    if (std::string(h.hold) == "acquire") {
      EXPECT_EQ(Run({"port", "acquire", "scan"}).code, 0);
      EXPECT_EQ(Run({"port", "release", "scan"}).code, 0);
    }
  }
}

TEST_F(DevmonSimTest, StateGivesALegendAndTheDriversOwner) {
  Child holder;
  ASSERT_TRUE(StartDevmon(&holder, {"port", "acquire", "print", "--hold", "60000"}));
  std::string line;
  ASSERT_TRUE(holder.ReadLine(&line));
  ASSERT_TRUE(holder.ReadLine(&line));
  const Outcome vista = Run({"state"});
  EXPECT_EQ(vista.code, 0);
  EXPECT_TRUE(std::regex_search(vista.out,
                                std::regex("\nm_portex +16 \\(OWNER_PRINT\\) +the port's owner")))
      << vista.out;
  EXPECT_NE(vista.out.find("\ndriver owner    PRINT "), std::string::npos) << vista.out;
  // Below Vista the library does not use the driver, and state does not ask for it.
  const Outcome xp = Run({"state"}, {{"TULMEX_WINVER", "xp"}});
  EXPECT_EQ(xp.code, 0);
  EXPECT_EQ(xp.out.find("driver owner"), std::string::npos) << xp.out;
  holder.Signal(SIGINT);
  EXPECT_EQ(holder.Finish(), 0);
}

TEST_F(DevmonSimTest, DebugShowsTheTimeAndTheWritersProcessId) {
  Child listener;
  ASSERT_TRUE(StartDevmon(&listener, {"debug", "--for", "20000"}));
  const std::string socket = root_.path() + "/debug";
  for (int i = 0; i < 2000 && !std::filesystem::exists(socket); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(std::filesystem::exists(socket));
  // A setting the library cannot use makes it write a line on the debug channel.
  const systest::RunResult writer =
      systest::RunProgram({"/bin/sh", "-c", "echo $$; exec \"$0\" port test >/dev/null", DEVMON},
                          root_.path(), {{"TULMEX_WINVER", "bogus"}});
  ASSERT_EQ(writer.code, 0);
  const std::string pid = writer.out.substr(0, writer.out.find('\n'));
  std::string line;
  ASSERT_TRUE(listener.ReadLine(&line));
  EXPECT_TRUE(std::regex_match(line, std::regex("[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}  pid " +
                                                pid + " +.*TULMEX_WINVER.*")))
      << line << " (writer " << pid << ")";
  listener.Signal(SIGINT);
  EXPECT_EQ(listener.Finish(), 0);
}

TEST(DevmonQuickScanTest, SaysWhereTheFileIsAndWhatItHolds) {
  TempFolder root;
  TempFolder place;
  const std::string modules = place.path() + "/modules", data = place.path() + "/data";
  std::filesystem::create_directories(modules);
  std::filesystem::copy_file(TULMEX_COMPANION, modules + "/liblorvenic.so");
  std::ofstream(modules + "/Ombrisk.ini") << "[CONFIG]\r\nOEMID=QX9\r\n";
  const Env env = {{"TULMEX_MODULE_PATH", modules}, {"XDG_DATA_HOME", data}};
  const std::string file = data + "/ZAQ/QX9/scanopt.ini";

  const Outcome written = Devmon({"quickscan", "/srv/scans", "2"}, root.path(), env);
  EXPECT_EQ(written.code, 0) << written.out << written.err;
  EXPECT_NE(written.out.find("settings file: " + file + "\n"), std::string::npos) << written.out;
  EXPECT_NE(written.out.find("[QScan] PATH=/srv/scans SAVEFORMAT=3\n"), std::string::npos)
      << written.out;
  EXPECT_NE(FileText(file).find("PATH=/srv/scans"), std::string::npos);

  // A path with a line break is never written: the command says so and fails.
  const Outcome refused = Devmon({"quickscan", "/srv/a\nb", "2"}, root.path(), env);
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.out.find("nothing was written"), std::string::npos) << refused.out;
}

}  // namespace
