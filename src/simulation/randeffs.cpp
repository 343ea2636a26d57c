// Random effects of a replicate: for every covariance matrix of the model a
// vector of coefficients per level, drawn from the matrix (reduced rank:
// as many deviates as its rank); for pedigree effects the parent average
// plus Mendelian sampling, scaled for the inbreeding of the parents.
#include <cmath>
#include <vector>

#include "common/levels.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/nnrminverse.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/packed.h"
#include "common/pedigreelist.h"
#include "output/randsoln.h"
#include "simulation/simrun.h"
#include "simulation/simulation.h"

namespace tvn {

namespace sim {

// The places run along the rows of the upper triangle: 11, 12, 13, 22, 23, 33 for n = 3. A
// diagonal matrix keeps just its n variances in model.cov, so they are spread to the diagonal
// places and the rest stays zero.
std::vector<double> half_stored(int32_t kk) {
  const int32_t n = model.kkfit(kk);
  const size_t nh = static_cast<size_t>(n) * (n + 1) / 2;
  std::vector<double> s(nh, 0.0);
  if (model.diagonal.allocated() && model.diagonal(kk)) {
    for (int32_t i = 1; i <= n; ++i) s[static_cast<size_t>(ihmii(i, n) - 1)] = model.cov(i, kk);
  } else {
    for (size_t p = 0; p < nh; ++p) s[p] = model.cov(static_cast<int64_t>(p) + 1, kk);
  }
  return s;
}

int32_t term_matrix(int32_t j, int32_t t) {
  const int32_t kk = model.nranno(j, t);
  // The second table is consulted only under sigam and only when the first has no matrix, so 0
  // still means that the term has none.
  if (kk == 0 && options.sigam) return model.nranno2(j, t);
  return kk;
}

SimLevels levels_of(int32_t k, bool inbreeding) {
  SimLevels lv;
  const std::string code = structure_code(k);
  if (!structure_of(code, lv.kind)) {
    errl(1, ff("Cannot simulate data for this random effect : "));
    errl(2, ff(rtrim(model.krandom(k)), k, " with covariance structure  ", code));
    write_errlines(1, 2, true);
  }
  lv.nlev = levels.rn_nlev(k);
  lv.name = model.krandom(k);
  // Other structures, and pedigree effects without levels, leave here without pedigree pointers;
  // sample_levels reads sire and dam for nrm alone.
  if (lv.kind != SimStructure::nrm || lv.nlev < 1) return lv;
  const int32_t p = pedigreelist.iranno(k);
  // These point into the pedigree arrays and are not copies, so the arrays must stay in place
  // while the result is in use. Entry l - 1 belongs to level l.
  lv.sire = &pedigreelist.jdwec(1, p);
  lv.dam = &pedigreelist.kdwec(1, p);
  lv.ids = &pedigreelist.idwec(1, p);
  if (!inbreeding) return lv;
  const auto& nr = nnrminverse;
  // The allocation tests come first because the bounds and flags after them can be read only for
  // allocated arrays. It is a lambda because the same question is asked again after get_inbreed.
  const auto have = [&] {
    return nr.inbreed.allocated() && nr.inbrset.allocated() && p <= nr.inbrset.ubound() && nr.inbrset(p) &&
           p <= nr.inbreed.ubound(2) && lv.nlev <= nr.inbreed.ubound(1);
  };
  // this run's coefficients, or those of "inbreed.bin" when it was written
  // for these pedigrees, or else computed afresh
  if (!have()) get_inbreed();
  if (!have()) {
    errl(1, ff("Inbreeding coefficients not set/no success retrieving file  "));
    errl(2, ff("... delete any \"nrminvers*.bin\" files from previous runs ..."));
    write_errlines(1, 2, true);
  }
  lv.inbr = &nnrminverse.inbreed(1, p);
  return lv;
}

}  // namespace sim

// sample_levels builds an animal from its parents' values in one ascending pass, so parents must
// have smaller numbers. For l = 3 the values 0, 1 and 2 pass, while 3 or more, or a negative
// number, stops the run.
void sim::check_parents(const SimLevels& lv) {
  if (lv.kind != SimStructure::nrm) return;
  for (int32_t l = 1; l <= lv.nlev; ++l) {
    const int32_t s = lv.sire[l - 1], d = lv.dam[l - 1];
    if (s >= 0 && s < l && d >= 0 && d < l) continue;
    errl(1, ff("Cannot simulate data for random effect \"", rtrim(lv.name), "\": invalid parent in its pedigree"));
    errl(2, ff("   animal", lv.ids ? lv.ids[l - 1] : l, "  (running no.", l, ")"));
    errl(3, ff("   running no. of sire =", s, "   of dam =", d));
    errl(4, ff("   parents must be animals listed before their offspring, or 0 (unknown)"));
    write_errlines(1, 4, true);
  }
}

// The matrix is factored once and each level then gets its own draw. Values of level l start at
// values + (l - 1) * ldv, so ldv must be at least n; scov receives the half-stored sample
// covariances.
void sample_levels(std::span<const double> s, int32_t n, int32_t r, double tol, const SimLevels& lv,
                   double* values, int64_t ldv, std::span<double> scov) {
  sim::check_parents(lv);
  const size_t nn = static_cast<size_t>(n) * static_cast<size_t>(n);
  std::vector<double> fac, z, x, P;
  std::vector<logical> mask;
  alloc_or_stop("all chol", [&] {
    fac.resize(nn);
    mask.resize(nn);
    z.resize(static_cast<size_t>(r));
    x.resize(static_cast<size_t>(n));
    P.assign(nn, 0.0);
  });
  jvvninitial(s, fac, tol, mask, n, r, n);
  const bool nrm = lv.kind == SimStructure::nrm;
  // Without inbreeding coefficients every parent counts as not inbred.
  const auto F = [&](int32_t a) { return lv.inbr ? lv.inbr[a - 1] : 0.0; };
  for (int32_t l = 1; l <= lv.nlev; ++l) {
    correlated_draw(fac, mask, n, r, n, z, x);
    double* v = values + (l - 1) * ldv;
    const int32_t sire = nrm ? lv.sire[l - 1] : 0, dam = nrm ? lv.dam[l - 1] : 0;
    if (sire > 0 && dam > 0) {
      const double* vs = values + (sire - 1) * ldv;
      const double* vd = values + (dam - 1) * ldv;
      // Scales the Mendelian sampling term. With F = 0 for both parents the variance is 0.5 of the
      // matrix; with F = 0.25 for both it is 0.5 - 0.125 = 0.375.
      const double f = std::sqrt(0.5 - 0.25 * (F(sire) + F(dam)));
      for (int32_t i = 0; i < n; ++i) v[i] = 0.5 * (vs[i] + vd[i]) + f * x[static_cast<size_t>(i)];
    } else if (sire > 0 || dam > 0) {
      const int32_t a = sire > 0 ? sire : dam;
      const double* va = values + (a - 1) * ldv;
      // With one parent known just a quarter of the variance comes through it, so 0.75 remains
      // when that parent is not inbred.
      const double f = std::sqrt(0.75 - 0.25 * F(a));
      for (int32_t i = 0; i < n; ++i) v[i] = 0.5 * va[i] + f * x[static_cast<size_t>(i)];
    } else {
      // Animals without known parents, and all levels of effects that are not nrm, take the
      // deviates unchanged.
      for (int32_t i = 0; i < n; ++i) v[i] = x[static_cast<size_t>(i)];
    }
    // Nothing is accumulated for this kind, so its scov comes out as zeros.
    if (lv.kind == SimStructure::kin) continue;
    // the deviates themselves, before any parent average or scaling
    for (int32_t i = 0; i < n; ++i)
      for (int32_t j = i; j < n; ++j) P[static_cast<size_t>(j + i * n)] += x[static_cast<size_t>(j)] * x[static_cast<size_t>(i)];
  }
  // The products are taken about zero with no sample mean removed, yet divided by nlev - 1; fewer
  // than two levels give zeros instead of a division by zero.
  const double div = lv.nlev >= 2 ? 1.0 / (lv.nlev - 1) : 0.0;
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t j = i; j <= n; ++j)
      scov[static_cast<size_t>(ihmssf(i, j, n) - 1)] = div * P[static_cast<size_t>((j - 1) + (i - 1) * n)];
}

void sim::SimRun::sample_randeffs() {
  const int32_t mfit = numbers.mfit;
  const size_t nhalf = static_cast<size_t>(scovk.extent(1));
  for (int32_t k = 1; k <= numbers.krand; ++k) {
    const SimLevels lv = levels_of(k, true);
    const std::vector<double> s = half_stored(k);
    // With no levels there is no element to point at; the loop in sample_levels then never runs
    // and the null pointer is not used.
    double* vals = lv.nlev >= 1 ? &rrvec(1, 1, k) : nullptr;
    sample_levels(s, model.kkfit(k), model.krfit(k), pivtol, lv, vals, mfit, std::span<double>(&scovk(1, k), nhalf));
  }
}

}  // namespace tvn
