// Supernodal right-looking sparse Cholesky factorisation.
//
// Supernodes are taken from the first columns to the last. Each is gathered
// into a dense block column F (its diagonal block over the rows below it),
// factorised there, its update L21 L21' subtracted from the later columns at
// once and the block written back. The rows below a supernode are those of
// its last column: every earlier column of the supernode has a subset of
// them, because the pattern is closed under elimination.
//
// Threads: the loop over supernodes runs in one parallel region. Small
// supernodes are handled by the master thread alone; large ones (more than
// 40 columns or much work) by the whole team in tiles of fixed size, the
// update in strips of columns that each thread scatters into distinct
// columns. Every value is computed by the same operations whatever the
// thread count, so results are reproducible bitwise.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include <omp.h>

#include "common/errorlines.h"
#include "common/extlibs.h"
#include "common/freefmt.h"
#include "common/messages.h"
#include "common/options.h"
#include "common/sparse.h"
#include "common/units.h"
#include "likelihood/factorise.h"
#include "likelihood/front.h"

namespace tvn {

namespace {

// Nodes with more columns than this are gathered and written back by the
// team; so are nodes whose dense work exceeds team_work.
constexpr int32_t team_cols = 40;
constexpr double team_work = 4.0e6;
// Update columns formed by plain loops below this many node columns.
constexpr int32_t loop_cols = 8;

// Raw access to the compressed factor storage, columns numbered from 1.
struct fview {
  const int64_t* cp = nullptr;  // ixvec1
  const int64_t* sp = nullptr;  // ixvec2
  const int32_t* sub = nullptr;
  double* x = nullptr;
  double* dia = nullptr;
  int64_t start(int32_t c) const { return cp[c - 1] - 1; }
  int64_t len(int32_t c) const { return cp[c] - cp[c - 1]; }
  const int32_t* rows(int32_t c) const { return sub + (sp[c - 1] - 1); }
};

// Work buffers are sized before the parallel region and not initialised.
using dbuf = std::unique_ptr<double[]>;

[[noreturn]] void broken_pattern() {
  throw std::logic_error("supernodal factorisation: pattern of the factor not closed");
}

// Subtracts update column a (u[0] for the diagonal, u[k] for row rl[a+k])
// from column rl[a].
inline void scatter_column(const fview& fv, const int32_t* rl, int64_t v, int64_t a,
                           const double* u) {
  const int32_t r = rl[a];
  fv.dia[r - 1] -= u[0];
  const int64_t nb = v - a - 1;
  if (nb == 0) return;
  const int32_t* sr = fv.rows(r);
  double* xr = fv.x + fv.start(r);
  const int64_t lr = fv.len(r);
  int64_t q = 0;
  const int32_t first = rl[a + 1];
  while (q < lr && sr[q] < first) ++q;
  if (q + nb > lr) broken_pattern();
  if (sr[q + nb - 1] == rl[v - 1] && sr[q] == first) {
    // the rows follow each other in column r
    for (int64_t k = 0; k < nb; ++k) xr[q + k] -= u[k + 1];
    return;
  }
  for (int64_t b = a + 1; b < v; ++b) {
    const int32_t s = rl[b];
    while (q < lr && sr[q] < s) ++q;
    if (q == lr || sr[q] != s) broken_pattern();
    xr[q] -= u[b - a];
    ++q;
  }
}

// Update columns a0 .. a1-1 of L21 L21' (P = L21, v x ns, leading dimension
// ld) by one matrix product, scattered column by column. w: (v - a0) x (a1 - a0).
void update_strip(const fview& fv, const int32_t* rl, int64_t v, const double* P, int ns,
                  int64_t ld, int64_t a0, int64_t a1, double* w) {
  const int m = static_cast<int>(v - a0), n = static_cast<int>(a1 - a0);
  const double one = 1.0, zero = 0.0;
  const int ild = static_cast<int>(ld);
  dgemm_("N", "T", &m, &n, &ns, &one, P + a0, &ild, P + a0, &ild, &zero, w, &m, 1, 1);
  for (int64_t a = a0; a < a1; ++a) scatter_column(fv, rl, v, a, w + (a - a0) * m + (a - a0));
}

// The whole update of a small node by plain loops, one column at a time.
void update_loops(const fview& fv, const int32_t* rl, int64_t v, const double* P, int ns,
                  int64_t ld, double* u) {
  for (int64_t a = 0; a < v; ++a) {
    const int64_t m = v - a;
    {
      const double* pc = P + a;
      const double s = pc[0];
      for (int64_t k = 0; k < m; ++k) u[k] = pc[k] * s;
    }
    for (int c = 1; c < ns; ++c) {
      const double* pc = P + a + c * ld;
      const double s = pc[0];
      for (int64_t k = 0; k < m; ++k) u[k] += pc[k] * s;
    }
    scatter_column(fv, rl, v, a, u);
  }
}

// One supernode: columns f+1 .. g, rows below rl[0 .. v-1].
struct node_t {
  int32_t f = 0, g = 0, ns = 0;
  int64_t v = 0;
  const int32_t* rl = nullptr;
  int64_t ld = 0;
  bool full = true;  // every column holds all rows below the node
};

node_t make_node(const fview& fv, int32_t f, int32_t g) {
  node_t nd;
  nd.f = f;
  nd.g = g;
  nd.ns = g - f;
  nd.v = fv.len(g);
  nd.rl = fv.rows(g);
  nd.ld = nd.ns + nd.v;
  for (int32_t c = f + 1; c < g && nd.full; ++c)
    if (fv.len(c) != (g - c) + nd.v) nd.full = false;
  return nd;
}


// Gathers column c of the node into F; rowpos maps a row below the node to
// its row in F (only needed when the node is not full).
void gather_column(const fview& fv, const node_t& nd, const int32_t* rowpos, double* F, int32_t c) {
  const int32_t lc = c - nd.f - 1;
  double* fc = F + lc * nd.ld;
  std::fill(fc, fc + lc, 0.0);
  fc[lc] = fv.dia[c - 1];
  const int64_t s = fv.start(c);
  const int64_t inside = nd.g - c;
  std::memcpy(fc + lc + 1, fv.x + s, static_cast<size_t>(inside) * sizeof(double));
  const int64_t below = fv.len(c) - inside;
  if (below == nd.v) {
    std::memcpy(fc + nd.ns, fv.x + s + inside, static_cast<size_t>(below) * sizeof(double));
    return;
  }
  std::fill(fc + nd.ns, fc + nd.ld, 0.0);
  const int32_t* rc = fv.rows(c);
  for (int64_t k = inside; k < inside + below; ++k) {
    const int32_t p = rowpos[rc[k]];
    if (p == 0) broken_pattern();
    fc[p - 1] = fv.x[s + k];
  }
}

void write_column(const fview& fv, const node_t& nd, const int32_t* rowpos, const double* F,
                  int32_t c) {
  const int32_t lc = c - nd.f - 1;
  const double* fc = F + lc * nd.ld;
  fv.dia[c - 1] = fc[lc];
  const int64_t s = fv.start(c);
  const int64_t inside = nd.g - c;
  std::memcpy(fv.x + s, fc + lc + 1, static_cast<size_t>(inside) * sizeof(double));
  const int64_t below = fv.len(c) - inside;
  if (below == nd.v) {
    std::memcpy(fv.x + s + inside, fc + nd.ns, static_cast<size_t>(below) * sizeof(double));
    return;
  }
  const int32_t* rc = fv.rows(c);
  for (int64_t k = inside; k < inside + below; ++k) fv.x[s + k] = fc[rowpos[rc[k]] - 1];
}

void mark_rows(const node_t& nd, int32_t* rowpos, bool on) {
  for (int64_t i = 0; i < nd.v; ++i) rowpos[nd.rl[i]] = on ? static_cast<int32_t>(nd.ns + i + 1) : 0;
}

// Keeps the node's diagonal block in f.ttt2 (bounds f+1 .. g).
void keep_block(factor_t& f, const node_t& nd, const double* F) {
  f.ttt2.alloc_b(Bounds{nd.f + 1, nd.g}, Bounds{nd.f + 1, nd.g});
  for (int32_t j = 0; j < nd.ns; ++j)
    for (int32_t i = j; i < nd.ns; ++i) f.ttt2(nd.f + 1 + i, nd.f + 1 + j) = F[i + j * nd.ld];
}

void time_line(const char* text) {
  errorlines.errmsg = text;
  timing(true);
}

}  // namespace

void jvgsfct_right_nodes(int32_t n, factor_t& f) {
  tvntimes(3, 0, 0, "");
  if (options.verbose) time_line("Start: factorisation of C");
  f.ttt2.clear();
  fview fv;
  fv.cp = f.ixvec1.data();
  fv.sp = f.ixvec2.data();
  fv.sub = f.ixsub.data();
  fv.x = f.xspars.data();
  fv.dia = f.dia.data();
  const int32_t nnode = f.nnode;
  const bool keep_last = f.mmdense >= 1;
  const int32_t fail_seam = jvgsfct_fail_node;
  // sizes of the block column and of one update strip over all nodes
  int64_t maxfront = 1, maxv = 1;
  for (int32_t d = 1; d <= nnode; ++d) {
    const int64_t ns = f.inode(d) - f.inode(d + 1), v = fv.len(f.inode(d));
    maxfront = std::max(maxfront, ns * (ns + v));
    maxv = std::max(maxv, v);
  }
  const int nthreads = omp_get_max_threads();
  std::vector<int32_t> rowpos;
  dbuf front;                        // F of the current node, shared by the team
  std::vector<dbuf> work(static_cast<size_t>(nthreads));  // one update strip per thread
  alloc_or_stop("alloc mygsfct", [&] {
    rowpos.assign(static_cast<size_t>(n) + 1, 0);
    front.reset(new double[static_cast<size_t>(maxfront)]);
    for (auto& w : work) w.reset(new double[static_cast<size_t>(maxv * front::sw)]);
  });
  int32_t lastf = 0, lastg = 0;      // the node whose block F holds at the end
  int32_t failed = 0;        // node whose diagonal block failed
  int info = 0;
  bool fault = false;        // broken pattern met inside the region
#pragma omp parallel num_threads(nthreads)
  {
    const bool master = omp_get_thread_num() == 0;
    double* const w = work[static_cast<size_t>(omp_get_thread_num())].get();
    for (int32_t d = nnode; d >= 1; --d) {
      const int32_t g = f.inode(d), f0 = f.inode(d + 1);
      if (master && options.verbose && d % 50000 == 0)
        screen() << ff(" factorise at node", d, nnode) << '\n';
      const int32_t ns = g - f0;
      const double v = static_cast<double>(fv.len(g));
      const bool team = ns > team_cols ||
                        double(ns) * ns * (ns / 3.0 + v) + 0.5 * v * v * ns > team_work;
      if (!team) {
        if (!master || failed != 0 || fault) continue;
        try {
          const node_t nd = make_node(fv, f0, g);
          double* F = front.get();
          lastf = f0;
          lastg = g;
          if (!nd.full) mark_rows(nd, rowpos.data(), true);
          for (int32_t c = f0 + 1; c <= g; ++c) gather_column(fv, nd, rowpos.data(), F, c);
          int i = 0;
          front::factor_small(F, nd.ns, static_cast<int>(nd.v), nd.ld, i);
          if (d == fail_seam && i == 0) i = 1;
          if (i != 0) {
            info = i;
            failed = d;
            if (!nd.full) mark_rows(nd, rowpos.data(), false);
            continue;
          }
          if (nd.v > 0) {
            if (nd.ns < loop_cols) {
              update_loops(fv, nd.rl, nd.v, F + nd.ns, nd.ns, nd.ld, w);
            } else {
              for (int64_t a0 = 0; a0 < nd.v; a0 += front::sw)
                update_strip(fv, nd.rl, nd.v, F + nd.ns, nd.ns, nd.ld, a0,
                             std::min<int64_t>(nd.v, a0 + front::sw), w);
            }
          }
          for (int32_t c = f0 + 1; c <= g; ++c) write_column(fv, nd, rowpos.data(), F, c);
          if (!nd.full) mark_rows(nd, rowpos.data(), false);
        } catch (const std::logic_error&) {
          fault = true;
        }
        continue;
      }
      // a large node: the whole team
#pragma omp barrier
      if (failed != 0 || fault) continue;
      const node_t nd = make_node(fv, f0, g);
      double* const F = front.get();
#pragma omp single
      {
        lastf = f0;
        lastg = g;
        if (!nd.full) mark_rows(nd, rowpos.data(), true);
      }
      bool bad = false;
#pragma omp for schedule(static)
      for (int32_t c = f0 + 1; c <= g; ++c) {
        try {
          gather_column(fv, nd, rowpos.data(), F, c);
        } catch (const std::logic_error&) {
          bad = true;
        }
      }
      if (bad) {
#pragma omp atomic write
        fault = true;
      }
#pragma omp barrier
      if (fault) continue;
      front::factor_team(F, nd.ns, static_cast<int>(nd.v), nd.ld, info);
#pragma omp single
      {
        if (d == fail_seam && info == 0) info = 1;
        if (info != 0) {
          failed = d;
          if (!nd.full) mark_rows(nd, rowpos.data(), false);
        }
      }
      if (failed != 0) continue;
      if (nd.v > 0) {
        const int64_t nstrip = (nd.v + front::sw - 1) / front::sw;
#pragma omp for schedule(static, 1)
        for (int64_t t = 0; t < nstrip; ++t) {
          const int64_t a0 = t * front::sw;
          try {
            update_strip(fv, nd.rl, nd.v, F + nd.ns, nd.ns, nd.ld, a0,
                         std::min<int64_t>(nd.v, a0 + front::sw), w);
          } catch (const std::logic_error&) {
#pragma omp atomic write
            fault = true;
          }
        }
      }
#pragma omp for schedule(static)
      for (int32_t c = f0 + 1; c <= g; ++c) write_column(fv, nd, rowpos.data(), F, c);
#pragma omp single
      if (!nd.full) mark_rows(nd, rowpos.data(), false);
    }
  }
  if (fault) broken_pattern();
  // the failing node's block, or the last one when a dense block is in use
  if ((failed != 0 || keep_last) && lastg > 0) {
    node_t nd;
    nd.f = lastf;
    nd.g = lastg;
    nd.ns = lastg - lastf;
    nd.ld = nd.ns + fv.len(lastg);
    alloc_or_stop("alloc ttt2", [&] { keep_block(f, nd, front.get()); });
  }
  if (failed != 0) {
    lapack_rank(info, 6, "GGSFCT", 6, "DPOTRF", true);
    if (options.bluponly) stoptavrin();
    return;
  }
  if (options.verbose) time_line("End: factorisation of C");
}

void jvgsfct_right_nodes(int32_t n) { jvgsfct_right_nodes(n, sparse); }

}  // namespace tvn
