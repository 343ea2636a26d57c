// Design rows of the current subject: the incidence values of every effect
// of each observation, and the inverse residual covariance matrix among its
// observations. Sized and positioned by dpositions, filled by the assembly.
#pragma once

#include <cstdint>

#include "common/logical.h"
#include "common/tvn_array.h"

namespace tvn {

struct ddvecs_t {
  Mat<double> dd;      // (rows, mobs): design row of each observation
  Mat<double> d1vec;   // (rows, mobs): a second set of design rows
  Mat<logical> lldd;   // (rows, mobs): dd not 0
  Mat<logical> l1dd;   // (rows, mobs): dd exactly 1
  // (n, n), n the records of the largest subject so far (size_zig):
  Mat<double> zig;     // inverse residual covariances
  Mat<logical> llzig;  // zig not 0
  Mat<double> rdrr;    // random regression only
  Mat<int32_t> kkst;   // (mrand [+1], nq): positions of trait t before random effect j
  // ---- incidence values of every trait combination (multivariate analyses)
  Array<double, 3> dd_all;     // (meff, mobs, ncombi)
  Array<logical, 3> lldd_all;  // dd_all not 0
  Array<logical, 3> l1dd_all;  // dd_all exactly 1
  Array<double, 3> d1_all;     // (meff, mobs, ncombi): derivatives of dd_all (reduced rank)
  Array<logical, 3> ld1vec;    // d1_all not 0
  Mat<double> rdnow;   // (mobs, mobs): R^-1 dR/dtheta of the current subject
  // ---- scratch of the record kernels, sized by numbers.mobs on first use
  Vec<double> rhalf;   // (mobs(mobs+1)/2): R of a subject, half-stored, then its inverse
  Mat<double> ww1;     // (mobs, mobs): derivative pattern and products
  Mat<double> ww2;     // (mobs, mobs)
  Vec<int32_t> nrec;   // (nq): records per trait of the subject
  // Leading blocks that may hold non-zeros, so that a subject clears only
  // what an earlier one wrote: records of zig/llzig, of rdnow, of rdrr, and
  // record columns of dd/lldd/l1dd/d1vec. -1: not known, clear the whole array
  // (code that writes these arrays outside the record kernels sets -1).
  int32_t nzig = -1;
  int32_t nrd = -1;
  int32_t nrdrr = -1;
  int32_t ndd = -1;
  // ---- an analysis whose R is diagonal among the records of every subject
  // (one trait, or several with a diagonal residual matrix or without
  // covariances between their records, "RPTCOV ZEROALL"; no covariances
  // among repeated records; set by dpositions):
  // R^-1 of the current subject, its derivative and R^-1 dR/dtheta are held
  // by their diagonals, residualvars_t::zigdiag is set for every subject, and
  // no array grows with the square of a subject's records (zig, llzig,
  // rdnow, ww1 and ww2 are not used; rhalf holds one value per record)
  bool rdiag = false;
  Vec<double> zdia;   // (n): diagonal of zig
  Vec<double> rddia;  // (n): diagonal of rdnow
  // ---- an analysis whose R is block diagonal among the records of every
  // subject, one block per set of aligned records (several traits with
  // covariances, "RPTCOV ALIGNED"; no random regression, no covariances
  // among repeated records; set by dpositions): R^-1 of the current subject,
  // its derivative and R^-1 dR/dtheta are held by their blocks, column by
  // column, and no array grows with the square of a subject's records (zig,
  // llzig, rdnow, ww1 and ww2 are not used; rhalf holds one value per record)
  bool rblock = false;
  Vec<int32_t> zlen;   // (n): records in the block of record i
  Mat<int32_t> zrow;   // (nq, n): those records, in record order
  Mat<double> zblk;    // (nq, n): zig(zrow(s, i), i)
  Mat<double> rdblk;   // (nq, n): rdnow(zrow(s, i), i)
};

extern ddvecs_t ddvecs;

// Position of record f among the records of the block of record i (0: not
// in it); R^-1 held by its blocks.
inline int32_t block_slot(const ddvecs_t& dv, int64_t f, int64_t i) {
  for (int32_t s = 1; s <= dv.zlen(i); ++s)
    if (dv.zrow(s, i) == f) return s;
  return 0;
}
// put(f, m(s, i)) for every record f = zrow(s, i) of the block of record i,
// in record order, m one of zblk and rdblk; the elements 0 passed over.
template <class F>
inline void block_column(const ddvecs_t& dv, const Mat<double>& m, int64_t i, F&& put) {
  for (int32_t s = 1; s <= dv.zlen(i); ++s) {
    const double v = m(s, i);
    if (v != 0.0) put(dv.zrow(s, i), v);
  }
}

// Element (f, i) of zig, wherever it is held.
inline double zig_at(const ddvecs_t& dv, int64_t f, int64_t i) {
  if (dv.rdiag) return f == i ? dv.zdia(i) : 0.0;
  if (dv.rblock) {
    const int32_t s = block_slot(dv, f, i);
    return s > 0 ? dv.zblk(s, i) : 0.0;
  }
  return dv.zig(f, i);
}
// Diagonal element i of zig and of rdnow, wherever it is held.
inline double zig_ii(const ddvecs_t& dv, int64_t i) { return dv.rdiag ? dv.zdia(i) : zig_at(dv, i, i); }
inline double rdnow_ii(const ddvecs_t& dv, int64_t i) {
  if (dv.rdiag) return dv.rddia(i);
  if (dv.rblock) {
    const int32_t s = block_slot(dv, i, i);
    return s > 0 ? dv.rdblk(s, i) : 0.0;
  }
  return dv.rdnow(i, i);
}

}  // namespace tvn
