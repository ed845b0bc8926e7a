// The text of profile files as Windows reads and writes it (platform/profile_text.h).
#include "platform/profile_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tmx::profile::Lookup;
using tmx::profile::Update;

// A text with NUL bytes in it (a string literal would end at the first).
template <size_t N>
std::string Bytes(const char (&text)[N]) {
  // N counts the literal's closing NUL, so N - 1 keeps just the written bytes: "x\0y" has N = 4
  // and gives a string of 3.
  return std::string(text, N - 1);
}

// One lookup and its outcome. A null value expects Lookup to return false, while "" expects
// success with an empty value, so the two are not interchangeable.
struct LookupCase {
  const char* what;
  // Held as a std::string so that rows built with Bytes keep what follows their NUL bytes.
  std::string text;
  const char* section;
  const char* key;
  const char* value;  // null: not found
};

// Names match without case and without their outer blanks, and the search ends with the first
// section of the name. In "[a]\nk=1\n[b]\n[A]\nk=2\nj=3\n" the key k gives 1, and j is not found
// although the second section has it.
TEST(ProfileTextLookup, FindsValuesAsWindowsReadsThem) {
  const LookupCase cases[] = {
      {"plain", "[a]\nk=v\n", "a", "k", "v"},
      {"last line without a line end", "[a]\nk=v", "a", "k", "v"},
      {"\\r\\n line ends", "[a]\r\nk=v\r\n", "a", "k", "v"},
      {"names without case", "[Settings]\nScanTo=x\n", "sETTINGS", "scanto", "x"},
      {"spaces around names", "  [ my sect ]  \n\t key \t= v\n", " My Sect ", "KEY ", "v"},
      {"spaces inside a name count", "[my sect]\nk=v\n", "mysect", "k", nullptr},
      {"value trimmed", "[a]\nk= \t v  x \t\n", "a", "k", "v  x"},
      {"empty value", "[a]\nk=\n", "a", "k", ""},
      {"'=' in the value", "[a]\nk=x=y\n", "a", "k", "x=y"},
      {"double quotes", "[a]\nk= \" q v \" \n", "a", "k", " q v "},
      {"single quotes", "[a]\nk='q'\n", "a", "k", "q"},
      {"quotes that do not pair", "[a]\nk=\"q'\n", "a", "k", "\"q'"},
      {"a lone quote", "[a]\nk=\"\n", "a", "k", "\""},
      {"empty quotes", "[a]\nk=\"\"\n", "a", "k", ""},
      {"quotes inside", "[a]\nk=x \"y\"\n", "a", "k", "x \"y\""},
      {"missing section", "[a]\nk=v\n", "b", "k", nullptr},
      {"missing key", "[a]\nk=v\n", "a", "j", nullptr},
      {"key of another section", "[a]\nj=1\n[b]\nk=v\n", "a", "k", nullptr},
      {"key before any section", "k=v\n[a]\nj=1\n", "a", "k", nullptr},
      {"first duplicate key", "[a]\nk=1\nK=2\n", "a", "k", "1"},
      {"first duplicate section", "[a]\nk=1\n[b]\n[A]\nk=2\nj=3\n", "a", "k", "1"},
      {"only the first duplicate section", "[a]\nk=1\n[b]\n[A]\nk=2\nj=3\n", "a", "j", nullptr},
      {"comment", "[a]\n;k=1\n  ; k=2\nk=3\n", "a", "k", "3"},
      {"only a comment", "[a]\n ;k=1\n", "a", "k", nullptr},
      {"junk lines", "[a]\njunk\n\n  \n[no close\nk=v\n", "a", "k", "v"},
      {"text after the section's ']'", "[a] ; note\nk=v\n", "a", "k", "v"},
      {"empty text", "", "a", "k", nullptr},
      {"section line last", "[a]", "a", "k", nullptr},
      {"NUL bytes elsewhere", Bytes("[a]\n\0junk\0\nk=v\n"), "a", "k", "v"},
      {"NUL byte in a name", Bytes("[a\0b]\nk=v\n"), "a", "k", nullptr},
  };
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Filled beforehand so that a failed lookup can be checked for leaving the caller's string
    // alone.
    std::string value = "unchanged";
    EXPECT_EQ(Lookup(c.text, c.section, c.key, &value), c.value != nullptr);
    EXPECT_EQ(value, c.value != nullptr ? c.value : "unchanged");
  }
}

