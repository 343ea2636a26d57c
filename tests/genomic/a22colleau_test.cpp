// A22 by Colleau's method against the tabular A: the fixture's pedigree from
// the NRM-inverse file and in core, two full sibs, metafounders, the APY
// parts, and those parts straight from the columns against those of the
// full matrix; the same bits on any thread count.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "genomic/a22_fixture.h"
#include "support/cases.h"

namespace tvn::test {
namespace {

TEST_F(A22Test, ColleauIsTheGenotypedBlockOfTheTabularA) {
  const Pedigree ped = fixture_pedigree();
  const Dense want = [&] {
    build(ped, fixture_types());
    return genotyped_block(tabular_nrm(ped));
  }();
  EXPECT_GT(want(singlestep.ieqkk(11), singlestep.ieqkk(11)), 1.2);  // inbred
  EXPECT_DOUBLE_EQ(want(singlestep.ieqkk(12), singlestep.ieqkk(12)), 1.5);  // selfed
  calc_a22(0);
  EXPECT_TRUE(same_matrix(dense(hhinverse.a22), want));
  EXPECT_EQ(hhinverse.a22_content, "A22");
  EXPECT_NE(screen_text().find(" A22: No. genotyped animals + ancestors            =           20\n"),
            std::string::npos)
      << screen_text();
  EXPECT_FALSE(nnrminverse.nrmdiag.allocated());
  double diag = 0;
  for (int i = 1; i <= want.rows(); ++i) diag += want(i, i);
  EXPECT_NEAR(hhinverse.da22bar, diag / want.rows(), 1e-14);

  // the same bits from the copy in core and on any thread count
  const Mat<double> file_a22 = hhinverse.a22;
  restart();
  build(ped, fixture_types(), true);
  ASSERT_TRUE(geninverse.nrmcore(1));
  const int old = omp_get_max_threads();
  for (int threads : {1, 8}) {
    omp_set_num_threads(threads);
    calc_a22(0);
    EXPECT_TRUE(hhinverse.a22.vec() == file_a22.vec()) << threads;
  }
  omp_set_num_threads(old);
}

TEST_F(A22Test, TwoGenotypedFullSibsOfUnrelatedFounders) {
  build({{0, 0}, {0, 0}, {1, 2}, {1, 2}}, {1, 1, 2, 2});
  calc_a22(0);
  EXPECT_EQ(dense(hhinverse.a22), (Dense{{1, 0.5}, {0.5, 1}}));
}

TEST_F(A22Test, MetafoundersEnterThroughGamma) {
  struct Case {
    const char* name;
    Pedigree ped;
    std::vector<int32_t> types;
    Dense gamma;
  };
  const Case cases[] = {
      {"one metafounder", {{0, 0}, {1, 1}, {1, 1}, {2, 3}, {4, 3}, {2, 5}, {4, 6}}, {1, 1, 2, 2, 1, 2, 2}, Dense{{0.4}}},
      {"two metafounders",
       {{0, 0}, {0, 0}, {1, 2}, {1, 1}, {2, 2}, {3, 4}, {5, 6}, {6, 6}, {7, 3}},
       {1, 1, 2, 1, 2, 2, 1, 2, 2},
       Dense{{0.6, 0.2}, {0.2, 0.8}}}};
  for (const Case& c : cases) {
    restart();
    metafounders(c.gamma.rows(), c.gamma);
    build(c.ped, c.types);
    calc_a22(c.gamma.rows());
    const Dense want = genotyped_block(tabular_agamma(c.ped, c.gamma, c.gamma.rows()));
    EXPECT_TRUE(same_matrix(dense(hhinverse.a22), want)) << c.name;
    // the diagonal alone and the product A22 x with Gamma
    std::vector<double> d(static_cast<size_t>(singlestep.nanim22)), x(d.size());
    calc_a22diag(c.gamma.rows(), d);
    for (size_t j = 0; j < x.size(); ++j) x[j] = 1.0 + 0.5 * static_cast<double>(j);
    const std::vector<double> x0 = x;
    calc_aa22x(c.gamma.rows(), x);
    for (int i = 1; i <= want.rows(); ++i) {
      EXPECT_EQ(d[static_cast<size_t>(i - 1)], hhinverse.a22(i, i)) << c.name << " " << i;
      double s = 0;
      for (int j = 1; j <= want.rows(); ++j) s += want(i, j) * x0[static_cast<size_t>(j - 1)];
      EXPECT_NEAR(x[static_cast<size_t>(i - 1)], s, 1e-13 * std::abs(s)) << c.name << " " << i;
    }
  }
}

// The diagonal by one column pass per animal has the bits of the matrix's
// diagonal, on a pedigree with inbred and selfed animals.
TEST_F(A22Test, TheDiagonalHasTheBitsOfTheMatrix) {
  const Pedigree ped = fixture_pedigree();
  build(ped, fixture_types());
  calc_a22(0, false);
  std::vector<double> d(static_cast<size_t>(singlestep.nanim22));
  calc_a22diag(0, d);
  const Dense want = genotyped_block(tabular_nrm(ped));
  for (int i = 1; i <= want.rows(); ++i) {
    EXPECT_EQ(d[static_cast<size_t>(i - 1)], hhinverse.a22(i, i)) << i;
    EXPECT_NEAR(d[static_cast<size_t>(i - 1)], want(i, i), 1e-15) << i;
  }
  std::vector<double> wrong(d.size() + 1);
  EXPECT_THROW(calc_a22diag(0, wrong), tavrin_exit);
}

TEST_F(A22Test, APYFormsLeaveTheSlicesOfTheSameMatrix) {
  const Pedigree ped = fixture_pedigree();
  std::vector<int32_t> types = fixture_types();
  for (int k : {10, 15, 19}) types[static_cast<size_t>(k - 1)] = 3;  // core animals
  hhinverse.apy_form = "MISZTA3";
  build(ped, types);
  ASSERT_EQ(singlestep.nanim33, 3);
  ASSERT_EQ(singlestep.ieqkk(10), 1);  // the core first
  calc_a22(0);
  const Dense want = genotyped_block(tabular_nrm(ped));
  EXPECT_FALSE(hhinverse.a22.allocated());
  const int nc = 3, n = want.rows();
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= nc; ++i) EXPECT_NEAR(hhinverse.a22core(i, j), want(i, j), 1e-14) << i << "," << j;
  for (int k = nc + 1; k <= n; ++k) EXPECT_NEAR(hhinverse.a22diag(k), want(k, k), 1e-14) << k;
}

// The APY parts straight from the columns (the full A22 never formed) and
// the parts of the full matrix (pull_apyparts): the same bits in the core
// rows, the non-core diagonal, the means and extremes, and the same details
// lines (the corner, the sums, the non-core triangle left out). Generated
// pedigrees with unknown parents and inbreeding, or with a metafounder of
// Gamma 0.3 for every unknown parent (relationships that are not sums of
// powers of two: their sums round, and the order of the additions shows);
// the core spread among the genotyped animals, or all of them, one, or
// none; a run with more non-core animals than a task of the column sums
// adds (2048).
struct PartsCase {
  const char* name;
  int animals;
  unsigned seed;
  int geno_of_5, core_every;  // i % 5 < geno_of_5 genotyped; every core_every-th of them core (0: none)
  const char* form;
  bool metafounder = false;
};
void PrintTo(const PartsCase& c, std::ostream* os) { *os << c.name; }

class A22Parts : public CaseTest<A22Test, PartsCase> {
 protected:
  // The types of the case, the run's records built, apy_form set; the
  // details on or off.
  void setup(const PartsCase& c, const std::string& form, bool details = true) {
    restart();
    Pedigree ped = generated_pedigree(c.animals, c.seed);
    if (c.metafounder) with_metafounder(ped, 0.3);
    std::vector<int32_t> types(ped.size(), 1);
    int g = 0;
    for (size_t i = c.metafounder ? 1 : 0; i < types.size(); ++i)
      if (static_cast<int>(i % 5) < c.geno_of_5) types[i] = c.core_every > 0 && g++ % c.core_every == 0 ? 3 : 2;
    hhinverse.apy_form = form;
    options.details = details;
    build(ped, types);
    ped_ = ped;
  }
  Pedigree ped_;
  static int32_t nmfou(const PartsCase& c) { return c.metafounder ? 1 : 0; }
};

TEST_P(A22Parts, StraightFromTheColumnsAreThoseOfTheFullMatrix) {
  const PartsCase& c = GetParam();
  // the full matrix ("MISZTAL" keeps it), then its parts
  setup(c, "MISZTAL");
  calc_a22(nmfou(c));
  ASSERT_TRUE(hhinverse.a22.allocated());
  hhinverse.apy_form = c.form;
  pull_apyparts("A", false);
  const std::vector<double> core = hhinverse.a22core.vec(), diag = hhinverse.a22diag.vec();
  const hhinverse_t h = hhinverse;
  const std::string lines = a22_detail_lines(screen_text());
  const int nc = singlestep.nanim33, n = singlestep.nanim22;
  if (c.core_every > 1) ASSERT_GT(n - nc, 1) << "non-core animals";

  setup(c, c.form);
  const size_t from = log_text().size();
  calc_a22(nmfou(c));
  EXPECT_FALSE(hhinverse.a22.allocated());
  EXPECT_EQ(log_text().find("\"A22\"", from), std::string::npos) << "the full A22 allocated";
  EXPECT_TRUE(hhinverse.a22core.vec() == core);
  EXPECT_TRUE(hhinverse.a22diag.vec() == diag);
  EXPECT_EQ(hhinverse.a22diag.lbound(), nc + 1);
  const double got[] = {hhinverse.a22bar, hhinverse.aa22bar, hhinverse.da22bar, hhinverse.a22min,
                        hhinverse.a22max, hhinverse.da22min, hhinverse.da22max};
  const double want[] = {h.a22bar, h.aa22bar, h.da22bar, h.a22min, h.a22max, h.da22min, h.da22max};
  EXPECT_EQ(std::memcmp(got, want, sizeof got), 0);
  EXPECT_EQ(a22_detail_lines(screen_text()), lines);
  EXPECT_NE(lines.find(" transfer apy"), std::string::npos);
  EXPECT_NE(lines.find(" a          15"), std::string::npos);
  EXPECT_EQ(hhinverse.a22_content, "A22");
  EXPECT_FALSE(nnrminverse.nrmdiag.allocated());
}

// Without the details the parts come from the columns of the core animals
// and the paths of the non-core animals to their ancestors: the core rows
// and the non-core diagonal within rounding of the full matrix's parts and
// of the tabular A, the means within rounding, the diagonal's extremes
// those of the full matrix, no off-diagonal extremes (the pairs of two
// non-core animals are never formed).
TEST_P(A22Parts, FromTheCoreColumnsWithinRoundingOfTheFullMatrix) {
  const PartsCase& c = GetParam();
  setup(c, "MISZTAL", false);
  calc_a22(nmfou(c));
  hhinverse.apy_form = c.form;
  pull_apyparts("A", false);
  const Mat<double> core = hhinverse.a22core;
  const Vec<double> diag = hhinverse.a22diag;
  const hhinverse_t h = hhinverse;
  setup(c, c.form, false);
  const Dense tab = genotyped_block(c.metafounder ? tabular_agamma(ped_, Dense{{0.3}}, 1) : tabular_nrm(ped_));
  const size_t from = log_text().size();
  calc_a22(nmfou(c));
  EXPECT_EQ(log_text().find("\"A22\"", from), std::string::npos) << "the full A22 allocated";
  const int nc = singlestep.nanim33, n = singlestep.nanim22;
  ASSERT_EQ(hhinverse.a22core.extent(1), nc);
  ASSERT_EQ(hhinverse.a22core.extent(2), n);
  const auto near = [](double a, double b) { return std::abs(a - b) <= 1e-14 * std::max(1.0, std::abs(b)); };
  int far = 0, far_tab = 0;
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= nc; ++i) {
      far += !near(hhinverse.a22core(i, j), core(i, j));
      far_tab += std::abs(hhinverse.a22core(i, j) - tab(i, j)) > 1e-13;
      if (j <= nc) EXPECT_EQ(hhinverse.a22core(i, j), hhinverse.a22core(j, i)) << i << "," << j;
    }
  for (int k = nc + 1; k <= n; ++k) {
    far += !near(hhinverse.a22diag(k), diag(k));
    far_tab += std::abs(hhinverse.a22diag(k) - tab(k, k)) > 1e-13;
  }
  EXPECT_EQ(far, 0) << "elements beyond rounding of the full matrix's";
  EXPECT_EQ(far_tab, 0) << "elements beyond rounding of the tabular A";
  const double got[] = {hhinverse.a22bar, hhinverse.aa22bar, hhinverse.da22bar, hhinverse.da22min, hhinverse.da22max};
  const double want[] = {h.a22bar, h.aa22bar, h.da22bar, h.da22min, h.da22max};
  for (int k = 0; k < 5; ++k) EXPECT_NEAR(got[k], want[k], 1e-13 * std::abs(want[k])) << k;
  EXPECT_GT(hhinverse.a22min, hhinverse.a22max) << "off-diagonal extremes set";
  EXPECT_EQ(hhinverse.a22_content, "A22");
  EXPECT_FALSE(nnrminverse.nrmdiag.allocated());
}

