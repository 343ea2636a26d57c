// The hybrid marker model: its driver, the start of the run (checks, the
// set-up shared with the single-step run, the equation layout with the
// marker effects last) and the covariance matrix of the marker effects.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/eigen.h"
#include "common/geneticgroups.h"
#include "common/hhinverse.h"
#include "common/linked_list.h"
#include "common/mems.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/orders.h"
#include "common/pevgibbs.h"
#include "common/px_lnklst.h"
#include "common/singlestep.h"
#include "common/solveits.h"
#include "common/units.h"
#include "covariance/covariance.h"
#include "genomic/genomic.h"
#include "recode/recode.h"
#include "hybrid/hybrid.h"
#include "hybrid/impute.h"
#include "s1step/s1step.h"
#include "solvers/solvers.h"

namespace tvn {

namespace {

// Ends the run with one message. The closing stoptavrin() keeps the [[noreturn]] promise, so code
// after a call may rely on the refused condition being absent.
[[noreturn]] void refuse_hybrid(const std::string& line) {
  errl(1, line);
  write_errlines(1, 1, true);
  stoptavrin();
}

}  // namespace

void bits4shm() {
  // This must precede s5start() and the assembly, which depend on the mode: with "addin" A^11 goes
  // into the stored rows instead of being kept as a block of its own.
  if (pevgibbs.pevonly) mems.how_mmea11 = "addin";
  mems.blas3 = true;
  mems.z13secnd = true;
  solveits.pcg_reset = 50;
  linked_list.lnkint = 1000000;
  px_lnklst.npxlnk = 5000000;
  screen() << ff("s5step: offset =", px_lnklst.ij8zer, px_lnklst.ij8zer + 1) << '\n';
  s5start();
  s5step_solve();
}

void s5start_checks() {
  if (singlestep.krndmark < 1) {
    errl(1, ff(" Hybrid model chosen but effect no specified"));
    errl(2, ff(" ... need to supply option \"S1STEP MARKER ...\""));
    write_errlines(1, 2, true);
  }
  if (mems.nsnp < 1) {
    errl(1, ff("Number of markers to be used not specified"));
    errl(2, ff("... need to supply option S1STEP MARKER ..."));
    write_errlines(1, 2, true);
  }
  if (!options.pedigrees) refuse_hybrid(" Hybrid model chosen but no pedigree file specified");
  if (geneticgroups.ggphantoms) refuse_hybrid(" \"Implicit\" genetic groups for hybrid model not implemented");
  if (hhinverse.apylike) {
    errl(1, ff(" Hybrid model: APY or Woodbury form of the genomic block (\"", rtrim(hhinverse.apy_form),
               "\") not available"));
    errl(2, ff(" ... the marker model needs no inverse of G: remove the option"));
    write_errlines(1, 2, true);
  }
  if (options.hdf5) refuse_hybrid(" Hybrid model: option \"--hdf5\" not available (no HDF5 storage)");
  // Unlike the refusals above, this is only a notice and the run goes on. The types are
  // overwritten only if itvec is already allocated.
  if (mems.ignore_genos) {
    if (singlestep.itvec.allocated()) singlestep.itvec.fill(1);
    errl(1, ff("Option set: Ignoring all marker information -> BV model"));
    write_errlines(1, 1, false);
  }
}

// Turns the order "coefficients within animal" into "animals within coefficient", separately for
// the two animal types. With q = 2, n1 = 3 and kkmrk0 = 10, non-genotyped animal g = 5 at position
// k = 3 has old equation 10 + 4*2 + 2 = 20 for c = 2, and new equation 10 + 1*3 + 3 = 16.
void hybrid_layout() {
  const singlestep_t& ss = singlestep;
  const mems_t& mm = mems;
  const int32_t q = mm.mrkfit, n1 = ss.nanim11, n2 = ss.nanim22;
  Vec<int32_t>& e = orders.ieqnew;
  for (int32_t g = 1; g <= numbers.nanim; ++g) {
    const int32_t k = ss.ieqkk(g), t = ss.itvec(g);
    // Type 9 is numbered with the non-genotyped animals; every other type but 1 takes a place
    // after kkmark.
    const bool plain = t == 1 || t == 9;
    for (int32_t c = 1; c <= q; ++c) {
      const int32_t old = mm.kkmrk0 + (g - 1) * q + c;
      e(old) = plain ? mm.kkmrk0 + (c - 1) * n1 + k : mm.kkmark + (c - 1) * n2 + k;
    }
  }
  // With q = 2 and n2 = 3, level 2 of coefficient 1 moves from kkpoly0 + 3 to kkpoly0 + 2. For
  // other forms of the polygenic effect its entries in ieqnew stay as they were.
  if (ss.krndpoly >= 1 && rtrim(mm.how_poly) == "a22only")
    for (int32_t l = 1; l <= n2; ++l)
      for (int32_t c = 1; c <= q; ++c) e(mm.kkpoly0 + (l - 1) * q + c) = mm.kkpoly0 + (c - 1) * n2 + l;
}

void fudge_covars(int32_t mrkfit, int32_t krndmark, int32_t krndpoly, int32_t nsnp) {
  const int32_t q = mrkfit;
  const auto too_large = [&] {
    // A packed triangle of order 65535 has 2147450880 elements, which a 32-bit integer still
    // holds; order 65536 would exceed it.
    if (q <= 65535) return;
    errl(1, ff("Routine \"HALF2FULL\": dimension too large for integer*4 adressing"));
    errl(2, ff("    n = ", q, " limit is", 65535));
    write_errlines(1, 2, true);
  };
  too_large();
  // without genotyped animals there are no marker effects
  if (nsnp < 1 || q < 1) return;
  Mat<double>& s = mems.sigmark;
  alloc_reported("SIGMARK", q, q, [&] {
    s.clear();
    s.alloc(q, q);
  });
  const double f = 1.0 / static_cast<double>(nsnp);
  std::vector<double> h(static_cast<size_t>(q) * (q + 1) / 2), eig(static_cast<size_t>(q));
  size_t p = 0;
  // Packs the upper triangle row by row: for q = 3 the order is 11, 12, 13, 22, 23, 33. Here p
  // counts from 0, while the rows of model.cov count from 1.
  for (int32_t i = 1; i <= q; ++i)
    for (int32_t j = i; j <= q; ++j, ++p) h[p] = model.cov(static_cast<int64_t>(p) + 1, krndmark) * f;
  // The inverse replaces h in place. For q = 1, a variance of 2 and 1000 markers, h goes from
  // 0.002 to 500.
  const int32_t rank = block_inverse(h.data(), q, 0.0, eig.data());
  too_large();
  p = 0;
  for (int32_t i = 1; i <= q; ++i)
    for (int32_t j = i; j <= q; ++j) {
      s(i, j) = s(j, i) = h[p];
      ++p;
    }
  // A deficient rank only gives a warning; the generalised inverse already stored in sigmark is
  // used.
  if (rank < q) {
    errl(1, ff("Potential numerical problem for covariance for \"alpha\""));
    errl(2, ff("Rank: fitted ", q, " found", rank));
    write_errlines(1, 2, false);
  }
  // This has to follow the inversion, since sigmark must come from the marker covariance alone. It
  // changes model.cov in place, so a second call would add the polygenic part again.
  if (krndpoly >= 1 && rtrim(mems.how_poly) == "a22only")
    for (int64_t i = model.cov.lbound(1); i <= model.cov.ubound(1); ++i) model.cov(i, krndmark) += model.cov(i, krndpoly);
}

void s5start() {
  s5start_checks();
  options.solvitonly = true;
  singlestep_t& ss = singlestep;
  s1step_setup1();
  // phantom-parent groups show in the animal types once they are counted
  if (geneticgroups.ggphantoms) refuse_hybrid(" \"Implicit\" genetic groups for hybrid model not implemented");
  screen() << ff("after  s1_setup", ss.nanim11, ss.nanim22, ss.krndgin, ss.krndpoly) << '\n';
  equation_nos();
  // Set before the calls below because renumber_genos(), fudge_covars() and hybrid_layout() all
  // take the number of coefficients from it.
  mems.mrkfit = model.krfit(ss.krndmark);
  renumber_genos(mems.mrkfit);
  data_recode();
  write_modelsum();
  covs2parvec(true);
  fudge_covars(mems.mrkfit, ss.krndmark, ss.krndpoly, mems.nsnp);
  s1step_setup2();
  hybrid_layout();
  get_markmatrix();
  s5step_markers_tx();
  // An impute-only run stops here, once the marker step is done and before any equations are
  // assembled.
  if (options.imputeonly) tavrindone();
  ss.kkstart = -1;
  ss.kkend = -9;
}

}  // namespace tvn