TEST(ProfileTextLookup, NulBytesAndHugeLines) {
  std::string value;
  ASSERT_TRUE(Lookup(Bytes("[a]\nk=x\0y\n"), "a", "k", &value));
  EXPECT_EQ(value, Bytes("x\0y")) << "the bytes as they are; the file call cuts at the NUL";

  // 102,400 bytes, used in turn as a comment, as a line without '=' and as a value, so a reader
  // with a smaller fixed line buffer would cut the value or lose its place.
  const std::string huge(100 * 1024, 'x');
  const std::string text = "[a]\n; " + huge + "\n" + huge + "\nk=" + huge + "\n";
  ASSERT_TRUE(Lookup(text, "a", "k", &value));
  EXPECT_EQ(value, huge);
  EXPECT_FALSE(Lookup(huge, "a", "k", &value)) << "one line, no line end";
  // The bracket is never closed, so there is no section here, even though the name asked for is
  // exactly the text behind it.
  EXPECT_FALSE(Lookup("[" + huge, huge, "k", &value));
}

// One edit and the complete text it must give. Comparing the whole text also checks the lines that
// the edit should not touch, with their line ends.
struct UpdateCase {
  const char* what;
  std::string text;
  const char* section;
  // Null means the whole section is removed, even if value is set.
  const char* key;
  // Null with a key given removes that key; "" keeps the key with nothing after its '='.
  const char* value;
  std::string expected;
};

// An existing key is rewritten on its first line. A new one goes below the last key line of the
// first section of that name, or right below the section line if it has no keys, so "; about b"
// stays next to [b]. Added lines use the file's own line end, and a last line without one gets it
// before anything is appended; a last line changed in place stays without.
TEST(ProfileTextUpdate, SetsAKeyKeepingEveryOtherLine) {
  const UpdateCase cases[] = {
      {"new file", "", "a", "k", "v", "[a]\nk=v\n"},
      {"in place", "[a]\nk=1\nj=2\n", "a", "k", "9", "[a]\nk=9\nj=2\n"},
      {"in place, everything else kept",
       "; top\r\n[a]\r\n; about k\r\nk = 1 \r\n\r\n[b]\r\nk=1\r\nx=y", "a", "k", "2",
       "; top\r\n[a]\r\n; about k\r\nk=2\r\n\r\n[b]\r\nk=1\r\nx=y"},
      {"in place, last line without a line end", "[a]\nk=1", "a", "k", "2", "[a]\nk=2"},
      {"in place, names without case", "[Sect]\nKEY=1\n", "sect", "key", "2", "[Sect]\nkey=2\n"},
      {"in place, spaces around names", "[ a ]\n k = 1 \n", " A ", " k ", "2", "[ a ]\nk=2\n"},
      {"the first duplicate", "[a]\nk=1\nk=2\n[a]\nk=3\n", "a", "k", "9",
       "[a]\nk=9\nk=2\n[a]\nk=3\n"},
      {"new key after the section's last key line", "[a]\nk=1\n\n; about b\n[b]\nx=1\n", "a", "j",
       "2", "[a]\nk=1\nj=2\n\n; about b\n[b]\nx=1\n"},
      {"new key after comments inside the section", "[a]\n;c\nk=1\n;d\n[b]\n", "a", "j", "2",
       "[a]\n;c\nk=1\nj=2\n;d\n[b]\n"},
      {"new key in a section without keys", "[a]\n; c\n\n[b]\n", "a", "j", "2",
       "[a]\nj=2\n; c\n\n[b]\n"},
      {"new key after a last line without a line end", "[a]\nk=1", "a", "j", "2",
       "[a]\nk=1\nj=2\n"},
      {"new key after a last section line", "[a]", "a", "j", "2", "[a]\nj=2\n"},
      {"new key, \\r\\n file", "[a]\r\nk=1\r\n", "a", "j", "2", "[a]\r\nk=1\r\nj=2\r\n"},
      {"new key in the first duplicate section", "[a]\n[b]\n[a]\nk=1\n", "a", "j", "2",
       "[a]\nj=2\n[b]\n[a]\nk=1\n"},
      {"new key, keys before any section", "k=1\n[a]\n", "a", "k", "2", "k=1\n[a]\nk=2\n"},
      {"new section at the end", "[a]\nk=1\n\n", "b", "x", "1", "[a]\nk=1\n\n[b]\nx=1\n"},
      {"new section after a last line without a line end", "; c", "b", "x", "1", "; c\n[b]\nx=1\n"},
      {"new section, \\r\\n file", "[a]\r\nk=1", "b", "x", "1", "[a]\r\nk=1\r\n[b]\r\nx=1\r\n"},
      {"new section, names trimmed", "", " b ", " x ", " v ", "[b]\nx= v \n"},
      {"empty value", "[a]\nk=1\n", "a", "k", "", "[a]\nk=\n"},
      {"NUL bytes kept", Bytes("\0;\0\n[a]\nk=1\n\0"), "a", "k", "2", Bytes("\0;\0\n[a]\nk=2\n\0")},
  };
  for (const UpdateCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out = "unchanged";
    ASSERT_TRUE(Update(c.text, c.section, c.key, c.value, &out));
    EXPECT_EQ(out, c.expected);
    std::string value;
    // Ties the two functions to the same rules for names: the row with " b " and " x " writes
    // "[b]" and "x=", and must be found again with the blanks still in the arguments.
    EXPECT_TRUE(Lookup(out, c.section, c.key, &value)) << "reads back";
    // Update writes the blanks of " v " into the file and Lookup drops them, so this row alone
    // reads back differently from what was passed.
    EXPECT_EQ(value, c.value == std::string(" v ") ? "v" : c.value) << "trimmed on reading";
  }
}

