// The average-information matrix from working variables against the dense
// AI, -1/2 y'P V_i P V_j P y, of the same model at the same point.
#include <cmath>
#include <vector>

#include "avinf_fixture.h"
#include "common/derivs.h"
#include "common/zrematrx.h"

namespace tvn::test {
namespace {

// five generations of a small pedigree: animals 1, 2, 7 founders
const std::vector<int> sire = {0, 0, 1, 1, 3, 3, 0, 5};
const std::vector<int> dam = {0, 0, 2, 0, 4, 2, 0, 7};

std::vector<AiRec> two_trait_records() {
  std::vector<AiRec> r;
  const double y1[] = {10.2, 11.5, 9.8, 12.1, 10.9, 11.7, 9.4, 10.0};
  const double y2[] = {5.1, 4.3, 6.2, 5.5, 4.9, 5.8, 6.4, 4.1};
  for (int a = 1; a <= 8; ++a) {
    const int herd = a % 2 + 1;
    if (a != 4) r.push_back({a, 1, herd, y1[a - 1]});
    if (a % 3 != 0) r.push_back({a, 2, herd, y2[a - 1]});
  }
  return r;
}

const dmat R2 = {{2.0, 0.4}, {0.4, 1.5}};
const dmat G2 = {{1.2, 0.3}, {0.3, 0.8}};

TEST_F(AvInfoTest, MultivariateEqualsTheDenseAi) {
  for (const bool superai : {false, true}) {
    SCOPED_TRACE(superai ? "relationship products" : "default");
    restart();
    options.superai = superai;
    setup_model(2, 2, sire, dam, two_trait_records(), R2, G2);
    factorise();
    int32_t n = 0;
    average_info(n);
    expect_dense_ai();
    EXPECT_FALSE(derivs.dypy2.allocated());
    EXPECT_FALSE(zrematrx.zre.allocated());
  }
}

TEST_F(AvInfoTest, SingleTraitEqualsTheDenseAi) {
  std::vector<AiRec> r;
  for (const auto& x : two_trait_records())
    if (x.trait == 1) r.push_back(x);
  setup_model(1, 2, sire, dam, r, {{2.0}}, {{1.1}});
  factorise();
  int32_t n = 0;
  average_info(n);
  expect_dense_ai();
}

}  // namespace
}  // namespace tvn::test

namespace tvn::test {
namespace {

// Direct and maternal effects of one trait (records of dams' offspring),
// the two effects' levels overlapping: both routes against the dense AI.
TEST_F(AvInfoTest, DirectMaternalEqualsTheDenseAi) {
  for (const bool superai : {false, true}) {
    SCOPED_TRACE(superai ? "relationship products" : "default");
    restart();
    options.superai = superai;
    std::vector<AiRec> r;
    for (const auto& x : two_trait_records())
      if (x.trait == 1) r.push_back({x.animal, 1, x.herd, x.y, dam[static_cast<size_t>(x.animal - 1)]});
    setup_model(1, 2, sire, dam, r, {{2.0}}, {{1.2, -0.3}, {-0.3, 0.7}}, true);
    factorise();
    int32_t n = 0;
    average_info(n);
    expect_dense_ai();
  }
}

}  // namespace
}  // namespace tvn::test

namespace tvn::test {
namespace {

// The animal's random regression on two basis functions of a control
// variable with three levels, up to three records per animal at different
// levels: both routes against the dense AI.
TEST_F(AvInfoTest, RandomRegressionEqualsTheDenseAi) {
  const dmat phi = {{1.0, -1.0}, {1.0, 0.0}, {1.0, 1.0}};
  std::vector<AiRec> r;
  const double y[] = {10.2, 11.5, 9.8, 12.1, 10.9, 11.7, 9.4, 10.0, 11.1, 10.4, 9.9, 12.6, 10.3, 11.8};
  int i = 0;
  for (int a = 1; a <= 8; ++a)
    for (int v = 1; v <= 3; ++v)
      if ((a + v) % 3 != 0 && i < 14) {
        r.push_back({a, 1, a % 2 + 1, y[i], 0, v});
        ++i;
      }
  for (const bool superai : {false, true}) {
    SCOPED_TRACE(superai ? "relationship products" : "default");
    restart();
    options.superai = superai;
    setup_rreg(2, sire, dam, r, phi, 1.5, {{1.3, 0.2}, {0.2, 0.4}});
    factorise();
    int32_t n = 0;
    average_info(n);
    expect_dense_ai();
  }
}

}  // namespace
}  // namespace tvn::test
