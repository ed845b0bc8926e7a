// The doctor's look at the port: who holds it, and whether that process still runs; an owner left
// by a process that is gone refuses every other client until it is given back in its name.
#include <string>

#include "commands.h"
#include "devmon.h"
#include "doctor.h"
#include "host_view.h"

namespace devmon {

Finding CheckPortHolder() {
  const PortLook look = LookAtPort();
  if (!look.record_known) {
    Finding f("port", Verdict::kOk, "port: not looked at (" + look.record_error + ")");
    f.applicable = false;
    return f;
  }
  if (!look.Held()) return {"port", Verdict::kOk, "port: free"};
  std::string running, gone, fix;
  for (const HolderLook& h : look.holders) {
    std::string& list = h.running ? running : gone;
    list += (list.empty() ? "" : "; ") + HolderText(h);
    if (!h.running && fix.find(h.release) == std::string::npos)
      fix += (fix.empty() ? "" : "; ") + h.release;
  }
  if (!gone.empty())
    return {"port", Verdict::kWarn, "port: " + PortOwnersText(),
            gone + ": every other client is refused until the port is given back in its name", fix};
  if (!running.empty()) return {"port", Verdict::kOk, "port: held: " + running};
  return {"port", Verdict::kOk,
          "port: " + PortOwnersText() + " (who took it was not noted beside the record)"};
}

}  // namespace devmon
