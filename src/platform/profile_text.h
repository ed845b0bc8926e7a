// The text of a profile (INI) file, read and changed as Windows reads and writes profile files:
// "[section]" lines open a section, "key=value" lines give values, and every other line (a
// comment starting with ';', a blank line, anything else) is kept as it stands and skipped.
// Section and key names are compared without regard to case (ASCII) and to the spaces around
// them. Values are given trimmed of the spaces around them, and without the quotes when they are
// wholly in double (or single) quotes. When a section or a key occurs twice, the first one counts.
// Pure functions: no file is touched. Linear in the size of the text.
#ifndef TULMEX_PLATFORM_PROFILE_TEXT_H
#define TULMEX_PLATFORM_PROFILE_TEXT_H

#include <string>
#include <string_view>

namespace tmx::profile {

// The value of `key` in `section` of a profile file's text; false when the section or key is
// missing.
bool Lookup(std::string_view text, std::string_view section, std::string_view key,
            std::string* value);

// The text that WritePrivateProfileStringA(section, key, value) leaves: the key set, a null value
// removing the key, a null key removing the section; false when section is null.
//
// Every other line stays byte for byte, line ends included. A key is set in the first section of
// that name, in place of its first line of that key; a new key goes after the last key line of
// its section, a new section at the end of the text. What is added ends its lines as the text's
// first line does ("\n" when it has no line end). Removing a key removes each of its lines in
// that section; removing a section removes every section of that name, from its "[section]" line
// to its last key line (the comments and blank lines after it stay).
//
// Also false, leaving *out untouched, for what the text could not give back as it was written:
// a line break in a name or the value, a '=' in the key or a key starting with ';' or '[', a ']'
// in the section name.
bool Update(std::string_view text, const char* section, const char* key, const char* value,
            std::string* out);

}  // namespace tmx::profile

#endif  // TULMEX_PLATFORM_PROFILE_TEXT_H
