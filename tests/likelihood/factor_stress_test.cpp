// The threaded supernodal factorisation and sparse inverse run many times
// at several thread counts on patterns ordered and analysed as a run does
// (METIS, the symbolic factorisation with its supernode partition): heavy
// fill with wide supernodes over many rows, many small nodes that threads
// take by subtrees with their updates replayed beyond them, and cliques
// joined to a tail. A race shows only in some runs, so every run must give
// the bytes of one thread, and the log determinant and inverse must be
// those of the dense matrix.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "common/extlibs.h"
#include "common/orders.h"
#include "support/cases.h"
#include "factor_fixture.h"
#include "likelihood/likelihood.h"

namespace tvn::test {
namespace {

// Row r (r > 0) takes `per` random earlier columns; a dominant diagonal.
Dense random_rows_spd(int32_t n, int per, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-0.5, 0.5);
  Dense d(n);
  for (int32_t r = 2; r <= n; ++r)
    for (int k = 0; k < per; ++k) {
      const int32_t c = 1 + static_cast<int32_t>(rng() % static_cast<uint32_t>(r - 1));
      d.sym(r, c, d(r, c) + u(rng));
    }
  make_dominant(d, seed);
  return d;
}

// Herd effects and animals of a pedigree, one record each (the equations
// of an animal model): many small supernodes below a few wide ones.
Dense animal_model_spd(int32_t nanim, int32_t nherd, uint32_t seed) {
  std::mt19937 rng(seed);
  Dense d(nherd + nanim);
  for (int32_t a = 1; a <= nanim; ++a) {
    const int32_t e = nherd + a;
    const int32_t s = a > nanim / 10 ? 1 + static_cast<int32_t>(rng() % (a - 1)) : 0;
    const int32_t m = a > nanim / 10 ? 1 + static_cast<int32_t>(rng() % (a - 1)) : 0;
    d(e, e) += 2.0;
    for (int32_t p : {s, m})
      if (p > 0 && p != (p == m ? s : 0)) {
        d.sym(e, nherd + p, d(e, nherd + p) - 0.5);
        d(nherd + p, nherd + p) += 0.5;
      }
    const int32_t h = 1 + static_cast<int32_t>(rng() % static_cast<uint32_t>(nherd));
    d(h, h) += 1.0;
    d.sym(e, h, d(e, h) + 1.0);
    d(e, e) += 1.0;
  }
  make_dominant(d, seed);
  return d;
}

// The matrix in factor storage on the pattern a run analyses: the METIS
// order and the symbolic factorisation with its supernode partition.
struct analysed_t {
  symsparse_t a;
  factor_t f;
  value_map_t map;
  explicit analysed_t(const Dense& d) : a(to_sparse(d)) {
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
      std::sort(nb[v].begin(), nb[v].end());
      for (int32_t w : nb[v]) adjncy(q++) = w;
    }
    xadj(n + 1) = q;
    orders_t o;
    o.order_type = 3;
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
    // each entry of A at its place in the ordered factor's storage
    map.where.resize(static_cast<size_t>(a.nnz()));
    for (int32_t j = 0; j < n; ++j)
      for (int64_t p = a.colptr[j]; p < a.colptr[j + 1]; ++p) {
        int32_t r = o.invprm(a.rowind[p] + 1), c = o.invprm(j + 1);
        if (r < c) std::swap(r, c);
        if (r == c) {
          map.where[p] = -r;
          continue;
        }
        const int32_t* rows = f.ixsub.data() + (f.ixvec2(c) - 1);
        const int64_t len = f.ixvec1(c + 1) - f.ixvec1(c);
        const int64_t k = std::lower_bound(rows, rows + len, r) - rows;
        map.where[p] = k < len && rows[k] == r ? f.ixvec1(c) + k : 0;
        EXPECT_NE(map.where[p], 0) << "entry outside the pattern";
      }
  }
  std::vector<double> factor(int threads) {
    load_values(a, map, f);
    with_threads(threads, [&] { EXPECT_EQ(jvgsfct_right_nodes(f.nrows, f), 0); });
    return values();
  }
  std::vector<double> inverse(int threads) {
    with_threads(threads, [&] { takainv_nodes(f, f.nrows, 0, nullptr); });
    return values();
  }
  std::vector<double> values() const {
    std::vector<double> v(f.dia.data(), f.dia.data() + f.nrows);
    v.insert(v.end(), f.xspars.data(), f.xspars.data() + f.maxlnz);
    return v;
  }
};

