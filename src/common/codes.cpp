/*
 * Turns codes read as real numbers into 4-byte integers, joins two codes into one, and refuses
 * names containing a slash. The checking functions return a result, while data_identity and
 * check_name4file write error lines and stop the run.
 */
#include "common/codes.h"

#include <cmath>

#include "common/freefmt.h"
#include "common/datafile.h"
#include "common/messages.h"

namespace tvn {

IdCheck animal_identity(double x, int32_t& id) {
  if (!std::isfinite(x)) return IdCheck::not_integer;
  const double r = std::nearbyint(x);
  if (std::fabs(x - r) > code_tolerance) return IdCheck::not_integer;
  // Tested before the cast, since converting a double beyond the int32_t range is undefined.
  if (r > 2147483647.0 || r < -2147483648.0) return IdCheck::out_of_range;
  id = static_cast<int32_t>(r);
  return IdCheck::ok;
}

std::string identity_problem(IdCheck c, double x) {
  switch (c) {
    case IdCheck::not_integer:
      return ff("Animal identity is not a whole number :", x);
    case IdCheck::out_of_range:
      return ff("Animal identity outside the range of 4-byte integers :", x);
    default:
      return ff("Animal identity :", x);
  }
}

int32_t data_identity(double x, std::string_view name) {
  int32_t id = 0;
  const IdCheck c = animal_identity(x, id);
  if (c == IdCheck::ok) return id;
  errl(1, ff("Invalid animal ID in data file for genetic effect \"", rtrim(name), "\""));
  errl(2, identity_problem(c, x));
  errl(3, ff("  ... data record no.", datafile.ndatrec));
  write_errlines(1, 3, true);
  return 0;  // not reached
}

bool interaction_code(int32_t c1, int32_t c2, int32_t mlev2, int32_t& code, int64_t& k) {
  // k is 64-bit because it can pass the 4-byte range; mlev2 = 99 gives 100, mlev2 = 100 gives
  // 1000.
  k = 10;
  while (k <= mlev2) k *= 10;
  // A c2 of k or more would run into the digits of c1: with k = 100, the pairs 12, 103 and 13, 3
  // would both give 1303.
  if (c1 < 0 || c2 < 0 || c2 >= k) return false;
  const int64_t v = static_cast<int64_t>(c1) * k + c2;
  if (v > 2147483647) return false;
  code = static_cast<int32_t>(v);
  return true;
}

void check_name4file(std::string_view name, std::string_view what) {
  if (name.find('/') == std::string_view::npos) return;
  errl(1, ff("Name of ", what, " must not contain \"/\" : \"", rtrim(name), "\""));
  errl(2, ff("  ... it becomes part of a file name"));
  write_errlines(1, 2, true);
}

}  // namespace tvn
