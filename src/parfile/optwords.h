// Small helpers shared by the readers of the option lines of the SPECIAL
// block: tokens of the current line, upper-casing, name look-ups.
#pragma once

#include <string>
#include <string_view>

namespace tvn::optw {

// Text upper-cased ("a" to "z" only).
std::string upper(std::string s);
bool starts(std::string_view s, std::string_view prefix);
// Moves to the next token of the current line; false when there is none.
bool next_token();
// Text of the current token (ppline.i1..i2); empty when there is none.
std::string token();
// Upper-cases the first n characters of the current token in the line itself.
void upcase_token(int n);
// The free-format value that starts in column c (to column 90); false when
// there is none or it does not read.
bool int_from(int c, int32_t& v);
bool real_from(int c, double& v);
// First covariance matrix k in 1..numbers.krand named name (trailing blanks
// ignored, letter case kept); -1 when none.
int find_matrix(std::string_view name);
// Ends the run at once with a bare message (no programmed stop report).
[[noreturn]] void bare_stop(std::string_view text);

}  // namespace tvn::optw
