// Symbolic factorisation with compressed subscripts (George and Liu), the
// operation count of the numeric factorisation and the file of the
// structure, "symbfact.bin".
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <new>
#include <numeric>
#include <string>
#include <vector>

#include "common/errorlines.h"
#include "common/fformat.h"
#include "common/filenames.h"
#include "common/freefmt.h"
#include "common/messages.h"
#include "common/mmequations.h"
#include "common/options.h"
#include "common/parameters.h"
#include "common/orders.h"
#include "common/recfile.h"
#include "common/sparse.h"
#include "common/units.h"
#include "common/wholefile.h"
#include "ordering/ordering.h"
#include "ordering/recprobe.h"
#include "ordering/work.h"

namespace tvn {

using ordering_detail::alloc_named;
using ordering_detail::alloc_named_touched;

namespace {

// The subscripts of the factor in f.ixsub, position p at sub[p - 1]. The
// capacity is an estimate: the store grows (kept within the limit of the
// run) rather than stopping a run whose subscripts exceed it.
struct subscript_store {
  factor_t& f;
  int32_t* sub;
  int64_t capacity;
  explicit subscript_store(factor_t& g)
      : f(g), sub(g.ixsub.data()), capacity(std::min<int64_t>(g.maxsub, g.ixsub.size())) {}
  // room for positions up to need, the first keep of them carried over
  bool grow(int64_t need, int64_t keep) {
    const int64_t limit = parameters.maxzhz;
    if (need > limit) return false;
    const int64_t cap = std::min<int64_t>(limit, std::max<int64_t>(2 * capacity, need + f.nrows));
    Vec<int32_t> bigger;
    alloc_named(bigger, cap, "IXSUB");
    std::copy(sub, sub + keep, bigger.data());
    f.ixsub = std::move(bigger);
    sub = f.ixsub.data();
    capacity = cap;
    f.maxsub = cap;
    return true;
  }
  void ensure(int64_t need, int64_t keep) {
    if (need <= capacity || grow(need, keep)) return;
    errl(1, ff("Routine SSMBFCT: maxsub too small"));
    errl(2, ff(" nzend =", need, "  maxsub =", capacity));
    write_errlines(1, 2, true);
  }
};

// The loop over the columns in one thread (George and Liu): the rows of
// each column from the matrix and from the columns that modify it, linked
// in mrglnk; a column takes the subscripts of another where they hold its
// rows, else those at the tail of the block stored last, else a new block.
template <class P>
void columns_in_turn(int32_t n, const P* xadj, const int32_t* adjncy, const int32_t* perm, const int32_t* invp,
                     factor_t& f) {
  int64_t* xlnz = f.ixvec1.data();
  int64_t* xsub = f.ixvec2.data();
  subscript_store store(f);
  int64_t nzbeg = 1, nzend = 0;

  // work arrays indexed 1..n. The rows of the column being built are
  // collected in `rows` (seen[r] = k marks them) and sorted only when they
  // are stored or compared: most columns reuse the subscripts of another.
  std::vector<int32_t> mrglnk, marker, seen, rows;
  alloc_named(mrglnk, int64_t{n} + 1, "MRGLNK");
  alloc_named(marker, int64_t{n} + 1, "MARKER");
  alloc_named(seen, int64_t{n} + 1, "RCHLNK");
  rows.reserve(static_cast<size_t>(std::min(n, 1 << 16)));

  // the rows of each column from the matrix, gathered by the team in
  // position order: the loop below reads them in sequence
  std::vector<int64_t> aptr;
  std::vector<int32_t> after;
  ordering_detail::neighbours_by_position(n, xadj, adjncy, perm, invp, true, aptr, after);

  if (n >= 1) xlnz[0] = 1;
  for (int32_t k = 1; k <= n; ++k) {
    int32_t* sub = store.sub;
    int64_t knz = 0;
    const int32_t mrgk = mrglnk[k];
    bool mixed = false;
    marker[k] = mrgk != 0 ? marker[mrgk] : k;
    xsub[k - 1] = nzend;
    const int64_t istrt = aptr[static_cast<size_t>(k)];
    const int64_t istop = aptr[static_cast<size_t>(k) + 1];
    // a column without rows after it in the matrix still takes those of
    // the columns that modify it
    if (istrt < istop || mrgk != 0) {
      // the rows of column k below the diagonal from the matrix
      rows.clear();
      for (int64_t j = istrt; j < istop; ++j) {
        const int32_t r = after[static_cast<size_t>(j)];
        if (seen[r] == k) continue;
        seen[r] = k;
        rows.push_back(r);
        if (marker[r] != marker[k]) mixed = true;
      }
      knz = static_cast<int64_t>(rows.size());
      bool stored = false;
      if (!mixed && mrgk != 0 && mrglnk[mrgk] == 0) {
        // mass elimination: column k is column mrgk without its first row
        xsub[k - 1] = xsub[mrgk - 1] + 1;
        knz = xlnz[mrgk] - xlnz[mrgk - 1] - 1;
        stored = true;
      }
      if (!stored) {
        // merge the columns that modify column k
        int64_t lmax = 0;
        for (int32_t i = mrglnk[k]; i != 0; i = mrglnk[i]) {
          const int64_t inz = xlnz[i] - xlnz[i - 1] - 1;
          const int64_t jstrt = xsub[i - 1] + 1;
          const int64_t jstop = xsub[i - 1] + inz;
          if (inz > lmax) {
            lmax = inz;
            xsub[k - 1] = jstrt;
          }
          for (int64_t j = jstrt; j <= jstop; ++j) {
            const int32_t r = sub[j - 1];
            if (seen[r] == k) continue;
            seen[r] = k;
            rows.push_back(r);
          }
        }
        knz = static_cast<int64_t>(rows.size());
        stored = knz == lmax;
      }
      if (!stored) std::sort(rows.begin(), rows.end());
      if (!stored && nzbeg <= nzend) {
        // does the structure continue the tail of the last stored block?
        int32_t* blk = sub + (nzbeg - 1);
        int32_t* hit = std::lower_bound(blk, sub + nzend, rows[0]);
        if (hit != sub + nzend && *hit == rows[0]) {
          const int64_t q = nzbeg + (hit - blk);
          xsub[k - 1] = q;
          const int64_t tail = nzend - q + 1;
          const int64_t cmp = std::min<int64_t>(tail, knz);
          const bool equal = std::equal(rows.begin(), rows.begin() + cmp, sub + (q - 1));
          if (equal && knz <= tail) stored = true;            // a stretch of the block
          else if (equal) nzend = q - 1;                      // written over its tail
        }
      }
      if (!stored) {
        nzbeg = nzend + 1;
        nzend += knz;
        store.ensure(nzend, nzbeg - 1);
        sub = store.sub;
        std::copy(rows.begin(), rows.end(), sub + (nzbeg - 1));
        for (const int32_t r : rows) marker[r] = k;
        xsub[k - 1] = nzbeg;
        marker[k] = k;
      }
      if (knz > 1) {
        // column k modifies the column of its first subscript next
        const int32_t r0 = sub[xsub[k - 1] - 1];
        mrglnk[k] = mrglnk[r0];
        mrglnk[r0] = k;
      }
    }
    xlnz[k] = xlnz[k - 1] + knz;
  }
}

// ------------------------------------------------ the team's loop
//
// A column's rows are those of the matrix and of the columns that modify
// it, its children in the elimination tree. The columns of a subtree, a
// range first .. root of a postorder, are built from those of the subtree
// alone, and so the team builds disjoint subtrees side by side, each in a
// thread with subscripts of its own, in the loop's own steps; the columns
// outside every subtree (the top) are then built in turn, as the loop
// would build them, each subtree's subscripts put in place at its turn.
// That gives the loop's integers: what a column of the loop reads of the
// columns before it (the rows that the stored blocks took last, the block
// stored last, the free end of the store) is the subtree's own inside a
// subtree, but for its first leaf, whose first row is in the subtree and
// so in no block stored before, and for the rows after its root, which
// only the top reads, and which the subtree hands on. The tree is checked
// on the way: every column's first row is its parent (or beyond the
// tree at a root); a tree that fails is dropped, and the loop runs in one
// thread.

// Pieces of at most this share of the tree's entries per thread.
constexpr double piece_share = 1.0 / 32.0;
// Top rows whose rows of the matrix one task gathers.
constexpr int32_t top_chunk = 2048;

// A piece of the team's work: consecutive subtrees (first .. last, the
// roots in roots), the first of two nodes or more, that one thread builds.
struct piece_job {
  int32_t first = 0, last = 0;
  std::vector<int32_t> roots;
  int64_t work = 0;
  int thread = -1;
  int64_t off = 0;               // its subscripts from store[off] on (its position p at store[off + p - 1])
  int64_t nzbeg = 1, nzend = 0;  // its last block and its end, in its own positions
  int64_t at = 0;                // where its positions begin in f.ixsub (its position p at at + p)
  std::vector<int32_t> ext;      // rows after it that it stored: (row, last column storing it) pairs
};

// The rows of the matrix after the top rows of slots c * top_chunk on.
struct top_rows_t {
  std::vector<int64_t> ptr;
  std::vector<int32_t> rows;
};

// What the steps of a column read and write: the state of the loop over a
// range of columns. The team's subtrees and the top each have one.
struct loop_state {
  int32_t* mrglnk;
  int64_t* cnt;   // rows of column k at [k]
  int64_t* xsub;  // column k at [k - 1]
  const int32_t* parent;
  int32_t m;
  int32_t* sub = nullptr;  // position p at sub[p - 1]
  int64_t nzbeg = 1, nzend = 0;
  std::vector<int32_t> rows, arow;
  bool wrong = false;
};

// Column k: the steps of columns_in_turn on the state s of kind S, which
// gives its rows of the matrix (arows), its marks (seen, marker, mark),
// room for the subscripts (ensure) and whether it links (links).
template <class S>
inline void column_step(int32_t k, S& s) {
  std::vector<int32_t>& rows = s.rows;
  int64_t knz = 0;
  const int32_t mrgk = s.mrglnk[k];
  bool mixed = false;
  s.marker(k) = mrgk != 0 ? s.marker(mrgk) : k;
  int64_t& xk = s.xsub[k - 1];
  xk = s.nzend;
  int how = 0;  // the rows merged (0), of the one child (1), of the chain (2)
  int64_t na = 0;
  const int32_t* a = s.arows(k, na);
  // row r into the column's rows, once: whether it was new
  const auto take = [&](int32_t r) {
    int32_t& sr = s.seen(r);
    if (sr == k) return false;
    sr = k;
    rows.push_back(r);
    return true;
  };
  if (na > 0 || mrgk != 0) {
    rows.clear();
    const int32_t mk = s.marker(k);
    for (int64_t j = 0; j < na; ++j)
      if (take(a[j]) && s.marker(a[j]) != mk) mixed = true;
    knz = static_cast<int64_t>(rows.size());
    bool stored = false;
    if (!mixed && mrgk != 0 && s.mrglnk[mrgk] == 0) {
      xk = s.xsub[mrgk - 1] + 1;
      knz = s.cnt[mrgk] - 1;
      stored = true;
    }
    if (stored) {
      how = 1;
    } else if (s.chained(k, mrgk)) {
      knz = s.chain_merge(k, rows, xk, stored);
      how = 2;
    } else {
      int64_t lmax = 0;
      for (int32_t i = s.mrglnk[k]; i != 0; i = s.mrglnk[i]) {
        const int64_t inz = s.cnt[i] - 1;
        const int64_t jstrt = s.xsub[i - 1] + 1;
        if (inz > lmax) {
          lmax = inz;
          xk = jstrt;
        }
        const int32_t* c = s.sub + (jstrt - 1);
        for (int64_t j = 0; j < inz; ++j) take(c[j]);
      }
      knz = static_cast<int64_t>(rows.size());
      stored = knz == lmax;
    }
    if (!stored && how != 2) s.sort(rows);
    if (!stored && s.nzbeg <= s.nzend) {
      int32_t* blk = s.sub + (s.nzbeg - 1);
      int32_t* end = s.sub + s.nzend;
      int32_t* hit = std::lower_bound(blk, end, rows[0]);
      if (hit != end && *hit == rows[0]) {
        const int64_t q = s.nzbeg + (hit - blk);
        xk = q;
        const int64_t tail = s.nzend - q + 1;
        const int64_t cmp = std::min<int64_t>(tail, knz);
        const bool equal = std::equal(rows.begin(), rows.begin() + cmp, s.sub + (q - 1));
        if (equal && knz <= tail) stored = true;
        else if (equal) s.nzend = q - 1;
      }
    }
    if (!stored) {
      s.nzbeg = s.nzend + 1;
      s.nzend += knz;
      s.ensure();
      std::copy(rows.begin(), rows.end(), s.sub + (s.nzbeg - 1));
      for (const int32_t r : rows) s.mark(r, k);
      xk = s.nzbeg;
      s.marker(k) = k;
    }
  }
  s.cnt[k] = knz;
  const int32_t r0 = knz > 0 ? s.sub[xk - 1] : 0;
  s.chain_end(k, knz, xk, r0, how);
  // the tree's parent is the first row (a root of the tree has none in it)
  if (k <= s.m) {
    const int32_t p = s.parent[k];
    if (knz == 0 ? p != 0 : (p != 0 ? r0 != p : r0 <= s.m)) {
      s.wrong = true;
      return;
    }
  }
  if (knz > 1 && s.links(k)) {
    s.mrglnk[k] = s.mrglnk[r0];
    s.mrglnk[r0] = k;
  }
}

// The rows after position k of its node in the matrix, in the order of the
// structure, into v.
template <class P>
inline const int32_t* rows_after(int32_t k, const P* xadj, const int32_t* adjncy, const int32_t* perm,
                                 const int32_t* invp, std::vector<int32_t>& v, int64_t& na) {
  v.clear();
  const int32_t node = perm[k - 1];
  for (P j = xadj[node - 1]; j < xadj[node]; ++j) {
    const int32_t i = invp[adjncy[j - 1] - 1];
    if (i > k) v.push_back(i);
  }
  na = static_cast<int64_t>(v.size());
  return v.data();
}

// A piece's state: its own rows (first .. last) marked in the shared
// arrays, the rows after it (the top's) in the thread's, by their slot.
template <class P>
struct in_piece : loop_state {
  const P* xadj;
  const int32_t* adjncy;
  const int32_t* perm;
  const int32_t* invp;
  int32_t *gseen, *gmarker;
  const int32_t* slot;  // row -> slot of a top row, -1 for a row of a piece
  int32_t *xseen, *xmarker;
  std::vector<int32_t>* store;
  std::vector<int32_t>* touched;  // slots whose rows it stored
  int64_t off = 0;
  int32_t first = 0, last = 0;
  bool at_root = false;  // the column is a root of the piece's subtrees
  int32_t spare = 0;

