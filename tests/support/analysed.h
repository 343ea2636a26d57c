// A sparse positive definite matrix analysed as a run analyses its
// equations: the METIS order and the symbolic factorisation with its
// supernode partition, the values placed in the factor storage; then
// factorised and inverted within the pattern at a given thread count. For
// the tests and benchmarks of the threaded factorisation and inverse.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "common/factor.h"
#include "common/orders.h"
#include "common/symsparse.h"
#include "likelihood/likelihood.h"
#include "ordering/ordering.h"

namespace tvn::test {

// Lower triangle in 0-based compressed columns: row r (r > 0) takes `per`
// random earlier columns (values in -0.5 .. 0.5, repeats added), and each
// diagonal exceeds the absolute sum of its row by 0.1 to 0.6.
inline symsparse_t random_rows_sparse(int32_t n, int per, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-0.5, 0.5);
  std::vector<std::vector<std::pair<int32_t, double>>> col(static_cast<size_t>(n));
  for (int32_t r = 1; r < n; ++r)
    for (int k = 0; k < per; ++k) col[rng() % static_cast<uint32_t>(r)].push_back({r, u(rng)});
  std::vector<double> rowsum(static_cast<size_t>(n), 0.0);
  symsparse_t m;
  m.n = n;
  m.colptr.assign(static_cast<size_t>(n) + 1, 0);
  std::vector<std::vector<std::pair<int32_t, double>>> merged(static_cast<size_t>(n));
  for (int32_t j = 0; j < n; ++j) {
    auto& c = col[static_cast<size_t>(j)];
    std::sort(c.begin(), c.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [r, v] : c) {
      auto& mj = merged[static_cast<size_t>(j)];
      if (!mj.empty() && mj.back().first == r) mj.back().second += v;
      else mj.push_back({r, v});
    }
    for (const auto& [r, v] : merged[static_cast<size_t>(j)]) {
      rowsum[static_cast<size_t>(r)] += std::fabs(v);
      rowsum[static_cast<size_t>(j)] += std::fabs(v);
    }
  }
  std::uniform_real_distribution<double> extra(0.1, 0.6);
  for (int32_t j = 0; j < n; ++j) {
    m.rowind.push_back(j);
    m.val.push_back(rowsum[static_cast<size_t>(j)] + extra(rng));
    for (const auto& [r, v] : merged[static_cast<size_t>(j)]) {
      m.rowind.push_back(r);
      m.val.push_back(v);
    }
    m.colptr[static_cast<size_t>(j) + 1] = static_cast<int64_t>(m.rowind.size());
  }
  return m;
}

// The matrix in factor storage on the pattern a run analyses.
struct analysed_t {
  symsparse_t a;
  factor_t f;
  std::vector<int64_t> where;  // entry p of a: position of xspars, or -(k+1) for diagonal k+1

  explicit analysed_t(symsparse_t m) : a(std::move(m)) {
    const int32_t n = a.n;
    std::vector<std::vector<int32_t>> nb(static_cast<size_t>(n) + 1);
    for (int32_t j = 0; j < n; ++j)
      for (int64_t p = a.colptr[j]; p < a.colptr[j + 1]; ++p)
        if (a.rowind[p] != j) {
          nb[static_cast<size_t>(j) + 1].push_back(a.rowind[p] + 1);
          nb[static_cast<size_t>(a.rowind[p]) + 1].push_back(j + 1);
        }
    Vec<int32_t> xadj, adjncy;
    xadj.alloc(n + 1);
    adjncy.alloc(std::max<int64_t>(1, 2 * (a.nnz() - n)));
    int32_t q = 1;
    for (int32_t v = 1; v <= n; ++v) {
      xadj(v) = q;
      std::sort(nb[static_cast<size_t>(v)].begin(), nb[static_cast<size_t>(v)].end());
      for (int32_t w : nb[static_cast<size_t>(v)]) adjncy(q++) = w;
    }
    xadj(n + 1) = q;
    orders_t o;
    o.order_type = 3;  // METIS
    o.ivperm.alloc(n + 1);
    o.invprm.alloc(n + 1);
    o.ieqnew.alloc(n);
    int64_t nofsub = 0;
    find_order(n, xadj, adjncy, o, nofsub);
    f.ixsub.alloc(int64_t{64} * n);
    f.maxsub = f.ixsub.size();
    int32_t status = 0;
    ssmbfct(n, xadj, adjncy, o.ivperm, o.invprm, f, status);
    f.nrows = n;
    f.dia.alloc(n);
    f.xspars.alloc(std::max<int64_t>(f.maxlnz, 1));
    count_nodes(f, n);
    where.resize(static_cast<size_t>(a.nnz()));
    for (int32_t j = 0; j < n; ++j)
      for (int64_t p = a.colptr[j]; p < a.colptr[j + 1]; ++p) {
        int32_t r = o.invprm(a.rowind[p] + 1), c = o.invprm(j + 1);
        if (r < c) std::swap(r, c);
        if (r == c) {
          where[static_cast<size_t>(p)] = -r;
          continue;
        }
        const int32_t* rows = f.ixsub.data() + (f.ixvec2(c) - 1);
        const int64_t len = f.ixvec1(c + 1) - f.ixvec1(c);
        const int64_t k = std::lower_bound(rows, rows + len, r) - rows;
        if (k == len || rows[k] != r) throw std::logic_error("entry outside the pattern of the factor");
        where[static_cast<size_t>(p)] = f.ixvec1(c) + k;
      }
  }
  void load() {
    f.dia.fill(0.0);
    f.xspars.fill(0.0);
    for (int64_t p = 0; p < a.nnz(); ++p) {
      const int64_t w = where[static_cast<size_t>(p)];
      if (w < 0) f.dia(-w) += a.val[static_cast<size_t>(p)];
      else f.xspars(w) += a.val[static_cast<size_t>(p)];
    }
  }
  template <class F>
  static void on_threads(int t, F&& fn) {
    const int old = omp_get_max_threads();
    omp_set_num_threads(t);
    fn();
    omp_set_num_threads(old);
  }
  // The factor's values (diagonal, then the rest); false if not positive definite.
  bool factor(int threads, std::vector<double>& v) {
    load();
    int32_t rc = 0;
    on_threads(threads, [&] { rc = jvgsfct_right_nodes(f.nrows, f); });
    values(v);
    return rc == 0;
  }
  // The inverse within the pattern, from the factor held.
  void inverse(int threads, std::vector<double>& v) {
    on_threads(threads, [&] { takainv_nodes(f, f.nrows, 0, nullptr); });
    values(v);
  }
  void values(std::vector<double>& v) const {
    v.assign(f.dia.data(), f.dia.data() + f.nrows);
    v.insert(v.end(), f.xspars.data(), f.xspars.data() + f.maxlnz);
  }
  double logdet() const {
    double s = 0;
    for (int32_t j = 1; j <= f.nrows; ++j) s += std::log(f.dia(j));
    return 2 * s;
  }
  // Element p of a in the values v of factor() or inverse().
  double at(const std::vector<double>& v, int64_t p) const {
    const int64_t w = where[static_cast<size_t>(p)];
    return w < 0 ? v[static_cast<size_t>(-w) - 1] : v[static_cast<size_t>(f.nrows + w - 1)];
  }
};

}  // namespace tvn::test
