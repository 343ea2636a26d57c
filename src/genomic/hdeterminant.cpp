// The log determinant of H: log det H = -log det A^11 - log det(tau G^-1 +
// (1 - omega) A22^-1), with A^11 the block of the non-genotyped animals of
// the NRM inverse factorised by the sparse solver of A^11.
#include <cmath>
#include <cstdint>

#include "common/blasthreads.h"
#include "common/extlibs.h"
#include "common/hhinverse.h"
#include "common/labels.h"
#include "common/linked_list.h"
#include "common/messages.h"
#include "common/my_pardiso.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/singlestep.h"
#include "common/units.h"
#include "genomic/genomic.h"

namespace tvn {

void pardiso_deta11() {
  hhinverse_t& h = hhinverse;
  my_pardiso_t& mp = my_pardiso;
  // the order of A^11 here: every non-genotyped animal
  h.nanim11r = std::max(singlestep.nanim11, 0);
  const int32_t n = h.nanim11r;
  if (n == 0) {
    h.deta11 = 0;
    return;
  }
  count_ainv(1, -1, numbers.nanim);
  get_a11(1, -1);
  // one right-hand side declared; no solve is made
  mp.par_nrhs = 1;
  if (!options.details) mp.msglvl = 0;
  cholset_a11_pardiso(1, -1, n, false);
  pardiso_a11(11, nullptr, 0);
  pardiso_a11(22, nullptr, 0);
  h.deta11 = mp.par_pt.logdet();
  if (options.verbose) screen() << ff("done: deta11", h.deta11) << '\n';
  pardiso_a11(-1, nullptr, 0);
  linked_list.zhz.clear();
  linked_list.ifirst.clear();
  linked_list.ivcol.clear();
}

void deth_g22term(const Mat<double>& ainv) {
  hhinverse_t& h = hhinverse;
  const int32_t n = singlestep.nanim22;
  if (!h.need_deth) return;
  if (n < 1) {
    h.detgt = 0;
    return;
  }
  if (h.homega == 1) {
    h.detgt = n * std::log(h.htau) - h.detg22;
    return;
  }
  // tau G^-1 (lower triangle of g22) + (1 - omega) A22^-1, factorised
  Mat<double> m;
  alloc_reported("DETH22", n, n, [&] { m.alloc(n, n); });
  const double w = 1 - h.homega;
  for (int32_t j = 1; j <= n; ++j)
    for (int32_t i = j; i <= n; ++i) m(i, j) = h.g22(i, j) + w * ainv(i, j);
  int info = 0;
  {
    blas_one_thread one;
    dpotrf_("L", &n, m.data(), &n, &info, 1);
  }
  if (info != 0) {
    errl(1, ff("Log determinant of H: tau G^{-1} + (1 - omega) A22^{-1} is not positive definite"));
    errl(2, ff("... Cholesky factorisation failed at row", info, " of", n, " (omega", h.homega, ")"));
    write_errlines(1, 2, true);
  }
  double s = 0;
  for (int32_t i = 1; i <= n; ++i) s += std::log(m(i, i));
  h.detgt = 2 * s;
}

void get_dethinv() {
  hhinverse_t& h = hhinverse;
  if (options.details) screen() << ff("start PARDISO_DETHINV", singlestep.nanim22) << '\n';
  pardiso_deta11();
  screen() << ff("deta11", h.deta11, " detg22", h.detg22) << '\n';
  h.deth = -h.deta11 - h.detgt;
  errl(1, ff("log det(H) successfully calculated =", h.deth, "  for lambda =", h.hlambda));
  write_errlines(1, 1, false);
}

}  // namespace tvn
