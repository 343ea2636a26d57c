// The textbook animal model: weaning gains of five calves (animals 4..8)
// of a pedigree of eight animals, sex as the fixed effect, residual
// variance 40 and additive variance 20 (variance ratio 2). The records go
// through the recoded-data writer with the equations in a shuffled order;
// the mixed model matrix is formed by hand from the explicit design and the
// relationship inverse, and solved and inverted densely for the known
// answers.
#pragma once

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ordering/ordering.h"
#include "output/blup.h"
#include "support/dense.h"
#include "support/mme_build_fixture.h"

namespace tvn::test {

class BlupCase : public MmeBuildTest {
 protected:
  static constexpr int32_t nanim = 8;
  static constexpr int32_t neq = 10;  // sex 1, 2; animals 1..8

  static int32_t sex_eq(int32_t s) { return s; }
  static int32_t anim_eq(int32_t a) { return 2 + a; }

  // Relationship inverse of the pedigree; nobody is inbred.
  static Dense pedigree_inverse() {
    return pedigree_ainv({{0, 0}, {0, 0}, {0, 0}, {1, 0}, {3, 2}, {1, 2}, {4, 5}, {3, 6}});
  }

  void SetUp() override {
    MmeBuildTest::SetUp();
    options.ycenter = false;
    traits(1, 1, 1, 1, 0);
    fixed(1, 1);
    random(1, 1, 1, 1, 1, "NRM", "animal");
    matrix(1, 1, 1);
    finish_model(1, 2);
    residuals({{40.0}});
    model.kovrnd(1) = "NRM";
    model.krandom.alloc_b(Bounds{0, 1});
    model.krandom(1) = "animal";
    effect_arrays(1);
    effect_levels(1, nanim, 2);
    sigma_inverse(1, {{20.0}});
    names();

    std::vector<int32_t> new_of(neq);
    std::iota(new_of.begin(), new_of.end(), 1);
    std::shuffle(new_of.begin(), new_of.end(), std::mt19937(31337u));
    equations(new_of);

    // calf, sex, weaning gain
    const std::vector<std::tuple<int32_t, int32_t, double>> calves = {
        {4, 1, 4.5}, {5, 2, 2.9}, {6, 2, 3.9}, {7, 1, 3.5}, {8, 1, 5.0}};
    std::vector<std::vector<HandRec>> subjects;
    for (const auto& [a, s, y] : calves) {
      subjects.push_back({HandRec{1, y, {sex_eq(s), anim_eq(a)}, 0, 0.0, 1, {}}});
      y_.push_back(y);
      sex_.push_back(s);
      calf_.push_back(a);
    }
    write_subjects(subjects, {{40.0}});
    hand_kron(pedigree_inverse(), {{1.0 / 20.0}}, 2, 1);
    geninverse.nrmcore(1) = true;
    nrm_incore(1, pedigree_inverse());
  }

  // Names, levels and codes that the listing of the equations reads.
  static void names() {
    model.trait.alloc(1);
    model.trait(1) = "WWG";
    model.fixed.alloc(1, 1);
    model.fixed(1, 1) = "sex";
    numbers.ncov.alloc(1);
    numbers.ncov.fill(0);
    levels.fx_nlev.alloc(1, 1);
    levels.fx_nlev(1, 1) = 2;
    levels.fx_codes.alloc(2, 1, 1);
    levels.fx_codes(1, 1, 1) = 1;
    levels.fx_codes(2, 1, 1) = 2;
    mudmap.fx_start.alloc(1, 1);
    mudmap.fx_start(1, 1) = 0;
    levels.rn_codes.alloc(nanim, 1);
    pedigreelist.idwec.alloc(nanim, 1);
    for (int32_t l = 1; l <= nanim; ++l) {
      levels.rn_codes(l, 1) = l;
      pedigreelist.idwec(l, 1) = 100 + l;
    }
    model.kqrun.alloc_b(Bounds{1, 2}, Bounds{0, 3});
    model.kqrun.fill(0);
    model.kqrun(1, 1) = 1;
    mmequations.neq_mean.alloc(1);
    mmequations.neq_mean.fill(0);
  }

  // ---- the known answers, in the old numbering 1..neq
  Dense coefficients() const {
    return Dense::of(neq, neq, [&](int i, int j) { return hand(i, j); });
  }
  Dense inverse() const { return gauss_jordan_inverse(coefficients()); }
  std::vector<double> solve() const {
    const Dense v = inverse();
    std::vector<double> s(neq + 1, 0.0);
    for (int32_t i = 1; i <= neq; ++i)
      for (int32_t j = 1; j <= neq; ++j) s[static_cast<size_t>(i)] += v(i, j) * hand(0, j);
    return s;
  }

  // ---- storage of the runs
  // Sparse: the pattern of the factor of the matrix augmented by the
  // right-hand side (row nsrow), with the supernode partition.
  void sparse_storage() {
    const int32_t n = neq + 1;
    Dense aug(n);
    for (int32_t a = 1; a <= neq; ++a) {
      for (int32_t b = 1; b <= neq; ++b) aug(nnew(a), nnew(b)) = hand(a, b);
      aug(n, nnew(a)) = aug(nnew(a), n) = hand(0, a);
    }
    aug(n, n) = hand(0, 0);
    const Dense L = cholesky(aug);
    std::set<entry> pat;
    for (int32_t j = 1; j <= n; ++j)
      for (int32_t i = j + 1; i <= n; ++i)
        if (L(i, j) != 0.0) pat.insert({i, j});
    pattern_of(sparse, n, pat);
    count_nodes(sparse, n);
    numbers.nsrow = n;
    options.dense_mme = false;
    solutions.solns.alloc_b(Bounds{0, n});
    solutions.solsave.alloc_b(Bounds{0, n});
    solutions.solerrs.alloc(n);
    solutions.solserrors = true;
  }
  // Dense: the full-rank numbering equal to the shuffled order.
  void dense_storage_full() {
    options.dense_mme = true;
    numbers.nsrow = neq;
    orders.jeq.alloc(neq);
    for (int32_t e = 1; e <= neq; ++e) orders.jeq(e) = nnew(e);
    densemme = densemme_t{};
    densemme.zhzfull.alloc(neq, neq);
    densemme.zhzdia.alloc(neq);
    solutions.solns.alloc_b(Bounds{0, neq});
    solutions.solsave.alloc_b(Bounds{0, neq});
    solutions.solerrs.alloc(neq);
    solutions.solserrors = true;
  }

  // Numbers of a text file, line by line.
  static std::vector<std::vector<double>> numbers_of(const std::string& text, size_t skip = 0) {
    std::vector<std::vector<double>> out;
    std::istringstream in(text);
    std::string line;
    for (size_t k = 0; std::getline(in, line); ++k) {
      if (k < skip) continue;
      std::istringstream l(line);
      std::vector<double> v;
      double x;
      while (l >> x) v.push_back(x);
      out.push_back(v);
    }
    return out;
  }

  std::vector<double> y_;
  std::vector<int32_t> sex_, calf_;
};

}  // namespace tvn::test
