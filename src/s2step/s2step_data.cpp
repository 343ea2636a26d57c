// Single-step BLUP by iteration on data: the one pass over the data in
// memory for the right-hand side and the stored pieces of the coefficient
// matrix (the data-part diagonal, the covariable block, the genetic-group
// block), the diagonals of the NRM inverses, and the relationship part of
// the diagonal.
#include <algorithm>
#include <string>
#include <vector>

#include "common/canon_lambda.h"
#include "common/data_incore.h"
#include "common/datavecs.h"
#include "common/geneticgroups.h"
#include "common/hhinverse.h"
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
#include "common/randomvars.h"
#include "common/residualvars.h"
#include "common/singlestep.h"
#include "common/sparse.h"
#include "common/units.h"
#include "mme/mme.h"
#include "ordering/ordering.h"
#include "relinv/relinv.h"
#include "s2step/s2step_internal.h"
#include "s1step/s1step.h"
#include "s2step/s2step.h"
#include "solvers/solvers.h"

namespace tvn {

using s2::code3;
using s2::eq_of;

namespace {

// Largest number of animals in any pedigree, the row dimension that lets all relationship matrices
// share one array; 0 if there is none.
int32_t max_animals() {
  int32_t n = 0;
  const auto& v = pedigreelist.nannew;
  for (int64_t p = v.lbound(); v.allocated() && p <= v.ubound(); ++p) n = std::max(n, v(p));
  return n;
}
// Highest relationship matrix number used by a random effect; 0 when no effect refers to one.
int32_t max_matrix() {
  int32_t n = 0;
  for (int32_t k = 1; k <= numbers.krand; ++k) n = std::max(n, pedigreelist.iranno(k));
  return n;
}

// The diagonal record and the diagonal elements of the NRM inverse of
// every relationship matrix of the model.
void load_nrm_diagonals() {
  auto& ss = singlestep;
  const int32_t N = max_animals(), P = max_matrix();
  // Without a relationship matrix both arrays stay unallocated.
  if (P < 1) return;
  alloc_reported("NRMDIA", N, P, [&] { ss.nrmdia.alloc(std::max(N, 1), P); });
  alloc_reported("NRMDIA2", N, P, [&] { ss.nrmdia2.alloc(std::max(N, 1), P); });
  ss.nrmdia.fill(0.0);
  ss.nrmdia2.fill(0.0);
  // Several random effects may point to the same matrix; the flags make sure its file is read
  // once. Indexed from 1, hence the extra place.
  std::vector<char> done(static_cast<size_t>(P) + 1, 0);
  for (int32_t k = 1; k <= numbers.krand; ++k) {
    int32_t p = pedigreelist.iranno(k);
    if (p < 1 || done[static_cast<size_t>(p)]) continue;
    done[static_cast<size_t>(p)] = 1;
    RecReader r;
    int32_t nnrm = 0;
    double detl = 0;
    open_nrm44(r, k, p, nnrm, detl, false);
    const int32_t n = pedigreelist.nannew(p);
    const size_t want = static_cast<size_t>(n) * sizeof(double);
    if (!r.next() || r.left() < want) {
      errl(1, ff("***** ERROR : Reading file \"", r.name(), "\""));
      errl(2, ff("      record 3 does not hold the diagonal of", n, " animals"));
      write_errlines(1, 2, true);
    }
    // This record feeds nrmdia, which pedigree_of hands to s2_colleau as D^-1. It is not the
    // diagonal of A^-1; that is gathered in nrmdia2 from the element records below.
    r.get(&ss.nrmdia(1, p), static_cast<size_t>(n));
    for (int32_t e = 1; e <= nnrm; ++e) {
      // An element takes 16 bytes: two 4-byte integers and an 8-byte real.
      if (!r.next() || r.left() < 16) {
        errl(1, ff("***** ERROR : Reading file \"", r.name(), "\""));
        errl(2, ff("      element record", e, " of", nnrm, " is missing or short"));
        write_errlines(1, 2, true);
      }
      const int32_t c = r.get<int32_t>(), w = r.get<int32_t>();
      const double v = r.get<double>();
      // Off-diagonal elements are passed over, since the products work from the pedigree and need
      // no stored A^-1.
      if (c == w && c >= 1 && c <= n) ss.nrmdia2(w, p) = v;
    }
    r.close();
  }
}

}  // namespace

// Allocates the work vectors, loads the NRM diagonals and makes one pass over the subjects. It
// must precede s2step_incore2, which adds to ztemp and ghg and reads nrmdia2.
void s2step_incore1(int32_t& neq) {
  auto& ss = singlestep;
  auto& gg = geneticgroups;
  const int32_t n = mmequations.neqns, lim1 = numbers.lim1;
  alloc_reported("XRHS", n, 0, [&] { sparse.xrhs.alloc(std::max(n, 1)); });
  alloc_reported("ZDIA", n, 0, [&] { px_lnklst.zdia.alloc(std::max(n, 1)); });
  alloc_reported("ZTEMP", n, 0, [&] { ss.ztemp.alloc(std::max(n, 1)); });
  alloc_reported("DROW", n, 0, [&] { ss.dense_row.alloc(std::max(n, 1)); });
  sparse.xrhs.fill(0.0);
  px_lnklst.zdia.fill(0.0);
  ss.ztemp.fill(0.0);
  ss.dense_row.fill(0);
  if (lim1 >= 1) {
    alloc_reported("XHX", lim1, lim1, [&] { sparse.xhx.alloc(lim1, lim1); });
    alloc_reported("ZDIA4", lim1, 0, [&] { ss.zdia4.alloc(lim1); });
    alloc_reported("ZDIA4C", lim1, 0, [&] { ss.zdia4c.alloc(lim1); });
    sparse.xhx.fill(0.0);
  }
  // An empty range, so that code testing kghg2 >= kghg1 finds no group block unless one is set up
  // below.
  gg.kghg1 = 0;
  gg.kghg2 = -1;
  if (gg.gengroups && !gg.ggphantoms && gg.krndggrp >= 1 && ss.ghg_incore) {
    const int32_t g = gg.krndggrp;
    // First and last group equation in model order: with a start of 100, 5 levels and 2
    // coefficients these are 101 and 110.
    gg.nghg1 = mudmap.rn_start(g) + 1;
    gg.nghg2 = mudmap.rn_start(g) + levels.rn_nlev(g) * model.krfit(g);
    // Translated to the solver's order. Taking the block as all equations between the two ends
    // relies on the group equations staying together, and in this order, after renumbering.
    gg.kghg1 = orders.ieqnew(gg.nghg1);
    gg.kghg2 = orders.ieqnew(gg.nghg2);
    const int32_t kk = gg.kghg2 - gg.kghg1 + 1;
    // Bounds are equation numbers, so the block is addressed without subtracting an offset.
    alloc_reported("GHG", kk, kk, [&] { gg.ghg.alloc_b(Bounds{gg.kghg1, gg.kghg2}, Bounds{gg.kghg1, gg.kghg2}); });
    if (options.verbose) screen() << ff("GHG successfully allocated", kk, kk) << '\n';
    alloc_reported("ZDIA3", kk, 0, [&] { ss.zdia3.alloc_b(Bounds{gg.kghg1, gg.kghg2}); });
    alloc_reported("ZDIA3C", kk, 0, [&] { ss.zdia3c.alloc_b(Bounds{gg.kghg1, gg.kghg2}); });
    gg.ghg.fill(0.0);
    // The mark 2 is what subject_scatter looks for when it tells group equations from others, so
    // it must be set before the pass over the data.
    for (int32_t e = gg.kghg1; e <= gg.kghg2; ++e) ss.dense_row(e) = 2;
  }
  load_nrm_diagonals();
  new_eqnnos();
  lldvec_combs_muv(options.principal);
  bool invalid = false;
  // Counts subjects finished; the one that fails does not reach the callback, which is why the
  // message names s + 1.
  int32_t s = 0;
  subject_blocks(false, sparse, randomvars, residualvars, ddvecs, invalid, [&] {
    ++s;
    // Keeps the right-hand side, the diagonal and the group block. Other coefficients between two
    // equations are dropped, because s2_data_product works out their effect anew in each product.
    // Group coefficients arrive with f < w and so fill the upper triangle.
    s2::subject_scatter(sparse, ss.dense_row, [&](int32_t w, double r) { sparse.xrhs(w) += r; },
                       [&](int32_t w, double v) {
                         // Diagonals of group equations belong to the dense block; putting them
                         // into zdia as well would count them twice.
                         if (ss.dense_row(w) == 2) gg.ghg(w, w) += v;
                         else px_lnklst.zdia(w) += v;
                       },
                       [&](int32_t f, int32_t w, double v) { gg.ghg(f, w) += v; },
                       [](int32_t, int32_t, double) {});
    return true;
  });
  if (invalid) {
    errl(1, ff("\"S2STEP\": the residual covariance matrix of subject", s + 1,
               " is not positive definite at the starting values"));
    write_errlines(1, 1, true);
  }
  data_incore.cor1_jvec.clear();
  neq = n;
  screen() << ff("end data") << '\n';
}

// Adds the covariance part to what the data pass left: the diagonal goes to ztemp, but the
// genetic-group effect gets its full S into ghg when that block is stored.
void s2step_incore2(int32_t& neq) {
  auto& ss = singlestep;
  auto& gg = geneticgroups;
  const int32_t q = std::max(numbers.mfit, 1);
  for (int32_t k = 1; k <= numbers.krand; ++k) {
    const int32_t nf = model.krfit(k);
    const auto S = [&](int32_t i, int32_t j) { return randomvars.sigs(i, j, k); };
    (void)q;
    const std::string c = code3(k);
    if (c == "IDE") {
      // The product skips the group effect in its loop over random effects, so its covariance part
      // has to be inside ghg.
      const bool groups = k == gg.krndggrp && ss.ghg_incore && gg.ghg.allocated();
      for (int32_t l = 1; l <= levels.rn_nlev(k); ++l)
        for (int32_t t = 1; t <= nf; ++t) {
          const int32_t e = eq_of(k, l, t);
          if (groups) {
            if (e < 1) continue;
            // On the principal component scale S is the identity, so 1 on the diagonal is all
            // there is to add.
            if (options.principal) {
              gg.ghg(e, e) += 1.0;
              continue;
            }
            // Taking u up to t visits each pair once, and min and max place it in the upper
            // triangle whichever way the solver's order runs.
            for (int32_t u = 1; u <= t; ++u) {
              const int32_t f = eq_of(k, l, u);
              if (f >= 1) gg.ghg(std::min(e, f), std::max(e, f)) += S(u, t);
            }
            continue;
          }
          if (e < 1) stop_tag("iirow");
          ss.ztemp(e) += options.principal ? 1.0 : S(t, t);
        }
    } else if (c == "NRM") {
      const int32_t p = pedigreelist.iranno(k), na = std::min(pedigreelist.nannew(p), levels.rn_nlev(k));
#pragma omp parallel for schedule(static)
      for (int32_t i = 1; i <= na; ++i) {
        // Diagonal of S (x) A^-1: the animal's element times S(t, t), so 2.5 and 0.4 add 1.0. Each
        // animal and coefficient has its own equation, so threads do not write to the same place.
        const double a = ss.nrmdia2(i, p);
        for (int32_t t = 1; t <= nf; ++t) {
          const int32_t e = eq_of(k, i, t);
          if (e >= 1) ss.ztemp(e) += options.principal ? a : a * S(t, t);
        }
      }
      // What follows is the extra genomic part, which applies to one effect and needs genotyped
      // animals.
      if (k != ss.krndgin || ss.nanim22 < 1) continue;
      for (int32_t g = 1; g <= ss.nanim22; ++g)
        for (int32_t t = 1; t <= nf; ++t) {
          if (canon_lambda.mvlambda) {
            // Diagonal of T' (blocks) T for trait t: squared elements of column t of T weight the
            // canonical blocks. With T elements 0.5 and 2 and block diagonals 4 and 1, v = 0.25 *
            // 4 + 4 * 1 = 5; if S(t, t) = 2 and the A22^-1 diagonal is 1.5, then 5 - 3 = 2 is
            // added.
            double v = 0;
            for (int32_t j = 1; j <= nf; ++j) {
              const double tq = canon_lambda.qmat(j, t);
              v += tq * tq * ss.zhzddd(g, g, j);
            }
            ss.ztemp(mudmap.rn_start(k) + canon_lambda.inewcan(g, t)) += v - S(t, t) * hhinverse.a22inv(g, g);
            continue;
          }
          // with A22^-1 by sparse solves (P.omega) its diagonal is left
          // out: the preconditioner's only, the products are exact
          const s2_apy_parts_t& P = s2_apy_parts();
          const double h = P.nc > 0 ? P.diagonal(g) : ss.h22add(g, g);
          // jangeno turns the position among genotyped animals into the animal's level in the
          // effect.
          const int32_t e = eq_of(k, ss.jangeno(g), t);
          if (e >= 1) ss.ztemp(e) += options.principal ? h : h * S(t, t);
        }
    } else {
      errl(1, ff("S2STEP - MMMPEDS: invalid cov structure option ", padto(c, 3), k));
      write_errlines(1, 1, true);
    }
  }
  // Needed for this diagonal alone. nrmdia is kept, as the products take D^-1 from it.
  ss.nrmdia2.clear();
  neq = mmequations.neqns;
}

}  // namespace tvn
