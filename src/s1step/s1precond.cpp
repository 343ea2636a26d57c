// The diagonal and block preconditioners of the single-step PCG and the
// conjugate gradients with them. The dense genotyped sub-blocks and the
// group block keep their coefficients in the upper triangle; a scheme that
// factors or inverts them writes the result into the lower triangle and
// diagonal, saves the coefficient diagonal and binds it to the block, so
// that the product still sees the coefficients. The block schemes walk
// every diagonal block in equation order: covariables, fixed effects and
// trait means as in the iterative BLUP run, every level of a random effect
// as a level block kept in core, the genotyped animals one by one, by the
// diagonals of the sub-blocks or whole, the groups whole.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/blasthreads.h"
#include "common/deflated.h"
#include "common/eigen.h"
#include "common/extlibs.h"
#include "common/fformat.h"
#include "common/geneticgroups.h"
#include "common/levels.h"
#include "common/messages.h"
#include "common/mmequations.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/singlestep.h"
#include "common/times.h"
#include "common/units.h"
#include "s1step/s1step.h"
#include "solvers/solvers.h"
#include "solvers/vectors.h"

namespace tvn {

// The largest sub-block order for which "genoblock" still inverts; above it s1mult_raneff keeps
// the factor. Returned by reference, so a caller can change the limit before the set-up.
int32_t& s1_invert_limit() {
  static int32_t limit = 50000;
  return limit;
}

// One record for the whole program; s1pcg_blox resets it at the start of a solve, so it holds the
// times of the latest one.
s1pcg_times_t& s1pcg_times() {
  static s1pcg_times_t t;
  return t;
}

namespace {

// Both ends of the group range count, and an empty or reversed range gives 0.
int32_t kkgrps() { return std::max(geneticgroups.kghg2 - geneticgroups.kghg1 + 1, 0); }

// B.first counts the equations in front of the block, as kkstart does, so the first genotyped
// block has first equal to kkstart.
bool is_geno(const s1_dense_t& B) {
  const auto& ss = singlestep;
  return ss.kkeqns > 0 && B.first >= ss.kkstart && B.first < ss.kkend;
}
// kghg1 is the number of the first group equation, counted from 1, hence the 1 taken off.
bool is_ghg(const s1_dense_t& B) { return kkgrps() > 0 && B.first == geneticgroups.kghg1 - 1; }
// Sub-block number (1..ndensub) of a genotyped block.
int32_t sub_of(const s1_dense_t& B) { return (B.first - singlestep.kkstart) / std::max(singlestep.kkeqnsub, 1) + 1; }

// Storage is by columns. The const covers the descriptor only; the element returned can be
// written.
double& el(const s1_dense_t& B, int32_t i, int32_t j) {  // local (i, j), 0-based
  return B.a[static_cast<size_t>(j) * B.order + i];
}

// Overwrites the strict lower triangle and leaves the upper one and the diagonal alone.
void mirror_upper(const s1_dense_t& B) {
  for (int32_t j = 0; j < B.order; ++j)
    for (int32_t i = j + 1; i < B.order; ++i) el(B, i, j) = el(B, j, i);
}

void lapack_stop(int info, std::string_view routine) {
  lapack_rank(info, 6, "S1STEP", static_cast<int>(routine.size()), routine, false);
}

double wall_seconds() {
  return static_cast<double>(clock_count() - static_cast<int64_t>(times.tt0[2])) / static_cast<double>(times.rate);
}

// The diagonal of equation i wherever it is stored.
double diagonal_of(int32_t i, const s1_store_t& S, const std::vector<int32_t>& owner) {
  // The owner is the index of the dense block that holds the equation, negative when it lies in
  // the sparse matrix.
  const int32_t b = owner[static_cast<size_t>(i)];
  if (b < 0) return S.A.zdia(i);
  const s1_dense_t& B = S.blocks[static_cast<size_t>(b)];
  return el(B, i - B.first - 1, i - B.first - 1);
}

// The arrays are allocated once and kept by later calls. The plain ones hold the coefficient
// diagonals, those ending in c the diagonals of the preconditioner; zdia2 has a column for each
// sub-block, zdia3 is indexed by equation number.
void alloc_saved_diagonals() {
  auto& ss = singlestep;
  auto& gg = geneticgroups;
  if (ss.kkeqnsub > 0 && !ss.zdia2.allocated())
    alloc_or_stop("all zdia2", [&] {
      ss.zdia2.alloc(ss.kkeqnsub, ss.ndensub);
      ss.zdia2c.alloc(ss.kkeqnsub, ss.ndensub);
    });
  if (kkgrps() > 0 && !ss.zdia3.allocated())
    alloc_or_stop("all zdia3", [&] {
      ss.zdia3.alloc_b(Bounds{gg.kghg1, gg.kghg2});
      ss.zdia3c.alloc_b(Bounds{gg.kghg1, gg.kghg2});
    });
}

// Binds the saved coefficient diagonals to the blocks whose diagonal the
// preconditioner now holds.
void bind_diagonals(s1_store_t& S) {
  // The blocks get pointers into these arrays, which must stay allocated as long as the blocks are
  // used. A block whose swap flag is off is not bound, since its own diagonal still holds the
  // coefficients.
  auto& ss = singlestep;
  for (s1_dense_t& B : S.blocks) {
    if (is_geno(B) && ss.swap_zdia2 && ss.zdia2.allocated()) {
      B.coef_diag = &ss.zdia2(1, sub_of(B));
      B.prec_diag = &ss.zdia2c(1, sub_of(B));
    } else if (is_ghg(B) && ss.swap_zdia3 && ss.zdia3.allocated()) {
      B.coef_diag = &ss.zdia3(geneticgroups.kghg1);
      B.prec_diag = &ss.zdia3c(geneticgroups.kghg1);
    }
  }
}

// Factor (and invert) one dense block in its lower triangle.
void factor_block(const s1_dense_t& B, bool invert) {
  // LAPACK is told to use the lower triangle, so the coefficients must be copied there first. The
  // strict upper triangle is not touched and keeps them.
  mirror_upper(B);
  const int m = B.order;
  int info = 0;
  const blas_one_thread one;
  dpotrf_("L", &m, B.a, &m, &info, 1);
  if (info != 0) lapack_stop(info, "DPOTRF");
  // Without the inversion the lower triangle holds the Cholesky factor L, and solve_block must be
  // told so.
  if (!invert) return;
  dpotri_("L", &m, B.a, &m, &info, 1);
  if (info != 0) lapack_stop(info, "DPOTRI");
}

// adj2 = (block)^-1 adjold over the block's equations: its inverse or factor
// in the lower triangle.
void solve_block(const s1_dense_t& B, bool inverted, solveits_t& s) {
  const int m = B.order, inc = 1;
  const double one = 1.0, zero = 0.0;
  const double* r = &s.adjold(B.first + 1);
  double* z = &s.adj2(B.first + 1);
  const blas_one_thread scope;
  if (inverted) {
    // With "L" only the lower triangle and the diagonal are read, which is where the inverse lies;
    // the coefficients above are not used.
    dsymv_("L", &m, &one, B.a, &m, r, &inc, &zero, z, &inc, 1);
    return;
  }
  // the two triangular solves of dpotrs, as matrix-vector sweeps (dpotrs
  // takes the matrix-matrix route, slower for one right-hand side)
  Vec<double>& rrg = singlestep.rrg;
  // The work vector is shared and grows only when too short. s1pcg_blox sizes it for the largest
  // block beforehand, so the iterations do not allocate.
  if (!rrg.allocated() || rrg.size() < m) alloc_or_stop("all rrg", [&] { rrg.alloc(m); });
  // dtrsv solves in place, so it works on a copy and adjold stays intact.
  vec::copy(m, r, rrg.data());
  // First L w = r, then L'z = w. For a block of one equation with coefficient 4, L is 2, and r = 8
  // gives w = 4 and z = 2.
  dtrsv_("L", "N", "N", &m, B.a, &m, rrg.data(), &inc, 1, 1, 1);
  dtrsv_("L", "T", "N", &m, B.a, &m, rrg.data(), &inc, 1, 1, 1);
  vec::copy(m, rrg.data(), z);
}

}  // namespace

// ------------------------------------------------------------ the dense blocks

void factor_genos(s1_store_t& S) {
  auto& ss = singlestep;
  if (ss.kkeqnsub < 1) return;
  alloc_saved_diagonals();
  for (s1_dense_t& B : S.blocks) {
    if (!is_geno(B)) continue;
    const int32_t k = sub_of(B);
    // Must come before factor_block, which overwrites the diagonal; after it the coefficients
    // could not be recovered from there.
    if (ss.swap_zdia2)
      for (int32_t j = 0; j < B.order; ++j) ss.zdia2(j + 1, k) = el(B, j, j);
    factor_block(B, ss.zhz_invert);
  }
  // Now the diagonals in place belong to the factors or inverses, and they are kept as the
  // preconditioner's.
  for (s1_dense_t& B : S.blocks)
    if (is_geno(B))
      for (int32_t j = 0; j < B.order; ++j) ss.zdia2c(j + 1, sub_of(B)) = el(B, j, j);
}

// Does for the group block what factor_genos does for the sub-blocks: save the coefficient
// diagonal, factor, save the new diagonal.
void factor_ghg(s1_store_t& S) {
  auto& ss = singlestep;
  const auto& gg = geneticgroups;
  if (kkgrps() < 1) return;
  screen() << ff("factor ghg", kkgrps(), gg.kghg1, gg.kghg2, gg.ggphantoms) << '\n';
  alloc_saved_diagonals();
  for (s1_dense_t& B : S.blocks) {
    if (!is_ghg(B)) continue;
    if (ss.swap_zdia3)
      for (int32_t j = 0; j < B.order; ++j) ss.zdia3(gg.kghg1 + j) = el(B, j, j);
    factor_block(B, ss.ghg_invert);
    for (int32_t j = 0; j < B.order; ++j) ss.zdia3c(gg.kghg1 + j) = el(B, j, j);
  }
}

// zhz_invert must still have the value it had in factor_genos, as it decides whether the lower
// triangle is read as an inverse or as a factor. The same holds for ghg_invert in solve_ghg.
void solve_genos(const s1_store_t& S, solveits_t& s) {
  for (const s1_dense_t& B : S.blocks)
    if (is_geno(B)) solve_block(B, singlestep.zhz_invert, s);
}

void solve_ghg(const s1_store_t& S, solveits_t& s) {
  for (const s1_dense_t& B : S.blocks)
    if (is_ghg(B)) solve_block(B, singlestep.ghg_invert, s);
}

// ------------------------------------------------------------ level blocks

void s1diag_block(int32_t& ieq, int32_t m, bool donly, const px_lnklst_t& A, solveits_t& s) {
  // The block number is counted even for an empty block. s1mult_block counts the same way, and
  // that is how it finds the column written here.
  const int32_t ieq0 = ieq, b = ++s.ncall;
  ieq = ieq0 + m;
  if (m < 1) return;
  if (m == 1) {
    order1_block(ieq0 + 1, A, s);
    return;
  }
  std::vector<double> hh(static_cast<size_t>(m) * m, 0.0);  // column-major, lower triangle
  const auto at = [&](int32_t i, int32_t j) -> double& { return hh[static_cast<size_t>(j - 1) * m + (i - 1)]; };
  for (int32_t i = 1; i <= m; ++i) at(i, i) = A.zdia(ieq0 + i);
  int64_t coupled = 0;
  if (!donly)
    for (int32_t i = 1; i <= m; ++i) {
      const int32_t row = ieq0 + i;
      // The break relies on the columns of a row being in ascending order. With ieq0 = 10 and m =
      // 3, an element in row 13 and column 11 goes to position (3, 1) of the block.
      for (int64_t p = A.jfirst(row); p < A.jfirst(row + 1); ++p) {
        const int32_t c = A.jvcol(p);
        if (c <= ieq0) continue;
        if (c > ieq0 + m) break;
        at(i, c - ieq0) = A.zhz(p);
        ++coupled;
      }
    }
  // With no coupling stored, or only diagonals wanted, the reciprocals do and the column stays
  // unused. A diagonal that is not positive gives 0, which takes the equation out of the
  // preconditioner.
  if (coupled == 0) {
    for (int32_t i = 1; i <= m; ++i) s.diainv(ieq0 + i) = at(i, i) > 0.0 ? 1.0 / at(i, i) : 0.0;
    return;
  }
  auto& ss = singlestep;
  // The number of columns is an estimate made in s1pcg_set_precond, so it is checked before
  // anything is written.
  if (b > ss.hhblox.ubound(2)) stop_tag("hhblox: more level blocks than columns");
  double* col = &ss.hhblox(1, b);
  // s1mult_block makes the same test to tell which form the column holds; the two must agree.
  if (m > ss.fac3min && rtrim(ss.how_factor3) == "dpftrf") {
    int info = 0;
    const blas_one_thread one;
    // Packs the lower triangle into the rectangular full packed form, which needs m(m+1)/2
    // elements like ordinary packed storage, so both forms fit the same column.
    dtrttf_("N", "L", &m, hh.data(), &m, col, &info, 1, 1);
    dpftrf_("N", "L", &m, col, &info, 1, 1);
    if (info != 0) lapack_stop(info, "DPFTRF");
  } else {
    // the lower triangle by columns: the upper triangle by rows of djvxhf
    size_t k = 0;
    for (int32_t j = 1; j <= m; ++j)
      for (int32_t i = j; i <= m; ++i) col[k++] = at(i, j);
    // elements below 1e-12 of the inverse in the units of its diagonal are dropped
    block_inverse(col, m, 1e-12);
  }
  // Tells s1mult_block to use the column and not diainv for this block.
  s.diaopt(b) = true;
}

void s1mult_block(int32_t& ieq, int32_t m, solveits_t& s) {
  const int32_t ieq0 = ieq, b = ++s.ncall;
  ieq = ieq0 + m;
  if (m < 1) return;
  const double* r = &s.adjold(ieq0 + 1);
  double* z = &s.adj2(ieq0 + 1);
  if (!s.diaopt(b)) {
    for (int32_t e = 0; e < m; ++e) z[e] = r[e] != 0.0 ? s.diainv(ieq0 + 1 + e) * r[e] : 0.0;
    return;
  }
  const auto& ss = singlestep;
  const double* col = &ss.hhblox(1, b);
  if (m > ss.fac3min && rtrim(ss.how_factor3) == "dpftrf") {
    // dpftrs overwrites its right-hand side, so it gets a copy of the residual. Being
    // thread_local, the vector keeps its memory from block to block.
    thread_local std::vector<double> w;
    w.assign(r, r + m);
    const int nrhs = 1;
    int info = 0;
    const blas_one_thread one;
    dpftrs_("N", "L", &m, &nrhs, col, w.data(), &m, &info, 1, 1);
    if (info != 0) lapack_stop(info, "DPFTRS");
    vec::copy(m, w.data(), z);
    return;
  }
  // z = P r, P packed by columns of its lower triangle; zeros skipped
  vec::fill(m, z, 0.0);
  // Each element off the diagonal serves both its row and its column in one pass. For P with
  // diagonal 2, 3 and 1 beside it, packed as 2, 1, 3, and r = (1, 2): the first column gives z1 =
  // 2 + 2 = 4 and adds 1 to z2, the second adds 6, so z = (4, 7).
  size_t k = 0;
  for (int32_t j = 0; j < m; ++j) {
    const double rj = r[j];
    double sj = 0;
    for (int32_t i = j; i < m; ++i, ++k) {
      const double p = col[k];
      // k advances in the loop head, so skipping a zero does not lose the place in the packed
      // column.
      if (p == 0.0) continue;
      if (i == j) {
        sj += p * rj;
      } else {
        sj += p * r[i];
        z[i] += p * rj;
      }
    }
    z[j] += sj;
  }
}

// ------------------------------------------------------------ the block walk

namespace {

std::string code3(int32_t k) {
  const std::string c = rtrim(model.kovrnd(k));
  return c.substr(0, std::min<size_t>(3, c.size()));
}

// Carries the state of one walk over the diagonal blocks. The store and the solver vectors are
// references owned by the caller; w serves the routines shared with the other solver for
// covariables, fixed effects and means.
struct walk_t {
  s1_store_t& S;
  solveits_t& s;
  lnk_solver_t w;
  std::string scheme;
  // 1 sets the blocks up, 2 applies them to adjold.
  int32_t mode;
};

// Takes the levels after the first ones, which the caller has already dealt with; 0 takes all.
// Each level is a block of as many equations as the effect has fitted.
void s1process_ranblock(int32_t e, int32_t first, int32_t& ieq, walk_t& W) {
  const int32_t m = model.krfit(e);
  for (int32_t l = first + 1; l <= levels.rn_nlev(e); ++l) {
    if (W.mode == 1) s1diag_block(ieq, m, W.s.diagsonly, W.S.A, W.s);
    else s1mult_block(ieq, m, W.s);
  }
}

const s1_dense_t* geno_block(const s1_store_t& S, int32_t k) {
  for (const s1_dense_t& B : S.blocks)
    if (is_geno(B) && sub_of(B) == k) return &B;
  return nullptr;
}

// "diagblock" with one sub-block: the block of every single genotyped animal
// inverted in the lower triangle of its place.
void single_animals(walk_t& W) {
  auto& ss = singlestep;
  const s1_dense_t* B = geno_block(W.S, 1);
  if (!B) return;
  // The equations of one animal are neighbours, so the blocks lie along the diagonal at steps of
  // nk: order 6 with nk = 2 gives offsets 0, 2 and 4.
  const int nk = std::max(model.krfit(ss.krndgin), 1);
  std::vector<double> hh;
  alloc_or_stop("alloc hh", [&] { hh.assign(static_cast<size_t>(nk) * nk, 0.0); });
  const auto to_hh = [&](int32_t o) {
    for (int32_t j = 0; j < nk; ++j)
      for (int32_t i = 0; i < nk; ++i) hh[static_cast<size_t>(j) * nk + i] = el(*B, o + i, o + j);
  };
  const blas_one_thread one;
  if (W.mode == 1) {
    mirror_upper(*B);
    alloc_saved_diagonals();
    // Saved before the loop below replaces the diagonal by that of the inverses.
    for (int32_t j = 0; j < B->order; ++j) ss.zdia2(j + 1, 1) = el(*B, j, j);
    for (int32_t o = 0; o + nk <= B->order; o += nk) {
      to_hh(o);
      int info = 0;
      dpotrf_("L", &nk, hh.data(), &nk, &info, 1);
      if (info != 0) lapack_stop(info, "DPOTRF");
      dpotri_("L", &nk, hh.data(), &nk, &info, 1);
      if (info != 0) lapack_stop(info, "DPOTRI");
      // the lower triangle and diagonal: hh's upper triangle is the block's
      for (int32_t j = 0; j < nk; ++j)
        for (int32_t i = j; i < nk; ++i) el(*B, o + i, o + j) = hh[static_cast<size_t>(j) * nk + i];
    }
    // After the loop the diagonal in place is that of the inverses; bind_diagonals hands this copy
    // to the block.
    for (int32_t j = 0; j < B->order; ++j) ss.zdia2c(j + 1, 1) = el(*B, j, j);
    return;
  }
  const int inc = 1;
  const double a1 = 1.0, b0 = 0.0;
  for (int32_t o = 0; o + nk <= B->order; o += nk) {
    // In this mode the lower triangle of the copy is the inverse while its upper one still holds
    // coefficients, so the product has to be told "L".
    to_hh(o);
    dsymv_("L", &nk, &a1, hh.data(), &nk, &W.s.adjold(B->first + o + 1), &inc, &b0, &W.s.adj2(B->first + o + 1), &inc, 1);
  }
}

// "diagblock" with several sub-blocks: their diagonals.
void subblock_diagonals(walk_t& W) {
  auto& ss = singlestep;
  if (W.mode == 1) alloc_saved_diagonals();
  for (const s1_dense_t& B : W.S.blocks) {
    if (!is_geno(B)) continue;
    const int32_t k = sub_of(B);
    // The application needs only the saved reciprocals and does not read the block.
    if (W.mode == 2) {
      for (int32_t j = 0; j < B.order; ++j) W.s.adj2(B.first + j + 1) = ss.zdia2c(j + 1, k) * W.s.adjold(B.first + j + 1);
      continue;
    }
    mirror_upper(B);
    for (int32_t j = 0; j < B.order; ++j) {
      const double d = el(B, j, j);
      // Written as a negation so that a NaN is refused as well as zero and negative values.
      if (!(d > 0.0)) {
        errl(1, ff("\"S1STEP\": equation " + std::to_string(B.first + j + 1) + " of genotyped sub-block", k,
                   " has the diagonal", d));
        errl(2, ff("   -> the mixed model equations are not positive definite"));
        write_errlines(1, 2, true);
      }
      ss.zdia2(j + 1, k) = d;
      ss.zdia2c(j + 1, k) = 1.0 / d;
      // The diagonal in place is replaced too, so that this scheme leaves the block in the same
      // state as the factoring ones: coefficients in zdia2, the preconditioner's values in zdia2c
      // and in the block.
      el(B, j, j) = 1.0 / d;
    }
  }
}

// Two passes, as the equations are ordered: first the effects with code IDE, then the others
// except PEQ. ieq only moves forward, so the order of the passes and of the effects within them
// must match the layout of the equations.
void s1mult_raneff(int32_t& ieq, walk_t& W) {
  auto& ss = singlestep;
  const auto& gg = geneticgroups;
  const int32_t kr = numbers.krand;
  for (int32_t e = 1; e <= kr; ++e) {
    if (code3(e) != "IDE") continue;
    if (e != gg.krndggrp) {
      s1process_ranblock(e, 0, ieq, W);
    } else if (!gg.ggphantoms) {
      // ieq is the number of equations already covered and must stand just in front of the group
      // block, or the residuals would be paired with the wrong blocks.
      if (kkgrps() > 0 && ieq != gg.kghg1 - 1) stop_tag("s1diablox: the group block out of step");
      if (W.mode == 1) factor_ghg(W.S);
      else solve_ghg(W.S, W.s);
      ieq += kkgrps();
    }
  }
  for (int32_t e = 1; e <= kr; ++e) {
    const std::string c = code3(e);
    if (c == "IDE" || c == "PEQ") continue;
    if (e != ss.krndgin || ss.kkeqns < 1) {
      s1process_ranblock(e, 0, ieq, W);
      continue;
    }
    if (ieq != ss.kkstart) stop_tag("s1diablox: the genotyped block out of step");
    if (W.scheme == "genoblock") {
      if (W.mode == 1) {
        // Decided once at the set-up and left in the shared state, where solve_genos reads it at
        // each application. Here it is only ever switched off.
        if (ss.kkeqnsub > s1_invert_limit()) ss.zhz_invert = false;
        factor_genos(W.S);
      } else {
        solve_genos(W.S, W.s);
      }
    } else if (ss.ndensub == 1) {
      single_animals(W);
    } else {
      subblock_diagonals(W);
    }
    // The genotyped animals are the first levels of the effect. After stepping over their
    // equations the walk goes on with the level after them: with 100 genotyped animals, at level
    // 101.
    ieq += ss.kkeqns;
    s1process_ranblock(e, ss.nanim22, ieq, W);
  }
}

// The set-up writes the block store and an application reads it back from the start, so both walks
// have to visit the blocks in exactly the same order.
void s1diablox(int32_t n, int32_t mode, walk_t& W) {
  if (mode == 1) W.w.blocks.start_writing();
  else W.w.blocks.rewind();
  W.mode = mode;
  // Block numbers start again with each walk, so the application meets the columns filled at the
  // set-up.
  W.s.ncall = 0;
  int32_t ieq = 0;
  // In the original order the covariables and fixed effects come before the random effects;
  // otherwise the three follow in reverse. The trait means are last in both.
  if (mmequations.original) {
    mult_covblocks(ieq, mode, 0.0, W.w);
    mult_fixeff(ieq, mode, 0.0, W.w);
    s1mult_raneff(ieq, W);
  } else {
    s1mult_raneff(ieq, W);
    mult_fixeff(ieq, mode, 0.0, W.w);
    mult_covblocks(ieq, mode, 0.0, W.w);
  }
  int32_t nmean = 0;
  for (int32_t t = 1; t <= numbers.nq; ++t) nmean += model.mean.allocated() && model.mean(t) ? 1 : 0;
  if (nmean > 0) {
    if (mode == 1) diag_block(ieq, nmean, false, W.w);
    else mult_block(ieq, nmean, W.w);
  }
  // Checked at the set-up only, as an application repeats the same walk. A shortfall would leave
  // equations without a preconditioner.
  if (mode == 1 && ieq != n)
    stop_tag("s1diablox: the diagonal blocks cover " + std::to_string(ieq) + " of " + std::to_string(n) + " equations");
}

// Static, so that the reference passed on by walker stays valid after the call.
Vec<double>& no_solutions() {
  static Vec<double> x;
  return x;
}

walk_t walker(s1_store_t& S, solveits_t& s, block_store& blocks) {
  return walk_t{S, s, lnk_solver_t{S.A, s, no_solutions(), blocks, singlestep.how_precond, nullptr},
                singlestep.how_precond, 0};
}

}  // namespace

// ------------------------------------------------------------ set-up and application

double s1pcg_set_precond(int32_t n, s1_store_t& S, solveits_t& s, block_store& blocks) {
  auto& ss = singlestep;
  // these schemes factor the dense blocks whole: the APY parts are the SSOR solver's
  for (const s1_dense_t& B : S.blocks)
    if (B.parts()) stop_tag("s1pcg_set_precond: a block in APY parts");
  const double wall0 = wall_seconds();
  tvntimes(3, 0, 1, "x");
  errl(1, fformat("(1x,a,i16,2(a,i12),g16.6)", {"S1STEP: star preconditioner at -  cpu", std::lround(cpu_seconds()),
                                                " system", std::lround(wall0), " tvn", std::lround(times.wtim), wall0}));
  write_errlines(1, 1, false);
  const std::string scheme = ss.how_precond;
  const std::vector<int32_t> owner = s1_owners(n, S);
  const auto kind = [&](int32_t i) {  // 0 sparse, 1 genotyped, 2 group
    const int32_t b = owner[static_cast<size_t>(i)];
    if (b < 0) return 0;
    return is_ghg(S.blocks[static_cast<size_t>(b)]) ? 2 : 1;
  };
  // Equations not taken keep the zero from the fill before. Their part of adj2 is then supplied by
  // the block solves in s1pcg_apply.
  const auto invert_diagonals = [&](auto take) {
    for (int32_t i = 1; i <= n; ++i) {
      if (!take(kind(i))) continue;
      const double d = diagonal_of(i, S, owner);
      s.diainv(i) = d > 0.0 ? 1.0 / d : 0.0;
    }
  };
  if (scheme == "diagonals") {
    s.diainv.fill(0.0);
    // Nothing is factored here, so the blocks keep their own diagonals and bind_diagonals passes
    // them over.
    ss.swap_zdia2 = ss.swap_zdia3 = false;
    invert_diagonals([](int) { return true; });
  } else if (scheme == "diaggenos") {
    s.diainv.fill(0.0);
    // The genotyped sub-blocks are always kept as factors under this scheme, whatever their order.
    ss.zhz_invert = false;
    ss.swap_zdia2 = ss.swap_zdia3 = true;
    invert_diagonals([](int k) { return k == 0; });
    factor_ghg(S);
    factor_genos(S);
  } else if (scheme == "diagggrps") {
    s.diainv.fill(0.0);
    ss.swap_zdia2 = false;
    ss.swap_zdia3 = true;
    // The genotyped equations go by their diagonals here, and only the group block is factored.
    invert_diagonals([](int k) { return k != 2; });
    factor_ghg(S);
  } else if (scheme == "diagblock" || scheme == "genoblock") {
    ss.swap_zdia2 = ss.swap_zdia3 = true;
    alloc_reported("DIAOPT", n, 0, [&] { s.diaopt.alloc(std::max(n, 1)); });
    ss.how_dstore = "incore";
    // A count of blocks from above: a fixed reserve plus all levels of the random and fixed
    // effects, held to the number of equations.
    int64_t nblk = numbers.lim1 + 100;
    for (int32_t e = 1; e <= numbers.krand; ++e) nblk += levels.rn_nlev(e);
    for (int32_t t = 1; t <= numbers.nq; ++t)
      for (int32_t f = 1; f <= numbers.nfix(options.equal_model ? 1 : t); ++f) nblk += levels.fx_nlev(f, options.equal_model ? 1 : t);
    nblk = std::min<int64_t>(nblk, std::max(n, 1));
    // Room for the packed triangle of the largest level block: an order of 4 takes 4 * 5 / 2 = 10
    // elements.
    const int64_t len = std::max<int64_t>(int64_t{numbers.mfit} * (numbers.mfit + 1) / 2, 1);
    alloc_reported("HHBLOX", len, nblk, [&] { ss.hhblox.alloc(len, nblk); });
    ss.hhblox.fill(0.0);
    s.diainv.fill(0.0);
    // A block counts as diagonal until its set-up says otherwise.
    s.diaopt.fill(false);
    walk_t W = walker(S, s, blocks);
    s1diablox(n, 1, W);
  } else {
    // An unknown scheme sets nothing up and binds nothing.
    return 0.0;
  }
  // Has to follow the factoring, which fills the saved diagonals.
  bind_diagonals(S);
  tvntimes(3, 0, 1, "x");
  return wall_seconds() - wall0;
}

void s1pcg_apply(int32_t n, s1_store_t& S, solveits_t& s, block_store& blocks) {
  const std::string& scheme = singlestep.how_precond;
  const double* r = &s.adjold(1);
  double* z = &s.adj2(1);
  if (scheme == "diagblock" || scheme == "genoblock") {
    walk_t W = walker(S, s, blocks);
    s1diablox(n, 2, W);
    return;
  }
  const double* di = &s.diainv(1);
#pragma omp parallel for schedule(static)
  // Must run before the block solves: it writes every equation, with zeros where a dense block has
  // its own solve, and would wipe out their results.
  for (int32_t i = 0; i < n; ++i) z[i] = di[i] * r[i];
  if (scheme == "diaggenos" || scheme == "diagggrps") solve_ghg(S, s);
  if (scheme == "diaggenos") solve_genos(S, s);
}

// ------------------------------------------------------------ the PCG

void s1pcg_blox(int32_t n, s1_store_t& S, solveits_t& s, Vec<double>& xv) {
  for (auto [v, name] : {std::pair{&s.adjold, "ADJOLD"}, {&s.adj2, "ADJ2"}, {&s.prev, "PREV"}})
    alloc_reported(name, n, 0, [&] { v->alloc(std::max(n, 1)); });
  auto& ss = singlestep;
  // Long enough for any dense block that solve_block may meet.
  const int32_t k = std::max({ss.kkeqnsub, kkgrps(), 1});
  alloc_reported("RRG", k, 1, [&] { ss.rrg.alloc(k); });
  alloc_or_stop("all solns", [&] {
    s.mm.alloc(std::max(numbers.krand, 1));
    s.mmm.alloc_b(Bounds{0, 2 * numbers.mfit});
  });
  s.mm.fill(0);
  s.mmm.fill(0);
  s.ncall = 0;
  s.gauss = false;
  block_store blocks("S1stepBlocks.tmp");
  s1pcg_times_t& tf = s1pcg_times();
  tf = {};
  // Done before the iteration and before any deflation set-up. From here on products with the
  // store rely on the bound diagonals to see the coefficients.
  tf.secs_precond = std::round(s1pcg_set_precond(n, S, s, blocks));

  const bool defl = deflated.deflate;
  std::vector<double> w1;
  if (defl) alloc_reported("W1vec", n, 0, [&] { w1.assign(static_cast<size_t>(n), 0.0); });
  pcg_ops_t ops;
  ops.name = "S1STEP PCG";
  ops.product = [&](const double* v, double* y) { s1mult_zhz(n, S, v, y); };
  ops.precondition = [&] { s1pcg_apply(n, S, s, blocks); };
  if (defl)
    ops.project = [&](double* v) {
      // The projection goes to a work vector and is copied back, because the solver expects v to
      // be changed in place.
      s1mult_deflpsi(n, v, w1.data());
      vec::copy(n, w1.data(), v);
    };
  ops.start = [&] {
    if (defl) {
      const double w0 = wall_seconds();
      errl(1, fformat("(a,2x,'sys-time',f18.1)", {"Begin deflate-prep", w0}));
      write_errlines(1, 1, false);
      // The domains and the coarse matrix must exist before the first projection, which is that of
      // the residual in adjold on the next line.
      s1deflate_prep(n, S);
      ops.project(&s.adjold(1));
      const double w2 = wall_seconds();
      tf.secs_defl = std::round(w2 - w0);
      errl(1, fformat("(a,2x,'sys-time',3f18.1)", {"End deflate-prep", w2, w2 - w0, (w2 - w0) / 60}));
      write_errlines(1, 1, false);
    }
    // Taken after the deflation set-up, so its time is not counted with the iterations.
    tf.iter_start = clock_count();
    s1pcg_start_line();
  };
  double* x = &xv(1);
  const double* b = S.A.zrhs.data();
  pcg_iterate(n, b, x, s, ops);
  // With deflation the iterations solve only the projected system; the coarse part is added here.
  // It must come before the residual below, which is meant for the full solution.
  if (defl) s1trans_deflsol(n, b, x);
  // Computed from a new product with x and not from the residual carried through the iterations,
  // which can drift by rounding.
  s.relres = fresh_residual(n, b, x, ops.product);
  s.adjold.clear();
  s.adj2.clear();
  s.prev.clear();
}

}  // namespace tvn
