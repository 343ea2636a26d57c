// How far the APY assumption holds: the off-diagonal elements of the
// conditional matrix D = G_nn - G_nc G_cc^-1 G_cn of the non-core animals,
// which the APY inverse takes as zero.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/blasthreads.h"
#include "common/extlibs.h"
#include "common/fformat.h"
#include "common/hhinverse.h"
#include "common/labels.h"
#include "common/messages.h"
#include "common/singlestep.h"
#include "common/units.h"
#include "genomic/genomic.h"

namespace tvn {

namespace {

// Measures what is left among the animals after the first nc once the core animals are accounted
// for. nnz_noncore takes G with the core animals in rows 1 to nc, works on its own copies so that
// G stays unchanged, and builds the conditional matrix with LAPACK and BLAS. It then writes one
// listing line per non-core animal and reports counts, extremes and the mean diagonal.
constexpr int listing_unit = 117;
constexpr double zero_limit = 1e-8, upper = 0.1, lower = 0.01;

}  // namespace

void nnz_noncore(const Mat<double>& g) {
  const int nc = singlestep.nanim33, n = singlestep.nanim22;
  const int nn = std::max(n - nc, 0);
  if (g.extent(1) != n || g.extent(2) != n) stop_tag("nnz_noncore: G of another order");
  const double eps = hhinverse.hepsil;
  blas_one_thread one;

  // P = G_cc + eps I, inverted in its lower triangle and mirrored
  std::vector<double> p(static_cast<size_t>(nc) * nc);
  for (int j = 0; j < nc; ++j)
    for (int i = 0; i < nc; ++i) p[i + static_cast<size_t>(j) * nc] = g(i + 1, j + 1);
  for (int i = 0; i < nc; ++i) p[i + static_cast<size_t>(i) * nc] += eps;
  int info = 0;
  // LAPACK demands a leading dimension of at least 1, so an empty core skips the inversion.
  if (nc > 0) {
    dpotrf_("L", &nc, p.data(), &nc, &info, 1);
    if (info != 0) lapack_rank(info, 7, "examapy", 6, "DPOTRF", false);
    dpotri_("L", &nc, p.data(), &nc, &info, 1);
    if (info != 0) lapack_rank(info, 7, "examapy", 6, "DPOTRI", false);
    for (int j = 0; j < nc; ++j)
      for (int i = 0; i < j; ++i) p[i + static_cast<size_t>(j) * nc] = p[j + static_cast<size_t>(i) * nc];
  }

  // D = G_nn - B P B' with B = G_nc; W = B P, then D in place of W B'
  std::vector<double> d(static_cast<size_t>(nn) * nn);
  if (nn > 0) {
    std::vector<double> b(static_cast<size_t>(nn) * nc), w(b.size());
    for (int j = 0; j < nc; ++j)
      for (int i = 0; i < nn; ++i) b[i + static_cast<size_t>(j) * nn] = g(nc + 1 + i, j + 1);
    const double one1 = 1.0, zero = 0.0;
    // Without core animals d keeps its zeros and D becomes G_nn itself.
    if (nc > 0) {
      dsymm_("R", "L", &nn, &nc, &one1, p.data(), &nc, b.data(), &nn, &zero, w.data(), &nn, 1, 1);
      dgemm_("N", "T", &nn, &nn, &nc, &one1, w.data(), &nn, b.data(), &nn, &zero, d.data(), &nn, 1, 1);
    }
    for (int j = 0; j < nn; ++j)
      for (int i = 0; i < nn; ++i) {
        double& x = d[i + static_cast<size_t>(j) * nn];
        // Here x still holds the element of B P B'. With one core animal, G_cc = 1, G_nc = 0.5,
        // G_nn = 1 and eps = 0, D is 1 - 0.25 = 0.75.
        x = g(nc + 1 + i, nc + 1 + j) - x;
      }
    if (eps > 0)
      for (int i = 0; i < nn; ++i) d[i + static_cast<size_t>(i) * nn] += eps;
  }

  double dmin = 1e12, dmax = -1e12, dsum = 0;
  // The triangle outgrows 32 bits: 70000 non-core animals give about 2.45e9 elements.
  int64_t nz = 0, nabove = 0, nbelow = 0, nbetween = 0;
  unit_open(listing_unit, listing117_file, false);
  std::ostream& out = unit(listing_unit);
  for (int j = 1; j <= nn; ++j) {
    const double djj = d[(j - 1) + static_cast<size_t>(j - 1) * nn];
    out << ff(nc + j, g(nc + j, nc + j), djj) << '\n';
    dsum += djj;
    for (int i = 1; i <= j; ++i) {
      const double x = d[(i - 1) + static_cast<size_t>(j - 1) * nn];
      if (std::fabs(x) > zero_limit) ++nz;
      // The diagonal counts in nz but not in the extremes or classes, so the three classes add up
      // to nn(nn-1)/2.
      if (i == j) continue;
      dmin = std::min(dmin, x);
      dmax = std::max(dmax, x);
      // The limits belong to the lower class: exactly 0.1 counts as between, exactly 0.01 as
      // below.
      if (std::fabs(x) > upper) ++nabove;
      else if (std::fabs(x) <= lower) ++nbelow;
      else ++nbetween;
    }
  }
  unit_close(listing_unit);

  const std::string up = fmt_f(upper, 8, 3), lo = fmt_f(lower, 8, 3);
  errl(1, ff("Off-diagonal elements of G_non-core cond. on G_core"));
  errl(2, f2("No. of non-core genotyped animals   ", nn));
  errl(3, f2("No. of non-zero elements (triangle, incl.diag)", nz));
  errl(4, f2("No. of elements with absolute value >" + up, nabove));
  errl(5, f2("No. of elements with absolute value =<" + lo, nbelow));
  errl(6, f2("... remaining: > " + lo + " and <=" + up, nbetween));
  errl(7, f1("... minimum & maximum       ", dmin, dmax));
  errl(8, f1("... average diagonal element", nn > 0 ? dsum / nn : 0.0));
  errl(9, ff(n, nc, dsum));
  write_errlines(1, 9, false);
}

}  // namespace tvn
