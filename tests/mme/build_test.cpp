// The builds of the whole mixed model matrix for a tiny pedigree: two
// traits with a covariable each, a herd effect (one level of trait 2 outside
// the system), the animal (NRM, genetic groups as phantom parents), a litter
// (IDE, trait 1 only) and an environment effect with a general inverse;
// equations in a shuffled order. Both builds must equal the matrix formed by
// hand from the explicit design, the residual matrix and the inverses.
#include <cmath>

#include "support/mme_build_fixture.h"

namespace tvn::test {
namespace {

// new number of each old equation 1..28; 6 (herd 2 of trait 2) is out
const std::vector<int32_t> new_of = {10, 6,  22, 9,  8,  0,  26, 15, 19, 27, 20, 14, 25, 16,
                                     24, 1,  7,  17, 23, 12, 4,  18, 3,  2,  21, 13, 5,  11};
const Dense Se = {{8.0, 1.5}, {1.5, 10.0}};   // residual
const Dense Sa = {{3.0, 1.0}, {1.0, 4.0}};    // animal
const Dense Sl = {{2.5}};                     // litter
const Dense Sv = {{1.5, 0.2}, {0.2, 2.0}};    // environment
const Dense Sg = {{6.0, 2.0}, {2.0, 5.0}};    // genetic groups
// the general inverse of the environment: levels 1 and 3 unrelated
const Dense Ginv = {{2.0, -0.5, 0.0}, {-0.5, 1.5, -0.4}, {0.0, -0.4, 1.2}};

// Old equations: covariables 1, 2; herd 3, 4 (trait 1), 5, 6 (trait 2);
// animal 7..20 (level l, trait t: 6 + 2(l-1) + t); litter 21, 22;
// environment 23..28.
int32_t A(int32_t l, int32_t t) { return 6 + 2 * (l - 1) + t; }
int32_t Lt(int32_t l) { return 20 + l; }
int32_t E(int32_t l, int32_t t) { return 22 + 2 * (l - 1) + t; }

// Inverse of the relationship matrix of animals 1..5 and phantom groups 6, 7
// as the product (I - P)' D^-1 (I - P): P holds 1/2 for each parent (group
// or animal) of an animal, D the Mendelian sampling variances from the
// animals' known parents (no parent is inbred).
Dense pedigree_inverse() {
  struct Ped {
    int32_t s, d, known;
  };
  const std::vector<Ped> ped = {{6, 7, 0}, {6, 6, 0}, {1, 2, 2}, {1, 7, 1}, {3, 4, 2}};
  Dense T(5, 7), Dinv(5);
  for (int i = 1; i <= 5; ++i) {
    const Ped& p = ped[static_cast<size_t>(i - 1)];
    T(i, i) = 1.0;
    T(i, p.s) -= 0.5;
    T(i, p.d) -= 0.5;
    Dinv(i, i) = 1.0 / (1.0 - 0.25 * p.known);
  }
  return transpose(T) * Dinv * T;
}

class BuildTest : public MmeBuildTest {
 protected:
  void SetUp() override {
    MmeBuildTest::SetUp();
    traits(2, 4, 3, 2, 2);
    for (int32_t t = 1; t <= 2; ++t) {
      fixed(t, 1);
      covariables(t, 1);
    }
    matrix(1, 2, 2);
    matrix(2, 1, 1);
    matrix(3, 2, 2);
    matrix(4, 2, 2);
    random(1, 1, 1, 1, 1, "NRM", "animal");
    random(1, 2, 2, 1, 1, "IDE", "litter");
    random(1, 3, 3, 1, 1, "GIN", "env");
    random(2, 1, 1, 2, 1, "NRM", "animal");
    random(2, 2, 3, 2, 1, "GIN", "env");
    finish_model(2, 10);
    residuals(Se);
    auto& m = model;
    m.kovrnd(2) = "IDE";
    m.kovrnd(3) = "GIN";
    m.krandom.alloc_b(Bounds{0, 4});
    m.krandom(3) = "env";
    auto& gg = geneticgroups;
    gg.gengroups = gg.ggphantoms = true;
    gg.gkrand = 1;
    gg.krndggrp = 4;
    gg.nggroups = 2;
    singlestep.nan_type(9) = 2;
    effect_arrays(4);
    effect_levels(1, 7, 6);
    effect_levels(2, 2, 20);
    effect_levels(3, 3, 22);
    effect_levels(4, 2, 0);
    sigma_inverse(1, Sa);
    sigma_inverse(2, Sl);
    sigma_inverse(3, Sv);
    sigma_inverse(4, Sg);

    equations(new_of);
    // trait, observation, equations of herd, animal, (litter,) environment; covariable
    const auto r = [](int32_t t, double y, std::vector<int32_t> eqs, double x) {
      return HandRec{t, y, std::move(eqs), t, x, 1, {}};
    };
    write_subjects({{r(1, 10.2, {3, A(1, 1), Lt(1), E(1, 1)}, 2.0), r(2, 5.1, {5, A(1, 2), E(1, 2)}, 1.5)},
                    {r(1, 11.0, {4, A(3, 1), Lt(1), E(2, 1)}, 3.0)},
                    {r(2, 6.3, {6, A(4, 2), E(3, 2)}, 0.5)},
                    {r(1, 9.4, {3, A(5, 1), Lt(2), E(3, 1)}, 1.0), r(2, 4.4, {5, A(5, 2), E(2, 2)}, 2.5)}},
                   Se);
    data_part_ = C_;
    hand_kron(pedigree_inverse(), gauss_jordan_inverse(Sa), 6, 2);
    for (int32_t l = 6; l <= 7; ++l)
      for (int32_t t = 1; t <= 2; ++t)
        for (int32_t s = 1; s <= 2; ++s) hand(A(l, t), A(l, s)) += gauss_jordan_inverse(Sg)(t, s);
    hand_kron(Dense::identity(2), gauss_jordan_inverse(Sl), 20, 1);
    hand_kron(Ginv, gauss_jordan_inverse(Sv), 22, 2);
  }

