/* The error table's codes as a C client names them: the C side of tulmex/tulmex_errors.h, in the
 * table's order, for error_table_test.cpp to hold against the C++ side. */
#include "tulmex/tulmex_errors.h"

#include <stddef.h>

#define C_ERROR_CODE(name, code, meaning) TULMEX_##name,
const uint32_t tmx_c_error_codes[] = {TULMEX_ERRORS(C_ERROR_CODE)};
#undef C_ERROR_CODE
const size_t tmx_c_error_count = sizeof tmx_c_error_codes / sizeof tmx_c_error_codes[0];
