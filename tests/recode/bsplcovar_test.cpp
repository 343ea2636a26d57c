// Covariance structures of penalised-spline coefficients: the matrices of
// the options against D'D and the inverse of the triangular kernel, the
// file layout and names, and the set-up that writes them.
#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "recode/covbases.h"
#include "bases_fixture.h"
#include "support/dense.h"

namespace tvn {
namespace {

using test::BasesTest;
using Elements = std::map<std::pair<int32_t, int32_t>, double>;

class Bsplcovar : public BasesTest {
 protected:
  void name_spline(int32_t s, const char* opt) {
    ssplines.bsplcov.alloc(std::max<int32_t>(s, 12));
    ssplines.bsplcov.fill("XXX");
    ssplines.bsplcov(s) = opt;
  }
  // The file of spline s: log determinant and elements, checking the order
  // of the element records (rows, then ascending columns, i <= j).
  Elements read_back(int32_t s, double& logdet) {
    RecReader r;
    open_semip88(r, s, logdet);
    Elements e;
    int32_t li = 0, lj = 0;
    while (r.next()) {
      const int32_t i = r.get<int32_t>(), j = r.get<int32_t>();
      const double v = r.get<double>();
      EXPECT_EQ(r.left(), 0u);
      EXPECT_LE(i, j);
      EXPECT_TRUE(i > li || (i == li && j > lj)) << i << "," << j;
      li = i;
      lj = j;
      e[{i, j}] = v;
    }
    return e;
  }
};

// k-th differences D ((n-k) x n) multiplied out: the reference D'D.
test::Dense dtd(int n, int k) {
  test::Dense D(n - k, n);
  for (int r = 1; r <= n - k; ++r) {
    D(r, r) = 1;  // start from the identity row
    for (int p = 0; p < k; ++p)  // difference it k times: row r of D_k
      for (int c = n; c >= 2; --c) D(r, c) -= D(r, c - 1);
  }
  return transpose(D) * D;
}

// "DD1" and "DD2" hold D'D of the first and second differences for n = 3, 4, 5
// (the centre of "DD2" with n = 3 is 4), with log determinant 0.
TEST_F(Bsplcovar, DifferencePenaltiesAreDTransposeD) {
  for (const char* opt : {"DD1", "DD2"}) {
    const int k = opt[2] - '0';
    for (int n : {3, 4, 5}) {
      name_spline(1, opt);
      bspline_covstruc(opt, 1, n);
      double logdet = -1;
      const Elements e = read_back(1, logdet);
      EXPECT_EQ(logdet, 0.0);
      const auto A = dtd(n, k);
      for (int i = 1; i <= n; ++i)
        for (int j = i; j <= n; ++j) {
          const double want = A(i, j);
          const auto it = e.find({i, j});
          EXPECT_EQ(it == e.end() ? 0.0 : it->second, want) << opt << " n=" << n << " (" << i << "," << j << ")";
          if (want == 0.0) {
            EXPECT_TRUE(it == e.end()) << "zero element written";
          }
        }
    }
  }
  // hand-worked: n = 3 rows (1 -2 1), (-2 4 -2), (1 -2 1); n = 4 as in the D'D of two rows
  name_spline(1, "DD2");
  bspline_covstruc("DD2", 1, 3);
  double ld = 0;
  Elements e = read_back(1, ld);
  EXPECT_EQ(e, (Elements{{{1, 1}, 1}, {{1, 2}, -2}, {{1, 3}, 1}, {{2, 2}, 4}, {{2, 3}, -2}, {{3, 3}, 1}}));
  bspline_covstruc("DD2", 1, 4);
  e = read_back(1, ld);
  EXPECT_EQ(e, (Elements{{{1, 1}, 1}, {{1, 2}, -2}, {{1, 3}, 1}, {{2, 2}, 5}, {{2, 3}, -4}, {{2, 4}, 1},
                         {{3, 3}, 5}, {{3, 4}, -2}, {{4, 4}, 1}}));
  name_spline(1, "DD1");
  bspline_covstruc("DD1", 1, 2);
  e = read_back(1, ld);
  EXPECT_EQ(e, (Elements{{{1, 1}, 1}, {{1, 2}, -1}, {{2, 2}, 1}}));
}

// "CAN" with n = 2: the inverse of ((1, 0.5), (0.5, 1)) and log(0.75); for
// n = 4 the stored matrix times K is the identity.
TEST_F(Bsplcovar, CanonicalKernelInverse) {
  name_spline(7, "CAN");
  EXPECT_EQ(bsplcovar_name(7), "bsplcovarCAN07.bin");
  bspline_covstruc("CAN", 7, 2);
  double logdet = 0;
  Elements e = read_back(7, logdet);
  EXPECT_NEAR(logdet, std::log(0.75), 1e-14);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_NEAR((e[{1, 1}]), 4.0 / 3, 1e-14);
  EXPECT_NEAR((e[{1, 2}]), -2.0 / 3, 1e-14);
  EXPECT_NEAR((e[{2, 2}]), 4.0 / 3, 1e-14);

  const int n = 4;
  bspline_covstruc("CAN", 7, n);
  e = read_back(7, logdet);
  auto kinv = [&](int i, int j) {
    const auto it = e.find({std::min(i, j), std::max(i, j)});
    return it == e.end() ? 0.0 : it->second;
  };
  const test::Dense K = test::Dense::of(n, n, [n](int i, int j) { return 1.0 - std::abs(i - j) / double(n); });
  EXPECT_TRUE(test::is_inverse(K, test::Dense::of(n, n, kinv)));
  EXPECT_NEAR(logdet, test::logdet(K), 1e-12);
}

// Names, the option without a matrix, and the orders too small for a penalty.
TEST_F(Bsplcovar, NamesEmptyMatrixAndStops) {
  name_spline(12, "DD2");
  EXPECT_EQ(bsplcovar_name(12), "bsplcovarDD212.bin");
  EXPECT_EQ(bsplcovar_name(3), "bsplcovarXXX03.bin");
  bspline_covstruc("XXX", 3, 4);
  double logdet = -1;
  EXPECT_TRUE(read_back(3, logdet).empty());
  EXPECT_EQ(logdet, 0.0);
  EXPECT_STOP(bspline_covstruc("DD2", 12, 2), "Need at least 3 knots to fit DD2");
  clear_screen();
  name_spline(1, "DD1");
  EXPECT_STOP(bspline_covstruc("DD1", 1, 1), "Need at least 2 knots to fit DD1");
}

// A penalised spline: the set-up writes the file of its option, of order
// functions less one (its regression starts at order 1), and links the
// random effect of the same name to the spline.
TEST_F(Bsplcovar, PenalisedSplineSetUp) {
  prepare(test::uni_par(" COV x(4,PSPL) DD2\n"), "3.0 1 1\n4.0 1 2\n5.0 2 3\n3.5 2 4\n4.5 1 5\n6.0 2 6\n");
  ASSERT_TRUE(options.semipar);
  // the random effects as the model map leaves them for a spline "x"
  numbers.krand = 2;
  model.krandom.alloc_b(Bounds{0, 2});
  model.krandom(1) = "animal";
  model.krandom(2) = "x";
  model.semiprnd.alloc(2);
  model.semiprnd(2) = true;
  model.semipno.alloc(2);
  model.semipno.fill(9);
  setup_bsplines();
  EXPECT_EQ(ssplines.bsplcov(1), "DD2");
  EXPECT_EQ(model.semipno(1), 0);
  EXPECT_EQ(model.semipno(2), 1);
  double logdet = -1;
  const Elements e = read_back(1, logdet);
  EXPECT_EQ(e.rbegin()->first, std::make_pair(4, 4));  // order 5 - 1
  EXPECT_EQ((e.at({2, 2})), 5.0);
}

}  // namespace
}  // namespace tvn
