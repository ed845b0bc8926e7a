// The host's log: one line per event on the error output, led by the priority prefix ("<3>" for
// an error ... "<7>" for debugging) that the journal takes as the line's priority when the host
// runs as a service; in a terminal the prefix stays visible and says the same.
#ifndef TULMEX_HW_HOST_LOG_H
#define TULMEX_HW_HOST_LOG_H

#include <string>

namespace tmx::hw {

enum class Priority { kError = 3, kWarning = 4, kNotice = 5, kInfo = 6, kDebug = 7 };

// The line for an event, without its newline: the prefix and the text, a line break inside the
// text made a space so that the event stays one line.
std::string LogLine(Priority priority, const std::string& text);

// Writes the event's line to the error output in one piece, so that lines of several threads do
// not mix.
void Log(Priority priority, const std::string& text);

}  // namespace tmx::hw

#endif  // TULMEX_HW_HOST_LOG_H
