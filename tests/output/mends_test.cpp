// The summary where values are not defined or inputs do not fit: the side
// file of extended output only while open, no AI matrix, criteria that
// would divide by zero, correlations of variances that are not positive,
// user-defined functions of components that do not exist, and the one
// numbering of components with an effect within the residual and with the
// residual classes of a random regression.
#include "estsum_fixture.h"
#include "support/cases.h"

namespace tvn::test {
namespace {

using Mends = EstSum;

struct ExtCase {
  const char* label;
  bool penalize, bluponly, written;
};
class ExtendedFile : public CaseTest<EstSum, ExtCase> {};

// "BestExtended" is opened in estimation runs only; other runs asking for it
// get their summary and no such file.
TEST_P(ExtendedFile, WrittenOnlyWhenOpen) {
  const ExtCase& c = GetParam();
  model_of(1, {{4}, {1}}, {1, 1});
  numbers.nsubject = 250;
  best_point(-123.456);
  ai({{16, 0}, {0, 25}}, {{0.25, 0.05}, {0.05, 0.16}});
  options.extend_best = true;
  options.penalize = c.penalize;
  options.bluponly = c.bluponly;
  write_estimates();
  EXPECT_NE(read_file(dir() / "SumEstimates.out").find(" end of file "), std::string::npos);
  ASSERT_EQ(std::filesystem::exists(dir() / "BestExtended"), c.written);
  if (!c.written) return;
  const auto l = lines_of(read_file(dir() / "BestExtended"));
  ASSERT_EQ(l.size(), 7u);
  const auto first = numbers_in(l[0]);
  ASSERT_EQ(first.size(), 6u);
  EXPECT_EQ(first[0], -123.456);
  EXPECT_EQ(first[4], 2.0);
  EXPECT_EQ(l[1], "Residual         0     1     250  XXX");
  EXPECT_EQ(l[3], "animal           1     1     500  NRM");
  EXPECT_EQ(l[5], "Phenotypic       2     1      -9  XXX");
  const auto rec = numbers_in(l[2]);  // i, j, value, s.e., ratio, its s.e.
  ASSERT_EQ(rec.size(), 6u);
  EXPECT_NEAR(rec[2], 4.0, 1e-12);
  EXPECT_NEAR(rec[3], 0.5, 1e-12);
  EXPECT_NEAR(rec[4], 0.8, 1e-12);
  EXPECT_NE(screen_text().find("animal           1     1     500  NRM"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExtendedFile,
                         ::testing::Values(ExtCase{"estimation", false, false, true},
                                           ExtCase{"penalised", true, false, false},
                                           ExtCase{"BLUP only", false, true, false}),
                         named_by([](const ExtCase& c) { return c.label; }));

// Sampling errors asked for without an AI matrix: parameters listed plain,
// no component errors, a message for each, and the run goes on.
TEST_F(Mends, NoAIMatrix) {
  model_of(1, {{4}, {1}}, {1, 1});
  best_point(-50.0);
  options.serrors = true;
  write_estimates();
  EXPECT_FALSE(options.serrors);
  const std::string text = read_file(dir() / "SumEstimates.out");
  EXPECT_NE(text.find("\n Parameter estimates\n"), std::string::npos);
  EXPECT_EQ(text.find("sampling erors"), std::string::npos);
  EXPECT_EQ(text.find("approximate sampling errors"), std::string::npos);
  EXPECT_NE(text.find(" end of file "), std::string::npos);
  EXPECT_NE(screen_text().find("No average-information matrix at hand"), std::string::npos);
  EXPECT_NE(screen_text().find("-> no average-information matrix at the end of the estimation"), std::string::npos);
}

// Information criteria that would divide by zero or take the logarithm of a
// count that is not positive are not available.
struct CritCase {
  const char* label;
  int32_t nrec, nrankx;
  std::string aic, bic;  // lines expected
  double aicc_kept, bic_kept;
};
class Criteria : public CaseTest<EstSum, CritCase> {};

TEST_P(Criteria, NotAvailableWhereUndefined) {
  const CritCase& c = GetParam();
  model_of(1, {{4}, {1}}, {1, 1});
  means.nrec(1) = c.nrec;
  numbers.nrankx = c.nrankx;
  best_point(-10.0);
  options.extend_best = true;
  write_estimates();
  const auto lines = summary();
  EXPECT_EQ(line_with(lines, "-1/2 AIC & AICC"), c.aic);
  EXPECT_EQ(line_with(lines, c.bic.substr(1, 8)), c.bic);
  const auto first = numbers_in(lines_of(read_file(dir() / "BestExtended"))[0]);
  ASSERT_EQ(first.size(), 6u);
  EXPECT_NEAR(first[2], c.aicc_kept, 1e-12);
  EXPECT_NEAR(first[3], c.bic_kept, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Criteria,
    ::testing::Values(
        // N - p - 1 = 0
        CritCase{"AICC of no degrees of freedom", 3, 1,
                 " -1/2 AIC & AICC        =           -12.000               n/a",
                 " -1/2 BIC               =           -10.693    \"Penalty factor\" =   0.347", 0.0,
                 -10.0 - std::log(2.0)},
        // N = rank of X
        CritCase{"BIC of no degrees of freedom", 3, 3,
                 " -1/2 AIC & AICC        =           -12.000               n/a",
                 " -1/2 BIC               =               n/a    \"Penalty factor\" =     n/a", 0.0, 0.0},
        CritCase{"rank not determined", 50, -999,
                 " -1/2 AIC & AICC        =           -12.000           -12.128",
                 " Rank of design matrix for fixed effects &  BIC not calculated", -12.0 - 6.0 / 47, 0.0}),
    named_by([](const CritCase& c) { return c.label; }));

// Correlations and ratios of variances that are not positive have no value:
// "n/a" in the matrix, the short line among the sampling errors.
struct CorrCase {
  const char* label;
  std::vector<double> S, Ph;  // upper triangles by rows, order 2
  bool R;
  std::vector<std::string> rows;       // rows of the correlation matrix
  std::vector<bool> labelled;          // lines of components 1..3 with a ratio or correlation
};
class NotPositive : public CaseTest<EstSum, CorrCase> {};

TEST_P(NotPositive, CorrelationsNotAvailable) {
  const CorrCase& c = GetParam();
  block_records(2);
  auto full = [](const std::vector<double>& u) {
    return std::vector<double>{u[0], u[1], u[1], u[2]};  // column-major 2 x 2
  };
  const auto l = block(1, 2, full(c.S), full(c.Ph), c.R);
  const std::string head = c.R ? " Matrix of correlations and variance ratios" : " Correlation matrix";
  const auto at = std::find(l.begin(), l.end(), head);
  ASSERT_NE(at, l.end());
  for (size_t r = 0; r < c.rows.size(); ++r) EXPECT_EQ(*(at + 1 + static_cast<long>(r)), c.rows[r]);
  for (int32_t comp = 1; comp <= 3; ++comp) {
    const std::string line = line_with(l, std::to_string(comp) + "  COMP");
    ASSERT_FALSE(line.empty()) << comp;
    const bool labelled = line.find("corr") != std::string::npos || line.find("vrat") != std::string::npos;
    EXPECT_EQ(labelled, c.labelled[comp - 1]) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NotPositive,
    ::testing::Values(
        CorrCase{"zero variance", {1, 0.2, 0}, {5, 1, 5}, false,
                 {"   1      1.0000", "   2         n/a    1.0000"}, {false, false, false}},
        CorrCase{"negative variance", {-1, 0.2, 2}, {5, 1, 5}, false,
                 {"   1      1.0000", "   2         n/a    1.0000"}, {false, false, false}},
        CorrCase{"zero phenotypic variance", {1, 0.5, 2}, {0, 1, 5}, true,
                 {"   1         n/a", "   2      0.3536    0.4000"}, {false, true, true}}),
    named_by([](const CorrCase& c) { return c.label; }));

// User-defined functions may use components, phenotypic covariances and
// earlier sums only; anything else stops the run naming the function.
struct UsrCase {
  const char* label;
  std::vector<std::pair<std::string, std::vector<std::pair<int32_t, double>>>> sums;
  std::vector<std::pair<std::string, std::vector<int32_t>>> gps;  // kind, positions
  const char* named;
};
class UserFunctions : public CaseTest<EstSum, UsrCase> {};

TEST_P(UserFunctions, UnknownComponentsStop) {
  const UsrCase& c = GetParam();
  model_of(1, {{4}, {1}}, {1, 1});
  for (const auto& [name, terms] : c.sums) add_sum(name, terms);
  for (const auto& [name, def] : c.gps) add_gp(name, def);
  best_point(-10.0);
  EXPECT_STOP(write_estimates(), " invalid no. in definition of add. cov");
  EXPECT_NE(screen_text().find("\"" + std::string(c.named) + "\""), std::string::npos) << screen_text();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UserFunctions,
    ::testing::Values(UsrCase{"component 0", {{"zero", {{0, 1.0}}}}, {}, "zero"},
                      UsrCase{"beyond the vector", {{"far", {{1, 1.0}, {9, 1.0}}}}, {}, "far"},
                      UsrCase{"itself", {{"self", {{4, 1.0}}}}, {}, "self"},
                      UsrCase{"a later sum", {{"first", {{5, 1.0}}}, {"second", {{1, 1.0}}}}, {}, "first"},
                      UsrCase{"ratio of component 0", {}, {{"r0", {1, 1, 0, 0}}}, "r0"},
                      UsrCase{"correlation beyond", {}, {{"c9", {2, 1, 2, 9}}}, "c9"},
                      UsrCase{"unknown kind", {}, {{"k3", {3, 1, 2, 0}}}, "k3"}),
    named_by([](const UsrCase& c) { return c.label; }));

// A sum of an earlier sum and the phenotypic variance: 2 (V1 + V2) - P = P.
TEST_F(Mends, SumOfEarlierFunctions) {
  model_of(1, {{4}, {1}}, {1, 1});
  add_sum("s1", {{1, 1.0}, {2, 1.0}});
  add_sum("s2", {{4, 2.0}, {3, -1.0}});
  best_point(-10.0);
  ai(Dense::identity(2), {{0.3, 0.07}, {0.07, 0.2}});
  write_estimates();
  EXPECT_NEAR(estimates.covvec(5), 5.0, 1e-12);
  EXPECT_NEAR(derivs.hess2(5, 5), 0.3 + 2 * 0.07 + 0.2, 1e-14);
  EXPECT_NEAR(derivs.hess2(5, 3), 0.3 + 2 * 0.07 + 0.2, 1e-14);
}

// The effect fitted within the residual follows the residual in the
// component vector whatever its number, with the rows of traits that have
// repeated records only; values, names and sampling errors agree.
TEST_F(Mends, EffectWithinResidualNumberedAfterIt) {
  model_of(2, {{4, 1, 3}, {1, 0.2, 0.8}, {0.5, 0.1, 0.3}}, {2, 2, 2}, {"animal", "pe"});
  model.kovrnd(2) = "PEQ";
  residualvars.peq_model = true;
  residualvars.krndpeq = 2;
  numbers.mxobs(1) = 2;
  numbers.nq_repeats = numbers.nq_single = 1;
  best_point(-20.0);
  ASSERT_EQ(estimates.nsigs, 8);
  Dense A(8);
  for (int i = 1; i <= 8; ++i) A(i, i) = i;
  ai_cov_scale(A);
  write_estimates();
  const auto& cv = estimates.covvec;
  const double want[11] = {4, 1, 3, 0.5, 0.1, 1, 0.2, 0.8, 4 + 1 + 0.5, 1 + 0.2 + 0.1, 3 + 0.8};
  for (int c = 1; c <= 11; ++c) EXPECT_NEAR(cv(c), want[c - 1], 1e-12) << c;
  EXPECT_EQ(rtrim(estimates.covnames(4)), "COVS B 1 1");
  EXPECT_EQ(rtrim(estimates.covnames(6)), "COVS A 1 1");
  for (int c : {4, 5, 6, 8}) {
    const auto v = comp_line(c);
    ASSERT_GE(v.size(), 2u) << c;
    EXPECT_NEAR(v[0], want[c - 1], 1e-6) << c;
    EXPECT_NEAR(v[1], std::sqrt(1.0 / c), 1e-6) << c;
  }
  EXPECT_NEAR(derivs.hess2(11, 11), 1.0 / 3 + 1.0 / 8, 1e-14);
  EXPECT_NEAR(derivs.hess2(9, 9), 1.0 + 1.0 / 4 + 1.0 / 6, 1e-14);
  const std::string text = read_file(dir() / "SumEstimates.out");
  EXPECT_NE(text.find("Multivariate analysis of traits with repeated & single records"), std::string::npos);
  // residual, animal and phenotypic matrices; none for the effect within the residual
  size_t n = 0;
  for (size_t at = text.find("Eigenvalues of covariance matrix"); at != std::string::npos;
       at = text.find("Eigenvalues of covariance matrix", at + 1))
    ++n;
  EXPECT_EQ(n, 3u);
}

// The residual classes of a random regression hold their variances in the
// component vector class after class; a diagonal residual has no places for
// covariances, and the sampling errors are those of the classes' variances.
TEST_F(Mends, ResidualClassesNumberedByTheirComponents) {
  model_of(2, {{1, 2, 3, 4}, {1, 0.1, 0.5}}, {2, 2}, {"animal"}, {true, false});
  options.randreg = true;
  model.anal_type = 4;
  model.rr_resteps = 2;
  model.rr_resvar = "HET";
  model.me_range.alloc(2, 2);
  model.me_range(1, 1) = 1;
  model.me_range(2, 1) = 10;
  model.me_range(1, 2) = 11;
  model.me_range(2, 2) = 20;
  best_point(-30.0);
  ASSERT_EQ(estimates.nsigs, 7);
  Dense A(7);
  for (int i = 1; i <= 7; ++i) A(i, i) = i;
  ai_cov_scale(A);
  write_estimates();
  const auto lines = summary();
  EXPECT_EQ(line_with(lines, "No. of measurement error variance classes ="),
            ff("No. of measurement error variance classes =", 2));
  EXPECT_EQ(line_with(lines, "Class no.   2"), " Class no.   2   Range      11      20");
  const auto head = std::find(lines.begin(), lines.end(), " Covariance components with approximate sampling errors");
  ASSERT_NE(head, lines.end());
  const double value[4] = {1, 2, 3, 4};
  for (int f = 1; f <= 4; ++f) {
    const std::string& l = *(head + f);
    EXPECT_EQ(l.substr(0, 20), fmt_i(f, 4) + "  " + padto(estimates.covnames(f), 14)) << l;
    const auto v = numbers_in(l, 21);
    ASSERT_EQ(v.size(), 2u) << l;
    EXPECT_NEAR(v[0], value[f - 1], 1e-6);
    EXPECT_NEAR(v[1], std::sqrt(1.0 / f), 1e-6);
  }
}

}  // namespace
}  // namespace tvn::test
