// The log determinant of H: log det H = -log det A^11 - log det S, with
// A^11 the block of the non-genotyped animals of the NRM inverse factorised
// by the sparse solver of A^11 and S the Schur complement of A^11 in the
// H-inverse: S = tau G^-1 + (1 - omega) A22^-1 where Delta holds the exact
// A22-inverse, else S = H^22 - A^21 (A^11)^-1 A^12 from the genotyped block
// as written.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/blasthreads.h"
#include "common/extlibs.h"
#include "common/geneticgroups.h"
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

namespace {

// Whether S must be taken from the genotyped block as written: A22 in APY
// form (Delta then holds its APY inverse, not the exact one), Delta in APY
// parts, the blended Woodbury form (no log det of G), the encapsulated
// A22-inverse of phantom groups (it replaces the exact one in Delta).
bool deth_by_block() {
  const hhinverse_t& h = hhinverse;
  const bool a22apy = a22_in_apy_form(h.how_a22, h.apy_form);
  const bool blended = h.apy_form == "WOODBUR" && !(h.hlambda == 1 && h.hepsil > 0 && h.halpha == 0);
  const bool caps = geneticgroups.ggphantoms && geneticgroups.upg_caps;
  return a22apy || blended || caps;
}

// Cholesky factor of the lower triangle of m (order n) and the log
// determinant from its diagonal; a matrix that is not positive definite
// stops the run.
double logdet_spd(Mat<double>& m, int32_t n, const char* what) {
  int info = 0;
  {
    blas_one_thread one;
    dpotrf_("L", &n, m.data(), &n, &info, 1);
  }
  if (info != 0) {
    errl(1, ff("Log determinant of H: the H-inverse is not positive definite"));
    errl(2, ff("... Cholesky factorisation of ", what, " failed at row", info, " of", n));
    write_errlines(1, 2, true);
  }
  double s = 0;
  for (int32_t i = 1; i <= n; ++i) s += std::log(m(i, i));
  return 2 * s;
}

// log det S, S = A22^-1 - A^22 + H^22 with A22^-1 = A^22 - A^21 (A^11)^-1
// A^12 and H^22 the genotyped block of the H-inverse written: the genomic
// block after the merge with A^22, in full or in APY parts; between two
// non-core animals the parts hold nothing, and the file holds A^22 only in
// the form "MISZTA3". Without the merge the block is Delta alone, to which
// the reader of the add-on file adds the whole A-inverse: H^22 = A^22 +
// Delta, S = A22^-1 + Delta.
double logdet_written_block(bool merged) {
  hhinverse_t& h = hhinverse;
  const singlestep_t& ss = singlestep;
  const int32_t n = ss.nanim22, nc = ss.nanim33;
  const bool parts = !h.g22.allocated();
  const bool extras = h.apy_form == "MISZTA3";
  aa22inv_indirect();
  Mat<double>& s = h.a22inv;
  if (merged) for_nrm_elements(1, -1, numbers.nanim, [&](int32_t r, int32_t c, double v) {
    const int32_t tr = ss.itvec(r), tc = ss.itvec(c);
    if ((tr != 2 && tr != 3) || (tc != 2 && tc != 3)) return;
    const int32_t i = std::max(ss.ieqkk(r), ss.ieqkk(c)), j = std::min(ss.ieqkk(r), ss.ieqkk(c));
    if (parts && extras && j > nc && i != j) return;
    s(i, j) -= v;
  });
  for (int32_t j = 1; j <= n; ++j) {
    if (!parts) {
      for (int32_t i = j; i <= n; ++i) s(i, j) += h.g22(i, j);
    } else if (j <= nc) {
      for (int32_t i = j; i <= n; ++i) s(i, j) += h.g22core(j, i);
    } else {
      s(j, j) += h.g22diag(j);
    }
  }
  const double d = logdet_spd(s, n, "its genotyped block less A^21 (A^11)^{-1} A^12");
  s.clear();
  h.a22inv_set = false;
  return d;
}

}  // namespace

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
  if (n < 1 || deth_by_block()) {
    h.detgt = 0;  // for the block: taken by get_dethinv from the block as written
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
  h.detgt = logdet_spd(m, n, "tau G^{-1} + (1 - omega) A22^{-1}");
}

void get_dethinv(bool merged) {
  hhinverse_t& h = hhinverse;
  if (options.details) screen() << ff("start PARDISO_DETHINV", singlestep.nanim22) << '\n';
  pardiso_deta11();
  if (singlestep.nanim22 >= 1 && deth_by_block()) h.detgt = logdet_written_block(merged);
  screen() << ff("deta11", h.deta11, " detg22", h.detg22) << '\n';
  h.deth = -h.deta11 - h.detgt;
  errl(1, ff("log det(H) successfully calculated =", h.deth, "  for lambda =", h.hlambda));
  write_errlines(1, 1, false);
}

}  // namespace tvn
