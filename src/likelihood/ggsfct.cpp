// Left-looking general sparse column Cholesky factorisation (George and Liu)
// with an optional dense trailing block.
//
// Column j is formed from the finished columns with an entry in row j. Each
// finished column k sits in the list of the row of its next unused entry
// (link heads the list of a row and chains its columns; first(k) is that
// entry's position), so every column is found without searching. The
// updates of column j collect in temp, indexed by row.
#include <cmath>
#include <vector>

#include "common/freefmt.h"
#include "common/messages.h"
#include "common/options.h"
#include "common/sparse.h"
#include "common/units.h"
#include "likelihood/colkernel.h"
#include "likelihood/likelihood.h"
#include "likelihood/front.h"

namespace tvn {

namespace {

using colkernel::cview;

// Pivot test of column j: true when d passes; else iflag = j and, for a
// clearly negative pivot, the report on the screen.
bool check_pivot(double tol, double d, int32_t j, int32_t n, double before, int32_t& iflag) {
  if (d >= tol) return true;
  iflag = j;
  if (d < -tol) {
    screen() << "Routine GGSFCT: invalid pivot\n"
             << ff("  at row no.", j, "  of", n) << '\n'
             << ff("  dia. element - before    ", before) << '\n'
             << ff("  dia. element - after adj.", d) << '\n'
             << "Skipping remaining rows/columns\n";
  }
  return false;
}

// Subtracts from the dense block (rows n0+1 .. n) the products of the
// entries of every sparse column that fall into it.
void adjust_ttt4(const cview& g, int32_t n0, int32_t m, Mat<double>& ttt2, std::vector<double>& temp) {
  std::vector<int32_t> jvec;
  alloc_or_stop("alloc jvec", [&] { jvec.resize(static_cast<size_t>(m)); });
  for (int32_t k = 1; k <= n0; ++k) {
    int32_t e = 0;
    const int32_t* rk = g.rows(k);
    for (int64_t p = g.start(k); p < g.stop(k); ++p) {
      const int32_t r = rk[p - g.start(k)];
      if (r > n0) {
        jvec[e] = r;
        temp[e] = g.x[p];
        ++e;
      }
    }
    double* t = ttt2.data();
    for (int32_t a = 0; a < e; ++a) {
      const double ta = temp[a];
      double* tc = t + static_cast<int64_t>(jvec[a] - n0 - 1) * m;
      for (int32_t b = a; b < e; ++b) tc[jvec[b] - n0 - 1] -= ta * temp[b];
    }
  }
  for (int32_t a = 0; a < m; ++a) temp[a] = 0.0;
}

// Factorises the last m columns as one dense block; false when LAPACK
// failed (the block's columns then keep their entry values), with iflag the
// row at which the block's factorisation stopped.
void dense_fact(const cview& g, int32_t m, int32_t n, factor_t& f, std::vector<double>& temp,
                int32_t& iflag) {
  const int32_t n0 = n - m;
  if (!(f.ttt2.allocated() && f.ttt2.lbound(1) == n0 + 1 && f.ttt2.ubound(1) == n &&
        f.ttt2.lbound(2) == n0 + 1 && f.ttt2.ubound(2) == n)) {
    f.ttt2.clear();
    alloc_or_stop("alloc ttt2", [&] { f.ttt2.alloc_b(Bounds{n0 + 1, n}, Bounds{n0 + 1, n}); });
  } else {
    f.ttt2.fill(0.0);
  }
  Mat<double>& t = f.ttt2;
  for (int32_t c = n0 + 1; c <= n; ++c) {
    t(c, c) = g.dia[c - 1];
    for (int64_t p = g.start(c); p < g.stop(c); ++p) t(g.rows(c)[p - g.start(c)], c) = g.x[p];
  }
  adjust_ttt4(g, n0, m, t, temp);
  const int info = front::dense_cholesky(m, t.data(), m);
  if (info != 0) {
    lapack_rank(info, 6, "GGSFCT", 6, "DPOTRF", true);
    if (options.bluponly) stoptavrin();
    iflag = n0 + info;
    return;
  }
  for (int32_t c = n0 + 1; c <= n; ++c) {
    g.dia[c - 1] = t(c, c);
    for (int64_t p = g.start(c); p < g.stop(c); ++p) g.x[p] = t(g.rows(c)[p - g.start(c)], c);
  }
  for (int32_t c = n0 + 1; c <= n; ++c)
    for (int32_t r = n0 + 1; r < c; ++r) t(r, c) = 0.0;
}

}  // namespace

void ggsfct(int32_t mmdense, int32_t n, factor_t& f, int32_t& iflag, double tol, bool verbose) {
  const cview g(f);
  colkernel::lists cl;
  alloc_or_stop("alloc ggsfct", [&] { cl.alloc(n); });
  iflag = 0;
  const int32_t m = mmdense;
  const int32_t every = sparse.gsfct_int > 0 ? sparse.gsfct_int : 25000;
  for (int32_t j = 1; j <= n - m; ++j) {
    if (verbose && j % every == 0) screen() << sparse.gsfct_mess << fmt_i(j, 12) << '\n';
    const double d = g.dia[j - 1] - cl.pull(g, j);
    if (!check_pivot(tol, d, j, n, g.dia[j - 1], iflag)) return;
    const double lj = std::sqrt(d);
    g.dia[j - 1] = lj;
    cl.finish(g, j, 1.0 / lj);
  }
  if (m >= 1) dense_fact(g, m, n, f, cl.temp, iflag);
}

void ggsfct(int32_t mmdense, int32_t n, int32_t& iflag, double tol, bool verbose) {
  ggsfct(mmdense, n, sparse, iflag, tol, verbose);
}

}  // namespace tvn
