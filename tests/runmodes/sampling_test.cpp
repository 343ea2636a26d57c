// Sampling runs on a handmade best point of a two-trait model with its AI
// files: the moments of 10^4 samples against the estimates and the inverse
// AI matrix on both scales, reproducible samples, a single matrix, the
// eigenvalue truncation, invalid draws, the canonical parameterisation, and
// the refusals made before any file is written.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "common/eigen.h"
#include "common/numbers.h"
#include "common/packed.h"
#include "runmodes/sampleai.h"
#include "runmodes_fixture.h"
#include "support/cases.h"

namespace tvn::test {
namespace {

using sample_aimatrix_detail::SampleRun;

const Dense kR = {{3.0, 0.9}, {0.9, 2.0}};
const Dense kG = {{2.0, 0.6}, {0.6, 1.5}};

// Cholesky parameters of a 2 x 2 matrix in the natural pivot order (the
// larger diagonal first in both matrices here).
std::vector<double> chol_pars(const Dense& S) {
  const double l11 = std::sqrt(S(1, 1)), l21 = S(1, 2) / l11;
  return {l11, l21, std::sqrt(S(2, 2) - l21 * l21)};
}

Dense diagonal(int n, double v) {
  return Dense::of(n, n, [v](int i, int j) { return i == j ? v : 0.0; });
}

// Sampling covariances of the six parameters, and of the six components.
Dense parameter_vp() {
  Dense V = Dense::of(6, 6, [](int i, int j) { return i == j ? 0.002 * (1 + i % 3) : 0.0; });
  V(1, 3) = V(3, 1) = 0.3 * std::sqrt(V(1, 1) * V(3, 3));
  V(4, 6) = V(6, 4) = -0.4 * std::sqrt(V(4, 4) * V(6, 6));
  return V;
}
Dense component_v() {
  Dense V = Dense::identity(6);
  const Dense A = Dense::from_upper(3, {0.02, 0.005, 0.001, 0.01, 0.002, 0.015});
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) V(3 + i, 3 + j) = A(i, j);
  return V;
}

class Sampler : public RunModeTest {
 protected:
  // The files of the analysis sampled; special: lines of the SPECIAL block.
  void analysis(const Dense& Vp, const Dense& V, const std::string& special = "",
                const std::vector<std::string>& forms = {"Cholesky", "Cholesky"}) {
    best_point(-100.0, 6, {{3.0, 0.9, 2.0}, {2.0, 0.6, 1.5}});
    write_file(dir() / "AvInfoParms", ai_text(ff(-100.0, 6), Vp, para_lines(forms, 2)));
    write_file(dir() / "AvInfoCovs", ai_text(ff(-100.0), V));
    write_file(dir() / "RandomSeeds", " 12345 67890\n");
    front(kTwoTraits + (special.empty() ? "" : "SPECIAL\n" + special + "END\n"));
  }
  // The option "--sample" (with cov: on the covariance scale) and n samples.
  static void sample_option(int32_t n, bool cov) {
    options.aisample_only = true;
    options.samplechols = !cov;
    ssimulation.nrepsim = n;
  }
  // The run up to the summary.
  static void steps(SampleRun& r) { r.draw_samples(); }
  std::vector<std::vector<double>> records(const std::string& name) const {
    std::vector<std::vector<double>> v;
    for (const auto& l : lines_of(read_file(dir() / name))) v.push_back(numbers_of_text(l));
    return v;
  }
  // Means within 4 standard errors of mu, covariances within 4 of theirs
  // (about 6 % of a variance at 10^4 samples).
  static void expect_moments(const Vec<double>& mean, const Vec<double>& cross, const std::vector<double>& mu,
                             const Dense& V, int n) {
    const int m = V.rows();
    for (int i = 1; i <= m; ++i) {
      EXPECT_NEAR(mean(i), mu[static_cast<size_t>(i - 1)], 4 * std::sqrt(V(i, i) / n)) << i;
      for (int j = i; j <= m; ++j)
        EXPECT_NEAR(cross(ihmssf(i, j, m)), V(i, j), 4 * std::sqrt((V(i, i) * V(j, j) + V(i, j) * V(i, j)) / n))
            << i << " " << j;
    }
  }
};

TEST_F(Sampler, ParameterScaleMomentsMatchTheInverseAI) {
  const Dense Vp = parameter_vp();
  analysis(Vp, Dense::identity(6));
  sample_option(10000, false);
  SampleRun r;
  steps(r);
  std::vector<double> mu = chol_pars(kR);
  for (double p : chol_pars(kG)) mu.push_back(p);
  for (int i = 1; i <= 6; ++i) EXPECT_NEAR(r.estim(i), mu[static_cast<size_t>(i - 1)], 1e-12) << i;
  expect_moments(r.psums, r.psumsq, mu, Vp, 10000);
  EXPECT_EQ(r.ndraws, 10000);  // the limits of 8 standard deviations reject nothing here
  const auto rec = records("CovSamples_ALL.dat");
  ASSERT_EQ(rec.size(), 10000u);
  for (const auto& x : rec) ASSERT_EQ(x.size(), 6u);
  // the components written are the products of the factors drawn
  const std::vector<double> l = {r.xsamp(1), r.xsamp(2), r.xsamp(3)};
  EXPECT_NEAR(rec.back()[0], l[0] * l[0], 1e-12);
  EXPECT_NEAR(rec.back()[1], l[0] * l[1], 1e-12);
  EXPECT_NEAR(rec.back()[2], l[1] * l[1] + l[2] * l[2], 1e-12);
}

TEST_F(Sampler, CovarianceScaleMomentsMatchTheInverseAI) {
  const Dense V = component_v();
  analysis(parameter_vp(), V, "  SAMPLEAI animal COVAR\n");
  sample_option(10000, true);
  options.samplechols = false;  // "COVAR" on the SAMPLEAI line
  SampleRun r;
  steps(r);
  EXPECT_EQ(r.ksingle, 1);
  EXPECT_EQ(r.ncomp0, 3);
  const Dense Vg = Dense::of(3, 3, [&](int i, int j) { return V(3 + i, 3 + j); });
  expect_moments(r.zbar, r.zcov, {2.0, 0.6, 1.5}, Vg, 10000);
  const auto rec = records("CovSamples_animal.dat");
  ASSERT_EQ(rec.size(), 10000u);
  EXPECT_EQ(rec.front().size(), 3u);
}

TEST_F(Sampler, EqualSeedsGiveEqualSamples) {
  std::string first;
  for (int pass = 0; pass < 2; ++pass) {
    if (pass > 0) restart();
    analysis(parameter_vp(), Dense::identity(6));
    sample_option(200, false);
    SampleRun r;
    steps(r);
    const std::string text = read_file(dir() / "CovSamples_ALL.dat");
    if (pass == 0) first = text;
    else EXPECT_EQ(text, first);
  }
  EXPECT_FALSE(first.empty());
  EXPECT_NE(read_file(dir() / "RandomSeeds"), " 12345 67890\n");
}

// The other matrices keep their estimates: only the animal parameters vary.
TEST_F(Sampler, SingleMatrixLeavesTheOthersAtTheirEstimates) {
  const Dense Vp = parameter_vp();
  analysis(Vp, Dense::identity(6), "  SAMPLEAI animal\n");
  sample_option(10000, false);
  SampleRun r;
  steps(r);
  EXPECT_EQ(r.npars, 3);
  const std::vector<double> res = chol_pars(kR);
  for (int i = 1; i <= 3; ++i) EXPECT_NEAR(estimates.parvec(i), res[static_cast<size_t>(i - 1)], 1e-12) << i;
  const Dense Vg = Dense::of(3, 3, [&](int i, int j) { return Vp(3 + i, 3 + j); });
  expect_moments(r.psums, r.psumsq, chol_pars(kG), Vg, 10000);
  const auto rec = records("CovSamples_animal.dat");
  ASSERT_EQ(rec.size(), 10000u);
  EXPECT_EQ(rec.front().size(), 3u);
}

// The smallest eigenvalue of a draw relative to the phenotypic variances of
// the best point (R + G: 5 and 3.5), in whatever unit the traits are: at
// least small, and small exactly in the draws truncated. Trait 2 in a unit
// 1000 times larger truncates the same draws.
TEST_F(Sampler, TruncationKeepsEigenvaluesAboveSmall) {
  int first = -1;
  for (const double c : {1.0, 1000.0}) {
    SCOPED_TRACE(c);
    if (c != 1.0) restart();
    Dense V = Dense::identity(6);
    for (int i = 4; i <= 6; ++i) V(i, i) = 2.0;  // wide: many draws are not positive definite
    // the components' sampling variances in the unit of trait 2
    const int power[] = {0, 1, 2, 0, 1, 2};
    for (int i = 1; i <= 6; ++i)
      for (int j = 1; j <= 6; ++j) V(i, j) *= std::pow(c, power[i - 1] + power[j - 1]);
    analysis(parameter_vp(), V, "  SAMPLEAI animal TRUNC COVAR\n");
    best_point(-100.0, 6, {{3.0, 0.9 * c, 2.0 * c * c}, {2.0, 0.6 * c, 1.5 * c * c}});
    sample_option(500, true);
    SampleRun r;
    steps(r);
    EXPECT_GT(r.ntrunc(1), 50);
    EXPECT_LT(r.ntrunc(1), 500);
    if (first < 0) first = r.ntrunc(1);
    EXPECT_EQ(r.ntrunc(1), first);
    int changed = 0;
    for (const auto& x : records("CovSamples_animal.dat")) {
      ASSERT_EQ(x.size(), 3u);
      const double a = x[0] / 5.0, b = x[1] / (std::sqrt(5.0 * 3.5) * c), d = x[2] / (3.5 * c * c);
      const double tr = a + d, det = a * d - b * b;
      const double low = 0.5 * (tr - std::sqrt(tr * tr - 4 * det));
      EXPECT_GE(low, numbers.small * (1 - 1e-9));
      if (std::abs(low - numbers.small) < 1e-12) ++changed;
    }
    EXPECT_EQ(changed, r.ntrunc(1));
  }
}

// A negative draw of a variance becomes small times the phenotypic variance
// of the best point (3 + 0.001).
TEST_F(Sampler, OrderOneNegativeDrawBecomesSmall) {
  best_point(-100.0, 2, {{3.0}, {0.001}});
  write_file(dir() / "AvInfoCovs", ai_text(ff(-100.0), Dense::identity(2)));
  write_file(dir() / "RandomSeeds", " 12345 67890\n");
  front(kOneTrait + "SPECIAL\n  SAMPLEAI animal TRUNC COVAR\nEND\n");
  sample_option(300, true);
  SampleRun r;
  steps(r);
  const double least = numbers.small * 3.001;
  int raised = 0;
  for (const auto& x : records("CovSamples_animal.dat")) {
    ASSERT_EQ(x.size(), 1u);
    EXPECT_GE(x[0], least * (1 - 1e-12));
    if (std::fabs(x[0] - least) <= 1e-12 * least) ++raised;
  }
  EXPECT_GT(raised, 100);
  EXPECT_EQ(raised, r.ntrunc(1));
}

// Limits of 8 sampling standard deviations that almost every draw exceeds:
// the run stops, and the samples file of an earlier run is kept.
TEST_F(Sampler, FiftyOneInvalidDrawsStop) {
  analysis(Dense::identity(6), diagonal(6, 1e-10));
  write_file(dir() / "CovSamples_ALL.dat", "earlier samples\n");
  sample_option(1000, false);
  {
    SampleRun r;
    EXPECT_EQ(run([&] { steps(r); }), 1);
    EXPECT_GT(r.ndraws, 50);
    EXPECT_TRUE(shown(" > 50 attempt to generate a (single) valid sample")) << screen_text();
    EXPECT_TRUE(shown(ff("... no. of samples drawn successfully so far ", r.nsamp)));
  }
  EXPECT_TRUE(logged("> 50 attempt"));
  EXPECT_EQ(read_file(dir() / "CovSamples_ALL.dat"), "earlier samples\n");
  EXPECT_FALSE(std::filesystem::exists(dir() / "CovSamples_ALL.dat.part"));
}

// Draws with variances of 1e-16 give back the estimates in every form
// turned back into covariance matrices: the matrix itself ("Original", the
// canonical pair) or the product of a factor with its transpose.
class FormsBack : public CaseTest<Sampler, std::string> {};

TEST_P(FormsBack, TinyVariancesGiveBackTheEstimates) {
  analysis(diagonal(6, 1e-16), Dense::identity(6), "", {GetParam(), GetParam()});
  sample_option(50, false);
  SampleRun r;
  steps(r);
  const std::vector<double> est = {3.0, 0.9, 2.0, 2.0, 0.6, 1.5};
  for (int i = 1; i <= 6; ++i) EXPECT_NEAR(r.zbar(i), est[static_cast<size_t>(i - 1)], 1e-5) << i;
  for (const auto& x : records("CovSamples_ALL.dat"))
    for (size_t i = 0; i < 6; ++i) ASSERT_NEAR(x[i], est[i], 1e-5);
}

INSTANTIATE_TEST_SUITE_P(Cases, FormsBack, ::testing::Values("CanonDec", "Original", "Variance", "Cholesky"),
                         named_by([](const std::string& f) { return f; }));

struct RefusalCase {
  const char* label;
  std::string special;
  bool cov;
  std::vector<std::string> forms;
  const char* message;
};
class SamplingRefused : public CaseTest<Sampler, RefusalCase> {};

// Refused before the seeds advance and before a samples or summary file is
// written.
TEST_P(SamplingRefused, BeforeAnyFileIsWritten) {
  const RefusalCase& c = GetParam();
  analysis(parameter_vp(), Dense::identity(6), c.special, c.forms);
  sample_option(100, c.cov);
  EXPECT_EQ(run(sample_aimatrix), 1);
  EXPECT_TRUE(shown(c.message)) << screen_text();
  EXPECT_EQ(read_file(dir() / "RandomSeeds"), " 12345 67890\n");
  for (const char* f : {"CovSamples_ALL.dat", "CovSamples_animal.dat", "SumSampleAI.out"})
    EXPECT_FALSE(std::filesystem::exists(dir() / f)) << f;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SamplingRefused,
    ::testing::Values(
        RefusalCase{"all matrices on the covariance scale", "", true, {"Cholesky", "Cholesky"},
                    " --sample on the COVARIANCE scale: all matrices not implemented"},
        RefusalCase{"name not found", "  SAMPLEAI dam\n", false, {"Cholesky", "Cholesky"},
                    " Sampling for single matrix chosen: \"dam\"\n Name not found amongst random effects!"},
        RefusalCase{"a form not turned back", "", false, {"Cholesky", "SDCorrel"},
                    " --sample: parameterisation \"SDCorrel\" of matrix animal in \"AvInfoParms\": not a form this "
                    "program estimates"},
        RefusalCase{"eigenvector form", "", false, {"QEigVecs", "Cholesky"},
                    " --sample: parameterisation \"QEigVecs\" of matrix residual in \"AvInfoParms\": not a form this "
                    "program estimates"},
        RefusalCase{"canonical pair apart", "  SAMPLEAI animal\n", false, {"CanonDec", "CanonDec"},
                    " --sample: parameterisation \"CanonDec\" only for one random effect and the residual"}),
    named_by([](const RefusalCase& c) { return c.label; }));

TEST_F(Sampler, DiagonalMatrixRefused) {
  write_file(dir() / "RandomSeeds", " 12345 67890\n");
  front(kTwoTraits.substr(0, kTwoTraits.find("VAR animal")) + "VAR animal 2 DIAG\n  2.0 1.5\n");
  sample_option(100, false);
  EXPECT_EQ(run(sample_aimatrix), 1);
  EXPECT_TRUE(shown(" --sample not implemented for diagonal matrices\n")) << screen_text();
}

TEST_F(Sampler, PermanentEnvironmentWithinTheResidualRefused) {
  write_file(dir() / "RandomSeeds", " 12345 67890\n");
  std::string par = kOneTrait;
  par.replace(par.find("  TR1 animal 100\n"), 16, "  TR1 animal 100\n  TR1 pe 50\n");
  par.replace(par.find("  RAN animal IDE\n"), 16, "  RAN animal IDE\n  RAN pe PEQ\n  SUBJ animal\n");
  front(par + "VAR pe 1\n  1.0\n");
  sample_option(100, false);
  EXPECT_EQ(run(sample_aimatrix), 1);
  EXPECT_TRUE(shown(" --sample not implemented for a random effect fitted within the residual (\"PEQ\")\n"))
      << screen_text();
}

TEST_F(Sampler, MissingBestPointStops) {
  analysis(parameter_vp(), Dense::identity(6));
  std::filesystem::remove(dir() / "BestPoint");
  sample_option(100, false);
  EXPECT_EQ(run(sample_aimatrix), 1);
  EXPECT_TRUE(shown(" ... --sample needs \"BestPoint\" from previous run\n")) << screen_text();
  EXPECT_FALSE(std::filesystem::exists(dir() / "CovSamples_ALL.dat"));
}

// "AvInfoParms" gives the parameterisation its AI matrix belongs to: the
// best point's residual factored in its pivot order 2, 1 (not the order the
// best point's diagonals would choose), on the log scale where it says so.
TEST_F(Sampler, ParameterisationOfTheAiFileIsTaken) {
  const struct {
    const char* lines;
    bool logs;
  } cases[] = {{"  \nCholesky F  2  1\nCholesky F  1  2\n", false},
               {"  \nCholesky T  2  1\nCholesky F  1  2\n", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    if (c.logs) restart();
    analysis(parameter_vp(), Dense::identity(6));
    write_file(dir() / "AvInfoParms", ai_text(ff(-100.0, 6), parameter_vp(), c.lines));
    sample_option(100, false);
    SampleRun r;
    steps(r);
    EXPECT_FALSE(shown("differs from that in")) << screen_text();
    const double l11 = std::sqrt(kR(2, 2)), l21 = kR(1, 2) / l11, l22 = std::sqrt(kR(1, 1) - l21 * l21);
    const std::vector<double> want = {c.logs ? std::log(l11) : l11, l21, c.logs ? std::log(l22) : l22};
    for (int i = 1; i <= 3; ++i) EXPECT_NEAR(r.estim(i), want[static_cast<size_t>(i - 1)], 1e-12) << i;
    const std::vector<double> g = chol_pars(kG);
    for (int i = 4; i <= 6; ++i) EXPECT_NEAR(r.estim(i), g[static_cast<size_t>(i - 4)], 1e-12) << i;
    EXPECT_TRUE(std::filesystem::exists(dir() / "CovSamples_ALL.dat"));
  }
}

TEST_F(Sampler, AppendedSamplesFollowTheEarlierOnes) {
  analysis(parameter_vp(), Dense::identity(6), "  SAMPLEAI all APPEND\n");
  write_file(dir() / "CovSamples_ALL.dat", " 1 2 3 4 5 6\n");
  sample_option(20, false);
  SampleRun r;
  steps(r);
  const auto rec = records("CovSamples_ALL.dat");
  ASSERT_EQ(rec.size(), 21u);
  EXPECT_EQ(rec.front(), (std::vector<double>{1, 2, 3, 4, 5, 6}));
}

// Samples file names from the effect's name keep to the working directory.
TEST_F(Sampler, SamplesFileNameKeptInTheWorkingDirectory) {
  front(kTwoTraits);
  for (const auto& [name, file] : std::vector<std::pair<std::string, std::string>>{
           {"animal", "CovSamples_animal.dat"}, {"../up/x", "CovSamples__._up_x.dat"}, {"a*b$c d", "CovSamples_a_b_c_d.dat"},
           {".hidden", "CovSamples__hidden.dat"}, {"m+f-2.x", "CovSamples_m+f-2.x.dat"}}) {
    model.krandom(1) = name;
    options.singlemat = true;
    ssimulation.rr_aimat = name;
    SampleRun r;
    r.choose_set();
    EXPECT_EQ(r.sampfile, file) << name;
  }
}


// "SumSampleAI.out" of 20 samples on each scale against its golden file
// (the version line and the closing date apart).
struct GoldenCase {
  const char* label;
  const char* golden;
  bool cov;
  std::string special;
};
class SummaryFile : public CaseTest<Sampler, GoldenCase> {
 protected:
  static std::string comparable(const std::string& text) {
    std::string out;
    const auto l = lines_of(text);
    for (size_t i = 1; i < l.size(); ++i)
      if (l[i].find(" end of file ") == std::string::npos) out += l[i] + "\n";
    return out;
  }
};

TEST_P(SummaryFile, AsTheGoldenFile) {
  const GoldenCase& c = GetParam();
  // the residual covariance is zero; on the parameter scale its parameter
  // has no information, nor has the residual's second diagonal
  Dense Vp = parameter_vp();
  for (int i = 1; i <= 6; ++i) Vp(2, i) = Vp(i, 2) = Vp(3, i) = Vp(i, 3) = 0.0;
  Vp(2, 2) = Vp(3, 3) = 1.0;
  Dense A = spd_inverse(Vp);
  for (int i = 1; i <= 6; ++i) A(2, i) = A(i, 2) = A(3, i) = A(i, 3) = 0.0;
  best_point(-100.0, 6, {{3.0, 0.0, 2.0}, {2.0, 0.6, 1.5}});
  std::string t = ff(-100.0, 6) + "\n";
  for (int i = 1; i <= 6; ++i)
    for (int j = i; j <= 6; ++j) t += ff(i, j, A(i, j)) + "\n";
  write_file(dir() / "AvInfoParms", t + para_lines({"Cholesky", "Cholesky"}, 2));
  write_file(dir() / "AvInfoCovs", ai_text(ff(-100.0), component_v()));
  write_file(dir() / "RandomSeeds", " 12345 67890\n");
  front(kTwoTraits + (c.special.empty() ? "" : "SPECIAL\n" + c.special + "END\n"));
  sample_option(20, c.cov);
  if (c.cov) options.samplechols = false;
  EXPECT_EQ(run(sample_aimatrix), 0) << screen_text();
  const std::string text = read_file(dir() / "SumSampleAI.out");
  if (std::getenv("TVN_WRITE_GOLDEN")) write_file(std::string(TVN_FIXTURES) + "/" + c.golden, text);
  EXPECT_EQ(comparable(text), comparable(read_file(std::string(TVN_FIXTURES) + "/" + c.golden)));
  // the header letters, and the table lines on the screen as in the file
  const auto lines = lines_of(text);
  auto head = std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.starts_with(" \"Covariance\" scale"); });
  ASSERT_NE(head, lines.end());
  EXPECT_EQ(*++head, std::string(27, ' ') + "A" + std::string(15, ' ') + "B" + std::string(15, ' ') + "C" +
                       std::string(15, ' ') + "D" + std::string(15, ' ') + "E");
  for (const auto& l : lines)
    if (l.find("Means & variances over replicates") != std::string::npos || l.find("Average (%)") != std::string::npos) {
      EXPECT_TRUE(shown(l + "\n")) << l;
    }
  EXPECT_FALSE(std::filesystem::exists(dir() / "SumSampleAI.out.part"));
}

INSTANTIATE_TEST_SUITE_P(Cases, SummaryFile,
                         ::testing::Values(GoldenCase{"parameter scale", "SumSampleAI_pars.out", false, ""},
                                           GoldenCase{"covariance scale", "SumSampleAI_covs.out", true,
                                                      "  SAMPLEAI animal TRUNC COVAR\n"}),
                         named_by([](const GoldenCase& c) { return c.label; }));

}  // namespace
}  // namespace tvn::test
