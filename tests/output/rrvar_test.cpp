// Random-regression functions of the estimates: variance functions, ratios
// and correlations between levels with their sampling errors, against the
// functions and the delta method computed in the test from the components;
// the files' layouts, the choice of reference levels, lines wider than any
// fixed buffer, and the covariances between all levels and traits.
#include <cmath>
#include <filesystem>

#include "rrvar_fixture.h"
#include "support/cases.h"

namespace tvn::test {
namespace {

// Five levels, residual classes 1 1 2 2 2; "animal" on normalised Legendre
// polynomials for both traits, "pe" on powers for trait 1 only (its slope
// is zero at the middle level).
RRModel two_traits(bool diag_residual) {
  RRModel m;
  m.nq = 2;
  m.codes = {10, 20, 30, 40, 50};
  m.steps = {1, 1, 2, 2, 2};
  const double x[5] = {-1, -0.5, 0, 0.5, 1};
  m.bases = {Dense::of(5, 2, [&](int l, int a) { return a == 1 ? std::sqrt(0.5) : std::sqrt(1.5) * x[l - 1]; }),
             Dense::of(5, 2, [&](int l, int a) { return a == 1 ? 1.0 : 2 * x[l - 1]; })};
  m.effects = {{"animal", 1, {2, 2}, Dense{{4, 1, 1.5, 0.5}, {1, 2.5, 0.5, 0.6}, {1.5, 0.5, 3, 0.6}, {0.5, 0.6, 0.6, 1.8}}},
               {"pe", 2, {2, 0}, Dense{{1.2, 0.3}, {0.3, 0.4}}}};
  m.residual = {Dense{{2, 0.4}, {0.4, 1.5}}, Dense{{3, 0.6}, {0.6, 2}}};
  if (diag_residual)
    for (Dense& r : m.residual) r(1, 2) = r(2, 1) = 0;
  m.diag_residual = diag_residual;
  return m;
}

struct ModelCase {
  const char* label;
  bool diag_residual;
};
class Functions : public CaseTest<RRFixture, ModelCase> {};

// Every value of the tables is the function of the components it stands
// for, and every sampling error the delta method on it, at every level, for
// both traits and two reference levels. With a diagonal residual the
// classes hold one component per trait, so the residual's sampling errors
// are found only through the numbering of the components.
TEST_P(Functions, TablesAreTheFunctionsWithDeltaMethodErrors) {
  const RRModel m = two_traits(GetParam().diag_residual);
  const Dense H = spd(static_cast<int>(m.components().size()), 0.02);
  install(m, H);
  rrwork_t w(sig);
  auto near = [](double got, double want, const std::string& what) {
    EXPECT_NEAR(got, want, 1e-7 * std::max(1.0, std::abs(want))) << what;
  };
  auto se = [&](const std::function<double(const RRModel&)>& f) { return std::sqrt(delta_var(m, H, f)); };
  for (int32_t t = 1; t <= 2; ++t) {
    rr_trait_values(w, t);
    for (int32_t l = 1; l <= 5; ++l) {
      const std::string at = "trait " + std::to_string(t) + " level " + std::to_string(l);
      near(w.rrvar(l, 0), m.resvar(t, l), at);
      near(w.rrvarse(l, 0), se([&](const RRModel& x) { return x.resvar(t, l); }), at + " residual s.e.");
      for (size_t e = 0; e < 2; ++e) {
        const int32_t k = static_cast<int32_t>(e) + 1;
        near(w.rrvar(l, k), m.cov(e, t, t, l, l), at + " variance " + std::to_string(k));
        if (m.effects[e].ncoef[t - 1] == 0) {
          EXPECT_EQ(w.rrvarse(l, k), 0.0);
          EXPECT_EQ(w.rrratio(l, k), 0.0);
          continue;
        }
        near(w.rrvarse(l, k), se([&](const RRModel& x) { return x.cov(e, t, t, l, l); }), at + " s.e.");
        near(w.rrratio(l, k), m.cov(e, t, t, l, l) / m.phenvar(t, l), at + " ratio");
        near(w.rrratiose(l, k), se([&](const RRModel& x) { return x.cov(e, t, t, l, l) / x.phenvar(t, l); }),
             at + " ratio s.e.");
      }
      near(w.rrvar(l, 3), m.phenvar(t, l), at + " phenotypic");
      near(w.rrvarse(l, 3), se([&](const RRModel& x) { return x.phenvar(t, l); }), at + " phenotypic s.e.");
    }
    for (int32_t L : {1, 4}) {
      rr_correlations(w, L, t);
      for (int32_t j = 1; j <= 5; ++j) {
        const std::string at = "trait " + std::to_string(t) + " levels " + std::to_string(L) + "," + std::to_string(j);
        for (size_t e = 0; e < 2; ++e) {
          const int32_t k = static_cast<int32_t>(e) + 1;
          if (m.effects[e].ncoef[t - 1] == 0) {
            EXPECT_EQ(w.rrcor(j, k), 0.0) << at;
            continue;
          }
          auto r = [&](const RRModel& x) {
            return x.cov(e, t, t, L, j) / std::sqrt(x.cov(e, t, t, L, L) * x.cov(e, t, t, j, j));
          };
          near(w.rrcor(j, k), r(m), at + " correlation " + std::to_string(k));
          near(w.rrcorse(j, k), j == L ? 0.0 : se(r), at + " correlation s.e.");
        }
        auto p = [&](const RRModel& x) { return x.phencov(t, L, j) / std::sqrt(x.phenvar(t, L) * x.phenvar(t, j)); };
        near(w.rrcor(j, 3), p(m), at + " phenotypic correlation");
        near(w.rrcorse(j, 3), j == L ? 0.0 : se(p), at + " phenotypic correlation s.e.");
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Functions,
                         ::testing::Values(ModelCase{"full residual classes", false},
                                           ModelCase{"diagonal residual classes", true}),
                         named_by([](const ModelCase& c) { return c.label; }));

// The sampling covariance of two function values does not depend on their
// order; residual values at two different levels have none with anything;
// a negative matrix number names no function.
TEST_F(RRFixture, SamplingCovarianceOfTwoFunctions) {
  const RRModel m = two_traits(false);
  install(m, spd(static_cast<int>(m.components().size()), 0.02));
  const component_index idx;
  struct Pair {
    int32_t k1, k2, l1, l2, l3, l4, t1, t2;
  };
  for (const Pair& p : {Pair{0, 1, 2, 2, 1, 4, 1, 1}, Pair{1, 2, 1, 5, 2, 3, 1, 1}, Pair{0, 0, 1, 1, 4, 4, 2, 2},
                        Pair{2, 1, 3, 3, 5, 1, 1, 2}, Pair{1, 1, 2, 4, 4, 2, 2, 2}}) {
    const double a = approx_rrscovar(idx, p.k1, p.k2, p.l1, p.l2, p.l3, p.l4, p.t1, p.t2);
    const double b = approx_rrscovar(idx, p.k2, p.k1, p.l3, p.l4, p.l1, p.l2, p.t2, p.t1);
    EXPECT_NE(a, 0.0);
    EXPECT_NEAR(a, b, 1e-15 * std::abs(a));
  }
  EXPECT_EQ(approx_rrscovar(idx, 0, 0, 1, 2, 1, 1, 1, 1), 0.0);
  EXPECT_EQ(approx_rrscovar(idx, 1, 0, 1, 1, 3, 4, 1, 1), 0.0);
  EXPECT_EQ(approx_rrscovar(idx, -1, 1, 1, 1, 1, 1, 1, 1), 0.0);
  // the residual variances of two levels of one class: the sampling
  // variance of the class's component; of two classes: their covariance
  EXPECT_EQ(approx_rrscovar(idx, 0, 0, 3, 3, 5, 5, 2, 2), derivs.hess2(6, 6));
  EXPECT_EQ(approx_rrscovar(idx, 0, 0, 1, 1, 5, 5, 2, 2), derivs.hess2(3, 6));
}

// Two levels, "animal" with one coefficient of basis value 1: variance 2.5
// (sampling variance 0.09), residual 1.5 (sampling variance -0.04, a failed
// approximation), phenotypic 4 (0.05). The residual's error and the ratio's
// (its delta-method variance is negative) show "fail".
TEST_F(RRFixture, LayoutOfVariancesAndRatios) {
  RRModel m;
  m.codes = {3, 7};
  m.bases = {Dense{{1}, {1}}};
  m.effects = {{"animal", 1, {1}, Dense{{2.5}}}};
  m.residual = {Dense{{1.5}}};
  install(m, Dense{{-0.04, 0}, {0, 0.09}});
  rrvariances(sig);
  const auto v = lines_in("RanRegVariances.dat");
  ASSERT_EQ(v.size(), 3u);
  // one name over each column
  EXPECT_EQ(v[0], "Level  Value           Residual +-se           animal       +-se             Phenotypic +-se");
  EXPECT_EQ(v[1], "    1      3    1.50000             fail    2.50000     0.300000        4.00000     0.223607");
  EXPECT_EQ(v[2], "    2      7    1.50000             fail    2.50000     0.300000        4.00000     0.223607");
  const auto r = lines_in("RanRegVarRatios.dat");
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], "Level  Value animal       +-se");
  EXPECT_EQ(r[1], "    1      3     0.625    fail");
  // a single trait: no trait headers; two levels: correlations for both
  const auto c = lines_in("RanRegCorrels.dat");
  ASSERT_EQ(c.size(), 8u);
  EXPECT_EQ(c[0], "Correlations & approximate sampling errors for level no.   1  value      3");
  EXPECT_EQ(c[1], "                  animal              Phenotypic");
  EXPECT_EQ(c[4], "Correlations & approximate sampling errors for level no.   2  value      7");
  EXPECT_EQ(c[6].substr(0, 30), "    1      3     1.000   0.000");

  // without sampling errors: the plain tables, ratios not written
  restart();
  install(m, Dense{{0.04, 0}, {0, 0.09}});
  options.serrors = false;
  rrvariances(sig);
  const auto p = lines_in("RanRegVariances.dat");
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0], "Level  Value     Residual animal         Phenotypic");
  EXPECT_EQ(p[1], "    1      3  1.50000      2.50000      4.00000");
  EXPECT_TRUE(lines_in("RanRegVarRatios.dat").empty());
  EXPECT_EQ(lines_in("RanRegCorrels.dat")[1], "    1      3    1.000    1.000");

