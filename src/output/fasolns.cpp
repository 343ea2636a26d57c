// Factor-analytic pairs of random effects combined on the scale of the
// traits, and the marker effects of the hybrid marker model with the
// breeding values of its animals.
#include <cmath>
#include <string>
#include <vector>

#include "common/fformat.h"
#include "common/freefmt.h"
#include "common/levels.h"
#include "common/mems.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/nnrminverse.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/orders.h"
#include "common/pedigreelist.h"
#include "common/singlestep.h"
#include "common/solutions.h"
#include "common/units.h"
#include "output/fasolns.h"
#include "output/randsoln.h"

namespace tvn {

namespace {

// Solution of original equation `old` (0 when it is not in the system).
double solution_of(int64_t old, int32_t* eq = nullptr) {
  int32_t e = 0;
  // Numbers outside ieqnew and entries that are zero or negative all become equation 0, so the
  // caller gets a solution of 0 and can tell from eq that no equation stands behind it.
  if (old >= orders.ieqnew.lbound() && old <= orders.ieqnew.ubound()) e = std::max(orders.ieqnew(old), 0);
  if (eq) *eq = e;
  return e >= 1 ? solutions.solsave(e) : 0.0;
}

bool pedigree_code(int32_t t) {
  const std::string c = rtrim(model.kovrnd(t));
  return c == "NRM" || c == "SEX";
}

// Identity of level l of effect t: from the pedigree for "NRM" and "SEX".
int32_t identity(int32_t t, int32_t l) {
  return pedigree_code(t) ? pedigreelist.idwec(l, pedigreelist.iranno(t)) : levels.rn_codes(l, t);
}

}  // namespace

// Effect t - 1 supplies K common-factor solutions per level, effect t one specific solution per
// trait, which is multiplied by its standard deviation before the two parts are added. A pair that
// differs in name, order, structure or number of levels, or whose second effect is not diagonal,
// ends the call before the file is opened. t must be at least 2.
void ffa_model(int32_t t, const std::vector<double>& Lc, int32_t m) {
  const int32_t c = t - 1, s = t;
  const std::string nc = rtrim(model.krandom(c)), ns = rtrim(model.krandom(s));
  const int32_t n = model.kkfit(c), K = model.krfit(c);
  // The empty test has to come first, since substr(1) throws on an empty string.
  if (nc.empty() || ns.empty() || nc.substr(1) != ns.substr(1)) return;
  if (model.kkfit(s) != n || rtrim(model.kovrnd(c)) != rtrim(model.kovrnd(s))) return;
  if (levels.rn_nlev(c) != levels.rn_nlev(s) || !model.diagonal(s)) return;

  unit_open(fa_unit, "RnSoln_" + nc.substr(0, 1) + "+" + ns + "-tr.dat", false);
  std::vector<double> sd(static_cast<size_t>(n) + 1), f(static_cast<size_t>(std::max(m, n)) + 1);
  for (int32_t r = 1; r <= n; ++r) sd[r] = std::sqrt(model.cov(r, s));
  const auto L = [&](int32_t r, int32_t j) { return Lc[(r - 1) + static_cast<size_t>(j - 1) * m]; };
  const FFormat fmt("(i8,i14,i3,9g16.6)");
  for (int32_t i = 1; i <= levels.rn_nlev(s); ++i) {
    const int32_t id = identity(s, i);
    std::fill(f.begin(), f.end(), 0.0);
    // rn_start is the equation before the effect's first one, and the solutions of a level lie
    // together: with a start of 100 and K = 2, level 3 has equations 105 and 106.
    for (int32_t j = 1; j <= K; ++j) f[j] = solution_of(int64_t{mudmap.rn_start(c)} + int64_t{i - 1} * K + j);
    for (int32_t r = 1; r <= n; ++r) {
      double common = 0;
      for (int32_t j = 1; j <= K; ++j) common += L(r, j) * f[j];
      const double sr = solution_of(int64_t{mudmap.rn_start(s)} + int64_t{i - 1} * n + r);
      const double specific = sd[r] * sr;
      // The factor solutions share the lines of the traits: with n = 4 and K = 2 they stand on the
      // lines of traits 1 and 2, and traits 3 and 4 show 0.
      unit(fa_unit) << fmt.line({i, id, r, common + specific, common, specific, r <= K ? f[r] : 0.0, sr})
                    << '\n';
    }
  }
  unit_close(fa_unit);
}

// Animals of type 1 have their own equations; the others get their values as genotypes times
// marker solutions. The unit rnsoln_unit and, with options.principal, rnsoln_tr_unit must be open
// already. nzero is added to, not reset.
void marker_re(int32_t t, const std::vector<double>& Lt, int32_t m, int64_t& nzero) {
  const int32_t k = model.krfit(t), n = model.kkfit(t), nsnp = std::max(mems.nsnp, 0);
  const std::string blank = "   ";
  solutions.serrpc = 0;
  const auto L = [&](int32_t r, int32_t j) { return Lt[(r - 1) + static_cast<size_t>(j - 1) * m]; };
  // solution of marker e for trait j and its equation
  const int64_t last_marker = int64_t{mems.kkmark} + int64_t{k} * nsnp;
  // The range is checked in 64 bits before marker_eq narrows an equation number to 32 bits and
  // solsave is indexed with it.
  if (nsnp > 0 && (mems.kkmark < 0 || last_marker > solutions.solsave.ubound())) {
    errl(1, ff("Marker effects: equations", mems.kkmark + 1, " to", last_marker));
    errl(2, ff("      lie beyond the", solutions.solsave.ubound(), " solutions"));
    write_errlines(1, 2, true);
  }
  // Marker equations run trait by trait, unlike those of the animals, which run level by level:
  // with kkmark = 1000 and 500 markers, marker 3 of trait 2 is 1000 + 500 + 3 = 1503.
  const auto marker_eq = [&](int32_t e, int32_t j) {
    return static_cast<int32_t>(int64_t{mems.kkmark} + int64_t{j - 1} * nsnp + e);
  };
  // an equation without an element of the inverse gives no standard error
  const auto se_eq = [](int32_t e) {
    return solutions.solserrors && e > solutions.solerrs.ubound() ? 0 : e;
  };
  std::vector<double> w(static_cast<size_t>(std::max(k, 1)) + 1);

  if (singlestep.nanim22 >= 1) {
    // the marker lines carry no animal type
    int32_t iped = 0;
    const std::string head = get_wline(t, iped);
    unit_open(marker_unit, "RnSoln_MarkerEffects.dat", false);
    if (options.rnsol_head) unit(marker_unit) << head << '\n';
    if (options.principal) {
      unit_open(marker_tr_unit, "RnSoln_MarkerEffects-tr.dat", false);
      if (options.rnsol_head) unit(marker_tr_unit) << head << '\n';
    }
    for (int32_t e = 1; e <= nsnp; ++e) {
      for (int32_t j = 1; j <= k; ++j) {
        const int32_t q = marker_eq(e, j);
        // The factor scales the written marker effects and, through w, their trait-scale values;
        // the animals' sums further down use the unscaled solutions.
        const double v = mems.xmm2_fac * solutions.solsave(q);
        write_sol(marker_unit, e, -e, j, se_eq(q), t, v, 0.0, 0.0, 0.0, 0.0, blank);
        w[j] = v;
      }
      if (!options.principal) continue;
      for (int32_t r = 1; r <= n; ++r) {
        double v = 0;
        for (int32_t j = 1; j <= k; ++j) v += L(r, j) * w[j];
        // Equation 0 is passed because the value is a combination of solutions and belongs to no
        // single equation.
        write_sol(marker_tr_unit, e, -e, r, 0, t, v, 0.0, 0.0, 0.0, 0.0, blank);
      }
    }
    unit_close(marker_unit);
    if (options.principal) unit_close(marker_tr_unit);
  }

  const auto& ss = singlestep;
  const bool ped = pedigree_code(t);
  const int32_t p = ped ? pedigreelist.iranno(t) : 0;
  const auto& inb = nnrminverse.inbreed;
  std::vector<double> tvec(static_cast<size_t>(nsnp) + 1);
  for (int32_t l = 1; l <= levels.rn_nlev(t); ++l) {
    const int32_t id = identity(t, l);
    double F = 0;
    // F stays 0 for an effect without a pedigree, for a sire model and for a level outside the
    // inbreeding table.
    if (ped && !options.siremodel && inb.allocated() && l <= inb.ubound(1) && p <= inb.ubound(2))
      F = inb(l, p);
    const int32_t type = ss.itvec.allocated() && l <= ss.itvec.ubound() ? ss.itvec(l) : 1;
    const std::string label = animal_type_label(type);
    if (type == 1) {
      for (int32_t i = 1; i <= k; ++i) {
        int32_t q = 0;
        const double v = solution_of(int64_t{mudmap.rn_start(t)} + int64_t{l - 1} * k + i, &q);
        // An equation that is not in the system also returns 0 and is counted here; values summed
        // from markers are not counted.
        if (v == 0.0) ++nzero;
        write_sol(rnsoln_unit, l, id, i, q, t, v, F, 0.0, 0.0, 0.0, label);
        w[i] = v;
      }
    } else {
      const int32_t row = ss.ieqkk.allocated() && l <= ss.ieqkk.ubound() ? ss.ieqkk(l) : 0;
      if (row < 1 || !mems.xmm2.allocated() || row > mems.xmm2.ubound(1) || nsnp > mems.xmm2.ubound(2)) {
        errl(1, ff("Marker effects: no genotypes of animal", l, " (type", type, ", row", row, ")"));
        write_errlines(1, 1, true);
      }
      for (int32_t e = 1; e <= nsnp; ++e) tvec[e] = mems.xmm2(row, e);
      for (int32_t i = 1; i <= k; ++i) {
        double v = 0;
        for (int32_t e = 1; e <= nsnp; ++e) v += tvec[e] * solutions.solsave(marker_eq(e, i));
        write_sol(rnsoln_unit, l, id, i, 0, t, v, F, 0.0, 0.0, 0.0, label);
        w[i] = v;
      }
    }
    if (!options.principal) continue;
    // Both branches above leave the animal's k values in w, so animals with and without their own
    // equations reach the trait scale in the same way.
    for (int32_t r = 1; r <= n; ++r) {
      double v = 0;
      for (int32_t j = 1; j <= k; ++j) v += L(r, j) * w[j];
      write_sol(rnsoln_tr_unit, l, id, r, 0, t, v, F, 0.0, 0.0, 0.0, label);
    }
  }
}

}  // namespace tvn
