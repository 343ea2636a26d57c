// The explicit genetic groups of the hybrid marker model: their place in
// the assembly (the group block into geneticgroups.ghg, the block Q91 of
// the equations below the groups by the groups into ll91/qq91 and then by
// add991 into the stored rows, the separate lists or a dense block by its
// density), their terms in the product of K with a vector, and the exact
// solve of the group block in the preconditioner.
#include <algorithm>
#include <cstdint>
#include <string>

#include "common/blasthreads.h"
#include "common/extlibs.h"
#include "common/geneticgroups.h"
#include "common/levels.h"
#include "common/mems.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/orders.h"
#include "common/px_lnklst.h"
#include "common/singlestep.h"
#include "common/units.h"
#include "solvers/denseblock.h"
#include "hybrid/hybrid.h"
#include "hybrid/impute.h"
#include "s1step/s1step.h"
#include "solvers/solvers.h"
#include "solvers/vectors.h"

namespace tvn {

// ------------------------------------------------------------ assembly

namespace {

bool hybrid_groups() { return geneticgroups.gengroups && !geneticgroups.ggphantoms && geneticgroups.krndggrp >= 1; }

// Inclusive count; the range 0 to -1 set for a model without groups gives 0, on which the
// functions below return early.
int32_t group_count() { return std::max(geneticgroups.kghg2 - geneticgroups.kghg1 + 1, 0); }

}  // namespace

// Runs twice: first with values false to fix the equation ranges, then with values true to
// allocate by those ranges.
void s5_groups_start(bool values) {
  auto& g = geneticgroups;
  if (!hybrid_groups()) {
    g.nghg1 = g.kghg1 = 0;
    g.nghg2 = g.kghg2 = -1;
    return;
  }
  const int32_t kg = g.krndggrp;
  if (!values) {
    g.nghg1 = mudmap.rn_start(kg) + 1;
    // With 10 equations before the effect, 4 levels and 2 coefficients, the groups take equations
    // 11 to 18.
    g.nghg2 = mudmap.rn_start(kg) + levels.rn_nlev(kg) * model.krfit(kg);
    g.kghg1 = orders.ieqnew(g.nghg1);
    g.kghg2 = orders.ieqnew(g.nghg2);
    screen() << ff("gen groups x rest 1", g.nghg1, g.nghg2, g.kghg1, g.kghg2, group_count()) << '\n';
    // the products take the group equations as one range below the
    // marker/animal effect, each in its own place
    bool in_place = g.kghg2 <= mems.kkmrk0;
    // Each equation is checked, not just the two ends, since a reordering inside the range would
    // also break the products. Later code relies on this and indexes the Q91 lists by nghg1 in one
    // place and kghg1 in another.
    for (int32_t e = g.nghg1; e <= g.nghg2 && in_place; ++e) in_place = orders.ieqnew(e) == e;
    if (!in_place) {
      errl(1, ff("Hybrid model: the genetic-group effect must come before the marker/animal effect"));
      errl(2, ff("... group equations", g.nghg1, g.nghg2, " marker/animal effect from equation", mems.kkmrk0 + 1));
      write_errlines(1, 2, true);
    }
  }
  q91_start(values);
  if (!values) return;
  // The arrays are indexed by equation number, from kghg1 to kghg2, not from 1.
  const Bounds b{g.kghg1, g.kghg2};
  auto& ss = singlestep;
  alloc_reported("GHG", group_count(), group_count(), [&] {
    g.ghg.clear();
    g.ghg.alloc_b(b, b);
  });
  alloc_reported("ZDIA3", group_count(), 0, [&] {
    ss.zdia3.clear();
    ss.zdia3.alloc_b(b);
  });
  alloc_reported("ZDIA3C", group_count(), 0, [&] {
    ss.zdia3c.clear();
    ss.zdia3c.alloc_b(b);
  });
  g.ghg.fill(0.0);
  ss.zdia3.fill(0.0);
  ss.zdia3c.fill(0.0);
}

void s5_groups_finish() {
  auto& g = geneticgroups;
  auto& ss = singlestep;
  const int32_t ng = group_count();
  if (ng < 1 || !g.ghg.allocated()) return;
  // the equations the constraints emptied keep no coefficient in the group
  // block or in Q91 either
  const Vec<logical>& zeroed = zeroed_equations();
  const int32_t g1 = g.kghg1, g2 = g.kghg2;
  // Without an allocated list of emptied equations the loop does not start. Equations above the
  // groups are not handled here.
  for (int32_t e = 1; zeroed.allocated() && e <= std::min<int64_t>(g2, zeroed.ubound()); ++e) {
    if (!zeroed(e)) continue;
    if (e >= g1) {
      // Only the upper triangle is cleared, with the smaller index as the row: for groups 11 to 13
      // and e = 12 these are (11,12), (12,12) and (12,13).
      for (int32_t j = g1; j <= g2; ++j) g.ghg(std::min(e, j), std::max(e, j)) = 0.0;
      if (g.qq91.allocated())
        for (int32_t i = 1; i < g1; ++i) g.qq91(i, e) = 0.0;
      if (g.qfirst.allocated())
        for (int64_t p = g.qfirst(e); p < g.qfirst(e + 1); ++p) g.q91zhz(p) = 0.0;
      // This list is held by rows, so a group's elements are spread over all rows below g1 and
      // must be searched for. Its column numbers count from 1 within the groups: g1 = 11 and e =
      // 12 give 2.
      if (g.qfirst2.allocated())
        for (int64_t p = 1; p < g.qfirst2(g1); ++p)
          if (g.qvcol2(p) == e - g1 + 1) g.q91zhz2(p) = 0.0;
      continue;
    }
    if (g.qq91.allocated())
      for (int32_t j = g1; j <= g2; ++j) g.qq91(e, j) = 0.0;
    // For an equation below the groups it is the reverse: the lists by group must be searched,
    // while the second list has the row as one range.
    if (g.qfirst.allocated())
      for (int32_t j = g1; j <= g2; ++j)
        for (int64_t p = g.qfirst(j); p < g.qfirst(j + 1); ++p)
          if (g.qvcol(p) == e) g.q91zhz(p) = 0.0;
    if (g.qfirst2.allocated())
      for (int64_t p = g.qfirst2(e); p < g.qfirst2(e + 1); ++p) g.q91zhz2(p) = 0.0;
  }
  // The diagonals are saved after the clearing, so an emptied equation carries zero in all three
  // places.
  for (int32_t j = g1; j <= g2; ++j) ss.zdia3(j) = ss.zdia3c(j) = g.ghg(j, j);
}

// Collects pointers into the global arrays; the result owns nothing and is valid only while those
// arrays stay allocated. Without groups it is returned as constructed.
hybrid_groups_t s5_run_groups() {
  auto& g = geneticgroups;
  auto& ss = singlestep;
  hybrid_groups_t G;
  const int32_t ng = group_count();
  if (ng < 1 || !g.ghg.allocated()) return G;
  G.g1 = g.kghg1;
  G.ng = ng;
  G.ghg = g.ghg.data();
  G.zdia3 = ss.zdia3.data();
  G.zdia3c = ss.zdia3c.data();
  G.block = mems.ghgblock;
  const int32_t rest = G.g1 - 1;
  // At or below this density, or with no equations before the groups, no separate Q91 is attached.
  if (g.prop91 <= g.q91lim2 || rest < 1) return G;
  if (g.qq91.allocated()) {
    G.form = g.prop91 > g.q91lim0 ? q91_form::dense : q91_form::dense_loop;
    G.q91 = g.qq91.data();
    return G;
  }
  // Transposed Q91: one row a group, with the row starts shifted so that row 0 is the first group.
  // The starts themselves stay 1-based.
  G.qt = {ng, rest, &g.qfirst(g.nghg1), g.qvcol.data(), g.q91zhz.data()};
  if (g.q91secnd && g.qfirst2.allocated()) {
    G.form = q91_form::rows_second;
    G.q = {rest, ng, g.qfirst2.data(), g.qvcol2.data(), g.q91zhz2.data()};
  } else {
    G.form = q91_form::rows;
  }
  return G;
}

// ------------------------------------------------------------ product

void s5_group_terms(const hybrid_groups_t& G, int which, int32_t kkfix, const double* x, double* y) {
  // Codes other than 0, 1 and 2 add nothing, so a marker chunk gets no group terms from here.
  if (G.ng < 1 || which < 0 || which > 2) return;
  const int32_t ng = G.ng, rest = G.g1 - 1;
  const double* xg = x + rest;
  double* yg = y + rest;
  // Code 1 stands for the indicator of the fixed effects, which is zero in the groups, so the
  // group block cannot contribute.
  if (which != 1) dense_block_product(G.g1, ng, G.ghg, G.zdia3, G.zdia3c, x, y);
  const double* Q = G.q91;
  const auto q = [&](int32_t i, int32_t j) { return Q[static_cast<size_t>(i) + static_cast<size_t>(j) * rest]; };
  switch (G.form) {
    case q91_form::stored:
      return;
    case q91_form::dense: {
      // Splits the rows of Q91 for the indicator sums: with rest = 5 and kkfix = 2, code 1 sums
      // rows 0 and 1, and code 2 rows 2 to 4. The clamp keeps both sums inside the matrix.
      const int32_t fix = std::clamp(kkfix, 0, rest);
      if (which == 0) {
        blas_one_thread one;
        const int m = rest, n = ng, inc = 1;
        const double one_ = 1.0;
        dgemv_("T", &m, &n, &one_, Q, &m, x, &inc, &one_, yg, &inc, 1);
        dgemv_("N", &m, &n, &one_, Q, &m, xg, &inc, &one_, y, &inc, 1);
      } else if (which == 1) {
        for (int32_t j = 0; j < ng; ++j) {
          double s = 0;
          for (int32_t i = 0; i < fix; ++i) s += q(i, j);
          yg[j] += s;
        }
      } else {
        // The indicator of the other effects is one in every group, so Q91 times it is simply the
        // row sum. These sums do not read x, unlike the forms below.
        for (int32_t i = 0; i < rest; ++i) {
          double s = 0;
          for (int32_t j = 0; j < ng; ++j) s += q(i, j);
          y[i] += s;
        }
        for (int32_t j = 0; j < ng; ++j) {
          double s = 0;
          for (int32_t i = fix; i < rest; ++i) s += q(i, j);
          yg[j] += s;
        }
      }
      return;
    }
    case q91_form::dense_loop: {
      // column by column: the update of the rows, then the column's sum
      blas_one_thread one;
      const int m = rest, inc = 1;
      // Both updates use a column while it is at hand. x and y must not overlap, or the daxpy
      // would change the values that the ddot reads.
      for (int32_t j = 0; j < ng; ++j) {
        const double* c = Q + static_cast<size_t>(j) * rest;
        daxpy_(&m, &xg[j], c, &inc, y, &inc);
        yg[j] += ddot_(&m, c, &inc, x, &inc);
      }
      return;
    }
    case q91_form::rows_second:
      csr_mult(G.qt, 1.0, x, 1.0, yg);
      csr_mult(G.q, 1.0, xg, 1.0, y);
      return;
    case q91_form::rows:
      csr_mult(G.qt, 1.0, x, 1.0, yg);
      // Without the list by rows, each group's elements are scattered into y. Different groups can
      // hit the same row, so the loop cannot simply be run in parallel.
      for (int32_t j = 0; j < ng; ++j) {
        const int64_t p0 = G.qt.start[j], p1 = G.qt.start[j + 1];
        vec::axpyi(p1 - p0, xg[j], G.qt.val + p0 - 1, G.qt.col + p0 - 1, y);
      }
      return;
  }
}

// ------------------------------------------------------------ preconditioner

void s5_group_precond(const hybrid_groups_t& G) {
  const int32_t m = G.ng;
  if (m < 1) return;
  double* a = G.ghg;
  // The diagonal is put back from zdia3 before the block is used, so s5_groups_finish must have
  // filled zdia3 first.
  for (int32_t i = 0; i < m; ++i) a[static_cast<size_t>(i) * m + i] = G.zdia3[i];
  if (G.block) {
    dense_block_factor(m, a, G.zdia3, G.zdia3c, "S3STEP");
    return;
  }
  // Copies the upper triangle, the one s5_groups_finish keeps up to date, into the lower: for m =
  // 3, i = 0 and j = 2, a[2] takes a[6].
  for (int32_t j = 0; j < m; ++j)
    for (int32_t i = 0; i < j; ++i) a[static_cast<size_t>(i) * m + j] = a[static_cast<size_t>(j) * m + i];
  for (int32_t i = 0; i < m; ++i) G.zdia3c[i] = G.zdia3[i];
}

// False means that z was not touched and the caller must treat the group equations in another way.
// A true result needs the factor made by s5_group_precond beforehand.
bool s5_group_solve(const hybrid_groups_t& G, const double* r, double* z) {
  if (G.ng < 1 || !G.block) return false;
  dense_block_solve(G.g1, G.ng, G.ghg, r, z, "S3STEP");
  return true;
}

}  // namespace tvn