  // The pattern: a full lower triangle without the couplings of environment
  // levels 1 and 3 (zero in the general inverse and in the data) and
  // without the entries dropped.
  void pattern(std::vector<entry> drop = {}) {
    for (int32_t t = 1; t <= 2; ++t)
      for (int32_t s = 1; s <= 2; ++s) drop.push_back({nnew(E(1, t)), nnew(E(3, s))});
    full_pattern(sparse, numbers.nsrow, drop);
  }

  // The environment's general inverse in the form asked for: "text",
  // "binary" (pair (2, 3) listed as (3, 2)), "sparse" or "dense" in core.
  void env_inverse(const std::string& form) {
    auto& g = geninverse;
    const auto el = lower(Ginv, true);  // the zero element is listed too
    g.nnginv.alloc(4);
    g.nnginv(3) = static_cast<int32_t>(el.size());
    if (form == "text") {
      std::ofstream f("env.gin");
      f << "-1.25\n";
      for (const auto& x : el) f << x.col << " " << x.row << " " << x.v << "\n";
    } else if (form == "binary") {
      RecWriter w("env.BIN");
      w.put(-1.25);
      for (const auto& x : el)
        if (x.row == 3 && x.col == 2) w.put(x.row, x.col, x.v);
        else w.put(x.col, x.row, x.v);
      w.close();
    } else {
      gin_incore(3, Ginv, form == "dense");
    }
  }
  void nrm_inverse(bool file) {
    if (file) write_nrm_file(1, pedigree_inverse());
    else {
      geninverse.nrmcore(1) = true;
      nrm_incore(1, pedigree_inverse());
    }
  }

