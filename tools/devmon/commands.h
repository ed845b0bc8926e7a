// The commands of devmon beyond the first ones: each adds its subcommand to the program and says
// what runs when it is chosen.
#ifndef TULMEX_TOOLS_DEVMON_COMMANDS_H
#define TULMEX_TOOLS_DEVMON_COMMANDS_H

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

// Only pointers and references to the parser's types appear here: the files that use the parser
// include it themselves, the others compile without it.
namespace CLI {
class App;
class ParseError;
}  // namespace CLI

namespace devmon {

// The exit codes of every command, as the help texts give them.
constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;  // refused or failed
constexpr int kExitUsage = 2;   // bad usage
extern const char* const kExitCodesHelp;
// What SIGINT, SIGTERM and SIGHUP do to a command that takes something, for its help.
extern const char* const kStopHelp;

// A subcommand and what runs when it was given.
struct Command {
  CLI::App* app;
  std::function<int()> run;
  int unusable_folder_exit = kExitFailed;  // when the runtime folder cannot be used
};
using Commands = std::vector<Command>;

// `port acquire|release|test`, the full calls; `port` is the port subcommand.
void AddFullPortCommands(CLI::App* port, Commands* commands);
// Says on stderr what becomes of a grant of `code` when the program ends without giving it back
// (`release`: the port command that gives it back; `full`: a PortAcquire, which the contention
// driver keeps).
void SayWhereTheGrantGoes(uint8_t code, const char* release, bool full);
// `device`, `scan-job`, `quickscan`.
void AddDeviceCommand(CLI::App* app, Commands* commands);
void AddScanJobCommand(CLI::App* app, Commands* commands);
void AddQuickScanCommand(CLI::App* app, Commands* commands);
// `doctor`.
void AddDoctorCommand(CLI::App* app, Commands* commands);
// `devices`, `status`: what the running device host serves, and one look for scripts.
void AddDevicesCommand(CLI::App* app, Commands* commands);
void AddStatusCommand(CLI::App* app, Commands* commands);

// Gives `app` and every command under it the exit codes at the end of their help, but for those
// whose help gives exit codes of their own.
void AddExitCodes(CLI::App* app);
// The one line a parse error is reported with (without "devmon: "), naming what went wrong and
// where the help is.
std::string ParseErrorLine(const CLI::App& app, const CLI::ParseError& error);

// ---- Shared by the commands ----

// True when the runtime folder is, or can be made, a folder of this user; else says why on
// stderr.
bool UsableRuntimeFolder();
// True when a device host serves the runtime folder; else says so on stderr for `command`.
bool DeviceHostServes(const char* command);

// Who holds the port: the record's owner, and the contention driver's where the driver is in use
// ("record: 32 (OWNER_SCAN); contention driver: 2").
std::string PortOwnersText();
// The record's connection mode (CONN_*), CONN_NONE when it cannot be read.
uint32_t CurrentConnectionMode();
// The record's poll interval in milliseconds (1000 when it cannot be read).
uint32_t PollInterval();
// The record's m_threadrun: 1 while a polling thread of some process runs; -1 when the record
// cannot be read.
int32_t ThreadRunFlag();
// True when no owner holds the port: the record's owner is OWNER_NONE or OWNER_MONITOR with no
// print acquire counted, and the contention driver, where it is in use and answers, names none.
bool PortIsFree();
// How many processes other than this one have the library loaded; -1 when that cannot be told.
long OtherLibraryUsers();
// True when the library of this process uses the contention driver (TULMEX_WINVER Vista or 7,
// or TULMEX_WOW64=1).
bool ContentionDriverInUse();
// The contention driver's owner as the running simulator tells it; false with *error otherwise.
bool AskDriverOwner(std::string* owner, std::string* error);

// The local time of day, "14:03:07.250".
std::string ClockText();
// The local time with the date and the offset from UTC, "2026-12-24T14:03:07.250+01:00".
std::string IsoTimeText();
// The same for a moment in seconds since 1970 and milliseconds.
std::string IsoTimeTextAt(time_t seconds, int ms);

// Bytes written as text: \xHH for the byte HH, \\ for a backslash, \n \r \t \e \0 as in C,
// any other character as itself. False with *error for a broken escape.
bool ParseBytes(const std::string& text, std::vector<uint8_t>* bytes, std::string* error);
// "1b 40 0a  |.@.|"; "(none)" for no byte.
std::string BytesText(const uint8_t* bytes, size_t size);
// Two hexadecimal digits a byte (upper or lower case), `separator` between bytes (none: '\0'); the
// value of one hexadecimal digit, -1 for any other character.
std::string HexDigits(const uint8_t* bytes, size_t size, char separator, bool upper);
// Bytes for a terminal: printable ASCII as itself, \xHH for any other byte (so that bytes from a
// device cannot steer the terminal).
std::string EscapedText(const std::string& bytes);
int HexDigit(char c);

// A call that may wait, told on stderr: "devmon: WHAT: waits for WAITS_FOR, up to 9 s" when it
// is made ("..., with no bound of its own" for an `up_to_ms` below 0), on a terminal the seconds it
// has waited ticking on one line, and "devmon: WHAT: returned after 0.004 s" when it has returned
// (when the Progress ends).
class Progress {
 public:
  Progress(std::string what, const std::string& waits_for, int up_to_ms);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

 private:
  struct Ticker;
  std::string what_;
  std::chrono::steady_clock::time_point start_;
  Ticker* ticker_;
};
// "9 s", "1.5 s"; and a time taken, "0.004 s".
std::string SecondsText(double seconds);
std::string TookText(std::chrono::steady_clock::duration took);

}  // namespace devmon

#endif  // TULMEX_TOOLS_DEVMON_COMMANDS_H