  const int32_t* arows(int32_t k, int64_t& na) {
    // the matrix's rows of the columns ahead, fetched early: the nodes of
    // the positions lie scattered in the structure
    if (k + 16 <= last) __builtin_prefetch(xadj + (perm[k + 15] - 1));
    if (k + 8 <= last) __builtin_prefetch(adjncy + (xadj[perm[k + 7] - 1] - 1));
    return rows_after(k, xadj, adjncy, perm, invp, arow, na);
  }
  int32_t& seen(int32_t r) {
    if (r <= last) return gseen[r];
    const int32_t t = slot[r];
    return t < 0 ? bad() : xseen[t];
  }
  int32_t& marker(int32_t r) {
    if (r <= last) return gmarker[r];
    const int32_t t = slot[r];
    return t < 0 ? bad() : xmarker[t];
  }
  void mark(int32_t r, int32_t k) {
    if (r <= last) {
      gmarker[r] = k;
      return;
    }
    const int32_t t = slot[r];
    if (t < 0) {
      bad();
      return;
    }
    if (xmarker[t] < first || xmarker[t] > last) touched->push_back(t);
    xmarker[t] = k;
  }
  // a row in another piece: the tree is not the order's
  int32_t& bad() {
    wrong = true;
    return spare;
  }
  void ensure() {
    const size_t need = static_cast<size_t>(off + nzend);
    if (need > store->size()) {
      if (need > store->capacity()) store->reserve(std::max(need, 2 * store->capacity()));
      store->resize(need);
    }
    sub = store->data() + off;
  }
  bool links(int32_t) const { return !at_root; }  // a root links in turn
  // no chains (see in_top)
  static bool chained(int32_t, int32_t) { return false; }
  static int64_t chain_merge(int32_t, std::vector<int32_t>&, int64_t&, bool&) { return 0; }
  static void chain_end(int32_t, int64_t, int64_t, int32_t, int) {}
  static void sort(std::vector<int32_t>& v) { std::sort(v.begin(), v.end()); }
};

// The top's state: the shared arrays, the store of the factor and the rows
// of the matrix gathered by the team.
template <class P>
struct in_top : loop_state {
  int32_t n = 0;
  int32_t *gseen, *gmarker;
  const int32_t* slot;
  const std::vector<top_rows_t>* top;
  subscript_store* store;