  // a failed (negative) sampling variance of the effect's variance enters
  // the ratio's error as the variance it is, not as its square
  restart();
  install(m, Dense{{0.2, 0}, {0, -0.09}});
  rrvariances(sig);
  EXPECT_EQ(lines_in("RanRegVariances.dat")[1].substr(40, 28), "    2.50000             fail");
  EXPECT_EQ(lines_in("RanRegVarRatios.dat")[1], "    1      3     0.625   0.064");
}

// Reference levels of the correlations: all of up to 12 levels, otherwise
// the first, the quarters and the last (integer division); all with the
// option for all correlations.
struct LevelsCase {
  int32_t N;
  bool all;
  std::vector<int32_t> levels;
};
class CorrLevels : public CaseTest<RRFixture, LevelsCase> {};

TEST_P(CorrLevels, ChosenAsTheirNumberAsks) {
  const LevelsCase& c = GetParam();
  EXPECT_EQ(rr_corr_levels(c.N, c.all), c.levels);
  // the blocks of the correlation file
  RRModel m;
  for (int32_t l = 1; l <= c.N; ++l) m.codes.push_back(100 + l);
  m.bases = {Dense::of(c.N, 2, [](int l, int a) { return a == 1 ? 1.0 : 0.1 * l; })};
  m.effects = {{"animal", 1, {2}, Dense{{2, 0.3}, {0.3, 0.5}}}};
  m.residual = {Dense{{1}}};
  install(m, spd(4, 0.01));
  options.rrcor_all = c.all;
  rrvariances(sig);
  std::vector<int32_t> blocks;
  const std::string head = "Correlations & approximate sampling errors for level no.";
  for (const std::string& l : lines_in("RanRegCorrels.dat"))
    if (l.starts_with(head)) blocks.push_back(std::stoi(l.substr(head.size(), 4)));
  EXPECT_EQ(blocks, c.levels);
}

std::vector<int32_t> one_to(int32_t n) {
  std::vector<int32_t> v;
  for (int32_t l = 1; l <= n; ++l) v.push_back(l);
  return v;
}

INSTANTIATE_TEST_SUITE_P(Cases, CorrLevels,
                         ::testing::Values(LevelsCase{12, false, one_to(12)},
                                           LevelsCase{13, false, {1, 3, 6, 9, 13}},
                                           LevelsCase{16, false, {1, 4, 8, 12, 16}},
                                           LevelsCase{20, false, {1, 5, 10, 15, 20}},
                                           LevelsCase{13, true, one_to(13)}),
                         named_by([](const LevelsCase& c) {
                           return std::to_string(c.N) + (c.all ? " all" : " levels");
                         }));

// Thirteen random effects: a variance line with sampling errors holds all
// fifteen columns (12 + 28 x 15 characters), as wide as its values need; a
// ratio line the thirteen effects; a correlation line takes thirteen groups
// and puts the phenotype's on a line of its own.
TEST_F(RRFixture, LinesAsWideAsTheyHold) {
  RRModel m;
  m.codes = {1, 2, 3};
  m.bases = {Dense{{1}, {1}, {1}}};
  for (int e = 1; e <= 13; ++e) m.effects.push_back({"re" + std::to_string(e), 1, {1}, Dense{{0.1 * e}}});
  m.residual = {Dense{{1}}};
  install(m, Dense::of(14, 14, [](int i, int j) { return i == j ? 0.001 * i : 0.0; }));
  rrvariances(sig);
  const auto v = lines_in("RanRegVariances.dat");
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[0].size(), 12u + 28 * 15 - 4);
  EXPECT_EQ(v[1].size(), 12u + 28 * 15 - 4);
  const auto x = numbers_of(v[1]);
  ASSERT_EQ(x.size(), 32u);
  EXPECT_NEAR(x[2 + 2 * 13], 1.3, 1e-12);
  EXPECT_NEAR(x[3 + 2 * 13], std::sqrt(0.014), 1e-6);
  EXPECT_NEAR(x[30], 1 + 0.1 * 91, 1e-12);
  const auto r = lines_in("RanRegVarRatios.dat");
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[1].size(), 12u + 18 * 13);
  const auto c = lines_in("RanRegCorrels.dat");
  // per block: the title, the labels on two lines, two lines per level
  ASSERT_EQ(c.size(), 3u * 9);
  EXPECT_EQ(c[1], std::string(12, ' ') + [] {
    std::string l;
    for (int e = 1; e <= 13; ++e) l += std::string(6, ' ') + padto("re" + std::to_string(e), 12);
    return rtrim(l);
  }());
  EXPECT_EQ(c[2], "        Phenotypic");
  EXPECT_EQ(c[3].size(), 12u + 18 * 13);
  EXPECT_EQ(c[4], "     1.000   0.000");
}

