// The log determinant of H against the dense H-inverse of the fixture: for
// tau = omega = 1, tau 2, omega 0.9 and the APY form "MISZTAL"; log det A^11
// against the dense block; no non-genotyped animal; a damaged A^11.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/nnrminverse.h"
#include "genomic/hinv_fixture.h"

namespace tvn::test {
namespace {

// The block of the non-genotyped animals of the dense A-inverse.
Dense a11_block() {
  const Dense ai = spd_inverse(tabular_nrm(fixture_pedigree()));
  std::vector<int> ng;
  for (int k = 1; k <= ai.rows(); ++k)
    if (singlestep.itvec(k) == 1) ng.push_back(k);
  const int n = static_cast<int>(ng.size());
  return Dense::of(n, n, [&](int i, int j) { return ai(ng[static_cast<size_t>(i - 1)], ng[static_cast<size_t>(j - 1)]); });
}

TEST_F(HinvTest, LogDetHIsMinusLogDetOfTheDenseHInverse) {
  struct Case {
    const char* what;
    Settings s;
  };
  const std::vector<Case> cases = {
      {"tau = omega = 1", Settings{}},
      {"tau 2", with([](Settings& s) { s.tau = 2; })},
      {"omega 0.9", with([](Settings& s) { s.omega = 0.9; })},
      {"INDIREC tau 1.3 omega 0.8 lambda 0.7", with([](Settings& s) {
         s.how_a22 = "INDIREC";
         s.tau = 1.3;
         s.omega = 0.8;
         s.lam = 0.7;
       })},
      {"MISZTAL", with([](Settings& s) {
         s.form = "MISZTAL";
         s.eps = 0.05;
       })},
      {"MISZTAL tau omega", with([](Settings& s) {
         s.form = "MISZTAL";
         s.eps = 0.05;
         s.tau = 1.4;
         s.omega = 0.9;
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    hhinverse.need_deth = true;
    prepare(c.s);
    const Dense g0 = raw_g(), a = a22();
    h22_arithm();
    const Dense h = ainv_plus(want_delta(c.s, g0, a));
    // the order of A^11 does not come from an earlier count of relatives
    hhinverse.nanim11r = 3;
    choose("BIN");
    write_hinv();
    EXPECT_NEAR(hhinverse.deth, -logdet(h), 1e-9 * std::abs(logdet(h)) + 1e-9);
    EXPECT_NEAR(hhinverse.deta11, logdet(a11_block()), 1e-9);
    double detl = 0;
    read_back(25, detl);
    // the header holds the log determinant of the inverse, as the readers take it
    EXPECT_EQ(detl, -hhinverse.deth);
  }
}

TEST_F(HinvTest, EveryAnimalGenotypedGivesLogDetGWithoutAFactorisation) {
  hhinverse.need_deth = true;
  prepare(Settings{}, std::vector<int32_t>(25, 2));
  h22_arithm();
  choose("BIN");
  write_hinv();
  EXPECT_EQ(hhinverse.deta11, 0.0);
  EXPECT_EQ(hhinverse.deth, hhinverse.detg22);
  EXPECT_EQ(screen_text().find("No. of NNZ in submatrix A^11"), std::string::npos);
}

TEST_F(HinvTest, ANotPositiveDefiniteA11StopsTheRun) {
  Settings s;
  s.incore = true;
  hhinverse.need_deth = true;
  prepare(s);
  h22_arithm();
  // animal 2 is not genotyped
  nnrminverse_t& nr = nnrminverse;
  for (int32_t p = nr.cor_ifirst(2, 1); p < nr.cor_ifirst(3, 1); ++p)
    if (nr.cor_ivcol(p, 1) == 2) nr.cor_zhz(p, 1) = -1.0;
  choose("BIN");
  EXPECT_STOP(write_hinv(), "is not positive definite");
  EXPECT_EQ(screen_text().find("log det(H) successfully calculated"), std::string::npos);
}

}  // namespace
}  // namespace tvn::test
