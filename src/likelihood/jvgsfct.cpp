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
// Threads: one parallel region. First the subtrees of small nodes (consecutive
// nodes, none with the team kernels), each by one thread: a thread updates
// only the columns of its subtree and logs the moves of waiting columns onto
// the lists of later rows. Then one sweep over all nodes in order: for a
// subtree node the master makes its logged moves, and its update of the
// columns beyond the subtree is formed again from the finished block, once
// by one thread, and pushed by tasks of distinct column ranges; small nodes
// of the top are handled by the master alone; large ones (more than 40
// columns or much work) by the whole team in tiles of fixed size, the update
// in strips of columns that each thread scatters into distinct columns, and
// the waiting columns' products sorted by the node column they reach, so
// that each thread subtracts them into columns of its own.
// So every column receives its updates in the order of the serial
// factorisation, and every value is computed by the same operations
// whatever the thread count: results are reproducible bitwise.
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
#include "common/keptwork.h"
#include "common/messages.h"
#include "common/options.h"
#include "common/sparse.h"
#include "common/units.h"
#include "likelihood/colkernel.h"
#include "likelihood/likelihood.h"
#include "likelihood/front.h"
#include "ordering/ordering.h"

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

// One entry of a pending column: its value, its row in the block (0-based;
// -1 ends a column's list) and how many entries follow it in the list.
struct pend_entry_t {
  double x;
  int32_t r;
  int32_t n;
};

// The pending columns of the large nodes: the lists keep their room from
// node to node and from call to call (up to 256 MB, apart from the blocks
// of factor_work_t, which large lists would otherwise push over its limit),
// so that their entries are written into memory used before.
struct team_pending_t {
  std::vector<std::vector<int32_t>> part;       // per chunk: the columns of its rows
  std::vector<std::vector<pend_entry_t>> list;  // per chunk: their entries
  std::vector<int64_t> count;                   // per chunk and node column
  std::vector<size_t> firsts;                   // per chunk: place of its columns in pend
  std::vector<int64_t> head;                    // (ns+1) first entry of each column
  kept_array<const pend_entry_t*> ent;          // by node column: the entries, left unset
  bool nomem = false, broken = false;           // shared by the team
  size_t bytes() const {
    size_t b = ent.bytes() + sizeof(int64_t) * (count.capacity() + head.capacity()) +
               sizeof(size_t) * firsts.capacity();
    for (const auto& x : part) b += sizeof(int32_t) * x.capacity();
    for (const auto& x : list) b += sizeof(pend_entry_t) * x.capacity();
    return b;
  }
};

// The first update column of a replay that reaches task t (the columns of a
// replay reach the tasks in ascending order, each task a run of them).
struct replay_cut_t {
  int32_t t;
  int32_t a;
};

// The work of the lanes and threads, kept from one factorisation to the
// next (every iterate factorises the same pattern) up to 512 MB: the block
// columns, update strips, row positions and sums, and the store of the
// replayed updates. Sized before the parallel region and not initialised:
// every buffer is set by its user before it is read.
struct factor_work_t {
  std::vector<kept_array<double>> fronts, temps, work;  // per lane, lane (from 1), thread
  std::vector<kept_array<int32_t>> rowpos, rels;        // per lane, thread
  kept_array<double> store;
  kept_array<replay_cut_t> cuts;  // where the replays' columns change task
  void fit(int nlanes, int nthreads) {
    for (auto* v : {&fronts, &temps})
      if (v->size() < static_cast<size_t>(nlanes)) v->resize(static_cast<size_t>(nlanes));
    if (rowpos.size() < static_cast<size_t>(nlanes)) rowpos.resize(static_cast<size_t>(nlanes));
    if (work.size() < static_cast<size_t>(nthreads)) work.resize(static_cast<size_t>(nthreads));
    if (rels.size() < static_cast<size_t>(nthreads)) rels.resize(static_cast<size_t>(nthreads));
  }
  size_t bytes() const {
    size_t b = store.bytes() + cuts.bytes();
    for (const auto* v : {&fronts, &temps, &work})
      for (const auto& x : *v) b += x.bytes();
    for (const auto* v : {&rowpos, &rels})
      for (const auto& x : *v) b += x.bytes();
    return b;
  }
};
// The bounds hold the work of a root of several thousand columns over a
// million equations (there about 330 MB and 145 MB): given back, its blocks
// and lists are fresh pages at every call, and the system's mapping and
// zeroing of them is most of the time of the root's gathering and of the
// listing of its pending columns.
kept_work<factor_work_t> kept_factor_work(size_t{512} << 20);
kept_work<team_pending_t> kept_pending(size_t{256} << 20);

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

// L21 of a node (v x ns): as a block P with leading dimension ld, and for
// nodes of fewer than loop_cols columns as pointers to its columns, which
// may lie in the factor storage itself.
struct l21_t {
  const double* P = nullptr;
  int64_t ld = 0;
  const double* col[loop_cols] = {};
};

l21_t l21_of_block(const double* P, int ns, int64_t ld) {
  l21_t l{P, ld, {}};
  for (int c = 0; c < ns && c < loop_cols; ++c) l.col[c] = P + c * ld;
  return l;
}

// Update columns a0 .. a1-1 of L21 L21' by one matrix product, or by plain
// loops for few node columns (then only the columns s0 .. s1-1, each formed
// alone), into w ((v - a0) x (a1 - a0)). A column's values are the same
// whichever range is asked for and wherever L21 is read from.
void form_strip(int64_t v, const l21_t& L, int ns, int64_t a0, int64_t a1, int64_t s0, int64_t s1,
                double* w) {
  const int m = static_cast<int>(v - a0), n = static_cast<int>(a1 - a0);
  if (ns < loop_cols) {
    for (int64_t a = s0; a < s1; ++a) {
      double* u = w + (a - a0) * m;  // u[b - a0], b = a .. v-1
      {
        const double* p0 = L.col[0];
        const double s = p0[a];
        for (int64_t b = a; b < v; ++b) u[b - a0] = p0[b] * s;
      }
      for (int c = 1; c < ns; ++c) {
        const double* pc = L.col[c];
        const double s = pc[a];
        for (int64_t b = a; b < v; ++b) u[b - a0] += pc[b] * s;
      }
    }
  } else {
    const double* P = L.P;
    const int64_t ld = L.ld;
    const double one = 1.0, zero = 0.0;
    const int ild = static_cast<int>(ld);
    dgemm_("N", "T", &m, &n, &ns, &one, P + a0, &ild, P + a0, &ild, &zero, w, &m, 1, 1);
  }
}

