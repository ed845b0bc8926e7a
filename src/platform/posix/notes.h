// The POSIX layer's own notes: why something the library asked for could not be had (no device
// host, a module not found, a setting not understood). Each goes out once per process through the
// debug channel, as one line "tulmex posix: TEXT", apart from the library's own texts.
#ifndef TULMEX_PLATFORM_POSIX_NOTES_H
#define TULMEX_PLATFORM_POSIX_NOTES_H

#include <string>

namespace tmx::posix {

// The prefix of every note, so that a reader tells them from the library's texts.
constexpr const char* kNotePrefix = "tulmex posix: ";

// Writes the note "tulmex posix: TEXT\n" the first time this process gives `key`; a later call
// with the same key writes nothing. Not for the debug channel's own code, which the note goes
// through.
void NoteOnce(const std::string& key, const std::string& text);

// Where the notes are written: the debug channel sets itself here when the library is loaded, and
// the notes given before then are written at that moment. A program without the channel keeps
// them unwritten.
using NoteWriter = void (*)(const char* text);
void SetNoteWriter(NoteWriter writer);

}  // namespace tmx::posix

#endif  // TULMEX_PLATFORM_POSIX_NOTES_H
