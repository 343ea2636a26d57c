// The listing of the mixed model equations: per equation the trait, effect
// and level it stands for, its row in the solved system, the diagonal of the
// coefficient matrix, the right-hand side and the solution.
#include "output/mmeeq.h"

#include <string>
#include <string_view>

#include "common/densemme.h"
#include "common/fformat.h"
#include "common/filenames.h"
#include "common/levels.h"
#include "common/messages.h"
#include "common/mmequations.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/orders.h"
#include "common/pedigreelist.h"
#include "common/px_lnklst.h"
#include "common/solutions.h"
#include "common/sparse.h"
#include "common/units.h"

namespace tvn {

namespace {

constexpr int eqnos_unit = 11;

const FFormat& common_form() {
  static const FFormat f("(i12,2x,a,t27,a,t40,i14,i7,3g16.7)");
  return f;
}

std::string name12(std::string_view s) { return rtrim(s.substr(0, std::min<size_t>(12, s.size()))); }

// Row of model equation q in the solved system (0: left out).
int32_t row_of(int32_t q) {
  const Vec<int32_t>& map = options.dense_mme ? orders.jeq : orders.ieqnew;
  if (q < 1 || !map.allocated() || q > map.ubound()) return 0;
  return map(q);
}

struct values_t {
  double dia = 0, rhs = 0, sol = 0;
};

values_t values(int32_t r) {
  values_t v;
  if (options.dense_mme) {
    v.dia = densemme.zhzdia(r);
    v.rhs = sparse.xrhs(r);
  } else {
    v.dia = px_lnklst.zdia(r);
    v.rhs = px_lnklst.zrhs(r);
  }
  v.sol = solutions.solns(r);
  return v;
}

void put(std::string_view line) { unit(eqnos_unit) << line << '\n'; }

// The common form of the line of model equation q.
void common_line(int32_t q, std::string_view first, std::string_view second, int64_t code, int32_t level) {
  const int32_t r = row_of(q);
  if (r < 1) return;
  const values_t v = values(r);
  put(common_form().line({r, name12(first), name12(second), code, level, v.dia, v.rhs, v.sol}));
}

void fixed_lines() {
  for (int32_t t = 1; t <= numbers.nq; ++t)
    for (int32_t k = 1; k <= numbers.nfix(t); ++k)
      for (int32_t l = 1; l <= levels.fx_nlev(k, t); ++l)
        common_line(mudmap.fx_start(k, t) + l, model.trait(t), model.fixed(k, t), levels.fx_codes(l, k, t), l);
}

void covariable_lines() {
  for (int32_t t = 1; t <= numbers.nq; ++t)
    for (int32_t c = 1; c <= numbers.ncov(t); ++c) {
      int32_t nlev = 1;
      if (mudmap.cv_nested(c, t)) {
        const int32_t m = mudmap.cv_nesteffno(c, t);
        if (m > 0) nlev = levels.fx_nlev(m, t);
        else if (m < 0) nlev = levels.ex_nlev(-m, t);
      }
      int32_t q = mudmap.cv_start(c, t);
      for (int32_t i = 1; i <= nlev; ++i)
        for (int32_t j = model.nreg0(c, t); j <= model.nreg(c, t); ++j)
          common_line(++q, model.trait(t), model.covar(c, t), i, j);
    }
}

// The lines of the equations of random effect e; ids: the codes are the
// identities of the pedigree for "NRM" and "SEX".
void random_lines(int32_t e, bool ids) {
  static const FFormat pc("(i12,2x,a,i2,t27,a,t40,i14,i7,3g16.7)");
  static const FFormat rrm("(i12,2x,i4,t27,a,t40,i14,i7,3g16.7)");
  const std::string code = rtrim(model.kovrnd(e));
  const bool ped = ids && (code == "NRM" || code == "SEX");
  const std::string name = name12(model.krandom(e));
  const int32_t nfit = model.krfit(e);
  int32_t q = mudmap.rn_start(e);
  for (int32_t l = 1; l <= levels.rn_nlev(e); ++l) {
    const int64_t id = ped ? pedigreelist.idwec(l, pedigreelist.iranno(e)) : levels.rn_codes(l, e);
    for (int32_t i = 1; i <= nfit; ++i) {
      const int32_t r = row_of(++q);
      if (r < 1) continue;
      const values_t v = values(r);
      if (options.principal) {
        put(pc.line({r, "PC", i, name, id, l, v.dia, v.rhs, v.sol}));
      } else if (options.randreg && numbers.nq == 1) {
        put(common_form().line({r, name12(model.trait(1)), name, id, l, v.dia, v.rhs, v.sol}));
      } else if (options.randreg) {
        put(rrm.line({r, i, name, id, l, v.dia, v.rhs, v.sol}));
      } else {
        const int32_t t = model.kqrun(i, e);
        put(common_form().line({r, name12(model.trait(t)), name, id, l, v.dia, v.rhs, v.sol}));
      }
    }
  }
}

// The factor-analytic pairs of the iterative solver: for each level the
// common-factor equations of the first effect, then the specific ones of
// the second.
void factor_analytic_lines() {
  static const FFormat fa("(i12,2x,a,i2,t27,a,t40,i14,i7,2g16.7)");
  for (int32_t p = 1; p <= numbers.isweet; ++p) {
    const int32_t g = 2 * p - 1;
    int32_t q = mudmap.rn_start(g);
    for (int32_t l = 1; l <= levels.rn_nlev(g); ++l) {
      const int64_t id = pedigreelist.idwec(l, pedigreelist.iranno(g));
      for (int32_t h = 0; h < 2; ++h) {
        const int32_t e = g + h;
        for (int32_t i = 1; i <= model.krfit(e); ++i) {
          const int32_t r = row_of(++q);
          if (r < 1) continue;
          const values_t v = values(r);
          put(fa.line({r, h == 0 ? "CF" : "SF", i, name12(model.krandom(e)), id, l, v.rhs, v.sol}));
        }
      }
    }
  }
}

void random_effect_lines() {
  for (int32_t e = 1; e <= numbers.krand; ++e)
    if (rtrim(model.kovrnd(e)) == "IDE") random_lines(e, false);
  int32_t first = 1;
  if (options.sweetfa) {
    // the effects beyond the pairs follow them
    factor_analytic_lines();
    first = 2 * numbers.isweet + 1;
  }
  for (int32_t e = first; e <= numbers.krand; ++e) {
    const std::string code = rtrim(model.kovrnd(e));
    if (code != "IDE" && code != "PEQ") random_lines(e, true);
  }
}

}  // namespace

void write_mme_eq(int32_t n, bool stop) {
  // the factor-analytic pairs exist only in the row-linked store
  if (options.sweetfa && options.dense_mme) tvn_notyet();
  const std::string file = rtrim(filenames.eqnosfile);
  unit_open(eqnos_unit, file, false);
  if (mmequations.original) {
    covariable_lines();
    fixed_lines();
    random_effect_lines();
  } else {
    random_effect_lines();
    fixed_lines();
    covariable_lines();
  }
  static const FFormat mean("(i12,8x,a,i2,t27,a)");
  for (int32_t t = 1; t <= numbers.nq; ++t)
    if (model.mean.allocated() && model.mean(t))
      put(mean.line({mmequations.neq_mean(t), "mean", t, name12(model.trait(t))}));
  unit_close(eqnos_unit);
  if (options.verbose) screen() << ff("Equation numbers, RHS & solutions written to file:       ", "\"", file, "\"") << '\n';
  screen() << ff("No. of equations in MME               =", n) << '\n';
  if (stop) tavrindone();
}

}  // namespace tvn
