// Inversion through the eigen-decomposition: by LAPACK's dsyevr on the full
// storage ("EIG"), or by the Jacobi routine on the half-stored matrix with
// an eigenvalue floor ("FIG"); the eigenvalue file and the floored matrix.
#include <cmath>
#include <vector>

#include "common/blasthreads.h"
#include "common/densemme.h"
#include "common/eigen.h"
#include "common/eigendec_lapack.h"
#include "common/extlibs.h"
#include "common/iinversion.h"
#include "common/messages.h"
#include "common/packed.h"
#include "common/units.h"
#include "runmodes/inv_internal.h"
#include "runmodes/inverse_only.h"

namespace tvn {

using namespace inv;

namespace {

// Eigenvectors by rows: row i of V (n x n, columns the eigenvectors) holds
// element i of every eigenvector.
struct vrows_t {
  int32_t n = 0;
  std::vector<double> r;  // r[(i-1) n + (k-1)] = V(i, k)
  double at(int32_t i, int32_t k) const { return r[static_cast<size_t>(i - 1) * n + (k - 1)]; }
};

vrows_t by_rows(const Mat<double>& V, int32_t n) {
  vrows_t w;
  w.n = n;
  alloc_or_stop("alloc vv", [&] { w.r.assign(static_cast<size_t>(n) * n, 0.0); });
  for (int32_t k = 1; k <= n; ++k)
    for (int32_t i = 1; i <= n; ++i) w.r[static_cast<size_t>(i - 1) * n + (k - 1)] = V(i, k);
  return w;
}

// The half-stored matrix (upper triangle by rows) sum over k = 1..p of
// e(k) v_k v_k' into a. Every element is one sum in the order of k, formed
// by one thread: the result does not depend on the thread count.
void form_vev(const vrows_t& v, const Vec<double>& e, int32_t p, Vec<double>& a) {
  const int32_t n = v.n;
#pragma omp parallel
  {
    std::vector<double> w(static_cast<size_t>(std::max(p, 1)));
#pragma omp for schedule(dynamic, 8)
    for (int32_t i = 1; i <= n; ++i) {
      for (int32_t k = 1; k <= p; ++k) w[k - 1] = v.at(i, k) * e(k);
      const int64_t base = ihmii(i, n);
      for (int32_t j = i; j <= n; ++j) {
        const double* vj = &v.r[static_cast<size_t>(j - 1) * n];
        double s = 0;
        for (int32_t k = 0; k < p; ++k) s += w[k] * vj[k];
        a(base + (j - i)) = s;
      }
    }
  }
}

// Mode "FIG", a matrix short of full rank: eigenvalues below eigmin raised
// to it, the matrix rebuilt into dm.zdense and written to ".new".
void modify_matrix(densemme_t& dm, iinversion_t& inv, const vrows_t& v, const std::string& input,
                   int32_t n) {
  for (int32_t k = 1; k <= n; ++k) inv.eig(k) = std::max(inv.eig(k), inv.eigmin);
  form_vev(v, inv.eig, n, dm.zdense);
  const std::string name = inv_result_name(input, ".new");
  TextOut f(name);
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t j = i; j <= n; ++j) {
      const double x = dm.zdense(ihmssf(i, j, n));
      if (x != 0.0) f << element_line(i, j, x) << '\n';
    }
  f.close();
  std::vector<std::string> out;
  out.push_back(f2(" Eigen-decomposition of matrix of size ", n));
  out.push_back(f1(" Minimum specified for eigenvalues     ", inv.eigmin));
  out.push_back(f3("INVERSE: \"New\" matrix written out to file", dq(name)));
  print_lines(out);
}

}  // namespace