// Covariances between all levels and trait pairs: the residual's within a
// level only, each effect's and the phenotype's between every two levels;
// the phenotypic covariance is the effects' sum plus the residual's at equal
// levels. A trait pair without coefficients of an effect has covariance 0
// and no correlation.
TEST_F(RRFixture, CovariancesBetweenAllLevelsAndTraits) {
  const RRModel m = two_traits(false);
  install(m, spd(static_cast<int>(m.components().size()), 0.02));
  options.rrcor_all = true;
  rrvariances(sig);
  const auto lines = lines_in("RanRegCorrAll.dat");
  ASSERT_EQ(lines.size(), 3u * 5 + 3 * 3 * 25);
  auto code = [&](int32_t l) { return m.codes[l - 1]; };
  auto rescov = [&](int32_t i, int32_t j, int32_t l) { return m.residual[m.step(l) - 1](i, j); };
  auto expected = [&](const std::string& name, int32_t i, int32_t j, int32_t l1, int32_t l2) {
    if (name == "residual") return rescov(i, j, l1);
    if (name == "animal") return m.cov(0, i, j, l1, l2);
    if (name == "pe") return m.cov(1, i, j, l1, l2);
    return m.cov(0, i, j, l1, l2) + m.cov(1, i, j, l1, l2) + (l1 == l2 ? rescov(i, j, l1) : 0.0);
  };
  size_t at = 0;
  for (const std::string name : {"residual", "animal", "pe", "phenotypic"}) {
    int32_t pair = 0;
    for (int32_t i = 1; i <= 2; ++i)
      for (int32_t j = i; j <= 2; ++j) {
        ++pair;
        for (int32_t l1 = 1; l1 <= 5; ++l1)
          for (int32_t l2 = 1; l2 <= 5; ++l2) {
            if (name == std::string("residual") && l2 != l1) continue;
            const std::string& l = lines[at++];
            ASSERT_EQ(l.substr(0, 20), padto(name, 20)) << l;
            const auto x = numbers_of(l.substr(20));
            const bool none = name == std::string("pe") && j == 2;
            ASSERT_EQ(x.size(), 7u) << l;
            EXPECT_EQ(x[0], i);
            EXPECT_EQ(x[1], j);
            EXPECT_EQ(x[2], pair);
            EXPECT_EQ(x[3], code(l1));
            EXPECT_EQ(x[4], code(l2));
            const double c = expected(name, i, j, l1, l2);
            EXPECT_NEAR(x[5], c, 1e-7 * std::max(1.0, std::abs(c))) << l;
            if (none) {
              EXPECT_TRUE(std::isnan(x[6])) << l;
            } else {
              const double r = c / std::sqrt(expected(name, i, i, l1, l1) * expected(name, j, j, l2, l2));
              EXPECT_NEAR(x[6], r, 6e-5) << l;
            }
          }
      }
  }
}

