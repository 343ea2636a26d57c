// The dense path of the invert-only run: the matrix in full, packed or
// rectangular full packed storage, its inverse by LAPACK's Cholesky
// routines, by pivoting on the largest diagonal or through the
// eigen-decomposition, and the result files.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/blasthreads.h"
#include "common/densemme.h"
#include "common/eigen.h"
#include "common/extlibs.h"
#include "common/filenames.h"
#include "common/iinversion.h"
#include "common/messages.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/packed.h"
#include "common/units.h"
#include "likelihood/likelihood.h"
#include "runmodes/inv_internal.h"
#include "runmodes/inverse_only.h"

namespace tvn {

using namespace inv;

namespace {

// A position not given in the file: a NaN of a payload that no number read
// from a text can have, so that a position given twice is seen.
constexpr uint64_t unset_bits = 0x7ff4deadbeef0001ULL;
bool is_unset(double v) { return std::bit_cast<uint64_t>(v) == unset_bits; }

void clear_unset(double* a, int64_t size) {
  for (int64_t k = 0; k < size; ++k)
    if (is_unset(a[k])) a[k] = 0.0;
}

bool full_storage(const std::string& how) { return how == "dpotrf" || how == "dsyevr"; }

// Element (i, j) of the matrix in the storage of how.
double element(const densemme_t& dm, int32_t i, int32_t j, int32_t n) {
  if (full_storage(dm.how_factor)) return dm.zhzfull(std::max(i, j), std::min(i, j));
  if (dm.how_factor == "dpftrf") return dm.zdense(ijfprf(i, j, n));
  return dm.zdense(ihmssf(i, j, n));
}

// The 1-norm of the symmetric matrix in the storage of how.
double one_norm(const densemme_t& dm, int32_t n) {
  double top = 0;
  for (int32_t j = 1; j <= n; ++j) {
    double s = 0;
    for (int32_t i = 1; i <= n; ++i) s += std::fabs(element(dm, i, j, n));
    top = std::max(top, s);
  }
  return top;
}

// The reciprocal condition number of the matrix of 1-norm anorm from its
// Cholesky factor in the storage of how, as LAPACK's condition routines
// estimate it: the 1-norm of the inverse by Higham's estimator over solves.
double rcond_estimate(const densemme_t& dm, int32_t n, double anorm) {
  if (n < 1 || !(anorm > 0)) return 0;
  const std::string& how = dm.how_factor;
  std::vector<double> v(static_cast<size_t>(n)), x(static_cast<size_t>(n));
  std::vector<int> isgn(static_cast<size_t>(n));
  int isave[3] = {0, 0, 0};
  int kase = 0, info = 0;
  const int nn = n, one = 1;
  double est = 0;
  const blas_one_thread one_thread;
  for (;;) {
    dlacn2_(&nn, v.data(), x.data(), isgn.data(), &est, &kase, isave);
    if (kase == 0) break;
    // the inverse is symmetric: its transpose solve is the same
    if (how == "dpotrf") dpotrs_("L", &nn, &one, dm.zhzfull.data(), &nn, x.data(), &nn, &info, 1);
    else if (how == "dpptrf") dpptrs_("L", &nn, &one, dm.zdense.data(), x.data(), &nn, &info, 1);
    else dpftrs_("N", "L", &nn, &one, dm.zdense.data(), x.data(), &nn, &info, 1, 1);
  }
  return est > 0 ? 1.0 / (est * anorm) : 0;
}

}  // namespace

void get_fmatrix(densemme_t& dm, MatrixLines& in, int32_t n, double fudge) {
  const double unset = std::bit_cast<double>(unset_bits);
  matelem_t e;
  if (full_storage(dm.how_factor)) {
    alloc_or_stop("MATRIX", [&] { dm.zhzfull.alloc(n, n); });
    dm.zhzfull.fill(unset);
    while (in.next(e, true)) {
      const int32_t r = std::max(e.i, e.j), c = std::min(e.i, e.j);
      if (!is_unset(dm.zhzfull(r, c))) in.repeated_in_row(r);
      dm.zhzfull(r, c) = dm.zhzfull(c, r) = e.v;
    }
    clear_unset(dm.zhzfull.data(), dm.zhzfull.size());
    if (fudge > 0)
      for (int32_t i = 1; i <= n; ++i) dm.zhzfull(i, i) += fudge;
    return;
  }
  const int64_t s = int64_t{n} * (int64_t{n} + 1) / 2;
  if (s > 2147483647) {
    i4limit(n, s);
    stoptavrin();
  }
  alloc_or_stop("MATRIX", [&] { dm.zdense.alloc(s); });
  dm.zdense.fill(unset);
  const bool rfp = dm.how_factor == "dpftrf";
  while (in.next(e, true)) {
    const int32_t p = rfp ? ijfprf(e.i, e.j, n) : ihmssf(e.i, e.j, n);
    if (p < 1 || p > s) {
      errl(1, ff("Routine \"IJDENSE\": Error in working out matrix address"));
      errl(2, ff(" No. of rows =", n));
      errl(3, ff(dm.how_factor, " row", e.i, " col", e.j));
      write_errlines(1, 3, true);
    }
    if (!is_unset(dm.zdense(p))) in.repeated_in_row(std::max(e.i, e.j));
    dm.zdense(p) = e.v;
  }
  clear_unset(dm.zdense.data(), dm.zdense.size());
  if (fudge > 0)
    for (int32_t i = 1; i <= n; ++i) dm.zdense(rfp ? ijfprf(i, i, n) : ihmii(i, n)) += fudge;
}

void lapack_inverse(densemme_t& dm, int32_t n, int32_t& rank, double& logdet) {
  rank = n;
  logdet = 0;
  if (n < 1) return;
  const std::string& how = dm.how_factor;
  int info = 0;
  const int nn = n;
  // the matrix's diagonal, for the test of the factor's pivots; a failed
  // factorisation is said with the row of its pivot before LAPACK's report
  std::vector<double> d(static_cast<size_t>(n)), l(static_cast<size_t>(n));
  for (int32_t i = 1; i <= n; ++i) d[static_cast<size_t>(i - 1)] = element(dm, i, i, n);
  const std::string& input = filenames.invinfile;
  const auto failed = [&](const char* routine) {
    if (info > 0) not_pd_lines(input, info, n);
    lapack_rank(info, 6, "FACTOR", 6, routine, false);
  };
  const auto check = [&] {
    for (int32_t i = 1; i <= n; ++i) l[static_cast<size_t>(i - 1)] = element(dm, i, i, n);
    check_pivots(input, n, l, d);
  };
  // a factor that is found need not be of use: the condition of the
  // matrix, estimated before the factor is inverted, tells
  const double anorm = one_norm(dm, n);
  iinversion.rcond = -1;
  if (how == "dpotrf") {
    double* a = dm.zhzfull.data();
    // the tiled team factorisation and the inverse in one thread: the same
    // inverse for any thread count
    info = front::dense_cholesky(nn, a, nn);
    if (info != 0) failed("DPOTRF");
    check();
    for (int32_t i = 1; i <= n; ++i) logdet += std::log(dm.zhzfull(i, i));
    iinversion.rcond = rcond_estimate(dm, n, anorm);
    const blas_one_thread one_thread;
    dpotri_("L", &nn, a, &nn, &info, 1);
    if (info != 0) lapack_rank(info, 6, "INVERT", 6, "DPOTRI", false);
    for (int32_t j = 1; j <= n; ++j)
      for (int32_t i = j + 1; i <= n; ++i) dm.zhzfull(j, i) = dm.zhzfull(i, j);
  } else if (how == "dpptrf") {
    const blas_one_thread one_thread;
    dpptrf_("L", &nn, dm.zdense.data(), &info, 1);
    if (info != 0) failed("DPPTRF");
    check();
    for (int32_t i = 1; i <= n; ++i) logdet += std::log(dm.zdense(ihmii(i, n)));
    iinversion.rcond = rcond_estimate(dm, n, anorm);
    dpptri_("L", &nn, dm.zdense.data(), &info, 1);
    if (info != 0) lapack_rank(info, 6, "INVERT", 6, "DPPTRI", false);
  } else if (how == "dpftrf") {
    const blas_one_thread one_thread;
    dpftrf_("N", "L", &nn, dm.zdense.data(), &info, 1, 1);
    if (info != 0) failed("DPFTRF");
    check();
    for (int32_t i = 1; i <= n; ++i) logdet += std::log(dm.zdense(ijfprf(i, i, n)));
    iinversion.rcond = rcond_estimate(dm, n, anorm);
    dpftri_("N", "L", &nn, dm.zdense.data(), &info, 1, 1);
    if (info != 0) lapack_rank(info, 6, "INVERT", 6, "DPFTRI", false);
  } else {
    stop_tag("lapack_inverse: storage");
  }
  logdet *= 2;
}

void write_fmatrix(const densemme_t& dm, const iinversion_t& inv, const std::string& input,
                   int32_t n, int32_t rank, double logdet) {
  const std::string ninv = inv_result_name(input, ".inv"), ndia = inv_result_name(input, ".diainv"),
                    ndet = inv_result_name(input, ".det");
  std::vector<std::string> out;
  TextOut finv(ninv), fdia(ndia), fdet(ndet);
  out.push_back(f3("Output file: Inverse of full matrix", dq(ninv)));
  out.push_back(f3("Output file: Diagonal elements of inverse", dq(ndia)));
  out.push_back(f3("Output file: Log determinant of input matrix", dq(ndet)));
  const bool eigen = inv.invmode == "EIG" || inv.invmode == "FIG";
  if (eigen) {
    out.push_back(f3("Output file: Eigenvalues of input matrix", dq(inv_result_name(input, ".eigs"))));
    if (inv.negdef) {
      out.push_back(f0("Input matrix not positive definite - negative eigenvalues"));
      out.push_back(f0("have been set to operational zero to calculate inverse/determinant"));
    }
  }
  int64_t count = 0;
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t j = i; j <= n; ++j) {
      const double v = element(dm, i, j, n);
      if (j == i) fdia << element_line(i, v) << '\n';
      if (std::abs(v) >= zero12) {
        finv << element_line(i, j, v) << '\n';
        ++count;
      }
    }
  finv.close();
  fdia.close();
  // singular to working precision: the inverse and its log determinant are
  // made of roundings, said on the screen, in the log and beside the value
  const bool singular = inv.rcond >= 0 && inv.rcond < static_cast<double>(n) * std::numeric_limits<double>::epsilon();
  const std::string why = ff("WARNING: matrix numerically singular - reciprocal condition number", inv.rcond,
                             " (LAPACK estimate) below", static_cast<double>(n) * std::numeric_limits<double>::epsilon(),
                             " = order x machine precision");
  const std::string then = ff("... its inverse, rank and log determinant are not to be trusted");
  fdet << det_line(logdet, input) << '\n';
  if (singular) fdet << why << '\n' << then << '\n';
  fdet.close();
  out.push_back(f2("No. of non-zero elements ", count));
  out.push_back(f2("Rank of matrix found     ", rank));
  out.push_back(f1("Operational zero used    ", zero12));
  out.push_back(f1("Log determinant of input matrix ", logdet));
  if (inv.rcond >= 0) out.push_back(f1("Reciprocal condition number (estimate) ", inv.rcond));
  if (singular) {
    out.push_back(why);
    out.push_back(then);
  }
  if (options.fudge_diags) out.push_back(f1("   Fudge factor added to diagonals ", numbers.fudge_factor));
  if (eigen) {
    out.push_back(f1("Largest eigenvalue", inv.eigtop));
    if (n >= 1 && inv.eig.size() >= n && inv.eig(n) > zero12) {
      out.push_back(f1("Smallest eigenvalue", inv.eigbot));
      // with eigenvalues set to the floor the smallest eigenvalue of the
      // input may be negative: no condition number then
      if (inv.eigbot > 0) out.push_back(f1("Condition number", inv.eigtop / inv.eigbot));
    }
  }
  print_lines(out);
}

void full_inverse(int32_t n, int64_t elements) {
  MatrixLines lines(in_unit(1), iinversion.header, n);
  densemme_t& dm = densemme;
  get_fmatrix(dm, lines, n, options.fudge_diags ? numbers.fudge_factor : 0.0);
  in_unit_close(1);
  int32_t rank = 0;
  double logdet = 0;
  const std::string& mode = iinversion.invmode;
  if (mode == "LAP") {
    lapack_inverse(dm, n, rank, logdet);
  } else if (mode == "DJV") {
    djvxhf(dm.zdense.data(), logdet, zero12, rank, n, true);
  } else if (mode == "EIG" || mode == "FIG") {
    eigen_inverse(dm, iinversion, filenames.invinfile, n, rank, logdet);
  } else {
    stop_tag("full_inverse: mode");
  }
  write_fmatrix(dm, iinversion, filenames.invinfile, n, rank, logdet);
}

}  // namespace tvn
