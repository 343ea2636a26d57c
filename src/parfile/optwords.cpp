// Helpers of the option-line readers.
#include "parfile/optwords.h"

#include <iostream>

#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/ppline.h"
#include "common/units.h"
#include "parfile/parfile.h"

namespace tvn::optw {

std::string upper(std::string s) {
  capitalise(s, static_cast<int>(s.size()));
  return s;
}

// Case is compared as it stands, so callers upper-case first where case should not matter; an
// empty prefix matches any text.
bool starts(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool next_token() {
  next_var(ppline.i1, ppline.i2);
  return ppline.i2 <= ppline_t::width;
}

std::string token() {
  return ppline.i2 <= ppline_t::width ? pline_text(ppline.i1, ppline.i2) : std::string();
}

// Changes the shared line, so later reads of the token see the capitals. With n = 3 a token "logB"
// becomes "LOGB": characters past n, and those past the end of the token, keep their case.
void upcase_token(int n) {
  if (ppline.i2 > ppline_t::width) return;
  for (int c = ppline.i1; c <= ppline.i2 && c < ppline.i1 + n; ++c) {
    char& x = ppline.col(c);
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
  }
}

bool int_from(int c, int32_t& v) {
  if (c > ppline_t::width) return false;
  return free_int(pline_text(c, ppline_t::width), v) == NumStatus::ok;
}

bool real_from(int c, double& v) {
  if (c > ppline_t::width) return false;
  return free_real(pline_text(c, ppline_t::width), v) == NumStatus::ok;
}

int find_matrix(std::string_view name) {
  const std::string want = rtrim(name);
  if (!model.krandom.allocated()) return -1;
  // Starts at 1, so matrix 0 is not found here, unlike in pen::find_matrix. The second bound keeps
  // the index inside krandom when krand is larger.
  for (int k = 1; k <= numbers.krand && k <= model.krandom.ubound(); ++k)
    if (rtrim(model.krandom(k)) == want) return k;
  return -1;
}

void bare_stop(std::string_view text) {
  screen() << ' ' << text << '\n';
  // Flushed before the units are closed and the exception leaves, so that the message is out
  // first.
  screen().flush();
  unit_close_all();
  throw tavrin_exit{1};
}

}  // namespace tvn::optw