// The strip formed and its columns s0 .. s1-1 scattered.
void update_strip(const fview& fv, const targets_t& tg, const int32_t* rl, int64_t v,
                  const l21_t& L, int ns, int64_t a0, int64_t a1, int64_t s0, int64_t s1,
                  double* w, int32_t* rel) {
  form_strip(v, L, ns, a0, a1, s0, s1, w);
  scatter_range(fv, tg, rl, v, s0, s1, w + (s0 - a0) * (v - a0 + 1), v - a0, rel);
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

// The pending columns of a large node by the team. Their entries from the
// node's first row on are copied, in the order of pend, into compact lists
// of values and block rows (each column's list ended by row -1), and the
// entries in the node's rows are sorted by the node column jl they reach:
// so each thread subtracts into whole columns of the block it owns, one
// after the other, reading each product's factors from one place (a plain
// walk over the pending columns makes every thread read all of them and
// scatters its writes over the whole block). The entries of a column follow
// the order of pend, so every element gets its products in the order of
// apply_pending.
// The node's rows are taken in contiguous chunks, several per thread and
// handed out as they come (the pending columns gather on a few rows): one
// walk of a chunk's lists copies its columns' entries into the chunk's own
// lists and counts them by node column; pend and the sorted places follow
// the chunks in the order of the rows.

// Called by every thread of the team: takes the pending columns of the
// node's rows off their lists into pend (in the order of take_pending) and
// subtracts their products from the block column as apply_pending does.
template <class C>
void team_pending(const fview& fv, colkernel::lists& cl, team_pending_t& tp, std::vector<int32_t>& pend,
                  const node_t& nd, const int32_t* rowpos, C&& col) {
  const int nth = omp_get_num_threads();
  const size_t ns = static_cast<size_t>(nd.ns);
  const int32_t nck = std::min(nd.ns, 4 * nth);
  const size_t nc = static_cast<size_t>(nck);
  bool& nomem = tp.nomem;
  auto lost = [&] {
    bool x = false;
#pragma omp atomic read
    x = nomem;
    return x;
  };
#pragma omp single
  {
    tp.broken = false;
    nomem = false;
    try {
      if (tp.part.size() < nc) tp.part.resize(nc);
      if (tp.list.size() < nc) tp.list.resize(nc);
      tp.count.resize(nc * ns);
      tp.firsts.assign(nc + 1, 0);
    } catch (const std::bad_alloc&) {
      nomem = true;
    }
  }
  if (lost()) return;
#pragma omp for schedule(dynamic, 1)
  for (int32_t q = 0; q < nck; ++q) {
    const size_t qq = static_cast<size_t>(q);
    std::vector<int32_t>& mine = tp.part[qq];
    std::vector<pend_entry_t>& ents = tp.list[qq];
    int64_t* cnt = tp.count.data() + qq * ns;
    std::fill(cnt, cnt + ns, int64_t{0});
    mine.clear();
    ents.clear();
    const int32_t r0 = nd.f + 1 + static_cast<int32_t>(static_cast<int64_t>(nd.ns) * q / nck);
    const int32_t r1 = nd.f + 1 + static_cast<int32_t>(static_cast<int64_t>(nd.ns) * (q + 1) / nck);
    try {
      // The lists first, then their columns, with the bounds and the first
      // entries of the columns ahead fetched: each is a cache miss, which the
      // walk along a list would take one after the other.
      for (int32_t c = r0; c < r1; ++c) {
        for (int32_t k = cl.link[c]; k != 0; k = cl.link[k]) mine.push_back(k);
        cl.link[c] = 0;
      }
      constexpr size_t ahead = 8;
      const size_t nk = mine.size();
      bool fine = true;
      for (size_t u = 0; u < nk && fine; ++u) {
        if (u + 2 * ahead < nk) {
          const int32_t k2 = mine[u + 2 * ahead];
          __builtin_prefetch(fv.cp + (k2 - 1));
          __builtin_prefetch(fv.sp + (k2 - 1));
          __builtin_prefetch(cl.first.data() + k2);
        }
        if (u + ahead < nk) {
          const int32_t k1 = mine[u + ahead];
          const int64_t p = cl.first[static_cast<size_t>(k1)];
          __builtin_prefetch(fv.x + p);
          __builtin_prefetch(fv.rows(k1) + (p - fv.start(k1)));
        }
        const int32_t k = mine[u];
        const int32_t* rk = fv.rows(k);
        const int64_t s0 = fv.start(k), e = fv.stop(k);
        const size_t at = ents.size();
        for (int64_t a = cl.first[k]; a < e; ++a) {
          const int32_t r = rk[a - s0];
          if (r <= nd.g) {
            const int32_t jl = r - nd.f - 1;
            ++cnt[jl];
            ents.push_back({fv.x[a], jl, 0});
            continue;
          }
          const int32_t i = rowpos[r];
          if (i == 0) {
#pragma omp atomic write
            tp.broken = true;
            fine = false;
            break;
          }
          ents.push_back({fv.x[a], i - 1, 0});
        }
        const size_t end = ents.size();
        for (size_t t = at; t < end; ++t) ents[t].n = static_cast<int32_t>(end - 1 - t);
        ents.push_back({0.0, -1, 0});
      }
    } catch (const std::bad_alloc&) {
#pragma omp atomic write
      nomem = true;
    }
  }
  bool broken = false;
#pragma omp atomic read
  broken = tp.broken;
  if (lost() || broken) return;
#pragma omp single
  {
    try {
      for (size_t q = 0; q < nc; ++q) tp.firsts[q + 1] = tp.firsts[q] + tp.part[q].size();
      pend.resize(tp.firsts[nc]);
      tp.head.resize(ns + 1);
      int64_t sum = 0;
      for (size_t j = 0; j < ns; ++j) {
        tp.head[j] = sum;
        for (size_t q = 0; q < nc; ++q) {
          const int64_t x = tp.count[q * ns + j];
          tp.count[q * ns + j] = sum;  // now the next place of chunk q in column j
          sum += x;
        }
      }
      tp.head[ns] = sum;
      tp.ent.take(static_cast<size_t>(sum));
    } catch (const std::bad_alloc&) {
      nomem = true;
    }
  }
  if (lost()) return;
  const pend_entry_t** const ent = tp.ent.data();
#pragma omp for schedule(dynamic, 1)
  for (int32_t q = 0; q < nck; ++q) {
    const size_t qq = static_cast<size_t>(q);
    const std::vector<int32_t>& mine = tp.part[qq];
    int64_t* cnt = tp.count.data() + qq * ns;
    std::copy(mine.begin(), mine.end(), pend.begin() + static_cast<int64_t>(tp.firsts[qq]));
    for (const pend_entry_t& x : tp.list[qq])
      if (x.r >= 0 && x.r < nd.ns) ent[cnt[x.r]++] = &x;
  }
#pragma omp for schedule(dynamic, 4)
  for (int32_t jl = 0; jl < nd.ns; ++jl) {
    double* d = col(jl);
    const int64_t x0 = tp.head[static_cast<size_t>(jl)], x1 = tp.head[static_cast<size_t>(jl) + 1];
    constexpr int64_t ahead = 8;  // the places are scattered over the lists
    for (int64_t x = x0; x < x1; ++x) {
      if (x + ahead < x1) __builtin_prefetch(ent[x + ahead]);
      const pend_entry_t* const at = ent[x];
      const double la = at->x;
      const int32_t m = at->n;
      // by fours: the loop is bound by its instructions, not by memory
      double* const dj = d - jl;  // dj[r]: block row r of the column
      int32_t t = 0;
      for (; t + 3 <= m; t += 4) {
        dj[at[t].r] -= la * at[t].x;
        dj[at[t + 1].r] -= la * at[t + 1].x;
        dj[at[t + 2].r] -= la * at[t + 2].x;
        dj[at[t + 3].r] -= la * at[t + 3].x;
      }
      for (; t <= m; ++t) dj[at[t].r] -= la * at[t].x;
    }
  }
}

// Moves the pending columns on to the lists of their next rows below the
// node. Their rows beyond it are rows below it: below a node without any
// (the root) none moves, and a column whose last row is in the node is
// through.
template <class Put>
void relink_pending(const fview& fv, colkernel::lists& cl, const std::vector<int32_t>& pend,
                    const node_t& nd, Put&& put) {
  if (nd.v == 0) return;
  const int32_t g = nd.g;
  for (const int32_t k : pend) {
    const int32_t* rk = fv.rows(k);
    const int64_t s0 = fv.start(k), e = fv.stop(k);
    if (e <= s0 || rk[e - 1 - s0] <= g) continue;
    int64_t p = cl.first[k];
    while (p < e && rk[p - s0] <= g) ++p;
    if (p == e) continue;
    cl.first[k] = p;
    put(k, rk[p - s0]);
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

// The update columns lo .. hi-1 of replay q that reach a task's columns.
struct replay_seg_t {
  size_t q;
  int64_t lo, hi;
};

// One update column of a replay: u[b - a] for row rl[b], b = a .. v-1.
struct replay_col_t {
  const double* u;
  const int32_t* rl;
  int64_t a, v;
};

// What one thread works with: a block column, an update strip with room
// for positions, row positions (zero between nodes) and the column
// kernel's sums by row (zero between columns).
struct lane_t {
  double* F = nullptr;
  double* w = nullptr;
  int32_t* rel = nullptr;
  int32_t* rowpos = nullptr;
  double* temp = nullptr;
  std::vector<int32_t> pend;
  // a replay task's update columns, by the target column they reach
  std::vector<int64_t> head;
  std::vector<replay_col_t> cols;
  std::vector<replay_seg_t> segs;
};

// Column k put on the list of row r by node d.
struct move_t {
  int32_t d, k, r;
};

// Puts columns on the lists of rows. A thread that factorises a subtree
// (its last column hi) logs the moves onto later rows instead: those lists
// are shared, and the moves are made when the sweep over the nodes comes
// to d, so every list is built in the order of the serial factorisation.
struct putter_t {
  colkernel::lists* cl = nullptr;
  int32_t hi = INT32_MAX;
  int32_t d = 0;
  std::vector<move_t>* log = nullptr;
  void operator()(int32_t k, int32_t r) const {
    if (r > hi) log->push_back({d, k, r});
    else cl->place(k, r);
  }
};

// The columns f0+1 .. g of a node by the column kernel; 0, or the column
// (counted from 1 in the node) whose pivot was not positive, its sums
// cleared.
int32_t columns_node(const fview& fv, colkernel::lists& cl, double* temp, const putter_t& put,
                     int32_t d, int32_t f0, int32_t g) {
  for (int32_t c = f0 + 1; c <= g; ++c) {
    const double piv = fv.dia[c - 1] - cl.pull(fv, c, temp, put);
    if (!(piv > 0.0) || (d == jvgsfct_fail_node && c == g)) {
      const int32_t* rc = fv.rows(c);
      for (int64_t k = 0; k < fv.len(c); ++k) temp[rc[k]] = 0.0;
      return c - f0;
    }
    const double lc = std::sqrt(piv);
    fv.dia[c - 1] = lc;
    cl.finish(fv, c, 1.0 / lc, temp, put);
  }
  return 0;
}

// The node's block column gathered into the lane's F (its rows marked
// meanwhile).
void gather_node(const fview& fv, lane_t& ln, const node_t& nd) {
  mark_rows(nd, ln.rowpos, true);
  for (int32_t c = nd.f + 1; c <= nd.g; ++c)
    gather_column(fv, nd, ln.rowpos, small_col(ln.F, nd, c - nd.f - 1), c - nd.f - 1, c);
  mark_rows(nd, ln.rowpos, false);
}

// The update columns a_lo .. a_hi-1 of a factorised block column in the
// lane's F, pushed into the columns rl[a] strip by strip; each strip is
// formed whole, so its values do not depend on the range pushed.
void push_strips(const fview& fv, const targets_t& tg, lane_t& ln, const node_t& nd, const l21_t& L,
                 int64_t a_lo, int64_t a_hi) {
  for (int64_t a0 = 0; a0 < a_hi; a0 += front::sw) {
    const int64_t a1 = std::min<int64_t>(nd.v, a0 + front::sw);
    if (a1 <= a_lo) continue;
    update_strip(fv, tg, nd.rl, nd.v, L, nd.ns, a0, a1, std::max(a0, a_lo), std::min(a1, a_hi), ln.w,
                 ln.rel);
  }
}

// A node with the dense kernel in the lane's F: the pending column-kernel
// updates taken in, the block factorised, its update pushed into the
// columns rl[a], a < a_end, and the block written back. 0, or the info of
// the failed block (left in F).
int dense_node(const fview& fv, const targets_t& tg, colkernel::lists& cl, lane_t& ln,
               const putter_t& put, const node_t& nd, int64_t a_end, int32_t d) {
  auto col = [&](int32_t jl) { return small_col(ln.F, nd, jl); };
  take_pending(cl, nd.f, nd.g, ln.pend);
  mark_rows(nd, ln.rowpos, true);
  for (int32_t c = nd.f + 1; c <= nd.g; ++c)
    gather_column(fv, nd, ln.rowpos, col(c - nd.f - 1), c - nd.f - 1, c);
  apply_pending(fv, cl, ln.pend, nd, ln.rowpos, col, 0, 1);
  relink_pending(fv, cl, ln.pend, nd, put);
  int i = 0;
  front::factor_small(ln.F, nd.ns, static_cast<int>(nd.v), nd.ld, i);
  if (d == jvgsfct_fail_node && i == 0) i = 1;
  if (i != 0) {
    mark_rows(nd, ln.rowpos, false);
    return i;
  }
  push_strips(fv, tg, ln, nd, l21_of_block(ln.F + nd.ns, nd.ns, nd.ld), 0, a_end);
  for (int32_t c = nd.f + 1; c <= nd.g; ++c) write_column(fv, nd, ln.rowpos, col(c - nd.f - 1), c);
  mark_rows(nd, ln.rowpos, false);
  return 0;
}

// First update column of a node whose row lies beyond hi.
int64_t first_beyond(const node_t& nd, int32_t hi) {
  return std::upper_bound(nd.rl, nd.rl + nd.v, hi) - nd.rl;
}

// A subtree node with the dense kernel whose update reaches columns beyond
// its subtree: its update columns from a_out on. They are formed once, by
// one thread, into a store (column a from its row a on, v - a values, one
// after the other), from which the tasks of the column ranges push them.
struct replay_t {
  int32_t d = 0;
  int64_t a_out = 0;
  int64_t at = 0;  // place of its columns from the start of all replays
  const int32_t* rl = nullptr;  // the node's rows below it
  int64_t v = 0;
  int64_t cut = 0;   // place of its runs by task in the cuts
  int32_t ncut = 0;  // how many, set when its columns are formed
};

// Place of update column a (a_out <= a <= v) of a replay from the node's
// place in the store; replay_at(v, a_out, v) is the room of its columns.
int64_t replay_at(int64_t v, int64_t a_out, int64_t a) {
  return (a - a_out) * (2 * v - a_out - a + 1) / 2;
}

// The task whose column range (task t: ranges[t] .. ranges[t+1]-1) holds
// column c.
int32_t task_of(const std::vector<int32_t>& ranges, int32_t c) {
  return static_cast<int32_t>(std::upper_bound(ranges.begin(), ranges.end(), c) - ranges.begin() - 1);
}

// Forms a replay's update columns from a_out on into out, as the serial
// factorisation forms them, sets in tasks the bits of the tasks whose
// column ranges they reach and notes in cuts (room from rp.cut on) the
// first column that reaches each of them.
void form_replay(const fview& fv, const factor_t& f, lane_t& ln, replay_t& rp, double* out,
                 const std::vector<int32_t>& ranges, uint64_t* tasks, int32_t words,
                 replay_cut_t* cuts) {
  const node_t nd = make_node(fv, f.inode(rp.d + 1), f.inode(rp.d));
  std::fill(tasks, tasks + words, uint64_t{0});
  auto t = static_cast<size_t>(task_of(ranges, nd.rl[rp.a_out]));
  replay_cut_t* const cut = cuts + rp.cut;
  int32_t ncut = 0;
  for (int64_t a = rp.a_out; a < nd.v; ++a) {
    if (ncut > 0 && ranges[t + 1] > nd.rl[a]) continue;
    while (ranges[t + 1] <= nd.rl[a]) ++t;
    tasks[t / 64] |= uint64_t{1} << (t % 64);
    cut[ncut++] = {static_cast<int32_t>(t), static_cast<int32_t>(a)};
  }
  rp.ncut = ncut;
  l21_t L;
  if (nd.full && nd.ns < loop_cols) {
    // the columns' rows below the node, read where they are stored
    for (int32_t c = nd.f + 1; c <= nd.g; ++c) L.col[c - nd.f - 1] = fv.x + fv.start(c) + (nd.g - c);
  } else {
    gather_node(fv, ln, nd);
    L = l21_of_block(ln.F + nd.ns, nd.ns, nd.ld);
  }
  for (int64_t a0 = rp.a_out / front::sw * front::sw; a0 < nd.v; a0 += front::sw) {
    const int64_t a1 = std::min<int64_t>(nd.v, a0 + front::sw), s = std::max(a0, rp.a_out);
    form_strip(nd.v, L, nd.ns, a0, a1, s, a1, ln.w);
    const int64_t m = nd.v - a0;
    for (int64_t a = s; a < a1; ++a)
      std::memcpy(out + replay_at(nd.v, rp.a_out, a), ln.w + (a - a0) * (m + 1),
                  static_cast<size_t>(nd.v - a) * sizeof(double));
  }
}

// Subtracts one update column from column rl[a]: directly when that column's
// supernode is full and holds all the rows of the update, else as
// scatter_range does.
inline void scatter_one(const fview& fv, const targets_t& tg, const replay_col_t& e, int32_t* rel) {
  const int32_t* const rl = e.rl;
  const int32_t r = rl[e.a];
  const int32_t t = tg.node_of[r];
  if (!tg.full[t] || rl[e.v - 1] > tg.inode[t - 1]) {
    scatter_range(fv, tg, rl, e.v, e.a, e.a + 1, e.u, 0, rel);
    return;
  }
  if (fv.len(r) < tg.inode[t - 1] - r) broken_pattern();
  const double* const u = e.u - e.a;  // u[b] for row rl[b]
  fv.dia[r - 1] -= u[e.a];
  double* const xr = fv.x + fv.start(r) - r - 1;  // xr[row]
  for (int64_t b = e.a + 1; b < e.v; ++b) xr[rl[b]] -= u[b];
}

// The formed updates of the subtree nodes src[0..nsrc-1] (in the order of
// the nodes; their columns in the store at src[q].at - base) into the
// columns C0 .. C1-1 beyond their subtrees. Tasks of distinct column ranges
// run side by side. The update columns are sorted by the column they reach,
// in the order of the nodes, and pushed column by column, so that a column
// stays in cache while all its updates come in, each in the order of the
// nodes.
void replay_range(const fview& fv, const targets_t& tg, lane_t& ln, const replay_t* src, size_t nsrc,
                  const uint64_t* tasks, int32_t words, const replay_cut_t* cuts,
                  const double* store, int64_t base, int32_t t, int32_t C0, int32_t C1) {
  std::vector<replay_seg_t>& segs = ln.segs;
  std::vector<replay_col_t>& cols = ln.cols;
  segs.clear();
  int64_t ncol = 0;
  const uint64_t bit = uint64_t{1} << (t % 64);
  for (size_t q = 0; q < nsrc; ++q) {
    if ((tasks[q * static_cast<size_t>(words) + static_cast<size_t>(t / 64)] & bit) == 0) continue;
    // this task's run of the replay's columns, from its cuts
    const replay_t& rp = src[q];
    const replay_cut_t* const c0 = cuts + rp.cut;
    const replay_cut_t* const c1 = c0 + rp.ncut;
    const replay_cut_t* const at =
        std::lower_bound(c0, c1, t, [](const replay_cut_t& x, int32_t y) { return x.t < y; });
    if (at == c1 || at->t != t) broken_pattern();
    const int64_t lo = at->a, hi = at + 1 < c1 ? at[1].a : rp.v;
    segs.push_back({q, lo, hi});
    ncol += hi - lo;
  }
  cols.resize(static_cast<size_t>(ncol));
  // by counting the columns of the range, or, for a range of many more
  // columns than updates, by a stable sort
  const bool count = C1 - C0 <= 8 * ncol;
  std::vector<int64_t>& head = ln.head;
  if (count) head.assign(static_cast<size_t>(C1 - C0) + 1, 0);
  auto each = [&](auto&& fn) {
    for (const replay_seg_t& sg : segs) {
      const replay_t& rp = src[sg.q];
      const int32_t* const rl = rp.rl;
      const int64_t v = rp.v;
      const double* const u = store + (rp.at - base);
      for (int64_t a = sg.lo; a < sg.hi; ++a)
        fn(replay_col_t{u + replay_at(v, rp.a_out, a), rl, a, v});
    }
  };
  if (count) {
    each([&](const replay_col_t& e) { ++head[static_cast<size_t>(e.rl[e.a] - C0) + 1]; });
    for (size_t c = 1; c < head.size(); ++c) head[c] += head[c - 1];
    each([&](const replay_col_t& e) {
      cols[static_cast<size_t>(head[static_cast<size_t>(e.rl[e.a] - C0)]++)] = e;
    });
  } else {
    size_t x = 0;
    each([&](const replay_col_t& e) { cols[x++] = e; });
    std::stable_sort(cols.begin(), cols.end(),
                     [](const replay_col_t& p, const replay_col_t& q) { return p.rl[p.a] < q.rl[q.a]; });
  }
  // the columns' values and rows are short runs far apart: fetched a few
  // columns ahead
  constexpr size_t ahead = 8;
  for (size_t x = 0; x < cols.size(); ++x) {
    if (x + ahead < cols.size()) {
      const replay_col_t& e = cols[x + ahead];
      __builtin_prefetch(e.u);
      __builtin_prefetch(e.rl + e.a);
    }
    scatter_one(fv, tg, cols[x], ln.rel);
  }
}

// A subtree of small nodes factorised by one thread: its nodes root ..
// root + size - 1, its columns up to hi; its moves onto later rows, and the
// node whose block failed with its info and block.
struct subtree_t {
  int32_t root = 0, size = 0, hi = 0;
  std::vector<move_t> log;
  size_t logged = 0;  // moves made so far by the sweep
  int32_t failed = 0, info = 0;
  std::vector<double> block;
};

// The subtrees of small nodes (none with the team kernels) for the threads,
// each with about 1/8 of a thread's share of their work.
void cut_factor_tree(const fview& fv, const factor_t& f, const targets_t& tg, int nthreads,
                     std::vector<subtree_t>& subs, std::vector<int32_t>& order,
                     std::vector<int32_t>& sub_of) {
  order.clear();
  sub_of.clear();
  const int32_t nnode = f.nnode;
  if (nthreads < 2 || nnode < 2) {
    subs.clear();
    return;
  }
  std::vector<int32_t> parent;
  std::vector<double> work;
  std::vector<char> team;
  subtree_cut_t cut;
  alloc_or_stop("alloc mygsfct", [&] {
    parent.assign(static_cast<size_t>(nnode) + 1, 0);
    work.assign(static_cast<size_t>(nnode) + 1, 0.0);
    team.assign(static_cast<size_t>(nnode) + 1, 0);
  });
  // each node apart by the team; the sum in the order of the nodes
#pragma omp parallel for schedule(static) num_threads(nthreads)
  for (int32_t d = 1; d <= nnode; ++d) {
    const int32_t g = f.inode(d), ns = g - f.inode(d + 1);
    const int64_t v = fv.len(g);
    const size_t dd = static_cast<size_t>(d);
    if (v > 0) parent[dd] = tg.node_of[static_cast<size_t>(fv.rows(g)[0])];
    const double x = ns, y = static_cast<double>(v);
    work[dd] = x * x * (x / 3.0 + y) + 0.5 * y * y * x + x + y;
    team[dd] = kind_of(ns, v) == node_kind::team ? 1 : 0;
  }
  double small = 0;
  for (int32_t d = 1; d <= nnode; ++d)
    if (!team[static_cast<size_t>(d)]) small += work[static_cast<size_t>(d)];
  cut_subtrees(nnode, parent, work, team, small / (8.0 * nthreads), cut);
  alloc_or_stop("alloc mygsfct", [&] {
    subs.resize(static_cast<size_t>(cut.count()));
    sub_of = std::move(cut.of);
    order = std::move(cut.order);
  });
  for (int32_t s = 0; s < cut.count(); ++s) {
    subtree_t& t = subs[static_cast<size_t>(s)];
    t.root = cut.root[static_cast<size_t>(s)];
    t.size = cut.size[static_cast<size_t>(s)];
    t.hi = f.inode(t.root);
  }
}

// The plan of the sweep, kept from one factorisation to the next with what
// it is made from: the columns of every node, where every column's entries
// start, the first and the last row below every node, the first row of
// every replay beyond its subtree, and the thread count. Every iterate
// factorises the same pattern; a call that finds all of these as they were
// takes the plan as it stands, which is then the plan it would make, and
// any other call makes it anew. The lists of the column kernel are kept
// beside it, so that their memory is used again. Up to 256 MB.
struct factor_plan_t {
  bool made = false;
  int32_t n = 0, nnode = 0;
  int nthreads = 0;
  std::vector<int32_t> inode;                // (nnode + 2)
  std::vector<int64_t> cp;                   // (n + 1): ixvec1
  std::vector<int32_t> first_row, last_row;  // (nnode + 1), 0 for a node without rows below it
  std::vector<int32_t> row_out;              // by replay: rl[a_out]
  targets_t tg;
  std::vector<subtree_t> subs;
  std::vector<int32_t> order, sub_of;
  std::vector<replay_t> replays;
  std::vector<int32_t> ranges;  // task t: columns ranges[t] .. ranges[t+1]-1
  int64_t stored = 0, maxroom = 0, ncuts = 0;
  int64_t maxfront = 1, maxsmall = 1, maxv = 1;
  colkernel::lists cl;
  std::vector<uint64_t> task_bits;
  size_t bytes() const {
    size_t b = 4 * (inode.capacity() + first_row.capacity() + last_row.capacity() + row_out.capacity() +
                    tg.node_of.capacity() + order.capacity() + sub_of.capacity() + ranges.capacity() +
                    cl.link.capacity()) +
               8 * (cp.capacity() + cl.first.capacity() + cl.temp.capacity() + task_bits.capacity()) +
               tg.full.capacity() + sizeof(replay_t) * replays.capacity() + sizeof(subtree_t) * subs.capacity();
    for (const subtree_t& t : subs) b += sizeof(move_t) * t.log.capacity() + 8 * t.block.capacity();
    return b;
  }
};
kept_work<factor_plan_t> kept_factor_plan(size_t{256} << 20);

// The first and the last row below node d, 0 when it has none.
inline int32_t first_row_of(const fview& fv, const factor_t& f, int32_t d) {
  const int32_t g = f.inode(d);
  return fv.len(g) > 0 ? fv.rows(g)[0] : 0;
}
inline int32_t last_row_of(const fview& fv, const factor_t& f, int32_t d) {
  const int32_t g = f.inode(d);
  const int64_t v = fv.len(g);
  return v > 0 ? fv.rows(g)[v - 1] : 0;
}

// Whether the plan kept in p was made from the factor's structure as it is
// now and for nthreads threads. The replays' row lists are pointed at the
// factor's subscripts again on the way.
bool plan_holds(factor_plan_t& p, const fview& fv, const factor_t& f, int32_t n, int nthreads) {
  const int32_t nnode = f.nnode;
  if (!p.made || p.n != n || p.nnode != nnode || p.nthreads != nthreads) return false;
  bool same = true;
#pragma omp parallel for schedule(static) reduction(&& : same) num_threads(nthreads)
  for (int32_t c = 1; c <= n + 1; ++c) {
    bool ok = p.cp[static_cast<size_t>(c - 1)] == fv.cp[c - 1];
    if (c <= nnode + 1) ok = ok && p.inode[static_cast<size_t>(c)] == f.inode(c);
    if (c <= nnode)
      ok = ok && p.first_row[static_cast<size_t>(c)] == first_row_of(fv, f, c) &&
           p.last_row[static_cast<size_t>(c)] == last_row_of(fv, f, c);
    same = same && ok;
  }
  if (!same) return false;
  // each replay's first row beyond its subtree, and the row before it
  for (size_t q = 0; q < p.replays.size(); ++q) {
    replay_t& rp = p.replays[q];
    rp.rl = fv.rows(f.inode(rp.d));
    const int32_t hi = p.subs[static_cast<size_t>(p.sub_of[static_cast<size_t>(rp.d)]) - 1].hi;
    if (rp.rl[rp.a_out] != p.row_out[q] || (rp.a_out > 0 && rp.rl[rp.a_out - 1] > hi)) return false;
  }
  return true;
}

}  // namespace

int32_t jvgsfct_right_nodes(int32_t n, factor_t& f) {
  tvntimes(3, 0, 0, "");
  if (options.verbose) time_line("Start: factorisation of C");
  f.ttt2.clear();
  const fview fv(f);
  const int32_t nnode = f.nnode;
  const bool keep_last = f.mmdense >= 1;
  const int nthreads = omp_get_max_threads();
  // the plan of the sweep: kept from the last call when it was made from
  // the same structure and thread count, else made here
  kept_work<factor_plan_t>::lease plan_lease(kept_factor_plan);
  factor_plan_t& plan = plan_lease.work();
  colkernel::lists& cl = plan.cl;
  targets_t& tg = plan.tg;
  tg.inode = f.inode.data();
  std::vector<subtree_t>& subs = plan.subs;
  std::vector<int32_t>& order = plan.order;
  std::vector<int32_t>& sub_of = plan.sub_of;
  std::vector<replay_t>& replays = plan.replays;
  int64_t& stored = plan.stored;  // room of all replays' columns
  int64_t& maxroom = plan.maxroom;  // of the largest
  int64_t& ncuts = plan.ncuts;      // room of all replays' cuts
  std::vector<int32_t>& ranges = plan.ranges;
  int64_t &maxfront = plan.maxfront, &maxsmall = plan.maxsmall, &maxv = plan.maxv;
  if (!plan_holds(plan, fv, f, n, nthreads)) {
    plan.made = false;
    alloc_or_stop("alloc mygsfct", [&] {
      tg.node_of.assign(static_cast<size_t>(n) + 1, 0);
      tg.full.assign(static_cast<size_t>(nnode) + 1, 1);
    });
#pragma omp parallel for schedule(static) num_threads(nthreads)
    for (int32_t d = 1; d <= nnode; ++d) {
      const int32_t g = f.inode(d), f0 = f.inode(d + 1);
      const int64_t v = fv.len(g);
      for (int32_t c = f0 + 1; c <= g; ++c) {
        tg.node_of[c] = d;
        if (fv.len(c) != (g - c) + v) tg.full[d] = 0;
      }
    }
    // Subtrees of small nodes go to single threads first; then one sweep
    // over all nodes in order takes the rest, the large nodes by the whole
    // team. For a subtree node the sweep only makes what touches the
    // columns beyond the subtree: its logged list moves and its update of
    // those columns, formed again from its finished block. So every column
    // gets its updates in the order of the serial factorisation, whoever
    // formed them.
    cut_factor_tree(fv, f, tg, nthreads, subs, order, sub_of);
    // the subtree nodes whose updates reach beyond their subtrees, in the
    // order of the nodes, and ranges of the columns for the tasks that make
    // those updates, about equal in the rows of the top columns they hold
    replays.clear();
    plan.row_out.clear();
    ranges.clear();
    stored = maxroom = ncuts = 0;
    if (!subs.empty()) {
      double total = 0;
      alloc_or_stop("alloc mygsfct", [&] {
        for (int32_t d = nnode; d >= 1; --d) {
          const int32_t g = f.inode(d), f0 = f.inode(d + 1);
          const int64_t v = fv.len(g);
          const int32_t sub = sub_of[static_cast<size_t>(d)];
          if (sub == 0) {
            for (int32_t c = f0 + 1; c <= g; ++c) total += 1.0 + static_cast<double>(fv.len(c));
            continue;
          }
          if (v == 0 || kind_of(g - f0, v) == node_kind::columns) continue;
          const int32_t* rl = fv.rows(g);
          const int32_t hi = subs[static_cast<size_t>(sub) - 1].hi;
          if (rl[v - 1] > hi) {
            const int64_t a_out = std::upper_bound(rl, rl + v, hi) - rl;
            replays.push_back({d, a_out, stored, rl, v, 0, 0});
            plan.row_out.push_back(rl[a_out]);
            const int64_t room = replay_at(v, a_out, v);
            stored += room;
            maxroom = std::max(maxroom, room);
          }
        }
        const int ntask = 16 * nthreads;
        ranges.push_back(1);
        double sum = 0;
        for (int32_t d = nnode; d >= 1; --d) {
          if (sub_of[static_cast<size_t>(d)] != 0) continue;
          for (int32_t c = f.inode(d + 1) + 1; c <= f.inode(d); ++c) {
            if (sum >= total * static_cast<double>(ranges.size()) / ntask && c > ranges.back())
              ranges.push_back(c);
            sum += 1.0 + static_cast<double>(fv.len(c));
          }
        }
        ranges.push_back(n + 1);
      });
      // room for the cuts of each replay: one for each task from that of its
      // first column to that of its last
      for (replay_t& rp : replays) {
        rp.cut = ncuts;
        ncuts += task_of(ranges, rp.rl[rp.v - 1]) - task_of(ranges, rp.rl[rp.a_out]) + 1;
      }
    }
    // room for the block column of any node (thread 0) or of any small node
    // (the others), and for one update strip of the nodes with dense kernels
    maxfront = maxsmall = maxv = 1;
    for (int32_t d = 1; d <= nnode; ++d) {
      const int32_t ns = f.inode(d) - f.inode(d + 1);
      const int64_t v = fv.len(f.inode(d));
      const node_kind k = kind_of(ns, v);
      const int64_t room = k == node_kind::team ? front::blocks_t::packed_size(ns, ns + v) : ns * (ns + v);
      maxfront = std::max(maxfront, room);
      if (k != node_kind::team) maxsmall = std::max(maxsmall, room);
      if (k != node_kind::columns) maxv = std::max(maxv, v);
    }
    // what the plan was made from
    alloc_or_stop("alloc mygsfct", [&] {
      plan.inode.assign(static_cast<size_t>(nnode) + 2, 0);
      plan.cp.assign(fv.cp, fv.cp + n + 1);
      plan.first_row.assign(static_cast<size_t>(nnode) + 1, 0);
      plan.last_row.assign(static_cast<size_t>(nnode) + 1, 0);
    });
    for (int32_t d = 1; d <= nnode + 1; ++d) plan.inode[static_cast<size_t>(d)] = f.inode(d);
    for (int32_t d = 1; d <= nnode; ++d) {
      plan.first_row[static_cast<size_t>(d)] = first_row_of(fv, f, d);
      plan.last_row[static_cast<size_t>(d)] = last_row_of(fv, f, d);
    }
    plan.n = n;
    plan.nnode = nnode;
    plan.nthreads = nthreads;
    plan.made = true;
  }
  // what a call sets: the subtrees' logs and outcomes, the replays' cuts
  for (subtree_t& st : subs) {
    st.log.clear();
    st.logged = 0;
    st.failed = st.info = 0;
    st.block.clear();
  }
  for (replay_t& rp : replays) rp.ncut = 0;
  const int32_t ntask = ranges.empty() ? 0 : static_cast<int32_t>(ranges.size()) - 1;
  // per replay, a bit for each task its update columns reach
  const int32_t words = (ntask + 63) / 64;
  std::vector<uint64_t>& task_bits = plan.task_bits;
  alloc_or_stop("alloc mygsfct",
                [&] { task_bits.assign(replays.size() * static_cast<size_t>(words), 0); });
  // the store of the replays' columns: runs of replays that fit are formed
  // and then pushed
  const int64_t store_room = std::max(maxroom, std::min(stored, jvgsfct_replay_store));
  auto end_of = [&](size_t q) { return q + 1 < replays.size() ? replays[q + 1].at : stored; };
  const int nlanes = subs.empty() ? 1 : nthreads;
  kept_work<factor_work_t>::lease lease(kept_factor_work);
  factor_work_t& kw = lease.work();
  std::vector<lane_t> lanes(static_cast<size_t>(nthreads));
  alloc_or_stop("alloc mygsfct", [&] {
    cl.alloc(n);
    kw.fit(nlanes, nthreads);
    if (store_room > 0) kw.store.take(static_cast<size_t>(store_room));
    if (ncuts > 0) kw.cuts.take(static_cast<size_t>(ncuts));
    for (int t = 0; t < nlanes; ++t) {
      kw.fronts[static_cast<size_t>(t)].take(static_cast<size_t>(t == 0 ? maxfront : maxsmall));
      kw.rowpos[static_cast<size_t>(t)].take(static_cast<size_t>(n) + 1);
      if (t > 0) kw.temps[static_cast<size_t>(t)].take(static_cast<size_t>(n) + 1);
    }
    for (int t = 0; t < nthreads; ++t) {
      kw.work[static_cast<size_t>(t)].take(static_cast<size_t>(maxv * front::sw));
      kw.rels[static_cast<size_t>(t)].take(static_cast<size_t>(maxv));
    }
  });
  for (int t = 0; t < nthreads; ++t) {
    lane_t& ln = lanes[static_cast<size_t>(t)];
    ln.w = kw.work[static_cast<size_t>(t)].data();
    ln.rel = kw.rels[static_cast<size_t>(t)].data();
    if (t >= nlanes) continue;
    ln.F = kw.fronts[static_cast<size_t>(t)].data();
    ln.rowpos = kw.rowpos[static_cast<size_t>(t)].data();
    ln.temp = t == 0 ? cl.temp.data() : kw.temps[static_cast<size_t>(t)].data();
  }
  const kept_array<double>& store = kw.store;
  replay_cut_t* const cuts = kw.cuts.data();
  double* const front0 = lanes[0].F;  // block column of the sweep and of the team
  const int32_t* const rowpos0 = lanes[0].rowpos;
  int32_t lastf = 0, lastg = 0;  // the node whose block the buffer holds at the end
  bool lastteam = false;         // held as column blocks
  front::blocks_t B;             // column blocks of a large node
  int32_t failed = 0;            // node whose diagonal block failed
  int info = 0;
  bool fault = false;            // broken pattern met inside the region
  bool nomem = false;            // a subtree's log or block found no memory
  const int32_t nsub = static_cast<int32_t>(subs.size());
  const putter_t direct{&cl};
  kept_work<team_pending_t>::lease pending_lease(kept_pending);
  team_pending_t& tpend = pending_lease.work();
#pragma omp parallel num_threads(nthreads)
  {
    const int tid = omp_get_thread_num();
    const bool master = tid == 0;
    lane_t& mine = lanes[static_cast<size_t>(tid)];
    if (tid < nlanes) {
      std::fill(mine.rowpos, mine.rowpos + n + 1, 0);
      if (tid > 0) std::fill(mine.temp, mine.temp + n + 1, 0.0);
    }
    // the subtrees, one thread each
#pragma omp for schedule(dynamic, 1)
    for (int32_t q = 0; q < nsub; ++q) {
      subtree_t& st = subs[static_cast<size_t>(order[static_cast<size_t>(q)])];
      putter_t put{&cl, st.hi, 0, &st.log};
      for (int32_t d = st.root + st.size - 1; d >= st.root; --d) {
        bool stop = false;
#pragma omp atomic read
        stop = fault;
        if (stop) break;
        const int32_t g = f.inode(d), f0 = f.inode(d + 1);
        put.d = d;
        try {
          const node_t nd = make_node(fv, f0, g);
          int i = 0;
          if (kind_of(nd.ns, nd.v) == node_kind::columns) {
            i = columns_node(fv, cl, mine.temp, put, d, f0, g);
            if (i != 0) gather_node(fv, mine, nd);
          } else {
            i = dense_node(fv, tg, cl, mine, put, nd, first_beyond(nd, st.hi), d);
          }
          if (i != 0) {
            st.failed = d;
            st.info = i;
            st.block.assign(mine.F, mine.F + nd.ns * nd.ld);
            break;
          }
        } catch (const std::logic_error&) {
#pragma omp atomic write
          fault = true;
        } catch (const std::bad_alloc&) {
#pragma omp atomic write
          nomem = true;
#pragma omp atomic write
          fault = true;
        }
      }
    }
    size_t rq = 0;  // first replay not yet made
    for (int32_t d = nnode; d >= 1; --d) {
      const int32_t g = f.inode(d), f0 = f.inode(d + 1);
      if (master && options.verbose && d % 50000 == 0)
        screen() << ff(" factorise at node", d, nnode) << '\n';
      const node_kind kind = kind_of(g - f0, fv.len(g));
      const int32_t sub = sub_of.empty() ? 0 : sub_of[static_cast<size_t>(d)];
      if (sub != 0) {
        subtree_t& st = subs[static_cast<size_t>(sub) - 1];
        if (st.failed == d) {
          if (master && failed == 0 && !fault) {
            info = st.info;
            failed = d;
            lastf = f0;
            lastg = g;
            lastteam = false;
            std::copy(st.block.begin(), st.block.end(), front0);
          }
          continue;
        }
        // a run of subtree nodes d, d-1, .. e+1, up to a top node or a
        // failed one: what they make beyond their subtrees, by the team
        int32_t e = d - 1;
        while (e >= 1 && sub_of[static_cast<size_t>(e)] != 0 &&
               subs[static_cast<size_t>(sub_of[static_cast<size_t>(e)]) - 1].failed != e)
          --e;
        while (rq < replays.size() && replays[rq].d > d) ++rq;
        size_t rq1 = rq;
        while (rq1 < replays.size() && replays[rq1].d > e) ++rq1;
        bool go = false;
        if (rq1 > rq) {
#pragma omp barrier
          go = failed == 0 && !fault;
#pragma omp barrier
        } else {
          // no replays: only the first thread's logged moves, and the team
          // goes on without waiting (many such runs among small crossed
          // effects, each two barriers)
          go = master && failed == 0 && !fault;
        }
        if (go) {
          // the logged moves, in the order of the nodes
#pragma omp master
          for (int32_t x = d; x > e; --x) {
            subtree_t& sx = subs[static_cast<size_t>(sub_of[static_cast<size_t>(x)]) - 1];
            for (; sx.logged < sx.log.size() && sx.log[sx.logged].d == x; ++sx.logged)
              cl.place(sx.log[sx.logged].k, sx.log[sx.logged].r);
          }
          // by runs that fit the store: each node's columns formed once,
          // then pushed by the tasks of the column ranges
          for (size_t b0 = rq; b0 < rq1;) {
            const int64_t base = replays[b0].at;
            size_t b1 = b0 + 1;
            while (b1 < rq1 && end_of(b1) - base <= store_room) ++b1;
#pragma omp for schedule(dynamic, 16)
            for (size_t q = b0; q < b1; ++q) {
              try {
                form_replay(fv, f, mine, replays[q], store.data() + (replays[q].at - base), ranges,
                            task_bits.data() + q * static_cast<size_t>(words), words, cuts);
              } catch (const std::logic_error&) {
#pragma omp atomic write
                fault = true;
              }
            }
#pragma omp for schedule(dynamic, 1)
            for (int32_t t = 0; t < ntask; ++t) {
              try {
                replay_range(fv, tg, mine, replays.data() + b0, b1 - b0,
                             task_bits.data() + b0 * static_cast<size_t>(words), words, cuts,
                             store.data(), base, t, ranges[static_cast<size_t>(t)],
                             ranges[static_cast<size_t>(t) + 1]);
              } catch (const std::logic_error&) {
#pragma omp atomic write
                fault = true;
              } catch (const std::bad_alloc&) {
#pragma omp atomic write
                nomem = true;
#pragma omp atomic write
                fault = true;
              }
            }
            b0 = b1;
          }
          rq = rq1;
        }
        d = e + 1;
        continue;
      }
      if (kind == node_kind::columns) {
        if (!master || failed != 0 || fault) continue;
        const int32_t i = columns_node(fv, cl, mine.temp, direct, d, f0, g);
        if (i != 0) {
          info = i;
          failed = d;
        }
        if (failed == d || (d == 1 && keep_last)) {
          // the node's block as a block column would hold it
          lastf = f0;
          lastg = g;
          lastteam = false;
          try {
            gather_node(fv, mine, make_node(fv, f0, g));
          } catch (const std::logic_error&) {
            fault = true;
          }
        }
        continue;
      }
      if (kind == node_kind::dense) {
        if (!master || failed != 0 || fault) continue;
        try {
          const node_t nd = make_node(fv, f0, g);
          lastf = f0;
          lastg = g;
          lastteam = false;
          const int i = dense_node(fv, tg, cl, mine, direct, nd, nd.v, d);
          if (i != 0) {
            info = i;
            failed = d;
          }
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
      std::vector<int32_t>& pend = lanes[0].pend;
#pragma omp single
      {
        lastf = f0;
        lastg = g;
        lastteam = true;
        B.packed(front0, nd.ns, nd.ld);
        mark_rows(nd, lanes[0].rowpos, true);
      }
      bool bad = false;
#pragma omp for schedule(static)
      for (int32_t c = f0 + 1; c <= g; ++c) {
        try {
          gather_column(fv, nd, rowpos0, col(c - f0 - 1), team_up(c - f0 - 1), c);
        } catch (const std::logic_error&) {
          bad = true;
        }
      }
      team_pending(fv, cl, tpend, pend, nd, rowpos0, col);
      if (tpend.nomem) {
#pragma omp atomic write
        nomem = true;
        bad = true;
      }
      if (tpend.broken) bad = true;
      if (bad) {
#pragma omp atomic write
        fault = true;
      }
#pragma omp barrier
      if (fault) continue;
      front::factor_team(B, info);
#pragma omp single
      {
        relink_pending(fv, cl, pend, nd, direct);
        if (d == jvgsfct_fail_node && info == 0) info = 1;
        if (info != 0) {
          failed = d;
          mark_rows(nd, lanes[0].rowpos, false);
        }
      }
      if (failed != 0) continue;
      const int64_t nstrip = (nd.v + front::sw - 1) / front::sw;
#pragma omp for schedule(static, 1)
      for (int64_t t = 0; t < nstrip; ++t) {
        const int64_t a0 = t * front::sw;
        const int64_t a1 = std::min<int64_t>(nd.v, a0 + front::sw);
        try {
          front::update_team(B, a0, a1, mine.w);
          scatter_range(fv, tg, nd.rl, nd.v, a0, a1, mine.w, nd.v - a0, mine.rel);
        } catch (const std::logic_error&) {
#pragma omp atomic write
          fault = true;
        }
      }
#pragma omp for schedule(static)
      for (int32_t c = f0 + 1; c <= g; ++c) write_column(fv, nd, rowpos0, col(c - f0 - 1), c);
#pragma omp single
      mark_rows(nd, lanes[0].rowpos, false);
    }
  }
  if (nomem) alloc_or_stop("alloc mygsfct", [] { throw std::bad_alloc(); });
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
      else keep_block(f, nd, [&](int32_t j) { return small_col(front0, nd, j); });
    });
  }
  if (failed != 0) {
    lapack_rank(info, 6, "GGSFCT", 6, "DPOTRF", true);
    return f.inode(failed + 1) + info;
  }
  if (options.verbose) time_line("End: factorisation of C");
  return 0;
}

int32_t jvgsfct_right_nodes(int32_t n) { return jvgsfct_right_nodes(n, sparse); }

}  // namespace tvn
