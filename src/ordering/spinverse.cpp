// The sparse inverse within the pattern of the Cholesky factor (Takahashi
// relations): by supernodes with dense block kernels, or column by column;
// and the supernode partition of the factor's columns.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <omp.h>

#include "common/errorlines.h"
#include "common/extlibs.h"
#include "common/fformat.h"
#include "common/freefmt.h"
#include "common/keptwork.h"
#include "common/likelihoods.h"
#include "common/messages.h"
#include "common/options.h"
#include "common/sparse.h"
#include "common/times.h"
#include "common/units.h"
#include "ordering/ordering.h"
#include "ordering/work.h"

namespace tvn {

using ordering_detail::alloc_named;

void supernode_partition(factor_t& f, int32_t n) {
  // every routine that sets a pattern ends here: what was scattered into
  // the pattern before no longer holds
  f.plans.clear();
  static int64_t patterns = 0;
  f.pattern_id = ++patterns;
  alloc_named(f.inode, int64_t{n} + 1, "INODE");
  f.nnode = 0;
  if (n < 1) return;
  // run[j]: how many of the rows j+1, j+2, ... open the (ascending)
  // subscripts of column j, by the team. Column j joins the supernode ending
  // at column g when its rows up to g are all of j+1 .. g. The subscripts
  // ascend from j+1 on, so row i opens them in turn (s[i] == j+1+i) only
  // when every row before it does: the run found by halving, not row by
  // row (the columns of a wide supernode have runs of thousands).
  std::vector<int32_t> run;
  alloc_named(run, int64_t{n} + 1, "node runs");
  const int64_t* x1 = f.ixvec1.data();  // 1-based: column j at [j - 1]
  const int64_t* x2 = f.ixvec2.data();
  const int32_t* sub = f.ixsub.data();
#pragma omp parallel for schedule(dynamic, 2048) if (n >= 8192)
  for (int32_t j = 1; j < n; ++j) {
    const int64_t p0 = x1[j - 1], p1 = x1[j];
    const int32_t* s = sub + (x2[j - 1] - 1);  // the subscripts from p0 on
    int64_t lo = 0, hi = p1 - p0;              // s[i] == j+1+i for i < lo, not at hi
    while (lo < hi) {
      const int64_t mid = lo + (hi - lo) / 2;
      if (s[mid] == j + 1 + mid) lo = mid + 1;
      else hi = mid;
    }
    run[static_cast<size_t>(j)] = static_cast<int32_t>(lo);
  }
  int32_t g = n, closed = 0;
  for (int32_t j = n - 1; j >= 1; --j) {
    if (run[static_cast<size_t>(j)] < g - j) {
      f.inode(++closed) = g;
      g = j;
    }
  }
  f.nnode = closed + 1;
  f.inode(f.nnode) = g;
}

void count_nodes(factor_t& f, int32_t n) {
  supernode_partition(f, n);
  std::vector<int32_t> nnn;
  alloc_named(nnn, int64_t{n} + 1, "nnn");
  int32_t largest = 0;
  for (int32_t k = 1; k <= f.nnode; ++k) {
    const int32_t s = f.inode(k) - f.inode(k + 1);
    ++nnn[static_cast<size_t>(s)];
    largest = std::max(largest, s);
  }
  if (options.verbose)
    for (int32_t s = 1; s <= n; ++s)
      if (nnn[static_cast<size_t>(s)] > 0)
        screen() << fformat("(1x,a,i10,a,i10)", {"node size =", s, " n = ", nnn[static_cast<size_t>(s)]})
                 << '\n';
  errl(1, fformat("(1x,a,t52,'=',i13)", {"\"Super-nodes\" :  No. of nodes", f.nnode}));
  errl(2, fformat("(1x,a,t52,'=',i13)", {"                 Max. size ", largest}));
  write_errlines(1, 2, false);
}

namespace {

// Column j of the factor: positions p0..p1-1 of xspars, row of position p
// at ixsub(p + shift).
struct column {
  int64_t p0, p1, shift;
};
inline column col(const factor_t& f, int32_t j) {
  return {f.ixvec1(j), f.ixvec1(j + 1), f.ixvec2(j) - f.ixvec1(j)};
}

void begin_inverse(bool timed) {
  if (timed) {
    tvntimes(2, log_unit, 17, "Begin: Takaha-inv");
  } else {
    tvntimes(0, log_unit, 0, "");
  }
}

// The end of an inverse of f: when f is the storage of the analysis, the
// factor held there is gone, and the mark says that the storage holds the
// inverse, so that the next evaluation factorises again.
void end_inverse(const factor_t& f) {
  if (options.print_times || options.verbose) tvntimes(2, log_unit, 15, "End: Takaha-inv");
  if (&f == static_cast<const factor_t*>(&sparse) && likelihoods.current.allocated())
    likelihoods.current.fill(likelihoods_t::inverse_mark);
}

// Solutions of the equations from the factor of the matrix augmented by the
// right-hand side as its last row n: L'x = L^-1 r, column by column from the
// last. With unit = true the factor is held as U with L(r,j) = U(r,j) d(j).
void back_solve(const factor_t& f, int32_t n, bool unit, Vec<double>& x) {
  for (int32_t j = 1; j < n && j <= x.size(); ++j) x(j) = 0.0;
  for (int32_t j = n - 1; j >= 1; --j) {
    const column c = col(f, j);
    double t = 0.0, s = 0.0;
    for (int64_t p = c.p0; p < c.p1; ++p) {
      const int32_t r = f.ixsub(p + c.shift);
      if (r == n) t = f.xspars(p);
      else s += f.xspars(p) * x(r);
    }
    x(j) = unit ? t - s : (t - s) / f.dia(j);
  }
}

// Scratch of the supernodal inverse, apart from the factorisation's blocks
// (sparse.ttt2, sparse.fff2), so that the inverse never competes for the
// buffers the factorisation holds. Blocks of doubles left unset: every node
// writes what it reads of them first, so that no thread zeroes the root's
// blocks alone, and they are kept from call to call.
using block_buf = kept_array<double>;

// A pair of a wave's sweep: row b of node `node` of the wave (its column
// `row` of the inverse).
struct sweep_pair {
  int32_t row, node, b;
};

struct node_work {
  block_buf t11, s21, f21, z22;
  block_buf panel, tmp;  // the team's column buffers of L11, its tiles of W'W
  block_buf column;  // (n+1): a column of the inverse by row, at the rows beyond its supernode
  std::vector<int32_t> rows;  // the rows below the block, ascending (room for n)
  std::vector<int64_t> places;  // places of two columns' pairs in the factor (room for 2 n)
  std::vector<sweep_pair> sweep, sorted;  // the rows of the thread's nodes in a wave, in node order, by row
  std::vector<int32_t> row_count;  // pairs by row, counted out
  const std::vector<int32_t>* node_end = nullptr;  // (n+1): last column of the supernode of each column
};

// The scratch of every thread, kept from one inverse to the next (the
// inverse of each iterate has the same blocks) up to 512 MB, and the blocks
// of the nodes of a wave. The bound holds the blocks of a root of several
// thousand columns (about 340 MB for 5,600 columns): given back, they are
// fresh pages at every call, whose mapping and zeroing by the system is
// most of the time of the root's gathering.
struct inverse_work_t {
  std::vector<node_work> ws;
  std::vector<int32_t> wave_rows;
  block_buf wave_blocks;
  size_t bytes() const {
    size_t b = sizeof(int32_t) * wave_rows.size() + wave_blocks.bytes();
    for (const node_work& w : ws)
      b += w.t11.bytes() + w.s21.bytes() + w.f21.bytes() + w.z22.bytes() + w.panel.bytes() + w.tmp.bytes() +
           w.column.bytes() + sizeof(int32_t) * w.rows.size() + sizeof(int64_t) * w.places.size() +
           sizeof(sweep_pair) * (w.sweep.size() + w.sorted.size()) + sizeof(int32_t) * w.row_count.size();
    return b;
  }
};
kept_work<inverse_work_t> kept_inverse_work(size_t{512} << 20);

template <class T>
void grow(std::vector<T>& v, size_t n, const char* name) {
  if (v.size() >= n) return;
  try {
    v.resize(n);
  } catch (const std::bad_alloc&) {
    ordering_detail::alloc_failed(name, static_cast<int64_t>(n));
  } catch (const std::length_error&) {
    ordering_detail::alloc_failed(name, static_cast<int64_t>(n));
  }
}

void grow(block_buf& v, size_t n, const char* name) {
  if (!v.try_take(n)) ordering_detail::alloc_failed(name, static_cast<int64_t>(n));
}

// As grow, but false when the memory is not there.
bool try_grow(block_buf& v, size_t n) { return v.try_take(n); }

// The places in column rb = rows[b - 1] of the factor of the rows
// rows[b..ni-1] below it, into at[0 .. ni-b-1]. Every such pair is a
// position of the pattern (the rows of a column form a clique of the
// factor), so each is looked up, not searched for: the rows of column rb
// up to the end of its supernode come in order at known places, the others
// are found by galloping forward through the column. The values at the
// places, and the pointers of the next column, are fetched ahead of use.
inline void locate_pairs(const factor_t& f, const int32_t* rows, int32_t ni, const std::vector<int32_t>& node_end,
                         int32_t b, int64_t* at) {
  const int32_t rb = rows[b - 1];
  if (b < ni) {
    const int32_t rn = rows[b];
    __builtin_prefetch(&f.ixvec1(rn));
    __builtin_prefetch(&f.ixvec2(rn));
    __builtin_prefetch(&f.dia(rn));
    __builtin_prefetch(node_end.data() + rn);
  }
  const column c = col(f, rb);
  const int32_t g = node_end[static_cast<size_t>(rb)];
  int64_t q = c.p0;  // no row below those found so far is at q or before
  for (int32_t a = b + 1; a <= ni; ++a) {
    const int32_t ra = rows[a - 1];
    if (ra <= g) {
      q = c.p0 + (ra - rb - 1);
    } else {
      int64_t lo = q, hi = q;
      for (int64_t step = 1; hi < c.p1 - 1 && f.ixsub(hi + c.shift) < ra; step *= 2) {
        lo = hi + 1;
        hi = std::min(hi + step, c.p1 - 1);
      }
      while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (f.ixsub(mid + c.shift) < ra) lo = mid + 1;
        else hi = mid;
      }
      q = lo;
    }
    at[a - b - 1] = q;
    __builtin_prefetch(&f.xspars(q));
    ++q;
  }
}

// Calls fn(a, b, Z(ra, rb)) for every pair a >= b, b0 <= b <= b1, of the
// ascending rows rows[0..ni-1] of one column of the factor (positions
// 1..ni), column b after column b, a ascending. The values of a column are
// scattered far apart in the factor: the places of column b + 1 are found
// and its values fetched before column b is passed to fn, so that the
// misses of a column overlap one another and the work of the column before.
// places: room for 2 ni.
template <class F>
void row_pairs(const factor_t& f, const int32_t* rows, int32_t ni, const std::vector<int32_t>& node_end,
               int32_t b0, int32_t b1, int64_t* places, F&& fn) {
  if (b0 > b1) return;
  int64_t* cur = places;
  int64_t* next = places + ni;
  locate_pairs(f, rows, ni, node_end, b0, cur);
  for (int32_t b = b0; b <= b1; ++b) {
    if (b < b1) locate_pairs(f, rows, ni, node_end, b + 1, next);
    fn(b, b, f.dia(rows[b - 1]));
    for (int32_t a = b + 1; a <= ni; ++a) fn(a, b, f.xspars(cur[a - b - 1]));
    std::swap(cur, next);
  }
}

// Blocks of fewer columns than this are done by loops of our own, Z22 S21
// pair by pair from the sparse columns: for them a call of a block kernel
// and a dense Z22 (i x i) cost more than they save.
constexpr int32_t dense_z22_min = 4;

// For a block of nb columns with the lower triangle of L11 in t (nb x nb)
// and S21 (ni x nb): S21 = S21 L11^-1 and t = the lower triangle of
// (L11 L11')^-1. Returns j when the diagonal element j of L11 is zero, as
// the LAPACK routine does, else 0.
int small_block_inverse(double* t, int32_t nb, double* s21, int32_t ni) {
  const size_t ld = static_cast<size_t>(nb), ls = static_cast<size_t>(ni);
  for (int32_t j = 0; j < nb; ++j)
    if (t[j + j * ld] == 0.0) return j + 1;
  // L11^-1 in place, column by column from the last
  for (int32_t j = nb - 1; j >= 0; --j) {
    const double d = 1.0 / t[j + j * ld];
    t[j + j * ld] = d;
    for (int32_t i = nb - 1; i > j; --i) {
      double s = 0.0;
      for (int32_t k = j + 1; k <= i; ++k) s += t[i + k * ld] * t[k + j * ld];
      t[i + j * ld] = -s * d;
    }
  }
  // S21 L11^-1: column j takes the columns k >= j
  for (int32_t a = 0; a < ni; ++a)
    for (int32_t j = 0; j < nb; ++j) {
      double s = 0.0;
      for (int32_t k = j; k < nb; ++k) s += s21[a + k * ls] * t[k + j * ld];
      s21[a + j * ls] = s;
    }
  // (L11^-1)' L11^-1, lower triangle, in place from the first column
  for (int32_t j = 0; j < nb; ++j)
    for (int32_t i = j; i < nb; ++i) {
      double s = 0.0;
      for (int32_t k = i; k < nb; ++k) s += t[k + i * ld] * t[k + j * ld];
      t[i + j * ld] = s;
    }
  return 0;
}

}  // namespace