  const int32_t* arows(int32_t k, int64_t& na) {
    const int32_t t = slot[k];
    const top_rows_t& c = (*top)[static_cast<size_t>(t / top_chunk)];
    const size_t i = static_cast<size_t>(t % top_chunk);
    na = c.ptr[i + 1] - c.ptr[i];
    return c.rows.data() + c.ptr[i];
  }
  int32_t& seen(int32_t r) { return gseen[r]; }
  int32_t& marker(int32_t r) { return gmarker[r]; }
  void mark(int32_t r, int32_t k) { gmarker[r] = k; }
  void ensure() {
    store->ensure(nzend, nzbeg - 1);
    sub = store->sub;
  }
  bool links(int32_t) const { return true; }

  // A chain: top columns each the parent of the one before, of many rows,
  // as the dense block at the end of the factor has them. The rows of the
  // chain's last column are flagged (chain[r] == id), so that the next
  // column, which holds them but its own, takes them without a merge: only
  // the rows of the matrix and of its other children are looked at, the
  // rows merged into the chain's in order when they are to be stored.
  std::vector<int32_t> chain, extra;
  int32_t id = 0, chain_col = 0;
  int64_t chain_rows = 0;

  bool chained(int32_t k, int32_t mrgk) const { return chain_col != 0 && chain_col == k - 1 && mrgk == k - 1; }
  // rows: those of the matrix, distinct; xk and stored as the merge sets
  // them; the rows, ascending, in rows when they are not stored
  int64_t chain_merge(int32_t k, std::vector<int32_t>& rows, int64_t& xk, bool& stored) {
    const int32_t c = k - 1;
    int64_t lmax = 0;
    for (int32_t i = mrglnk[k]; i != 0; i = mrglnk[i])
      if (cnt[i] - 1 > lmax) {
        lmax = cnt[i] - 1;
        xk = xsub[i - 1] + 1;
      }
    int32_t* f = chain.data();
    f[k] = 0;  // the first row of the chain's column
    extra.clear();
    for (const int32_t r : rows)
      if (f[r] != id) {
        f[r] = id;
        extra.push_back(r);
      }
    for (int32_t i = mrglnk[k]; i != 0; i = mrglnk[i]) {
      if (i == c) continue;
      const int32_t* q = sub + xsub[i - 1];
      for (int64_t j = 0; j < cnt[i] - 1; ++j) {
        const int32_t r = q[j];
        if (f[r] == id) continue;
        f[r] = id;
        extra.push_back(r);
      }
    }
    const int64_t knz = chain_rows - 1 + static_cast<int64_t>(extra.size());
    stored = knz == lmax;
    if (!stored) {
      std::sort(extra.begin(), extra.end());
      const int32_t* q = sub + xsub[c - 1];  // the chain's rows after k
      rows.resize(static_cast<size_t>(knz));
      std::merge(q, q + (cnt[c] - 1), extra.begin(), extra.end(), rows.begin());
    }
    return knz;
  }
  // after column k (its rows at xk, the first r0): the chain goes on, or
  // one begins at a column of many rows whose parent comes next
  void chain_end(int32_t k, int64_t knz, int64_t xk, int32_t r0, int how) {
    if (how == 2 || (how == 1 && chain_col != 0 && chain_col == k - 1 && mrglnk[k] == k - 1)) {
      if (how == 1) chain[static_cast<size_t>(k)] = 0;
      chain_col = k;
      chain_rows = knz;
      return;
    }
    chain_col = 0;
    if (knz < ordering_detail::symbolic_chain_rows || r0 != k + 1) return;
    if (chain.empty()) chain.assign(static_cast<size_t>(n) + 1, 0);
    ++id;
    const int32_t* q = sub + (xk - 1);
    for (int64_t j = 0; j < knz; ++j) chain[static_cast<size_t>(q[j])] = id;
    chain_col = k;
    chain_rows = knz;
  }
  static void sort(std::vector<int32_t>& v) { std::sort(v.begin(), v.end()); }
};

// The pieces of the tree that the team builds, ascending; slot[r] the slot
// of a row r of the top (-1 for a row of a piece), row_of the rows of the
// slots. False when the tree is not one of the leading positions, parents
// after their children, or has no piece.
template <class P>
bool cut_tree(int32_t n, const P* xadj, const int32_t* perm, const order_tree_t& t, int nthreads,
              std::vector<piece_job>& jobs, std::vector<int32_t>& slot, std::vector<int32_t>& row_of) {
  const int32_t m = t.m;
  if (m < 2 || m > n || t.parent.size() != static_cast<size_t>(m) + 1 ||
      t.count.size() != static_cast<size_t>(m) + 1)
    return false;
  // per node: its subtree's nodes, first position and work. The work of a
  // column: its entries in the matrix (by the team: the nodes lie scattered
  // in the structure) and the rows of its children but one, which it merges
  // (a column with one child mostly takes the child's rows as they are)
  std::vector<int32_t> size, first;
  std::vector<int64_t> work;
  alloc_named_touched(size, int64_t{m} + 1, "ETREE", 1);
  alloc_named_touched(first, int64_t{m} + 1, "ETREE");
  alloc_named_touched(work, int64_t{m} + 1, "ETREE");
  work[0] = 0;
#pragma omp parallel for schedule(static)
  for (int32_t k = 1; k <= m; ++k) {
    const int32_t node = perm[k - 1];
    work[static_cast<size_t>(k)] = 1 + static_cast<int64_t>(xadj[node] - xadj[node - 1]);
  }
  int64_t total = 0;
  for (int32_t k = 1; k <= m; ++k) {
    const size_t kk = static_cast<size_t>(k);
    if (first[kk] == 0) first[kk] = k;
    const int32_t p = t.parent[kk];
    if (p == 0) {
      total += work[kk];
      continue;
    }
    if (p <= k || p > m) return false;
    const size_t pp = static_cast<size_t>(p);
    size[pp] += size[kk];
    work[pp] += work[kk];
    if (first[pp] == 0) {
      first[pp] = first[kk];
    } else {
      work[pp] += t.count[kk];
      first[pp] = std::min(first[pp], first[kk]);
    }
  }
  const double share = piece_share * static_cast<double>(total) / nthreads;
  // from the roots down: a node in no subtree yet whose subtree is on
  // consecutive positions and of work within the share is the root of one
  // (of[k]: 1 in a subtree, 0 in the top; read over size, each node's own
  // size read before it is set)
  std::vector<int32_t>& of = size;
  std::vector<int32_t> roots;
  for (int32_t k = m; k >= 1; --k) {
    const size_t kk = static_cast<size_t>(k);
    const int32_t p = t.parent[kk];
    if (p != 0 && of[static_cast<size_t>(p)] > 0) {
      of[kk] = 1;
      continue;
    }
    const int32_t sz = size[kk];
    const bool whole = static_cast<double>(work[kk]) <= share && k - first[kk] + 1 == sz;
    of[kk] = whole ? 1 : 0;
    if (whole) roots.push_back(k);
  }
  // consecutive subtrees into pieces within the share, each begun by a
  // subtree of two nodes or more (a lone node goes to the top)
  jobs.clear();
  for (size_t x = roots.size(); x-- > 0;) {
    const int32_t r = roots[x];
    const int32_t f0 = first[static_cast<size_t>(r)];
    const int64_t w = work[static_cast<size_t>(r)];
    if (!jobs.empty() && jobs.back().last + 1 == f0 && static_cast<double>(jobs.back().work + w) <= share) {
      piece_job& j = jobs.back();
      j.last = r;
      j.work += w;
      j.roots.push_back(r);
    } else if (r > f0) {
      piece_job j;
      j.first = f0;
      j.last = r;
      j.work = w;
      j.roots.push_back(r);
      jobs.push_back(std::move(j));
    } else {
      of[static_cast<size_t>(r)] = 0;
    }
  }
  alloc_named_touched(slot, int64_t{n} + 1, "ETREE", -1);
  row_of.clear();
  for (int32_t k = 1; k <= n; ++k) {
    if (k <= m && of[static_cast<size_t>(k)] != 0) continue;
    slot[static_cast<size_t>(k)] = static_cast<int32_t>(row_of.size());
    row_of.push_back(k);
  }
  return !jobs.empty();
}

// The loop with the team over the pieces of the tree; false (the structure
// not set) when the tree does not belong to the order.
template <class P>
bool columns_by_team(int32_t n, const P* xadj, const int32_t* adjncy, const int32_t* perm, const int32_t* invp,
                     const order_tree_t& tree, factor_t& f) {
  const int nthreads = std::max(1, omp_get_max_threads());
  std::vector<piece_job> jobs;
  std::vector<int32_t> slot, row_of;
  if (!cut_tree(n, xadj, perm, tree, nthreads, jobs, slot, row_of)) return false;
  const size_t ntop = row_of.size();
  int64_t* cnt = f.ixvec1.data();
  int64_t* xsub = f.ixvec2.data();
  std::vector<int32_t> mrglnk, marker, seen;
  alloc_named_touched(mrglnk, int64_t{n} + 1, "MRGLNK");
  alloc_named_touched(marker, int64_t{n} + 1, "MARKER");
  alloc_named_touched(seen, int64_t{n} + 1, "RCHLNK");
  const auto base = [&](loop_state& s) {
    s.mrglnk = mrglnk.data();
    s.cnt = cnt;
    s.xsub = xsub;
    s.parent = tree.parent.data();
    s.m = tree.m;
  };
  // the tasks: the rows of the matrix of the top's rows by chunks (the
  // top's rows are few, but some have many), then the pieces, the largest
  // first
  std::vector<int32_t> order(jobs.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
    return jobs[static_cast<size_t>(a)].work > jobs[static_cast<size_t>(b)].work;
  });
  std::vector<top_rows_t> top((ntop + top_chunk - 1) / top_chunk);
  const size_t ntasks = order.size() + top.size();
  std::vector<std::vector<int32_t>> stores(static_cast<size_t>(nthreads));
  std::atomic<bool> wrong{false}, short_of_memory{false};
#pragma omp parallel num_threads(nthreads)
  {
    const int me = omp_get_thread_num();
    std::vector<int32_t> xseen, xmarker, touched;
    in_piece<P> s;
    base(s);
    s.xadj = xadj;
    s.adjncy = adjncy;
    s.perm = perm;
    s.invp = invp;
    s.gseen = seen.data();
    s.gmarker = marker.data();
    s.slot = slot.data();
    s.store = &stores[static_cast<size_t>(me)];
    s.touched = &touched;
    try {
      xseen.assign(ntop, 0);
      xmarker.assign(ntop, 0);
    } catch (const std::bad_alloc&) {
      short_of_memory = true;
    }
    s.xseen = xseen.data();
    s.xmarker = xmarker.data();
#pragma omp for schedule(dynamic, 1)
    for (size_t x = 0; x < ntasks; ++x) {
      if (wrong.load(std::memory_order_relaxed) || short_of_memory.load(std::memory_order_relaxed)) continue;
      try {
        if (x < top.size()) {
          const size_t c = x;
          top_rows_t& tr = top[c];
          const size_t t0 = c * top_chunk, t1 = std::min(ntop, t0 + top_chunk);
          tr.ptr.assign(t1 - t0 + 1, 0);
          for (size_t t = t0; t < t1; ++t) {
            const int32_t k = row_of[t];
            const int32_t node = perm[k - 1];
            for (P j = xadj[node - 1]; j < xadj[node]; ++j) {
              const int32_t i = invp[adjncy[j - 1] - 1];
              if (i > k) tr.rows.push_back(i);
            }
            tr.ptr[t - t0 + 1] = static_cast<int64_t>(tr.rows.size());
          }
          continue;
        }
        piece_job& j = jobs[static_cast<size_t>(order[x - top.size()])];
        j.thread = me;
        j.off = static_cast<int64_t>(s.store->size());
        s.off = j.off;
        s.first = j.first;
        s.last = j.last;
        s.nzbeg = 1;
        s.nzend = 0;
        s.sub = s.store->data() + s.off;
        touched.clear();
        size_t ri = 0;
        for (int32_t k = j.first; k <= j.last && !s.wrong; ++k) {
          s.at_root = k == j.roots[ri];
          column_step(k, s);
          if (s.at_root) ++ri;
        }
        if (s.wrong) {
          wrong = true;
          continue;
        }
        s.store->resize(static_cast<size_t>(j.off + s.nzend));
        j.nzbeg = s.nzbeg;
        j.nzend = s.nzend;
        j.ext.reserve(2 * touched.size());
        for (const int32_t t : touched) {
          j.ext.push_back(row_of[static_cast<size_t>(t)]);
          j.ext.push_back(xmarker[static_cast<size_t>(t)]);
        }
      } catch (const std::bad_alloc&) {
        short_of_memory = true;
      }
    }
  }
  if (short_of_memory.load()) alloc_failure("symbolic factorisation", -1);
  if (wrong.load()) return false;