// Removing a key takes each line of it, but only in the first section of that name; removing a
// section takes all sections of that name. A section goes from its own line to its last key line,
// with the comments in between. What follows stays, as it may belong to the next section: "; about
// b" outlives [a].
TEST(ProfileTextUpdate, RemovesKeysAndSections) {
  const UpdateCase cases[] = {
      {"a key", "[a]\nk=1\nj=2\n", "a", "k", nullptr, "[a]\nj=2\n"},
      {"a key, every line of it", "[a]\nk=1\n;c\nK = 2\nj=3", "a", "k", nullptr, "[a]\n;c\nj=3"},
      {"a key of the first section only", "[a]\nk=1\n[b]\nk=2\n[a]\nk=3\n", "a", "k", nullptr,
       "[a]\n[b]\nk=2\n[a]\nk=3\n"},
      {"a last key without a line end", "[a]\nj=1\nk=1", "a", "k", nullptr, "[a]\nj=1\n"},
      {"a missing key", "[a]\nj=1\n", "a", "k", nullptr, "[a]\nj=1\n"},
      {"a key of a missing section", "[b]\nk=1\n", "a", "k", nullptr, "[b]\nk=1\n"},
      {"a section, to its last key line", "; top\n[a]\nk=1\n;c\nj=2\n\n; about b\n[b]\nx=1\n", "a",
       nullptr, nullptr, "; top\n\n; about b\n[b]\nx=1\n"},
      {"a section, every one of that name", "[a]\nk=1\n[b]\nx=1\n[A]\nj=2\n", "a", nullptr, nullptr,
       "[b]\nx=1\n"},
      {"a last section without a line end", "[b]\r\n[a]\r\nk=1", "a", nullptr, nullptr, "[b]\r\n"},
      {"a section without keys", "[a]\n; c\n[b]\n", "a", nullptr, nullptr, "; c\n[b]\n"},
      {"a missing section", "[b]\nx=1\n", "a", nullptr, nullptr, "[b]\nx=1\n"},
      {"a value given with no key", "[a]\nk=1\n", "a", nullptr, "v", ""},
  };
  for (const UpdateCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out;
    // Removing something that is not there is a success too, and gives the text back as it was.
    ASSERT_TRUE(Update(c.text, c.section, c.key, c.value, &out));
    EXPECT_EQ(out, c.expected);
    std::string value;
    // Section rows have no key to ask for, so k is used; finding it would mean that a part of the
    // section was left behind.
    EXPECT_FALSE(Lookup(out, c.section, c.key != nullptr ? c.key : "k", &value)) << value;
  }
}

