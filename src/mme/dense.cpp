// Dense storage of the mixed model matrix and the dense build: one pass over
// the recoded data adds each subject's block, then the covariable block and
// the relationship part; the right-hand side stays in sparse.xrhs and
// y'R^-1y in sparse.dia(nsrow).
#include <algorithm>
#include <cmath>
#include <limits>

#include "common/datavecs.h"
#include "common/filenames.h"
#include "common/messages.h"
#include "common/mmequations.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/orders.h"
#include "common/packed.h"
#include "common/units.h"
#include "common/weightedanal.h"
#include "mme/mme.h"
#include "mme/mme_internal.h"
#include "recode/recode.h"

namespace tvn {

namespace {

// Largest order whose packed positions all fit 32 bits.
constexpr int32_t packed_limit = 65535;

// Position (i, j) of the half-stored or rectangular full packed layout in
// 64 bits, for orders beyond packed_limit.
int64_t wide_position(int32_t i, int32_t j, int64_t n, bool rfp) {
  // Only the unordered pair matters, so (i, j) and (j, i) give the same position. The 64-bit r and
  // c keep the products below from overflowing.
  const int64_t r = std::min(i, j), c = std::max(i, j);
  // Rows of the upper triangle follow one another, each one element shorter than the last. For n =
  // 4, row 1 takes positions 1 to 4, (2,2) is 5 and (2,3) is 4 + 3 - 1 = 6.
  if (!rfp) return (r - 1) * n + c - r * (r - 1) / 2;
  const int64_t k = n / 2;
  // Rows up to k + 1 are stored in stretches of n, and the triangle of the later rows fills the
  // gaps these leave. For n = 5, k = 2: (2,2) is 7 and (3,3) is 13, while (4,4) takes the free
  // position 6 and (4,5) takes 11.
  if (n % 2 != 0) return r <= k + 1 ? (r - 1) * n + c : (c - k - 1) * n + (r - k - 1);
  // An even order uses stretches of n + 1, shifted by one. For n = 4, k = 2: (1,1) is 2 and (2,2)
  // is 8, while (3,3) takes position 1 and (3,4) takes 6.
  return r <= k ? (r - 1) * (n + 1) + c + 1 : (c - k - 1) * (n + 1) + (r - k);
}

[[noreturn]] void address_error(int32_t i, int32_t j, int32_t n, const std::string& how) {
  errl(1, ff("Routine \"IJDENSE\": Error in working out matrix address"));
  errl(2, ff(" No. of rows =", n));
  errl(3, ff(" ", how, " row", i, " col", j));
  write_errlines(1, 3, false);
  stoptavrin();
}

}  // namespace

int32_t cov_eqnew(int32_t i) { return orders.ieqnew(mmequations.cv_minus + i); }

// "direct" and "dpptrf" share the half-stored layout, "dpftrf" has the rectangular full packed
// one. The same how_factor must hold from build to factorisation, because it alone decides where
// an element lies.
int32_t ijdense(int32_t i, int32_t j, int32_t n, const densemme_t& dm) {
  const std::string& how = dm.how_factor;
  const bool half = how == "direct" || how == "dpptrf";
  if (!half && how != "dpftrf") {
    errl(1, ff("Routine \"IJDENSE\": wrong value of \"how_factor\" ", how));
    write_errlines(1, 1, true);
  }
  // Order 65535 needs 65535 * 65536 / 2 = 2147450880 positions, just below the 32-bit maximum of
  // 2147483647; order 65536 would need 2147516416. Beyond the limit only an element whose own
  // position does not fit stops the run.
  if (n <= packed_limit) return half ? ihmssf(i, j, n) : ijfprf(i, j, n);
  const int64_t p = wide_position(i, j, n, !half);
  if (p > std::numeric_limits<int32_t>::max()) address_error(i, j, n, how);
  return static_cast<int32_t>(p);
}

// Equation number 0 stands for an equation that is not in the system and reads as zero. In full
// storage the lower triangle is read, whatever the order of i and j.
double get4_densemme(int32_t i, int32_t j, int32_t n, const densemme_t& dm) {
  if (i == 0 || j == 0) return 0.0;
  if (dm.dense_pack) return dm.zdense(ijdense(i, j, n, dm));
  return dm.zhzfull(std::max(i, j), std::min(i, j));
}

// There is no test for index 0 here, unlike in get4_densemme, so callers must drop such equations
// first, as qhq2dense and xhx2dense do.
void add_densemme(int32_t i, int32_t j, double v, int32_t n, densemme_t& dm) {
  if (dm.dense_pack) dm.zdense(ijdense(i, j, n, dm)) += v;
  else dm.zhzfull(std::max(i, j), std::min(i, j)) += v;
}

void init_densemme(int32_t k, densemme_t& dm, sparse_t& sp) {
  if (dm.dense_pack) {
    dm.zdense.fill(0.0);
  } else if (k < 1) {
    dm.zhzfull.fill(0.0);
  } else {
    // With k of 1 or more only the lower triangle and the diagonal are cleared, so whatever the
    // strict upper triangle holds survives. Packed storage has no spare triangle and is cleared
    // whole for any k.
    const int64_t n = dm.zhzfull.extent(1);
    for (int64_t j = 1; j <= n; ++j)
      for (int64_t i = j; i <= n; ++i) dm.zhzfull(i, j) = 0.0;
  }
  sp.xrhs.fill(0.0);
  if (numbers.lim1 >= 1) sp.xhx.fill(0.0);
}

// Row 0 of the subject block holds right-hand sides, rows 1 to lim1 the covariables, and the rows
// after them the subject's own equations, whose numbers in the whole system are in jvec.
void qhq2dense(bool lower, densemme_t& dm, sparse_t& sp) {
  const auto& d = datavecs;
  const int32_t lim1 = numbers.lim1, n = numbers.nsrow;
  for (int32_t i = 1; i <= d.nrgg; ++i) {
    const int32_t e = d.jvec(i);
    if (e <= 0) continue;
    // This comes before the test for coupling elements, so a column without any still delivers its
    // right-hand side.
    sp.xrhs(e) += sp.qhq(0, i);
    // every coupling row, those of genetic-group equations included
    bool any = false;
    for (int32_t m = 1; m <= lim1 + d.nrgg && !any; ++m) any = sp.qhq(m, i) != 0.0;
    if (!any) continue;
    for (int32_t j = 1; j <= lim1; ++j) {
      const double x = sp.qhq(j, i);
      if (x == 0.0) continue;
      const int32_t g = cov_eqnew(j);
      if (g > 0) add_densemme(e, g, x, n, dm);
    }
    for (int32_t k = 1; k <= d.nrgg; ++k) {
      const double x = sp.qhq(lim1 + k, i);
      if (x == 0.0) continue;
      const int32_t g = d.jvec(k);
      // Each pair of equations turns up twice in the block, and add_densemme sends both to one
      // element. With lower set, equations 7 and 4 are added in the column of 7 and skipped in
      // that of 4; without it the element would receive both. Covariable rows need no such test,
      // as they meet each equation from one side only.
      if (g > 0 && (!lower || g <= e)) add_densemme(e, g, x, n, dm);
    }
  }
}

// Reads the upper triangle of xhx and maps both indices through cov_eqnew, leaving out covariables
// without an equation. Off-diagonals no larger than numbers.zero are dropped, but a diagonal
// element is added whatever its size.
void xhx2dense(int32_t n, densemme_t& dm, const sparse_t& sp) {
  const int32_t nsrow = numbers.nsrow;
  for (int32_t i = 1; i <= n; ++i) {
    const int32_t c = cov_eqnew(i);
    if (c <= 0) continue;
    for (int32_t j = 1; j < i; ++j) {
      const double x = sp.xhx(j, i);
      if (std::fabs(x) <= numbers.zero) continue;
      const int32_t l = cov_eqnew(j);
      if (l > 0) add_densemme(c, l, x, nsrow, dm);
    }
    add_densemme(c, c, sp.xhx(i, i), nsrow, dm);
  }
}

void build_dense(bool& invalid, densemme_t& dm, sparse_t& sp, randomvars_t& gv,
                 residualvars_t& rv, ddvecs_t& dv, const relsources_t& src) {
  invalid = false;
  const int32_t type = model.anal_type;
  if (type < 1 || type > 4) stop_tag("error mmm_data");
  const int32_t nsrow = numbers.nsrow;
  alloc_qhq(numbers.maxnrgg, sp);
  setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil3);
  init_densemme(0, dm, sp);
  weightedanal.detwts = 0.0;
  // row2qhq adds y'R^-1y into the last element of the diagonal
  if (!sp.dia.allocated() || sp.dia.ubound() < nsrow) alloc_or_stop("alloc dia", [&] { sp.dia.alloc(nsrow); });
  sp.dia.fill(0.0);

