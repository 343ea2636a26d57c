// The log determinant of H against the dense H-inverse of the fixture: for
// tau = omega = 1, tau 2, omega 0.9 and the APY form "MISZTAL"; for A22 in
// APY form ("MISZTA2", "MISZTA3", "MISZTA4"), the blended Woodbury form and
// phantom groups, against the H-inverse as the file holds it; log det A^11
// against the dense block; no non-genotyped animal; a damaged A^11.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/geneticgroups.h"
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

// The H-inverse of a run as the file holds it, dense, against the dense
// one of the settings; log det H is minus its log determinant (with phantom
// groups, of the block of the animals: the groups are fixed effects).
TEST_F(HinvTest, LogDetHIsThatOfTheWrittenHInverseInEveryForm) {
  struct Case {
    const char* what;
    Settings s;
    int groups = 0;      // phantom groups, with their variant
    bool caps = false;   // "PHANTOMC": the encapsulated A22-inverse in Delta
  };
  const std::vector<Case> cases = {
      {"MISZTA2", form("MISZTA2", 0.05)},
      {"MISZTA3 tau omega", form("MISZTA3", 0.05, 1, 1.2, 0.7)},
      {"MISZTA4 lambda 0.6", form("MISZTA4", 0.05, 0.6)},
      {"MISZTA4 omega 0.8", form("MISZTA4", 0.05, 1, 1, 0.8)},
      {"WOODBUR epsilon tau omega", form("WOODBUR", 0.05, 1, 1.2, 0.9)},
      {"WOODBUR blended COLLEAU", form("WOODBUR", 0, 0.5, 1.1)},
      {"WOODBUR blended INDIREC", form("WOODBUR", 0, 0.7, 1, 0.9, "INDIREC")},
      {"phantom groups", form("FULLINV", 0.01, 1, 1, 0.9), 2},
      {"phantom groups PHANTOMC", form("FULLINV", 0.01, 0.9, 1, 1, "INDIREC"), 2, true},
  };

  const Dense ai = spd_inverse(tabular_nrm(fixture_pedigree()));
  // the APY forms: all genotyped animals in the core but 17, 20 and its
  // offspring 22 (with few core animals the approximation of A22 of this
  // pedigree gives an H-inverse that is not positive definite)
  std::vector<int32_t> types = fixture_types();
  for (size_t k = 0; k < types.size(); ++k)
    if (types[k] == 2 && k + 1 != 17 && k + 1 != 20 && k + 1 != 22) types[k] = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    hhinverse.need_deth = true;
    prepare(c.s, is_apy_form(c.s.form) ? types : fixture_types());
    if (c.groups > 0) {
      geneticgroups_t& gg = geneticgroups;
      gg.ggphantoms = true;
      gg.nggroups = c.groups;
      gg.ggscale = 1000;
      gg.upg_caps = c.caps;
      gg.addg2qhq = !c.caps;
      gg.gprops_all.clear();
      gg.gprops_all.alloc(c.groups, numbers.nanim);
      std::mt19937 rng(5u);
      for (int32_t k = 1; k <= numbers.nanim; ++k)
        for (int g = 1; g <= c.groups; ++g) gg.gprops_all(g, k) = std::uniform_real_distribution<double>(0, 1)(rng);
    }
    const Dense g0 = raw_g(), a = a22();
    try {
      h22_arithm();
      hhinverse.nanim11r = 3;
      choose("BIN");
      write_hinv();
    } catch (const tavrin_exit&) {
      ADD_FAILURE() << screen_text();
      continue;
    }
    double detl = 0;
    const Dense file = read_back(25 + c.groups, detl);
    const Dense h = Dense::of(25, 25, [&](int i, int j) { return file(i, j); });
    EXPECT_NEAR(hhinverse.deth, -logdet(h), 1e-9 * std::abs(logdet(h)) + 1e-9);
    EXPECT_EQ(detl, -hhinverse.deth);
    if (c.groups > 0) continue;
    // the dense H-inverse of the settings: between two non-core animals
    // "MISZTA2" leaves out the elements of A-inverse
    Dense want = ainv_plus(want_delta(c.s, g0, a));
    if (c.s.form == "MISZTA2")
      for (int i = 1; i <= 25; ++i)
        for (int j = 1; j <= 25; ++j)
          if (i != j && singlestep.itvec(i) == 2 && singlestep.itvec(j) == 2) want(i, j) -= ai(i, j);
    EXPECT_NEAR(hhinverse.deth, -logdet(want), 1e-9 * std::abs(logdet(want)) + 1e-9);
  }
}

// The log determinant from the written block and the file are the same on
// any thread count.
TEST_F(HinvTest, TheLogDetFromTheWrittenBlockHasTheSameBitsOnAnyThreadCount) {
  const int old = omp_get_max_threads();
  std::vector<int32_t> types = fixture_types();
  for (size_t k = 0; k < types.size(); ++k)
    if (types[k] == 2 && k + 1 != 17 && k + 1 != 20 && k + 1 != 22) types[k] = 3;
  for (const Settings& s : {form("MISZTA3", 0.05, 1, 1.2, 0.7), form("WOODBUR", 0, 0.6, 1, 0.8, "INDIREC")}) {
    SCOPED_TRACE(s.form);
    double first = 0;
    std::string file;
    for (const int nt : {1, 3, 2}) {
      omp_set_num_threads(nt);
      restart();
      hhinverse.need_deth = true;
      prepare(s, is_apy_form(s.form) ? types : fixture_types());
      h22_arithm();
      hhinverse.nanim11r = 3;
      choose("BIN");
      write_hinv();
      if (file.empty()) {
        first = hhinverse.deth;
        file = read_file("animal.BIN");
      } else {
        EXPECT_EQ(hhinverse.deth, first) << nt << " threads";
        EXPECT_EQ(read_file("animal.BIN"), file) << nt << " threads";
      }
    }
  }
  omp_set_num_threads(old);
}

// Four core animals of eleven: A22 in APY form gives here an H-inverse
// with a negative eigenvalue, which has no log determinant.
TEST_F(HinvTest, AnHInverseThatIsNotPositiveDefiniteHasNoLogDetAndStops) {
  const Settings s = form("MISZTA4", 0.05);
  hhinverse.need_deth = true;
  prepare(s);
  const Dense want = ainv_plus(want_delta(s, raw_g(), a22()));
  Dense l = want;
  double ld = 0;
  ASSERT_FALSE(factorise(l, ld));
  h22_arithm();
  choose("BIN");
  EXPECT_STOP(write_hinv(), "Log determinant of H: the H-inverse is not positive definite");
  EXPECT_FALSE(std::filesystem::exists("animal.BIN"));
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
