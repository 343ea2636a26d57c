// The data part of the full-rank equations of principal-component models
// against a dense W'R^-1W and W'R^-1y formed here from the records' design:
// multivariate records with missing traits, weights, residual covariances
// that move away from a zero start, random regression; sparse and dense
// stores, recoded data on file and in memory.
#include <filesystem>
#include <initializer_list>
#include <utility>

#include "pxem/fullrank_fixture.h"
#include "support/cases.h"

namespace tvn::test {
namespace {

// Two traits "trait y id herd age litter wgt"; litter fitted by one principal
// component of its 2 x 2 matrix.
std::string pc_two_traits(const std::string& resid, const std::string& tail = "") {
  return "ANALYSIS MUV PC 2\nDATA data.dat\n"
         " TR1 trait\n TR1 y1\n TR1 id\n TR1 herd 5\n TR1 age\n TR1 litter 10\n TR1 wgt\n"
         " TR2 trait\n TR2 y2\n TR2 id\n TR2 herd 5\n TR2 age\n TR2 litter 10\n TR2 wgt\n"
         "END\nMODEL\n FIX herd\n COV age(1)\n RAN litter IDE\n SUBJ id\n MEAN 2\n"
         " TR y1 1 -9\n TR y2 2 -9\nEND\nVAR residual 2\n" + resid +
         "VAR litter 2 1\n 1.0 0.4\n 1.0\n" + tail;
}

// Subjects 10 (trait 1 only), 11 (both), 12 (trait 2 only), 13 (both).
const std::string kData =
    "1 12.0 10 1 3 7 1.0\n"
    "2 -9   10 1 3 7 1.0\n"
    "1 14.0 11 2 5 7 2.0\n"
    "2 20.0 11 2 5 7 0.5\n"
    "2 22.0 12 1 4 8 4.0\n"
    "1 10.0 13 2 1 9 1.0\n"
    "2 18.0 13 2 3 9 3.0\n";

// Full-rank equations: age 1 (trait 1), 2 (trait 2); herd 3-4, 5-6; litter
// level L trait t at 6 + 2(L - 1) + t; the mean of trait 2 is 13. Centred
// observations (means 12 and 20), ages less their means (3 and 4).
struct Rec {
  int32_t t;
  double y;
  std::vector<std::pair<int32_t, double>> w;
  double wt;
};
const std::vector<std::vector<Rec>> kSubjects = {
    {{1, 0.0, {{3, 1}, {7, 1}}, 1.0}},
    {{1, 2.0, {{1, 2}, {4, 1}, {7, 1}}, 2.0}, {2, 0.0, {{2, 1}, {6, 1}, {8, 1}, {13, 1}}, 0.5}},
    {{2, 2.0, {{5, 1}, {10, 1}, {13, 1}}, 4.0}},
    {{1, -2.0, {{1, -2}, {4, 1}, {11, 1}}, 1.0}, {2, -2.0, {{2, -1}, {6, 1}, {12, 1}, {13, 1}}, 3.0}},
};

// The dense data part with residual matrix Se of the traits; weighted: the
// residual inverse of a subject scaled by 1/sqrt(w_k w_l).
DenseData dense(const Dense& Se, bool weighted) {
  DenseData D(13);
  for (const auto& s : kSubjects) {
    std::vector<DesignRec> recs;
    const int m = static_cast<int>(s.size());
    for (const auto& r : s) {
      DesignRec d{r.t, r.y, std::vector<double>(14, 0.0)};
      for (const auto& [e, v] : r.w) d.w[static_cast<size_t>(e)] += v;
      recs.push_back(d);
    }
    const auto rec = [&](int k) -> const Rec& { return s[static_cast<size_t>(k - 1)]; };
    Dense Ri = gauss_jordan_inverse(Dense::of(m, m, [&](int k, int l) { return Se(rec(k).t, rec(l).t); }));
    if (weighted)
      for (int k = 1; k <= m; ++k)
        for (int l = 1; l <= m; ++l) Ri(k, l) /= std::sqrt(rec(k).wt * rec(l).wt);
    D.subject(recs, Ri);
  }
  return D;
}

struct StoreCase {
  std::string name;
  bool dense, incore;
};

class MultivariateStores : public CaseTest<FullRankTest, StoreCase> {};

TEST_P(MultivariateStores, DataPartEqualsDenseFormOfTheRecords) {
  const auto& c = GetParam();
  ordinary(pc_two_traits(" 1.0 0.3\n 2.0\n"), kData, c.incore);
  setup(c.dense);
  EXPECT_EQ(pxempc.nsrow2, 13);
  EXPECT_EQ(std::filesystem::exists("recoded4.bin"), !c.incore);
  px_mmm_data(true, true);
  expect_data_part(dense({{1.0, 0.3}, {0.3, 2.0}}, false));
  // a second values pass replaces the values
  px_mmm_data(true, true);
  expect_data_part(dense({{1.0, 0.3}, {0.3, 2.0}}, false));
}

INSTANTIATE_TEST_SUITE_P(PxData, MultivariateStores,
                         ::testing::Values(StoreCase{"sparse_file", false, false},
                                           StoreCase{"sparse_incore", false, true},
                                           StoreCase{"dense_file", true, false},
                                           StoreCase{"dense_incore", true, true}),
                         named_by([](const StoreCase& c) { return c.name; }));

// The structure comes from the pattern: a structure pass at zero residual
// covariances loses no element between the traits of a subject.
TEST_F(FullRankTest, ResidualCovariancesMoveAwayFromZeroStart) {
  ordinary(pc_two_traits(" 1.0 0.3\n 2.0\n"), kData);
  int32_t cov = 0;
  for (int32_t p = 1; p <= estimates.nrparm; ++p)
    if (estimates.parvec(p) == 0.3) cov = p;
  ASSERT_GT(cov, 0);
  estimates.parvec(cov) = 0.0;
  setup(false);
  // the structure compacted: the lists at their size, the links gone
  EXPECT_EQ(px_lnklst.jvcol.size(), px_lnklst.nrczhz);
  EXPECT_EQ(px_lnklst.lmxcol, 500);  // ten times the factor's 50 elements
  EXPECT_EQ(px_lnklst.jfirst(14), px_lnklst.nrczhz + 1);
  EXPECT_FALSE(px_lnklst.jnext.allocated());
  EXPECT_NE(log_text().find("Set-up steps for PX-EM completed"), std::string::npos);
  estimates.parvec(cov) = 0.6;
  px_mmm_data(true, true);
  expect_data_part(dense({{1.0, 0.6}, {0.6, 2.0}}, false));
  EXPECT_NE(get_zhzelm(8, 7), 0.0);  // the two traits of litter level 1
}

TEST_F(FullRankTest, WeightedRecordsScaleTheResidualInverse) {
  ordinary(pc_two_traits(" 1.0 0.3\n 2.0\n", "SPECIAL\n WEIGHT wgt resid\nEND\n"), kData);
  ASSERT_EQ(weightedanal.weigh_type, "covres");
  options.weighted = true;
  setup(false);
  px_mmm_data(true, true);
  expect_data_part(dense({{1.0, 0.3}, {0.3, 2.0}}, true));
}

}  // namespace
}  // namespace tvn::test

