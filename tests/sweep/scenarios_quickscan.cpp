// QuickScan on XP (the per-user folder) and on Windows 2000 (the program's folder).
#include <cctype>

#include "expect.h"
#include "platform/testhost/testhost.h"
#include "sweep.h"
#include "tulmex/tulmex.h"
#include "world.h"

namespace sweep {

namespace th = tmx::testhost;

namespace {

constexpr const char* kCompanionIni = "C:\\Program Files\\Common Files\\Tulmex\\Ombrisk.ini";
constexpr const char* kUserFile = "C:\\Users\\user\\AppData\\Local\\ZAQ\\ACME\\scanopt.ini";
constexpr const char* kNoOemFile = "C:\\Users\\user\\AppData\\Local\\ZAQ\\scanopt.ini";
constexpr const char* kProgramFile = "C:\\Program Files\\Tulmex\\scanopt.ini";
constexpr const char* kScans = "C:\\scans";

void Companion(World&) {
  th::SetFile(kCompanionIni, "[CONFIG]\r\nOEMID=ACME\r\n");
  registerAlet(kWindow);
}

// Every settings file lies where the contract puts it and holds what was asked; the notice went
// to the window unless its post failed.
// A path as the file system compares it: without case, runs of separators as one.
std::string Key(const std::string& path) {
  std::string key;
  for (char c : path) {
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == '\\' && !key.empty() && key.back() == '\\') continue;
    key += lower;
  }
  return key;
}

std::string Written(int64_t r, const Fault& f, std::vector<const char*> allowed) {
  // Without the release (both version records refused) the program's folder is the place.
  if (f.Is("GetVersionExA") && f.from_on && f.nth == 1) allowed = {kProgramFile};
  Expect e;
  e(r == 1, "result " + N(r));
  for (const std::string& file : th::Files()) {
    if (Key(file) == Key(kCompanionIni)) continue;
    bool ok = false;
    for (const char* place : allowed) ok = ok || Key(file) == Key(place);
    e(ok, "settings written to '" + file + "'");
    const std::string text = th::FileText(file).value_or("");
    e(text.find(std::string("PATH=") + kScans) != std::string::npos ||
          f.Is("WritePrivateProfileStringA"),
      "'" + file + "' lacks the path");
    const size_t format = text.find("SAVEFORMAT=");
    e(format == std::string::npos || text.compare(format, 12, "SAVEFORMAT=4") == 0,
      "'" + file + "' has another save format");
  }
  const auto posts = th::Posts();
  if (f.Is("PostMessageA")) {
    e(posts.empty(), "a failed post is recorded as made");
  } else {
    e(posts.size() == 1 && posts[0].window == kWindow && posts[0].message == 0x465 &&
          posts[0].wparam == 0x1002 && posts[0].lparam == 0x999,
      "the window did not get the quick-scan notice once");
  }
  return e.Text();
}

}  // namespace

std::vector<Scenario> QuickScanScenarios() {
  std::vector<Scenario> list;
  list.push_back({"QuickScan", "XP, the per-user folder",
                  [](World& w) {
                    w.On(World::kXp);
                    Companion(w);
                  },
                  [](World&) { return int64_t{QuickScan(kScans, 1)}; },
                  [](World&) { unregisterAlet(kWindow); },
                  [](World&, int64_t r, const Fault& f) {
                    return Written(r, f, {kUserFile, kNoOemFile});
                  },
                  nullptr});
  list.push_back({"QuickScan", "Windows 2000, the program's folder",
                  [](World& w) {
                    th::SetVersion(2, 5, 0);
                    Companion(w);
                  },
                  [](World&) { return int64_t{QuickScan(kScans, 1)}; },
                  [](World&) { unregisterAlet(kWindow); },
                  [](World&, int64_t r, const Fault& f) { return Written(r, f, {kProgramFile}); },
                  nullptr});
  return list;
}

}  // namespace sweep