// An effect that shares its covariance matrix with another is not covered:
// a message, and notes in place of the tables in every file.
TEST_F(RRFixture, EffectWithoutMatrixOfItsOwn) {
  RRModel m;
  m.codes = {1, 2};
  m.bases = {Dense{{1}, {1}}};
  m.effects = {{"animal", 1, {1}, Dense{{2}}}};
  m.residual = {Dense{{1}}};
  install(m, Dense::identity(2));
  numbers.nrand(1) = 2;
  model.nranno.alloc(2, 1);
  model.nranno(1, 1) = 1;
  model.nranno(2, 1) = 0;
  options.rrcor_all = true;
  rrvariances(sig);
  EXPECT_NE(screen_text().find("effects not implemented - skipping ..."), std::string::npos);
  const std::vector<std::string> note{" Variance functions for correlated random effects not implemented ",
                                      "  - ignore any results in this file"};
  EXPECT_EQ(lines_in("RanRegVariances.dat"), note);
  EXPECT_EQ(lines_in("RanRegVarRatios.dat"), note);
  EXPECT_EQ(lines_in("RanRegCorrels.dat"), note);
  EXPECT_EQ(lines_in("RanRegCorrAll.dat"),
            (std::vector<std::string>{" Calculation of covariances for correlated random effects",
                                      " is not implemented - ignore this file "}));
}