namespace {

const double one = 1.0, minus_one = -1.0;

// A supernode's block: columns e..fl, nb of them, over the ni rows below it
// (within the equations) listed in node_work::rows.
struct node_dims {
  int32_t e, fl, nb, ni;
};

// The rows of a column of the block below its last one are among the rows
// of the last column (those of a column of the factor are a clique of it):
// both ascending, a row's place in rows[0..ni-1] is found walking on from
// the place of the row before.
inline int32_t place_of(const int32_t* rows, int32_t ni, int32_t r, int32_t from) {
  while (from < ni - 1 && rows[from] < r) ++from;
  return from;
}

// Column j of the factor into the block column: the diagonal block t11
// (nb x nb, lower triangle) and the rows below it s21 (ni x nb). With tiles
// of tb columns (the team's), the column is set from its diagonal tile
// down only: the team's kernels read nothing above it, and for the root
// this halves the writes into a block that is new memory at every call.
void gather_column(const factor_t& f, const int32_t* rows, const node_dims& d, int32_t m, double* t11, double* s21,
                   int32_t j, int32_t tb = 0) {
  const int32_t jj = j - d.e;
  double* tc = t11 + static_cast<size_t>(jj) * d.nb;
  double* sc = s21 + static_cast<size_t>(jj) * d.ni;
  std::fill(tc + (tb > 0 ? jj / tb * tb : 0), tc + d.nb, 0.0);
  if (d.ni > 0) std::fill(sc, sc + d.ni, 0.0);
  tc[jj] = f.dia(j);
  const column c = col(f, j);
  int32_t a = 0;
  for (int64_t p = c.p0; p < c.p1; ++p) {
    const int32_t r = f.ixsub(p + c.shift);
    if (r <= d.fl) {
      tc[r - d.e] = f.xspars(p);
    } else if (r <= m) {
      a = place_of(rows, d.ni, r, a);
      sc[a] = f.xspars(p);
    } else {
      break;
    }
  }
}

// Column j of the inverse back into the pattern: Z11 from t11, Z21 = -F21.
void write_column(factor_t& f, const int32_t* rows, const node_dims& d, int32_t m, const double* t11,
                  const double* f21, int32_t j) {
  const int32_t jj = j - d.e;
  const double* tc = t11 + static_cast<size_t>(jj) * d.nb;
  const double* fc = f21 + static_cast<size_t>(jj) * d.ni;
  f.dia(j) = tc[jj];
  const column c = col(f, j);
  int32_t a = 0;
  for (int64_t p = c.p0; p < c.p1; ++p) {
    const int32_t r = f.ixsub(p + c.shift);
    if (r <= d.fl) {
      f.xspars(p) = tc[r - d.e];
    } else if (r <= m) {
      a = place_of(rows, d.ni, r, a);
      f.xspars(p) = -fc[a];
    } else {
      break;
    }
  }
}

// Columns of Z22 (the inverse at the rows below the block, final already)
// that a panel holds at once.
int32_t panel_width(int32_t ni) {
  return static_cast<int32_t>(std::min<int64_t>(ni, std::max<int64_t>(1, ordering_detail::z22_budget / ni)));
}

// F21 = Z22 S21 pair by pair, from the sparse columns.
void z22_pairs(const factor_t& f, node_work& w, const node_dims& d, const double* s21, double* f21) {
  const int32_t nb = d.nb;
  const size_t ld = static_cast<size_t>(d.ni);
  std::fill(f21, f21 + ld * nb, 0.0);
  if (nb == 1) {
    // one column: the sum of row b is held in a register while column b
    // is walked (its terms in the same order)
    int32_t cur = 0;
    double acc = 0.0, sb = 0.0;
    row_pairs(f, w.rows.data(), d.ni, *w.node_end, 1, d.ni, w.places.data(), [&](int32_t a, int32_t b, double v) {
      if (a == b) {
        if (cur > 0) f21[cur - 1] = acc;
        cur = b;
        sb = s21[b - 1];
        acc = f21[b - 1] + v * sb;
        return;
      }
      f21[a - 1] += v * sb;
      acc += v * s21[a - 1];
    });
    if (cur > 0) f21[cur - 1] = acc;
    return;
  }
  row_pairs(f, w.rows.data(), d.ni, *w.node_end, 1, d.ni, w.places.data(), [&](int32_t a, int32_t b, double v) {
    double* fa = f21 + (a - 1);
    const double* sb = s21 + (b - 1);
    if (a == b) {
      for (int32_t c = 0; c < nb; ++c) fa[c * ld] += v * sb[c * ld];
      return;
    }
    double* fb = f21 + (b - 1);
    const double* sa = s21 + (a - 1);
    for (int32_t c = 0; c < nb; ++c) {
      fa[c * ld] += v * sb[c * ld];
      fb[c * ld] += v * sa[c * ld];
    }
  });
}

// The start of a supernode by one thread: its columns gathered into t11
// (nb x nb) and s21 (ni x nb), S21 = L21 L11^-1 and t11 = (L11 L11')^-1.
// Returns the info of the diagonal block, 0 when regular.
int open_node(const factor_t& f, const int32_t* rows, const node_dims& d, int32_t m, double* t11, double* s21) {
  const int32_t nb = d.nb, ni = d.ni;
  for (int32_t j = d.e; j <= d.fl; ++j) gather_column(f, rows, d, m, t11, s21, j);
  if (nb < dense_z22_min) return small_block_inverse(t11, nb, s21, ni);
  int info = 0;
  if (ni > 0) dtrsm_("R", "L", "N", "N", &ni, &nb, &one, t11, &nb, s21, &ni, 1, 1, 1, 1);
  dpotri_("L", &nb, t11, &nb, &info, 1);
  return info;
}

// The end of a supernode by one thread, F21 = Z22 S21 made: T11 += F21'
// S21 (the lower triangle) and the node's columns of the inverse back into
// the factor.
void close_node(factor_t& f, const int32_t* rows, const node_dims& d, int32_t m, double* t11, const double* s21,
                const double* f21) {
  const int32_t nb = d.nb, ni = d.ni;
  if (ni > 0) {
    const size_t ld = static_cast<size_t>(ni);
    if (nb < dense_z22_min) {
      for (int32_t j = 0; j < nb; ++j)
        for (int32_t i = j; i < nb; ++i) {
          double t = 0.0;
          for (int32_t a = 0; a < ni; ++a) t += f21[a + i * ld] * s21[a + j * ld];
          t11[i + j * static_cast<size_t>(nb)] += t;
        }
    } else {
      dgemm_("T", "N", &nb, &nb, &ni, &one, f21, &ni, s21, &ni, &one, t11, &nb, 1, 1);
    }
  }
  for (int32_t j = d.e; j <= d.fl; ++j) write_column(f, rows, d, m, t11, f21, j);
}

// One supernode by the calling thread alone (BLAS single-threaded in the
// parallel region). Returns the info of the diagonal block, 0 when regular.
int serial_node(factor_t& f, node_work& w, const node_dims& d, int32_t m) {
  const int32_t nb = d.nb, ni = d.ni;
  double* t11 = w.t11.data();
  double* s21 = w.s21.data();
  double* f21 = w.f21.data();
  const int info = open_node(f, w.rows.data(), d, m, t11, s21);
  if (info != 0) return info;
  if (ni > 0) {
    const size_t ld = static_cast<size_t>(ni), inb = ld * nb;
    const int32_t wp = panel_width(ni);
    if (nb >= dense_z22_min && w.z22.size() >= ld * static_cast<size_t>(wp)) {
      // F21 = Z22 S21 with Z22 gathered in panels of wp columns: the lower
      // triangle of rows b0.. and columns b0..b1 at a time
      std::fill(f21, f21 + inb, 0.0);
      double* z = w.z22.data();
      for (int32_t b0 = 1; b0 <= ni; b0 += wp) {
        const int32_t b1 = std::min(ni, b0 + wp - 1), pw = b1 - b0 + 1, nr = ni - b0 + 1;
        row_pairs(f, w.rows.data(), ni, *w.node_end, b0, b1, w.places.data(), [&](int32_t a, int32_t b, double v) {
          z[(a - b0) + static_cast<size_t>(b - b0) * nr] = v;
        });
        double* fp = f21 + (b0 - 1);
        const double* sp = s21 + (b0 - 1);
        dsymm_("L", "L", &pw, &nb, &one, z, &nr, sp, &ni, &one, fp, &ni, 1, 1);
        if (b1 < ni) {
          const int32_t m2 = ni - b1;
          dgemm_("N", "N", &m2, &nb, &pw, &one, z + pw, &nr, sp, &ni, &one, f21 + b1, &ni, 1, 1);
          dgemm_("T", "N", &pw, &nb, &m2, &one, z + pw, &nr, s21 + b1, &ni, &one, fp, &ni, 1, 1);
        }
      }
    } else {
      z22_pairs(f, w, d, s21, f21);
    }
  }
  close_node(f, w.rows.data(), d, m, t11, s21, f21);
  return 0;
}

// The small nodes above the subtrees, taken in waves. A run of them
// between two wide nodes of the top is split by depth below the nodes done
// before the run: the nodes of a wave find the inverse at their rows final,
// and none of them reads the columns of another. Each wave is cut into
// contiguous shares of about equal work, several for each thread.
struct top_waves {
  std::vector<int32_t> node;       // by run and wave, ascending within a wave
  int32_t waves = 0;
  std::vector<int32_t> share;      // wave w, share t: node[share[w * (T + 1) + t]] up to the next share
  std::vector<int32_t> run_first;  // run r: waves run_first[r] .. run_first[r + 1] - 1
  std::vector<size_t> rows_at, block_at;  // a node's place in the arenas of its wave (narrow nodes)
  std::vector<int32_t> count;      // a node's rows below its block, once listed
  size_t arena_rows = 0, arena_blocks = 0, pairs = 0;  // the most of a wave, of a share
  size_t span = 0;  // room to count a share's pairs out by row
};

// Shares of a wave for each thread.
constexpr int wave_shares_per_thread = 4;

// Whether a one-thread node of nb columns is taken by the sweep of its
// wave (the others by serial_node, F21 by dense kernels).
inline bool swept(int32_t nb) { return nb < dense_z22_min; }

// The waves of the small nodes of the top, each in T = nshares shares.
void plan_waves(const factor_t& f, int32_t m, const std::vector<int32_t>& top, const std::vector<int32_t>& parent,
                const std::vector<double>& work, const std::vector<char>& wide, int nshares, top_waves& tw) {
  tw = top_waves{};
  const size_t T = static_cast<size_t>(nshares);
  std::vector<int32_t> level(parent.size(), -1), run_nodes, by_level;
  std::vector<size_t> at;
  for (size_t q = 0; q < top.size();) {
    const int32_t k = top[q];
    if (wide[static_cast<size_t>(k)] || std::min(f.inode(k), m) <= f.inode(k + 1)) {
      ++q;
      continue;
    }
    size_t q1 = q + 1;
    while (q1 < top.size() && !wide[static_cast<size_t>(top[q1])]) ++q1;
    tw.run_first.push_back(tw.waves);
    // the depth of each node below those done before the run (parents first)
    run_nodes.clear();
    int32_t depth = 0;
    for (size_t r = q; r < q1; ++r) {
      const int32_t kr = top[r];
      if (std::min(f.inode(kr), m) <= f.inode(kr + 1)) continue;
      const int32_t up = parent[static_cast<size_t>(kr)];
      const int32_t lv = up > 0 && level[static_cast<size_t>(up)] >= 0 ? level[static_cast<size_t>(up)] + 1 : 0;
      level[static_cast<size_t>(kr)] = lv;
      depth = std::max(depth, lv + 1);
      run_nodes.push_back(kr);
    }
    at.assign(static_cast<size_t>(depth) + 1, 0);
    for (const int32_t kr : run_nodes) ++at[static_cast<size_t>(level[static_cast<size_t>(kr)]) + 1];
    for (int32_t lv = 0; lv < depth; ++lv) at[static_cast<size_t>(lv) + 1] += at[static_cast<size_t>(lv)];
    by_level.assign(run_nodes.size(), 0);
    for (const int32_t kr : run_nodes) by_level[at[static_cast<size_t>(level[static_cast<size_t>(kr)])]++] = kr;
    for (const int32_t kr : run_nodes) level[static_cast<size_t>(kr)] = -1;
    // the waves (level lv: by_level[at[lv - 1] .. at[lv] - 1] now), each in shares
    for (int32_t lv = 0; lv < depth; ++lv) {
      const size_t i0 = lv == 0 ? 0 : at[static_cast<size_t>(lv) - 1], i1 = at[static_cast<size_t>(lv)];
      const size_t w0 = tw.node.size();
      ++tw.waves;
      double total = 0;
      size_t rows = 0, blocks = 0;
      for (size_t i = i0; i < i1; ++i) {
        const int32_t kr = by_level[i];
        const int32_t e = f.inode(kr + 1) + 1, fl = std::min(f.inode(kr), m), nb = fl - e + 1;
        const size_t len = static_cast<size_t>(f.ixvec1(fl + 1) - f.ixvec1(fl));
        tw.node.push_back(kr);
        tw.rows_at.push_back(rows);
        tw.block_at.push_back(blocks);
        if (swept(nb)) {
          rows += len;
          blocks += static_cast<size_t>(nb) * (static_cast<size_t>(nb) + 2 * len);
        }
        total += work[static_cast<size_t>(kr)];
      }
      tw.arena_rows = std::max(tw.arena_rows, rows);
      tw.arena_blocks = std::max(tw.arena_blocks, blocks);
      // share t takes the nodes whose middle of work falls in its part
      double done = 0;
      size_t i = w0, pairs = 0;
      for (size_t t = 0; t < T; ++t) {
        tw.share.push_back(static_cast<int32_t>(i));
        const double end = total * static_cast<double>(t + 1) / static_cast<double>(T);
        pairs = 0;
        int32_t low = m;  // the rows of the share are above low
        while (i < tw.node.size() &&
               (t + 1 == T || done + 0.5 * work[static_cast<size_t>(tw.node[i])] <= end)) {
          const int32_t kr = tw.node[i++];
          done += work[static_cast<size_t>(kr)];
          const int32_t fl = std::min(f.inode(kr), m);
          if (!swept(fl - f.inode(kr + 1))) continue;
          pairs += static_cast<size_t>(f.ixvec1(fl + 1) - f.ixvec1(fl));
          low = std::min(low, fl);
        }
        tw.pairs = std::max(tw.pairs, pairs);
        if (pairs > 0)
          tw.span = std::max(tw.span, std::min(static_cast<size_t>(m - low) + 2,
                                               static_cast<size_t>(ordering_detail::sweep_count_ratio) * pairs));
      }
      tw.share.push_back(static_cast<int32_t>(i));
    }
    q = q1;
  }
  tw.run_first.push_back(tw.waves);
  tw.count.assign(tw.node.size(), 0);
}

// The rows of column fl of the factor within the equations (the rows below
// a block ending at fl) into rows; returns how many.
int32_t list_rows(const factor_t& f, int32_t m, int32_t fl, int32_t* rows) {
  const column c = col(f, fl);
  int32_t ni = 0;
  for (int64_t p = c.p0; p < c.p1; ++p) {
    const int32_t r = f.ixsub(p + c.shift);
    if (r > m) break;
    rows[ni++] = r;
  }
  return ni;
}

// A walk of column cur of the inverse down the rows of a node after its
// row b, the sums of z22_pairs for the node's row b: F(a) += Z(a, b) S(b)
// for each row a after b in turn, and F(b) + Z(b, b) S(b) + Z(a, b) S(a)
// over them, added in this order in acc. Z is read in the column up to
// row `split` (the rows of the column's supernode), in by_row beyond.
struct walk {
  const int32_t* rows;
  const double* s;
  double* fo;
  int32_t a, split, end, b;
  double sb, acc;
};

inline walk start_walk(const int32_t* rows, const double* s, double* fo, int32_t b, int32_t ni, int32_t g,
                       double dg) {
  walk x{rows, s, fo, b + 1, ni, ni, b, s[b], fo[b] + dg * s[b]};
  if (ni > b + 1 && rows[ni - 1] > g)
    x.split = static_cast<int32_t>(std::upper_bound(rows + b + 1, rows + ni, g) - rows);
  return x;
}

// The rest of a walk, alone.
inline void end_walk(const walk& x, const double* zc, int32_t cur, const double* by_row) {
  const int64_t off = int64_t{cur} + 1;
  const int32_t* rows = x.rows;
  const double* s = x.s;
  double* fo = x.fo;
  const double sb = x.sb;
  double acc = x.acc;
  int32_t a = x.a;
  const int32_t split = x.split, end = x.end;
  for (; a < split; ++a) {
    const double v = zc[rows[a] - off];
    fo[a] += v * sb;
    acc += v * s[a];
  }
  for (; a < end; ++a) {
    const double v = by_row[rows[a]];
    fo[a] += v * sb;
    acc += v * s[a];
  }
  fo[x.b] = acc;
}

// Four walks of different nodes side by side over the rows that all of
// them read in the column: four sums apart, each in its own order, so that
// none waits on the addition before it.
inline void four_walks(walk* x, const double* zc, int32_t cur) {
  int32_t len = x[0].split - x[0].a;
  for (int i = 1; i < 4; ++i) len = std::min(len, x[i].split - x[i].a);
  const int64_t off = int64_t{cur} + 1;
  const int32_t *r0 = x[0].rows + x[0].a, *r1 = x[1].rows + x[1].a, *r2 = x[2].rows + x[2].a, *r3 = x[3].rows + x[3].a;
  const double *s0 = x[0].s + x[0].a, *s1 = x[1].s + x[1].a, *s2 = x[2].s + x[2].a, *s3 = x[3].s + x[3].a;
  double *f0 = x[0].fo + x[0].a, *f1 = x[1].fo + x[1].a, *f2 = x[2].fo + x[2].a, *f3 = x[3].fo + x[3].a;
  const double b0 = x[0].sb, b1 = x[1].sb, b2 = x[2].sb, b3 = x[3].sb;
  double c0 = x[0].acc, c1 = x[1].acc, c2 = x[2].acc, c3 = x[3].acc;
  for (int32_t t = 0; t < len; ++t) {
    const double v0 = zc[r0[t] - off], v1 = zc[r1[t] - off], v2 = zc[r2[t] - off], v3 = zc[r3[t] - off];
    f0[t] += v0 * b0;
    c0 += v0 * s0[t];
    f1[t] += v1 * b1;
    c1 += v1 * s1[t];
    f2[t] += v2 * b2;
    c2 += v2 * s2[t];
    f3[t] += v3 * b3;
    c3 += v3 * s3[t];
  }
  x[0].acc = c0, x[1].acc = c1, x[2].acc = c2, x[3].acc = c3;
  for (int i = 0; i < 4; ++i) x[i].a += len;
}

// The pairs w.sweep[0 .. np-1] by row (the order within a row does not
// matter): counted out by row when the span of the rows is not much more
// than the pairs (the room that the plan gave), else sorted.
const sweep_pair* by_column(node_work& w, size_t np) {
  if (np == 0) return w.sweep.data();
  int32_t lo = w.sweep[0].row, hi = lo;
  for (size_t x = 1; x < np; ++x) {
    lo = std::min(lo, w.sweep[x].row);
    hi = std::max(hi, w.sweep[x].row);
  }
  const size_t span = static_cast<size_t>(hi - lo) + 2;
  if (span > w.row_count.size() || span > static_cast<size_t>(ordering_detail::sweep_count_ratio) * np) {
    std::sort(w.sweep.begin(), w.sweep.begin() + static_cast<std::ptrdiff_t>(np),
              [](const sweep_pair& a, const sweep_pair& b) {
                return a.row != b.row ? a.row < b.row : a.node < b.node;
              });
    return w.sweep.data();
  }
  int32_t* cnt = w.row_count.data();
  std::fill(cnt, cnt + span, 0);
  for (size_t x = 0; x < np; ++x) ++cnt[w.sweep[x].row - lo + 1];
  for (size_t r = 1; r < span; ++r) cnt[r] += cnt[r - 1];
  for (size_t x = 0; x < np; ++x) w.sorted[static_cast<size_t>(cnt[w.sweep[x].row - lo]++)] = w.sweep[x];
  return w.sorted.data();
}

// One thread's share node[s0 .. s1-1] of a wave. The narrow nodes are
// opened, F21 = Z22 S21 is made for them all in one sweep over the columns
// of the inverse at their rows, and they are closed; then the other nodes
// one by one. Node by node, the columns of a wide block above would be read
// from memory again for every node that has rows in it; in the sweep each
// column is read once for all the nodes that have it among their rows.
// Every node's sums are those of z22_pairs, term by term in the same order.
// Returns the node whose diagonal block is singular, with its info (the
// inverse stops then), else 0.
int32_t wave_share(factor_t& f, int32_t m, node_work& w, top_waves& tw, size_t s0, size_t s1,
                   int32_t* arena_rows, double* arena_blocks, int& info) {
  const std::vector<int32_t>& node_end = *w.node_end;
  struct node_blocks {
    node_dims d;
    int32_t* rows;
    double *t11, *s21, *f21;
  };
  const auto blocks_of = [&](size_t i) {
    const int32_t k = tw.node[i];
    const int32_t e = f.inode(k + 1) + 1, fl = std::min(f.inode(k), m), nb = fl - e + 1;
    const size_t len = static_cast<size_t>(f.ixvec1(fl + 1) - f.ixvec1(fl));
    double* t11 = arena_blocks + tw.block_at[i];
    double* s21 = t11 + static_cast<size_t>(nb) * nb;
    return node_blocks{{e, fl, nb, tw.count[i]}, arena_rows + tw.rows_at[i], t11, s21, s21 + len * nb};
  };
  size_t np = 0;
  for (size_t i = s0; i < s1; ++i) {
    const int32_t k = tw.node[i];
    const int32_t fl = std::min(f.inode(k), m);
    if (!swept(fl - f.inode(k + 1))) continue;
    node_blocks x = blocks_of(i);
    x.d.ni = tw.count[i] = list_rows(f, m, fl, x.rows);
    info = open_node(f, x.rows, x.d, m, x.t11, x.s21);
    if (info != 0) return k;
    std::fill(x.f21, x.f21 + static_cast<size_t>(x.d.ni) * x.d.nb, 0.0);
    for (int32_t b = 0; b < x.d.ni; ++b) w.sweep[np++] = {x.rows[b], static_cast<int32_t>(i), b};
  }
  const sweep_pair* sorted = by_column(w, np);
  double* const by_row = w.column.data();
  for (size_t x0 = 0; x0 < np;) {
    // column cur of the inverse: row r at zc[r - cur - 1] up to the end g
    // of its supernode, beyond it at by_row[r]
    const int32_t cur = sorted[x0].row;
    size_t x1 = x0 + 1;
    while (x1 < np && sorted[x1].row == cur) ++x1;
    const column c = col(f, cur);
    const int32_t g = node_end[static_cast<size_t>(cur)];
    const double* zc = c.p1 > c.p0 ? &f.xspars(c.p0) : nullptr;
    for (int64_t q = c.p0 + (g - cur); q < c.p1; ++q) {
      const int32_t r = f.ixsub(q + c.shift);
      if (r > m) break;
      by_row[r] = f.xspars(q);
    }
    const double dg = f.dia(cur);
    // the walks of the column, short ones at once, the others four side by
    // side, each lane taking the next walk when its own is through the column
    size_t x = x0;
    int32_t j = 0;
    const auto next = [&](walk& out) {
      while (x < x1) {
        const node_blocks nd = blocks_of(static_cast<size_t>(sorted[x].node));
        if (j == nd.d.nb) {
          ++x;
          j = 0;
          continue;
        }
        const size_t at = static_cast<size_t>(j++) * nd.d.ni;
        walk wk = start_walk(nd.rows, nd.s21 + at, nd.f21 + at, sorted[x].b, nd.d.ni, g, dg);
        if (wk.split - wk.a < 8) {
          end_walk(wk, zc, cur, by_row);
          continue;
        }
        out = wk;
        return true;
      }
      return false;
    };
    walk lane[4];
    int live = 0;
    while (live < 4 && next(lane[live])) ++live;
    while (live == 4) {
      four_walks(lane, zc, cur);
      for (int i = 0; i < live;) {
        if (lane[i].a < lane[i].split) {
          ++i;
          continue;
        }
        end_walk(lane[i], zc, cur, by_row);
        if (next(lane[i])) continue;
        lane[i] = lane[--live];
      }
    }
    for (int i = 0; i < live; ++i) end_walk(lane[i], zc, cur, by_row);
    x0 = x1;
  }
  for (size_t i = s0; i < s1; ++i) {
    const int32_t k = tw.node[i];
    const int32_t e = f.inode(k + 1) + 1, fl = std::min(f.inode(k), m);
    if (swept(fl - e + 1)) {
      const node_blocks nd = blocks_of(i);
      close_node(f, nd.rows, nd.d, m, nd.t11, nd.s21, nd.f21);
      continue;
    }
    const node_dims d{e, fl, fl - e + 1, list_rows(f, m, fl, w.rows.data())};
    info = serial_node(f, w, d, m);
    if (info != 0) return k;
  }
  return 0;
}

// The team kernels below are called by every thread of the team. Each
// result tile is computed by one fixed sequence of single-threaded BLAS
// calls, whichever thread takes it, so the inverse does not depend on the
// number of threads.

// W = L^-1 in place for the lower triangular nb x nb matrix t (no zero on
// its diagonal), in tb x tb tiles: W(J, J) = L(J, J)^-1 and, for I > J,
// W(I, J) = -(W(I, I) L(I, J) + W(I, J+2:I) L(J+2:I, J) + W(I, J+1) L(J+1, J))
// L(J, J)^-1, the sum in this order. Tile (I, J) needs the tiles of row I
// right of it and the original column J of L, which is copied into one of
// `slots` column buffers (nb x tb each, in cols) before the first tile of
// the column is put in place. Each row of W is a chain; to keep the chain
// short, the bulk of a tile (all but the term of its right neighbour) runs
// as soon as the tile two to its right is final, and only the last term and
// the solve with L(J, J) wait for the neighbour. The pieces run as tasks on
// these dependencies; a buffer is taken over once every tile of its column
// is done.
void team_invert_lower(double* t, int32_t nb, int32_t tb, double* cols, int32_t slots) {
  const size_t ld = static_cast<size_t>(nb);
  const int32_t nblk = (nb + tb - 1) / tb;
  const size_t slot = ld * static_cast<size_t>(tb), nt = static_cast<size_t>(nblk);
#pragma omp single
  {
    // tokens: tile (I, J) of W final, the column buffers
    std::vector<char> tok(nt * nt + static_cast<size_t>(slots));
    [[maybe_unused]] char* const done = tok.data();  // done[I + J * nblk]
    [[maybe_unused]] char* const bufok = tok.data() + nt * nt;
    for (int32_t J = nblk - 1; J >= 0; --J) {
      const int32_t j0 = J * tb, jb = std::min(tb, nb - j0);
      double* const lc = cols + static_cast<size_t>(J % slots) * slot;  // L(j0:, J) at lc + r + c * ld
      [[maybe_unused]] char* const buf = bufok + J % slots;
      [[maybe_unused]] char* const diag = done + J + J * nt;
#pragma omp task default(shared) firstprivate(j0, jb, lc) depend(inout : buf[0])
      for (int32_t c = 0; c < jb; ++c) {
        const double* src = t + j0 + (j0 + c) * ld;
        std::copy(src, src + (nb - j0), lc + j0 + static_cast<size_t>(c) * ld);
      }
#pragma omp task default(shared) firstprivate(j0, jb) depend(in : buf[0]) depend(out : diag[0])
      {
        int info = 0;
        dtrtri_("L", "N", &jb, t + j0 + j0 * ld, &nb, &info, 1, 1);
      }
      for (int32_t I = nblk - 1; I > J; --I) {  // the longest rows first
        [[maybe_unused]] char* const own = done + I + J * nt;
        [[maybe_unused]] char* const next = done + I + (J + 1) * nt;
        [[maybe_unused]] char* const ahead = done + I + std::min(J + 2, I) * nt;
        const int32_t i0 = I * tb, ib = std::min(tb, nb - i0), k1 = j0 + jb;  // k1: first row of L(J+1, J)
        double* const p = t + i0 + j0 * ld;
        // the bulk: -W(I, I) L(I, J) - W(I, J+2:I) L(J+2:I, J)
#pragma omp task default(shared) firstprivate(i0, ib, j0, jb, k1, lc, p) depend(in : buf[0], ahead[0]) \
    depend(out : own[0])
        {
          dtrmm_("L", "L", "N", "N", &ib, &jb, &minus_one, t + i0 + i0 * ld, &nb, p, &nb, 1, 1, 1, 1);
          const int32_t k2 = std::min(k1 + tb, i0);  // first row of L(J+2, J)
          if (i0 > k2) {
            const int32_t k = i0 - k2;
            dgemm_("N", "N", &ib, &jb, &k, &minus_one, t + i0 + k2 * ld, &nb, lc + k2, &nb, &one, p, &nb, 1, 1);
          }
        }
        // the right neighbour's term and the solve with L(J, J)
#pragma omp task default(shared) firstprivate(i0, ib, j0, jb, k1, lc, p) depend(in : buf[0], next[0]) \
    depend(inout : own[0])
        {
          const int32_t k2 = std::min(k1 + tb, i0);
          if (k2 > k1) {
            const int32_t k = k2 - k1;
            dgemm_("N", "N", &ib, &jb, &k, &minus_one, t + i0 + k1 * ld, &nb, lc + k1, &nb, &one, p, &nb, 1, 1);
          }
          dtrsm_("R", "L", "N", "N", &ib, &jb, &one, lc + j0, &nb, p, &nb, 1, 1, 1, 1);
        }
      }
    }
#pragma omp taskwait
  }
}

// F21 = Z22 S21, Z22 gathered in panels of rows b0.. and columns b0..b1
// (lower triangle; columns shared among the threads, each thread with its
// places, room for 2 ni). The product is tiled
// by rows and columns of F21: rows s0..s1 within the panel take
// Z(s, b0..s0-1) S, the symmetric diagonal piece and Z(s1+1.., s)' S; rows
// below the panel take Z(r, b0..b1) S.
void team_z22_s21(const factor_t& f, node_work& w, const node_dims& d, int32_t tb, int64_t* places) {
  const int32_t nb = d.nb, ni = d.ni;
  const size_t ld = static_cast<size_t>(ni);
  const double* s21 = w.s21.data();
  double* f21 = w.f21.data();
  const int32_t wp = panel_width(ni);
  if (w.z22.size() < ld * static_cast<size_t>(wp)) {
#pragma omp single
    z22_pairs(f, w, d, s21, f21);
    return;
  }
#pragma omp for schedule(static)
  for (int32_t c = 0; c < nb; ++c) std::fill(f21 + c * ld, f21 + (c + 1) * ld, 0.0);
  double* z = w.z22.data();
  const int32_t rt = 2 * tb, ct = 2 * tb, nct = (nb + ct - 1) / ct;
  for (int32_t b0 = 1; b0 <= ni; b0 += wp) {
    const int32_t b1 = std::min(ni, b0 + wp - 1), pw = b1 - b0 + 1, nr = ni - b0 + 1;
#pragma omp for schedule(dynamic, 1)
    for (int32_t bc = b0; bc <= b1; bc += 4)
      row_pairs(f, w.rows.data(), ni, *w.node_end, bc, std::min(b1, bc + 3), places,
                [&](int32_t a, int32_t bb, double v) { z[(a - b0) + static_cast<size_t>(bb - b0) * nr] = v; });
    const int32_t nin = (pw + rt - 1) / rt, nbelow = (ni - b1 + rt - 1) / rt;
    const int32_t ntask = nct * (nin + nbelow);
#pragma omp for schedule(dynamic, 1)
    for (int32_t task = 0; task < ntask; ++task) {
      const int32_t r = task / nct, c0 = (task % nct) * ct, cw = std::min(ct, nb - c0);
      const double* sc = s21 + c0 * ld;
      double* fc = f21 + c0 * ld;
      if (r < nin) {
        const int32_t s0 = b0 + r * rt, s1 = std::min(b1, s0 + rt - 1), sl = s1 - s0 + 1;
        double* fo = fc + (s0 - 1);
        if (s0 > b0) {
          const int32_t k = s0 - b0;
          dgemm_("N", "N", &sl, &cw, &k, &one, z + (s0 - b0), &nr, sc + (b0 - 1), &ni, &one, fo, &ni, 1, 1);
        }
        dsymm_("L", "L", &sl, &cw, &one, z + (s0 - b0) + static_cast<size_t>(s0 - b0) * nr, &nr, sc + (s0 - 1),
               &ni, &one, fo, &ni, 1, 1);
        if (s1 < ni) {
          const int32_t k = ni - s1;
          dgemm_("T", "N", &sl, &cw, &k, &one, z + (s1 + 1 - b0) + static_cast<size_t>(s0 - b0) * nr, &nr,
                 sc + s1, &ni, &one, fo, &ni, 1, 1);
        }
      } else {
        const int32_t r0 = b1 + 1 + (r - nin) * rt, r1 = std::min(ni, r0 + rt - 1), rl = r1 - r0 + 1;
        dgemm_("N", "N", &rl, &cw, &pw, &one, z + (r0 - b0), &nr, sc + (b0 - 1), &ni, &one, fc + (r0 - 1), &ni,
               1, 1);
      }
    }
  }
}

// Block rows of W'W formed ahead of their write-back.
constexpr int32_t ww_rows = 4;

// T11 = W'W + S21' F21 (lower triangle) in place of W, by tiles. W'W
// first: tile (I, J), J <= I, reads W at the rows of I and below only, so
// it is formed into a buffer of ww_rows block rows and block row I is put in
// place once rows 0 .. I are formed (the write of row I is the last use of
// its buffer row). The tiles run as tasks on these dependencies: the rows
// in the window are formed at once, with no barrier between them. Then
// S21' F21 is added, every tile apart. tmp: ww_rows block rows of tb x tb
// tiles, and tb x tb per thread.
void team_inverse_block(double* t, int32_t nb, const double* s21, const double* f21, int32_t ni, int32_t tb,
                        double* tmp) {
  const size_t ld = static_cast<size_t>(nb), ls = static_cast<size_t>(ni);
  const int32_t nblk = (nb + tb - 1) / tb;
  const size_t tile = static_cast<size_t>(tb) * tb, slot = tile * static_cast<size_t>(nblk);
#pragma omp single
  {
    // tokens: a buffer row (formed, then written back) and the order of the writes
    char tok[ww_rows + 1];
    [[maybe_unused]] char* const chain = tok + ww_rows;
    for (int32_t I = 0; I < nblk; ++I) {
      [[maybe_unused]] char* const row = tok + I % ww_rows;
      double* const buf = tmp + static_cast<size_t>(I % ww_rows) * slot;
      const int32_t i0 = I * tb, ib = std::min(tb, nb - i0), below = nb - i0 - ib;
      for (int32_t J = I; J >= 0; --J) {
#pragma omp task default(shared) firstprivate(J, i0, ib, below, buf) depend(in : row[0])
        {
          const int32_t j0 = J * tb, jb = std::min(tb, nb - j0);
          double* x = buf + static_cast<size_t>(J) * tile;
          for (int32_t c = 0; c < jb; ++c)
            for (int32_t r = 0; r < ib; ++r)
              x[r + c * ib] = (J == I && r < c) ? 0.0 : t[(i0 + r) + (j0 + c) * ld];
          dtrmm_("L", "L", "T", "N", &ib, &jb, &one, t + i0 + i0 * ld, &nb, x, &ib, 1, 1, 1, 1);
          if (below > 0)
            dgemm_("T", "N", &ib, &jb, &below, &one, t + (i0 + ib) + i0 * ld, &nb, t + (i0 + ib) + j0 * ld, &nb,
                   &one, x, &ib, 1, 1);
        }
      }
#pragma omp task default(shared) firstprivate(I, i0, ib, buf) depend(inout : row[0], chain[0])
      for (int32_t J = 0; J <= I; ++J) {
        const int32_t j0 = J * tb, jb = std::min(tb, nb - j0);
        const double* x = buf + static_cast<size_t>(J) * tile;
        for (int32_t c = 0; c < jb; ++c)
          for (int32_t r = J == I ? c : 0; r < ib; ++r) t[(i0 + r) + (j0 + c) * ld] = x[r + c * ib];
      }
    }
#pragma omp taskwait
  }
  if (ni == 0) return;
  const int32_t ntile = nblk * (nblk + 1) / 2;
#pragma omp for schedule(dynamic, 1)
  for (int32_t q = 0; q < ntile; ++q) {
    int32_t I = 0, rest = q;
    while (rest > I) rest -= ++I;
    const int32_t J = rest;
    const int32_t i0 = I * tb, ib = std::min(tb, nb - i0), j0 = J * tb, jb = std::min(tb, nb - j0);
    // the diagonal tile in full into tmp, then its lower triangle added
    double* x = J == I ? tmp + static_cast<size_t>(omp_get_thread_num()) * tb * tb : t + i0 + j0 * ld;
    const int lx = J == I ? ib : nb;
    const double beta = J == I ? 0.0 : 1.0;
    dgemm_("T", "N", &ib, &jb, &ni, &one, s21 + i0 * ls, &ni, f21 + j0 * ls, &ni, &beta, x, &lx, 1, 1);
    if (J == I)
      for (int32_t c = 0; c < ib; ++c)
        for (int32_t r = c; r < ib; ++r) t[(i0 + r) + (i0 + c) * ld] += x[r + c * ib];
  }
}

// Column buffers of the team's inversion of a block of nb columns.
int32_t column_slots(int32_t nb, int32_t tb) {
  return std::max(1, std::min(ordering_detail::inv_slots, (nb + tb - 1) / tb));
}

// One supernode by the whole team; rows and positions are set, the
// diagonal of L11 has no zero. places: the calling thread's, room for 2 ni.
void team_node(factor_t& f, node_work& w, const node_dims& d, int32_t m, int64_t* places) {
  const int32_t nb = d.nb, ni = d.ni, tb = std::max(1, ordering_detail::inv_tile);
  double* t11 = w.t11.data();
  double* s21 = w.s21.data();
#pragma omp for schedule(dynamic, 8)
  for (int32_t j = d.e; j <= d.fl; ++j) gather_column(f, w.rows.data(), d, m, t11, s21, j, tb);
  if (ni > 0) {
    // S21 = L21 L11^-1 in row tiles
    const int32_t rt = 2 * tb, nt = (ni + rt - 1) / rt;
#pragma omp for schedule(dynamic, 1)
    for (int32_t it = 0; it < nt; ++it) {
      const int32_t r0 = it * rt, rl = std::min(rt, ni - r0);
      dtrsm_("R", "L", "N", "N", &rl, &nb, &one, t11, &nb, s21 + r0, &ni, 1, 1, 1, 1);
    }
  }
  team_invert_lower(t11, nb, tb, w.panel.data(), column_slots(nb, tb));
  if (ni > 0) team_z22_s21(f, w, d, tb, places);
  team_inverse_block(t11, nb, s21, w.f21.data(), ni, tb, w.tmp.data());
#pragma omp for schedule(dynamic, 8)
  for (int32_t j = d.e; j <= d.fl; ++j) write_column(f, w.rows.data(), d, m, t11, w.f21.data(), j);
}

// Whether a supernode of nb columns over len rows is done by the team.
bool by_team(int32_t nb, int64_t len) {
  if (nb < dense_z22_min) return false;
  const double l = static_cast<double>(len), b = nb;
  return nb >= ordering_detail::inv_team_cols || l * l * b + l * b * b + b * b * b >= 4.0e6;
}

// A wave in several shares per thread, taken as the threads come free: the
// work of a share is only estimated, and a thread that ends its share early
// takes the next instead of waiting for the others.
int shares_of(int nthreads) { return nthreads > 1 ? wave_shares_per_thread * nthreads : 1; }

// Room of the buffers of a node: t11, s21 (and f21), the panel of Z22, rows.
struct buffer_sizes {
  size_t nbb = 1, inb = 1, z = 0, rows = 1;
};

// The plan of the inverse on one structure: the last column of the node of
// each column, the subtrees, the waves of the top and the room of every
// buffer, with all that it is made from: the partition, each node's rows
// below its last column within the equations and the first row below that
// column (its parent), the thread count and the tuning. The structure stays
// the same from one iterate to the next; a plan whose inputs all match is
// the plan that would be made anew, and it is kept from call to call.
struct inverse_plan_t {
  int32_t n = -1, m = -1, nnode = -1, nthreads = 0, team_cols = 0, tile = 0, slots = 0, count_ratio = 0;
  int64_t budget = 0;
  std::vector<int32_t> inode;  // inode(1 .. nnode + 1) at [0 .. nnode]
  std::vector<int64_t> len;    // node k at [k]: rows of its last column within the equations, -1 beyond them
  std::vector<int32_t> first;  // node k at [k]: the first row below column inode(k), 0 for none
  std::vector<int32_t> node_end;
  subtree_cut_t cut;
  top_waves waves;
  buffer_sizes team_sz, one_sz;
  size_t max_panel = 1, max_wrows = 1;
  size_t bytes() const {
    return sizeof(int32_t) * (inode.size() + first.size() + node_end.size() + cut.root.size() + cut.size.size() +
                              cut.of.size() + cut.top.size() + cut.order.size() + waves.node.size() +
                              waves.share.size() + waves.run_first.size() + waves.count.size()) +
           sizeof(int64_t) * len.size() + sizeof(double) * cut.work.size() +
           sizeof(size_t) * (waves.rows_at.size() + waves.block_at.size());
  }
};
kept_work<inverse_plan_t> kept_inverse_plan(size_t{256} << 20);

// The plan of the inverse of f (rows 1..m inverted) at nthreads threads,
// from p when everything it was made from is as in f now, else made anew
// into p.
inverse_plan_t& plan_inverse(factor_t& f, int32_t n, int32_t m, int nthreads, inverse_plan_t& p) {
  // the partition of the structure in force (made anew when it does not fit)
  if (f.nrows != n || f.inode.size() != n + 1 || f.nnode < 1 || f.inode(1) != n) supernode_partition(f, n);
  const int32_t nnode = f.nnode;
  const bool same = p.n == n && p.m == m && p.nnode == nnode && p.nthreads == nthreads &&
                    p.team_cols == ordering_detail::inv_team_cols && p.tile == ordering_detail::inv_tile &&
                    p.slots == ordering_detail::inv_slots && p.count_ratio == ordering_detail::sweep_count_ratio &&
                    p.budget == ordering_detail::z22_budget;
  grow(p.inode, static_cast<size_t>(nnode) + 1, "node plan");
  grow(p.len, static_cast<size_t>(nnode) + 1, "node plan");
  grow(p.first, static_cast<size_t>(nnode) + 1, "node plan");
  // the inputs of the plan, each compared with the one it was made from and
  // put in its place
  int64_t differ = 0;
#pragma omp parallel for schedule(static) num_threads(nthreads) reduction(+ : differ)
  for (int32_t k = 1; k <= nnode + 1; ++k) {
    const size_t kk = static_cast<size_t>(k);
    const int32_t top_col = f.inode(k);
    if (p.inode[kk - 1] != top_col) {
      p.inode[kk - 1] = top_col;
      ++differ;
    }
    if (k > nnode) continue;
    const int32_t e = f.inode(k + 1) + 1, fl = std::min(top_col, m);
    const int64_t len = fl < e ? -1 : f.ixvec1(fl + 1) - f.ixvec1(fl);
    const column c = col(f, top_col);
    const int32_t first = c.p1 > c.p0 ? f.ixsub(c.p0 + c.shift) : 0;
    if (p.len[kk] != len || p.first[kk] != first) {
      p.len[kk] = len;
      p.first[kk] = first;
      ++differ;
    }
  }
  if (same && differ == 0) return p;
  p.n = -1;  // until the plan is made

  // A node needs the inverse at its rows below only, the columns of its
  // ancestors. The wide nodes and the small ones above them are taken from
  // the top, the wide ones by the team, the others in waves below the nodes
  // done before them, a wave shared out among the threads; then the
  // subtrees of small nodes below, each by one thread with its own buffers.
  // The order of the nodes does not change any value.
  grow(p.node_end, static_cast<size_t>(n) + 1, "row marker");
  {
    std::vector<int32_t> node_of, parent;
    std::vector<double> work;
    std::vector<char> wide;
    grow(node_of, static_cast<size_t>(n) + 1, "node of column");
    grow(parent, static_cast<size_t>(nnode) + 1, "node parent");
    grow(work, static_cast<size_t>(nnode) + 1, "node work");
    grow(wide, static_cast<size_t>(nnode) + 1, "wide nodes");
    // each node apart by the team; the sum in the order of the nodes
#pragma omp parallel num_threads(nthreads)
    {
#pragma omp for schedule(static)
      for (int32_t k = 1; k <= nnode; ++k)
        for (int32_t j = f.inode(k + 1) + 1; j <= f.inode(k); ++j) {
          node_of[static_cast<size_t>(j)] = k;
          p.node_end[static_cast<size_t>(j)] = f.inode(k);
        }
#pragma omp for schedule(static)
      for (int32_t k = 1; k <= nnode; ++k) {
        const size_t kk = static_cast<size_t>(k);
        parent[kk] = p.first[kk] > 0 ? node_of[static_cast<size_t>(p.first[kk])] : 0;
        const int32_t e = f.inode(k + 1) + 1, fl = std::min(f.inode(k), m);
        if (fl < e) continue;
        const double b = fl - e + 1, l = static_cast<double>(p.len[kk]);
        wide[kk] = by_team(fl - e + 1, p.len[kk]) ? 1 : 0;
        work[kk] = l * l * b + l * b * b + b * b * b + b + l;
      }
    }
    double small_work = 0;
    for (int32_t k = 1; k <= nnode; ++k)
      if (!wide[static_cast<size_t>(k)]) small_work += work[static_cast<size_t>(k)];
    // the largest subtrees of small nodes within a share of the work
    cut_subtrees(nnode, parent, work, wide, small_work / (8.0 * nthreads), p.cut);
    plan_waves(f, m, p.cut.top, parent, work, wide, shares_of(nthreads), p.waves);
  }
  // every buffer sized before the parallel region: the team's (thread 0's)
  // for the largest node, the others' for the largest one-thread node
  const int32_t tb = std::max(1, ordering_detail::inv_tile);
  p.team_sz = p.one_sz = buffer_sizes{};
  p.max_panel = p.max_wrows = 1;
  for (int32_t k = 1; k <= nnode; ++k) {
    const int64_t len = p.len[static_cast<size_t>(k)];
    if (len < 0) continue;
    const int32_t e = f.inode(k + 1) + 1, fl = std::min(f.inode(k), m);
    const size_t nb = static_cast<size_t>(fl - e + 1);
    const size_t ni = static_cast<size_t>(len);  // at least the rows within m
    const bool team = by_team(static_cast<int32_t>(nb), len);
    buffer_sizes& z = team ? p.team_sz : p.one_sz;
    z.nbb = std::max(z.nbb, nb * nb);
    z.inb = std::max(z.inb, ni * nb);
    z.rows = std::max(z.rows, ni);
    if (nb >= static_cast<size_t>(dense_z22_min) && ni > 0)
      z.z = std::max(z.z, ni * static_cast<size_t>(panel_width(static_cast<int32_t>(ni))));
    if (team) {
      p.max_panel = std::max(p.max_panel, nb * tb * static_cast<size_t>(column_slots(static_cast<int32_t>(nb), tb)));
      p.max_wrows = std::max(p.max_wrows, (nb + tb - 1) / tb * tb * tb * ww_rows);
    }
  }
  p.n = n;
  p.m = m;
  p.nnode = nnode;
  p.nthreads = nthreads;
  p.team_cols = ordering_detail::inv_team_cols;
  p.tile = ordering_detail::inv_tile;
  p.slots = ordering_detail::inv_slots;
  p.count_ratio = ordering_detail::sweep_count_ratio;
  p.budget = ordering_detail::z22_budget;
  return p;
}

}  // namespace

