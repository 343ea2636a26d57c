// The hybrid marker model with a polygenic effect of the genotyped animals
// alone ("a22only") and in the principal-component scale.
//
// "a22only": the genetic values of the genotyped animals are u2 = M2 a + p,
// with the marker effects a and the polygenic effects p (prior p' A22^-1 p
// x Sigma_p^-1); the non-genotyped animals take the prior given u2,
// e' A^11 e x Sigma^-1 with e = u1 + (A^11)^-1 A^12 u2. Besides the terms
// the product builds for every model (A^12 M2 a, M2' A^21 u1, M1' A^11 M1),
// this prior couples p with u1 (A^12 p, A^21 u1), with itself
// (A^21 (A^11)^-1 A^12 p) and with the marker effects (M2' A^21 (A^11)^-1
// A^12 p and its transpose): the polygenic rows take xmm33 (M2 a + p) Sigma^-1,
// the rows of the genotyped animals, mapped to the markers by M2', take
// xmm33 p Sigma^-1.
#include <string>
#include <vector>

#include "common/blasthreads.h"
#include "common/extlibs.h"
#include "common/mems.h"
#include "common/messages.h"
#include "common/singlestep.h"
#include "hybrid/hybrid.h"
#include "hybrid/impute.h"
#include "s1step/s1step.h"
#include "solvers/solvers.h"

namespace tvn {

namespace {

// Y (rows x q, leading dimension ldy) += T (rows x q) S, S (q x q).
void add_times_sym(int32_t rows, int32_t q, const double* T, const double* S, double* Y, int32_t ldy) {
  for (int32_t u = 0; u < q; ++u)
    for (int32_t t = 0; t < q; ++t) {
      const double s = S[t + static_cast<size_t>(u) * q];
      if (s == 0.0) continue;
      const double* tc = T + static_cast<size_t>(t) * rows;
      double* yc = Y + static_cast<size_t>(u) * ldy;
      for (int32_t i = 0; i < rows; ++i) yc[i] += tc[i] * s;
    }
}

// T (n x q) = A X, A symmetric (n x n, column-major, lower triangle read);
// one column by dsymv.
void sym_times(int32_t n, int32_t q, const double* A, const double* X, int32_t ldx, double* T) {
  const double one = 1.0, zero = 0.0;
  const int inc = 1;
  if (q == 1) dsymv_("L", &n, &one, A, &n, X, &inc, &zero, T, &inc, 1);
  else dsymm_("L", "L", &n, &q, &one, A, &n, X, &ldx, &zero, T, &n, 1, 1);
}

}  // namespace

void s5_pc_scale(hybrid_eqs_t& E, double omega) {
  const int32_t q = E.q;
  const auto scaled = [q](std::vector<double>& S, double w) {
    S.assign(static_cast<size_t>(q) * q, 0.0);
    for (int32_t t = 0; t < q; ++t) S[static_cast<size_t>(t) * (q + 1)] = w;
  };
  scaled(E.sgv, 1.0);
  if (!E.spv.empty()) scaled(E.spv, 1.0);
  scaled(E.sav, omega);
}

void s5_a22only_eqs(hybrid_eqs_t& E) {
  const mems_t& mm = mems;
  if (rtrim(mm.how_a22inv) == "a22+thet") {
    errl(1, ff("\"S5STEP\": polygenic effect \"a22only\": how_a22inv not tested (\"", rtrim(mm.how_a22inv), "\")"));
    errl(2, ff("   -> the inverse of A22 is read from \"A22Inv.dat\" (\"external\")"));
    write_errlines(1, 2, true);
  }
  if (rtrim(mm.how_theta) != "incore") {
    errl(1, ff("\"S5STEP\": polygenic effect \"a22only\": theta not yet \"" + rtrim(mm.how_theta) + "\""));
    errl(2, ff("   -> A^21 (A^11)^-1 A^12 is held in memory (\"incore\")"));
    write_errlines(1, 2, true);
  }
  E.a22only = true;
  E.kpoly0 = mm.kkpoly0;
  if (E.n2 < 1) return;
  if (mm.kfirst3.allocated()) E.a22 = csr_of(E.n2, E.n2, mm.kfirst3, mm.kvcol3, mm.zhza22);
  if (E.n1 > 0 && mm.xmm33.allocated()) E.m33 = mm.xmm33.data();
}

void s5_a22only_product(const hybrid_eqs_t& E, const double* x, const double* u3, double* r3, double* y) {
  const int32_t n2 = E.n2, n1 = E.n1, q = E.q;
  if (!E.a22only || n2 < 1) return;
  const size_t nb = static_cast<size_t>(n2) * q;
  const double* xp = x + E.kpoly0;
  double* yp = y + E.kpoly0;
  std::vector<double> t(nb);
  blas_one_thread scope;
  // the prior of p: Sigma_p^-1 x A22^-1
  if (E.a22.rows > 0) {
    E.p22.mult(E.a22, 1.0, xp, n2, q, 0.0, t.data(), n2);
    add_times_sym(n2, q, t.data(), E.sp, yp, n2);
  }
  if (n1 < 1) return;
  // Sigma^-1 x A^21 (A^11)^-1 A^12 on u2 = M2 a + p: p into the polygenic
  // rows and (mapped by M2') into the marker rows, M2 a into the polygenic rows
  if (E.m33) {
    sym_times(n2, q, E.m33, xp, n2, t.data());
    add_times_sym(n2, q, t.data(), E.sg, r3, n2);
    add_times_sym(n2, q, t.data(), E.sg, yp, n2);
    sym_times(n2, q, E.m33, u3, n2, t.data());
    add_times_sym(n2, q, t.data(), E.sg, yp, n2);
  }
  // Sigma^-1 x A^21 u1 into the polygenic rows, Sigma^-1 x A^12 p into block 2
  if (E.a12.rows > 0) {
    csr_mult(E.a21, 1.0, x + E.k0, n1, q, 0.0, t.data(), n2);
    add_times_sym(n2, q, t.data(), E.sg, yp, n2);
    std::vector<double> w(static_cast<size_t>(n1) * q);
    csr_mult(E.a12, 1.0, xp, n2, q, 0.0, w.data(), n1);
    add_times_sym(n1, q, w.data(), E.sg, y + E.k0, n1);
  }
}

void s5_a22only_diagonal(const hybrid_eqs_t& E, double* d) {
  if (!E.a22only) return;
  const int32_t n2 = E.n2, q = E.q;
  for (int32_t i = 1; i <= n2; ++i) {
    double a = 0;
    for (int64_t p = E.a22.rows > 0 ? E.a22.start[i - 1] : 0; E.a22.rows > 0 && p < E.a22.start[i]; ++p)
      if (E.a22.col[p - 1] == i) a += E.a22.val[p - 1];
    const double g = E.m33 ? E.m33[static_cast<size_t>(i - 1) * (n2 + 1)] : 0.0;
    for (int32_t t = 0; t < q; ++t)
      d[E.kpoly0 + static_cast<size_t>(t) * n2 + i - 1] +=
          a * E.sp[static_cast<size_t>(t) * (q + 1)] + g * E.sg[static_cast<size_t>(t) * (q + 1)];
  }
}

}  // namespace tvn