// What a file could not give back as it was written is refused, and the text is left alone.
TEST(ProfileTextUpdate, RefusesWhatWouldNotReadBack) {
  // A line break would split the line, a ']' would end the section name early, and a key that
  // starts with ';' or '[' once trimmed would read as a comment or a section. With the key "k=j"
  // and value v the line would be "k=j=v", which reads back as k with the value "j=v". The last
  // row shows that names are checked for removals as well.
  const struct {
    const char *section, *key, *value;
  } cases[] = {
      {nullptr, "k", "v"}, {nullptr, nullptr, nullptr}, {"a", "k", "x\ny"},       {"a", "k", "x\r"},
      {"a", "k\n", "v"},   {"a\nb", "k", "v"},          {"a]b", "k", "v"},        {"a", "k=j", "v"},
      {"a", " ;k", "v"},   {"a", "[k]", "v"},           {"a]", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    std::string out = "unchanged";
    EXPECT_FALSE(Update("[a]\nk=1\n", c.section, c.key, c.value, &out))
        << (c.section ? c.section : "(null)") << " " << (c.key ? c.key : "(null)");
    EXPECT_EQ(out, "unchanged");
  }
  std::string out;
  // The place of the character decides: "k;" passes here while " ;k" is refused above, because a
  // ';' makes a comment only at the start of a line, after blanks. The value can start with '['
  // since it stands behind the '='.
  ASSERT_TRUE(Update("", "a[b", "k;", "[v]=;", &out))
      << "';' and '[' inside names are fine, and anything but a line break in a value";
  std::string value;
  EXPECT_TRUE(Lookup(out, "A[B", "K;", &value));
  EXPECT_EQ(value, "[v]=;");
}

// A large file of many lines is read and changed in one pass: a cost that grew with the square of
// its lines would not end within the test's time.
TEST(ProfileTextUpdate, LargeTextsAndHugeValues) {
  std::string text = "[a]\n";
  for (int i = 0; i < 100000; ++i)
    text += "key" + std::to_string(i) + "=" + std::to_string(i) + "\n";
  std::string value, out;
  // The key asked for is on the last of 100,000 key lines, so the search has to pass all the
  // others, and its name is in other case.
  ASSERT_TRUE(Lookup(text, "A", "KEY99999", &value));
  EXPECT_EQ(value, "99999");
  ASSERT_TRUE(Update(text, "a", "key99999", nullptr, &out));
  // "key99999=99999\n" is 15 bytes, so the result must be shorter by exactly that.
  EXPECT_EQ(out.size(), text.size() - std::string("key99999=99999\n").size());
  // Starts from text again, which still has key99999 as its last key line, so the new key must
  // land at the very end.
  ASSERT_TRUE(Update(text, "a", "new", "1", &out));
  EXPECT_EQ(out, text + "new=1\n");

  const std::string huge(100 * 1024, 'v');
  // The long comment behind the key has to be copied whole when the line before it grows.
  ASSERT_TRUE(Update("[a]\nk=1\n; " + huge + "\n", "a", "k", huge.c_str(), &out));
  EXPECT_EQ(out, "[a]\nk=" + huge + "\n; " + huge + "\n");
  ASSERT_TRUE(Lookup(out, "a", "k", &value));
  EXPECT_EQ(value, huge);
}

}  // namespace
