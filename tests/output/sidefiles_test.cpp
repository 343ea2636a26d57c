// Files kept beside the summary of estimates: part estimates of an analysis
// of a subset of traits and their list, the records of log L against a
// tuning constant, the criteria of random-regression runs and the row of
// the LaTeX table.
#include <cmath>
#include <filesystem>

#include "estsum_fixture.h"
#include "output/sidefiles.h"
#include "support/cases.h"

namespace tvn::test {
namespace {

class SideFiles : public EstSum {
 protected:
  static void expect_values(const std::string& line, const std::vector<double>& want) {
    const auto got = numbers_in(line);
    ASSERT_EQ(got.size(), want.size()) << line;
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_NEAR(got[i], want[i], 1e-12 * std::max(1.0, std::abs(want[i]))) << line;
  }
};

// Traits 3 and 12 of the data file; "animal" fitted for the second only.
TEST_F(SideFiles, PartEstimatesOfTwoTraits) {
  model_of(2, {{4, 1, 3}, {2}}, {2, 1});
  model.kqrun(1, 1) = 2;
  datafile.renumber_iq = true;
  datafile.iq_oldno.alloc(2);
  datafile.iq_oldno(1) = 3;
  datafile.iq_oldno(2) = 12;
  means.nrec(1) = 120;
  combinations.pairs(1, 1) = 120;
  combinations.pairs(1, 2) = 40;
  combinations.pairs(2, 2) = 100;
  levels.rn_nlev(1) = 321;
  best_point(-100.0);
  write_estimates();
  const auto list = lines_of(read_file(dir() / "SubSetsList"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], "EstimSubSet3+12.dat          1.0000     ");
  EXPECT_NE(screen_text().find("EstimSubSet3+12.dat          1.0000\n"), std::string::npos);
  const auto l = lines_of(read_file(dir() / "EstimSubSet3+12.dat"));
  ASSERT_EQ(l.size(), 12u);
  EXPECT_EQ(l[0], "   2  trait1  trait2");
  EXPECT_EQ(l[1], "   3  12");
  EXPECT_EQ(l[2], "   0   2    residual            ");
  expect_values(l[3], {4, 1});
  expect_values(l[4], {1, 3});
  EXPECT_EQ(l[5], "   1   1    animal              ");
  // spread over the two traits, zeros for the trait without the effect
  expect_values(l[6], {0, 0});
  expect_values(l[7], {0, 2});
  EXPECT_EQ(l[8], "");
  EXPECT_EQ(numbers_in(l[9]), (std::vector<double>{120, 100}));
  EXPECT_TRUE(l[9].ends_with("    nrec"));
  EXPECT_EQ(numbers_in(l[10]), (std::vector<double>{120, 40, 100}));
  EXPECT_TRUE(l[10].ends_with("   pairs"));
  EXPECT_EQ(numbers_in(l[11]), (std::vector<double>{321}));
  EXPECT_TRUE(l[11].ends_with("   nlev"));

  // a second run lists the part once more and rewrites its file
  write_estimates();
  EXPECT_EQ(lines_of(read_file(dir() / "SubSetsList")).size(), 2u);
  EXPECT_EQ(lines_of(read_file(dir() / "EstimSubSet3+12.dat")).size(), 12u);
}

// One trait of the data file: no part estimates.
TEST_F(SideFiles, NoPartEstimatesOfOneTrait) {
  model_of(1, {{4}, {1}}, {1, 1});
  datafile.renumber_iq = true;
  datafile.iq_oldno.alloc(1);
  datafile.iq_oldno(1) = 5;
  best_point(-10.0);
  write_estimates();
  EXPECT_FALSE(std::filesystem::exists(dir() / "SubSetsList"));
  EXPECT_FALSE(std::filesystem::exists(dir() / "EstimSubSet5.dat"));
}

// A random regression: the residual classes come first, each as one record
// of its components, and the random effects follow.
TEST_F(SideFiles, PartEstimatesOfRandomRegression) {
  numbers.nq = 2;
  numbers.krand = 0;
  options.randreg = true;
  model.kkfit.alloc_b(Bounds{0, 0});
  model.kkfit(0) = 2;
  model.krandom.alloc_b(Bounds{0, 0});
  model.krandom(0) = "residual";
  model.trait.alloc(2);
  model.trait(1) = "wt";
  model.trait(2) = "ht";
  model.rr_resteps = 3;
  residualvars.eevec.alloc(3, 3);
  for (int32_t s = 1; s <= 3; ++s)
    for (int32_t m = 1; m <= 3; ++m) residualvars.eevec(m, s) = 10 * s + m;
  datafile.iq_oldno.alloc(2);
  datafile.iq_oldno(1) = 1;
  datafile.iq_oldno(2) = 2;
  write_subset_ests(Array<double, 3>(2, 2, 1), Vec<std::string>(1));
  const auto l = lines_of(read_file(dir() / "EstimSubSet1+2.dat"));
  ASSERT_GE(l.size(), 6u);
  EXPECT_EQ(l[2], "   0   2    residual                3");
  for (int32_t s = 1; s <= 3; ++s) EXPECT_EQ(numbers_in(l[2 + s]), (std::vector<double>{10. * s + 1, 10. * s + 2, 10. * s + 3}));
  EXPECT_EQ(l[6], "");
}

// The name carries the data-file numbers of the traits in full: numbers of
// 100 and more cannot make two parts share one file.
struct NameCase {
  std::vector<int32_t> traits;
  const char* name;
};
class PartNames : public CaseTest<EstSum, NameCase> {};

TEST_P(PartNames, FromTheTraitNumbers) {
  const NameCase& c = GetParam();
  numbers.nq = static_cast<int32_t>(c.traits.size());
  datafile.iq_oldno.alloc(numbers.nq);
  for (int32_t i = 1; i <= numbers.nq; ++i) datafile.iq_oldno(i) = c.traits[i - 1];
  EXPECT_EQ(subset_file_name(), c.name);
}

INSTANTIATE_TEST_SUITE_P(Cases, PartNames,
                         ::testing::Values(NameCase{{3, 12}, "EstimSubSet3+12.dat"},
                                           NameCase{{10, 2, 41}, "EstimSubSet10+2+41.dat"},
                                           NameCase{{7, 105}, "EstimSubSet7+105.dat"},
                                           NameCase{{7, 106}, "EstimSubSet7+106.dat"}),
                         named_by([](const NameCase& c) { return std::string(c.name); }));

// The record of log L against the run's tuning constant: the first case
// that applies, none without a tuning constant or without a log L.
struct QuaCase {
  const char* label;
  std::function<void()> set;
  std::vector<double> values;  // of the record; empty: no record
  const char* text;            // text at the end of the record
};
class Quapprox : public CaseTest<EstSum, QuaCase> {};

TEST_P(Quapprox, RecordOfTheTuningConstant) {
  const QuaCase& c = GetParam();
  estimates.xbest = -250.5;
  numbers.krand = 2;
  model.krandom.alloc_b(Bounds{0, 2});
  model.krandom(2) = "kernel";
  c.set();
  append_quapprox();
  const auto l = lines_of(read_file(dir() / "LogL4Quapprox.dat"));
  if (c.values.empty()) {
    EXPECT_TRUE(l.empty());
    return;
  }
  ASSERT_EQ(l.size(), 1u);
  const auto x = numbers_in(l[0]);
  ASSERT_EQ(x.size(), c.values.size()) << l[0];
  for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(x[i], c.values[i], 1e-12 * std::abs(c.values[i])) << l[0];
  EXPECT_TRUE(rtrim(l[0]).ends_with(c.text)) << l[0];
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Quapprox,
    ::testing::Values(
        QuaCase{"none", [] {}, {}, ""},
        QuaCase{"lambda 0", [] { hhinverse.hlambda = 0; }, {0, -250.5}, " lambda"},
        QuaCase{"dosage first",
                [] {
                  hhinverse.hlambda = 0.5;
                  pedigreelist.dosage = true;
                  pedigreelist.dc_gamma = 0.25;
                },
                {0.25, -250.5}, "-250.50000000000000"},
        QuaCase{"dilution",
                [] {
                  options.socialint = socialeffects.dilset = true;
                  socialeffects.dilution = 0.75;
                },
                {0.75, -250.5}, "-250.50000000000000"},
        QuaCase{"kernel, log bandwidth",
                [] {
                  geninverse.ggkernel = geninverse.log_bandw = true;
                  geninverse.krndgk = 2;
                  geninverse.gkband.alloc(2);
                  geninverse.gkband(2) = -0.5;
                },
                {-0.5, -250.5, std::exp(-0.5)}, "  kernel"},
        QuaCase{"kernel",
                [] {
                  geninverse.ggkernel = true;
                  geninverse.krndgk = 2;
                  geninverse.gkband.alloc(2);
                  geninverse.gkband(2) = 1.5;
                },
                {1.5, -250.5}, "  kernel"},
        // the metafounder's own record takes the place of the lambda record
        QuaCase{"metafounder",
                [] {
                  hhinverse.hlambda = 0.5;
                  options.metafounder = true;
                },
                {}, ""},
        QuaCase{"no log L", [] {
                  hhinverse.hlambda = 0.5;
                  estimates.xbest = -1e36;
                },
                {}, ""}),
    named_by([](const QuaCase& c) { return std::string(c.label); }));

// The metafounder record: eight values to a line, fields as wide as a log L
// or determinant of millions needs.
TEST_F(SideFiles, MetafounderRecord) {
  estimates.xbest = -1234567.891;
  pedigreelist.mf_gamma1 = 0.35;
  likelihoods.detc = 2345678.5;
  likelihoods.ypy = 1500.25;
  geninverse.detginv.alloc(1);
  geninverse.detginv(1) = 12.5;
  estimates.covvec.alloc(5);
  for (int i = 1; i <= 5; ++i) estimates.covvec(i) = i;
  append_mf_quapprox();
  append_mf_quapprox();
  const auto l = lines_of(read_file(dir() / "LogL4Quapprox.dat"));
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[0], l[2]);
  EXPECT_EQ(l[0].find('*'), std::string::npos) << l[0];
  EXPECT_EQ(l[0].substr(0, 7), " 0.3500");
  expect_values(l[0], {0.35, -1234567.891, 2345678.5, 1500.25, 12.5, 1, 2, 3});
  EXPECT_EQ(l[1], " 4.0000      5.0000");
}

// "aic.out" in random-regression runs with the dare option: parameters,
// log L, -1/2 AICC, -1/2 BIC (0 in a penalised run), order and rank of fit
// of each random effect, residual classes.
class Aic : public CaseTest<EstSum, bool> {};

TEST_P(Aic, LineOfTheRun) {
  const bool penalised = GetParam();
  model_of(2, {{1, 2, 3, 4}, {1, 0.1, 0.5}}, {2, 2}, {"animal"}, {true, false});
  options.randreg = options.daredevil = true;
  model.anal_type = 4;
  model.rr_resteps = 2;
  model.rr_resvar = "HET";
  best_point(-30.0);
  options.penalize = penalised;
  write_estimates();
  const auto l = lines_of(read_file(dir() / "aic.out"));
  ASSERT_EQ(l.size(), 1u);
  const int p = derivs.nparm2;
  ASSERT_EQ(p, 7);
  const double aicc = penalised ? 0 : -30.0 - 7 - 56.0 / (200 - 7 - 1);
  const double bic = penalised ? 0 : -30.0 - 7 * 0.5 * std::log(200.0 - 3);
  EXPECT_EQ(l[0], fmt_i(7, 4) + fmt_f(-30, 16, 3) + fmt_f(aicc, 16, 3) + fmt_f(bic, 16, 3) + "  2  2  2");
}

INSTANTIATE_TEST_SUITE_P(Cases, Aic, ::testing::Values(false, true),
                         named_by([](bool p) { return p ? "penalised" : "unpenalised"; }));

// Two random effects of one trait: seven general values (raw mean and s.d.,
// the variances of the effects and the residual, the phenotypic variance and
// its s.e.) and four fixed-point pairs (the effects' ratios and their s.e.).
TEST_F(SideFiles, LatexRowOfTwoRandomEffects) {
  model_of(1, {{4}, {1}, {2}}, {1, 1, 1}, {"animal", "pe"});
  means.tr_xbar.alloc(1);
  means.tr_var.alloc(1);
  means.tr_xbar(1) = 12.5;
  means.tr_var(1) = 3.2;
  best_point(-100.0);
  ai(Dense::identity(3), Dense{{0.01, 0, 0}, {0, 0.02, 0}, {0, 0, 0.03}});
  options.texfile = true;
  write_estimates();
  const auto l = lines_of(read_file(dir() / "ests.tex"));
  ASSERT_EQ(l.size(), 1u);
  std::vector<std::string> f;
  for (size_t a = 0, b; a <= l[0].size(); a = b + 1) {
    b = l[0].find('&', a);
    if (b == std::string::npos) b = l[0].size();
    f.push_back(l[0].substr(a, b - a));
  }
  ASSERT_EQ(f.size(), 2u + 7 + 4) << l[0];
  EXPECT_EQ(f[0], padto("trait1", 20));
  EXPECT_EQ(f[1], "   100");
  const double want[7] = {12.5, 3.2, 1, 2, 4, 7, std::sqrt(0.06)};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(f[2 + i].size(), 15u);
    EXPECT_NEAR(std::stod(f[2 + i]), want[i], 1e-5 * want[i]) << f[2 + i];
  }
  // ratios 1/7 and 2/7 with their delta-method errors
  EXPECT_EQ(f[9], "   0.143 ");
  EXPECT_EQ(f[10], "   0.018 ");
  EXPECT_EQ(f[11], "   0.286 ");
  EXPECT_EQ(f[12], "   0.019 \\\\");
}

}  // namespace
}  // namespace tvn::test
