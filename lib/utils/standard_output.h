#pragma once

#include <cstdio>
#include <string_view>

namespace vantrel::utils {

// The end of a program's answer on standard output (its usage, its
// version, a report): flushes `out` and tells whether everything written
// reached it. When not, says so on standard error as "PROGRAM: cannot write
// to standard output: REASON" and returns false; the program then exits
// non-zero, so that `prog --help > file` on a full disk is not taken for
// success.
bool standardOutputWritten(std::string_view program, std::FILE* out = stdout);

}  // namespace vantrel::utils
