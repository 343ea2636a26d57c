// The covariable branches of the record gathering that take their values
// from the bases set up before the pass: B-spline rows, user-defined
// function rows and the level of a nested covariable.
#include <string>

#include "common/datavecs.h"
#include "common/messages.h"
#include "common/ssplines.h"
#include "common/usrfuncs.h"
#include "recode/covbases.h"
#include "recode/recode.h"

namespace tvn {

namespace {

void store(int32_t r, int32_t& i, double v, int32_t e) {
  auto& d = datavecs;
  if (i + 1 > d.xcov.extent(1)) stop_tag("xcov too small");
  ++i;
  d.xcov(i, r) = v;
  d.icov(i, r) = e;
}

[[noreturn]] void code_not_found(bool to_log) {
  errl(1, ff("bspl code not found"));
  write_errlines(1, to_log ? 1 : -1, true);
  throw tavrin_exit{1};  // not reached
}

}  // namespace

int32_t get_nest_codes(int32_t j, int32_t t, const Vec<double>& dvec) {
  int32_t icol = 0, ieff = 0, lev = 0;
  get_nest_codes(&dvec(1), static_cast<int32_t>(dvec.extent()), j, t, icol, ieff, lev);
  return lev;
}

void gather_bsp(int32_t j, int32_t t, double x, int32_t lo, int32_t hi, int32_t s0, int32_t r,
                int32_t& i) {
  const int32_t s = ssplines.bsplno(j, t);
  const int32_t v = bspline_level(s, x);
  if (v == 0) code_not_found(true);
  for (int32_t u = 0; u <= hi - lo; ++u) store(r, i, ssplines.bspmat(lo + 1 + u, v, s), s0 + 1 + u);
}

void gather_usr(int32_t j, int32_t t, double x, int32_t lo, int32_t hi, int32_t s0, int32_t r,
                int32_t& i) {
  const int32_t f = usrfuncs.usrfno(j, t);
  // the row of the value itself: rows are the values of every trait that
  // uses the function
  const int32_t v = usrfunc_level(f, x);
  if (v == 0) code_not_found(false);
  // basis functions lo..hi; the model map gives "USR" terms a lowest order of 1
  if (lo < 1 || hi > usrfuncs.usrfmat.extent(1)) stop_tag("usrfmat orders");
  for (int32_t u = 0; u <= hi - lo; ++u) store(r, i, usrfuncs.usrfmat(lo + u, v, f), s0 + 1 + u);
}

}  // namespace tvn
