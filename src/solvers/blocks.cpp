// The diagonal blocks of the iterative solvers: runs of consecutive
// equations (a covariable's coefficients, a fixed effect or one of its
// levels, one level of a random effect or of a factor-analytic pair) formed
// from the stored equations, inverted and kept in the block store, applied
// to a vector (the block-diagonal preconditioner) or solved with relaxation
// (Gauss-Seidel); and the walks that visit them in equation order.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "common/eigen.h"
#include "common/messages.h"
#include "common/levels.h"
#include "common/model.h"
#include "common/mmequations.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/units.h"
#include "solvers/solvers.h"

namespace tvn {

// ------------------------------------------------------------ the store

block_store::block_store(std::string name) : name_(std::move(name)) {}

// The reader is closed before the file goes. The file is removed only if this object began writing
// it, and the error code keeps a failed removal from throwing out of the destructor.
block_store::~block_store() {
  r_.close();
  std::error_code ec;
  if (written_) std::filesystem::remove(name_, ec);
}

void block_store::start_writing() {
  r_.close();
  std::error_code ec;
  std::filesystem::remove(name_, ec);
  w_.open(name_, RecWriter::Mode::replace);
  written_ = true;
}

// After a writing pass the writer is closed and the same file opened for reading; after a reading
// pass the reader returns to the first record. With neither open, a new file is begun.
void block_store::rewind() {
  if (w_.is_open()) {
    w_.close();
    r_.open(name_);
  } else if (r_.is_open()) {
    r_.rewind();
  } else {
    start_writing();
  }
}

// One record: m, the m positions, then the m(m+1)/2 packed values, 6 for m = 3. get_coupled reads
// the fields back in this order.
void block_store::put_coupled(int32_t m, const int32_t* L, const double* P) {
  const size_t k = static_cast<size_t>(m) * (m + 1) / 2;
  w_.put(m, std::span<const int32_t>(L, static_cast<size_t>(m)), std::span<const double>(P, k));
}

void block_store::put_flags(const std::vector<bool>& uncoupled) {
  // logicals of four bytes, true as -1
  std::vector<int32_t> f(uncoupled.size());
  for (size_t e = 0; e < f.size(); ++e) f[e] = uncoupled[e] ? -1 : 0;
  w_.put(f);
}

void block_store::put_pairdiag(int32_t n, const double* D) {
  w_.put(std::span<const double>(D, static_cast<size_t>(n)));
}

// Records carry no mark of their kind, so the gets must follow the order of the puts exactly. Here
// m comes from the record; for the flags and the pair diagonal the caller supplies n.
void block_store::get_coupled(int32_t& m, std::vector<int32_t>& L, std::vector<double>& P) {
  if (!r_.next()) stop_tag("block store: a coupled block is missing");
  m = r_.get<int32_t>();
  L.resize(static_cast<size_t>(m));
  P.resize(static_cast<size_t>(m) * (m + 1) / 2);
  r_.get(L.data(), L.size());
  r_.get(P.data(), P.size());
}

void block_store::get_flags(int32_t n, std::vector<bool>& uncoupled) {
  if (!r_.next()) stop_tag("block store: uncoupled flags are missing");
  uncoupled.resize(static_cast<size_t>(n));
  for (int32_t e = 0; e < n; ++e) uncoupled[static_cast<size_t>(e)] = r_.get<int32_t>() != 0;
}

void block_store::get_pairdiag(int32_t n, std::vector<double>& D) {
  if (!r_.next()) stop_tag("block store: a pair block is missing");
  D.resize(static_cast<size_t>(n));
  r_.get(D.data(), D.size());
}

// ------------------------------------------------------------ one block

std::vector<double> half_scales(const double* P, int32_t m) {
  std::vector<double> d(static_cast<size_t>(std::max(m, 0)));
  size_t at = 0;
  for (int32_t a = 0; a < m; ++a) {
    // A diagonal that is not positive gets the scale 1, which keeps the logarithm and square root
    // in block_inverse defined.
    d[static_cast<size_t>(a)] = P[at] > 0.0 ? P[at] : 1.0;
    // Row a of the packed triangle holds m - a values, starting with its diagonal. For m = 3 the
    // diagonals are at 0, 3 and 5.
    at += static_cast<size_t>(m - a);
  }
  return d;
}

// Scales P to a unit diagonal, inverts it and applies the same scales again, since the inverse of
// P is S (SPS)^-1 S. For m = 1 and P = 4 the scale is 0.5, the scaled block 1 and the result 0.25.
// A non-null eig selects ginverse instead of djvxhf.
int32_t block_inverse(double* P, int32_t m, double drop, double* eig, double* logdet) {
  // D^-1/2 on both sides
  std::vector<double> r = half_scales(P, m);
  double logd = 0;
  for (double& v : r) {
    logd += std::log(v);
    v = 1.0 / std::sqrt(v);
  }
  const auto scale = [&](bool dropping) {
    size_t k = 0;
    for (int32_t a = 0; a < m; ++a)
      for (int32_t c = a; c < m; ++c, ++k) {
        // The threshold is compared before the element is rescaled, so drop refers to the inverse
        // of the scaled block, not to the final values.
        if (dropping && std::fabs(P[k]) < drop) P[k] = 0.0;
        P[k] *= r[static_cast<size_t>(a)] * r[static_cast<size_t>(c)];
      }
  };
  scale(false);
  double ld = 0;
  int32_t rank = 0;
  if (eig) ginverse(P, eig, ld, numbers.zero, rank, m, 0);
  else djvxhf(P, ld, numbers.zero, rank, m, false);
  scale(drop > 0.0);
  // Scaling divided the determinant by the product of the scales, so their logarithms are added
  // back.
  if (logdet) *logdet = ld + logd;
  return rank;
}

namespace {

// The block of n equations after ieq0 formed densely: its diagonal and the
// stored elements between its own equations (lower triangle), with the
// number of in-block elements each equation takes part in.
struct dense_block {
  int32_t n = 0;
  std::vector<double> a;  // column-major n x n
  // Counted from 1 like the equations of the block; entry 0 is unused.
  std::vector<int32_t> couple;
  int64_t inblock = 0;
  double& at(int32_t i, int32_t j) { return a[static_cast<size_t>(i - 1) + static_cast<size_t>(j - 1) * n]; }
};

void form_block(int32_t ieq0, int32_t n, bool diagonals_only, const px_lnklst_t& A, dense_block& B) {
  B.n = n;
  B.a.assign(static_cast<size_t>(n) * n, 0.0);
  B.couple.assign(static_cast<size_t>(n) + 1, 0);
  B.inblock = 0;
  for (int32_t e = 1; e <= n; ++e) B.at(e, e) = A.zdia(ieq0 + e);
  if (diagonals_only) return;
  for (int32_t e = 1; e <= n; ++e) {
    const int32_t i = ieq0 + e;
    for (int64_t p = A.jfirst(i); p < A.jfirst(i + 1); ++p) {
      const int32_t c = A.jvcol(p);
      // Columns before the block are passed over and the first one beyond it ends the row, which
      // relies on ascending columns within a row.
      if (c <= ieq0) continue;
      if (c > ieq0 + n) break;
      B.at(e, c - ieq0) = A.zhz(p);
      // Both equations of an element are counted. With ieq0 = 10 and n = 3, an element in row 13,
      // column 11 goes to at(3, 1) and raises the counts of 1 and 3; equation 2 stays uncoupled.
      ++B.couple[static_cast<size_t>(e)];
      ++B.couple[static_cast<size_t>(c - ieq0)];
      ++B.inblock;
    }
  }
}

double inverted(double d) { return d != 0.0 ? 1.0 / d : 0.0; }

// The coupled positions L of the block packed (upper triangle by rows) and
// inverted in place.
std::vector<double> invert_coupled(dense_block& B, const std::vector<int32_t>& L) {
  // L is ascending, so L[c] >= L[a] and at(L[c], L[a]) reads the lower triangle, the only one
  // form_block fills.
  const int32_t m = static_cast<int32_t>(L.size());
  std::vector<double> P;
  P.reserve(static_cast<size_t>(m) * (m + 1) / 2);
  for (int32_t a = 0; a < m; ++a)
    for (int32_t c = a; c < m; ++c) P.push_back(B.at(L[static_cast<size_t>(c)], L[static_cast<size_t>(a)]));
  block_inverse(P.data(), m, 0.0);
  return P;
}

void set_limits(int32_t ieq0, int32_t n, bool one_by_one, solveits_t& s) {
  if (!s.gauss) return;
  // The limit of an equation is itself where equations are solved singly, otherwise the last
  // equation of its block.
  for (int32_t i = ieq0 + 1; i <= ieq0 + n; ++i) s.blklim(i) = one_by_one ? i : ieq0 + n;
}

// y(L) += P h(L), P symmetric, half-stored by rows; zero entries of h skipped.
void add_coupled(const std::vector<int32_t>& L, const std::vector<double>& P, const double* h, double* y) {
  // Each off-diagonal value is stored once but serves both its row and its column. With L = {1,
  // 3}, P = {2, 1, 3} and h = {1, 5, 0}, y[0] gains 2, y[2] gains 1 and y[1] is untouched.
  const int32_t m = static_cast<int32_t>(L.size());
  size_t at = 0;
  for (int32_t a = 0; a < m; ++a) {
    const int32_t la = L[static_cast<size_t>(a)] - 1;
    const double ha = h[la];
    double s = ha != 0.0 ? P[at] * ha : 0.0;
    ++at;
    for (int32_t c = a + 1; c < m; ++c, ++at) {
      const int32_t lc = L[static_cast<size_t>(c)] - 1;
      if (h[lc] != 0.0) s += P[at] * h[lc];
      if (ha != 0.0) y[lc] += P[at] * ha;
    }
    y[la] += s;
  }
}

// y = the inverse of block b (after ieq0) times h: the ordinary rule, or
// the pair rule.
void apply_block(int32_t b, int32_t ieq0, int32_t n, bool pair, const double* h, double* y, lnk_solver_t& w) {
  thread_local std::vector<int32_t> L;
  thread_local std::vector<double> P, D;
  thread_local std::vector<bool> flags;
  solveits_t& s = w.s;
  // True only if a coupled record was written for block b. Reading one for any other block would
  // put all later reads out of step.
  const bool stored = s.diaopt(b);
  if (pair) {
    w.blocks.get_pairdiag(n, D);
    // Coupled equations have a zero in D, so this assigns them 0 and add_coupled then supplies
    // their whole value.
    for (int32_t e = 0; e < n; ++e) y[e] = h[e] != 0.0 ? D[static_cast<size_t>(e)] * h[e] : 0.0;
    if (!stored) return;
    int32_t m = 0;
    w.blocks.get_coupled(m, L, P);
    add_coupled(L, P, h, y);
    return;
  }
  if (!stored) {
    for (int32_t e = 0; e < n; ++e) y[e] = h[e] != 0.0 ? s.diainv(ieq0 + 1 + e) * h[e] : 0.0;
    return;
  }
  int32_t m = 0;
  w.blocks.get_coupled(m, L, P);
  // add_coupled accumulates, so y must start at zero. The flags record exists only when m < n, and
  // only flagged equations have their diainv set by diag_block.
  for (int32_t e = 0; e < n; ++e) y[e] = 0.0;
  if (m < n) {
    w.blocks.get_flags(n, flags);
    for (int32_t e = 0; e < n; ++e)
      if (flags[static_cast<size_t>(e)] && h[e] != 0.0) y[e] = s.diainv(ieq0 + 1 + e) * h[e];
  }
  add_coupled(L, P, h, y);
}

}  // namespace

// A zero diagonal is reported and given the inverse 0, which makes the product or solution for
// that equation 0 instead of infinite.
void order1_block(int32_t i, const px_lnklst_t& A, solveits_t& s) {
  const double d = A.zdia(i);
  if (d != 0.0) {
    s.diainv(i) = 1.0 / d;
  } else {
    screen() << ff("zero diag ?", i, d) << '\n';
    s.diainv(i) = 0.0;
  }
}

// Forms and inverts the next block, then advances ieq past it. The block number is taken from
// ncall even when n < 1, so later passes with the same walk arrive at the same numbers.
void diag_block(int32_t& ieq, int32_t n, bool diagonals_only, lnk_solver_t& w) {
  solveits_t& s = w.s;
  const px_lnklst_t& A = w.A;
  const int32_t ieq0 = ieq, b = ++s.ncall;
  ieq = ieq0 + n;
  if (n < 1) return;
  if (n == 1) {
    set_limits(ieq0, 1, true, s);
    order1_block(ieq0 + 1, A, s);
    return;
  }
  dense_block B;
  form_block(ieq0, n, diagonals_only, A, B);
  // Nothing is written to the store in this case; the inverses in diainv are enough and diaopt(b)
  // is not set.
  if (diagonals_only || B.inblock == 0 || w.how_precond == "diagonals") {
    // a diagonal block: in Gauss-Seidel its equations are solved one by one
    set_limits(ieq0, n, true, s);
    for (int32_t e = 1; e <= n; ++e) {
      const double d = B.at(e, e);
      if (d == 0.0) {
        screen() << ff("zero diagonal?", e, ieq0 + e, d) << '\n';
        s.diainv(ieq0 + e) = 0.0;
      } else {
        s.diainv(ieq0 + e) = 1.0 / d;
      }
    }
    return;
  }
  set_limits(ieq0, n, false, s);
  std::vector<int32_t> L;
  std::vector<bool> uncoupled(static_cast<size_t>(n), false);
  for (int32_t e = 1; e <= n; ++e) {
    if (B.couple[static_cast<size_t>(e)] > 0) {
      L.push_back(e);
    } else {
      s.diainv(ieq0 + e) = inverted(B.at(e, e));
      uncoupled[static_cast<size_t>(e - 1)] = true;
    }
  }
  const std::vector<double> P = invert_coupled(B, L);
  const int32_t m = static_cast<int32_t>(L.size());
  // The coupled record goes before the flags, the order in which apply_block reads them.
  w.blocks.put_coupled(m, L.data(), P.data());
  s.diaopt(b) = true;
  if (m < n) w.blocks.put_flags(uncoupled);
}

// Unlike diag_block, this keeps the uncoupled inverses in the store and not in diainv. The
// diagonal record is written for every nonempty block, the coupled one only if some equations are
// coupled.
void diag_block_fa(int32_t& ieq, int32_t n, lnk_solver_t& w) {
  solveits_t& s = w.s;
  const int32_t ieq0 = ieq, b = ++s.ncall;
  ieq = ieq0 + n;
  if (n < 1) return;
  set_limits(ieq0, n, false, s);
  dense_block B;
  form_block(ieq0, n, false, w.A, B);
  std::vector<int32_t> L;
  std::vector<double> D(static_cast<size_t>(n), 0.0);
  for (int32_t e = 1; e <= n; ++e) {
    if (B.couple[static_cast<size_t>(e)] > 0) L.push_back(e);
    else D[static_cast<size_t>(e - 1)] = inverted(B.at(e, e));
  }
  w.blocks.put_pairdiag(n, D.data());
  if (L.empty()) return;
  const std::vector<double> P = invert_coupled(B, L);
  s.diaopt(b) = true;
  w.blocks.put_coupled(static_cast<int32_t>(L.size()), L.data(), P.data());
}

namespace {

void block_product(int32_t& ieq, int32_t n, bool pair, lnk_solver_t& w) {
  solveits_t& s = w.s;
  const int32_t ieq0 = ieq, b = ++s.ncall;
  ieq = ieq0 + n;
  if (n < 1) return;
  apply_block(b, ieq0, n, pair, &s.adjold(ieq0 + 1), &s.adj2(ieq0 + 1), w);
}

}  // namespace

void mult_block(int32_t& ieq, int32_t n, lnk_solver_t& w) { block_product(ieq, n, false, w); }
void mult_block_fa(int32_t& ieq, int32_t n, lnk_solver_t& w) { block_product(ieq, n, true, w); }

void solve_block(int32_t& ieq, int32_t n, double relax, bool pair, lnk_solver_t& w) {
  solveits_t& s = w.s;
  const px_lnklst_t& A = w.A;
  Vec<double>& x = w.x;
  const int32_t ieq0 = ieq, b = ++s.ncall;
  ieq = ieq0 + n;
  if (n < 1) return;
  // relax = 1 takes the new value as it is; otherwise x moves by that fraction of the change. From
  // x = 2 towards v = 4 with relax = 0.5 the result is 3.
  const auto set = [&](int32_t i, double v) { x(i) = relax == 1.0 ? v : x(i) + relax * (v - x(i)); };
  // A pair block never takes this path, even without coupled equations, because its diagonal
  // record must still be read from the store.
  if (!pair && !s.diaopt(b)) {
    // equation by equation, each with the newest values of all before it
    // (in-block elements included)
    for (int32_t i = ieq0 + 1; i <= ieq0 + n; ++i) {
      double q = 0;
      for (int64_t p = A.jfirst(i); p < A.jfirst(i + 1); ++p) q += A.zhz(p) * x(A.jvcol(p));
      const double h = A.zrhs(i) - s.adjold(i) - q;
      set(i, h != 0.0 ? s.diainv(i) * h : 0.0);
    }
    return;
  }
  thread_local std::vector<double> h, y;
  h.assign(static_cast<size_t>(n), 0.0);
  y.assign(static_cast<size_t>(n), 0.0);
  for (int32_t e = 1; e <= n; ++e) {
    const int32_t i = ieq0 + e;
    double q = 0;
    for (int64_t p = A.jfirst(i); p < A.jfirst(i + 1); ++p) {
      const int32_t c = A.jvcol(p);
      // Elements inside the block are left out of the right-hand side, as the block inverse
      // accounts for them. All of h is formed before any x of the block changes.
      if (c > ieq0) break;
      q += A.zhz(p) * x(c);
    }
    h[static_cast<size_t>(e - 1)] = A.zrhs(i) - s.adjold(i) - q;
  }
  apply_block(b, ieq0, n, pair, h.data(), y.data(), w);
  for (int32_t e = 1; e <= n; ++e) set(ieq0 + e, y[static_cast<size_t>(e - 1)]);
}

// ------------------------------------------------------------ the walks

namespace {

// Mode 1 forms and inverts, 2 multiplies and 3 solves with x as the relaxation factor. Any other
// mode does nothing and leaves ieq where it was.
void one_block(int32_t& ieq, int32_t n, bool diag_only, int32_t mode, double x, lnk_solver_t& w) {
  if (mode == 1) diag_block(ieq, n, diag_only, w);
  else if (mode == 2) mult_block(ieq, n, w);
  else if (mode == 3) solve_block(ieq, n, x, false, w);
}

void pair_block(int32_t& ieq, int32_t n, int32_t mode, double x, lnk_solver_t& w) {
  if (mode == 1) diag_block_fa(ieq, n, w);
  else if (mode == 2) mult_block_fa(ieq, n, w);
  else if (mode == 3) solve_block(ieq, n, x, true, w);
}

// With equal_model all traits take their layout from trait 1.
int32_t model_trait(int32_t t) { return options.equal_model ? 1 : t; }

std::string code3(int32_t k) {
  const std::string c = rtrim(model.kovrnd(k));
  return c.substr(0, std::min<size_t>(3, c.size()));
}

void effect_levels(int32_t k, int32_t& ieq, int32_t mode, double x, lnk_solver_t& w) {
  const int32_t nl = levels.rn_nlev(k);
  for (int32_t l = 1; l <= nl; ++l) one_block(ieq, model.krfit(k), w.s.diagsonly, mode, x, w);
}

}  // namespace

void mult_covblocks(int32_t& ieq, int32_t mode, double x, lnk_solver_t& w) {
  for (int32_t t = 1; t <= numbers.nq; ++t) {
    const int32_t u = model_trait(t);
    for (int32_t c = 1; c <= numbers.ncov(u); ++c) {
      // Both ends count: nreg0 = 1 and nreg = 3 give a block of 3.
      const int32_t order = model.nreg(c, u) - model.nreg0(c, u) + 1;
      int32_t nb = 1;
      if (mudmap.cv_nested.allocated() && mudmap.cv_nested(c, u)) {
        const int32_t o = mudmap.cv_nesteffno(c, u);
        // The sign of the effect number selects the level table: positive for fx_nlev, negative
        // for ex_nlev under -o, and zero for a single block.
        nb = o > 0 ? levels.fx_nlev(o, u) : o < 0 ? levels.ex_nlev(-o, u) : 1;
      }
      for (int32_t b = 1; b <= nb; ++b) one_block(ieq, order, false, mode, x, w);
    }
  }
}

void mult_fixeff(int32_t& ieq, int32_t mode, double x, lnk_solver_t& w) {
  if (mode < 1 || mode > 3) return;
  for (int32_t t = 1; t <= numbers.nq; ++t) {
    const int32_t u = model_trait(t);
    for (int32_t m = 1; m <= numbers.nfix(u); ++m) {
      const int32_t nl = levels.fx_nlev(m, u);
      // With mblox = 50, an effect of 49 levels is one block and one of 50 levels is 50 blocks of
      // one equation. The block numbers depend on this, so mblox must not change between passes.
      if (nl < w.s.mblox) {
        one_block(ieq, nl, false, mode, x, w);
      } else {
        for (int32_t l = 1; l <= nl; ++l) one_block(ieq, 1, true, mode, x, w);
      }
    }
  }
}

// Effects coded IDE come first, then the pairs under sweetfa, then the rest. PEQ effects are
// skipped in the last loop.
void mult_raneff(int32_t& ieq, int32_t mode, double x, lnk_solver_t& w) {
  if (mode < 1 || mode > 3) return;
  const int32_t kr = numbers.krand;
  for (int32_t k = 1; k <= kr; ++k)
    if (code3(k) == "IDE") effect_levels(k, ieq, mode, x, w);
  int32_t first = 1;
  if (options.sweetfa) {
    // Pairs are effects (1, 2), (3, 4) and so on, with the level count taken from the first of
    // each. For isweet = 2, k runs over 1 and 3 and the plain effects start at 5.
    for (int32_t k = 1; k <= 2 * numbers.isweet - 1 && k + 1 <= kr; k += 2) {
      const int32_t n = model.krfit(k) + model.krfit(k + 1);
      for (int32_t l = 1; l <= levels.rn_nlev(k); ++l) pair_block(ieq, n, mode, x, w);
    }
    // the effects beyond the pairs follow as in the plain model
    first = 2 * numbers.isweet + 1;
  }
  for (int32_t k = first; k <= kr; ++k) {
    const std::string c = code3(k);
    if (c != "IDE" && c != "PEQ") effect_levels(k, ieq, mode, x, w);
  }
}

// Mode 1 must run before the others, which read back what it stored. Every pass has to visit the
// same blocks in the same order, because block numbers and records are matched by position alone.
void diablox(int32_t mode, double x, lnk_solver_t& w) {
  if (mode == 1) w.blocks.start_writing();
  else w.blocks.rewind();
  w.s.ncall = 0;
  int32_t ieq = 0;
  if (mmequations.original) {
    mult_covblocks(ieq, mode, x, w);
    mult_fixeff(ieq, mode, x, w);
    mult_raneff(ieq, mode, x, w);
  } else {
    mult_raneff(ieq, mode, x, w);
    mult_fixeff(ieq, mode, x, w);
    mult_covblocks(ieq, mode, x, w);
  }
  int32_t nmean = 0;
  // The fitted means form one last block, whichever order the other equations have.
  for (int32_t t = 1; t <= numbers.nq; ++t) nmean += model.mean.allocated() && model.mean(t) ? 1 : 0;
  if (nmean > 0) one_block(ieq, nmean, false, mode, x, w);
}

}  // namespace tvn
