// An error code as every devmon line gives it: the code, its Windows name and what it means.
#ifndef TULMEX_TOOLS_DEVMON_ERROR_TEXT_H
#define TULMEX_TOOLS_DEVMON_ERROR_TEXT_H

#include <cstdint>
#include <string>

namespace devmon {

// "997 ERROR_IO_PENDING: the transfer has started ..."; a code the table does not hold is
// "1234 (not a code of this system)".
std::string ErrorText(uint32_t code);
// The Windows name alone ("ERROR_IO_PENDING"), "" for a code the table does not hold.
std::string ErrorName(uint32_t code);
// The code the library's last failed call on this thread left, as ErrorText gives it, or that it
// left none. Only meaningful after a call whose failure leaves one.
std::string LastErrorText();

// A system error (errno) as devmon lines give it: "EMFILE (Too many open files)", and what to do
// about it where that is known.
std::string SystemErrorText(int error);

}  // namespace devmon

#endif  // TULMEX_TOOLS_DEVMON_ERROR_TEXT_H
