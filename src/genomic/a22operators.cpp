// Products of a vector of the genotyped animals with A22-inverse (from the
// blocks of the NRM inverse and the factor of A^11, without forming it) and
// with G22 (from the centred marker counts), for the diagonal of H.
#include <cstdint>
#include <numeric>
#include <span>
#include <vector>

#include "common/a22indirect.h"
#include "common/hhinverse.h"
#include "common/mems.h"
#include "common/messages.h"
#include "common/my_pardiso.h"
#include "common/numbers.h"
#include "common/pedigreelist.h"
#include "common/singlestep.h"
#include "common/sparse_rows.h"
#include "common/units.h"
#include "genomic/genomic.h"

namespace tvn {

namespace {

// The block routines take a bare pointer and trust its length, so the single-vector entries
// compare it with nanim22 here first.
void check_length(std::span<double> x, const char* who) {
  if (static_cast<int64_t>(x.size()) != singlestep.nanim22) {
    errl(1, ff(who, ": vector of", static_cast<int64_t>(x.size()), " elements for", singlestep.nanim22,
               " genotyped animals"));
    write_errlines(1, 1, true);
  }
}

// Sizes v to n zeros; the unit-vector branch of proc_a22x_block depends on the zeros, as it fills
// in non-zero elements only.
template <class T>
void work_vector(std::vector<T>& v, int64_t n, const char* tag) {
  alloc_or_stop(tag, [&] { v.assign(static_cast<size_t>(n), T{}); });
}

}  // namespace

// Run this before proc_a22x or proc_a22x_block. It leaves the blocks A^12, A^21 and A^22, the plan
// for A^22 and the factor of A^11 in shared storage, where each product reads them. count_related
// comes first because nanim11r is read straight after it.
void setup_a22indirect() {
  const singlestep_t& ss = singlestep;
  const mems_t& mm = mems;
  count_related();
  const int32_t n11 = hhinverse.nanim11r;
  count_aainv(1, -1, numbers.nanim);
  if (n11 > 0) {
    get_aa11(1, -1, n11, "UPP");
    get_aa12(1, -1, numbers.nanim, n11);
    get_aa21(1, -1, numbers.nanim);
  }
  // without kept non-genotyped animals the operator is A^22 alone
  get_aa22(1, -1, ss.nanim22, "LOW");
  // The plan belongs to these A^22 arrays, and proc_a22x_block passes the same ones along with it;
  // rebuilding them calls for a new plan.
  a22indirect.a22plan = symcsr_plan(csr_of(ss.nanim22, ss.nanim22, mm.kfirst3, mm.kvcol3, mm.zhza22));
  my_pardiso.par_nrhs = 1;
  // This also releases any earlier factor, so it must precede the analysis (11) and the
  // factorisation (22).
  cholset_a11_pardiso(1, -1, n11, false);
  my_pardiso.msglvl = 0;
  if (n11 > 0) {
    pardiso_a11(11, nullptr, 0);
    pardiso_a11(22, nullptr, 0);
  }
}

void proc_a22x(bool unit, int32_t j, std::span<double> x) {
  check_length(x, "proc_a22x");
  proc_a22x_block(unit, j, 1, x.data());
}

void proc_g22x(std::span<double> x) {
  check_length(x, "proc_g22x");
  proc_g22x_block(1, x.data());
}

// Replaces the nb columns of x by A^22 x - A^21 (A^11)^-1 A^12 x. With unit set, the columns must
// be the unit vectors j0 to j0+nb-1, e.g. 5, 6 and 7 for j0 = 5 and nb = 3. The caller still has
// to fill them in, since the A^22 product reads x in either case.
void proc_a22x_block(bool unit, int32_t j0, int64_t nb, double* x) {
  const mems_t& mm = mems;
  const int32_t n22 = singlestep.nanim22, n11 = hhinverse.nanim11r;
  if (nb < 1 || n22 < 1) return;
  std::vector<double> t1, t2;
  if (n11 > 0) {
    if (!my_pardiso.par_pt.factorised()) stop_tag("proc_a22x before setup_a22indirect");
    work_vector(t1, n11 * nb, "alloc t1vec");
    if (unit) {
      if (j0 < 1 || j0 + nb - 1 > n22) stop_tag("proc_a22x: unit vector outside the genotyped animals");
      for (int64_t b = 0; b < nb; ++b) {
        const int32_t j = j0 + static_cast<int32_t>(b);
        double* t = t1.data() + b * n11;
        // For a unit vector, A^12 x is column j of A^12, which by symmetry is row j of A^21 and is
        // read directly. Column numbers start at 1, hence the -1.
        for (int64_t p = mm.kfirst2(j); p < mm.kfirst2(j + 1); ++p) t[mm.kvcol2(p) - 1] = mm.zhza21(p);
      }
    } else {
      csr_mult(csr_of(n11, n22, mm.kfirst, mm.kvcol, mm.zhza12), 1.0, x, n22, nb, 0.0, t1.data(), n11);
    }
    my_pardiso.msglvl = 0;
    pardiso_a11(33, t1.data(), nb);
  }
  work_vector(t2, static_cast<int64_t>(n22) * nb, "alloc t2vec");
  const csr_view a22 = csr_of(n22, n22, mm.kfirst3, mm.kvcol3, mm.zhza22);
  a22indirect.a22plan.mult(a22, 1.0, x, n22, nb, 0.0, t2.data(), n22);
  // x is input to both products above, so it is overwritten only now; the last product then
  // subtracts its term from it.
  std::copy(t2.begin(), t2.end(), x);
  if (n11 > 0) csr_mult(csr_of(n22, n11, mm.kfirst2, mm.kvcol2, mm.zhza21), -1.0, t1.data(), n11, nb, 1.0, x, n22);
}

// Replaces x by lambda (beta ss_denom M M' + epsilon I + alpha J) x + (1 - lambda) A22 x, with J
// the matrix of ones.
void proc_g22x_block(int64_t nb, double* x) {
  const hhinverse_t& h = hhinverse;
  if (rtrim(h.how_grm) != "VRADEN1") {
    screen() << "proc_g22x " << h.how_grm << '\n';
    tvn_notyet();
  }
  const Mat<double>& m = mems.xmm2;
  const int64_t n22 = singlestep.nanim22, nsnp = m.extent(2);
  if (nb < 1 || n22 < 1) return;
  if (m.extent(1) != n22) stop_tag("proc_g22x: marker matrix of another order");
  std::vector<double> q, t, a;
  work_vector(q, n22 * nb, "all qvec");
  work_vector(t, nsnp * nb, "all t1vec");
  // q = lambda beta M M' x / s, the columns together
  gemm_tiled(true, false, nsnp, nb, n22, 1.0, m.data(), n22, x, n22, 0.0, t.data(), nsnp);
  // Taking M'x first and then M times it avoids ever forming the square matrix M M'.
  gemm_tiled(false, false, n22, nb, nsnp, h.hlambda * h.hbeta * h.ss_denom, m.data(), n22, t.data(), nsnp, 0.0,
             q.data(), n22);
  if (h.hlambda < 1) {
    work_vector(a, n22 * nb, "allocqvec");
    // The A22 product works on a copy because the loop below still needs the original x.
    std::copy(x, x + n22 * nb, a.begin());
    calc_aa22x_block(pedigreelist.nmfou, nb, a.data());
  }
  for (int64_t b = 0; b < nb; ++b) {
    double* xb = x + b * n22;
    double* qb = q.data() + b * n22;
    if (h.hepsil != 0)
      for (int64_t i = 0; i < n22; ++i) qb[i] += h.hepsil * h.hlambda * xb[i];
    if (h.halpha > 0) {
      // J x has the column sum in every element, so one number serves the whole column: lambda
      // 0.95, alpha 0.02 and a sum of 10 add 0.19 to each.
      const double add = h.hlambda * h.halpha * std::accumulate(xb, xb + n22, 0.0);
      for (int64_t i = 0; i < n22; ++i) qb[i] += add;
    }
    if (h.hlambda < 1)
      for (int64_t i = 0; i < n22; ++i) qb[i] += (1 - h.hlambda) * a[static_cast<size_t>(i + b * n22)];
  }
  std::copy(q.begin(), q.end(), x);
}

}  // namespace tvn
