// Supernodal right-looking sparse Cholesky factorisation.
//
// Supernodes are taken from the first columns to the last. Each is gathered
// into a dense block column F (its diagonal block over the rows below it),
// factorised there, its update L21 L21' subtracted from the later columns at
// once and the block written back. The rows below a supernode are those of
// its last column: every earlier column of the supernode has a subset of
// them, because the pattern is closed under elimination.
//
// Supernodes of a few columns, where dense kernels do not pay, are
// factorised column by column with the left-looking column kernel: their
// columns wait in the row lists and are pulled by the later small columns
// that need them; a dense supernode takes the products of all columns
// waiting for its rows into its gathered block. Every update of a column is
// thus applied exactly once, pushed by a dense supernode or taken from a
// column of a small one.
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
#include "likelihood/colkernel.h"
#include "likelihood/likelihood.h"
#include "likelihood/front.h"

namespace tvn {

namespace {

// Nodes with more columns than this are gathered and written back by the
// team; so are nodes whose dense work exceeds team_work.
constexpr int32_t team_cols = 40;
constexpr double team_work = 4.0e6;
// Supernodes of fewer columns are factorised by the column kernel.
constexpr int32_t dense_cols = 4;
// Update columns formed by plain loops below this many node columns.
constexpr int32_t loop_cols = 8;

using fview = colkernel::cview;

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

// What the scatter needs to know of the target columns: the supernode of
// each column and whether every column of a supernode holds all the rows
// below it (then the position of a row in a column is known without search).
struct targets_t {
  std::vector<int32_t> node_of;  // (n+1): supernode of column c
  std::vector<char> full;        // (nnode+1)
  const int32_t* inode = nullptr;
};

// Positions of the ascending rows q[0..k-1] in the ascending list l[0..m-1]
// that holds them all, by galloping from the last position found.
inline void find_rows(const int32_t* l, int64_t m, const int32_t* q, int64_t k, int32_t* pos) {
  int64_t p = 0;
  for (int64_t i = 0; i < k; ++i) {
    const int32_t r = q[i];
    if (p < m && l[p] < r) {
      int64_t step = 1;
      while (p + step < m && l[p + step] < r) step *= 2;
      int64_t lo = p + step / 2 + 1, hi = std::min(p + step, m - 1);
      while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (l[mid] < r) lo = mid + 1;
        else hi = mid;
      }
      p = lo;
    }
    if (p >= m || l[p] != r) broken_pattern();
    pos[i] = static_cast<int32_t>(p);
    ++p;
  }
}

// Subtracts columns a0 .. a1-1 of the update (column a at w + (a-a0) ldw,
// row b at offset b - a0) from the columns rl[a]. Columns of one target
// supernode are taken together; rel: room for v positions.
void scatter_range(const fview& fv, const targets_t& tg, const int32_t* rl, int64_t v, int64_t a0,
                   int64_t a1, const double* w, int64_t ldw, int32_t* rel) {
  int64_t a = a0;
  while (a < a1) {
    const int32_t t = tg.node_of[rl[a]];
    const int32_t t1 = tg.inode[t - 1];  // last column of the target supernode
    int64_t ae = a;
    while (ae < v && rl[ae] <= t1) ++ae;
    const int64_t ac = std::min(ae, a1);
    if (!tg.full[t]) {
      for (; a < ac; ++a) scatter_column(fv, rl, v, a, w + (a - a0) * ldw + (a - a0));
      continue;
    }
    // rows below the target supernode: their places among its rows
    find_rows(fv.rows(t1), fv.len(t1), rl + ae, v - ae, rel);
    for (; a < ac; ++a) {
      const int32_t r = rl[a];
      const double* u = w + (a - a0) * ldw;  // u[b - a0] for row rl[b]
      fv.dia[r - 1] -= u[a - a0];
      double* xr = fv.x + fv.start(r);
      const int64_t base = t1 - r;
      if (fv.len(r) < base + (v - ae)) broken_pattern();
      for (int64_t b = a + 1; b < ae; ++b) xr[rl[b] - r - 1] -= u[b - a0];
      for (int64_t b = ae; b < v; ++b) xr[base + rel[b - ae]] -= u[b - a0];
    }
  }
}

// Update columns a0 .. a1-1 of L21 L21' (P = L21, v x ns, leading dimension
// ld) by one matrix product, or by plain loops for few node columns, then
// scattered. w: (v - a0) x (a1 - a0).
void update_strip(const fview& fv, const targets_t& tg, const int32_t* rl, int64_t v,
                  const double* P, int ns, int64_t ld, int64_t a0, int64_t a1, double* w,
                  int32_t* rel) {
  const int m = static_cast<int>(v - a0), n = static_cast<int>(a1 - a0);
  if (ns < loop_cols) {
    for (int64_t a = a0; a < a1; ++a) {
      double* u = w + (a - a0) * m;  // u[b - a0], b = a .. v-1
      {
        const double s = P[a];
        for (int64_t b = a; b < v; ++b) u[b - a0] = P[b] * s;
      }
      for (int c = 1; c < ns; ++c) {
        const double* pc = P + c * ld;
        const double s = pc[a];
        for (int64_t b = a; b < v; ++b) u[b - a0] += pc[b] * s;
      }
    }
  } else {
    const double one = 1.0, zero = 0.0;
    const int ild = static_cast<int>(ld);
    dgemm_("N", "T", &m, &n, &ns, &one, P + a0, &ild, P + a0, &ild, &zero, w, &m, 1, 1);
  }
  scatter_range(fv, tg, rl, v, a0, a1, w, m, rel);
}

enum class node_kind { columns, dense, team };

node_kind kind_of(int32_t ns, int64_t v) {
  if (ns < dense_cols) return node_kind::columns;
  const double x = ns, y = static_cast<double>(v);
  if (ns > team_cols || x * x * (x / 3.0 + y) + 0.5 * y * y * x > team_work) return node_kind::team;
  return node_kind::dense;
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


// Gathers column c of the node into the block column. d points at the
// column's diagonal element, below which its rows follow contiguously (the
// rows below the node from ns on); the up rows above it in the storage are
// cleared. rowpos maps a row below the node to its row in the block (1-based,
// only needed when the node is not full).
void gather_column(const fview& fv, const node_t& nd, const int32_t* rowpos, double* d, int64_t up,
                   int32_t c) {
  const int32_t lc = c - nd.f - 1;
  std::fill(d - up, d, 0.0);
  d[0] = fv.dia[c - 1];
  const int64_t s = fv.start(c);
  const int64_t inside = nd.g - c;
  std::memcpy(d + 1, fv.x + s, static_cast<size_t>(inside) * sizeof(double));
  double* below_p = d + (nd.ns - lc);
  const int64_t below = fv.len(c) - inside;
  if (below == nd.v) {
    std::memcpy(below_p, fv.x + s + inside, static_cast<size_t>(below) * sizeof(double));
    return;
  }
  std::fill(below_p, below_p + nd.v, 0.0);
  const int32_t* rc = fv.rows(c);
  for (int64_t k = inside; k < inside + below; ++k) {
    const int32_t p = rowpos[rc[k]];
    if (p == 0) broken_pattern();
    d[p - 1 - lc] = fv.x[s + k];
  }
}

void write_column(const fview& fv, const node_t& nd, const int32_t* rowpos, const double* d,
                  int32_t c) {
  const int32_t lc = c - nd.f - 1;
  fv.dia[c - 1] = d[0];
  const int64_t s = fv.start(c);
  const int64_t inside = nd.g - c;
  std::memcpy(fv.x + s, d + 1, static_cast<size_t>(inside) * sizeof(double));
  const int64_t below = fv.len(c) - inside;
  if (below == nd.v) {
    std::memcpy(fv.x + s + inside, d + (nd.ns - lc), static_cast<size_t>(below) * sizeof(double));
    return;
  }
  const int32_t* rc = fv.rows(c);
  for (int64_t k = inside; k < inside + below; ++k) fv.x[s + k] = d[rowpos[rc[k]] - 1 - lc];
}

// Column lc of a small node's block column F (ld = ns + v) and of a large
// node's column blocks.
inline double* small_col(double* F, const node_t& nd, int32_t lc) { return F + lc * nd.ld + lc; }
inline double* team_col(const front::blocks_t& B, int32_t lc) { return B.at(lc, lc); }
inline int64_t team_up(int32_t lc) { return lc % front::nb; }

// The column-kernel columns that still owe updates to the columns f0+1 ..
// g, taken off the lists of those rows (in the order of the rows and of each
// list).
void take_pending(colkernel::lists& cl, int32_t f0, int32_t g, std::vector<int32_t>& pend) {
  pend.clear();
  for (int32_t c = f0 + 1; c <= g; ++c) {
    for (int32_t k = cl.link[c]; k != 0; k = cl.link[k]) pend.push_back(k);
    cl.link[c] = 0;
  }
}

// Subtracts their products with the node's columns from the block column
// (col(jl): the diagonal element of node column jl, its rows below it);
// this thread takes the columns jl = tid, tid + nth, ... Each element gets
// the products of the pending columns in their order, whoever computes it.
template <class C>
void apply_pending(const fview& fv, const colkernel::lists& cl, const std::vector<int32_t>& pend,
                   const node_t& nd, const int32_t* rowpos, C&& col, int tid, int nth) {
  for (const int32_t k : pend) {
    const int32_t* rk = fv.rows(k);
    const int64_t s0 = fv.start(k), e = fv.stop(k), p = cl.first[k];
    int64_t pin = p;
    while (pin < e && rk[pin - s0] <= nd.g) ++pin;
    for (int64_t a = p; a < pin; ++a) {
      const int32_t jl = rk[a - s0] - nd.f - 1;
      if (jl % nth != tid) continue;
      const double la = fv.x[a];
      double* d = col(jl);
      for (int64_t b = a; b < pin; ++b) d[rk[b - s0] - nd.f - 1 - jl] -= la * fv.x[b];
      for (int64_t b = pin; b < e; ++b) {
        const int32_t i = rowpos[rk[b - s0]];
        if (i == 0) broken_pattern();
        d[i - 1 - jl] -= la * fv.x[b];
      }
    }
  }
}

// Moves the pending columns on to the lists of their next rows below g.
void relink_pending(const fview& fv, colkernel::lists& cl, const std::vector<int32_t>& pend,
                    int32_t g) {
  for (const int32_t k : pend) {
    const int32_t* rk = fv.rows(k);
    const int64_t s0 = fv.start(k), e = fv.stop(k);
    int64_t p = cl.first[k];
    while (p < e && rk[p - s0] <= g) ++p;
    if (p == e) continue;
    cl.first[k] = p;
    const int32_t r = rk[p - s0];
    cl.link[k] = cl.link[r];
    cl.link[r] = k;
  }
}

void mark_rows(const node_t& nd, int32_t* rowpos, bool on) {
  for (int64_t i = 0; i < nd.v; ++i) rowpos[nd.rl[i]] = on ? static_cast<int32_t>(nd.ns + i + 1) : 0;
}

// Keeps the node's diagonal block in f.ttt2 (bounds f+1 .. g); col(j)
// points at the diagonal element of the block's column j.
template <class C>
void keep_block(factor_t& f, const node_t& nd, C&& col) {
  f.ttt2.alloc_b(Bounds{nd.f + 1, nd.g}, Bounds{nd.f + 1, nd.g});
  for (int32_t j = 0; j < nd.ns; ++j) {
    const double* d = col(j);
    for (int32_t i = j; i < nd.ns; ++i) f.ttt2(nd.f + 1 + i, nd.f + 1 + j) = d[i - j];
  }
}

void time_line(const char* text) {
  errorlines.errmsg = text;
  timing(true);
}

}  // namespace

int32_t jvgsfct_right_nodes(int32_t n, factor_t& f) {
  tvntimes(3, 0, 0, "");
  if (options.verbose) time_line("Start: factorisation of C");
  f.ttt2.clear();
  const fview fv(f);
  const int32_t nnode = f.nnode;
  const bool keep_last = f.mmdense >= 1;
  const int32_t fail_seam = jvgsfct_fail_node;
  // room for the block column of any node and for one update strip of the
  // nodes with dense kernels
  int64_t maxfront = 1, maxv = 1;
  for (int32_t d = 1; d <= nnode; ++d) {
    const int32_t ns = f.inode(d) - f.inode(d + 1);
    const int64_t v = fv.len(f.inode(d));
    const node_kind k = kind_of(ns, v);
    maxfront = std::max(maxfront, k == node_kind::team ? front::blocks_t::packed_size(ns, ns + v)
                                                       : ns * (ns + v));
    if (k != node_kind::columns) maxv = std::max(maxv, v);
  }
  const int nthreads = omp_get_max_threads();
  colkernel::lists cl;
  std::vector<int32_t> rowpos, pend;
  dbuf front;                                              // block column, shared by the team
  std::vector<dbuf> work(static_cast<size_t>(nthreads));  // one update strip per thread
  std::vector<std::vector<int32_t>> rels(static_cast<size_t>(nthreads));
  targets_t tg;
  tg.inode = f.inode.data();
  alloc_or_stop("alloc mygsfct", [&] {
    cl.alloc(n);
    rowpos.assign(static_cast<size_t>(n) + 1, 0);
    tg.node_of.resize(static_cast<size_t>(n) + 1);
    tg.full.assign(static_cast<size_t>(nnode) + 1, 1);
    front.reset(new double[static_cast<size_t>(maxfront)]);
    for (auto& w : work) w.reset(new double[static_cast<size_t>(maxv * front::sw)]);
    for (auto& r : rels) r.resize(static_cast<size_t>(maxv));
  });
  for (int32_t d = 1; d <= nnode; ++d) {
    const int32_t g = f.inode(d), f0 = f.inode(d + 1);
    const int64_t v = fv.len(g);
    for (int32_t c = f0 + 1; c <= g; ++c) {
      tg.node_of[c] = d;
      if (fv.len(c) != (g - c) + v) tg.full[d] = 0;
    }
  }
  int32_t lastf = 0, lastg = 0;  // the node whose block the buffer holds at the end
  bool lastteam = false;         // held as column blocks
  front::blocks_t B;             // column blocks of a large node
  int32_t failed = 0;            // node whose diagonal block failed
  int info = 0;
  bool fault = false;            // broken pattern met inside the region
#pragma omp parallel num_threads(nthreads)
  {
    const int tid = omp_get_thread_num();
    const bool master = tid == 0;
    double* const w = work[static_cast<size_t>(tid)].get();
    int32_t* const rel = rels[static_cast<size_t>(tid)].data();
    for (int32_t d = nnode; d >= 1; --d) {
      const int32_t g = f.inode(d), f0 = f.inode(d + 1);
      if (master && options.verbose && d % 50000 == 0)
        screen() << ff(" factorise at node", d, nnode) << '\n';
      const node_kind kind = kind_of(g - f0, fv.len(g));
      if (kind == node_kind::columns) {
        if (!master || failed != 0 || fault) continue;
        for (int32_t c = f0 + 1; c <= g; ++c) {
          const double piv = fv.dia[c - 1] - cl.pull(fv, c);
          if (!(piv > 0.0) || (d == fail_seam && c == g)) {
            info = c - f0;
            failed = d;
            break;
          }
          const double lc = std::sqrt(piv);
          fv.dia[c - 1] = lc;
          cl.finish(fv, c, 1.0 / lc);
        }
        if (failed == d || (d == 1 && keep_last)) {
          // the node's block as a block column would hold it
          const node_t nd = make_node(fv, f0, g);
          lastf = f0;
          lastg = g;
          lastteam = false;
          mark_rows(nd, rowpos.data(), true);
          try {
            for (int32_t c = f0 + 1; c <= g; ++c)
              gather_column(fv, nd, rowpos.data(), small_col(front.get(), nd, c - f0 - 1), c - f0 - 1, c);
          } catch (const std::logic_error&) {
            fault = true;
          }
          mark_rows(nd, rowpos.data(), false);
        }
        continue;
      }
      if (kind == node_kind::dense) {
        if (!master || failed != 0 || fault) continue;
        try {
          const node_t nd = make_node(fv, f0, g);
          double* F = front.get();
          auto col = [&](int32_t jl) { return small_col(F, nd, jl); };
          lastf = f0;
          lastg = g;
          lastteam = false;
          take_pending(cl, f0, g, pend);
          mark_rows(nd, rowpos.data(), true);
          for (int32_t c = f0 + 1; c <= g; ++c)
            gather_column(fv, nd, rowpos.data(), col(c - f0 - 1), c - f0 - 1, c);
          apply_pending(fv, cl, pend, nd, rowpos.data(), col, 0, 1);
          relink_pending(fv, cl, pend, g);
          int i = 0;
          front::factor_small(F, nd.ns, static_cast<int>(nd.v), nd.ld, i);
          if (d == fail_seam && i == 0) i = 1;
          if (i != 0) {
            info = i;
            failed = d;
            mark_rows(nd, rowpos.data(), false);
            continue;
          }
          for (int64_t a0 = 0; a0 < nd.v; a0 += front::sw)
            update_strip(fv, tg, nd.rl, nd.v, F + nd.ns, nd.ns, nd.ld, a0,
                         std::min<int64_t>(nd.v, a0 + front::sw), w, rel);
          for (int32_t c = f0 + 1; c <= g; ++c) write_column(fv, nd, rowpos.data(), col(c - f0 - 1), c);
          mark_rows(nd, rowpos.data(), false);
        } catch (const std::logic_error&) {
          fault = true;
        }
        continue;
      }
      // a large node: the whole team
#pragma omp barrier
      if (failed != 0 || fault) continue;
      const node_t nd = make_node(fv, f0, g);
      auto col = [&](int32_t jl) { return team_col(B, jl); };
#pragma omp single
      {
        lastf = f0;
        lastg = g;
        lastteam = true;
        B.packed(front.get(), nd.ns, nd.ld);
        take_pending(cl, f0, g, pend);
        mark_rows(nd, rowpos.data(), true);
      }
      bool bad = false;
#pragma omp for schedule(static)
      for (int32_t c = f0 + 1; c <= g; ++c) {
        try {
          gather_column(fv, nd, rowpos.data(), col(c - f0 - 1), team_up(c - f0 - 1), c);
        } catch (const std::logic_error&) {
          bad = true;
        }
      }
      try {
        apply_pending(fv, cl, pend, nd, rowpos.data(), col, tid, omp_get_num_threads());
      } catch (const std::logic_error&) {
        bad = true;
      }
      if (bad) {
#pragma omp atomic write
        fault = true;
      }
#pragma omp barrier
      if (fault) continue;
      front::factor_team(B, info);
#pragma omp single
      {
        relink_pending(fv, cl, pend, g);
        if (d == fail_seam && info == 0) info = 1;
        if (info != 0) {
          failed = d;
          mark_rows(nd, rowpos.data(), false);
        }
      }
      if (failed != 0) continue;
      const int64_t nstrip = (nd.v + front::sw - 1) / front::sw;
#pragma omp for schedule(static, 1)
      for (int64_t t = 0; t < nstrip; ++t) {
        const int64_t a0 = t * front::sw;
        const int64_t a1 = std::min<int64_t>(nd.v, a0 + front::sw);
        try {
          front::update_team(B, a0, a1, w);
          scatter_range(fv, tg, nd.rl, nd.v, a0, a1, w, nd.v - a0, rel);
        } catch (const std::logic_error&) {
#pragma omp atomic write
          fault = true;
        }
      }
#pragma omp for schedule(static)
      for (int32_t c = f0 + 1; c <= g; ++c) write_column(fv, nd, rowpos.data(), col(c - f0 - 1), c);
#pragma omp single
      mark_rows(nd, rowpos.data(), false);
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
    alloc_or_stop("alloc ttt2", [&] {
      if (lastteam) keep_block(f, nd, [&](int32_t j) { return team_col(B, j); });
      else keep_block(f, nd, [&](int32_t j) { return small_col(front.get(), nd, j); });
    });
  }
  if (failed != 0) {
    lapack_rank(info, 6, "GGSFCT", 6, "DPOTRF", true);
    if (options.bluponly) stoptavrin();
    return f.inode(failed + 1) + info;
  }
  if (options.verbose) time_line("End: factorisation of C");
  return 0;
}

int32_t jvgsfct_right_nodes(int32_t n) { return jvgsfct_right_nodes(n, sparse); }

}  // namespace tvn
