// Small graphs and matrices for the ordering, symbolic factorisation and
// sparse-inverse tests: adjacency structures in compressed rows (1-based,
// both triangles), a reference symbolic factorisation by elimination on a
// boolean matrix, random sparse positive definite matrices with dense
// blocks, and the factor of such a matrix put into the factor storage.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "common/extlibs.h"
#include "common/factor.h"
#include "common/tvn_array.h"
#include "ordering/ordering.h"

namespace tvn::test {

// An undirected graph on nodes 1..n by its edge set.
struct graph {
  int32_t n = 0;
  std::set<std::pair<int32_t, int32_t>> edges;  // (i, j) with i > j
  void add(int32_t i, int32_t j) {
    if (i != j) edges.insert({std::max(i, j), std::min(i, j)});
  }
};

// Compressed rows of both triangles, each row ascending, with `spare`
// unused entries after the structure.
struct adjacency_rows_t {
  Vec<int32_t> xadj, adjncy;
};
inline adjacency_rows_t to_rows(const graph& g, int64_t spare = 0) {
  std::vector<std::vector<int32_t>> nb(static_cast<size_t>(g.n) + 1);
  for (const auto& [i, j] : g.edges) {
    nb[static_cast<size_t>(i)].push_back(j);
    nb[static_cast<size_t>(j)].push_back(i);
  }
  adjacency_rows_t a;
  a.xadj.alloc(g.n + 1);
  a.adjncy.alloc(std::max<int64_t>(1, 2 * static_cast<int64_t>(g.edges.size()) + spare));
  int32_t p = 1;
  for (int32_t v = 1; v <= g.n; ++v) {
    a.xadj(v) = p;
    auto& l = nb[static_cast<size_t>(v)];
    std::sort(l.begin(), l.end());
    for (const int32_t w : l) a.adjncy(p++) = w;
  }
  a.xadj(g.n + 1) = p;
  return a;
}

inline graph grid(int32_t nx, int32_t ny) {
  graph g;
  g.n = nx * ny;
  auto id = [&](int32_t x, int32_t y) { return 1 + x + y * nx; };
  for (int32_t y = 0; y < ny; ++y)
    for (int32_t x = 0; x < nx; ++x) {
      if (x + 1 < nx) g.add(id(x, y), id(x + 1, y));
      if (y + 1 < ny) g.add(id(x, y), id(x, y + 1));
    }
  return g;
}

inline graph random_graph(int32_t n, double p, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  graph g;
  g.n = n;
  for (int32_t i = 2; i <= n; ++i)
    for (int32_t j = 1; j < i; ++j)
      if (u(rng) < p) g.add(i, j);
  return g;
}

// The pattern of an animal model: nodes 1..herds the herd effects, then
// two sexes, then the animals, each of an earlier sire and dam (some
// unknown) with its parents and their mates as neighbours (the pattern of
// the relationship inverse) and, for the animals with a record, its herd and
// sex; the last node is the right-hand side, a neighbour of every herd, sex
// and recorded animal. Fixed seed: the same graph every time.
inline graph animal_graph(int32_t animals, int32_t herds, uint32_t seed) {
  std::mt19937 rng(seed);
  graph g;
  const int32_t first = herds + 3, last = herds + 2 + animals;
  g.n = last + 1;
  std::uniform_real_distribution<double> u(0, 1);
  for (int32_t a = first; a <= last; ++a) {
    // parents from the animals born before, the later ones more often
    const int32_t born = a - first;
    const auto parent = [&]() -> int32_t {
      if (born < 50 || u(rng) < 0.05) return 0;
      const double x = std::sqrt(u(rng));
      return first + static_cast<int32_t>(x * (born - 1));
    };
    const int32_t s = parent(), d = parent();
    if (s != 0) g.add(a, s);
    if (d != 0) g.add(a, d);
    if (s != 0 && d != 0) g.add(s, d);
    if (u(rng) < 0.8) {
      const int32_t h = 1 + static_cast<int32_t>(u(rng) * herds);
      g.add(a, std::min(h, herds));
      g.add(a, herds + 1 + (a % 2));
      g.add(a, g.n);
    }
  }
  for (int32_t h = 1; h <= herds + 2; ++h) g.add(h, g.n);
  return g;
}

// Natural order: row k holds node k.
inline void natural(int32_t n, Vec<int32_t>& perm, Vec<int32_t>& invp) {
  perm.alloc(n + 1);
  invp.alloc(n + 1);
  for (int32_t k = 1; k <= n + 1; ++k) perm(k) = invp(k) = k;
}

// Symbolic factorisation into f with ample subscript room.
inline void symbolic(const graph& g, const Vec<int32_t>& perm, const Vec<int32_t>& invp,
                     factor_t& f) {
  const adjacency_rows_t a = to_rows(g);
  const int64_t cap = static_cast<int64_t>(g.n) * (g.n + 1) / 2 + 1;
  f.ixsub.alloc(cap);
  f.maxsub = cap;
  int32_t status = -1;
  ssmbfct(g.n, a.xadj, a.adjncy, perm, invp, f, status);
}

// Rows of column j of the factor, by the addressing rule.
inline std::vector<int32_t> column_rows(const factor_t& f, int32_t j) {
  std::vector<int32_t> r;
  for (int64_t p = f.ixvec1(j); p < f.ixvec1(j + 1); ++p)
    r.push_back(f.ixsub(f.ixvec2(j) + p - f.ixvec1(j)));
  return r;
}

// Reference: the pattern of L by elimination on a boolean matrix of the
// ordered graph (rows below the diagonal of each column).
inline std::vector<std::vector<int32_t>> reference_pattern(const graph& g, const Vec<int32_t>& invp) {
  const int32_t n = g.n;
  std::vector<std::vector<char>> b(static_cast<size_t>(n) + 1, std::vector<char>(static_cast<size_t>(n) + 1, 0));
  for (const auto& [i, j] : g.edges) {
    const int32_t r = invp(i), c = invp(j);
    b[static_cast<size_t>(std::max(r, c))][static_cast<size_t>(std::min(r, c))] = 1;
  }
  std::vector<std::vector<int32_t>> col(static_cast<size_t>(n) + 1);
  for (int32_t k = 1; k <= n; ++k) {
    for (int32_t r = k + 1; r <= n; ++r)
      if (b[static_cast<size_t>(r)][static_cast<size_t>(k)]) col[static_cast<size_t>(k)].push_back(r);
    const auto& c = col[static_cast<size_t>(k)];
    for (size_t x = 0; x < c.size(); ++x)
      for (size_t y = 0; y < x; ++y) b[static_cast<size_t>(c[x])][static_cast<size_t>(c[y])] = 1;
  }
  return col;
}

// ------------------------------------------------------------ matrices

// A random sparse positive definite matrix: cliques of the given sizes
// (dense blocks of consecutive nodes, giving supernodes of those sizes)
// joined by random edges, values with a dominant diagonal. Dense,
// column-major, 0-based.
struct spd_t {
  graph g;
  std::vector<double> a;  // n x n
};
inline spd_t random_spd(const std::vector<int32_t>& blocks, int32_t links, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  spd_t s;
  int32_t n = 0;
  for (const int32_t b : blocks) n += b;
  s.g.n = n;
  int32_t at = 1;
  for (const int32_t b : blocks) {
    for (int32_t i = at; i < at + b; ++i)
      for (int32_t j = at; j < i; ++j) s.g.add(i, j);
    at += b;
  }
  std::uniform_int_distribution<int32_t> node(1, n);
  for (int32_t k = 0; k < links; ++k) s.g.add(node(rng), node(rng));
  s.a.assign(static_cast<size_t>(n) * n, 0.0);
  std::vector<double> rowsum(static_cast<size_t>(n), 0.0);
  for (const auto& [i, j] : s.g.edges) {
    const double v = u(rng);
    s.a[static_cast<size_t>(i - 1) + static_cast<size_t>(j - 1) * n] = v;
    s.a[static_cast<size_t>(j - 1) + static_cast<size_t>(i - 1) * n] = v;
    rowsum[static_cast<size_t>(i - 1)] += std::abs(v);
    rowsum[static_cast<size_t>(j - 1)] += std::abs(v);
  }
  for (int32_t i = 0; i < n; ++i) s.a[static_cast<size_t>(i) * (n + 1)] = 1.0 + rowsum[static_cast<size_t>(i)] + std::abs(u(rng));
  return s;
}

// The matrix in the ordered numbering: row/column k is node perm(k).
inline std::vector<double> permuted(const spd_t& s, const Vec<int32_t>& perm) {
  const int32_t n = s.g.n;
  std::vector<double> b(static_cast<size_t>(n) * n);
  for (int32_t c = 1; c <= n; ++c)
    for (int32_t r = 1; r <= n; ++r)
      b[static_cast<size_t>(r - 1) + static_cast<size_t>(c - 1) * n] =
          s.a[static_cast<size_t>(perm(r) - 1) + static_cast<size_t>(perm(c) - 1) * n];
  return b;
}

// Dense Cholesky factor (lower) of b, put into the factor storage f whose
// structure is that of b's pattern. Entries outside the pattern of f are
// exactly zero in the dense factor.
inline void put_factor(std::vector<double> b, int32_t n, factor_t& f) {
  int info = 0;
  dpotrf_("L", &n, b.data(), &n, &info, 1);
  f.dia.alloc(n);
  f.xspars.alloc(std::max<int64_t>(f.maxlnz, 1));
  for (int32_t j = 1; j <= n; ++j) {
    f.dia(j) = b[static_cast<size_t>(j - 1) * (n + 1)];
    for (int64_t p = f.ixvec1(j); p < f.ixvec1(j + 1); ++p) {
      const int32_t r = f.ixsub(f.ixvec2(j) + p - f.ixvec1(j));
      f.xspars(p) = b[static_cast<size_t>(r - 1) + static_cast<size_t>(j - 1) * n];
    }
  }
}

}  // namespace tvn::test
