#include "core/error_table.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <iterator>
#include <set>
#include <string>

#include "platform/platform.h"
#include "tulmex/tulmex.h"

extern "C" {
extern const uint32_t tmx_c_error_codes[];
extern const size_t tmx_c_error_count;
}

namespace {

using tmx::ErrorEntry;
using tmx::FindError;
using tmx::kErrorTable;

TEST(ErrorTable, EachCodeAndNameOnceInRisingOrderWithAMeaning) {
  std::set<uint32_t> codes;
  std::set<std::string> names;
  uint32_t previous = 0;
  for (const ErrorEntry& e : kErrorTable) {
    SCOPED_TRACE(e.name);
    EXPECT_TRUE(codes.insert(e.code).second) << "code " << e.code << " twice";
    EXPECT_TRUE(names.insert(e.name).second) << "name twice";
    EXPECT_TRUE(std::strncmp(e.name, "ERROR_", 6) == 0 || std::strncmp(e.name, "RPC_S_", 6) == 0);
    ASSERT_NE(e.meaning, nullptr);
    EXPECT_GT(std::strlen(e.meaning), 10u) << "a meaning in words";
    EXPECT_EQ(std::strchr(e.meaning, '\n'), nullptr) << "one line";
    if (&e != &kErrorTable[0]) {
      EXPECT_GT(e.code, previous) << "rising order";
    }
    previous = e.code;
  }
}

TEST(ErrorTable, FindsEachCodeItHoldsAndNoOther) {
  struct Case {
    uint32_t code;
    const char* name;  // null: not in the table
  };
  const Case cases[] = {
      {0, "ERROR_SUCCESS"},  // the first entry
      {tmx::ERROR_IO_PENDING, "ERROR_IO_PENDING"},
      {121, "ERROR_SEM_TIMEOUT"},
      {1722, "RPC_S_SERVER_UNAVAILABLE"},
      {1816, "ERROR_NOT_ENOUGH_QUOTA"},  // the last
      {4, nullptr},                      // between two entries
      {1817, nullptr},
      {0xFFFFFFFF, nullptr},
  };
  for (const Case& c : cases) {
    const ErrorEntry* e = FindError(c.code);
    if (c.name == nullptr) {
      EXPECT_EQ(e, nullptr) << c.code;
      continue;
    }
    ASSERT_NE(e, nullptr) << c.code;
    EXPECT_EQ(e->code, c.code);
    EXPECT_STREQ(e->name, c.name);
  }
  for (const ErrorEntry& e : kErrorTable) EXPECT_EQ(FindError(e.code), &e) << e.name;
}

// The library's constants, the public header's C and C++ names and the entries are one table.
TEST(ErrorTable, ConstantsOfTheLibraryAndThePublicHeaderAreTheTables) {
  EXPECT_EQ(tmx::ERROR_SEM_TIMEOUT, 121u);
  EXPECT_EQ(TULMEX_ERROR_DEVICE_NOT_CONNECTED, 1167u);
  EXPECT_EQ(TULMEX_RPC_S_CALL_FAILED, tmx::RPC_S_CALL_FAILED);
  EXPECT_STREQ(FindError(tmx::ERROR_OPERATION_ABORTED)->name, "ERROR_OPERATION_ABORTED");
  ASSERT_EQ(tmx_c_error_count, std::size(kErrorTable));
  for (size_t i = 0; i < tmx_c_error_count; ++i)
    EXPECT_EQ(tmx_c_error_codes[i], kErrorTable[i].code) << kErrorTable[i].name << " in C";
}

#if !defined(_WIN32)
// Linux clients read the thread's last error and the table's texts through the library's exports.
TEST(ErrorTable, ClientsReadTheLastErrorAndTheTableThroughTheExports) {
  tmx::Sys().SetLastError(tmx::ERROR_IO_PENDING);
  EXPECT_EQ(tulmex_last_error(), tmx::ERROR_IO_PENDING);
  EXPECT_EQ(tmx::Sys().GetLastError(), tmx::ERROR_IO_PENDING) << "reading leaves it";
  for (const ErrorEntry& e : kErrorTable) {
    EXPECT_EQ(tulmex_error_name(e.code), e.name);
    EXPECT_EQ(tulmex_error_meaning(e.code), e.meaning);
  }
  for (const uint32_t code : {4u, 996u + 2, 0xFFFFFFFFu}) {
    EXPECT_STREQ(tulmex_error_name(code), TULMEX_UNKNOWN_ERROR_NAME) << code;
    EXPECT_STREQ(tulmex_error_meaning(code), TULMEX_UNKNOWN_ERROR_MEANING) << code;
  }
}
#endif

}  // namespace
