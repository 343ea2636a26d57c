// Matrices for the factorisation tests: random sparse positive definite
// matrices held densely and in compressed factor storage, and dense
// references.
#pragma once

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include <omp.h>

#include "common/factor.h"
#include "common/symsparse.h"
#include "ordering/ordering.h"
#include "support/dense.h"
#include "support/symbfact.h"
#include "support/tvn_test.h"

namespace tvn::test {

inline symsparse_t to_sparse(const Dense& d) {
  symsparse_t s;
  s.n = d.rows();
  s.colptr.assign(d.rows() + 1, 0);
  for (int32_t j = 1; j <= d.rows(); ++j) {
    for (int32_t i = j; i <= d.rows(); ++i)
      if (i == j || d(i, j) != 0.0) {
        s.rowind.push_back(i - 1);
        s.val.push_back(d(i, j));
      }
    s.colptr[j] = static_cast<int64_t>(s.rowind.size());
  }
  return s;
}

// A dominant diagonal: the matrix becomes positive definite.
inline void make_dominant(Dense& d, uint32_t seed) {
  std::mt19937 rng(seed + 1);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int32_t j = 1; j <= d.rows(); ++j) {
    double s = 0;
    for (int32_t i = 1; i <= d.rows(); ++i)
      if (i != j) s += std::fabs(d(i, j));
    d(j, j) = s + 0.5 + u(rng);
  }
}

// Random off-diagonal entries (share p of the lower triangle) and a
// dominant diagonal.
inline Dense random_spd(int32_t n, double p, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Dense d(n);
  for (int32_t j = 1; j <= n; ++j)
    for (int32_t i = j + 1; i <= n; ++i)
      if (u(rng) < p) d.sym(i, j, u(rng) - 0.5);
  make_dominant(d, seed);
  return d;
}

// Dense diagonal blocks of the given sizes (consecutive cliques, which the
// partition makes supernodes), each block linked to `links` random rows of a
// random tail of `tail` rows, and no block to the next one.
inline Dense blocks_spd(const std::vector<int32_t>& sizes, int32_t tail, int32_t links,
                          uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  int32_t n = tail;
  for (int32_t s : sizes) n += s;
  Dense d(n);
  const int32_t t0 = n - tail;  // last column before the tail
  int32_t b0 = 0;
  for (int32_t s : sizes) {
    for (int32_t j = b0 + 1; j <= b0 + s; ++j)
      for (int32_t i = j + 1; i <= b0 + s; ++i) d.sym(i, j, u(rng) - 0.5);
    // links from random columns of the block to random tail rows after the
    // first two (the first rows below a block never continue it)
    for (int32_t k = 0; k < links; ++k) {
      const int32_t c = b0 + 1 + static_cast<int32_t>(u(rng) * s);
      const int32_t r = t0 + 3 + static_cast<int32_t>(u(rng) * (tail - 2));
      d.sym(std::min(r, n), c, u(rng) - 0.5);
    }
    b0 += s;
  }
  for (int32_t j = t0 + 1; j <= n; ++j)
    for (int32_t i = j + 1; i <= n; ++i)
      if (u(rng) < 0.2) d.sym(i, j, u(rng) - 0.5);
  make_dominant(d, seed);
  return d;
}

// Many small supernodes (factorised by columns or by dense kernels) ahead
// of a large one that collects their updates.
inline Dense small_nodes_spd() {
  std::vector<int32_t> sizes;
  for (int k = 0; k < 120; ++k) sizes.push_back(1 + (k * 7) % 6 + (k % 10 == 0 ? 8 : 0));
  return blocks_spd(sizes, 70, 3, 14);
}

// Small supernodes ahead of a large one (45 columns, a clique) that is not
// the last: its first column and the small nodes reach rows of the last
// supernode (12 columns), so the columns the large one collects go on below it.
inline Dense small_nodes_above_spd() {
  std::mt19937 rng(15);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const int32_t nsmall = 60, big = 45, last = 12;
  std::vector<int32_t> sizes;
  for (int k = 0; k < nsmall; ++k) sizes.push_back(1 + k % 3);
  int32_t n = big + last;
  for (int32_t s : sizes) n += s;
  Dense d(n);
  const int32_t t1 = n - big - last, t2 = n - last;  // columns before the large and the last node
  int32_t b0 = 0;
  for (int32_t s : sizes) {
    for (int32_t j = b0 + 1; j <= b0 + s; ++j)
      for (int32_t i = j + 1; i <= b0 + s; ++i) d.sym(i, j, u(rng) - 0.5);
    for (int k = 0; k < 3; ++k) {
      const int32_t c = b0 + 1 + static_cast<int32_t>(u(rng) * s);
      const int32_t r = k < 2 ? t1 + 1 + static_cast<int32_t>(u(rng) * big)
                              : t2 + 1 + static_cast<int32_t>(u(rng) * last);
      d.sym(std::min(r, k < 2 ? t2 : n), c, u(rng) - 0.5);
    }
    b0 += s;
  }
  for (int32_t j = t1 + 1; j <= t2; ++j)
    for (int32_t i = j + 1; i <= t2; ++i) d.sym(i, j, u(rng) - 0.5);
  for (int32_t j = t2 + 1; j <= n; ++j)
    for (int32_t i = j + 1; i <= n; ++i) d.sym(i, j, u(rng) - 0.5);
  for (int32_t r : {t2 + 2, t2 + 5, t2 + 9}) d.sym(r, t1 + 1, u(rng) - 0.5);
  make_dominant(d, 15);
  return d;
}