  // the top in turn, each piece put in place at its turn: at the end of the
  // subscripts so far, its roots' rows and its last block copied, its roots
  // linked, the rows after it that it stored marked
  subscript_store store(f);
  in_top<P> s;
  base(s);
  s.gseen = seen.data();
  s.gmarker = marker.data();
  s.slot = slot.data();
  s.top = &top;
  s.n = n;
  s.store = &store;
  s.sub = store.sub;
  size_t next = 0;
  for (int32_t k = 1; k <= n;) {
    if (next == jobs.size() || jobs[next].first != k) {
      column_step(k, s);
      if (s.wrong) return false;
      ++k;
      continue;
    }
    piece_job& j = jobs[next++];
    const int64_t g = s.nzend;
    j.at = g;
    store.ensure(g + j.nzend, g);
    s.sub = store.sub;
    const int32_t* own = stores[static_cast<size_t>(j.thread)].data() + j.off;
    for (const int32_t r : j.roots) {
      const int64_t lr = cnt[r], xr = xsub[r - 1];
      if (lr > 0) std::copy(own + (xr - 1), own + (xr - 1 + lr), s.sub + (g + xr - 1));
      xsub[r - 1] = g + xr;
    }
    if (j.nzbeg <= j.nzend) {
      std::copy(own + (j.nzbeg - 1), own + j.nzend, s.sub + (g + j.nzbeg - 1));
      s.nzbeg = g + j.nzbeg;
      s.nzend = g + j.nzend;
    }
    for (size_t e = 0; e < j.ext.size(); e += 2) marker[static_cast<size_t>(j.ext[e])] = j.ext[e + 1];
    for (const int32_t r : j.roots) {
      if (cnt[r] <= 1) continue;
      const int32_t r0 = s.sub[xsub[r - 1] - 1];
      mrglnk[static_cast<size_t>(r)] = mrglnk[static_cast<size_t>(r0)];
      mrglnk[static_cast<size_t>(r0)] = r;
    }
    k = j.last + 1;
  }
  // the pieces' subscripts in place, the pointers of their columns with
  // them (but the roots'); the counts summed to pointers
  int32_t* sub = store.sub;
#pragma omp parallel for schedule(dynamic, 1) num_threads(nthreads)
  for (size_t x = 0; x < order.size(); ++x) {
    const piece_job& j = jobs[static_cast<size_t>(order[x])];
    const int32_t* own = stores[static_cast<size_t>(j.thread)].data() + j.off;
    std::copy(own, own + j.nzend, sub + j.at);
    size_t ri = 0;
    for (int32_t k = j.first; k <= j.last; ++k) {
      if (k == j.roots[ri]) {
        ++ri;
        continue;
      }
      xsub[k - 1] += j.at;
    }
  }
  cnt[0] = 1;
  for (int32_t k = 1; k <= n; ++k) cnt[k] += cnt[k - 1];
  return true;
}

}  // namespace