bool same(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// log det and inverse of the dense matrix by LAPACK
double dense_logdet_inverse(const Dense& d, std::vector<double>& inv) {
  const int n = d.rows();
  inv = d.colmajor(n);
  int info = 0;
  dpotrf_("L", &n, inv.data(), &n, &info, 1);
  EXPECT_EQ(info, 0);
  double s = 0;
  for (int i = 0; i < n; ++i) s += std::log(inv[static_cast<size_t>(i) * (n + 1)]);
  dpotri_("L", &n, inv.data(), &n, &info, 1);
  return 2 * s;
}

struct pattern_case {
  const char* name;
  Dense (*make)();
  int runs;  // at each thread count
};

const pattern_case kPatterns[] = {
    {"heavy fill", [] { return random_rows_spd(2000, 6, 3); }, 8},
    {"animal model", [] { return animal_model_spd(2000, 30, 8); }, 5},
    {"cliques and tail",
     [] {
       std::vector<int32_t> sizes;
       for (int k = 0; k < 40; ++k) sizes.push_back(k % 8 == 0 ? 300 : 2 + k % 5);
       return blocks_spd(sizes, 500, 6, 21);
     },
     4},
};

using FactorStress = CaseTest<::testing::Test, pattern_case>;

TEST_P(FactorStress, EveryRunGivesTheFactorAndInverseOfOneThread) {
  const pattern_case& c = GetParam();
  const Dense d = c.make();
  analysed_t m(d);
  const std::vector<double> fac1 = m.factor(1);
  const double ld = logdet(m.f);
  const std::vector<double> inv1 = m.inverse(1);
  int bad_factor = 0, bad_inverse = 0;
  for (int t : {2, 4, 8, 15})
    for (int r = 0; r < c.runs; ++r) {
      bad_factor += !same(m.factor(t), fac1);
      bad_inverse += !same(m.inverse(t), inv1);
    }
  EXPECT_EQ(bad_factor, 0) << "factors unlike one thread's";
  EXPECT_EQ(bad_inverse, 0) << "inverses unlike one thread's";
  // the dense log determinant, and the inverse on the pattern
  std::vector<double> zd;
  const double dl = dense_logdet_inverse(d, zd);
  EXPECT_NEAR(ld, dl, 1e-12 * std::fabs(dl));
  const int n = d.rows();
  double worst = 0;
  for (int32_t j = 0; j < n; ++j)
    for (int64_t p = m.a.colptr[j]; p < m.a.colptr[j + 1]; ++p) {
      const int64_t w = m.map.where[p];
      const double z = w < 0 ? inv1[static_cast<size_t>(-w) - 1] : inv1[static_cast<size_t>(n + w - 1)];
      const double ref = zd[static_cast<size_t>(m.a.rowind[p]) + static_cast<size_t>(j) * n];
      worst = std::max(worst, std::fabs(z - ref) / std::sqrt(zd[static_cast<size_t>(j) * (n + 1)] *
                                                              zd[static_cast<size_t>(m.a.rowind[p]) * (n + 1)]));
    }
  EXPECT_LT(worst, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(Patterns, FactorStress, ::testing::ValuesIn(kPatterns),
                         named_by([](const pattern_case& c) { return c.name; }));

}  // namespace
}  // namespace tvn::test