INSTANTIATE_TEST_SUITE_P(
    Pedigrees, A22Parts,
    ::testing::Values(PartsCase{"MISZTA3, core spread", 400, 5u, 3, 4, "MISZTA3"},
                      PartsCase{"MISZTA2, few core", 300, 9u, 4, 40, "MISZTA2"},
                      PartsCase{"MISZTA4, one core", 200, 17u, 2, 1000, "MISZTA4"},
                      PartsCase{"all core", 120, 3u, 3, 1, "MISZTA3"},
                      PartsCase{"no core", 150, 21u, 3, 0, "MISZTA3"},
                      PartsCase{"metafounder", 500, 7u, 3, 5, "MISZTA3", true},
                      PartsCase{"metafounder, two tasks of the sums", 3000, 13u, 4, 7, "MISZTA2", true}),
    named_by([](const PartsCase& c) { return c.name; }));

TEST_F(A22Test, AParentNumberedAfterItsOffspringStops) {
  build(fixture_pedigree(), fixture_types());
  pedigreelist.kdwec(10, 1) = 20;  // the passes would miss this path
  EXPECT_STOP(calc_a22(0), "is not in order:");
  EXPECT_NE(screen_text().find("an ancestor is numbered after animal          10"), std::string::npos) << screen_text();
}

TEST_F(A22Test, NoGenotypedAnimalsLeaveA22Unallocated) {
  build({{0, 0}, {0, 0}, {1, 2}}, {1, 1, 1});
  calc_a22(0);
  EXPECT_FALSE(hhinverse.a22.allocated());
}

}  // namespace
}  // namespace tvn::test