template <class P>
void ssmbfct(int32_t n, const Vec<P>& xadjv, const Vec<int32_t>& adjv, const Vec<int32_t>& permv,
             const Vec<int32_t>& invpv, factor_t& f, int32_t& status, const order_tree_t* tree) {
  status = 0;
  if (f.ixvec1.size() != n + 1) alloc_named(f.ixvec1, n + 1, "all ixvec1");
  if (f.ixvec2.size() != n + 1) alloc_named(f.ixvec2, n + 1, "all ixvec2");
  f.nrows = n;
  // 1-based views of the arguments (element k at [k - 1])
  const P* xadj = xadjv.data();
  const int32_t* adjncy = adjv.data();
  const int32_t* perm = permv.data();
  const int32_t* invp = invpv.data();
  const bool team = tree != nullptr && n >= ordering_detail::symbolic_team_rows;
  if (team && columns_by_team(n, xadj, adjncy, perm, invp, *tree, f))
    ++ordering_detail::team_symbolic_builds;
  else
    columns_in_turn(n, xadj, adjncy, perm, invp, f);
  int64_t* xlnz = f.ixvec1.data();
  int64_t* xsub = f.ixvec2.data();
  if (n >= 1) {
    xsub[n] = xsub[n - 1];
    f.maxlnz = xlnz[n - 1] - 1;
    f.maxsub = xsub[n - 1];
  } else {
    f.maxlnz = 0;
    f.maxsub = 0;
  }
  // the partition belongs to the structure: a new structure, a new partition
  supernode_partition(f, n);
}

