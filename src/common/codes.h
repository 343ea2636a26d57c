// Codes read from data and pedigree files as real numbers, and names that
// become parts of file names: one rule each, used by every reader.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tvn {

// Largest distance of a code value from a whole number that still counts as
// that number.
inline constexpr double code_tolerance = 1e-4;

enum class IdCheck { ok, not_integer, out_of_range };

// Animal identity from a value read as a real: the nearest integer when the
// value lies within code_tolerance of it (12.00005 and 11.99995 are 12); a
// value further from a whole number (12.5), not a number or infinite is
// not_integer, a whole number beyond the 4-byte range out_of_range. The sign
// is the caller's affair (0 marks an unknown parent). id is set only on ok.
IdCheck animal_identity(double x, int32_t& id);
// Message text for a failed check of value x, e.g. for an error line.
std::string identity_problem(IdCheck c, double x);

// Animal identity of a value of the current data record (column of effect
// `name`): the identity, or a stop naming the effect, the value and the
// record when animal_identity refuses it.
int32_t data_identity(double x, std::string_view name);

// Level code of the interaction A*B of two whole codes c1, c2 >= 0:
// c1 * K + c2 with K the smallest power of ten above max(mlev2, 1), mlev2
// the number of levels declared for column B (herd 12, year 3, mlev2 = 50:
// 1203). False when c2 >= K or the code exceeds 2147483647; code is set only
// on success. K is returned for messages.
bool interaction_code(int32_t c1, int32_t c2, int32_t mlev2, int32_t& code, int64_t& k);

// A name that becomes part of a file name (control variable, covariable,
// effect) must not contain "/": otherwise the run stops with a message that
// names it and says what it is (`what`, e.g. "control variable").
void check_name4file(std::string_view name, std::string_view what);

}  // namespace tvn