  const bool rreg = type >= 3;
  if (rreg) {
    mme::clear_rreg_traces(rv);
    // get_row_rreg clears and flags the row up to this bound, so it has to be set before the pass
    // starts.
    numbers.ndimrow = static_cast<int32_t>(sp.row.ubound());
  } else {
    if (options.details) screen() << ff("start mmm_dense_muv") << '\n';
    dvec_combs_muv(options.principal, dv, gv, rv);
  }
  auto scatter = [&] {
    qhq2dense(true, dm, sp);
    return true;
  };
  mme::subject_pass(rreg, 0, sp, gv, rv, dv, invalid, scatter);
  // xhx gathers sums over all subjects, so it is moved once, after the pass; moving it per subject
  // would add the running sums again and again.
  if (!invalid) xhx2dense(numbers.lim1, dm, sp);
  // The block and the data units are released before the test of invalid, so both ways out free
  // them. After an invalid pass dm holds no usable matrix.
  mme::release_block(sp);
  deall_recdata(52, 53);
  if (invalid) return;

  // This copy must be taken before mmm_dense_peds adds the relationship part to the matrix. The
  // diagonal needs a vector of its own because both triangles share it.
  if (options.pxem && !options.principal) {
    // the data part alone: right-hand side, diagonal and strict upper triangle
    if (sp.fdia.allocated()) {
      if (sp.xrhs.allocated()) sp.fdia = sp.xrhs;
      else sp.fdia.clear();
    }
    if (dm.dense_pack) stop_tag("dense MME: packed storage");  // never chosen
    if (!dm.zhzdia.allocated() || dm.zhzdia.ubound() < nsrow) dm.zhzdia.alloc(nsrow);
    for (int32_t i = 1; i <= nsrow; ++i) dm.zhzdia(i) = dm.zhzfull(i, i);
    for (int32_t j = 1; j <= nsrow; ++j)
      for (int32_t i = j + 1; i <= nsrow; ++i) dm.zhzfull(j, i) = dm.zhzfull(i, j);
  }
  mmm_dense_peds(dm, nsrow, gv, src);
}

int32_t ijdense(int32_t i, int32_t j, int32_t n) { return ijdense(i, j, n, densemme); }
double get4_densemme(int32_t i, int32_t j, int32_t n) { return get4_densemme(i, j, n, densemme); }
void init_densemme(int32_t k) { init_densemme(k, densemme, sparse); }
void qhq2dense(bool lower) { qhq2dense(lower, densemme, sparse); }
void xhx2dense(int32_t n) { xhx2dense(n, densemme, sparse); }
void build_dense(bool& invalid) {
  build_dense(invalid, densemme, sparse, randomvars, residualvars, ddvecs, analysis_relsources());
}

}  // namespace tvn