template void ssmbfct(int32_t, const Vec<int32_t>&, const Vec<int32_t>&, const Vec<int32_t>&,
                      const Vec<int32_t>&, factor_t&, int32_t&, const order_tree_t*);
template void ssmbfct(int32_t, const Vec<int64_t>&, const Vec<int32_t>&, const Vec<int32_t>&,
                      const Vec<int32_t>&, factor_t&, int32_t&, const order_tree_t*);

double factor_opcount(const factor_t& f, int32_t n) {
  double count = 0.0;
  for (int32_t j = 1; j <= n; ++j) {
    const double c = static_cast<double>(f.ixvec1(j + 1) - f.ixvec1(j));
    count += c * (c + 3.0) / 2.0;
  }
  return count;
}

void after_symbfact(bool retry, int32_t n, double prevcount, double& newcount, int32_t status) {
  const factor_t& f = sparse;
  errl(1, fformat("(1x,a,t52,'=',(t53,5i13))", {"End of \"SMBFCT\": maxsub", f.maxsub, n}));
  errl(2, fformat("(1x,a,t52,'=',(t53,5i13))", {"                 maxlnz", f.maxlnz}));
  if (!options.terse) write_errlines(1, 2, false);
  newcount = factor_opcount(f, n);
  screen() << fformat("(1x,a,t52,'=',3g13.6)", {"                 nnops", newcount, prevcount})
           << '\n';
  if (newcount > 1e9 && (options.verbose || (orders.order_type == -3 && !retry)))
    screen() << fformat("(1x,2a,i4,a)", {"***** NB : Factorisation  of the MMM ", "requires ",
                                         static_cast<int64_t>(std::llround(newcount / 1e9)),
                                         " billion operations !"})
             << '\n';
  std::string line;
  const int32_t t = orders.order_type;
  const auto& mo = orders.metis_opts;
  if (t == 1 || t == 2)
    line = fformat("(a,t23,i14,f20.0,f8.2)", {t == 1 ? "MMD" : "AMD", f.maxlnz, newcount,
                                              1e-9 * newcount});
  else if (t == 3 || t == -3)
    line = fformat("(a,i4,i6,2i3,t23,i14,f20.0,f8.2)",
                   {"Metis", mo(8), mo(7), mo(2), mo(4), f.maxlnz, newcount, 1e-9 * newcount});
  if (!line.empty()) append_text_file("OperationCounts", line + '\n');
}

