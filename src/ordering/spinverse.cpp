// The sparse inverse within the pattern of the Cholesky factor (Takahashi
// relations): by supernodes with dense block kernels, or column by column;
// and the supernode partition of the factor's columns.
#include <algorithm>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/errorlines.h"
#include "common/extlibs.h"
#include "common/fformat.h"
#include "common/freefmt.h"
#include "common/messages.h"
#include "common/options.h"
#include "common/times.h"
#include "common/units.h"
#include "ordering/ordering.h"
#include "ordering/work.h"

namespace tvn {

using ordering_detail::alloc_named;

void supernode_partition(factor_t& f, int32_t n) {
  alloc_named(f.inode, int64_t{n} + 1, "INODE");
  f.nnode = 0;
  if (n < 1) return;
  int32_t g = n, closed = 0;
  for (int32_t j = n - 1; j >= 1; --j) {
    const int64_t p0 = f.ixvec1(j), p1 = f.ixvec1(j + 1);
    const int64_t shift = f.ixvec2(j) - p0;
    int32_t cnt = 0;
    for (int64_t p = p0; p < p1 && f.ixsub(shift + p) <= g; ++p) ++cnt;
    if (cnt != g - j) {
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

void end_inverse() {
  if (options.print_times || options.verbose) tvntimes(2, log_unit, 15, "End: Takaha-inv");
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

// Scratch of the supernodal inverse, owned by the call and apart from the
// factorisation's blocks (sparse.ttt2, sparse.fff2), so that the inverse
// never competes for the buffers the factorisation holds.
struct node_work {
  std::vector<double> t11, s21, f21, z22;
  std::vector<int32_t> pos;   // (n+1): position of a row below the block, 0 otherwise
  std::vector<int32_t> rows;  // the rows below the block, ascending
  std::vector<int32_t> node_end;  // (n+1): last column of the supernode of each column
};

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

// As grow, but false when the memory is not there.
bool try_grow(std::vector<double>& v, size_t n) {
  if (v.size() >= n) return true;
  try {
    v.resize(n);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

// Calls fn(a, b, Z(ra, rb)) for every pair a >= b, b0 <= b <= b1, of the
// ascending rows rows[0..ni-1] of one column of the factor (positions 1..ni). Every such
// pair is a position of the pattern (the rows of a column form a clique of
// the factor), so each is looked up, not searched for: the rows of column
// rb up to the end of its supernode come in order at known places, the
// others are found by galloping forward through the column.
template <class F>
void row_pairs(const factor_t& f, const int32_t* rows, int32_t ni, const std::vector<int32_t>& node_end,
               int32_t b0, int32_t b1, F&& fn) {
  for (int32_t b = b0; b <= b1; ++b) {
    const int32_t rb = rows[b - 1];
    fn(b, b, f.dia(rb));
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
      fn(a, b, f.xspars(q));
      ++q;
    }
  }
}

// The last column of the supernode of each column, from the partition of
// the structure in force (made anew when it does not fit).
void node_ends(factor_t& f, int32_t n, std::vector<int32_t>& end) {
  if (f.nrows != n || f.inode.size() != n + 1 || f.nnode < 1 || f.inode(1) != n)
    supernode_partition(f, n);
  grow(end, static_cast<size_t>(n) + 1, "row marker");
  for (int32_t k = 1; k <= f.nnode; ++k)
    for (int32_t j = f.inode(k + 1) + 1; j <= f.inode(k); ++j) end[static_cast<size_t>(j)] = f.inode(k);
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

void takainv_nodes(factor_t& f, int32_t n, int32_t iflag, Vec<double>* solns) {
  const bool timed = options.verbose;
  begin_inverse(timed);
  if (timed)
    screen() << ff("BEGIN sparse matrix inversion", cpu_seconds(), times.wtim) << '\n';
  const bool details = options.details;
  options.details = false;
  if (solns != nullptr) back_solve(f, n, false, *solns);

  const int32_t m = n - iflag;
  node_work w;
  grow(w.pos, static_cast<size_t>(n) + 1, "row marker");
  node_ends(f, n, w.node_end);
  const double one = 1.0;
  for (int32_t k = 1; k <= f.nnode; ++k) {
    const int32_t e = f.inode(k + 1) + 1;
    const int32_t fl = std::min(f.inode(k), m);
    if (fl < e) continue;
    const int32_t nb = fl - e + 1;
    // rows below the block within m: those of its last column
    w.rows.clear();
    {
      const column c = col(f, fl);
      for (int64_t p = c.p0; p < c.p1; ++p) {
        const int32_t r = f.ixsub(p + c.shift);
        if (r > m) break;
        w.rows.push_back(r);
        w.pos[static_cast<size_t>(r)] = static_cast<int32_t>(w.rows.size());
      }
    }
    const int32_t ni = static_cast<int32_t>(w.rows.size());
    const size_t nbb = static_cast<size_t>(nb) * nb, inb = static_cast<size_t>(ni) * nb;
    grow(w.t11, nbb, "TTT2");
    std::fill(w.t11.begin(), w.t11.begin() + static_cast<std::ptrdiff_t>(nbb), 0.0);
    double* t11 = w.t11.data();
    double* s21 = nullptr;
    if (ni > 0) {
      grow(w.s21, inb, "S21");
      grow(w.f21, inb, "F21");
      s21 = w.s21.data();
      std::fill(s21, s21 + inb, 0.0);
    }
    for (int32_t j = e; j <= fl; ++j) {
      const int32_t jj = j - e;
      t11[jj + jj * static_cast<size_t>(nb)] = f.dia(j);
      const column c = col(f, j);
      for (int64_t p = c.p0; p < c.p1; ++p) {
        const int32_t r = f.ixsub(p + c.shift);
        if (r <= fl) t11[(r - e) + jj * static_cast<size_t>(nb)] = f.xspars(p);
        else if (r <= m) s21[(w.pos[static_cast<size_t>(r)] - 1) + jj * static_cast<size_t>(ni)] = f.xspars(p);
        else break;
      }
    }
    const bool small = nb < dense_z22_min;
    int info = 0;
    if (small) {
      info = small_block_inverse(t11, nb, s21, ni);
    } else {
      if (ni > 0) dtrsm_("R", "L", "N", "N", &ni, &nb, &one, t11, &nb, s21, &ni, 1, 1, 1, 1);
      dpotri_("L", &nb, t11, &nb, &info, 1);
    }
    if (info != 0) {
      options.details = details;
      lapack_rank(info, 6, "TAKAHA", 6, "DPOTRI", true);
      stoptavrin();
    }
    if (ni > 0) {
      double* f21 = w.f21.data();
      const size_t ld = static_cast<size_t>(ni);
      const int32_t wp = static_cast<int32_t>(
          std::min<int64_t>(ni, std::max<int64_t>(1, ordering_detail::z22_budget / ni)));
      if (!small && try_grow(w.z22, ld * static_cast<size_t>(wp))) {
        // F21 = Z22 S21 with Z22, the inverse at the rows below the block
        // (final already), gathered in panels of wp columns: the lower
        // triangle of rows b0.. and columns b0..b1 at a time
        std::fill(f21, f21 + inb, 0.0);
        double* z = w.z22.data();
        for (int32_t b0 = 1; b0 <= ni; b0 += wp) {
          const int32_t b1 = std::min(ni, b0 + wp - 1), pw = b1 - b0 + 1, nr = ni - b0 + 1;
          row_pairs(f, w.rows.data(), ni, w.node_end, b0, b1, [&](int32_t a, int32_t b, double v) {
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
        // F21 = Z22 S21 pair by pair
        std::fill(f21, f21 + inb, 0.0);
        row_pairs(f, w.rows.data(), ni, w.node_end, 1, ni, [&](int32_t a, int32_t b, double v) {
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
      // T11 += F21' S21 (the lower triangle is used)
      if (small) {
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
    // write the block of the inverse back into the pattern
    for (int32_t j = e; j <= fl; ++j) {
      const int32_t jj = j - e;
      f.dia(j) = t11[jj + jj * static_cast<size_t>(nb)];
      const column c = col(f, j);
      for (int64_t p = c.p0; p < c.p1; ++p) {
        const int32_t r = f.ixsub(p + c.shift);
        if (r <= fl) f.xspars(p) = t11[(r - e) + jj * static_cast<size_t>(nb)];
        else if (r <= m) f.xspars(p) = -w.f21[(w.pos[static_cast<size_t>(r)] - 1) + jj * static_cast<size_t>(ni)];
        else break;
      }
    }
    for (const int32_t r : w.rows) w.pos[static_cast<size_t>(r)] = 0;
  }
  options.details = details;
  end_inverse();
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
  end_inverse();
}

}  // namespace tvn
