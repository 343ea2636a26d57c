// Weighted design rows and the subject block: for record k the row of
// R^-1 W that belongs to it, and the products of that row with record k's
// own incidences accumulated into the block W'R^-1W of the subject, into the
// covariable block and into y'R^-1y.
#include "common/datavecs.h"
#include "common/ddvecs.h"
#include "common/geneticgroups.h"
#include "common/messages.h"
#include "common/mmequations.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/orders.h"
#include "common/residualvars.h"
#include "common/sparse.h"
#include "mme/mme.h"
#include "mme/mme_internal.h"

namespace tvn {

namespace {

// Record f with weight w into the row.
void add_bits2row(int32_t f, double w, Vec<double>& row, const ddvecs_t& dv, const datavecs_t& d) {
  // Two record numbers are in use: f for the observation, trait and incidences, r for the equation
  // numbers and covariables. The trait is that of f, which may differ from that of the record
  // whose row is built.
  const int32_t t = d.ynq(f), r = design_record(f), lim1 = numbers.lim1;
  // Position 0 carries the weighted observation, so every later product of the row with an
  // incidence yields its right-hand side along with the coefficients.
  row(0) += w * d.yvec(f);
  mme::add_covariables(t, r, w, row, d);
  const int32_t nfxx = numbers.nfxx(t);
  for (int32_t i = 1; i <= nfxx; ++i) {
    const int32_t p = d.ieqnr(i, r);
    // Records sharing an equation add up: weights 0.5 and -0.2 with unit incidences leave 0.3. An
    // equation number below 1 means there is none. These first nfxx incidences are not tested for
    // zero, the later ones are.
    if (p >= 1) row(lim1 + p) += dv.l1dd(i, f) ? w : w * dv.dd(i, f);
  }
  for (int32_t i = nfxx + 1; i <= numbers.neff(t); ++i) {
    const int32_t p = d.ieqnr(i, r);
    if (p < 1) continue;
    if (dv.l1dd(i, f)) row(lim1 + p) += w;
    else if (dv.lldd(i, f)) row(lim1 + p) += w * dv.dd(i, f);
  }
  group_columns(t, dv, d, [&](int32_t i, int32_t p) {
    if (dv.l1dd(i, f)) row(lim1 + p) += w;
    else if (dv.lldd(i, f)) row(lim1 + p) += w * dv.dd(i, f);
  });
}

}  // namespace

// n is the largest number of equations of a subject. With n = 10, maxngg1 = 3 and nq = 2, explicit
// groups raise the columns to 16, and lim1 = 4 then gives row positions 0 to 20.
void alloc_qhq(int32_t n, sparse_t& sp) {
  int64_t N = n;
  if (mme::explicit_groups()) N += static_cast<int64_t>(geneticgroups.maxngg1) * numbers.nq;
  const int64_t top = numbers.lim1 + N;
  alloc_or_stop("alloc qhq", [&] {
    sp.qhq.alloc_b(Bounds{0, top}, Bounds{1, N});
    sp.row.alloc_b(Bounds{0, top});
    sp.lrow.alloc_b(Bounds{0, top});
    // One entry for each position of a row, position 0 included, as a row may have no zero at all.
    sp.nzrow.alloc(std::max<int64_t>(top + 1, 0));
  });
  // Each allocation returns the block to collecting values, so a caller wanting the pattern alone
  // has to set the flag afterwards.
  sp.llqhq_only = false;
}

void get_row(int32_t k, int32_t t, Vec<double>& row, Vec<logical>& flags, const residualvars_t& rv,
             const ddvecs_t& dv, const datavecs_t& d) {
  // Clears no more than the largest subject can use. The bound is checked against row alone, so
  // flags must reach at least as far.
  const int64_t hi = std::min<int64_t>(numbers.lim1 + numbers.maxnrgg, row.ubound());
  for (int64_t m = 0; m <= hi; ++m) row(m) = 0.0;
  if (rv.res_identity) {
    if (geneticgroups.gengroups) tvn_notyet();
    // record k alone, unweighted
    const int32_t tk = d.ynq(k), r = design_record(k), lim1 = numbers.lim1;
    row(0) += d.yvec(k);
    mme::add_covariables(tk, r, 1.0, row, d);
    const int32_t nfxx = numbers.nfxx(tk);
    for (int32_t i = 1; i <= nfxx; ++i) {
      const int32_t p = d.ieqnr(i, r);
      // The incidence is read from dd without asking l1dd, so dd must hold the 1 of a unit
      // incidence too.
      if (p >= 1) row(lim1 + p) += dv.dd(i, k);
    }
    for (int32_t i = nfxx + 1; i <= numbers.neff(tk); ++i) {
      const int32_t p = d.ieqnr(i, r);
      if (p >= 1 && dv.lldd(i, k)) row(lim1 + p) += dv.dd(i, k);
    }
  } else if (rv.zigdiag) {
    // With a diagonal inverse no other record of the subject contributes.
    add_bits2row(k, zig_ii(dv, k), row, dv, d);
  } else if (dv.rblock) {
    block_column(dv, dv.zblk, k, [&](int32_t f, double w) { add_bits2row(f, w, row, dv, d); });
  } else {
    // Column k of the inverse serves as its row k, so zig must be stored in full and symmetric.
    // With rows (2, -1) and (-1, 2) and observations 3 and 4, record 1 gets row(0) = 2*3 - 4 = 2.
    for (int32_t f = 1; f <= d.nobs; ++f)
      if (dv.llzig(f, k)) add_bits2row(f, dv.zig(f, k), row, dv, d);
  }
  // Flags are set from the finished sums, so a position where the weighted contributions cancel
  // exactly counts as zero.
  for (int64_t m = 0; m <= hi; ++m) flags(m) = row(m) != 0.0;
}

namespace {

// row2qhq with its targets beyond the block: sp takes y'R^-1y and the
// right-hand sides of the covariables (none without sp), xhx the
// covariable block.
void row_into_block(int32_t k, int32_t t, const Vec<double>& row, const Vec<logical>& flags, sparse_t& blk,
                    const ddvecs_t& dv, const datavecs_t& d, sparse_t* sp, Mat<double>& xhx, ordered_adds* adds) {
  // t has to be the trait of record k, since it selects which covariables and effects of that
  // record are multiplied.
  const int32_t r = design_record(k), lim1 = numbers.lim1;
  // Targets outside the subject's block go through put, so that a caller can collect them in adds.
  // The block itself is written directly.
  const auto put = [adds](double& at, double v) {
    if (adds) adds->add(at, v);
    else at += v;
  };
  // Summed over the records this gives the quadratic form: rows with row(0) = 2 and 5 and
  // observations 3 and 4 add 6 + 20 = 26.
  if (sp && !(options.solvitonly || options.s1step || blk.llqhq_only))
    put(sp->dia(numbers.nsrow), row(0) * d.yvec(k));

  // the non-zero positions of the row among the subject's
  const int64_t hi = std::min<int64_t>(lim1 + d.nrgg, flags.ubound());
  int32_t nnz = 0;
  // The positions are stored in ascending order, on which the early exit in the covariable loop
  // depends.
  for (int64_t m = 0; m <= hi; ++m)
    if (flags(m)) blk.nzrow(++nnz) = static_cast<int32_t>(m);

  const int32_t cvm = mmequations.cv_minus;
  for (int32_t c = 1; c <= numbers.nfr(t); ++c) {
    const double x = d.xcov(c, r);
    if (x == 0.0) continue;
    const int32_t e = d.icov(c, r);
    const int32_t enew = sp && orders.ieqnew.allocated() ? orders.ieqnew(e) : 0;
    // The right-hand side is added before the test on dc, so it also reaches a covariable that
    // lies outside the covariable block.
    if (enew > 0) put(sp->xrhs(enew), row(0) * x);
    const int32_t dc = e - cvm;
    if (dc <= 0) continue;
    for (int32_t s = 1; s <= nnz; ++s) {
      const int32_t m = blk.nzrow(s);
      // Keeps one triangle of the covariable block: for dc = 3 and positions 0, 1, 3, 5 the
      // entries 1 and 3 are added, 0 is the right-hand side already done, and 5 ends the loop.
      if (m > dc) break;
      if (m >= 1) put(xhx(m, dc), row(m) * x);
    }
  }

  // column p of the block takes the row times the incidence v (the row
  // itself when the incidence is 1)
  const auto add_col = [&](int32_t p, bool one, double v) {
    // Columns are numbered without the lim1 offset that the rows carry: with lim1 = 4 the diagonal
    // element of equation 2 is qhq(6, 2). In pattern mode positions are marked and no value is
    // touched.
    if (blk.llqhq_only) {
      for (int32_t s = 1; s <= nnz; ++s) blk.llqhq(blk.nzrow(s), p) = true;
    } else if (one) {
      for (int32_t s = 1; s <= nnz; ++s) {
        const int32_t m = blk.nzrow(s);
        blk.qhq(m, p) += row(m);
      }
    } else {
      for (int32_t s = 1; s <= nnz; ++s) {
        const int32_t m = blk.nzrow(s);
        blk.qhq(m, p) += v * row(m);
      }
    }
  };
  // Here all effects are tested for a zero incidence, the first nfxx included, which saves a whole
  // column of additions each time.
  for (int32_t i = 1; i <= numbers.neff(t); ++i) {
    if (!dv.lldd(i, k)) continue;
    const int32_t p = d.ieqnr(i, r);
    if (p > 0) add_col(p, dv.l1dd(i, k), dv.dd(i, k));
  }

  group_columns(t, dv, d, [&](int32_t i, int32_t p) {
    if (dv.l1dd(i, k)) add_col(p, true, 1.0);
    else if (dv.lldd(i, k)) add_col(p, false, dv.dd(i, k));
  });
}

}  // namespace

void row2qhq(int32_t k, int32_t t, const Vec<double>& row, const Vec<logical>& flags, sparse_t& blk,
             const ddvecs_t& dv, const datavecs_t& d, sparse_t& sp, ordered_adds* adds) {
  row_into_block(k, t, row, flags, blk, dv, d, &sp, sp.xhx, adds);
}

void row2qhq(int32_t k, int32_t t, const Vec<double>& row, const Vec<logical>& flags, sparse_t& blk,
             const ddvecs_t& dv, const datavecs_t& d, Mat<double>& xhx, ordered_adds* adds) {
  // Without a sparse_t neither the quadratic form nor the covariables' right-hand sides are
  // accumulated, just the subject's block and xhx.
  row_into_block(k, t, row, flags, blk, dv, d, nullptr, xhx, adds);
}

void alloc_qhq(int32_t n) { alloc_qhq(n, sparse); }
void get_row(int32_t k, int32_t t, Vec<double>& row, Vec<logical>& flags, const residualvars_t& rv,
             const ddvecs_t& dv) {
  get_row(k, t, row, flags, rv, dv, datavecs);
}
void get_row(int32_t k, int32_t t, Vec<double>& row, Vec<logical>& flags) {
  get_row(k, t, row, flags, residualvars, ddvecs);
}
void row2qhq(int32_t k, int32_t t, const Vec<double>& row, const Vec<logical>& flags, sparse_t& sp,
             const ddvecs_t& dv) {
  // The same storage is both block and target here, and without adds every addition is made at
  // once.
  row2qhq(k, t, row, flags, sp, dv, datavecs, sp, nullptr);
}
void row2qhq(int32_t k, int32_t t, const Vec<double>& row, const Vec<logical>& flags) {
  row2qhq(k, t, row, flags, sparse, ddvecs);
}

}  // namespace tvn
