// The equations, data-part elements and inverse elements that the M-step
// reads, in each storage of the analysis.
#include "pxem/access.h"

#include <algorithm>

#include "common/estimates.h"
#include "common/freefmt.h"
#include "common/levels.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/orders.h"
#include "common/residualvars.h"
#include "common/solutions.h"
#include "common/sparse.h"
#include "mme/mme.h"

namespace tvn {

// Hides from the M-step which storage the analysis uses: sparse factor, dense matrix or the
// full-rank store of a principal-component model. pxem_input bundles pointers to the global stores
// and the flags by which the accessors choose among them. d_eq numbers equations in the data part
// and e_eq in the factorised system; eqmap_t and coefs_t build on these two, and a number below 1
// stands for an equation that is absent.
pxinput_t pxem_input() {
  pxinput_t in;
  in.dense = options.dense_mme;
  in.principal = options.principal;
  in.sp = &sparse;
  in.dm = &densemme;
  in.full = &px_lnklst;
  in.solns = &solutions.solns;
  in.nsrow = numbers.nsrow;
  in.ndata = options.principal ? pxempc.nsrow2 : numbers.nsrow;
  return in;
}

namespace px {

bool has_equations(int32_t i) {
  if (residualvars.peq_model && i == residualvars.krndpeq) return false;
  return !(model.kovrnd.allocated() && i <= model.kovrnd.ubound() && rtrim(model.kovrnd(i)) == "PEQ");
}

int32_t d_eq(const pxinput_t& in, const pxempc_t& px, int32_t i, int32_t l, int32_t t) {
  // Levels follow each other in blocks of k rows: from a start of 10 with k = 3, row 1 of level 2
  // is at 10 + 3 + 1 = 14, which ieqnew then turns into the current number.
  const int32_t k = model.kkfit(i);
  if (in.principal) return px.rn_start2(i) + (l - 1) * k + estimates.index(t, i);
  return orders.ieqnew(mudmap.rn_start(i) + (l - 1) * k + t);
}

int32_t e_eq(int32_t i, int32_t l, int32_t c) {
  return orders.ieqnew(mudmap.rn_start(i) + (l - 1) * model.krfit(i) + c);
}

double w_diag(const pxinput_t& in, int32_t a) {
  if (a < 1) return 0.0;
  if (in.principal) return in.full->zdia(a);
  if (in.dense) return in.dm->zhzdia(a);
  return in.sp->fdia(a);
}

double w_rhs(const pxinput_t& in, int32_t a) {
  if (a < 1) return 0.0;
  if (in.principal) return in.full->zrhs(a);
  const factor_t& sp = *in.sp;
  // In dense mode the diagonal is in zhzdia, and fdia of the sparse structure holds the right-hand
  // sides.
  if (in.dense) return a <= sp.fdia.ubound() ? sp.fdia(a) : 0.0;
  // the right-hand side is the last row: the last entry of the column
  const int64_t p = sp.ixvec1(a + 1) - 1;
  // An empty column has its last position before its first.
  if (p < sp.ixvec1(a)) return 0.0;
  // Row numbers have their own start per column: with values from 20 to 23 and ixvec2(a) = 7, the
  // last row number is at 7 + 3 = 10. If it is not nsrow, the column has no right-hand side
  // stored.
  return sp.ixsub(sp.ixvec2(a) + p - sp.ixvec1(a)) == in.nsrow ? sp.foff(p) : 0.0;
}

double p_elem(const pxinput_t& in, int32_t g, int32_t h, bool& missing) {
  if (g < 1 || h < 1) return 0.0;
  if (in.dense) return get4_densemme(g, h, in.nsrow, *in.dm);
  if (g == h) return in.sp->dia(g);
  const int64_t p = factor_pos(*in.sp, g, h);
  if (p != 0) return in.sp->xspars(p);
  bool found = false;
  const double v = in.outside ? in.outside->find(g, h, found) : 0.0;
  if (found) return v;
  // Noted with the smaller equation first, so that (g, h) and (h, g) give the same pair. missing
  // is set but not cleared here, so one flag can cover a series of calls.
  if (in.probe) in.probe->push_back({std::min(g, h), std::max(g, h)});
  missing = true;
  return 0.0;
}

void eqmap_t::build(const pxinput_t& in, const pxempc_t& px, int32_t only, int32_t nlev, bool fixed) {
  const size_t n = static_cast<size_t>(in.ndata) + 1;
  eff.assign(n, 0);
  lev.assign(n, 0);
  row.assign(n, 0);
  for (int32_t i = 1; i <= numbers.krand; ++i) {
    if ((only > 0 && i != only) || !has_equations(i)) continue;
    // nlev applies only when a single effect is asked for; otherwise the stored number of levels
    // is used.
    const int32_t L = only > 0 && nlev >= 0 ? nlev : levels.rn_nlev(i);
    for (int32_t l = 1; l <= L; ++l)
      for (int32_t t = 1; t <= model.kkfit(i); ++t) {
        const int32_t a = d_eq(in, px, i, l, t);
        if (a < 1) continue;
        eff[a] = i;
        lev[a] = l;
        row[a] = t;
      }
  }
  fixeq.assign(fixed ? n : 0, 0);
  fixmult.assign(fixed ? n : 0, 0);
  fixlist.clear();
  if (!fixed) return;
  for (int32_t f = 1; f <= px.nnfx; ++f) {
    const int32_t F = px.ieqfx(f);
    if (F == 0) continue;
    const int32_t a = in.principal ? px.ieqfx2(f) : F;
    if (a < 1) continue;
    // An equation listed twice enters fixlist once and has fixmult 2.
    if (fixmult[a]++ == 0) fixlist.push_back(a);
    fixeq[a] = F;
  }
}

void coefs_t::gather(const pxinput_t& in, const pxempc_t& px, int32_t i, int32_t l, int32_t t) {
  num.clear();
  eq.clear();
  u.clear();
  const auto& sol = *in.solns;
  for (int32_t c = 1; c <= model.krfit(i); ++c) {
    const int32_t q = px.ijndx(t, c, i);
    if (q <= 0) continue;
    const int32_t g = e_eq(i, l, c);
    // The three vectors stay parallel: a zeroed-out component keeps its place with solution 0.
    num.push_back(q);
    eq.push_back(g);
    u.push_back(g > 0 ? sol(g) : 0.0);
  }
}

}  // namespace px
}  // namespace tvn
