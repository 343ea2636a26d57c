// The full-rank numbering of principal-component models: the equations of
// a second system in which every random effect has one equation per
// coefficient of its covariance matrix (kkfit per level, not krfit), for the
// data part that the M-step regresses on.
//
// The covariable coefficients take equations 1..lim1 in either block order,
// as in the ordinary numbering: the records carry these numbers (icov) and
// the subject block addresses its covariable rows by them.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "common/fformat.h"
#include "common/levels.h"
#include "common/messages.h"
#include "common/mmequations.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/pxempc.h"
#include "common/units.h"
#include "pxem/pxem.h"
#include "recode/recode.h"

namespace tvn {

namespace {

std::string trimmed(const std::string& s) {
  const size_t a = s.find_first_not_of(' ');
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

void grow(int64_t& e, int64_t add) {
  e += add;
  if (e > numbers.ibig) {
    errl(1, ff("Full-rank equations of the principal-component model exceed the"));
    errl(2, ff("integer*4 limit of", numbers.ibig, " - the model is too large"));
    write_errlines(1, 2, true);
  }
}

// The fixed effects of trait t in the order they are numbered.
std::vector<int32_t> fixed_order(int32_t nf, int32_t t) {
  std::vector<int32_t> ord(static_cast<size_t>(std::max(nf, 0)));
  std::iota(ord.begin(), ord.end(), 1);
  if (!mmequations.original && mmequations.orderfix)
    std::stable_sort(ord.begin(), ord.end(),
                     [t](int32_t a, int32_t b) { return levels.fx_nlev(a, t) > levels.fx_nlev(b, t); });
  return ord;
}

}  // namespace

void equation_nos_full(int32_t& n) {
  auto& px = pxempc;
  const int32_t nq = numbers.nq;
  if (options.details) screen() << ff("pxem-setup: full equation nos") << '\n';
  int64_t e = 0;
  px.nzero2 = 0;

  const auto covariables = [&] {
    for (int32_t t = 1; t <= nq; ++t)
      for (int32_t i = 1; i <= numbers.ncov(t); ++i) {
        px.cv_start2(i, t) = static_cast<int32_t>(e);
        int32_t nlev = 1, ieff = 0;
        get_cvnest_lev(i, t, nlev, ieff);
        grow(e, static_cast<int64_t>(nlev) * (model.nreg(i, t) - model.nreg0(i, t) + 1));
        eqnos_line(fmt_i(t, 2) + fmt_i(i, 2) + "  " + trimmed(model.covar(i, t)), px.cv_start2(i, t) + int64_t{1},
                   e, 10);
      }
  };
  const auto fixed = [&] {
    for (int32_t t = 1; t <= nq; ++t) {
      const int32_t nf = options.equal_model ? numbers.nfix(1) : numbers.nfix(t);
      for (int32_t k : fixed_order(nf, t)) {
        px.fx_start2(k, t) = static_cast<int32_t>(e);
        grow(e, levels.fx_nlev(k, t));
        eqnos_line(fmt_i(t, 2) + fmt_i(k, 2) + "  " + trimmed(model.fixed(k, t)), px.fx_start2(k, t) + int64_t{1},
                   e, 10);
      }
      zero_out_fix(nf, t, px.fx_start2, px.ieqzero2, px.nzero2);
    }
  };
  const auto random = [&] {
    const auto number = [&](int32_t j) {
      px.rn_start2(j) = static_cast<int32_t>(e);
      grow(e, static_cast<int64_t>(levels.rn_nlev(j)) * model.kkfit(j));
      eqnos_line(fmt_i(j, 4) + "  " + trimmed(model.krandom(j)), px.rn_start2(j) + int64_t{1}, e, 10);
    };
    px.rn_start2.fill(no_equations);
    for (int32_t j = 1; j <= numbers.krand; ++j)
      if (model.kovrnd(j) == "IDE") number(j);
    for (int32_t j = 1; j <= numbers.krand; ++j)
      if (model.kovrnd(j) != "IDE" && model.kovrnd(j) != "PEQ") number(j);
  };

  covariables();
  if (mmequations.original) {
    fixed();
    random();
  } else {
    random();
    fixed();
  }
  // the records carry the ordinary covariable numbers
  for (int32_t t = 1; t <= nq; ++t)
    for (int32_t i = 1; i <= numbers.ncov(t); ++i)
      if (px.cv_start2(i, t) != mudmap.cv_start(i, t)) {
        errl(1, ff("Full-rank equations: covariable", i, " of trait", t, " numbered from",
                   px.cv_start2(i, t) + 1, " but the records carry", mudmap.cv_start(i, t) + 1));
        write_errlines(1, 1, true);
      }

  px.neq_mean2.fill(0);
  for (int32_t t = 1; t <= nq; ++t) {
    if (!model.mean(t)) continue;
    grow(e, 1);
    px.neq_mean2(t) = static_cast<int32_t>(e);
    eqnos_line(fmt_i(t, 2) + "    Mean", e, e, 8, 33);
  }
  n = static_cast<int32_t>(e);
}

}  // namespace tvn
