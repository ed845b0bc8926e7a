#include "platform/posix/notes.h"

#include <mutex>
#include <set>
#include <vector>

namespace tmx::posix {
namespace {

struct Notes {
  std::mutex mu;
  NoteWriter writer = nullptr;
  std::set<std::string> keys;        // the keys given so far
  std::vector<std::string> waiting;  // lines given before there was a writer
};

Notes& TheNotes() {
  static auto* const notes = new Notes;  // never destroyed: notes may come while statics go
  return *notes;
}

}  // namespace

void SetNoteWriter(NoteWriter writer) {
  Notes& n = TheNotes();
  std::vector<std::string> waiting;
  {
    std::lock_guard<std::mutex> lock(n.mu);
    n.writer = writer;
    waiting.swap(n.waiting);
  }
  for (const std::string& line : waiting) writer(line.c_str());
}

void NoteOnce(const std::string& key, const std::string& text) {
  Notes& n = TheNotes();
  const std::string line = kNotePrefix + text + "\n";
  NoteWriter writer = nullptr;
  {
    std::lock_guard<std::mutex> lock(n.mu);
    if (!n.keys.insert(key).second) return;
    writer = n.writer;
    // The library's start-up code may ask for a setting before the channel is set here.
    if (writer == nullptr) {
      n.waiting.push_back(line);
      return;
    }
  }
  // Written outside the lock: the channel takes locks of its own.
  writer(line.c_str());
}

}  // namespace tmx::posix
