// Pedigrees for the relationship-inverse tests: hand pedigrees and generated
// ones with inbreeding, the shared records filled from them, tabular
// relationship matrices built by the recursive rules, and the inverse read
// back as a dense matrix.
#pragma once

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "common/geninverse.h"
#include "common/levels.h"
#include "common/model.h"
#include "common/nnrminverse.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/pedigreelist.h"
#include "relinv/relinv.h"
#include "support/builders.h"
#include "support/dense.h"
#include "support/tvn_test.h"

namespace tvn::test {


// Generated pedigree: founders, then matings of random parents with full-sib
// and parent-offspring matings and unknown parents mixed in.
inline Pedigree generated_pedigree(int n, unsigned seed, int founders = 20) {
  std::mt19937 rng(seed);
  auto pick = [&](int hi) { return std::uniform_int_distribution<int>(1, hi)(rng); };
  auto u = [&]() { return std::uniform_real_distribution<double>(0, 1)(rng); };
  Pedigree ped;
  for (int i = 1; i <= n; ++i) {
    Animal a;
    a.sex = (i % 2) ? 1 : 2;
    if (i > founders) {
      const double r = u();
      auto of_sex = [&](int sex) {
        for (int t = 0; t < 200; ++t) {
          const int c = pick(i - 1);
          if (ped[c - 1].sex == sex) return c;
        }
        return 0;
      };
      if (r < 0.15) {  // full sibs: the parents of an earlier animal with both known
        for (int t = 0; t < 50 && a.sire == 0; ++t) {
          const int c = pick(i - 1);
          if (ped[c - 1].sire > 0 && ped[c - 1].dam > 0) {
            a.sire = ped[c - 1].sire;
            a.dam = ped[c - 1].dam;
          }
        }
      } else if (r < 0.30) {  // sire and his own daughter, or son and his dam
        for (int t = 0; t < 50 && a.sire == 0; ++t) {
          const int c = pick(i - 1);
          if (ped[c - 1].sex == 2 && ped[c - 1].sire > 0) {
            a.sire = ped[c - 1].sire;
            a.dam = c;
          } else if (ped[c - 1].sex == 1 && ped[c - 1].dam > 0) {
            a.sire = c;
            a.dam = ped[c - 1].dam;
          }
        }
      } else if (r < 0.60) {  // full-sib mating: brother and sister
        for (int t = 0; t < 100 && a.sire == 0; ++t) {
          const int c = pick(i - 1);
          if (ped[c - 1].sex != 1 || ped[c - 1].sire == 0 || ped[c - 1].dam == 0) continue;
          for (int q = 1; q < i; ++q)
            if (q != c && ped[q - 1].sex == 2 && ped[q - 1].sire == ped[c - 1].sire &&
                ped[q - 1].dam == ped[c - 1].dam) {
              a.sire = c;
              a.dam = q;
              break;
            }
        }
      }
      if (a.sire == 0 && a.dam == 0) {
        a.sire = of_sex(1);
        a.dam = of_sex(2);
      }
      if (u() < 0.08) a.sire = 0;
      if (u() < 0.08) a.dam = 0;
    }
    ped.push_back(a);
  }
  return ped;
}


// The six-animal pedigree: 1 and 2 founders; 3 = 1 x 2; 4 = 1 x unknown;
// 5 = 4 x 3; 6 = 5 x 2.
inline Pedigree six_animals() {
  return {{0, 0, 1}, {0, 0, 2}, {1, 2, 1}, {1, 0, 2}, {4, 3, 1}, {5, 2, 2}};
}

// Numerator relationship matrix by the tabular method.
inline Dense tabular_nrm(const Pedigree& ped) {
  const int n = static_cast<int>(ped.size());
  Dense a(n);
  for (int i = 1; i <= n; ++i) {
    const int s = ped[i - 1].sire, d = ped[i - 1].dam;
    for (int j = 1; j < i; ++j) {
      double v = 0;
      if (s > 0) v += 0.5 * a(s, j);
      if (d > 0) v += 0.5 * a(d, j);
      a(i, j) = a(j, i) = v;
    }
    a(i, i) = 1.0 + (s > 0 && d > 0 ? 0.5 * a(s, d) : 0.0);
  }
  return a;
}

// Relationship matrix with metafounders (tabular A-Gamma): Gamma among the
// metafounders 1..m; every other animal has both parents known, A(i,j) =
// (A(s,j) + A(d,j))/2 and A(i,i) = 1 + A(s,d)/2.
inline Dense tabular_agamma(const Pedigree& ped, const Dense& gamma, int m) {
  const int n = static_cast<int>(ped.size());
  Dense a(n);
  for (int i = 1; i <= m; ++i)
    for (int j = 1; j <= m; ++j) a(i, j) = gamma(i, j);
  for (int i = m + 1; i <= n; ++i) {
    const int s = ped[i - 1].sire, d = ped[i - 1].dam;
    for (int j = 1; j < i; ++j) a(i, j) = a(j, i) = 0.5 * (a(s, j) + a(d, j));
    a(i, i) = 1.0 + 0.5 * a(s, d);
  }
  return a;
}

// Sex-linked relationship matrix: a female receives her sire's X whole and
// one of her dam's two, a male one of his dam's.
inline Dense tabular_xlink(const Pedigree& ped) {
  const int n = static_cast<int>(ped.size());
  Dense a(n);
  for (int i = 1; i <= n; ++i) {
    const Animal& x = ped[i - 1];
    const double cs = x.sex == 2 ? 1.0 : 0.0;
    const int s = x.sire, d = x.dam;
    for (int j = 1; j < i; ++j) {
      double v = 0;
      if (s > 0) v += cs * a(s, j);
      if (d > 0) v += 0.5 * a(d, j);
      a(i, j) = a(j, i) = v;
    }
    const double fd = d > 0 ? a(d, d) - 1.0 : 0.0;
    double di;
    if (x.sex == 2) {
      di = s > 0 && d > 0 ? (1 - fd) / 4 : s > 0 ? 0.5 : d > 0 ? (3 - fd) / 4 : 1.0;
    } else {
      di = d > 0 ? (1 - fd) / 4 : 0.5;
    }
    double v = di;
    if (s > 0) v += cs * cs * a(s, s);
    if (d > 0) v += 0.25 * a(d, d);
    if (s > 0 && d > 0) v += 2 * cs * 0.5 * a(s, d);
    a(i, i) = v;
  }
  return a;
}

// Relationship matrix among sires of a sire model: a sire's value is half its
// sire's, a quarter of its maternal grandsire's (and a quarter of its maternal
// granddam's), plus a sampling term whose variance ignores inbreeding and the
// relationships among these ancestors.
inline Dense tabular_sire(const Pedigree& ped, bool granddam) {
  const int n = static_cast<int>(ped.size());
  Dense a(n);
  for (int i = 1; i <= n; ++i) {
    const Animal& x = ped[i - 1];
    std::vector<std::pair<int, double>> anc;
    if (x.sire > 0) anc.push_back({x.sire, 0.5});
    if (x.dam > 0) anc.push_back({x.dam, 0.25});  // maternal grandsire
    if (granddam && x.gdam > 0) anc.push_back({x.gdam, 0.25});
    // sampling variance: 1 less the squares of the coefficients, an ancestor
    // given twice counting with its summed coefficient
    double di = 1.0;
    std::vector<std::pair<int, double>> merged;
    for (auto [k, c] : anc) {
      bool f = false;
      for (auto& m : merged)
        if (m.first == k) {
          m.second += c;
          f = true;
        }
      if (!f) merged.push_back({k, c});
    }
    for (auto [k, c] : merged) di -= c * c;
    for (int j = 1; j < i; ++j) {
      double v = 0;
      for (auto [k, c] : anc) v += c * a(k, j);
      a(i, j) = a(j, i) = v;
    }
    double v = di;
    for (auto [k, c] : anc)
      for (auto [l, e] : anc) v += c * e * a(k, l);
    a(i, i) = v;
  }
  return a;
}


// Dense symmetric matrix from the in-core copy of relationship matrix iped.
inline Dense incore_inverse(int32_t iped, int n) {
  Dense m(n);
  const auto& nr = nnrminverse;
  for (int i = 1; i <= n; ++i)
    for (int32_t e = nr.cor_ifirst(i, iped); e < nr.cor_ifirst(i + 1, iped); ++e) {
      const int j = nr.cor_ivcol(e, iped);
      m(i, j) = m(j, i) = nr.cor_zhz(e, iped);
    }
  return m;
}

}  // namespace tvn::test