namespace tvn::test {
namespace {

// Random regression on age, one trait: "y id age herd"; the coefficients of
// id fitted by 2 principal components of their 3 x 3 matrix; homogeneous
// residual variance 2.
const std::string kRrPar =
    "ANALYSIS RRPC\nDATA data.dat\n y\n id 10\n age 10\n herd 5\nEND\n"
    "MODEL\n FIX herd\n RAN id(3,LEG,age) IDE\n RRC age\n SUBJ id\n TR y -9\nEND\n"
    "VAR residual 1 HOM age\n 2.0\nVAR id 3 2\n 4.0 0.5 0.1\n 1.0 0.2\n 0.5\n";
const std::string kRrData = "12.1 4 10 1\n13.5 4 20 1\n15.0 4 30 1\n11.2 5 10 2\n14.1 5 30 2\n10.0 6 20 1\n";

// Normalised Legendre polynomials of degree 0-2 at age a of the range 10-30.
std::vector<double> legendre(double a) {
  const double x = (a - 20.0) / 10.0;
  return {std::sqrt(0.5), std::sqrt(1.5) * x, std::sqrt(2.5) * (3 * x * x - 1) / 2};
}

// Herd levels 1-2, then the 3 coefficients of id level L at 2 + 3(L - 1).
DenseData dense_rr() {
  struct R {
    double y, age;
    int32_t herd, lev;
  };
  const double mean = (12.1 + 13.5 + 15.0 + 11.2 + 14.1 + 10.0) / 6;
  const std::vector<std::vector<R>> subjects = {
      {{12.1, 10, 1, 1}, {13.5, 20, 1, 1}, {15.0, 30, 1, 1}}, {{11.2, 10, 2, 2}, {14.1, 30, 2, 2}}, {{10.0, 20, 1, 3}}};
  DenseData D(11);
  for (const auto& s : subjects) {
    std::vector<DesignRec> recs;
    Dense Ri(static_cast<int>(s.size()));
    for (size_t k = 0; k < s.size(); ++k) {
      DesignRec d{1, s[k].y - mean, std::vector<double>(12, 0.0)};
      d.w[static_cast<size_t>(s[k].herd)] = 1.0;
      const auto phi = legendre(s[k].age);
      for (size_t c = 0; c < 3; ++c) d.w[2 + 3 * (s[k].lev - 1) + c + 1] = phi[c];
      recs.push_back(d);
      Ri(static_cast<int>(k) + 1, static_cast<int>(k) + 1) = 0.5;
    }
    D.subject(recs, Ri);
  }
  return D;
}

class RandomRegressionStores : public CaseTest<FullRankTest, StoreCase> {};

TEST_P(RandomRegressionStores, DataPartEqualsDenseFormOfTheRecords) {
  const auto& c = GetParam();
  ordinary(kRrPar, kRrData, c.incore);
  setup(c.dense);
  EXPECT_EQ(pxempc.nsrow2, 11);
  px_mmm_data(true, true);
  expect_data_part(dense_rr());
  // the linear coefficient is 0 at age 20: level 3 has no element with it
  EXPECT_EQ(get_zhzelm(10, 1), 0.0);
}

INSTANTIATE_TEST_SUITE_P(PxData, RandomRegressionStores,
                         ::testing::Values(StoreCase{"sparse_file", false, false},
                                           StoreCase{"sparse_incore", false, true},
                                           StoreCase{"dense_file", true, false}),
                         named_by([](const StoreCase& c) { return c.name; }));

}  // namespace
}  // namespace tvn::test