// ------------------------------------------------------------ symbfact.bin

namespace {

constexpr int32_t chunk = 100000;

bool fits32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

// A vector of pointers as 32-bit integers when every value fits, else 64-bit.
void put_pointers(RecWriter& w, const Vec<int64_t>& v) {
  if (std::all_of(v.begin(), v.end(), fits32)) {
    std::vector<int32_t> s(v.begin(), v.end());
    w.put(s);
  } else {
    w.put(v.vec());
  }
}

// Reads a record of m pointers in either width; false when it has another length.
bool get_pointers(RecReader& r, Vec<int64_t>& v, int64_t m) {
  if (!r.next()) return false;
  if (r.left() == static_cast<size_t>(m) * 4) {
    for (int64_t k = 1; k <= m; ++k) v(k) = r.get<int32_t>();
    return true;
  }
  if (r.left() == static_cast<size_t>(m) * 8) {
    r.get(v.data(), static_cast<size_t>(m));
    return true;
  }
  return false;
}

bool get_ints(RecReader& r, int32_t* dst, int64_t m) {
  if (!r.next() || r.left() != static_cast<size_t>(m) * 4) return false;
  r.get(dst, static_cast<size_t>(m));
  return true;
}

// Positions and subscripts in range, pointers rising: what the kernels
// need to address the storage safely.
bool structure_whole(const Vec<int64_t>& x1, const Vec<int64_t>& x2, const Vec<int32_t>& sub,
                     int32_t n, int64_t maxlnz, int64_t maxsub) {
  if (n < 1) return maxlnz == 0 && maxsub == 0;
  if (x1(1) != 1 || x1(n) - 1 != maxlnz || x1(n + 1) != x1(n) || x2(n + 1) != x2(n) ||
      x2(n) != maxsub)
    return false;
  for (int32_t j = 1; j <= n; ++j) {
    const int64_t c = x1(j + 1) - x1(j);
    if (c < 0 || c > n - j) return false;
    if (c > 0 && (x2(j) < 1 || x2(j) + c - 1 > maxsub)) return false;
    int32_t last = j;
    for (int64_t p = 0; p < c; ++p) {
      const int32_t r = sub(x2(j) + p);
      if (r <= last || r > n) return false;
      last = r;
    }
  }
  return true;
}

}  // namespace

