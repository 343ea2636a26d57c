// Storage of the mixed model matrix: dense (the full-rank submatrix in a full
// square array) or sparse (the value arrays of the compressed factor storage
// fixed by the symbolic factorisation, and the order of the dense trailing
// block of the factor).
#include <algorithm>
#include <string>

#include "common/densemme.h"
#include "common/fformat.h"
#include "common/freefmt.h"
#include "common/messages.h"
#include "common/mmequations.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/orders.h"
#include "common/pxempc.h"
#include "common/residualvars.h"
#include "common/snp_analyses.h"
#include "common/solutions.h"
#include "common/sparse.h"
#include "common/units.h"
#include "likelihood/allocs.h"
#include "likelihood/likelihood.h"
#include "ordering/ordering.h"

namespace tvn {

using likealloc::ext;
using likealloc::range;
using likealloc::reported;
using likealloc::tagged;

namespace {

// Numbers the equations kept (not zeroed out, not in skip[0..nskip-1]) in
// their order into orders.jeq; returns their count.
int32_t number_kept(const int32_t* skip, int32_t nskip) {
  const int32_t neqns = mmequations.neqns;
  if (!orders.jeq.allocated()) tagged(orders.jeq, "alloc jeq", ext(neqns));
  orders.jeq.fill(0);
  numbers.nsrow = 0;
  // Flags by equation number, with index 0 unused. Numbers outside 1..neqns in either list are
  // ignored, and an equation in both lists is dropped once.
  std::vector<char> out(static_cast<size_t>(neqns) + 1, 0);
  for (int32_t k = 1; k <= mmequations.nzero; ++k) {
    const int32_t e = mmequations.ieqzero(k);
    if (e >= 1 && e <= neqns) out[e] = 1;
  }
  for (int32_t k = 0; k < nskip; ++k)
    if (skip[k] >= 1 && skip[k] <= neqns) out[skip[k]] = 1;
  int32_t count = 0;
  // A dropped equation keeps 0 in jeq. With 6 equations of which 2 and 5 are dropped, jeq becomes
  // 1, 0, 2, 3, 0, 4 and the count is 4.
  for (int32_t i = 1; i <= neqns; ++i) {
    if (out[i]) continue;
    orders.jeq(i) = ++count;
    numbers.nsrow = count;
  }
  if (options.verbose) screen() << ff("No. of equations in full rank submatrix =", count) << '\n';
  return count;
}

void alloc_solutions(int32_t n) {
  // Both arrays start at element 0, which back_solve requires of solns and dense_factor writes to.
  reported(solutions.solns, "SOLNS", false, range(0, n));
  reported(solutions.solsave, "SOLSAVE", false, range(0, n));
}

}  // namespace

// Puts the equations of the SNP covariables behind all others: they are collected in qtlskip, left
// out of the first numbering, then numbered last.
void set_jeq4snap() {
  const int32_t nq = numbers.nq;
  auto& sn = snp_analyses;
  const int32_t cap = 29 * nq;
  tagged(sn.qtlskip, "alloc qtl", ext(cap));
  screen() << ff("No. of SNP covariables =", sn.nqtl) << '\n';
  sn.nskip = 0;
  for (int32_t i = 1; i <= sn.nqtl; ++i)
    for (int32_t j = 1; j <= nq; ++j) {
      const int32_t t = sn.qtleff(j, i);
      // cv_start is the position before the first equation of the covariable, as e0 is raised
      // before it is used: a start of 40 with orders 1 to 2 gives equations 41 and 42.
      int32_t e0 = mudmap.cv_start(t, j);
      for (int32_t o = model.nreg0(t, j); o <= model.nreg(t, j); ++o) {
        // Tested before the count is raised, so qtlskip is never written beyond its 29 places per
        // trait.
        if (sn.nskip == cap) {
          errl(1, ff("***** ERROR : SNP covariables with more equations than room for"));
          errl(2, ff("      equations per trait =", 29, " traits =", nq));
          write_errlines(1, 2, true);
        }
        ++sn.nskip;
        ++e0;
        sn.qtlskip(sn.nskip) = e0;
        screen() << ff("QTLSKIP", sn.nskip, "eq no", e0) << '\n';
      }
    }
  const int32_t kept = number_kept(sn.qtlskip.data(), sn.nskip);
  sn.nsrow1 = kept;
  sn.mskip = sn.nskip;
  // Must follow number_kept, which clears jeq. With 100 equations kept and 3 skipped, these get
  // 101 to 103; nsrow1 is then 100 and nsrow2 is 103.
  for (int32_t s = 1; s <= sn.nskip; ++s) orders.jeq(sn.qtlskip(s)) = kept + s;
  if (sn.nskip > 0) numbers.nsrow = kept + sn.nskip;
  sn.nsrow2 = kept + sn.nskip;
}

// Turns jeq into a pair of inverse maps: jeq = 1, 0, 2 gives ieqnew = 1, 0, 2 and ieqold = 1, 3,
// 0. Zero means no counterpart, so users of either map have to test for it.
void set_ieqnew0(int32_t n) {
  tagged(orders.ieqnew, "alloc ieq", ext(n));
  tagged(orders.ieqold, "alloc ieq", ext(n));
  orders.ieqnew.fill(0);
  orders.ieqold.fill(0);
  for (int32_t i = 1; i <= n; ++i) {
    const int32_t j = orders.jeq(i);
    if (j > 0) {
      orders.ieqnew(i) = j;
      orders.ieqold(j) = i;
    }
  }
}

void setupdense_storage() {
  const int32_t n = numbers.nsrow;
  pxempc.nsrow2 = n;
  densemme.how_factor = "dpotrf";
  reported(densemme.zhzfull, "ZHZFULL", true, ext(n), ext(n));
  reported(densemme.zhzdia, "ZHZDIA", true, ext(n));
  densemme.nrhs = 1;
  reported(sparse.xrhs, "XRHS", true, ext(n));
  if (numbers.lim1 > 0) reported(sparse.xhx, "XHX", false, ext(numbers.lim1), ext(numbers.lim1));
  alloc_solutions(n);
  residualvars.detres.fill(0.0);
  // When only solving, the standard errors are switched off and neither dia nor solerrs is set up
  // here.
  if (options.solvitonly) {
    solutions.solserrors = false;
    return;
  }
  // A single element with index n: calc_logl reads only dia(n) in dense storage.
  tagged(sparse.dia, "alloc den dia", range(n, n));
  sparse.dia.fill(0.0);
  solutions.solserrors = true;
  reported(solutions.solerrs, "SOLERRS", false, ext(n));
  solutions.solerrs.fill(0.0);
}

// Dense storage counts one full square: 8,000,000 bytes for n = 1000. Sparse storage counts two
// sets of diagonal and off-diagonal values, one set of 4-byte subscripts and two arrays of n+1
// 8-byte entries: n = 1000, maxlnz = 10000 and maxsub = 4000 give 176000 + 16000 + 16016 = 208016.
// The sums are in 64 bits, as 8n² soon exceeds 32.
int64_t factor_inverse_bytes(const factor_t& f, int32_t n, bool dense) {
  const int64_t m = std::max<int64_t>(n, 0);
  if (dense) return 8 * m * m;
  return 2 * 8 * (m + std::max<int64_t>(f.maxlnz, 0)) + 4 * std::max<int64_t>(f.maxsub, 0) + 2 * 8 * (m + 1);
}

namespace {
// Bytes in MB below a GB, else in GB.
std::string in_mb_or_gb(int64_t bytes) {
  const double mb = static_cast<double>(bytes) / (1024.0 * 1024.0);
  return mb < 1024 ? fformat("(f9.1,a)", {mb, " MB"}) : fformat("(f9.2,a)", {mb / 1024, " GB"});
}
}  // namespace

void report_factor_memory() {
  const int64_t bytes = factor_inverse_bytes(sparse, numbers.nsrow, options.dense_mme);
  errl(1, fformat("(1x,a,t52,'=',a,a,a,a)", {"Memory of the factor and its inverse", in_mb_or_gb(bytes), " of",
                                              in_mb_or_gb(available_memory()), " available"}));
  write_errlines(1, 1, false);
}

// The numbering comes first, since set_ieqnew0 reads jeq and the arrays are sized by the nsrow it
// sets.
void setupdense() {
  if (options.snipit) {
    set_jeq4snap();
  } else {
    snp_analyses.nskip = 0;
    number_kept(nullptr, 0);
  }
  set_ieqnew0(mmequations.neqns);
  new_eqnnos();
  setupdense_storage();
  report_factor_memory();
}

// Goes back from column n-1 to the first column filled less than denseprop per cent below its
// diagonal; the columns after it form the block. With n = 10, columns 7 to 9 full, column 6
// holding 2 of 4 elements and a limit of 80, b is 6 and the block has order 4, or 3 if maxdense is
// 3. If no column falls short the block is the whole matrix, up to maxdense.
int32_t dense_tail(int32_t n, const factor_t& f, double denseprop, int32_t maxdense) {
  int32_t b = 0;
  if (n >= 2)
    for (int32_t k = n - 1; k >= 1; --k) {
      const double w = n - k;
      const double fill = 100.0 * static_cast<double>(f.ixvec1(k + 1) - f.ixvec1(k)) / w;
      if (fill < denseprop) {
        b = k;
        break;
      }
    }
  return std::min({n - b, maxdense, n});
}

// Needs the results of the symbolic factorisation: maxlnz sizes the values and ixvec1 gives the
// column counts for dense_tail.
void setup4mmm() {
  const int32_t n = numbers.nsrow;
  auto& s = sparse;
  reported(s.xspars, "XSPARS", true, ext(s.maxlnz));
  screen() << ff("MAXLNZ", s.maxlnz) << '\n';
  if (!s.xhx.allocated()) reported(s.xhx, "XHX", true, ext(numbers.lim1), ext(numbers.lim1));
  reported(s.dia, "DIA", false, ext(n));
  if (!s.xrhs.allocated()) reported(s.xrhs, "XRHS", false, ext(n));
  reported(solutions.rhs, "RHS", false, ext(n));
  alloc_solutions(n);
  if (options.emalgorithm || options.bluponly || options.supernode2) {
    reported(solutions.solerrs, "SOLERRS", false, ext(n));
    solutions.solserrors = true;
    solutions.solerrs.fill(0.0);
  } else {
    solutions.solserrors = false;
  }
  // Lets supernodes be tried afresh; sparse_factor sets the flag when they fail and would
  // otherwise stay with columns.
  s.nodes_failed = false;
  // the relationship blocks of every build come from plans kept on the pattern
  s.keep_plans = true;
  if (options.supernode) {
    count_nodes(s, n);
    if (s.denseprop > 0) s.mmdense = s.inode(1) - s.inode(2);
    report_factor_memory();
    return;
  }
  if (s.denseprop > 0) {
    s.mmdense = dense_tail(n, s, s.denseprop, s.maxdense);
    screen() << ff("mm =", s.mmdense, s.denseprop, "% full") << '\n';
    // A trailing block of order below 10 is dropped and the factor treated as sparse throughout.
    if (s.mmdense < 10) s.mmdense = 0;
  } else {
    s.mmdense = 0;
  }
  errl(1, "don't use supernodes");
  write_errlines(1, 1, false);
  report_factor_memory();
}

// The failure flag lives in the factor itself, so one failure switches all later points to
// factorisation by columns until setup4mmm clears it.
bool use_supernodes(const factor_t& f) { return options.supernode && !f.nodes_failed; }

}  // namespace tvn
