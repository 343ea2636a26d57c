// The block of one covariance matrix: layouts of small, diagonal and wide
// matrices, an error of a correlation beyond 1, and a component without
// sampling variance.
#include "estsum_fixture.h"
#include "support/cases.h"

namespace tvn::test {
namespace {

using Block = EstSum;

std::string name14(int c) { return padto("COMP " + std::to_string(c), 14); }

TEST_F(Block, OneByOneWithoutAndWithRatios) {
  block_records(1);
  const std::string cov = "   1     4.0000    ";
  EXPECT_EQ(block(1, 1, {4}, {5}, false),
            (std::vector<std::string>{" Covariance matrix", cov,
                                      " Covariances & correlations with approximate sampling errors",
                                      "   1  " + name14(1) + "    4.00000       0.100000    "}));
  // the ratio's error: (P^2 V(c) + S^2 V(p))^(1/2) / P^2 = 0.57^(1/2) / 25
  EXPECT_EQ(block(1, 1, {4}, {5}, true),
            (std::vector<std::string>{" Covariance matrix", cov, " Matrix of correlations and variance ratios",
                                      "   1      0.8000",
                                      " Covariances & correlations with approximate sampling errors",
                                      "   1  " + name14(1) + "    4.00000       0.100000       vrat     0.800   0.030"}));
}

TEST_F(Block, DiagonalMatrix) {
  block_records(2, true);
  EXPECT_EQ(block(1, 2, {1, 0, 0, 2}, {5, 0, 0, 5}, false),
            (std::vector<std::string>{" Variance components", "   1     1.0000    ", "   2     2.0000    ",
                                      " Covariances & correlations with approximate sampling errors",
                                      "   1  " + name14(1) + "    1.00000       0.100000    ",
                                      "   2  " + name14(2) + "    2.00000       0.141421    "}));
}

// A row of 13 values: 6, 8 or 12 to a line, continued from column 7.
struct WideCase {
  bool wide, wider;
  int per_line;
};
class WideRows : public CaseTest<EstSum, WideCase> {};

TEST_P(WideRows, RowsContinueFromColumnSeven) {
  options.wide_output = GetParam().wide;
  options.wider = GetParam().wider;
  const int n = 13, per = GetParam().per_line;
  block_records(n);
  options.serrors = false;
  std::vector<double> S(static_cast<size_t>(n) * n, 0.0);
  for (int i = 0; i < n; ++i) S[static_cast<size_t>(i) * (n + 1)] = 1.0;
  const auto l = block(1, n, S, S, false);
  const auto row = std::find_if(l.begin(), l.end(), [](const std::string& s) { return s.starts_with("  13  "); });
  ASSERT_NE(row, l.end());
  const std::string zero = "   0.0000    ";
  std::string first = "  13  ";
  for (int j = 0; j < per; ++j) first += zero;
  EXPECT_EQ(*row, first);
  std::string rest = "      ";
  for (int j = per + 1; j <= n; ++j) {
    rest += j == n ? "   1.0000    " : zero;
    if ((j - per) % per == 0 || j == n) {
      EXPECT_EQ(*(row + 1 + (j - per - 1) / per), rest) << j;
      rest = "      ";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, WideRows,
                         ::testing::Values(WideCase{false, false, 6}, WideCase{true, false, 8},
                                           WideCase{true, true, 12}),
                         named_by([](const WideCase& c) { return std::to_string(c.per_line) + " to a line"; }));

// An error of a correlation of 1 or more is shown as "failed"; a component
// of value 0 without sampling variance has no line, but its line for the
// caller holds value and error 0.
TEST_F(Block, FailedErrorAndEmptyComponent) {
  block_records(2);
  // a = b = 1, w = 0.5: Var(r) = (0.25 (V(a) + V(b)) + 4 V(w)) / 4 = 1.69
  derivs.hess2(2, 2) = 1.6875;
  auto l = block(1, 2, {1, 0.5, 0.5, 1}, {1, 0, 0, 1}, false);
  EXPECT_EQ(line_with(l, "2  COMP 2"), "   2  " + name14(2) + "   0.500000        1.29904       corr     0.500  failed");
  derivs.hess2(2, 2) = 0;
  l = block(1, 2, {1, 0, 0, 1}, {1, 0, 0, 1}, false);
  EXPECT_EQ(line_with(l, "2  COMP 2"), "");
  EXPECT_EQ(covlines(2), "   2  " + name14(2) + "    0.00000        0.00000    ");
  EXPECT_FALSE(line_with(l, "3  COMP 3").empty());
}

}  // namespace
}  // namespace tvn::test
