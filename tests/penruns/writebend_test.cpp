// The results of one tuning factor from given estimates: the copy of the
// best point and its name, the canonical eigenvalues of the estimates, the
// matrix blocks with their correlations and line wrapping.
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "bend_fixture.h"
#include "covariance/param_fixture.h"

namespace tvn::test {
namespace {

class WriteBend : public ParamFixture {
 protected:
  // estimates: residual and one random effect (upper triangles), the best
  // point at them
  void estimates_of(int32_t q, const std::vector<double>& r, const std::vector<double>& g, bool original = false) {
    setup(q, {r, g}, {q, q});
    options.emalgorithm = original;  // "Original": zero variances allowed
    covs2parvec(true);
    for (int32_t p = 1; p <= estimates.nparm; ++p) estimates.parbest(p) = estimates.parvec(p);
    model.krandom(0) = "residual";
    model.krandom(1) = "animal";
    penalties.penchoice = "COVARM";
    penalties.penscale = 0.5;
  }
  std::vector<std::string> estimates_lines() const { return lines_of(read_file("PenEstimates.dat")); }
  // the lines after the heading that begins with `head`
  std::vector<std::string> after(const std::string& head, size_t n) const {
    const std::vector<std::string> l = estimates_lines();
    for (size_t i = 0; i < l.size(); ++i)
      if (l[i].rfind(head, 0) == 0) return std::vector<std::string>(l.begin() + i + 1, l.begin() + std::min(l.size(), i + 1 + n));
    return {};
  }
};

TEST_F(WriteBend, CopyOfTheBestPointBelowFactorThousand) {
  struct Case {
    double tf;
    const char* copy;  // empty: none
  };
  const Case cases[] = {{5, "BestPoint.tau=5.000"}, {999.5, "BestPoint.tau=999.500"}, {1000, ""}, {2500, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tf);
    restart();
    for (const auto& f : std::filesystem::directory_iterator(".")) std::filesystem::remove(f.path());
    estimates_of(1, {70}, {30});
    write_bend(1, c.tf, -100.25, -99.5);
    int copies = 0;
    for (const auto& f : std::filesystem::directory_iterator("."))
      copies += f.path().filename().string().rfind("BestPoint.tau=", 0) == 0;
    EXPECT_EQ(copies, *c.copy ? 1 : 0);
    if (!*c.copy) continue;
    // tf, penalised and unpenalised log L, then the matrices, exactly
    const std::vector<double> v = numbers_of(read_file(c.copy));
    ASSERT_EQ(v.size(), 5u);
    EXPECT_EQ(v[0], c.tf);
    EXPECT_EQ(v[1], -100.25);
    EXPECT_EQ(v[2], -99.5);
    EXPECT_EQ(v[3], 70.0);
    EXPECT_EQ(v[4], 30.0);
  }
}

TEST_F(WriteBend, CanonicalEigenvaluesOfTheEstimatesListedLargestFirst) {
  // G = diag(1, 3), R = diag(3, 1): eigenvalues of G relative to G + R
  estimates_of(2, {3, 0, 1}, {1, 0, 3});
  penalties.penchoice = "CANEIG";
  penalties.pen_form = "ORIGINAL";
  write_bend(2, 5, -10, -9);
  const std::vector<std::string> ev = after("Estimates of canonical eigenvalues ", 1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0], "  0.750000  0.250000");
  EXPECT_EQ(lines_of(read_file("PenCanEigvalues.dat"))[0],
            "  2    5.000         -10.000          -9.000  0.7500  0.2500");
  EXPECT_NE(screen_text().find("  0.750000  0.250000"), std::string::npos);
  EXPECT_NE(read_file("PenEstimates.dat").find("Tuning factor     =         5.0000000000        0.5000000000    ORIGINAL"),
            std::string::npos);
}

// A random effect and a residual of different orders have no canonical
// eigenvalues: none listed, no placeholder a range could be taken from.
TEST_F(WriteBend, MatricesOfTwoOrdersHaveNoCanonicalEigenvalues) {
  setup(2, {{3, 0.5, 1}, {2}}, {2, 1});
  covs2parvec(true);
  for (int32_t p = 1; p <= estimates.nparm; ++p) estimates.parbest(p) = estimates.parvec(p);
  model.krandom(0) = "residual";
  model.krandom(1) = "animal";
  EXPECT_TRUE(estimate_caneigs(false).empty());
  penalties.penchoice = "CANEIG";
  penalties.pen_form = "ORIGINAL";
  write_bend(1, 5, -10, -9);
  EXPECT_EQ(lines_of(read_file("PenCanEigvalues.dat"))[0], "  1    5.000         -10.000          -9.000");
  EXPECT_EQ(read_file("PenEstimates.dat").find("-1.0"), std::string::npos);
}

TEST_F(WriteBend, ZeroVarianceGivesCorrelationZero) {
  estimates_of(2, {4, 1, 9}, {4, 0, 0}, true);
  write_bend(1, 5, -10, -9);
  const std::vector<std::string> g = after("Estimates for RE  1   \"animal\"", 2);
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0], "   1     4.0000       0.0000    ");
  EXPECT_EQ(g[1], "   2     0.0000       0.0000    ");
  const std::vector<std::string> r = after("Estimates of residual covariances & correlations ", 2);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], "   1     4.0000      0.16667    ");
  EXPECT_EQ(r[1], "   2     1.0000       9.0000    ");
}

TEST_F(WriteBend, SevenTraitsWrapSixAndOne) {
  std::vector<double> u;
  for (int i = 1; i <= 7; ++i)
    for (int j = i; j <= 7; ++j) u.push_back(i == j ? 2.0 : 0.5);
  estimates_of(7, u, u);
  write_bend(1, 5, -10, -9);
  const std::vector<std::string> r = after("Estimates of residual covariances & correlations ", 14);
  ASSERT_EQ(r.size(), 14u);
  EXPECT_EQ(r[0], "   1     2.0000      0.25000      0.25000      0.25000      0.25000      0.25000    ");
  EXPECT_EQ(r[1], "        0.25000    ");
  EXPECT_EQ(r[13], "         2.0000    ");
  EXPECT_EQ(r[12].substr(0, 4), "   7");
  // one record per matrix in "PenBestPoints.dat", every value kept
  const std::vector<std::string> b = lines_of(read_file("PenBestPoints.dat"));
  ASSERT_EQ(b.size(), 3u);
  for (size_t l : {1, 2}) {
    const std::vector<double> v = numbers_of(b[l]);
    ASSERT_EQ(v.size(), u.size());
    for (size_t i = 0; i < u.size(); ++i) EXPECT_NEAR(v[i], u[i], 1e-14);
  }
  // wider output: eight to a line
  restart();
  std::filesystem::remove("PenEstimates.dat");
  estimates_of(7, u, u);
  options.wide_output = true;
  write_bend(1, 5, -10, -9);
  EXPECT_EQ(after("Estimates of residual covariances & correlations ", 1)[0].size(), 6u + 7 * 13);
}

}  // namespace
}  // namespace tvn::test
