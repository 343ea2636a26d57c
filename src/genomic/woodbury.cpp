// The inverse of G by the Woodbury identity, without forming G: only the
// inner matrix of the order of the markers is factorised. The epsilon form
// inverts (beta/d) M M' + epsilon I; the blended form
// (1 - lambda) A22 + lambda (beta/d) M M' + lambda alpha J from A22-inverse,
// optionally keeping only the leading eigenvectors of the inner matrix,
// whose decomposition is kept in files for later runs on the same matrix.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/blasthreads.h"
#include "common/eigendec_lapack.h"
#include "common/extlibs.h"
#include "common/freeread.h"
#include "common/hhinverse.h"
#include "common/levels.h"
#include "common/mems.h"
#include "common/messages.h"
#include "common/named_alloc.h"
#include "common/numbers.h"
#include "common/pedigreelist.h"
#include "common/recfile.h"
#include "common/singlestep.h"
#include "common/units.h"
#include "common/wholefile.h"
#include "genomic/genomic.h"

namespace tvn {

namespace {

// The label of LAPACK failure reports: "invrt_xg22: " and the name, 20 wide.
std::string wood_label(int namelen, std::string_view name) {
  // A negative length counts as 0, since the cast to size_t would otherwise turn it into a huge
  // one. A length beyond the name takes the whole name.
  const std::string nm(name.substr(0, static_cast<size_t>(std::max(namelen, 0))));
  return rtrim(padto("invrt_xg22: " + nm, 20));
}

void lapack_stop(int info, const std::string& label, const char* routine) {
  if (info != 0) lapack_rank(info, static_cast<int>(label.size()), label, 6, routine, false);
}

// The lower triangle of x (order n) in column order: what the eigen-files
// of the inner matrix are made from.
uint64_t lower_digest(const Mat<double>& x, int64_t n) {
  // Column j adds n - j values from its diagonal down, so order 3 adds 3, 2 and 1. What stands
  // above the diagonal has no influence on the fingerprint.
  Digest64 d;
  const double* a = x.data();
  for (int64_t j = 0; j < n; ++j) d.add(a + j + j * n, static_cast<size_t>(n - j) * sizeof(double));
  return d.value();
}

// ------------------------------------------------------------ checks

void g22wood_checks() {
  const hhinverse_t& h = hhinverse;
  const int32_t n = singlestep.nanim22, p = mems.nsnp;
  // This is advice only and the run goes on: the inner matrix has the order p, so factorising it
  // saves work only while p is below n.
  if (p >= n) {
    errl(1, "No advantage for inversion using Woodbury formula");
    errl(2, ff("   Number of genotyped animals =", n));
    errl(3, ff("   Number of markers           =", p));
    write_errlines(1, 3, false);
  }
  if (h.g22_out) {
    errl(1, "Woodbury inverse: G is not calculated & cannot be written out");
    write_errlines(1, 1, false);
  }
  // With lambda 1 and neither alpha nor haa, G is a multiple of M M' alone, whose rank cannot
  // exceed the number of markers. Epsilon then has to supply the missing rank, and the formula
  // also divides by it.
  if (h.hepsil <= 0 && h.hlambda == 1 && h.halpha == 0 && h.haa == 0) {
    errl(1, ff("Invert GRM using Woodbury formula: need epsilon > 0", h.hepsil, h.hlambda, h.halpha, h.haa));
    write_errlines(1, 1, true);
  }
  if (h.hlambda == 0) {
    errl(1, ff("Invert GRM using Woodbury formula: need lambda > 0", h.hlambda));
    write_errlines(1, 1, true);
  }
  if (h.haa == 0 && h.hbeta == 1 && h.halpha > 0 && h.hlambda < 1 && h.wood_eigpc > 0) {
    errl(1, "Trial: woodbury for lambda < 1 and alpha > 0");
    write_errlines(1, 1, false);
  }
  // The eigenvalue route exists only in woodbury_a22, which needs lambda below 1; the epsilon form
  // would not look at wood_eigpc.
  if (h.hlambda == 1 && h.wood_eigpc > 0) {
    errl(1, ff("Reduced rank inversion using Woodbury formula", h.hlambda, h.wood_eigpc));
    errl(2, "->  option only implemented for lambda < 1");
    write_errlines(1, 2, true);
  }
}

// ------------------------------------------------------------ epsilon form

// G^-1 = (1/eps) I - T T', T = sqrt(c/eps) M (L')^-1, L L' = eps I + c M'M.
void woodbury_epsil(Mat<double>& q, const std::string& label, double& logdet) {
  // For M = (1, 1)', c = 1 and epsilon = 1 the inner matrix is 1 + 2 = 3 and T = M/sqrt(3). The
  // result I - T T' has 2/3 on the diagonal and -1/3 beside it, which is the inverse of G with 2
  // on the diagonal and 1 beside it.
  hhinverse_t& h = hhinverse;
  Mat<double>& m = mems.xmm2;
  const int64_t n = singlestep.nanim22, p = mems.nsnp;
  // ss_denom serves as a factor here because g22inv_wood has turned the divisor into its
  // reciprocal after centring.
  const double c = h.hbeta * h.ss_denom, eps = h.hepsil;
  syrk_tiled(true, p, n, c, m.data(), n, q.data(), p);
  for (int64_t i = 1; i <= p; ++i) q(i, i) += eps;
  {
    blas_one_thread one;
    const int pp = static_cast<int>(p);
    int info = 0;
    dpotrf_("L", &pp, q.data(), &pp, &info, 1);
    lapack_stop(info, label, "DPOTRF");
  }
  double s = 0;
  for (int64_t i = 1; i <= p; ++i) {
    const double d = q(i, i);
    // Written as a negated comparison so that a NaN on the diagonal stops the run too.
    if (!(d > numbers.zero)) {
      screen() << label << " g22 log det" << '\n';
      stoptavrin();
    }
    s += std::log(d);
  }
  // The determinant of G is epsilon^(n - p) times that of the inner matrix, whose logarithm is
  // twice the sum s over the factor's diagonal. In the case n = 2, p = 1, epsilon = 1 with inner
  // matrix 3 this gives log 3.
  logdet = 2 * s + static_cast<double>(n - p) * std::log(eps);
  // The solve overwrites the marker matrix with T, so from here on mems.xmm2 no longer holds
  // genotypes. The factor in q has no further use and its memory is released before G-inverse is
  // allocated.
  trsm_rows_tiled(n, p, std::sqrt(c / eps), q.data(), p, m.data(), n);
  q.clear();
  if (h.tmatrix_out) {
    RecWriter w(tmatrix_file, RecWriter::Mode::whole);
    // One record per marker, each with the n values of a column of T.
    for (int64_t j = 1; j <= p; ++j)
      w.put(std::span<const double>(m.data() + (j - 1) * n, static_cast<size_t>(n)));
    w.close();
  }
  alloc_g22(true);
  syrk_tiled(false, n, p, -1.0, m.data(), n, h.g22.data(), n);
  m.clear();
  // The diagonal term of the identity completes 1/epsilon I - T T'.
  for (int64_t i = 1; i <= n; ++i) h.g22(i, i) += 1.0 / eps;
}

// ------------------------------------------------------------ blended form

void woodbury_a22(Mat<double>& x, Mat<double>& q, const std::string& label) {
  // The target is the inverse of B_alpha^-1 + M~ M~', which is B_alpha - B_alpha M~ (I + M~'
  // B_alpha M~)^-1 M~' B_alpha. The steps build B_alpha in h.g22, then a factor F whose product F
  // F' is the subtracted term. x is only read. The marker matrix is scaled in place and then
  // released, so a caller that needs markers afterwards must set them up again.
  hhinverse_t& h = hhinverse;
  Mat<double>& m = mems.xmm2;
  const int64_t n = singlestep.nanim22, p = mems.nsnp;
  const double lambda = h.hlambda, alpha = h.halpha;
  screen() << ff("start wood_a22", lambda) << '\n';
  // Lambda 1 would divide by zero in f below.
  if (lambda == 1) stop_tag("lamb=1");
  if (x.extent(1) != n || x.extent(2) != n) stop_tag("woodbury_a22: A22-inverse of another order");
  // A matrix left from a problem of another order is dropped before the allocation, since the
  // loops below address it with stride n.
  if (h.g22.allocated() && (h.g22.extent(1) != n || h.g22.extent(2) != n)) h.g22.clear();
  alloc_g22(true);
  Mat<double>& b = h.g22;
  // B = X/(1 - lambda), both triangles from the lower one of X
  const double f = 1.0 / (1.0 - lambda);
  const double* xa = x.data();
  double* ba = b.data();
#pragma omp parallel for schedule(static)
  // Each pair (i, j) with i >= j belongs to one j only, so no two threads write the same element
  // although both triangles are filled.
  for (int64_t j = 0; j < n; ++j)
    for (int64_t i = j; i < n; ++i) ba[i + j * n] = ba[j + i * n] = f * xa[i + j * n];
  // B_alpha = (B^-1 + lambda alpha 11')^-1 by Sherman-Morrison
  // a negative alpha only when it is kept (keep_alpha): it is then folded in too
  if (alpha > 0 || (alpha < 0 && h.keep_alpha)) {
    std::vector<double> r(static_cast<size_t>(n));
#pragma omp parallel for schedule(static)
    for (int64_t j = 0; j < n; ++j) {
      double t = 0;
      // B is symmetric, so the sum of column j is also element j of B1, and walking down columns
      // follows the storage order.
      for (int64_t i = 0; i < n; ++i) t += ba[i + j * n];
      r[static_cast<size_t>(j)] = t;
    }
    double s = 0;
    // The sum over r is done outside the parallel loop, so it does not vary with the number of
    // threads.
    for (const double v : r) s += v;
    const double den = lambda * alpha * s + 1;
    // The update divides by den, and a positive alpha cannot make it fail for a positive definite
    // B. With lambda 0.5, alpha -0.5 and 1'B1 = 5 it is 1 - 1.25 = -0.25, and the run stops. The
    // negated test also catches a NaN.
    if (!(den > 0)) {
      errl(1, ff("Woodbury inverse: lambda*alpha*J makes the blended A22 part not positive definite"));
      errl(2, ff("... alpha =", alpha, " lambda =", lambda, " 1 + lambda*alpha*(1'B1) =", den));
      write_errlines(1, 2, true);
    }
    const double c1 = lambda * alpha / den;
#pragma omp parallel for schedule(static)
    for (int64_t j = 0; j < n; ++j)
      for (int64_t i = j; i < n; ++i)
        ba[i + j * n] = ba[j + i * n] =
            ba[i + j * n] - c1 * r[static_cast<size_t>(i)] * r[static_cast<size_t>(j)];
  }
  // M~ = sqrt(beta lambda / d) M; SSM = B_alpha M~; Q = M~' SSM
  Mat<double> ssm;
  alloc_named(ssm, "SSM", n, p);
  // The square root puts half of the factor into each side, so that M~ M~' carries the whole beta
  // lambda / d.
  const double sc = std::sqrt(h.hbeta * lambda * h.ss_denom);
  double* ma = m.data();
  const int64_t np = n * p;
#pragma omp parallel for schedule(static)
  for (int64_t k = 0; k < np; ++k) ma[k] *= sc;
  gemm_tiled(false, false, n, p, n, 1.0, ba, n, ma, n, 0.0, ssm.data(), n);
  // ssm already contains B_alpha, so the inner product needs just one more multiplication by M~'.
  gemm_tiled(true, false, p, p, n, 1.0, ma, n, ssm.data(), n, 0.0, q.data(), p);
  m.clear();
  Mat<double> w;  // the factor F
  int64_t width = p;
  if (h.wood_eigpc > 0) {
    // eigdec_mpm replaces q by scaled eigenvectors and leaves the leading ones in its last
    // columns. With p = 5 and 2 kept, the product below therefore starts at offset 3 * 5, the
    // fourth column.
    int32_t kept = 0;
    eigdec_mpm(q, static_cast<int32_t>(p), kept, 7, "woodeig");
    width = kept;
    // At least one column is allocated even when no eigenvalue was kept. The subtraction is then
    // skipped and the result stays B_alpha.
    alloc_named(w, "SSMQ", n, std::max<int64_t>(width, 1));
    gemm_tiled(false, false, n, width, p, 1.0, ssm.data(), n, q.data() + (p - width) * p, p, 0.0, w.data(), n);
    q.clear();
    ssm.clear();
  } else {
    // Adding the identity gives the full inner matrix I + Q = L L'. Solving with L from the right
    // turns SSM into F = SSM (L')^-1. The eigenvalue branch leaves the 1 out because eigdec_mpm
    // puts it into its scaling.
    for (int64_t i = 1; i <= p; ++i) q(i, i) += 1.0;
    {
      blas_one_thread one;
      const int pp = static_cast<int>(p);
      int info = 0;
      dpotrf_("L", &pp, q.data(), &pp, &info, 1);
      lapack_stop(info, label, "DPOTRF");
    }
    trsm_rows_tiled(n, p, 1.0, q.data(), p, ssm.data(), n);
    q.clear();
    w = std::move(ssm);
  }
  // The trailing 1.0 keeps B_alpha in the target, so F F' is subtracted from it instead of
  // replacing it.
  if (width > 0) syrk_tiled(false, n, width, -1.0, w.data(), n, ba, n, 1.0);
  w.clear();
  screen() << ff("wood_a22", h.wood_eigpc, " direct_inv", true) << '\n';
}

// Supplies the A22-inverse in one of two ways, by inverting a stored A22 in place for "COLLEAU" or
// by aa22inv_indirect otherwise, and passes it to woodbury_a22. a22_content and a22inv_set record
// what the matrices hold, so an inverse that is already there is used again and not inverted
// twice.
void woodbury_lambda(Mat<double>& q, const std::string& label) {
  hhinverse_t& h = hhinverse;
  if (h.how_a22 == "COLLEAU") {
    if (h.a22_content == "A22") {
      // Alpha is settled while h.a22 still holds A22 itself, because the next call overwrites it
      // with the inverse.
      if (h.halpha < 0) calc_halpha();
      invrt_x22(h.a22, 3, "a22", h.deta22);
      if (h.a22inv_out) write_x22(h.a22, 6, "a22inv", h.binfile_a22inv, h.nnz2, h.ff_a22inv);
      h.a22_content = "INV";
    } else if (h.a22_content != "INV") {
      screen() << "a22 not set up" << '\n';
      stoptavrin();
    }
    woodbury_a22(h.a22, q, label);
    // When only the G-inverse is wanted the A22-inverse is released, and the tag is changed with
    // it so that no later call takes the empty matrix for an inverse.
    if (h.grm_only) {
      h.a22.clear();
      h.a22_content = "XXX";
    }
    return;
  }
  if (h.halpha < 0) {
    // The matrix made by calc_a22 is dropped at once: here the call serves only what it leaves
    // besides the matrix, ahead of calc_halpha.
    if (h.a22bar == 0 && h.a22_content == "XXX") {
      calc_a22(pedigreelist.nmfou);
      h.a22.clear();
    }
    calc_halpha();
  }
  if (!h.a22inv_set) {
    // This sets the level count of every random effect to the pedigree size, a change that
    // outlasts this call.
    levels.rn_nlev.fill(numbers.nanim);
    aa22inv_indirect();
    if (h.a22inv_out) {
      int64_t nnz = 0;
      write_x22(h.a22inv, 6, "a22inv", h.binfile_a22inv, nnz, h.ff_a22inv);
    }
  }
  woodbury_a22(h.a22inv, q, label);
  if (h.grm_only) {
    h.a22inv.clear();
    h.a22inv_set = false;
  }
}

// ------------------------------------------------------------ eigen-files

// The eigenvalues (e, m) and eigenvectors (v, m x m) of the inner matrix
// of fingerprint fp, when the files hold a decomposition of it.
void read_woodeig(int32_t m, uint64_t fp, Vec<double>& e, Mat<double>& v, bool& evals, bool& evecs) {
  // Both flags stay false until their file has been read in full. After an early return e or v may
  // be partly filled, which does no harm because eigdec_mpm then computes both anew.
  evals = evecs = false;
  const int32_t n = singlestep.nanim22;
  LineReader in;
  if (std::filesystem::exists(wood_evals_file) && in.open(wood_evals_file) == 0) {
    std::string line;
    int32_t n0 = 0, m0 = 0;
    int64_t f0 = 0;
    bool ok = in.next(line);
    if (ok) {
      FreeReader r(line);
      // The fingerprint was written as a signed number; casting it back restores the same bits.
      // Order, marker count and fingerprint must all agree, otherwise the file belongs to another
      // matrix.
      ok = r.next(n0) == ReadStatus::ok && r.next(m0) == ReadStatus::ok && r.next(f0) == ReadStatus::ok &&
           n0 == n && m0 == m && static_cast<uint64_t>(f0) == fp;
    }
    int32_t k = 0;
    // Values may be spread over lines in any way: for m = 3 a line with two numbers and a line
    // with one are accepted. A line that ends in anything but its proper end before m values are
    // found rejects the file.
    while (ok && k < m && in.next(line)) {
      FreeReader r(line);
      double x = 0;
      ReadStatus st;
      while (k < m && (st = r.next(x)) == ReadStatus::ok) e(++k) = x;
      if (k < m && st != ReadStatus::end) ok = false;
    }
    in.close();
    if (ok && k == m) {
      evals = true;
      screen() << ff("Success: read e-values", m, n) << '\n';
    }
  }
  if (!evals || !std::filesystem::exists(wood_evecs_file)) return;
  try {
    RecReader r;
    r.set_tolerant(true);
    r.open(wood_evecs_file);
    // The header record holds two 4-byte integers and the 8-byte fingerprint, 16 bytes together.
    if (!r.next() || r.left() != 16) return;
    const int32_t n0 = r.get<int32_t>(), m0 = r.get<int32_t>();
    const auto f0 = static_cast<uint64_t>(r.get<int64_t>());
    if (n0 != n || m0 != m || f0 != fp) return;
    for (int32_t j = 1; j <= m; ++j) {
      if (!r.next() || r.left() != static_cast<size_t>(m) * sizeof(double)) return;
      r.get(v.data() + static_cast<int64_t>(j - 1) * m, static_cast<size_t>(m));
    }
    evecs = true;
    screen() << ff("Success: read e-vecs", m, n) << '\n';
  } catch (const RecDamage&) {
    evecs = false;
  }
}

void write_woodeig(int32_t m, uint64_t fp, const Vec<double>& e, const Mat<double>& v) {
  const int32_t n = singlestep.nanim22;
  {
    TextOut out(wood_evals_file, OutMode::whole);
    std::ostream& o = out;
    o << ff(n, m, static_cast<int64_t>(fp)) << '\n';
    for (int32_t k = 1; k <= m; ++k) o << ff(e(k)) << '\n';
    out.close();
  }
  RecWriter w(wood_evecs_file, RecWriter::Mode::whole);
  w.put(n, m, static_cast<int64_t>(fp));
  for (int32_t j = 1; j <= m; ++j)
    w.put(std::span<const double>(v.data() + static_cast<int64_t>(j - 1) * m, static_cast<size_t>(m)));
  w.close();
  screen() << ff("Woodbury: eigendecomp written to file", n, m) << '\n';
}

// LAPACK's dsyevr returns the eigenvalues in ascending order, so the leading ones are at the end.
// It also destroys the triangle it works on, so x cannot be used as the inner matrix afterwards.
void get_mpmeig(Mat<double>& x, int32_t m, std::string_view name, Vec<double>& e, Mat<double>& v) {
  screen() << "begin dsyevr" << '\n';
  syevr_checked("eigdec_mpm", true, m, x.data(), m, 1e-12, e.data(), v.data(), m);
  screen() << "end dsyevr" << '\n';
  const double tol = numbers.tolzer;
  // The inner product M~' B M~ has no negative eigenvalues for a positive definite B, so small
  // negative ones come from rounding. They are set to 0, and those below -1e-12 are reported
  // first.
  for (int32_t k = m; k >= 1; --k) {
    if (std::fabs(e(k)) <= tol) {
      e(k) = 0;
    } else if (e(k) < -1e-12) {
      screen() << ff("invalid eigenvalues ? ", k, e(k)) << '\n';
      e(k) = 0;
    }
  }
  errorlines.errmsg = "end eigendecomp. " + std::string(name);
  timing(true);
}

}  // namespace

// On return q is the number of eigenvalues used, and the last q columns of x hold their
// eigenvectors, scaled; the columns before them are zero. The original content of x is lost.
void eigdec_mpm(Mat<double>& x, int32_t m, int32_t& q, int namelen, std::string_view name) {
  hhinverse_t& h = hhinverse;
  const std::string nm(name.substr(0, static_cast<size_t>(std::max(namelen, 0))));
  alloc_named(h.eigz2, "EIGZ", m);
  alloc_named(h.v22, "V22", m, m);
  Vec<double>& e = h.eigz2;
  Mat<double>& v = h.v22;
  // The fingerprint has to be taken first, since both the decomposition and the fill below
  // overwrite x.
  const uint64_t fp = lower_digest(x, m);
  bool evals = false, evecs = false;
  read_woodeig(m, fp, e, v, evals, evecs);
  screen() << ff("read_woodeig", evals, evecs) << '\n';
  // One usable file is not enough: values and vectors are then computed together and both files
  // rewritten, so that they stay a pair.
  if (!evals || !evecs) {
    get_mpmeig(x, m, nm, e, v);
    write_woodeig(m, fp, e, v);
  }
  double trace = 0;
  for (int32_t k = 1; k <= m; ++k) trace += e(k);
  screen() << ff("trace", trace) << '\n';
  q = 0;
  // All eigenvalues are taken without summing, because a rounded total just under 100 would never
  // reach the limit and would leave q at 0.
  if (h.wood_eigpc == 100) {
    q = m;
  } else {
    double cum = 0;
    // Runs from the largest eigenvalue down until the share of the trace is reached. Eigenvalues
    // 1, 2, 7 with a limit of 85 give 70 and then 90 percent, so q = 2. A trace of 0 gives share 0
    // throughout.
    for (int32_t k = m, count = 1; k >= 1; --k, ++count) {
      cum += e(k);
      const double pc = trace > 0 ? 100.0 / trace * cum : 0.0;
      screen() << ff(count, k, e(k), cum, pc) << '\n';
      if (pc >= h.wood_eigpc) {
        q = count;
        break;
      }
    }
  }
  errl(1, ff("Woodbury inverse: use ", q, " e-values", h.wood_eigpc, "%"));
  write_errlines(1, 1, false);
  const int64_t mm = m;
  std::fill(x.data(), x.data() + mm * mm, 0.0);
  for (int32_t k = 0; k < q; ++k) {
    const int32_t j = m - k;
    const double ev = e(j);
    // The scaling builds (1 + ev)^-1/2 into the vectors, which is how the identity of the inner
    // matrix enters. An eigenvalue of 3 gives 0.5; one at rounding level gives 1.
    const double s = ev > numbers.tolzer ? 1.0 / std::sqrt(1.0 + ev) : 1.0;
    for (int32_t i = 1; i <= m; ++i) x(i, j) = s * v(i, j);
  }
  h.eigz2.clear();
  h.v22.clear();
  screen() << "end eigdec_mpm" << '\n';
}

void refuse_wood_alpha() {
  const hhinverse_t& h = hhinverse;
  errl(1, ff("HINV: the Woodbury form of the G-inverse with lambda 1 and epsilon above 0 takes no alpha"));
  errl(2, ff("... alpha =", h.halpha, "  epsilon =", h.hepsil));
  errl(3, ff("... set \"HINV ALPHA 0\", or blend G with A22 (\"HINV LAMBDA\" below 1 with \"HINV EPSILON 0\")"));
  write_errlines(1, 3, true);
  throw tavrin_exit{1};  // not reached
}

void g22inv_wood(int namelen, std::string_view name, double& logdet) {
  hhinverse_t& h = hhinverse;
  const int32_t n = singlestep.nanim22;
  // Without genotyped animals nothing is done, and logdet keeps the value the caller passed in.
  if (n <= 0) return;
  g22wood_checks();
  Mat<double>& m = mems.xmm2;
  if (!m.allocated() || m.extent(1) != n || m.extent(2) != mems.nsnp) {
    errl(1, ff("Woodbury inverse: no marker matrix for the", n, " genotyped animals and", mems.nsnp, " markers"));
    write_errlines(1, 1, true);
  }
  // A negative alpha means that it is still to be worked out, which needs the means of G. Only in
  // this case is G formed, and it is dropped again straight away.
  if (h.halpha < 0) {
    h.need_gmeans = true;
    calc_g22();
    h.g22.clear();
  } else {
    center_marks();
    // From here ss_denom is the reciprocal of the divisor; the two forms multiply by it.
    h.ss_denom = 1.0 / h.ss_denom;
  }
  logdet = 0;
  const std::string label = wood_label(namelen, name);
  const int64_t p = mems.nsnp;
  Mat<double> q;
  alloc_named(q, "MPM", p, p);
  // The order of the tests decides: lambda 1 with epsilon above 0 goes to the epsilon form, or
  // stops if alpha is not 0. Epsilon exactly 0 goes to the blended form, which gets no logdet, so
  // the caller sees 0. The rest is refused, for example lambda 0.95 with epsilon 0.01.
  if (h.hlambda == 1 && h.hepsil > 0 && h.halpha == 0) {
    woodbury_epsil(q, label, logdet);
  } else if (h.hlambda == 1 && h.hepsil > 0) {
    refuse_wood_alpha();
  } else if (h.hepsil == 0) {
    woodbury_lambda(q, label);
  } else {
    errl(1, "Build G^{-1} indirectly using Woodbury formula ");
    errl(2, ff("Value given for epsilon =", h.hepsil));
    errl(3, ff("Value given for lambda  =", h.hlambda));
    errl(4, ff("Value given for alpha   =", h.halpha));
    errl(5, ff("Value given for beta    =", h.hbeta));
    errl(6, "-> combination of options not (yet) implemented");
    write_errlines(1, 6, true);
  }
  errorlines.errmsg = "end inverting " + std::string(name.substr(0, static_cast<size_t>(std::max(namelen, 0))));
  timing(true);
}

}  // namespace tvn
