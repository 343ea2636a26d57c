// The Quaas alternative (inbreeding and inverse together) and the inverse of
// the relationship matrix among sires of a sire model.
#include <cmath>
#include <new>
#include <vector>

#include "common/geninverse.h"
#include "common/linked_list.h"
#include "common/nnrminverse.h"
#include "common/options.h"
#include "common/pedigreelist.h"
#include "common/randasfix.h"
#include "common/units.h"
#include "relinv/relinv.h"
#include "relinv/relinv_internal.h"

namespace tvn {

using relinv::known;

// Builds the factor of A one column at a time, keeping only the current column in col and the
// running sums of squares per row in diag, so memory grows with n but time with n squared. Parents
// must be numbered before their offspring, because a parent's diag has to be complete when the
// offspring's column is reached. nrmdiag and linked_list must be ready beforehand, and detl is
// added to, not reset.
void animal_nrm_alt(int32_t p, int32_t kk, int32_t n) {
  nnrminverse_t& nr = nnrminverse;
  const pedigreelist_t& pl = pedigreelist;
  if (options.verbose) screen() << ff("Using alternative NRM/Inbreeding calculations (Quaas)") << '\n';
  std::vector<double> diag, col;
  std::vector<int32_t> sire, dam;
  try {
    diag.assign(n + 1, 0.0);
    col.assign(n + 1, 0.0);
    sire.assign(n + 1, 0);
    dam.assign(n + 1, 0);
  } catch (const std::bad_alloc& e) {
    alloc_failure("all nrm", alloc_bytes(e));
  }
  for (int32_t i = 1; i <= n; ++i) {
    sire[i] = known(pl.jdwec(i, p));
    dam[i] = known(pl.kdwec(i, p));
  }
  relinv::Terms t;
  for (int32_t i = 1; i <= n; ++i) {
    const bool fixd = randasfix.asfixed(i) != 0;
    if (fixd && randasfix.psfixfact != 0) {
      screen() << ff("treat random as fixed - not implemented ") << '\n';
      stoptavrin();
    }
    const int32_t s = sire[i], d = dam[i];
    double x = 0;
    if (s > 0) x += diag[s];
    if (d > 0) x += diag[d];
    double di = 1.0;
    if (x <= 0) {
      diag[i] += 1.0;
      col[i] = 1.0;
    } else {
      // diag of a parent is 1 + F, so two non-inbred parents give x = 2 and di = 0.5, a single one
      // gives 0.75, and inbreeding of a parent lowers di further.
      di = 1.0 - x / 4.0;
      diag[i] += di;
      col[i] = std::sqrt(di);
    }
    // column i of the factor of A: diag(k) then holds columns 1..i
    for (int32_t k = i + 1; k <= n; ++k) {
      double v = 0;
      // For rows above i, col still holds values of earlier columns, where column i is zero. The
      // >= i tests keep those out and also drop unknown parents, coded 0.
      if (sire[k] >= i) v += col[sire[k]];
      if (dam[k] >= i) v += col[dam[k]];
      if (v != 0) {
        v /= 2.0;
        diag[k] += v * v;
      }
      col[k] = v;
    }
    // Tested only after the column is done, because descendants need this animal's coefficients
    // even when it enters no terms itself.
    if (fixd) {
      // a level treated as fixed with a zero diagonal value: no elements
      nr.nrmdiag(i) = -1;
      continue;
    }
    if (x > 0) nr.detl += std::log(di);
    const double w = 1.0 / di;
    nr.nrmdiag(i) = w;
    if (s > 0 && s == d) {
      screen() << ff("nrm animal_alternative : sire = dam ID not implemented") << '\n';
      stoptavrin();
    }
    t.clear();
    relinv::henderson_terms(t, i, s, d, w);
    relinv::enter_terms(linked_list, t);
    if (options.verbose && i % 1000 == 0) screen() << ff("alt NRM: at", i) << '\n';
  }
  // With 3 and 4 both from unrelated founders 1 and 2, and 5 from 3 x 4, diag[5] gathers 0.25 +
  // 0.25 + 0.125 + 0.125 + 0.5 = 1.25, so F is 0.25.
  for (int32_t i = 1; i <= n; ++i) nr.inbreed(i, p) = diag[i] - 1.0;
  nr.inbrset(p) = true;
  inbr_summry(p, kk, n, false);
  nr.nnrm = static_cast<int32_t>(linked_list.nrczhz);
}

namespace {

// Mendelian-sampling variance of a sire from its merged ancestor
// coefficients (inbreeding and relationships among ancestors ignored);
// ancestors treated as fixed take no part in it.
double sire_d(int m, const int32_t* a, const double* c, bool skip_fixed) {
  int32_t id[3];
  double cf[3];
  int k = 0;
  for (int j = 0; j < m; ++j) {
    if (a[j] < 1) continue;
    int q = 0;
    while (q < k && id[q] != a[j]) ++q;
    // A repeated ancestor has its coefficients summed before squaring: the same animal as sire and
    // maternal grandsire gives d = 1 - 0.75 * 0.75 = 0.4375, while two different ones give 0.6875.
    // add_vvt merges equal ancestors too, so the variance and the terms agree.
    if (q < k) {
      cf[q] += c[j];
    } else {
      id[k] = a[j];
      cf[k++] = c[j];
    }
  }
  double d = 1.0;
  for (int q = 0; q < k; ++q)
    if (!(skip_fixed && randasfix.asfixed(id[q]))) d -= cf[q] * cf[q];
  return d;
}

}  // namespace

void nrm_invsire(int32_t kk, int unit_no) {
  nnrminverse_t& nr = nnrminverse;
  const pedigreelist_t& pl = pedigreelist;
  const int32_t p = pl.iranno(kk), n = pl.nannew(p);
  relinv::check_parent_order(p, n, options.siremgd && pl.ldwec.allocated());
  try {
    nr.nrmdiag.clear();
    nr.nrmdiag.alloc(n);
  } catch (const std::bad_alloc&) {
    const int32_t d[1] = {n};
    tvn_noalloc(1, "NRMDIAG", 7, 1, d);
  }
  {
    const int32_t d[1] = {n};
    tvn_noalloc(0, "NRMDIAG", 7, 1, d);
  }
  alloc_lnklst(linked_list, n, geninverse.nnginv(kk), true);
  nr.detl = 0;
  pseudo_fix(kk, 9, n, p);
  relinv::Terms t;
  const double c[3] = {-0.5, -0.25, -0.25};
  for (int32_t i = 1; i <= n; ++i) {
    t.clear();
    const int32_t s = pl.jdwec(i, p), m = pl.kdwec(i, p);
    if (!options.siremgd) {
      if (randasfix.asfixed(i)) {
        nr.nrmdiag(i) = -1;
        t.add(i, i, randasfix.psfixfact);
      } else {
        // a negative code leaves the sire unlinked
        const bool linked = s >= 0 && m >= 0;
        // One negative code drops both ancestors: s = 4 with m = -1 gives d = 1 and a lone
        // diagonal element, whereas the siremgd branch would keep sire 4.
        const int32_t a[3] = {linked ? s : 0, linked ? m : 0, 0};
        const double d = sire_d(2, a, c, false);
        const double w = 1.0 / d;
        relinv::sire_terms(t, i, a[0], a[1], 0, w);
        nr.nrmdiag(i) = w;
        nr.detl += std::log(d);
      }
    } else {
      if (randasfix.asfixed(i)) continue;
      // Without ldwec the granddam counts as unknown; a third distinct ancestor that is not fixed
      // lowers d from 0.6875 to 0.625.
      const int32_t g = pl.ldwec.allocated() ? pl.ldwec(i, p) : 0;
      const int32_t a[3] = {known(s), known(m), known(g)};
      const double d = sire_d(3, a, c, true);
      const double w = 1.0 / d;
      relinv::sire_terms(t, i, a[0], a[1], a[2], w);
      nr.nrmdiag(i) = w;
      nr.detl += std::log(d);
    }
    relinv::enter_terms(linked_list, t);
  }
  // sire_d reads these flags as well as the loop, so they can be dropped only after the last row.
  randasfix.asfixed.clear();
  nr.nnrm = static_cast<int32_t>(linked_list.nrczhz);
  write_nrm(unit_no, kk, n, p);
}

}  // namespace tvn