void write_symfac(const std::string& path, int32_t neqns, const factor_t& f, const orders_t& o) {
  const int32_t n = f.nrows;
  RecWriter w(path);
  if (fits32(f.maxlnz) && fits32(f.maxsub))
    w.put(neqns, n, static_cast<int32_t>(f.maxlnz), static_cast<int32_t>(f.maxsub), chunk);
  else
    w.put(neqns, n, f.maxlnz, f.maxsub, chunk);
  w.put(o.ieqnew.vec());
  w.put(o.ieqold.vec());
  w.put(o.ivperm.vec());
  put_pointers(w, f.ixvec1);
  put_pointers(w, f.ixvec2);
  for (int64_t p = 0; p < f.maxsub; p += chunk) {
    const int64_t m = std::min<int64_t>(chunk, f.maxsub - p);
    w.put(std::span<const int32_t>(f.ixsub.data() + p, static_cast<size_t>(m)));
  }
  // the problem the structure was made for
  w.put(static_cast<int64_t>(o.fingerprint));
  w.close();
}

bool read_symfac(const std::string& path, int32_t neqns, int32_t nrows, factor_t& f,
                 orders_t& o) {
  if (!std::filesystem::exists(path) || !ordering_detail::records_intact(path)) return false;
  RecReader r(path);
  if (!r.next()) return false;
  int64_t maxlnz = 0, maxsub = 0;
  int32_t fneqns = 0, n = 0, ch = 0;
  if (r.left() == 20) {
    fneqns = r.get<int32_t>();
    n = r.get<int32_t>();
    maxlnz = r.get<int32_t>();
    maxsub = r.get<int32_t>();
    ch = r.get<int32_t>();
  } else if (r.left() == 28) {
    fneqns = r.get<int32_t>();
    n = r.get<int32_t>();
    maxlnz = r.get<int64_t>();
    maxsub = r.get<int64_t>();
    ch = r.get<int32_t>();
  } else {
    return false;
  }
  if (fneqns != neqns || n != nrows || ch <= 0 || maxlnz < 0 || maxsub < 0) return false;
  if (!get_ints(r, o.ieqnew.data(), o.ieqnew.size()) ||
      !get_ints(r, o.ieqold.data(), o.ieqold.size()) ||
      !get_ints(r, o.ivperm.data(), o.ivperm.size()))
    return false;
  // the structure is read aside and taken only when whole
  Vec<int64_t> x1, x2;
  Vec<int32_t> sub;
  alloc_named(x1, int64_t{n} + 1, "all ixvec1 symb");
  alloc_named(x2, int64_t{n} + 1, "all ixvec2 symb");
  if (!get_pointers(r, x1, int64_t{n} + 1) || !get_pointers(r, x2, int64_t{n} + 1)) return false;
  alloc_named(sub, maxsub, "IXSUB2");
  for (int64_t p = 0; p < maxsub; p += ch) {
    const int64_t m = std::min<int64_t>(ch, maxsub - p);
    if (!get_ints(r, sub.data() + p, m)) return false;
  }
  if (!structure_whole(x1, x2, sub, n, maxlnz, maxsub)) return false;
  if (!r.next() || r.left() != 8 || static_cast<uint64_t>(r.get<int64_t>()) != o.fingerprint) return false;
  f.ixvec1 = std::move(x1);
  f.ixvec2 = std::move(x2);
  f.ixsub = std::move(sub);
  f.maxlnz = maxlnz;
  f.maxsub = maxsub;
  f.nrows = n;
  supernode_partition(f, n);
  return true;
}

bool save_symfac(int32_t nrows) {
  factor_t& f = sparse;
  write_symfac(filenames.symfacfile, mmequations.neqns, f, orders);
  // the structure stays as a read of the file leaves it: the subscripts in
  // an array of their count, allocations reported under the reader's names
  const int32_t n = f.nrows;
  if (n != nrows || f.ixvec1.size() != int64_t{n} + 1 || f.ixvec2.size() != int64_t{n} + 1 ||
      f.ixsub.size() < f.maxsub) {
    f.ixsub.clear();
    bool back = false;
    read_symfac(nrows, false, back);
    return back;
  }
  ordering_detail::alloc_done("all ixvec1 symb", int64_t{n} + 1);
  ordering_detail::alloc_done("all ixvec2 symb", int64_t{n} + 1);
  if (f.ixsub.size() != f.maxsub) {
    Vec<int32_t> sub;
    alloc_named(sub, f.maxsub, "IXSUB2");
    std::copy(f.ixsub.data(), f.ixsub.data() + f.maxsub, sub.data());
    f.ixsub = std::move(sub);
  } else {
    ordering_detail::alloc_done("IXSUB2", f.maxsub);
  }
  return true;
}

void read_symfac(int32_t nrows, bool print, bool& done) {
  done = read_symfac(filenames.symfacfile, mmequations.neqns, nrows, sparse, orders);
  if (done && print)
    screen() << fformat("(1x,2a)", {"Read previous symbolic factorisation ", " info successfully "})
             << '\n';
}

}  // namespace tvn