namespace tvn::test {

// The driver's state before the building pass, for building inverses in core
// directly: inbreeding table, per-effect vectors, counts, in-core arrays.
inline void prepare_incore() {
  const int k = numbers.krand;
  const int n = pedigreelist.nannew(1);
  nnrminverse.inbreed.alloc(n, 1);
  nnrminverse.inbrset.alloc(1);
  geninverse.detginv.alloc(k);
  geninverse.nnginv.alloc(k);
  geninverse.gincore.alloc(k);
  geninverse.nrmcore.alloc(k);
  for (int e = 1; e <= k; ++e) {
    int32_t cap = 0;
    nnrm_count(rtrim(model.kovrnd(e)), n, 1, cap);
    geninverse.nnginv(e) = nnrminverse.nnrm;
    geninverse.nrmcore(e) = true;
  }
  alloc_nrmcore(1, n);
}

// Builds the inverse of effect 1 in core and returns it as a dense matrix.
inline Dense build_incore() {
  prepare_incore();
  if (options.siremodel) nrm_invsire(1, 2);
  else nrm_inverse(1, 2);
  return incore_inverse(1, pedigreelist.nannew(1));
}

}  // namespace tvn::test

#include "common/recfile.h"

namespace tvn::test {

// The inverse of matrix iped read back from its file through open_nrm44, as
// a dense matrix; checks the order of the element records on the way.
inline Dense file_inverse(int32_t iped, int n, int32_t* nnrm_out = nullptr) {
  int32_t ip = iped, nnrm = 0;
  double detl = 0;
  RecReader r;
  open_nrm44(r, 1, ip, nnrm, detl, true);
  Dense m(n);
  int prow = 0, pcol = 0;
  for (int32_t e = 0; e < nnrm; ++e) {
    EXPECT_TRUE(r.next());
    const int32_t c = r.get<int32_t>(), w = r.get<int32_t>();
    const double v = r.get<double>();
    EXPECT_LE(c, w);
    EXPECT_TRUE(w > prow || (w == prow && c > pcol)) << "element order at " << w << "," << c;
    if (w != prow) {
      EXPECT_EQ(pcol, prow) << "diagonal last in row " << prow;
    }
    prow = w;
    pcol = c;
    m(w, c) = m(c, w) = v;
  }
  EXPECT_FALSE(r.next());
  r.close();
  if (nnrm_out) *nnrm_out = nnrm;
  return m;
}

// A whole run of the driver; returns the exit status of a stop (0: none).
inline int run_gen_inverses() {
  try {
    gen_inverses();
  } catch (const tavrin_exit& e) {
    return e.status;
  }
  return 0;
}

}  // namespace tvn::test