void takainv_nodes(factor_t& f, int32_t n, int32_t iflag, Vec<double>* solns) {
  const bool timed = options.verbose;
  begin_inverse(timed);
  if (timed)
    screen() << ff("BEGIN sparse matrix inversion", cpu_seconds(), times.wtim) << '\n';
  const bool details = options.details;
  options.details = false;
  if (solns != nullptr) back_solve(f, n, false, *solns);

  const int32_t m = n - iflag;
  const int nthreads = std::max(1, omp_get_max_threads());
  kept_work<inverse_plan_t>::lease plan_lease(kept_inverse_plan);
  inverse_plan_t& plan = plan_inverse(f, n, m, nthreads, plan_lease.work());
  const std::vector<int32_t>& node_end = plan.node_end;
  const subtree_cut_t& cut = plan.cut;
  top_waves& waves = plan.waves;
  const int nshares = shares_of(nthreads);
  const std::vector<int32_t>& top = cut.top;
  const int32_t tb = std::max(1, ordering_detail::inv_tile);
  const buffer_sizes& team_sz = plan.team_sz;
  const buffer_sizes& one_sz = plan.one_sz;
  const size_t max_panel = plan.max_panel, max_wrows = plan.max_wrows;
  kept_work<inverse_work_t>::lease lease(kept_inverse_work);
  std::vector<node_work>& ws = lease.work().ws;
  if (ws.size() < static_cast<size_t>(nthreads)) ws.resize(static_cast<size_t>(nthreads));
  for (size_t t = 0; t < static_cast<size_t>(nthreads); ++t) {
    node_work& w = ws[t];
    w.node_end = &node_end;
    const buffer_sizes z{std::max(one_sz.nbb, t == 0 ? team_sz.nbb : 0), std::max(one_sz.inb, t == 0 ? team_sz.inb : 0),
                    std::max(one_sz.z, t == 0 ? team_sz.z : 0), std::max(one_sz.rows, t == 0 ? team_sz.rows : 0)};
    grow(w.rows, z.rows, "rows");
    grow(w.places, 2 * std::max(one_sz.rows, team_sz.rows), "pair places");
    grow(w.t11, z.nbb, "TTT2");
    grow(w.s21, z.inb, "S21");
    grow(w.f21, z.inb, "F21");
    if (z.z > 0) try_grow(w.z22, z.z);  // without it, F21 pair by pair
    grow(w.sweep, waves.pairs, "wave rows");
    grow(w.sorted, waves.pairs, "wave rows");
    grow(w.row_count, waves.span, "wave rows");
    if (waves.arena_rows > 0) grow(w.column, static_cast<size_t>(n) + 1, "column by row");
  }
  grow(lease.work().wave_rows, waves.arena_rows, "wave rows");
  grow(lease.work().wave_blocks, waves.arena_blocks, "wave blocks");
  grow(ws[0].panel, max_panel, "L columns");
  grow(ws[0].tmp, std::max(max_wrows, static_cast<size_t>(nthreads) * tb * tb), "W tiles");

  // whether top node k is done by the team (nodes beyond the equations are
  // not); a token per node for the order of the small ones
  const auto team_top = [&](int32_t k) {
    const int32_t e = f.inode(k + 1) + 1, fl = std::min(f.inode(k), m);
    return fl >= e && by_team(fl - e + 1, f.ixvec1(fl + 1) - f.ixvec1(fl));
  };
  int32_t failed = 0, failed_node = 0, diag_zero = 0;  // info and node of the failing block
  auto record_failure = [&](int32_t k, int32_t info) {
#pragma omp critical(takainv_failure)
    if (failed_node == 0 || k < failed_node) {
      failed_node = k;
#pragma omp atomic write
      failed = info;
    }
  };
#pragma omp parallel num_threads(nthreads)
  {
    const int tid = omp_get_thread_num();
    node_work& mine = ws[static_cast<size_t>(tid)];
    node_work& team = ws[0];
    int32_t run = 0;  // runs of small nodes in the top passed
    for (size_t q = 0; q < top.size(); ++q) {
      const int32_t k = top[q];
      const int32_t e = f.inode(k + 1) + 1, fl = std::min(f.inode(k), m);
      if (fl < e) continue;
      if (!by_team(fl - e + 1, f.ixvec1(fl + 1) - f.ixvec1(fl))) {
        // a run of small nodes up to the next wide one, wave after wave, the
        // shares of a wave as tasks (taken by the threads free, none waiting
        // for a thread that has no share)
        size_t q1 = q + 1;
        while (q1 < top.size() && !team_top(top[q1])) ++q1;
#pragma omp single
        for (int32_t wv = waves.run_first[static_cast<size_t>(run)];
             wv < waves.run_first[static_cast<size_t>(run) + 1]; ++wv) {
          for (int t = 0; t < nshares; ++t) {
            const size_t at = static_cast<size_t>(wv) * (static_cast<size_t>(nshares) + 1) + static_cast<size_t>(t);
            if (waves.share[at] == waves.share[at + 1]) continue;
#pragma omp task default(shared) firstprivate(at)
            {
              int32_t stop = 0;
#pragma omp atomic read
              stop = failed;
              if (stop == 0) {
                int info = 0;
                const int32_t bad = wave_share(f, m, ws[static_cast<size_t>(omp_get_thread_num())], waves,
                                               static_cast<size_t>(waves.share[at]),
                                               static_cast<size_t>(waves.share[at + 1]),
                                               lease.work().wave_rows.data(), lease.work().wave_blocks.data(), info);
                if (bad != 0) record_failure(bad, info);
              }
            }
          }
#pragma omp taskwait
        }
        ++run;
        q = q1 - 1;
        continue;
      }
#pragma omp barrier
      if (failed != 0) continue;  // no thread writes it between the barriers around this read
      int32_t ni = 0;
#pragma omp single copyprivate(ni)
      {
        ni = list_rows(f, m, fl, team.rows.data());
        diag_zero = 0;
        for (int32_t j = e; j <= fl && diag_zero == 0; ++j)
          if (f.dia(j) == 0.0) diag_zero = j - e + 1;
      }
      if (diag_zero != 0) {
        if (tid == 0) record_failure(k, diag_zero);
        continue;
      }
      team_node(f, team, node_dims{e, fl, fl - e + 1, ni}, m, mine.places.data());
    }
#pragma omp barrier
    // the subtrees below, one thread each
#pragma omp for schedule(dynamic, 1)
    for (int32_t q = 0; q < cut.count(); ++q) {
      const size_t sbt = static_cast<size_t>(cut.order[static_cast<size_t>(q)]);
      for (int32_t k = cut.root[sbt]; k < cut.root[sbt] + cut.size[sbt]; ++k) {
        const int32_t e = f.inode(k + 1) + 1, fl = std::min(f.inode(k), m);
        if (fl < e) continue;
        int32_t stop = 0;
#pragma omp atomic read
        stop = failed;
        if (stop != 0) break;
        const node_dims d{e, fl, fl - e + 1, list_rows(f, m, fl, mine.rows.data())};
        const int info = serial_node(f, mine, d, m);
        if (info != 0) record_failure(k, info);
      }
    }
  }
  options.details = details;
  if (failed != 0) {
    lapack_rank(failed, 6, "TAKAHA", 6, "DPOTRI", true);
    stoptavrin();
  }
  end_inverse(f);
}

