// The recoding pass with covariables on the bases set up before it: the
// B-spline rows, the rows of a user-defined function and a nested
// polynomial centred within its level, decoded from the recoded file.
#include <string>
#include <vector>

#include "recode_fixture.h"

namespace tvn {
namespace {

using test::RecodeTest;

// x: linear spline with three functions over 1..11 (knots -4, 1, 6, 11,
// 16), the first function dropped (orders 1 and 2): rows at 1, 6, 11 are
// (0, 0), (1, 0), (0, 1). w: user function of two basis functions. z:
// nested within herd, centred on the herd means 3 and 6. Read back as a
// later pass reads the recoded data.
TEST_F(RecodeTest, SplineUserAndNestedCovariablesRecoded) {
  const std::string par =
      "ANALYSIS UNI\nDATA data.dat\n y\n herd 5\n x\n w\n z\nEND\n"
      "MODEL\n FIX herd\n COV x(2,BSPL)\n COV w(2,USR)\n COV herd*z(1)\n TR y\nEND\n"
      "VAR residual 1\n 1.0\n";
  prepare(par,
          "1.0 1 1 1 2\n"
          "2.0 1 6 2 4\n"
          "3.0 2 11 1 5\n"
          "4.0 2 6 2 7\n");
  test::write_file(dir() / "w_USR2.baf", "0.1 0.2\n0.3 0.4\n");
  std::vector<test::Block> blocks;
  try {
    number_and_recode();
    blocks = read_pass();
  } catch (const tavrin_exit&) {
    FAIL() << screen_text();
  }
  ASSERT_EQ(blocks.size(), 4u);
  const std::vector<std::vector<double>> xcov = {{0, 0, 0.1, 0.2, -1},
                                                 {1, 0, 0.3, 0.4, 1},
                                                 {0, 1, 0.1, 0.2, -1},
                                                 {1, 0, 0.3, 0.4, 1}};
  const std::vector<std::vector<int32_t>> icov = {{1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}, {1, 2, 3, 4, 6}, {1, 2, 3, 4, 6}};
  for (size_t s = 0; s < 4; ++s) {
    ASSERT_EQ(blocks[s].xcov.size(), 5u);
    for (size_t k = 0; k < 5; ++k) EXPECT_NEAR(blocks[s].xcov[k], xcov[s][k], 1e-12) << s << "," << k;
    EXPECT_EQ(blocks[s].icov, icov[s]) << s;
  }
}

}  // namespace
}  // namespace tvn