// Herd fixed effects (equations 1..nherd) and animals with their inverse
// relationship matrix (no inbreeding) times alpha; one record on every
// animal after the first tenth. Sires come from a few males of the earlier
// animals, dams from any of them.
inline symsparse_t animal_model(int32_t nanim, int32_t nherd, uint32_t seed) {
  std::mt19937 rng(seed);
  std::map<std::pair<int32_t, int32_t>, double> c;  // (row, column), row >= column, 0-based
  auto add = [&](int32_t i, int32_t j, double v) {
    if (i < j) std::swap(i, j);
    c[{i, j}] += v;
  };
  const double alpha = 2.0;
  const int32_t nfound = nanim / 10;
  for (int32_t a = 1; a <= nanim; ++a) {
    int32_t s = 0, d = 0;
    if (a > nfound) {
      const int32_t lo = std::max(1, a - nanim / 4);
      s = lo + static_cast<int32_t>(rng() % 20) % (a - lo);  // few sires of the recent animals
      d = 1 + static_cast<int32_t>(rng() % static_cast<uint32_t>(a - 1));
      if (rng() % 20 == 0 || d == s) d = 0;
    }
    const int known = (s > 0) + (d > 0);
    const double b = alpha / (1.0 - 0.25 * known);
    const int32_t e = nherd + a - 1;
    add(e, e, b);
    for (int32_t p : {s, d}) {
      if (p == 0) continue;
      add(e, nherd + p - 1, -0.5 * b);
      add(nherd + p - 1, nherd + p - 1, 0.25 * b);
    }
    if (s > 0 && d > 0) add(nherd + s - 1, nherd + d - 1, 0.25 * b);
    if (a > nfound) {
      const int32_t h = static_cast<int32_t>(rng() % static_cast<uint32_t>(nherd));
      add(h, h, 1.0);
      add(e, h, 1.0);
      add(e, e, 1.0);
    }
  }
  symsparse_t m;
  m.n = nherd + nanim;
  m.colptr.assign(static_cast<size_t>(m.n) + 1, 0);
  for (const auto& [ij, v] : c) ++m.colptr[static_cast<size_t>(ij.second) + 1];
  for (int32_t j = 0; j < m.n; ++j) m.colptr[static_cast<size_t>(j) + 1] += m.colptr[static_cast<size_t>(j)];
  m.rowind.resize(c.size());
  m.val.resize(c.size());
  std::vector<int64_t> next(m.colptr.begin(), m.colptr.end() - 1);
  for (const auto& [ij, v] : c) {  // by column, then row: ascending rows in each column
    const int64_t p = next[static_cast<size_t>(ij.second)]++;
    m.rowind[static_cast<size_t>(p)] = ij.first;
    m.val[static_cast<size_t>(p)] = v;
  }
  return m;
}

// Sizes of the supernodes of a partition, first columns first.
inline std::vector<int32_t> node_sizes(const factor_t& f) {
  std::vector<int32_t> s;
  for (int32_t k = f.nnode; k >= 1; --k) s.push_back(f.inode(k) - f.inode(k + 1));
  return s;
}

// The lower triangle held in a factor storage, as a dense matrix.
inline Dense from_factor(const factor_t& f) {
  Dense d(f.nrows);
  for (int32_t c = 1; c <= f.nrows; ++c) {
    d(c, c) = f.dia(c);
    for (int64_t p = f.ixvec1(c); p < f.ixvec1(c + 1); ++p)
      d(f.ixsub(f.ixvec2(c) + p - f.ixvec1(c)), c) = f.xspars(p);
  }
  return d;
}

// The matrix in compressed factor storage on its own pattern, with the
// supernode partition.
struct stored_t {
  factor_t f;
  value_map_t map;
  symsparse_t a;
  explicit stored_t(const Dense& d, bool compress = false, bool relax = false) : a(to_sparse(d)) {
    map = symbolic_factor(a, {}, f, compress, relax);
    load_values(a, map, f);
    count_nodes(f, f.nrows);
  }
  void reload() { load_values(a, map, f); }
};

inline double logdet(const factor_t& f) {
  double s = 0;
  for (int32_t j = 1; j <= f.nrows; ++j) s += std::log(f.dia(j));
  return 2 * s;
}

// Runs fn with the given OpenMP thread count.
template <class F>
void with_threads(int t, F&& fn) {
  const int old = omp_get_max_threads();
  omp_set_num_threads(t);
  fn();
  omp_set_num_threads(old);
}

}  // namespace tvn::test