void takaha_inverse(factor_t& f, int32_t n, int32_t iflag, Vec<double>* solns) {
  tvntimes(0, log_unit, 0, "");
  if (options.details)
    screen() << ff("BEGIN sparse matrix inversion", cpu_seconds(), times.wtim) << '\n';
  // M = U D U' with U unit lower triangular
#pragma omp parallel for schedule(static)
  for (int32_t j = 1; j <= n; ++j) {
    const double d = f.dia(j);
    f.dia(j) = d * d;
    for (int64_t p = f.ixvec1(j); p < f.ixvec1(j + 1); ++p) f.xspars(p) /= d;
  }
  if (solns != nullptr) back_solve(f, n, true, *solns);
  const int32_t m = n - iflag;
  if (m >= 1) {
    std::vector<int32_t> pos, rows;
    std::vector<double> u, a;
    alloc_named(pos, int64_t{n} + 1, "row marker");
    alloc_named(rows, int64_t{n}, "rows");
    alloc_named(u, int64_t{n}, "u values");
    alloc_named(a, int64_t{n}, "sums");
    f.dia(m) = 1.0 / f.dia(m);
    for (int32_t j = m - 1; j >= 1; --j) {
      if (options.details ? j % 5000 == 0 : (!options.terse && j % 25000 == 0))
        screen() << (options.details ? ff("SparseInv", j, m, cpu_seconds()) : ff("SparseInv", j, m))
                 << '\n';
      f.dia(j) = 1.0 / f.dia(j);
      const column c = col(f, j);
      int32_t nc = 0;
      for (int64_t p = c.p0; p < c.p1; ++p) {
        const int32_t r = f.ixsub(p + c.shift);
        if (r > m) break;
        rows[static_cast<size_t>(nc)] = r;
        u[static_cast<size_t>(nc)] = f.xspars(p);
        a[static_cast<size_t>(nc)] = 0.0;
        pos[static_cast<size_t>(r)] = ++nc;
      }
      if (nc == 0) continue;
      for (int32_t wv = 0; wv < nc; ++wv) {
        const int32_t k = rows[static_cast<size_t>(wv)];
        const double uw = u[static_cast<size_t>(wv)];
        double s = uw * f.dia(k);
        const column ck = col(f, k);
        for (int64_t p = ck.p0; p < ck.p1; ++p) {
          const int32_t r = f.ixsub(p + ck.shift);
          if (r > m) break;
          const int32_t q = pos[static_cast<size_t>(r)];
          if (q == 0) continue;
          const double z = f.xspars(p);
          a[static_cast<size_t>(q - 1)] += uw * z;
          s += z * u[static_cast<size_t>(q - 1)];
        }
        a[static_cast<size_t>(wv)] += s;
      }
      double dsum = 0.0;
      for (int32_t wv = 0; wv < nc; ++wv) {
        f.xspars(c.p0 + wv) = -a[static_cast<size_t>(wv)];
        dsum += a[static_cast<size_t>(wv)] * u[static_cast<size_t>(wv)];
        pos[static_cast<size_t>(rows[static_cast<size_t>(wv)])] = 0;
      }
      f.dia(j) += dsum;
    }
  }
  end_inverse(f);
}

}  // namespace tvn
