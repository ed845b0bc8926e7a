// devmon doctor: runs the checks in order and prints one line each, or all of them as one JSON
// object; the exit code says whether one failed.
#include <CLI/CLI.hpp>

#include <climits>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "devmon.h"
#include "doctor.h"
#include "json_writer.h"

namespace devmon {
namespace {

const char* VerdictWord(Verdict v) {
  return v == Verdict::kOk ? "ok" : v == Verdict::kWarn ? "warn" : "FAIL";
}

void PrintText(const std::vector<Finding>& findings) {
  for (const Finding& f : findings) {
    char verdict[8];
    std::snprintf(verdict, sizeof verdict, "%-4s  ", VerdictWord(f.verdict));
    std::string line = verdict + f.subject;
    if (!f.problem.empty()) line += ": " + f.problem;
    if (!f.fix.empty()) line += "; fix: " + f.fix;
    std::printf("%s\n", line.c_str());
  }
}

const char* VerdictName(Verdict v) {
  return v == Verdict::kOk ? "ok" : v == Verdict::kWarn ? "warn" : "fail";
}

void PrintJson(const std::vector<Finding>& findings, Verdict worst) {
  JsonWriter out;
  out.BeginObject().Key("result").Text(VerdictName(worst)).Key("checks").BeginArray();
  const auto text_or_null = [&out](const std::string& text) {
    text.empty() ? out.Null() : out.Text(text);
  };
  for (const Finding& f : findings) {
    out.BeginObject().Key("check").Text(f.check).Key("status").Text(VerdictName(f.verdict));
    out.Key("applicable").Bool(f.applicable).Key("subject").Text(f.subject);
    out.Key("problem");
    text_or_null(f.problem);
    out.Key("fix");
    text_or_null(f.fix);
    out.EndObject();
  }
  PrintJsonLine(out.EndArray().EndObject());
}

// A colon-separated list of folders.
std::vector<std::string> Folders(const std::string& text) {
  std::vector<std::string> folders;
  for (size_t begin = 0; begin <= text.size();) {
    size_t end = text.find(':', begin);
    if (end == std::string::npos) end = text.size();
    if (end > begin) folders.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return folders;
}

struct DoctorCommandOptions {
  DoctorOptions doctor;
  std::string vid, pid, udev_rules;
  long long uid = -1;
  bool json = false;
};

int RunDoctor(const DoctorCommandOptions& c) {
  DoctorOptions o = c.doctor;
  if (!c.vid.empty()) o.target.vendor_id = static_cast<uint32_t>(std::stoul(c.vid, nullptr, 16));
  if (!c.pid.empty()) o.target.product_id = static_cast<uint32_t>(std::stoul(c.pid, nullptr, 16));
  if (!c.udev_rules.empty()) o.places.udev_rules = Folders(c.udev_rules);
  if (c.uid >= 0) o.user = static_cast<uid_t>(c.uid);
  const std::string root = tulmex_runtime_folder();
  HostSeen host;
  std::vector<Finding> findings;
  findings.push_back(CheckRuntimeFolderOf(root));
  findings.push_back(CheckDeviceHost(root, o.places, &host));
  findings.push_back(CheckResolverModule());
  findings.push_back(CheckHostDevice(root, o, host));
  findings.push_back(CheckDeviceNodes(o, host));
  findings.push_back(CheckHolders(o, host));
  findings.push_back(CheckPortHolder());
  Verdict worst = Verdict::kOk;
  for (const Finding& f : findings)
    if (static_cast<int>(f.verdict) > static_cast<int>(worst)) worst = f.verdict;
  if (c.json)
    PrintJson(findings, worst);
  else
    PrintText(findings);
  return worst == Verdict::kFail ? kExitFailed : kExitDone;
}

}  // namespace

void AddDoctorCommand(CLI::App* app, Commands* commands) {
  auto c = std::make_shared<DoctorCommandOptions>();
  CLI::App* doctor = app->add_subcommand(
      "doctor",
      "check in order what a working setup needs: the runtime folder and its modes, the device "
      "host's socket and who serves it, the module search and the resolver module, the device "
      "the host serves, the device node's access and the udev rule, and another driver or "
      "program holding the device (usblp, a print spooler's backend, ipp-usb), and who holds the "
      "port: the process that took it, since when, whether it still runs (a warning with the "
      "release in its name when it is gone). One line a check: "
      "ok, warn or FAIL, what was looked at, and for a problem what is wrong and the command that "
      "mends it");
  AddDeviceTargetOptions(doctor, &c->doctor.target, &c->vid, &c->pid);
  doctor->add_flag(
      "--json", c->json,
      "print one JSON object: result (ok, warn or fail) and checks, an array in the "
      "order run, each with check (runtime-folder, device-host, modules, device, "
      "device-node, interface, port), status (ok, warn, fail), applicable (false: no such "
      "device here), subject, problem and fix (null when there is none)");
  // Where the system's files are looked for: set by the tests to a made-up machine.
  doctor->add_option("--sys", c->doctor.places.sys)->group("");
  doctor->add_option("--proc", c->doctor.places.proc)->group("");
  doctor->add_option("--dev", c->doctor.places.dev)->group("");
  doctor->add_option("--udev-rules", c->udev_rules)->group("");
  doctor->add_option("--uid", c->uid)
      ->check(CLI::Range(0LL, static_cast<long long>(UINT_MAX) - 1))
      ->group("");
  doctor->footer(
      "Warnings leave the exit code at 0; a failed check makes it 1. A device the machine does "
      "not have makes the node and interface checks pass as not applicable.");
  commands->push_back({doctor, [c] { return RunDoctor(*c); }});
}

}  // namespace devmon
