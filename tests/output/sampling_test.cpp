// Sampling errors of the summary against dense computations: the inverse of
// the AI matrix by an eigen-decomposition, the delta method for ratios and
// correlations by hand, linear functions of components, the reduced-rank
// way through the Jacobian of the Cholesky parameters, and the files of AI
// matrices read back.
#include <fstream>
#include <iomanip>

#include "estsum_fixture.h"
#include "support/cases.h"

namespace tvn::test {
namespace {

// Symmetric matrix from its upper triangle by rows.
Dense sym(int n, const std::vector<double>& up) {
  Dense a(n);
  size_t k = 0;
  for (int i = 1; i <= n; ++i)
    for (int j = i; j <= n; ++j) a(i, j) = a(j, i) = up[k++];
  return a;
}
Dense hess2_block(int n) {
  Dense h(n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) h(i, j) = derivs.hess2(i, j);
  return h;
}
double quad(const std::vector<double>& g, const Dense& V) {
  double s = 0;
  for (int i = 1; i <= V.rows(); ++i)
    for (int j = 1; j <= V.rows(); ++j) s += g[i - 1] * V(i, j) * g[j - 1];
  return s;
}

class Sampling : public EstSum {
 protected:
  // two traits, residual and animal matrices of order 2
  void two_traits() {
    model_of(2, {{4, 1.2, 3}, {1, 0.3, 0.8}}, {2, 2});
    best_point(-200.0);
  }
  // The records of "BestExtended" of the sampling errors: i, j, value, s.e.,
  // correlation or ratio, its s.e.; in the order written.
  std::vector<std::vector<double>> extended_records() const {
    std::vector<std::vector<double>> r;
    const auto lines = lines_of(read_file(dir() / "BestExtended"));
    for (size_t l = 1; l < lines.size(); ++l) {
      const auto v = numbers_in(lines[l]);
      if (v.size() == 6 && lines[l].find_first_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos) r.push_back(v);
    }
    return r;
  }
};

// The sampling covariances of the components are the generalised inverse of
// the AI matrix on the covariance scale; a component without information has
// none ("n/a", not a variance of zero). The printed errors are their square
// roots.
struct InverseCase {
  const char* label;
  std::vector<double> ai;  // upper triangle by rows, order 6
};
class InverseOfAI : public CaseTest<Sampling, InverseCase> {};

TEST_P(InverseOfAI, ComponentErrorsFromGeneralisedInverse) {
  two_traits();
  const Dense A = sym(6, GetParam().ai);
  ai_cov_scale(A);
  write_estimates();
  ASSERT_TRUE(options.serrors);
  const Dense G = eigen_ginverse(A);
  // the components without information: a zero row of the AI matrix
  std::vector<bool> none(7, false);
  for (int c = 1; c <= 6; ++c) {
    double s = 0;
    for (int d = 1; d <= 6; ++d) s += std::fabs(A(c, d));
    none[c] = s == 0;
  }
  Dense H = hess2_block(6);
  for (int c = 1; c <= 6; ++c)
    for (int d = 1; d <= 6; ++d) {
      EXPECT_EQ(std::isnan(H(c, d)), none[c] || none[d]) << c << "," << d;
      if (none[c] || none[d]) H(c, d) = G(c, d);
    }
  EXPECT_TRUE(within_roundings(scaled_difference(H, G, norm(G) * 100)));
  for (int c = 1; c <= 6; ++c) {
    const auto v = comp_line(c);
    if (none[c]) {
      EXPECT_NE(summary_line(c).find("n/a"), std::string::npos) << summary_line(c);
      continue;
    }
    ASSERT_GE(v.size(), 2u) << c;
    EXPECT_NEAR(v[1], std::sqrt(G(c, c)), 1e-5 * std::max(std::sqrt(G(c, c)), 1e-3)) << c;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InverseOfAI,
    ::testing::Values(
        InverseCase{"correlated", {40, 5, 2, 1, 0.5, 0.2, 30, 4, 0.8, 1, 0.3, 25, 0.5, 0.7, 1, 60, 8, 3, 50, 6, 45}},
        // the residual covariance carries no information: its row is zero
        InverseCase{"singular", {40, 0, 2, 1, 0.5, 0.2, 0, 0, 0, 0, 0, 25, 0.5, 0.7, 1, 60, 8, 3, 50, 6, 45}}),
    named_by([](const InverseCase& c) { return c.label; }));

// The parameters' errors come from the inverse of the AI matrix on their
// scale without its directions of no information (eigenvalues below the
// eigenvalue zero): the parameter in such a direction has none ("n/a") and
// is named in the warning.
TEST_F(Sampling, ParameterErrorsFromEigenInverseWithoutItsNullSpace) {
  two_traits();
  // eigenvalues 50, 20, 10, 5, 2 and 1e-9 (raised to 1e-6)
  Dense Q = Dense::identity(6);
  const double c = std::cos(0.4), s = std::sin(0.4);
  Q(1, 1) = Q(2, 2) = c;
  Q(1, 2) = -s;
  Q(2, 1) = s;
  Dense D(6);
  const double ev[6] = {50, 20, 10, 5, 2, 1e-9};
  for (int i = 1; i <= 6; ++i) D(i, i) = ev[i - 1];
  const Dense der2 = Q * D * transpose(Q);
  ai(der2, Dense::identity(6));
  write_estimates();
  const auto lines = summary();
  for (int i = 1; i <= 6; ++i) {
    double v = 0;
    for (int t = 1; t <= 5; ++t) v += Q(i, t) * Q(i, t) / ev[t - 1];
    std::string l;  // the line of the parameter list (the warning names parameter 6 as well)
    for (const std::string& s : lines)
      if (s.rfind("   " + std::to_string(i) + "   CHOL", 0) == 0) l = s;
    const auto x = numbers_in(l, 25);
    if (i == 6) {
      ASSERT_EQ(x.size(), 1u) << l;
      EXPECT_NE(l.find("n/a"), std::string::npos) << l;
      continue;
    }
    ASSERT_EQ(x.size(), 2u) << l;
    EXPECT_NEAR(x[1], std::sqrt(v), 1e-5 * std::sqrt(v)) << i;
  }
  const std::string text = read_file(dir() / "SumEstimates.out");
  EXPECT_NE(text.find("WARNING : Matrix of sampling variances not of full rank"), std::string::npos);
  EXPECT_NE(text.find("          -> the AI matrix carries no information on the parameter(s):\n"
                      "                6   " + rtrim(estimates.parnames(6)) + "\n"),
            std::string::npos)
      << text;
}

// Errors of variance ratios and correlations by the delta method, gradients
// written down by hand; values from the full-precision records of
// "BestExtended" and from the lines of the user-defined functions.
TEST_F(Sampling, RatiosAndCorrelationsByDeltaMethod) {
  model_of(2, {{4, 1.2, 3}, {1, 0.3, 0.8}}, {2, 2});
  add_ratio("h2 trait2", 6, 9);
  add_corr("rg", 5, 4, 6);
  best_point(-200.0);
  options.extend_best = true;
  const Dense V = sym(6, {0.04, 0.01, 0.005, 0.002, 0.001, 0.0005, 0.02, 0.004, 0.001, 0.003, 0.0004, 0.03,
                          0.0005, 0.0008, 0.002, 0.01, 0.002, 0.001, 0.006, 0.0015, 0.008});
  ai(Dense::identity(6), V);
  write_estimates();
  // components: R11 R12 R22 G11 G12 G22
  const double r11 = 4, r12 = 1.2, r22 = 3, g11 = 1, g12 = 0.3, g22 = 0.8;
  const double p22 = r22 + g22;
  auto corr_grad = [](double a, double w, double b) {  // d(w/sqrt(ab)) / d(a, w, b)
    const double s = std::sqrt(a * b);
    return std::vector<double>{-w / (2 * a * s), 1 / s, -w / (2 * b * s)};
  };
  const auto cr = corr_grad(r11, r12, r22), cg = corr_grad(g11, g12, g22);
  // ratio x / (x + y) of a variance x to the phenotypic variance x + y
  auto ratio_grad = [](double x, double y) {
    const double p = x + y;
    return std::vector<double>{y / (p * p), -x / (p * p)};
  };
  const auto rr = ratio_grad(r11, g11), rg = ratio_grad(g22, r22);
  struct Want {
    double q, se;
  };
  const std::vector<Want> want = {
      {r11 / (r11 + g11), std::sqrt(quad({rr[0], 0, 0, rr[1], 0, 0}, V))},
      {r12 / std::sqrt(r11 * r22), std::sqrt(quad({cr[0], cr[1], cr[2], 0, 0, 0}, V))},
      {r22 / p22, std::sqrt(quad({0, 0, ratio_grad(r22, g22)[0], 0, 0, ratio_grad(r22, g22)[1]}, V))},
      {g11 / (g11 + r11), std::sqrt(quad({ratio_grad(g11, r11)[1], 0, 0, ratio_grad(g11, r11)[0], 0, 0}, V))},
      {g12 / std::sqrt(g11 * g22), std::sqrt(quad({0, 0, 0, cg[0], cg[1], cg[2]}, V))},
      {g22 / p22, std::sqrt(quad({0, 0, rg[1], 0, 0, rg[0]}, V))},
  };
  const auto rec = extended_records();
  ASSERT_GE(rec.size(), 6u);
  for (size_t c = 0; c < 6; ++c) {
    EXPECT_NEAR(rec[c][4], want[c].q, 1e-12) << c + 1;
    EXPECT_NEAR(rec[c][5], want[c].se, 1e-10) << c + 1;
  }
  // the phenotypic correlation through the phenotypic covariances (sums of
  // components): gradient over all six components
  const double p11 = r11 + g11, p12 = r12 + g12;
  const auto cp = corr_grad(p11, p12, p22);
  ASSERT_GE(rec.size(), 9u);
  EXPECT_NEAR(rec[7][4], p12 / std::sqrt(p11 * p22), 1e-12);
  EXPECT_NEAR(rec[7][5], std::sqrt(quad({cp[0], cp[1], cp[2], cp[0], cp[1], cp[2]}, V)), 1e-10);
  // user-defined ratio G22 / P22 and genetic correlation, 6 digits
  const auto lines = summary();
  const auto h2 = numbers_in(line_with(lines, "1  h2 trait2"), 21);
  const auto rgl = numbers_in(line_with(lines, "2  rg"), 21);
  ASSERT_EQ(h2.size(), 2u);
  ASSERT_EQ(rgl.size(), 2u);
  EXPECT_NEAR(h2[0], want[5].q, 1e-6);
  EXPECT_NEAR(h2[1], want[5].se, 1e-5 * want[5].se);
  EXPECT_NEAR(rgl[0], want[4].q, 1e-6);
  EXPECT_NEAR(rgl[1], want[4].se, 1e-5 * want[4].se);
}

// Single trait, one random effect: the phenotypic variance is the sum of
// the two components, so its sampling variance is V11 + 2 V12 + V22; a
// weighted sum 2 V1 - V2 has 4 V11 - 4 V12 + V22.
TEST_F(Sampling, LinearFunctionsOfComponents) {
  model_of(1, {{4}, {1}}, {1, 1});
  add_sum("2E-A", {{1, 2.0}, {2, -1.0}});
  best_point(-50.0);
  const double V11 = 0.3, V12 = 0.07, V22 = 0.2;
  ai(Dense::identity(2), {{V11, V12}, {V12, V22}});
  write_estimates();
  ASSERT_EQ(estimates.nsigz, 4);
  const auto& h = derivs.hess2;
  EXPECT_NEAR(h(3, 3), V11 + 2 * V12 + V22, 1e-14);
  EXPECT_NEAR(h(3, 1), V11 + V12, 1e-14);
  EXPECT_NEAR(h(3, 2), V12 + V22, 1e-14);
  EXPECT_NEAR(h(1, 3), V11 + V12, 1e-14);
  EXPECT_NEAR(h(4, 4), 4 * V11 - 4 * V12 + V22, 1e-14);
  EXPECT_NEAR(h(4, 3), 2 * (V11 + V12) - (V12 + V22), 1e-14);
  EXPECT_NEAR(estimates.covvec(4), 7.0, 1e-12);
  const auto l = numbers_in(line_with(summary(), "4  2E-A"), 21);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_NEAR(l[1], std::sqrt(4 * V11 - 4 * V12 + V22), 1e-6);
}

// A second summary in one run (penalised runs write one per tuning
// factor) keeps the sampling covariances' storage and gives the same.
TEST_F(Sampling, SecondSummaryReusesStorage) {
  two_traits();
  ai_cov_scale(sym(6, {40, 5, 2, 1, 0.5, 0.2, 30, 4, 0.8, 1, 0.3, 25, 0.5, 0.7, 1, 60, 8, 3, 50, 6, 45}));
  write_estimates();
  const Dense first = hess2_block(9);
  const std::string text = read_file(dir() / "SumEstimates.out");
  write_estimates();
  EXPECT_EQ(hess2_block(9), first);
  EXPECT_EQ(summary().size(), lines_of(text).size());
}

// ---- reduced-rank models: the AI matrix of the Cholesky parameters

class ReducedRank : public Sampling {
 protected:
  // two traits; residual full rank, animal matrix of rank 1: G = l l',
  // l = (2, 1)
  void rank1(double logl) {
    model_of(2, {{2, 0.5, 1}, {4, 2, 1}}, {2, 2});
    model.krfit(1) = 1;
    options.principal = true;
    best_point(logl);
    options.serrors = true;
  }
  void aipars(double logl, const Dense& A) {
    std::ofstream f("AvInfoParms");
    f << ' ' << std::setprecision(17) << logl << ' ' << A.rows() << '\n';
    for (int i = 1; i <= A.rows(); ++i)
      for (int j = i; j <= A.rows(); ++j) f << ' ' << i << ' ' << j << ' ' << A(i, j) << '\n';
  }
  static Dense A5() {
    return sym(5, {20, 2, 1, 0.5, 0.3, 15, 1.5, 0.4, 0.2, 10, 0.6, 0.1, 8, 1, 6});
  }
};

// Sampling covariances of the components are J V J' with J the derivatives
// of the components with respect to the Cholesky parameters.
TEST_F(ReducedRank, ComponentsByDeltaMethod) {
  rank1(-80.0);
  ASSERT_EQ(estimates.nparm, 5);
  aipars(-80.0, A5());
  write_estimates();
  ASSERT_TRUE(options.serrors);
  const Dense V = eigen_ginverse(A5());
  // parameters: residual U11, U12, U22; animal L11, L21
  const double u11 = std::sqrt(2.0), u12 = 0.5 / u11, u22 = std::sqrt(1 - u12 * u12), l11 = 2, l21 = 1;
  const Dense J = {{2 * u11, 0, 0, 0, 0},    {u12, u11, 0, 0, 0}, {0, 2 * u12, 2 * u22, 0, 0},
                   {0, 0, 0, 2 * l11, 0},    {0, 0, 0, l21, l11}, {0, 0, 0, 0, 2 * l21}};
  const Dense want = J * V * transpose(J);
  EXPECT_TRUE(within_roundings(scaled_difference(hess2_block(6), want, norm(want) * 100)));
  // the second form of "AvInfoCovs": header, log L and count, elements
  const auto f = lines_of(read_file(dir() / "AvInfoCovs"));
  ASSERT_EQ(f.size(), 2u + 21u);
  EXPECT_EQ(f[0], "#  Average information matrix: covariances");
  const auto head = numbers_in(f[1]);
  ASSERT_EQ(head.size(), 2u);
  EXPECT_EQ(head[0], -80.0);
  EXPECT_EQ(head[1], 6.0);
  EXPECT_NEAR(numbers_in(f[2 + 5])[2], want(1, 6), 1e-14);  // element (1, 6)
}

// One parameter on the log scale: sigma = exp(eta)^2 has the variance
// 4 exp(4 eta) V.
TEST_F(ReducedRank, LogScaleDiagonal) {
  model_of(1, {{0.04}, {1}}, {1, 1});
  options.principal = true;
  best_point(-10.0);
  options.serrors = true;
  ASSERT_TRUE(estimates.parlogs(1));
  aipars(-10.0, {{2, 0}, {0, 4}});
  write_estimates();
  ASSERT_TRUE(options.serrors);
  const double eta = estimates.parvec(1);
  EXPECT_NEAR(derivs.hess2(1, 1), 4 * std::exp(4 * eta) * 0.5, 1e-15);
  EXPECT_NEAR(derivs.hess2(2, 2), 4 * 1.0 * 0.25, 1e-14);
  EXPECT_NEAR(derivs.hess2(1, 2), 0.0, 1e-15);
}

// The stored log L must be that of the best point (to 0.01 in single
// precision); a missing, short or foreign file gives up the sampling
// errors with a message, and the summary is written without them.
struct FileCase {
  const char* label;
  double file_logl;  // -1: no file
  int elements;      // element lines written (15 all)
  bool ok;
  const char* message;
};
class AvInfoParmsFile : public CaseTest<ReducedRank, FileCase> {};

TEST_P(AvInfoParmsFile, CheckedBeforeUse) {
  const FileCase& c = GetParam();
  rank1(-100.0);
  if (c.file_logl != -1) {
    aipars(c.file_logl, A5());
    const auto l = lines_of(read_file("AvInfoParms"));
    std::ofstream f("AvInfoParms");
    for (int i = 0; i <= c.elements; ++i) f << l[i] << '\n';
  }
  write_estimates();
  EXPECT_EQ(options.serrors, c.ok);
  const std::string text = read_file(dir() / "SumEstimates.out");
  EXPECT_EQ(text.find("Covariances & correlations with approximate sampling errors") != std::string::npos, c.ok);
  EXPECT_NE(text.find(" end of file "), std::string::npos);
  if (!c.ok) {
    EXPECT_NE(screen_text().find("Approximation of sampling covariances failed"), std::string::npos);
    EXPECT_NE(screen_text().find(c.message), std::string::npos) << screen_text();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AvInfoParmsFile,
    ::testing::Values(FileCase{"same", -100.0, 15, true, ""},
                      FileCase{"within", -100.0099999, 15, true, ""},
                      FileCase{"exactly 0.01 below", -100.01, 15, false, "-> discrepancy in log L too big"},
                      FileCase{"0.02 below", -100.02, 15, false, "-> discrepancy in log L too big"},
                      FileCase{"missing", -1, 0, false, "-> file \"AvInfoParms\" not found"},
                      FileCase{"short", -100.0, 9, false, "holds 9 of the 15 elements"}),
    named_by([](const FileCase& c) { return c.label; }));

// A full-rank AI matrix read back from "AvInfoCovs" is used only at the
// log L of the best point and in its first form.
struct CovsCase {
  const char* label;
  std::string head;  // first line
  bool ok;
  const char* message;
};
class AvInfoCovsFile : public CaseTest<Sampling, CovsCase> {};

TEST_P(AvInfoCovsFile, ReadBackChecked) {
  const CovsCase& c = GetParam();
  model_of(1, {{4}, {1}}, {1, 1});
  best_point(-50.0);
  options.serrors = options.readaipars = true;
  std::ofstream("AvInfoCovs") << c.head << "\n 1 1 4.0\n 1 2 1.0\n 2 2 2.0\n";
  write_estimates();
  EXPECT_EQ(options.serrors, c.ok);
  if (c.ok) {
    // inverse of [4 1; 1 2]
    EXPECT_NEAR(derivs.hess2(1, 1), 2.0 / 7, 1e-15);
    EXPECT_NEAR(derivs.hess2(1, 2), -1.0 / 7, 1e-15);
    EXPECT_NEAR(derivs.hess2(2, 2), 4.0 / 7, 1e-15);
  } else {
    EXPECT_NE(screen_text().find(c.message), std::string::npos) << screen_text();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AvInfoCovsFile,
    ::testing::Values(CovsCase{"at the best point", " -50.0", true, ""},
                      CovsCase{"other log L", " -52.5", false, "-> discrepancy in log L too big"},
                      CovsCase{"second form", "#  Average information matrix: covariances", false,
                               "holds sampling covariances, not the AI matrix"}),
    named_by([](const CovsCase& c) { return c.label; }));

// Each value of "AvInfoCovs" goes to its row and column, whatever the order
// of the lines; an element given twice is no AI matrix.
TEST_F(Sampling, AvInfoCovsElementsPlacedByTheirNumbers) {
  model_of(1, {{4}, {1}}, {1, 1});
  best_point(-50.0);
  options.serrors = options.readaipars = true;
  std::ofstream("AvInfoCovs") << " -50.0\n 2 2 2.0\n 2 1 1.0\n 1 1 4.0\n";
  write_estimates();
  ASSERT_TRUE(options.serrors);
  EXPECT_NEAR(derivs.hess2(1, 1), 2.0 / 7, 1e-15);
  EXPECT_NEAR(derivs.hess2(1, 2), -1.0 / 7, 1e-15);
  EXPECT_NEAR(derivs.hess2(2, 2), 4.0 / 7, 1e-15);
  options.serrors = true;
  std::ofstream("AvInfoCovs") << " -50.0\n 1 1 4.0\n 1 1 1.0\n 2 2 2.0\n";
  write_estimates();
  EXPECT_FALSE(options.serrors);
  EXPECT_NE(screen_text().find("-> file \"AvInfoCovs\": element" + ff(1, 1) + " given twice"), std::string::npos)
      << screen_text();
}

}  // namespace
}  // namespace tvn::test
