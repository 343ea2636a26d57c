// The SNP-by-SNP analysis ("--snap") against known answers: the closed
// forms of a regression on the counts alone, and with an animal model the
// solutions and the inverse of the dense mixed model equations with the
// SNP covariables as further covariables, from sparse and dense storage.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "support/dense_reml.h"
#include "support/run_tavrin.h"
#include "support/textnums.h"

namespace tvn::test {
namespace {

// The first n numbers of each line of text (header lines have none).
std::vector<std::vector<double>> number_lines(const std::string& text, size_t n) {
  std::vector<std::vector<double>> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::vector<double> v = numbers_of_text(line);
    if (v.size() < n) continue;
    v.resize(n);
    out.push_back(v);
  }
  return out;
}

std::string digits(const std::vector<int>& c) {
  std::string s;
  for (int v : c) s += static_cast<char>('0' + v);
  return s;
}

// ------------------------------------------------ no random effects
// y = mu + b x + e with the residual variance held: b = Sxy/Sxx, se =
// sigma/sqrt(Sxx), p = erfc(|t|/sqrt 2).
const std::vector<double> ys = {4.5, 2.9, 3.9, 3.5, 5.0, 4.1, 3.2, 4.4};

std::string regression_par(double s2) {
  std::ostringstream p;
  p.precision(17);
  p << "ANALYSIS UNI\nDATA data.dat\n  wwg\n  id\n  snp\nEND\nMODEL\n  COV snp(1)\n  TR wwg\nEND\n"
    << "VAR residual 1\n  " << s2 << "\nSPECIAL\n  SNPEFF snp(1)\nEND\n";
  return p.str();
}

void regression_files(const RunDir& d, double s2, const std::vector<double>& y = ys) {
  std::ostringstream data;
  data.precision(17);
  for (size_t i = 0; i < y.size(); ++i) data << y[i] << ' ' << i + 1 << ' ' << 1 + i % 3 << '\n';
  d.write("data.dat", data.str());
  d.write("tavrin.par", regression_par(s2));
}

struct sums_t {
  double sxx = 0, sxy = 0;
};
sums_t sums(const std::vector<int>& c, const std::vector<double>& y = ys) {
  double xm = 0, ym = 0;
  for (size_t i = 0; i < c.size(); ++i) {
    xm += c[i] / static_cast<double>(c.size());
    ym += y[i] / static_cast<double>(c.size());
  }
  sums_t s;
  for (size_t i = 0; i < c.size(); ++i) {
    s.sxx += (c[i] - xm) * (c[i] - xm);
    s.sxy += (c[i] - xm) * (y[i] - ym);
  }
  return s;
}

TEST(SnapRun, OneTraitWithoutRandomEffectsGivesTheClosedForms) {
  const std::vector<std::vector<int>> snps = {{0, 1, 2, 0, 1, 2, 1, 1}, {2, 2, 1, 0, 0, 1, 2, 0}, {2, 2, 2, 2, 2, 2, 2, 2}};
  RunDir d;
  const double s2 = 0.5;
  regression_files(d, s2);
  std::string counts;
  for (const auto& c : snps) counts += digits(c) + '\n';
  d.write("SNPCounts.dat", counts);
  const RunResult r = d.run(TAVRIN_EXE, {"--snap"});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string sol = r.file("SNPSolutions.dat");
  EXPECT_EQ(sol.rfind("    Solution         S.Error           Ratio           p-value     -log10(p)     Name\n", 0), 0u)
      << sol;
  const auto lines = number_lines(sol, 5);
  ASSERT_EQ(lines.size(), 3u) << sol;
  for (size_t k = 0; k < 2; ++k) {
    const sums_t s = sums(snps[k]);
    const double b = s.sxy / s.sxx, se = std::sqrt(s2 / s.sxx), t = b / se, p = std::erfc(std::fabs(t) / std::sqrt(2.0));
    EXPECT_NEAR(lines[k][0], b, 1e-5 * std::fabs(b)) << k;
    EXPECT_NEAR(lines[k][1], se, 1e-5 * se) << k;
    EXPECT_NEAR(lines[k][2], t, 1e-5 * std::fabs(t)) << k;
    EXPECT_NEAR(lines[k][3], p, 1e-6) << k;
    EXPECT_NEAR(lines[k][4], -std::log10(p), 1e-6) << k;
  }
  // the monomorphic SNP: the line of zeros with its flag
  EXPECT_EQ(lines[2], (std::vector<double>(5, 0.0)));
  EXPECT_NE(sol.find("   SNPeffect3  all counts =  2"), std::string::npos) << sol;
  EXPECT_NE(r.out.find(" L22 less than \"zero\""), std::string::npos);
  EXPECT_NE(r.out.find(" Estimate(s) & s.e. set to 0.d0 for SNPeffect3"), std::string::npos);
  expect_in_order(r.out, {" \"Vireri\":           3cases for            1 SNPs",
                          " Output file for estimates: \"SNPSolutions.dat\"",
                          " SNPs with a sampling variance not above zero:           1"});
}

TEST(SnapRun, RatiosFarInTheTailKeepTheirMinusLogP) {
  // the residual variance chosen for t = 10 and t = 40: sigma = Sxy / (t
  // sqrt(Sxx)), on records that follow the counts closely
  const std::vector<int> c = {0, 1, 2, 0, 1, 2, 1, 1};
  std::vector<double> y;
  for (size_t i = 0; i < c.size(); ++i) y.push_back(10 + 3 * c[i] + ys[i] / 10);
  const sums_t s = sums(c, y);
  const double want[] = {10.0, 40.0}, q[] = {22.817023, 349.135976};
  for (int k = 0; k < 2; ++k) {
    RunDir d;
    const double sigma = s.sxy / (want[k] * std::sqrt(s.sxx));
    regression_files(d, sigma * sigma, y);
    d.write("SNPCounts.dat", digits(c) + '\n');
    const RunResult r = d.run(TAVRIN_EXE, {"--snap"});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string sol = r.file("SNPSolutions.dat");
    const auto lines = number_lines(sol, 5);
    ASSERT_EQ(lines.size(), 1u) << sol;
    EXPECT_NEAR(lines[0][2], want[k], 1e-4 * want[k]);
    EXPECT_NEAR(lines[0][4], q[k], 2e-6) << sol;
    if (k == 1) {
      EXPECT_NE(sol.find("        0.000000    349.13597"), std::string::npos) << sol;
    }
  }
}

TEST(SnapRun, MarkerCountsConvertedByTheRunOptionAreAnalysedAsTheCounts) {
  // eight genotyped animals, the subjects of the data in the same order
  const std::vector<std::vector<int>> snps = {{0, 1, 2, 0, 1, 2, 1, 1}, {2, 2, 1, 0, 0, 1, 2, 0}};
  RunDir d;
  std::string marks;
  for (size_t a = 0; a < 8; ++a) marks += std::to_string(a + 1) + " " + std::to_string(snps[0][a]) + " " +
                                          std::to_string(snps[1][a]) + "\n";
  d.write("MarkerCounts.dat", marks);
  d.write("tavrin.par", "SPECIAL\n  HINV SNPS 2\nEND\n");
  const RunResult c = d.run(TAVRIN_EXE, {"--mrk2snp"});
  ASSERT_EQ(c.status, 0) << c.out;
  EXPECT_EQ(c.file("SNPCounts.dat"), digits(snps[0]) + "\n" + digits(snps[1]) + "\n");
  expect_in_order(c.out, {" Converted marker counts file \"MarkerCounts.dat\" to \"SNPCounts.dat\"",
                          " Number of markers specified =           2", " Number of genotypes found   =           8"});
  regression_files(d, 0.5);
  const RunResult r = d.run(TAVRIN_EXE, {"--snap"});
  ASSERT_EQ(r.status, 0) << r.out;
  const auto lines = number_lines(r.file("SNPSolutions.dat"), 5);
  ASSERT_EQ(lines.size(), 2u);
  for (size_t k = 0; k < 2; ++k) {
    const sums_t s = sums(snps[k]);
    EXPECT_NEAR(lines[k][0], s.sxy / s.sxx, 1e-5 * std::fabs(s.sxy / s.sxx)) << k;
  }
}

TEST(SnapRun, ASnpDependentOnAFixedEffectGivesTheZeroLineWhateverTheScaleOfItsCounts) {
  // S of a SNP that the group effect explains is zero but for rounding,
  // which grows with the scale of the counts
  RunDir d;
  std::ostringstream data, counts;
  counts.precision(17);
  for (size_t i = 0; i < ys.size(); ++i) {
    data << ys[i] << ' ' << i + 1 << ' ' << 1 + i % 2 << ' ' << 1 + i % 3 << '\n';
    counts << 12345.6789 * static_cast<double>(i % 2) << (i + 1 < ys.size() ? ' ' : '\n');
  }
  for (size_t i = 0; i < ys.size(); ++i) counts << (i * 7) % 3 << (i + 1 < ys.size() ? ' ' : '\n');
  d.write("data.dat", data.str());
  d.write("SNPCountsR.dat", counts.str());
  d.write("tavrin.par",
          "ANALYSIS UNI\nDATA data.dat\n  wwg\n  id\n  grp 2\n  snp\nEND\nMODEL\n  FIX grp\n  COV snp(1)\n  TR wwg\nEND\n"
          "VAR residual 1\n  0.5\nSPECIAL\n  SNPEFF snp(1)\nEND\n");
  const RunResult r = d.run(TAVRIN_EXE, {"--snap"});
  ASSERT_EQ(r.status, 0) << r.out;
  const auto lines = number_lines(r.file("SNPSolutions.dat"), 5);
  ASSERT_EQ(lines.size(), 2u) << r.file("SNPSolutions.dat");
  EXPECT_EQ(lines[0], (std::vector<double>(5, 0.0))) << r.file("SNPSolutions.dat");
  EXPECT_GT(lines[1][1], 0.0);
  EXPECT_NE(r.out.find(" Estimate(s) & s.e. set to 0.d0 for SNPeffect1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" SNPs with a sampling variance not above zero:           1"), std::string::npos);
}

TEST(SnapRun, ResultFilesStartAfreshInEveryRun) {
  RunDir d;
  regression_files(d, 0.5);
  d.write("SNPCounts.dat", "01201211\n");
  d.write("SNPSolutions.dat", "an old line\n");
  for (int run = 0; run < 2; ++run) {
    const RunResult r = d.run(TAVRIN_EXE, {"--snap", "--nohead"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(number_lines(r.file("SNPSolutions.dat"), 5).size(), 1u) << r.file("SNPSolutions.dat");
    EXPECT_EQ(r.file("SNPSolutions.dat").find("old"), std::string::npos);
  }
}

TEST(SnapRun, AShortCountLineStopsNamingTheSnpAndTheLine) {
  RunDir d;
  regression_files(d, 0.5);
  d.write("SNPCounts.dat", "01201211\n0120121\n");
  const RunResult r = d.run(TAVRIN_EXE, {"--snap"});
  EXPECT_EQ(r.status, 1);
  expect_in_order(r.out, {" Error reading SNP allel counts for            1 SNPeffect2",
                          " ... line 2 of \"SNPCounts.dat\" holds 7 characters where the 8 subjects need one digit each"});
  EXPECT_EQ(number_lines(r.file("SNPSolutions.dat"), 5).size(), 1u);  // the SNP before it stays
}

// ------------------------------------------------ an animal model
// Twelve animals, records on animals 3..12: sex fixed, an age covariable,
// the SNP covariables first, the animal effect with the NRM; residual 40,
// animal 20.
const std::vector<int> sire = {0, 0, 0, 0, 1, 1, 3, 3, 5, 7, 5, 1}, dam = {0, 0, 0, 0, 2, 2, 4, 4, 6, 8, 0, 8};
struct rec_t {
  int animal, sex;
  double age, y;
};
const std::vector<rec_t> recs = {{3, 1, 20, 4.5},  {4, 2, 24, 2.9},  {5, 2, 21, 3.9}, {6, 1, 27, 3.5},
                                 {7, 1, 22, 5.0},  {8, 2, 25, 4.1},  {9, 1, 26, 3.2}, {10, 2, 23, 4.4},
                                 {11, 1, 28, 4.8}, {12, 2, 19, 3.7}};
constexpr double s2e = 40.0, s2a = 20.0;

// The pedigree and the data: per record y, animal, sex, age, then the
// columns extra(r) (the data columns of the SNP covariables, a weight).
template <class Extra>
void animal_files(const RunDir& d, Extra extra) {
  std::ostringstream ped, data;
  for (int a = 1; a <= 12; ++a) ped << a << ' ' << sire[static_cast<size_t>(a - 1)] << ' ' << dam[static_cast<size_t>(a - 1)] << '\n';
  for (size_t r = 0; r < recs.size(); ++r)
    data << recs[r].y << ' ' << recs[r].animal << ' ' << recs[r].sex << ' ' << recs[r].age << ' ' << extra(r) << '\n';
  d.write("ped.dat", ped.str());
  d.write("data.dat", data.str());
}

struct model_case {
  const char* label;
  int pow1, pow2;  // powers of the first and (0: none) the second SNP covariable
  bool dense;
};

// Solutions and inverse of the dense equations [sex, snp powers..., age,
// animals] with the centred counts of each SNP covariable.
void dense_equations(const model_case& m, const std::vector<std::vector<int>>& c, std::vector<double>& sol,
                     Dense& inv) {
  const int ns = m.pow1 + m.pow2, nf = 2 + ns + 1, n = nf + 12;
  Dense cm(n, n);
  std::vector<double> rhs(n, 0.0), mean(2, 0.0);
  for (size_t q = 0; q < c.size(); ++q)
    for (int v : c[q]) mean[q] += v / static_cast<double>(recs.size());
  for (size_t r = 0; r < recs.size(); ++r) {
    std::vector<std::pair<int, double>> w = {{recs[r].sex - 1, 1.0}, {nf - 1, recs[r].age}, {nf + recs[r].animal - 1, 1.0}};
    int col = 2;
    for (size_t q = 0; q < c.size(); ++q) {
      const double x = c[q][r] - mean[q];
      double v = 1;
      for (int pw = 0; pw < (q == 0 ? m.pow1 : m.pow2); ++pw) w.push_back({col++, v *= x});
    }
    for (const auto& a : w) {
      rhs[static_cast<size_t>(a.first)] += a.second * recs[r].y / s2e;
      for (const auto& b : w) cm(a.first + 1, b.first + 1) += a.second * b.second / s2e;
    }
  }
  Dense a = dense_nrm(sire, dam), la = a;
  double ld = 0;
  ASSERT_TRUE(factorise(la, ld));
  const Dense ainv = factor_inverse(la);
  for (int i = 0; i < 12; ++i)
    for (int j = 0; j < 12; ++j) cm(nf + i + 1, nf + j + 1) += ainv(i + 1, j + 1) / s2a;
  Dense l = cm;
  ASSERT_TRUE(factorise(l, ld));
  inv = factor_inverse(l);
  sol.assign(static_cast<size_t>(n), 0.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) sol[static_cast<size_t>(i)] += inv(i + 1, j + 1) * rhs[static_cast<size_t>(j)];
}

std::string animal_par(const model_case& m) {
  std::ostringstream p;
  p << "ANALYSIS UNI\nPEDS ped.dat\nDATA data.dat\n  wwg\n  animal\n  sex 2\n  age\n  snp\n  snq\nEND\nMODEL\n"
    << "  FIX sex\n  COV snp(" << m.pow1 << ")\n";
  if (m.pow2) p << "  COV snq(" << m.pow2 << ")\n";
  p << "  COV age(1)\n  RAN animal NRM\n  TR wwg\nEND\nVAR residual 1\n  40.0\nVAR animal 1\n  20.0\n"
    << "SPECIAL\n  SNPEFF snp(" << m.pow1 << ")";
  // the options of the SNP covariables stand on the last of their lines
  if (m.pow2) p << "\n  SNPEFF snq(" << m.pow2 << ")";
  p << " COVOU\nEND\n";
  return p.str();
}

class SnapAnimal : public ::testing::TestWithParam<model_case> {};

TEST_P(SnapAnimal, EstimatesAndCovariancesAreThoseOfTheDenseEquations) {
  const model_case& m = GetParam();
  const std::vector<std::vector<std::vector<int>>> snps = {
      {{0, 1, 2, 0, 1, 2, 1, 1, 0, 2}, {1, 0, 0, 2, 1, 1, 0, 2, 2, 1}},
      {{2, 2, 1, 0, 0, 1, 2, 0, 1, 1}, {0, 1, 1, 1, 0, 0, 2, 2, 1, 0}},
  };
  RunDir d;
  animal_files(d, [](size_t r) { return std::to_string(1 + r % 3) + " " + std::to_string(1 + r % 2); });
  d.write("tavrin.par", animal_par(m));
  std::string counts;
  for (const auto& s : snps) {
    counts += digits(s[0]) + '\n';
    if (m.pow2) counts += digits(s[1]) + '\n';
  }
  d.write("SNPCounts.dat", counts);
  std::vector<std::string> args = {"--snap"};
  if (m.dense) args.push_back("--dense");
  const RunResult r = d.run(TAVRIN_EXE, args);
  ASSERT_EQ(r.status, 0) << r.out;

  const int ns = m.pow1 + m.pow2;
  const std::string sol = r.file("SNPSolutions.dat");
  const auto lines = number_lines(sol, ns == 1 ? 5 : 3 * static_cast<size_t>(m.pow1));
  const auto covs = number_lines(r.file("SNPCovariances.dat"), static_cast<size_t>(ns * (ns + 1) / 2));
  ASSERT_EQ(lines.size(), snps.size() * (m.pow2 ? 2 : 1)) << sol;
  ASSERT_EQ(covs.size(), ns > 1 ? snps.size() : 0u) << r.file("SNPCovariances.dat");
  for (size_t k = 0; k < snps.size(); ++k) {
    std::vector<double> s;
    Dense inv;
    dense_equations(m, m.pow2 ? snps[k] : std::vector<std::vector<int>>{snps[k][0]}, s, inv);
    // estimates, standard errors and ratios of the first SNP covariable's line
    const std::vector<double>& line = lines[k * (m.pow2 ? 2 : 1)];
    for (int e = 0; e < m.pow1; ++e) {
      const double b = s[static_cast<size_t>(2 + e)], se = std::sqrt(inv(2 + e + 1, 2 + e + 1));
      EXPECT_NEAR(line[static_cast<size_t>(e)], b, 6e-6 * std::fabs(b) + 1e-12) << "SNP " << k << " eq " << e;
      EXPECT_NEAR(line[static_cast<size_t>(m.pow1 + e)], se, 6e-6 * se) << "SNP " << k << " eq " << e;
    }
    if (m.pow2) {
      const std::vector<double>& second = lines[k * 2 + 1];
      EXPECT_NEAR(second[0], s[static_cast<size_t>(2 + m.pow1)], 6e-6 * std::fabs(second[0]) + 1e-12);
    }
    if (ns > 1) {
      // the sampling covariances: the SNP block of the inverse, upper triangle by rows
      size_t p = 0;
      for (int i = 0; i < ns; ++i)
        for (int j = i; j < ns; ++j, ++p)
          EXPECT_NEAR(covs[k][p], inv(2 + i + 1, 2 + j + 1), 6e-6 * std::sqrt(inv(2 + i + 1, 2 + i + 1) * inv(2 + j + 1, 2 + j + 1)))
              << "SNP " << k << " element " << i << "," << j;
    }
  }
  if (m.pow2) {
    EXPECT_NE(sol.find("SNPeffect2-2"), std::string::npos) << sol;
  }
  // the suffix: the number of the last covariable line, or the SNP's running number
  if (ns > 1) {
    EXPECT_NE(r.file("SNPCovariances.dat").find("   SNPeffect2-2\n"), std::string::npos);
  }
}

// The dense BLUP-only run of the program itself with the counts as a data
// covariable, in a weighted analysis: design weights scale the SNP
// covariable as every other covariable.
TEST(SnapAnimalRun, DesignWeightsScaleTheSnpAsTheBlupRunScalesItsCovariable) {
  const std::vector<int> cnt = {0, 1, 2, 0, 1, 2, 1, 1, 0, 2};
  const double wt[] = {1.0, 0.5, 2.0, 1.5, 1.0, 0.8, 1.2, 0.9, 1.1, 0.7};
  RunDir d;
  animal_files(d, [&](size_t r) {
    std::ostringstream x;
    x << 1 + r % 3 << ' ' << cnt[r] + 1 << ' ' << wt[r];
    return x.str();
  });
  d.write("SNPCounts.dat", digits(cnt) + "\n");
  const auto par = [](const char* cov, const char* snpeff) {
    return std::string("ANALYSIS UNI\nPEDS ped.dat\nDATA data.dat\n  wwg\n  animal\n  sex 2\n  age\n  snp\n  cnt\n  wt\nEND\n") +
           "MODEL\n  FIX sex\n  COV " + cov + "(1)\n  COV age(1)\n  RAN animal NRM\n  TR wwg\nEND\n" +
           "VAR residual 1\n  40.0\nVAR animal 1\n  20.0\nSPECIAL\n  WEIGHTS wt designed\n" + snpeff + "END\n";
  };
  d.write("tavrin.par", par("snp", "  SNPEFF snp(1)\n"));
  const RunResult snap = d.run(TAVRIN_EXE, {"--snap"});
  ASSERT_EQ(snap.status, 0) << snap.out;
  d.write("tavrin.par", par("cnt", ""));
  const RunResult blup = d.run(TAVRIN_EXE, {"--blup", "--dense"});
  ASSERT_EQ(blup.status, 0) << blup.out;
  const auto lines = number_lines(snap.file("SNPSolutions.dat"), 5);
  ASSERT_EQ(lines.size(), 1u);
  // "  1  cnt(1)   1   <solution>   <s.error>"
  std::istringstream fix(blup.file("FixSolutions.out"));
  std::vector<double> cov;
  for (std::string line; std::getline(fix, line);)
    if (line.find(" cnt(1) ") != std::string::npos) cov = numbers_of_text(line);
  ASSERT_EQ(cov.size(), 4u) << blup.file("FixSolutions.out");
  EXPECT_NEAR(lines[0][0], cov[2], 6e-6 * std::fabs(cov[2]));
  EXPECT_NEAR(lines[0][1], cov[3], 6e-6 * cov[3]);
}

TEST(SnapAnimalRun, TheFilesAreTheSameForAnyThreadCount) {
  const model_case m = {"quadratic", 2, 0, false};
  RunDir d;
  animal_files(d, [](size_t r) { return std::to_string(1 + r % 3) + " 1"; });
  d.write("tavrin.par", animal_par(m));
  d.write("SNPCounts.dat", "0120121102\n2210012011\n");
  std::string files[2];
  for (int k = 0; k < 2; ++k) {
    const RunResult r = d.run(TAVRIN_EXE, {"--snap", k == 0 ? "--threads1" : "--threads4"});
    ASSERT_EQ(r.status, 0) << r.out;
    files[k] = r.file("SNPSolutions.dat") + r.file("SNPCovariances.dat");
  }
  EXPECT_EQ(files[0], files[1]);
}

TEST(SnapAnimalRun, ADependentEquationOfAQuadraticSnpCarriesNoStandardError) {
  // counts 0 and 2 only: x^2 is a linear function of x and the mean
  const model_case m = {"quadratic", 2, 0, false};
  RunDir d;
  animal_files(d, [](size_t r) { return std::to_string(1 + r % 3) + " 1"; });
  d.write("tavrin.par", animal_par(m));
  d.write("SNPCounts.dat", "0202200220\n");
  const RunResult r = d.run(TAVRIN_EXE, {"--snap"});
  ASSERT_EQ(r.status, 0) << r.out;
  const auto lines = number_lines(r.file("SNPSolutions.dat"), 6);
  ASSERT_EQ(lines.size(), 1u);
  // b1 b2 se1 se2 t1 t2: one equation is left out, with 0 for all three
  const std::vector<double>& v = lines[0];
  const int out = v[2] == 0.0 ? 0 : 1, in = 1 - out;
  EXPECT_EQ(v[static_cast<size_t>(2 + out)], 0.0) << r.file("SNPSolutions.dat");
  EXPECT_EQ(v[static_cast<size_t>(out)], 0.0);
  EXPECT_EQ(v[static_cast<size_t>(4 + out)], 0.0);
  EXPECT_GT(v[static_cast<size_t>(2 + in)], 0.0);
  EXPECT_NE(v[static_cast<size_t>(4 + in)], 0.0);
  EXPECT_NE(r.log().find("\"VIRERI\": Coeffcient matrix not of full rank for SNPeffect1"), std::string::npos);
  EXPECT_NE(r.out.find(" SNPs with a sampling variance not above zero:           1"), std::string::npos);
}

const model_case model_cases[] = {
    {"linear", 1, 0, false},
    {"linear_dense", 1, 0, true},
    {"quadratic", 2, 0, false},
    {"quadratic_dense", 2, 0, true},
    {"two_covariables", 1, 1, false},
};
INSTANTIATE_TEST_SUITE_P(Storage, SnapAnimal, ::testing::ValuesIn(model_cases),
                         [](const auto& info) { return std::string(info.param.label); });

// ------------------------------------------------ the placeholder column
// The data column of the SNP covariable only holds its place: one that is
// collinear with the herds (2 in herd 1, else 1) must not make a herd level
// dependent. Each SNP against the dense GLS of y = herd + b x + e with the
// residual variance held, in sparse and dense storage.
TEST(SnapRun, APlaceholderCollinearWithAFixedEffectGivesTheDenseGlsOfEverySnp) {
  const std::vector<double> y = {4.5, 2.9, 3.9, 3.5, 5.0, 4.1, 3.3, 4.4, 4.8};
  const std::vector<int> herd = {1, 2, 3, 1, 2, 3, 1, 2, 3};
  const std::vector<std::vector<int>> snps = {{0, 1, 2, 1, 1, 0, 2, 1, 0}, {2, 0, 1, 1, 2, 2, 0, 1, 1}};
  const double s2 = 0.5;
  for (const bool dense : {false, true}) {
    SCOPED_TRACE(dense ? "dense" : "sparse");
    RunDir d;
    std::ostringstream data;
    for (size_t i = 0; i < y.size(); ++i) data << y[i] << ' ' << i + 1 << ' ' << herd[i] << ' ' << (herd[i] == 1 ? 2 : 1) << '\n';
    d.write("data.dat", data.str());
    d.write("tavrin.par",
            "ANALYSIS UNI\nDATA data.dat\n  wwg\n  id\n  herd 3\n  snp\nEND\nMODEL\n  FIX herd\n  COV snp(1)\n  TR wwg\n"
            "END\nVAR residual 1\n  0.5\nSPECIAL\n  SNPEFF snp(1)\nEND\n");
    d.write("SNPCounts.dat", digits(snps[0]) + "\n" + digits(snps[1]) + "\n");
    std::vector<std::string> args = {"--snap"};
    if (dense) args.push_back("--dense");
    const RunResult r = d.run(TAVRIN_EXE, args);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("additional dependency"), std::string::npos) << r.out;
    const auto lines = number_lines(r.file("SNPSolutions.dat"), 5);
    ASSERT_EQ(lines.size(), snps.size()) << r.file("SNPSolutions.dat");
    for (size_t k = 0; k < snps.size(); ++k) {
      // X = [herd indicators, counts]: b and its variance from (X'X / s2)^-1
      Dense c(4, 4);
      std::vector<double> rhs(4, 0.0);
      for (size_t i = 0; i < y.size(); ++i) {
        const double x[4] = {herd[i] == 1 ? 1.0 : 0.0, herd[i] == 2 ? 1.0 : 0.0, herd[i] == 3 ? 1.0 : 0.0,
                             static_cast<double>(snps[k][i])};
        for (int a = 0; a < 4; ++a) {
          rhs[static_cast<size_t>(a)] += x[a] * y[i] / s2;
          for (int b = 0; b < 4; ++b) c(a + 1, b + 1) += x[a] * x[b] / s2;
        }
      }
      const Dense ci = spd_inverse(c);
      double b = 0;
      for (int a = 0; a < 4; ++a) b += ci(4, a + 1) * rhs[static_cast<size_t>(a)];
      const double se = std::sqrt(ci(4, 4)), t = b / se, p = std::erfc(std::fabs(t) / std::sqrt(2.0));
      EXPECT_NEAR(lines[k][0], b, 1e-5 * std::fabs(b)) << k;
      EXPECT_NEAR(lines[k][1], se, 1e-5 * se) << k;
      EXPECT_NEAR(lines[k][2], t, 1e-5 * std::fabs(t)) << k;
      EXPECT_NEAR(lines[k][4], -std::log10(p), 1e-5) << k;
    }
  }
}

// A placeholder column that is constant or zero cannot hold the place of
// the counts: the stop says what the column is for and what to give.
TEST(SnapRun, APlaceholderThatIsZeroOrConstantStopsSayingWhatItMustBe) {
  struct Case {
    std::vector<int> column;
    const char* why;
  };
  for (const Case& c : {Case{{1, 1, 1, 1, 1, 1, 1, 1}, "the same value in every record"},
                        Case{{1, 2, 0, 1, 2, 1, 2, 1}, "a value of zero"}}) {
    SCOPED_TRACE(c.why);
    RunDir d;
    std::ostringstream data;
    for (size_t i = 0; i < ys.size(); ++i) data << ys[i] << ' ' << i + 1 << ' ' << c.column[i] << '\n';
    d.write("data.dat", data.str());
    d.write("tavrin.par", regression_par(0.5));
    d.write("SNPCounts.dat", "01201211\n");
    const RunResult r = d.run(TAVRIN_EXE, {"--snap"});
    EXPECT_EQ(r.status, 1) << r.out;
    expect_in_order(r.out, {" SNP covariable \"snp(1)\" of trait no.           1: ", c.why,
                            "its data column only holds the place of the counts of each SNP (--snap)",
                            "give it values that are not zero and vary across the records"});
    EXPECT_NE(r.log().find("give it values that are not zero and vary"), std::string::npos);
  }
}

}  // namespace
}  // namespace tvn::test