void write_eigz(iinversion_t& inv, const std::string& input, int32_t n, int32_t& rank,
                double& logdet, bool decreasing) {
  const Vec<double>& e = inv.eig;
  const double t = std::max(inv.eigmin, zero12);
  inv.sumeigz = 0;
  rank = 0;
  logdet = 0;
  for (int32_t k = 1; k <= n; ++k) {
    inv.sumeigz += e(k);
    if (e(k) >= t) {
      ++rank;
      logdet += std::log(e(k));
    }
    if (e(k) < -zero12) inv.negdef = true;
  }
  const double f = inv.negdef || inv.sumeigz == 0 ? 0.0 : 100.0 / inv.sumeigz;
  inv.eigtop = inv.eigbot = 0;
  if (n >= 1) {
    inv.eigtop = decreasing ? e(1) : e(n);
    inv.eigbot = decreasing ? e(n) : e(1);
  }
  TextOut out(inv_result_name(input, ".eigs"));
  double cum = 0;
  for (int32_t m = 1; m <= n; ++m) {
    const int32_t k = decreasing ? m : n + 1 - m;
    cum += e(k);
    if (inv.negdef)
      out << fformat("(i12,f22.8)", {k, e(k)}) << '\n';
    else
      out << fformat("(i12,f22.8,f10.2)", {k, e(k), f * cum}) << '\n';
  }
  out.close();
}

void lapack_eigen(densemme_t& dm, iinversion_t& inv, const std::string& input, int32_t n,
                  int32_t& rank, double& logdet) {
  if (!dm.zhzfull.allocated() || dm.zhzfull.extent(1) < n) {
    screen() << ff("lapack eigen dec requires full storage") << '\n';
    stop_tag("lapack eigen dec requires full storage");
  }
  Mat<double> v;
  alloc_or_stop("V22", [&] { v.alloc(n, n); });
  const int32_t ld = static_cast<int32_t>(std::max<int64_t>(dm.zhzfull.extent(1), 1));
  if (n >= 1) syevr_checked("INVERSE", true, n, dm.zhzfull.data(), ld, zero12, inv.eig.data(), v.data(), n);
  write_eigz(inv, input, n, rank, logdet, false);
  // the eigenvectors of the eigenvalues kept, scaled by 1/sqrt(eigenvalue);
  // the others zero
  std::vector<double> w(static_cast<size_t>(n), 0.0);
  size_t kept = 0;
  for (int32_t k = n; k >= 1; --k) {
    if (inv.eig(k) < zero12) {
      for (int32_t c = 1; c <= k; ++c)
        for (int32_t i = 1; i <= n; ++i) v(i, c) = 0.0;
      break;
    }
    w[kept++] = inv.eig(k);
    const double s = 1.0 / std::sqrt(inv.eig(k));
    for (int32_t i = 1; i <= n; ++i) v(i, k) *= s;
  }
  if (n >= 1) {
    const blas_one_thread one_thread;
    const double one = 1.0, zero = 0.0;
    const int nn = n, ldc = ld;
    dsyrk_("L", "N", &nn, &nn, &one, v.data(), &nn, &zero, dm.zhzfull.data(), &ldc, 1, 1);
  }
  for (int32_t j = 1; j <= n; ++j)
    for (int32_t i = j + 1; i <= n; ++i) dm.zhzfull(j, i) = dm.zhzfull(i, j);
  for (int32_t k = 1; k <= n; ++k) inv.eig(k) = w[static_cast<size_t>(k - 1)];
}

void eigen_inverse(densemme_t& dm, iinversion_t& inv, const std::string& input, int32_t n,
                   int32_t& rank, double& logdet) {
  alloc_or_stop("alloc eig", [&] { inv.eig.alloc(n); });
  if (inv.invmode == "EIG") {
    lapack_eigen(dm, inv, input, n, rank, logdet);
    return;
  }
  vrows_t v;
  {
    Mat<double> V;
    alloc_or_stop("alloc vv", [&] { V.alloc(n, n); });
    double es = 0;
    int32_t ineg = 0;
    // to working precision: the inverse of an ill-conditioned matrix needs
    // its small eigenvalues to their relative precision
    eigem(dm.zdense.data(), inv.eig.data(), zero12, inv.eigmin, es, n, V.data(), n, ineg, true);
    v = by_rows(V, n);
  }
  write_eigz(inv, input, n, rank, logdet, true);
  if (rank < n) modify_matrix(dm, inv, v, input, n);
  // only eigenvalues at or above the threshold of the rank are inverted:
  // the first p, the order being decreasing
  const double t = std::max(inv.eigmin, zero12);
  int32_t p = 0;
  for (int32_t k = 1; k <= n; ++k)
    if (inv.eig(k) >= t) {
      ++p;
      inv.eig(k) = 1.0 / inv.eig(k);
    }
  rank = p;
  form_vev(v, inv.eig, p, dm.zdense);
}

}  // namespace tvn