namespace tvn::test {
namespace {

// A value whose element is not in the structure stops the values pass.
TEST_F(FullRankTest, ValueWithoutPlaceStops) {
  ordinary(pc_two_traits(" 1.0 0.3\n 2.0\n"), kData);
  setup(false);
  px_lnklst.jfirst.fill(1);  // every row empty
  EXPECT_STOP(px_mmm_data(true, true), "is not in the structure");
}

}  // namespace
}  // namespace tvn::test

namespace tvn::test {
namespace {

// A covariable code outside 1..lim1 never indexes the subject's row.
TEST_F(FullRankTest, CovariableCodeOutsideTheCovariablesStops) {
  ordinary(pc_two_traits(" 1.0 0.3\n 2.0\n"), kData, true);
  setup(false);
  data_incore.cor_icov(1, 1, 2) = numbers.lim1 + 1;
  EXPECT_STOP(px_mmm_data(true, true), "covariable equation");
}

}  // namespace
}  // namespace tvn::test

namespace tvn::test {
namespace {

// Random regression on age for two traits, "trait y id age herd": the
// coefficients of id (2 per trait) fitted by 2 principal components of
// their 4 x 4 matrix; records of two traits at one age covary.
const std::string kMrrPar =
    "ANALYSIS MRR PC 2\nDATA data.dat\n"
    " TR1 trait\n TR1 y1\n TR1 id 10\n TR1 age 10\n TR1 herd 5\n"
    " TR2 trait\n TR2 y2\n TR2 id 10\n TR2 age 10\n TR2 herd 5\nEND\n"
    "MODEL\n FIX herd\n RAN id(2,LEG,age) IDE\n RRC age\n SUBJ id\n TR y1 1 -9\n TR y2 2 -9\nEND\n"
    "VAR residual 2 HOM age\n 1.0 0.3\n 2.0\nVAR id 4 2\n 2.0 0.1 0.2 0.0\n 1.0 0.0 0.1\n 2.0 0.1\n 1.0\n";
const std::string kMrrData =
    "1 12.1 4 10 1\n2 13.5 4 10 1\n1 15.0 5 30 2\n2 11.2 5 30 2\n1 14.1 5 20 2\n2 10.0 6 20 1\n";

// Herd levels 1-2 (trait 1), 3-4 (trait 2); coefficient c of trait t of id
// level L at 4 + 4(L - 1) + 2(t - 1) + c.
DenseData dense_mrr() {
  struct R {
    int32_t t;
    double y, age;
    int32_t herd, lev;
  };
  const double m1 = (12.1 + 15.0 + 14.1) / 3, m2 = (13.5 + 11.2 + 10.0) / 3;
  const std::vector<std::vector<R>> subjects = {{{1, 12.1, 10, 1, 1}, {2, 13.5, 10, 1, 1}},
                                                {{1, 15.0, 30, 2, 2}, {2, 11.2, 30, 2, 2}, {1, 14.1, 20, 2, 2}},
                                                {{2, 10.0, 20, 1, 3}}};
  const Dense Se = {{1.0, 0.3}, {0.3, 2.0}};
  DenseData D(16);
  for (const auto& s : subjects) {
    std::vector<DesignRec> recs;
    Dense R(static_cast<int>(s.size()));
    for (size_t k = 0; k < s.size(); ++k) {
      const auto& r = s[k];
      DesignRec d{r.t, r.y - (r.t == 1 ? m1 : m2), std::vector<double>(17, 0.0)};
      d.w[static_cast<size_t>(2 * (r.t - 1) + r.herd)] = 1.0;
      const double x = (r.age - 20.0) / 10.0;
      const double phi[2] = {std::sqrt(0.5), std::sqrt(1.5) * x};
      for (size_t c = 0; c < 2; ++c) d.w[4 + 4 * (r.lev - 1) + 2 * (r.t - 1) + c + 1] = phi[c];
      recs.push_back(d);
      for (size_t l = 0; l < s.size(); ++l)
        if (k == l || s[l].age == r.age) R(static_cast<int>(k) + 1, static_cast<int>(l) + 1) = Se(r.t, s[l].t);
    }
    D.subject(recs, gauss_jordan_inverse(R));
  }
  return D;
}

TEST_F(FullRankTest, TwoTraitRandomRegressionDataPart) {
  ordinary(kMrrPar, kMrrData);
  setup(false);
  EXPECT_EQ(pxempc.nsrow2, 16);
  px_mmm_data(true, true);
  expect_data_part(dense_mrr());
}

}  // namespace
}  // namespace tvn::test
