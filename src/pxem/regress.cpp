// The normal equations of the PX regression: the left-hand side of one or
// of all random effects and the right-hand side of one effect, from the
// stored elements of the data part, the solutions and the inverse of the
// coefficient matrix.
//
// The regressor of coefficient (t, c) of effect i pairs the data column of
// row t at level l with the predicted component c of the same level, so
//   lhs((f,c',m), (t,c,i)) = sum W(d_i(l,t), d_m(l',f)) [u u' + C^-1](e_i(l,c), e_m(l',c'))
//   rhs(t,c,i)             = sum y(d_i(l,t)) u(e_i(l,c))
//                            - sum W(d_i(l,t), F) [u u' + C^-1](e_i(l,c), F)
// over the level pairs and fixed-effect equations F that the data part links.
#include <algorithm>
#include <vector>

#include "common/estimates.h"
#include "common/fixparameters.h"
#include "common/freefmt.h"
#include "common/levels.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/residualvars.h"
#include "common/units.h"
#include "pxem/access.h"
#include "pxem/pxem.h"

namespace tvn {

namespace {

int32_t row0(const Array<int32_t, 2>& t) { return static_cast<int32_t>(t.lbound(1)); }

// Adds every stored pair of data-part equations of the effects in the map
// to px.pxlhs; pairs between two effects that both take no part are left out.
void lhs_pass(const pxinput_t& in, pxempc_t& px, const px::eqmap_t& map, const std::vector<bool>& part) {
  px::coefs_t A, B;
  bool missing = false;
  const bool forced = options.force_noacross;
  const auto add = [&](int32_t a, int32_t b, double w) {
    const int32_t i = map.eff[a], m = map.eff[b];
    if (forced && i == m && map.lev[a] != map.lev[b]) return;
    if (!part[i] && !part[m]) return;
    B.gather(in, px, m, map.lev[b], map.row[b]);
    for (size_t x = 0; x < A.num.size(); ++x)
      for (size_t y = 0; y < B.num.size(); ++y) {
        const double s = A.u[x] * B.u[y] + px::p_elem(in, A.eq[x], B.eq[y], missing);
        px.pxlhs(B.num[y], A.num[x]) += w * s;
        if (a != b) px.pxlhs(A.num[x], B.num[y]) += w * s;
      }
  };
  for (int32_t a = 1; a <= in.ndata; ++a) {
    if (map.eff[a] == 0) continue;
    A.gather(in, px, map.eff[a], map.lev[a], map.row[a]);
    if (A.num.empty()) continue;
    const double wd = px::w_diag(in, a);
    if (wd != 0.0) add(a, a, wd);
    px::for_stored(in, a, [&](int32_t b, double w) {
      if (w != 0.0 && b >= 1 && b <= in.ndata && map.eff[b] > 0) add(a, b, w);
    });
  }
  if (missing) options.approx_px = true;
}

void ensure_noacross(const pxinput_t& in, pxempc_t& px) {
  if (!px.noacross_set) set_noacross2(in, px);
}

}  // namespace

bool pxem_takes_part(int32_t k) {
  if (!px::has_equations(k)) return false;
  const auto& f = fixparameters;
  const auto all = [](const Vec<logical>& flag, const Array<int32_t, 2>& tab, int32_t m) {
    return flag.allocated() && m >= flag.lbound() && m <= flag.ubound() && flag(m) && tab.allocated() &&
           m <= tab.ubound(2) && tab(row0(tab), m) < 0;
  };
  return !all(f.fixedrand, f.fix_ivarno, k) && !all(f.samerand, f.same_ivarno, k);
}

int32_t set_ijndx(bool joint, pxempc_t& px) {
  const int32_t mf = std::max(numbers.mfit, 1), kr = numbers.krand;
  alloc_or_stop("alloc ijndx", [&] { px.ijndx.alloc_b(Bounds{1, mf}, Bounds{1, mf}, Bounds{0, kr}); });
  px.ijndx.fill(0);
  int32_t m = 0, top = 0;
  for (int32_t k = 1; k <= kr; ++k) {
    if (!px::has_equations(k)) continue;
    if (!joint) m = 0;
    const int32_t q = model.kkfit(k), r = model.krfit(k);
    const bool diag = model.diagonal.allocated() && model.diagonal(k);
    if (!options.principal) {
      if (diag) stop_tag("ijndex diagonal not done");
      for (int32_t i = 1; i <= q; ++i)
        for (int32_t j = 1; j <= r; ++j) px.ijndx(i, j, k) = m + (i - 1) * q + j;
      m += q * r;
    } else {
      for (int32_t j = 1; j <= r; ++j)
        for (int32_t i = j; i <= (diag ? j : q); ++i) px.ijndx(i, j, k) = ++m;
    }
    top = std::max(top, m);
  }
  return top;
}

void pxem_lhs(int32_t irn, int32_t r, int32_t k, int32_t nlev, const pxinput_t& in, pxempc_t& px) {
  if (options.details) screen() << ff("start of PXEM_LHS (single RE)") << '\n';
  px.pxlhs.fill(0.0);
  if (k < 1) return;
  ensure_noacross(in, px);
  px::eqmap_t map;
  map.build(in, px, irn, nlev, false);
  std::vector<bool> part(static_cast<size_t>(numbers.krand) + 1, false);
  part[static_cast<size_t>(irn)] = true;
  lhs_pass(in, px, map, part);
}

void pxem_lhs_all(const pxinput_t& in, pxempc_t& px) {
  if (options.details) screen() << ff("start of PXEM_LHS_ALL") << '\n';
  px.pxlhs.fill(0.0);
  ensure_noacross(in, px);
  px::eqmap_t map;
  map.build(in, px, 0, -1, false);
  std::vector<bool> part(static_cast<size_t>(numbers.krand) + 1, false);
  for (int32_t i = 1; i <= numbers.krand; ++i) part[static_cast<size_t>(i)] = pxem_takes_part(i);
  lhs_pass(in, px, map, part);
}

void pxem_rhs(int32_t irn, int32_t r, int32_t k, int32_t nlev, const pxinput_t& in, pxempc_t& px) {
  for (int32_t c = 1; c <= r; ++c)
    for (int32_t t = 1; t <= k; ++t)
      if (px.ijndx(t, c, irn) > 0) px.pxrhs(px.ijndx(t, c, irn)) = 0.0;
  if (k < 1 || nlev < 1) return;
  px::eqmap_t map;
  map.build(in, px, irn, nlev, true);
  const auto& sol = *in.solns;
  px::coefs_t A;
  bool missing = false;
  // the data, and the fixed part: the equations F the data part links to a
  // data column of the effect
  const auto subtract = [&](int32_t F, int32_t mult, double w) {
    const double beta = sol(F);
    for (size_t x = 0; x < A.num.size(); ++x) {
      const double s = A.u[x] * beta + px::p_elem(in, A.eq[x], F, missing);
      px.pxrhs(A.num[x]) -= mult * w * s;
    }
  };
  for (int32_t a = 1; a <= in.ndata; ++a) {
    if (map.eff[a] != irn) continue;
    A.gather(in, px, irn, map.lev[a], map.row[a]);
    if (A.num.empty()) continue;
    const double y = px::w_rhs(in, a);
    if (y != 0.0)
      for (size_t x = 0; x < A.num.size(); ++x) px.pxrhs(A.num[x]) += y * A.u[x];
    px::for_stored(in, a, [&](int32_t b, double w) {
      if (w != 0.0 && b >= 1 && b <= in.ndata && map.fixmult[b] > 0) subtract(map.fixeq[b], map.fixmult[b], w);
    });
  }
  for (int32_t F2 : map.fixlist)
    px::for_stored(in, F2, [&](int32_t b, double w) {
      if (w == 0.0 || b < 1 || b > in.ndata || map.eff[b] != irn) return;
      A.gather(in, px, irn, map.lev[b], map.row[b]);
      subtract(map.fixeq[F2], map.fixmult[F2], w);
    });
  if (missing) options.approx_px = true;
}

}  // namespace tvn