// Two traits of a reduced-rank model: sampling errors are switched off, for
// these files and for what the summary writes after them.
TEST_F(RRFixture, ReducedRankTwoTraitsWithoutErrors) {
  install(two_traits(false), spd(19, 0.02));
  options.principal = true;
  rrvariances(sig);
  EXPECT_FALSE(options.serrors);
  const auto v = lines_in("RanRegVariances.dat");
  ASSERT_EQ(v.size(), 2u * 7);
  EXPECT_EQ(v[0], "Variance components for trait no.  1");
  EXPECT_EQ(v[1], "Level  Value     Residual animal       pe             Phenotypic");
  EXPECT_EQ(v[7], "Variance components for trait no.  2");
  EXPECT_EQ(lines_in("RanRegVarRatios.dat"),
            (std::vector<std::string>{"Variance ratios for trait no.  1", "Variance ratios for trait no.  2"}));
  EXPECT_EQ(lines_in("RanRegCorrels.dat")[1], "Correlations for level no.  1  value     10");
}

// Two control variables: the residual classes on the first (two levels), the
// effect on the second (three levels). A row per level number at which a
// variance is positive holds each matrix's value at its own level, their
// sum and the errors; no phenotype, no ratios.
TEST_F(RRFixture, TwoControlVariables) {
  RRModel m;
  m.codes = {5, 6, 7};
  m.bases = {Dense{{1, -1}, {1, 0}, {1, 1}}};
  m.effects = {{"animal", 1, {2}, Dense{{2, 0.5}, {0.5, 1}}}};
  m.residual = {Dense{{1.5}}};
  install(m, Dense::of(4, 4, [](int i, int j) { return i == j ? 0.01 * i : 0.0; }));
  numbers.mmeta = 2;
  levels.mm_nlev.alloc(2);
  levels.mm_nlev(1) = 2;
  levels.mm_nlev(2) = 3;
  levels.mm_codes.alloc(3, 2);
  levels.mm_codes(1, 1) = 1;
  levels.mm_codes(2, 1) = 2;
  for (int32_t l = 1; l <= 3; ++l) levels.mm_codes(l, 2) = m.codes[l - 1];
  phimat.kkphi(1, 1) = 2;
  rrvariances(sig);
  EXPECT_FALSE(std::filesystem::exists("RanRegVarRatios.dat"));
  const auto v = lines_in("RanRegVariances.dat");
  ASSERT_EQ(v.size(), 3u);
  // animal: 2 - 2x0.5 + 1 = 2, 2, 2 + 1 + 1 = 4; s.e. of variances with
  // basis (1, x): sqrt(0.02 + 4 x^2 0.03 + x^4 0.04)
  const double V[3] = {2, 2, 4}, R[3] = {1.5, 1.5, 0};
  for (int32_t l = 1; l <= 3; ++l) {
    const double x = l - 2.0;
    const auto n = numbers_of(v[l - 1]);
    ASSERT_EQ(n.size(), 6u) << v[l - 1];
    EXPECT_EQ(n[0], l);
    EXPECT_NEAR(n[1], R[l - 1], 1e-12);
    EXPECT_NEAR(n[2], V[l - 1], 1e-12);
    EXPECT_NEAR(n[3], R[l - 1] + V[l - 1], 1e-12);
    EXPECT_NEAR(n[4], R[l - 1] > 0 ? 0.1 : 0.0, 1e-6);
    EXPECT_NEAR(n[5], std::sqrt(0.02 + 4 * x * x * 0.03 + x * x * x * x * 0.04), 1e-6);
  }
  const auto c = lines_in("RanRegCorrels.dat");
  ASSERT_EQ(c.size(), 3u * 5);
  EXPECT_EQ(c[0], "Correlations & approximate sampling errors for   1");
  EXPECT_EQ(c[1], "                  animal");
  EXPECT_EQ(c[2].substr(0, 30), "           1     1.000   0.000");
  EXPECT_EQ(c[10], "Correlations & approximate sampling errors for   3");
  EXPECT_EQ(c[14].substr(0, 30), "           3     1.000   0.000");
}

