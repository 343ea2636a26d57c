// A plain symbolic factorisation for tests and benchmarks: the non-zero
// pattern of the Cholesky factor of P A P' (elimination tree, then the row
// subtrees), put into compressed factor storage with one subscript list of
// its own per column, and the values of A loaded into that pattern.
//
// A is given by its lower triangle in 0-based compressed columns; perm(k) is
// the column of A that becomes column k+1 of the ordered matrix (empty:
// natural order). With compress, a column whose rows are those of the column
// before it without the first shares that column's subscripts; with relax,
// the supernodes are amalgamated as in the analysis.
#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "common/factor.h"
#include "common/symsparse.h"
#include "ordering/ordering.h"

namespace tvn::test {

// Where each entry of A lands in the factor storage: a position of xspars,
// or -(k+1) for diagonal k+1.
struct value_map_t {
  std::vector<int64_t> where;
};

inline std::vector<int32_t> inverse_perm(const std::vector<int32_t>& perm, int32_t n) {
  std::vector<int32_t> inv(n);
  if (perm.empty()) {
    std::iota(inv.begin(), inv.end(), 0);
    return inv;
  }
  for (int32_t k = 0; k < n; ++k) inv[perm[k]] = k;
  return inv;
}

// Pattern of L for P A P' into f (structure only; dia and xspars allocated
// and zero). Returns the map of A's entries into the storage.
inline value_map_t symbolic_factor(const symsparse_t& a, const std::vector<int32_t>& perm,
                                   factor_t& f, bool compress = false, bool relax = false) {
  const int32_t n = a.n;
  const std::vector<int32_t> inv = inverse_perm(perm, n);
  // rows of the ordered lower triangle: for row r the columns c < r
  std::vector<int64_t> rp(n + 1, 0);
  for (int32_t j = 0; j < n; ++j)
    for (int64_t p = a.colptr[j]; p < a.colptr[j + 1]; ++p) {
      const int32_t r = inv[a.rowind[p]], c = inv[j];
      if (r != c) ++rp[std::max(r, c) + 1];
    }
  for (int32_t r = 0; r < n; ++r) rp[r + 1] += rp[r];
  std::vector<int32_t> rc(rp[n]);
  {
    std::vector<int64_t> next(rp.begin(), rp.end() - 1);
    for (int32_t j = 0; j < n; ++j)
      for (int64_t p = a.colptr[j]; p < a.colptr[j + 1]; ++p) {
        const int32_t r = inv[a.rowind[p]], c = inv[j];
        if (r != c) rc[next[std::max(r, c)]++] = std::min(r, c);
      }
  }
  // elimination tree (Liu, with path compression)
  std::vector<int32_t> parent(n, -1), anc(n, -1);
  for (int32_t i = 0; i < n; ++i)
    for (int64_t p = rp[i]; p < rp[i + 1]; ++p) {
      int32_t c = rc[p];
      while (anc[c] != -1 && anc[c] != i) {
        const int32_t nx = anc[c];
        anc[c] = i;
        c = nx;
      }
      if (anc[c] == -1) {
        anc[c] = i;
        parent[c] = i;
      }
    }
  // row subtrees: row i of L holds every column met walking up from the
  // columns of row i of A until a column already marked for i
  std::vector<int32_t> mark(n, -1);
  std::vector<int64_t> cnt(n, 0);
  auto walk = [&](auto&& visit) {
    std::fill(mark.begin(), mark.end(), -1);
    for (int32_t i = 0; i < n; ++i) {
      mark[i] = i;
      for (int64_t p = rp[i]; p < rp[i + 1]; ++p)
        for (int32_t c = rc[p]; mark[c] != i; c = parent[c]) {
          mark[c] = i;
          visit(c, i);
        }
    }
  };
  walk([&](int32_t c, int32_t) { ++cnt[c]; });
  f = factor_t{};
  f.nrows = n;
  f.ixvec1.alloc(n + 1);
  f.ixvec2.alloc(n + 1);
  f.ixvec1(1) = 1;
  for (int32_t j = 1; j <= n; ++j) f.ixvec1(j + 1) = f.ixvec1(j) + cnt[j - 1];
  f.maxlnz = f.ixvec1(n + 1) - 1;
  // the rows of every column, then (compressed) shared where they repeat
  std::vector<int32_t> rows(static_cast<size_t>(std::max<int64_t>(f.maxlnz, 1)));
  std::vector<int64_t> fillp(n);
  for (int32_t j = 0; j < n; ++j) fillp[j] = f.ixvec1(j + 1) - 1;
  walk([&](int32_t c, int32_t i) { rows[fillp[c]++] = i + 1; });
  std::vector<char> shares(n, 0);
  int64_t nsub = f.maxlnz;
  if (compress) {
    nsub = 0;
    for (int32_t j = 1; j <= n; ++j) {
      const int64_t len = f.ixvec1(j + 1) - f.ixvec1(j);
      shares[j - 1] = j > 1 && f.ixvec1(j) - f.ixvec1(j - 1) == len + 1 &&
                      rows[f.ixvec1(j - 1) - 1] == j;
      if (!shares[j - 1]) nsub += len;
    }
  }
  f.maxsub = nsub;
  f.ixsub.alloc(std::max<int64_t>(nsub, 1));
  int64_t next = 1;
  for (int32_t j = 1; j <= n; ++j) {
    const int64_t len = f.ixvec1(j + 1) - f.ixvec1(j);
    if (shares[j - 1]) {
      f.ixvec2(j) = f.ixvec2(j - 1) + 1;
      continue;
    }
    f.ixvec2(j) = next;
    for (int64_t k = 0; k < len; ++k) f.ixsub(next++) = rows[f.ixvec1(j) - 1 + k];
  }
  f.ixvec2(n + 1) = n >= 1 ? f.ixvec2(n) : 1;
  if (relax) relax_supernodes(f, n);
  f.dia.alloc(n);
  f.xspars.alloc(std::max<int64_t>(f.maxlnz, 1));
  value_map_t m;
  m.where.resize(a.nnz());
  for (int32_t j = 0; j < n; ++j)
    for (int64_t p = a.colptr[j]; p < a.colptr[j + 1]; ++p) {
      const int32_t r = inv[a.rowind[p]] + 1, c = inv[j] + 1;
      if (r == c) {
        m.where[p] = -static_cast<int64_t>(r);
      } else {
        const int64_t q = factor_pos(f, r, c);
        if (q == 0) throw std::logic_error("entry outside the factor pattern");
        m.where[p] = q;
      }
    }
  return m;
}

// Loads the values of A into the factor storage (everything else zero).
inline void load_values(const symsparse_t& a, const value_map_t& m, factor_t& f) {
  f.dia.fill(0.0);
  f.xspars.fill(0.0);
  for (int64_t p = 0; p < a.nnz(); ++p) {
    const int64_t w = m.where[p];
    if (w < 0) f.dia(-w) += a.val[p];
    else f.xspars(w) += a.val[p];
  }
}

}  // namespace tvn::test
