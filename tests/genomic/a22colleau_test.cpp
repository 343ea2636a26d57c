// A22 by Colleau's method against the tabular A: the fixture's pedigree from
// the NRM-inverse file and in core, two full sibs, metafounders, the APY
// parts; the same bits on any thread count.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <vector>

#include "genomic/a22_fixture.h"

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
