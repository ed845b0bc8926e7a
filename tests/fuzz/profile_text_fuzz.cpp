// Fuzzes the profile text rules with any text and any write (profile_input.h). Beyond running
// cleanly: a value set reads back as written, setting it again changes nothing, and only the one
// line of the key changes (or lines are added); a removal takes whole lines out, leaves the rest
// as it was, and the key no longer reads.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/profile_text.h"
#include "profile_input.h"

namespace {

void Require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ProfileWrite w;
  if (!fuzz::SplitProfileInput(data, size, &w)) return 0;

  std::string found;
  (void)tmx::profile::Lookup(w.text, w.section, w.key, &found);

  std::string out = "untouched";
  if (!tmx::profile::Update(w.text, w.Section(), w.Key(), w.Value(), &out)) {
    Require(out == "untouched");
    return 0;
  }
  Require(w.Section() != nullptr);
  std::string again;
  Require(tmx::profile::Update(out, w.Section(), w.Key(), w.Value(), &again));
  Require(again == out);

  if (w.Key() != nullptr && w.Value() != nullptr) {
    std::string value;
    Require(tmx::profile::Lookup(out, w.section, w.key, &value));
    Require(value == fuzz::ReadBack(w.value));
    // In place of the key's first line, or added lines: nothing before is lost.
    Require(fuzz::OneLineChanged(w.text, out));
  } else {
    Require(fuzz::OnlyLinesRemoved(w.text, out));
    if (w.Key() != nullptr) {
      std::string value;
      Require(!tmx::profile::Lookup(out, w.section, w.key, &value));
    }
  }
  return 0;
}