// A file that cannot be opened is reported and the summary goes on.
TEST_F(RRFixture, FileThatCannotBeOpened) {
  install(two_traits(false), spd(19, 0.02));
  std::filesystem::create_directory("RanRegCorrels.dat");
  EXPECT_STOP(rrvariances(sig), "\"RanRegCorrels.dat\"");
}

// Through the summary: the sampling covariances the summary forms from the
// AI matrix reach the variance functions at the places of the one component
// numbering. Two traits, a diagonal residual in two classes (levels 1 and
// 2, level 3), an intercept per trait.
TEST_F(RRFixture, FromTheSummaryOfEstimates) {
  model_of(2, {{1, 2, 3, 4}, {1, 0.1, 0.5}}, {2, 2}, {"animal"}, {true, false});
  options.randreg = true;
  model.anal_type = 4;
  model.rr_resteps = 2;
  model.rr_resvar = "HET";
  model.me_runno.alloc(3);
  model.me_runno(1) = model.me_runno(2) = 1;
  model.me_runno(3) = 2;
  numbers.mmeta = 1;
  levels.mm_maxlev = 3;
  levels.mm_nlev.alloc(1);
  levels.mm_nlev(1) = 3;
  levels.mm_codes.alloc(3, 1);
  for (int32_t l = 1; l <= 3; ++l) levels.mm_codes(l, 1) = 10 * l;
  model.kkmeta.alloc_b(Bounds{0, 1});
  model.kkmeta(0) = model.kkmeta(1) = 1;
  model.ksfit.alloc(1, 2);
  model.ksfit.fill(1);
  numbers.nrand.alloc(2);
  numbers.nrand.fill(1);
  model.nranno.alloc(1, 2);
  model.nranno.fill(1);
  phimat.kkphi.alloc(4, 1);
  phimat.kkphi(1, 1) = 1;
  phimat.phi.alloc(3, 1, 1);
  phimat.phi.fill(1.0);
  phimat.llphi.alloc(3, 1, 1);
  phimat.llphi.fill(true);
  best_point(-30.0);
  Dense A(7);
  for (int i = 1; i <= 7; ++i) A(i, i) = i;
  ai_cov_scale(A);
  write_estimates();
  const auto v = lines_in("RanRegVariances.dat");
  ASSERT_EQ(v.size(), 2u * 5);
  // trait 2 at level 3: residual 4 (component 4), animal 0.5 (component 7)
  const auto x = numbers_of(v[9]);
  ASSERT_EQ(x.size(), 8u) << v[9];
  EXPECT_NEAR(x[2], 4, 1e-5);
  EXPECT_NEAR(x[3], std::sqrt(1.0 / 4), 1e-6);
  EXPECT_NEAR(x[4], 0.5, 1e-6);
  EXPECT_NEAR(x[5], std::sqrt(1.0 / 7), 1e-6);
  EXPECT_NEAR(x[6], 4.5, 1e-5);
  EXPECT_NEAR(x[7], std::sqrt(1.0 / 4 + 1.0 / 7), 1e-6);
  // trait 1 at level 1: residual 1 (component 1)
  EXPECT_NEAR(numbers_of(v[2])[3], 1.0, 1e-6);
}

}  // namespace
}  // namespace tvn::test