  Dense data_part_;
};

TEST_F(BuildTest, SparseBuildEqualsTheHandMatrix) {
  struct Case {
    bool nrm_file;
    std::string gin;
    bool new4;
    bool pxem;
  };
  const std::vector<Case> cases = {{false, "sparse", false, false}, {true, "text", false, true},
                                   {true, "binary", true, false},   {false, "dense", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE((c.nrm_file ? "NRM file, GIN " : "NRM in core, GIN ") + c.gin + (c.new4 ? ", merged scatter" : ""));
    nrm_inverse(c.nrm_file);
    env_inverse(c.gin);
    tryme.qhq_trynew = c.new4;
    options.pxem = c.pxem;
    pattern();
    if (c.pxem) {
      sparse.fdia.alloc(1);
      sparse.foff.alloc(1);
    }
    bool redo = true, invalid = true;
    build_mmm(redo, invalid);
    ASSERT_FALSE(redo);
    ASSERT_FALSE(invalid);
    expect_sparse(sparse, C_);
    for (int32_t k = 1; k <= 4; ++k) EXPECT_EQ(randomvars.detl(k), 0.0);
    if (c.pxem) {
      // the copy holds the data part alone, right-hand side included
      factor_t data = sparse;
      data.dia = sparse.fdia;
      data.xspars = sparse.foff;
      expect_sparse(data, data_part_);
    }
  }
}

TEST_F(BuildTest, DenseBuildEqualsTheHandMatrixAndTheSparseBuild) {
  nrm_inverse(true);
  env_inverse("text");
  pattern();
  bool redo = true, invalid = true;
  build_mmm(redo, invalid);
  ASSERT_FALSE(redo);
  const factor_t sp = sparse;
  const double ypy = sparse.dia(numbers.nsrow);
  const Vec<double> rhs = sparse.xrhs;
  options.dense_mme = true;
  for (const std::string how : {"dpotrf", "dpptrf", "dpftrf", "direct"}) {
    SCOPED_TRACE(how);
    dense_storage(how);
    build_dense(invalid);
    ASSERT_FALSE(invalid);
    expect_dense(densemme, C_);
    const int32_t n = numbers.nsrow;
    for (int32_t i = 1; i < n; ++i) {
      for (int32_t j = 1; j <= i; ++j)
        EXPECT_NEAR(get4_densemme(i, j, n), stored(sp, i, j), 1e-12 * (1 + std::fabs(stored(sp, i, j))));
      EXPECT_NEAR(sparse.xrhs(i), stored(sp, n, i), 1e-12 * (1 + std::fabs(rhs(i))));
    }
    EXPECT_NEAR(sparse.dia(n), ypy, 1e-12 * ypy);
  }
  // PX-EM keeps the data part in the strict upper triangle, its right-hand
  // side in fdia
  options.pxem = true;
  dense_storage("dpotrf");
  sparse.fdia.alloc(1);
  build_dense(invalid);
  expect_dense(densemme, C_);
  for (int32_t a = 1; a <= neqns_; ++a) {
    if (nnew(a) == 0) continue;
    EXPECT_NEAR(sparse.fdia(nnew(a)), hand(data_part_, 0, a), 1e-12 * (1 + std::fabs(hand(data_part_, 0, a)))) << a;
  }
  for (int32_t a = 1; a <= neqns_; ++a)
    for (int32_t b = a + 1; b <= neqns_; ++b) {
      if (nnew(a) == 0 || nnew(b) == 0) continue;
      const int32_t r = std::min(nnew(a), nnew(b)), c = std::max(nnew(a), nnew(b));
      EXPECT_NEAR(densemme.zhzfull(r, c), hand(data_part_, a, b), 1e-12 * (1 + std::fabs(hand(data_part_, a, b))));
    }
  EXPECT_NEAR(densemme.zhzdia(nnew(3)), hand(data_part_, 3, 3), 1e-12 * hand(data_part_, 3, 3));
}

TEST_F(BuildTest, ElementOutsideThePatternRaisesRedoAndNothingIsDropped) {
  nrm_inverse(false);
  env_inverse("sparse");
  const int32_t n = numbers.nsrow;
  struct Case {
    const char* what;
    entry drop;
  };
  // animal 2 has no records: its couplings come from the relationship part only
  const entry relationship = {nnew(A(2, 1)), nnew(A(1, 1))};
  const std::vector<Case> cases = {{"herd with animal", {nnew(3), nnew(A(1, 1))}},
                                   {"covariable with herd", {nnew(1), nnew(3)}},
                                   {"covariable with covariable", {nnew(1), nnew(2)}},
                                   {"right-hand side of a herd", {n, nnew(4)}},
                                   {"right-hand side of a covariable", {n, nnew(2)}}};
  for (bool new4 : {false, true})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (new4 ? ", merged scatter" : ""));
      tryme.qhq_trynew = new4;
      pattern({c.drop});
      clear_screen();
      bool redo = false, invalid = false;
      build_mmm(redo, invalid);
      EXPECT_TRUE(redo);
      EXPECT_NE(screen_text().find("build redo"), std::string::npos);
      EXPECT_EQ(stored(sparse, relationship.first, relationship.second), 0.0) << "relationship part added";
      // re-ordered onto a pattern that holds the entry, the build succeeds
      pattern();
      build_mmm(redo, invalid);
      EXPECT_FALSE(redo);
      expect_sparse(sparse, C_);
    }
}

TEST_F(BuildTest, RelationshipElementOutsideThePatternStops) {
  nrm_inverse(false);
  env_inverse("sparse");
  pattern({{nnew(A(2, 1)), nnew(A(1, 1))}});
  bool redo = false, invalid = false;
  EXPECT_STOP(build_mmm(redo, invalid), "cannot locate element in compressed array");
  const int32_t r = std::max(nnew(A(2, 1)), nnew(A(1, 1))), c = std::min(nnew(A(2, 1)), nnew(A(1, 1)));
  EXPECT_NE(screen_text().find(ff("      Recoded row and column no. =", r, c)), std::string::npos);
  EXPECT_NE(screen_text().find(ff("      Original equation no.s     =", orders.ivperm(r), orders.ivperm(c))),
            std::string::npos);
}

}  // namespace
}  // namespace tvn::test
