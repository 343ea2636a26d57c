// A22-inverse as the Schur complement A^22 - A^21 (A^11)^-1 A^12 of the NRM
// inverse, and the solver of A^11 behind it (the CHOLMOD layer of common,
// spoken to in the solver's phases).
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/hhinverse.h"
#include "common/linked_list.h"
#include "common/mems.h"
#include "common/messages.h"
#include "common/my_pardiso.h"
#include "common/named_alloc.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/singlestep.h"
#include "common/sparse_rows.h"
#include "common/times.h"
#include "common/units.h"
#include "common/xmm.h"
#include "genomic/genomic.h"

namespace tvn {

namespace {

bool geno(int32_t t) { return t == 2 || t == 3; }

csr_view a11_view() {
  const int32_t n = hhinverse.nanim11r;
  const linked_list_t& l = linked_list;
  return csr_of(n, n, l.ifirst, l.ivcol, l.zhz);
}

// The right-hand-side block zrhs (nanim11r x ncols) from the columns f..e of
// A^12 (e - f + 1 = ncols).
void scatter_a12(int32_t f, int32_t e, Vec<double>& zrhs) {
  const mems_t& mm = mems;
  const int64_t n = hhinverse.nanim11r;
  std::fill(zrhs.begin(), zrhs.begin() + n * (e - f + 1), 0.0);
  for (int64_t k = 1; k <= n; ++k)
    for (int64_t p = mm.kfirst(k); p < mm.kfirst(k + 1); ++p) {
      const int32_t j = mm.kvcol(p);
      if (j < f) continue;
      if (j > e) break;
      zrhs((k - 1) + (j - f) * n + 1) = mm.zhza12(p);
    }
}

}  // namespace

void cholset_a11_pardiso(int32_t /*ieff*/, int32_t /*iped*/, int32_t n, bool convert) {
  my_pardiso_t& mp = my_pardiso;
  mp.par_iparm.fill(0);
  mp.par_pt.release();
  // the layer's settings in the solver's terms: its own fill-reducing
  // ordering (2), no iterative solver (4), no permutation of the caller (5)
  mp.par_iparm[1] = 2;
  if (options.details)
    screen() << ff("pardiso") << '\n'
             << ff("ordering scheme ", mp.par_iparm[1]) << '\n'
             << ff("PCG             ", mp.par_iparm[3]) << '\n'
             << ff("User permutation", mp.par_iparm[4]) << '\n'
             << ff("Iterative refine", mp.par_iparm[7]) << '\n';
  // solutions over the right-hand sides; at most one refinement step (the
  // direct solves need none)
  mp.par_iparm[5] = 1;
  mp.par_iparm[7] = 1;
  if (!convert) return;
  if (!linked_list.zhz.allocated()) {
    screen() << ff("zhza11 not alloc - cannot store upper triangle") << '\n';
    return;
  }
  tvntimes(3, 0, 1, "");
  const double since = static_cast<double>(clock_count() - static_cast<int64_t>(times.tt0[2])) /
                       static_cast<double>(times.rate);
  errl(1, ff("a11upper", " sys-time", since));
  errl(2, ff("wtime", times.wtim, times.wtim / 60, times.wtim / 3600));
  write_errlines(1, 2, false);
  a11_upper33(n);
}

void pardiso_a11(int32_t phase, double* b, int64_t nrhs) {
  my_pardiso_t& mp = my_pardiso;
  mp.par_phase = phase;
  mp.par_ierr = 0;
  switch (phase) {
    case 11: mp.par_pt.analyse(a11_view(), "A^11 (non-genotyped animals)"); break;
    case 22: mp.par_pt.factorise(a11_view()); break;
    case 33: mp.par_pt.solve(b, nrhs); break;
    case 331: mp.par_pt.forward(b, nrhs); break;
    case -1: mp.par_pt.release(); break;
    default: stop_tag("pardiso_a11: phase");
  }
}

void pardiso_aa11schur(int32_t nrhs) {
  my_pardiso_t& mp = my_pardiso;
  hhinverse_t& h = hhinverse;
  mems_t& mm = mems;
  const int32_t n22 = singlestep.nanim22, n11 = h.nanim11r;
  // right-hand sides per solve; counts below 1 other than 0 are automatic
  int32_t k = nrhs == 0 ? n22 : nrhs > 0 ? nrhs : mp.par_nrhs;
  if (k < 1) k = 250;
  mp.par_nrhs = std::min(k, n22);
  if (!options.details) mp.msglvl = 0;
  const bool one_block = mp.par_nrhs >= n22;

  count_aainv(1, -1, numbers.nanim);
  get_aa11(1, -1, n11, "UPP");
  get_aa12(1, -1, numbers.nanim, n11);
  if (!one_block) get_aa21(1, -1, numbers.nanim);

  Vec<double>& zrhs = xmm.zrhs;
  alloc_reported("ZRHS", static_cast<int64_t>(n11) * mp.par_nrhs, 0, [&] {
    zrhs.clear();
    zrhs.alloc(static_cast<int64_t>(n11) * mp.par_nrhs);
  });
  cholset_a11_pardiso(1, -1, n11, false);
  pardiso_a11(11, nullptr, 0);
  pardiso_a11(22, nullptr, 0);

  double* out = h.a22inv.data();
  if (one_block) {
    // W = L^-1 P A^12, then the lower triangle of -W'W
    scatter_a12(1, n22, zrhs);
    pardiso_a11(331, zrhs.data(), n22);
    syrk_tiled(true, n22, n11, -1.0, zrhs.data(), n11, out, n22);
  } else {
    const csr_view a21 = csr_of(n22, n11, mm.kfirst2, mm.kvcol2, mm.zhza21);
    const int32_t nb = (n22 + mp.par_nrhs - 1) / mp.par_nrhs;
    for (int32_t b = 1; b <= nb; ++b) {
      const int32_t f = (b - 1) * mp.par_nrhs + 1, e = std::min(b * mp.par_nrhs, n22);
      const int64_t ncols = e - f + 1;
      double* cols = out + static_cast<int64_t>(f - 1) * n22;
      if (mm.nrc12 < 1) {
        std::fill(cols, cols + ncols * n22, 0.0);
      } else {
        // X = (A^11)^-1 A^12 for these columns; columns F..E become -A^21 X
        scatter_a12(f, e, zrhs);
        pardiso_a11(33, zrhs.data(), ncols);
        csr_mult(a21, -1.0, zrhs.data(), n11, ncols, 0.0, cols, n22);
      }
      if (options.verbose && b % 10 == 0)
        screen() << ff("a11schur - at", b, " :", f, " to", e, " of", n22) << '\n';
    }
    mm.kfirst2.clear();
    mm.kvcol2.clear();
    mm.zhza21.clear();
  }
  h.a11schur = true;
  pardiso_a11(-1, nullptr, 0);
  linked_list.zhz.clear();
  linked_list.ifirst.clear();
  linked_list.ivcol.clear();
  zrhs.clear();
  mm.kfirst.clear();
  mm.kvcol.clear();
  mm.zhza12.clear();
}

void aa22inv_indirect() {
  hhinverse_t& h = hhinverse;
  singlestep_t& ss = singlestep;
  const int32_t n22 = ss.nanim22;
  if (n22 < 1) stop_tag("a22inv_ind");
  if (!h.a22inv.allocated() || h.a22inv.extent(1) != n22 || h.a22inv.extent(2) != n22)
    alloc_reported("A22INV", n22, n22, [&] {
      h.a22inv.clear();
      h.a22inv.alloc(n22, n22);
    });
  // the Schur-complement term (lower triangle), computed afresh for the
  // pedigree at hand: a second call may come for another pedigree
  bool kept = false;
  if (ss.nanim11 != 0) {
    count_related();
    kept = h.nanim11r > 0;
  }
  if (kept) {
    h.use_pardiso = true;
    pardiso_aa11schur(h.mrhs_par);
  } else {
    h.a22inv.fill(0.0);
  }
  // A^22 added at (max, min) of the running numbers, whatever their order
  Mat<double>& a = h.a22inv;
  for_nrm_elements(1, -1, numbers.nanim, [&](int32_t r, int32_t c, double v) {
    if (!geno(ss.itvec(r)) || !geno(ss.itvec(c))) return;
    const int32_t i = ss.ieqkk(r), j = ss.ieqkk(c);
    a(std::max(i, j), std::min(i, j)) += v;
  });
  mirror_lower(a);
  if (ss.nanim11 != 0) {
    ss.mmty.clear();
    ss.keqkk.clear();
  }
  h.a22inv_set = true;
}

}  // namespace tvn
