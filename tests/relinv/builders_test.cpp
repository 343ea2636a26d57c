// Inbreeding and the inverse builders, checked against known answers and
// against tabular relationship matrices (A times A-inverse is I).
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/linked_list.h"
#include "relinv_fixture.h"
#include "support/cases.h"

namespace tvn::test {
namespace {

enum class Algo { tier, meuwissen, quaas };

void select(Algo a) {
  options.meuwissen = a == Algo::meuwissen;
  options.quaasnrm = a == Algo::quaas;
}

const char* name(Algo a) { return a == Algo::tier ? "Tier" : a == Algo::meuwissen ? "ML" : "Quaas"; }

class BuildTest : public TvnTest {};

using EveryAlgorithm = CaseTest<BuildTest, Algo>;
const Algo kAlgorithms[] = {Algo::tier, Algo::meuwissen, Algo::quaas};

TEST_P(EveryAlgorithm, SixAnimals) {
  const double w[7] = {0, 1, 1, 2, 4.0 / 3, 2, 32.0 / 15};  // 1/d
  Dense want(6);
  const double diag[7] = {0, 11.0 / 6, 61.0 / 30, 2.5, 11.0 / 6, 38.0 / 15, 32.0 / 15};
  for (int i = 1; i <= 6; ++i) want(i, i) = diag[i];
  auto off = [&](int i, int j, double v) { want(i, j) = want(j, i) = v; };
  off(2, 1, 0.5);           // 3's parents
  off(3, 1, -1);            // 3 - sire, -w3/2
  off(3, 2, -1);            // 3 - dam
  off(4, 1, -2.0 / 3);      // 4 - sire, -w4/2
  off(4, 3, 0.5);           // 5's parents, w5/4
  off(5, 3, -1);            // 5 - dam
  off(5, 4, -1);            // 5 - sire
  off(5, 2, 8.0 / 15);      // 6's parents, w6/4
  off(6, 2, -16.0 / 15);    // 6 - dam, -w6/2
  off(6, 5, -16.0 / 15);    // 6 - sire
  load_pedigree(six_animals());
  select(GetParam());
  const Dense got = build_incore();
  for (int i = 1; i <= 6; ++i)
    for (int j = 1; j <= 6; ++j) EXPECT_NEAR(got(i, j), want(i, j), 1e-13) << i << "," << j;
  EXPECT_EQ(geninverse.nnginv(1), 16);
  EXPECT_NEAR(geninverse.detginv(1), std::log(45.0 / 512.0), 1e-13);
  for (int i = 1; i <= 6; ++i) EXPECT_NEAR(nnrminverse.cor_nrmdia(i, 1), w[i], 1e-13);
  for (int i = 1; i <= 6; ++i)
    EXPECT_NEAR(nnrminverse.inbreed(i, 1), i >= 5 ? 0.125 : 0.0, 1e-14) << i;
}

INSTANTIATE_TEST_SUITE_P(Build, EveryAlgorithm, ::testing::ValuesIn(kAlgorithms),
                         named_by([](Algo a) { return std::string(name(a)); }));

TEST_F(BuildTest, GeneratedPedigreesAllAlgorithmsInvertTheTabularMatrix) {
  const Pedigree ped = generated_pedigree(300, 11);
  const Dense a = tabular_nrm(ped);
  int inbred = 0;
  for (int i = 1; i <= 300; ++i) inbred += a(i, i) > 1.0 + 1e-12;
  ASSERT_GT(inbred, 60);  // the pedigree is inbred, deeply enough to matter
  std::vector<std::vector<double>> f;
  for (Algo al : {Algo::tier, Algo::meuwissen, Algo::quaas}) {
    SCOPED_TRACE(name(al));
    restart();  // the algorithms' inbreeding coefficients are compared below
    load_pedigree(ped);
    select(al);
    const Dense ainv = build_incore();
    EXPECT_TRUE(is_inverse(a, ainv));
    std::vector<double> fi(301);
    for (int i = 1; i <= 300; ++i) {
      fi[i] = nnrminverse.inbreed(i, 1);
      EXPECT_NEAR(fi[i], a(i, i) - 1.0, 1e-12) << i;
    }
    f.push_back(fi);
    // log determinant: the sum of the logarithms of the sampling variances
    double det = 0;
    for (int i = 1; i <= 300; ++i) det -= std::log(nnrminverse.cor_nrmdia(i, 1));
    EXPECT_NEAR(geninverse.detginv(1), det, 1e-9);
  }
  for (int i = 1; i <= 300; ++i) {
    EXPECT_NEAR(f[0][i], f[1][i], 1e-13);
    EXPECT_NEAR(f[0][i], f[2][i], 1e-13);
  }
}

TEST_F(BuildTest, ResultsDoNotDependOnTheThreadCount) {
  const Pedigree ped = generated_pedigree(400, 5);
  std::vector<Dense> got;
  const int before = omp_get_max_threads();
  for (int t : {1, 3, 8}) {
    omp_set_num_threads(t);
    restart();  // the runs are compared below
    load_pedigree(ped);
    got.push_back(build_incore());
  }
  omp_set_num_threads(before);
  for (size_t k = 1; k < got.size(); ++k) EXPECT_TRUE(got[k] == got[0]) << "bitwise, run " << k;
}

TEST_F(BuildTest, SexLinkedInverseAndInbreeding) {
  const Pedigree ped = generated_pedigree(300, 23);
  const Dense s = tabular_xlink(ped);
  load_pedigree(ped, "SEX");
  const Dense sinv = build_incore();
  EXPECT_TRUE(is_inverse(s, sinv));
  int inbred = 0;
  for (int i = 1; i <= 300; ++i) {
    const bool female = ped[i - 1].sex == 2;
    const double want = female && s(i, i) > 1 + 1e-12 ? s(i, i) - 1.0 : 0.0;
    EXPECT_NEAR(nnrminverse.inbreed(i, 1), want, 1e-12) << i;
    inbred += want > 0;
  }
  EXPECT_GT(inbred, 20);
}

TEST_F(BuildTest, SexLinkedFounderAndOffspringRules) {
  // 1 male, 2 female founders; 3 = 1 x 2 female; 4 = 1 x unknown male
  load_pedigree({{0, 0, 1}, {0, 0, 2}, {1, 2, 2}, {1, 0, 1}}, "SEX");
  const Dense m = build_incore();
  // male founder d = 1/2 -> 2, plus 4 from his daughter 3; son 4 adds nothing
  EXPECT_NEAR(m(1, 1), 2 + 4, 1e-14);
  EXPECT_NEAR(m(2, 2), 1 + 1, 1e-14);  // female founder 1, plus w3/4
  EXPECT_NEAR(m(3, 3), 4, 1e-14);      // d = 1/4
  EXPECT_NEAR(m(3, 1), -4, 1e-14);
  EXPECT_NEAR(m(3, 2), -2, 1e-14);
  EXPECT_NEAR(m(2, 1), 2, 1e-14);
  EXPECT_NEAR(m(4, 4), 2, 1e-14);  // male, sire only: d = 1/2
  EXPECT_EQ(m(4, 1), 0.0);
}

TEST_F(BuildTest, SexLinkedSireCodedFemaleStops) {
  Pedigree ped = generated_pedigree(40, 3);
  int sire = 0;
  for (const Animal& a : ped) sire = std::max(sire, a.sire);
  ped[sire - 1].sex = 2;
  load_pedigree(ped, "SEX");
  EXPECT_STOP(build_incore(), "XLINK: Fix pedigree errors!");
  EXPECT_NE(screen_text().find("XLINK: Pedigree/sex mismatch ??"), std::string::npos);
}

// A* = G A G, G = g for males: its inverse is (1/g_i)(1/g_j) A-inverse(i,j).
class DosageCompensation : public CaseTest<BuildTest, const char*> {};

TEST_P(DosageCompensation, ScalesEveryElement) {
  const Pedigree ped = generated_pedigree(200, 31);
  const double g = 2.0;
  const char* code = GetParam();
  load_pedigree(ped, code);
  pedigreelist.dosage = true;
  pedigreelist.dose_ainv = true;
  pedigreelist.dc_gamma = g;
  Dense a = std::string(code) == "NRM" ? tabular_nrm(ped) : tabular_xlink(ped);
  int males = 0;
  for (int i = 1; i <= 200; ++i) {
    males += ped[i - 1].sex == 1;
    for (int j = 1; j <= 200; ++j)
      a(i, j) *= (ped[i - 1].sex == 1 ? g : 1) * (ped[j - 1].sex == 1 ? g : 1);
  }
  const Dense ainv = build_incore();
  EXPECT_TRUE(is_inverse(a, ainv));
  double det = 0;
  for (int i = 1; i <= 200; ++i) {
    const double di = 1 / nnrminverse.cor_nrmdia(i, 1);  // scaled by g^2 for males
    det += std::log(di);
  }
  EXPECT_NEAR(geninverse.detginv(1), det, 1e-9);
  EXPECT_GT(males, 50);
}

INSTANTIATE_TEST_SUITE_P(Build, DosageCompensation, ::testing::Values("NRM", "SEX"),
                         named_by([](const char* c) { return std::string(c); }));

TEST_F(BuildTest, SelfingWithoutMarkedLevelsMatchesRegularBuilder) {
  Pedigree ped = generated_pedigree(150, 9);
  // selfed animals: sire = dam
  for (int i = 60; i <= 150; i += 9)
    if (ped[i - 1].sire > 0) ped[i - 1].dam = ped[i - 1].sire;
  load_pedigree(ped);
  options.selfing = true;
  options.meuwissen = true;
  Dense a(150);
  for (int i = 1; i <= 150; ++i) {  // tabular with sire = dam
    const int s = ped[i - 1].sire, d = ped[i - 1].dam;
    for (int j = 1; j < i; ++j)
      a(i, j) = a(j, i) = (s > 0 ? 0.5 * a(s, j) : 0) + (d > 0 ? 0.5 * a(d, j) : 0);
    a(i, i) = 1 + (s > 0 && d > 0 ? 0.5 * a(s, d) : 0);
  }
  const Dense ainv = build_incore();
  EXPECT_TRUE(is_inverse(a, ainv));
}

TEST_F(BuildTest, LevelsTreatedAsFixed) {
  // 1, 2 founders; 3 = 1 x 2; 4 = 3 x unknown; level of animal 1 treated as fixed
  load_pedigree({{0, 0, 1}, {0, 0, 2}, {1, 2, 1}, {3, 0, 1}});
  options.pseudofix = true;
  randasfix.npsfix = 1;
  randasfix.psfixname.alloc(1);
  randasfix.psfixcode.alloc(1);
  randasfix.psfixname(1) = "animal";
  randasfix.psfixcode(1) = pedigreelist.idwec(1, 1);
  randasfix.psfixrand.alloc(1);
  randasfix.psfixrand(1) = true;
  randasfix.psfixfact = 5.0;
  const Dense m = build_incore();
  EXPECT_EQ(nnrminverse.cor_nrmdia(1, 1), -1.0);
  // 3 has one marked parent: parent factor 4/3
  const double c = 4.0 / 3;
  EXPECT_NEAR(m(1, 1), 5.0 + c / 4, 1e-14);
  EXPECT_NEAR(m(2, 2), 1.0 + c / 4, 1e-14);
  EXPECT_NEAR(m(2, 1), c / 4, 1e-14);
  EXPECT_NEAR(m(3, 1), -c / 2, 1e-14);
  EXPECT_NEAR(m(3, 3), 2.0 + 4.0 / 3 / 4, 1e-14);  // w3 = 2, plus w4/4 from 4
  EXPECT_EQ(randasfix.nnpsfix(1), 1);
  EXPECT_NE(screen_text().find("no. of levels treated as fixed =           1"), std::string::npos);
}

// A line of descent: animal k+1 the offspring of animal k as its sire (or,
// with dams, as its dam); all of one sex.
Pedigree line_of(int n, bool dams, int sex) {
  Pedigree p;
  for (int i = 1; i <= n; ++i) p.push_back({!dams && i > 1 ? i - 1 : 0, dams && i > 1 ? i - 1 : 0, sex});
  return p;
}

struct TierCase {
  const char* what;
  Pedigree ped;
  const char* stop;  // the message of the stop, or none
  std::vector<std::string> shown;
  int32_t mglen;  // the length of the list; 0: not checked
};

// Tier's list with maxgen 5 (56 positions): known ancestors 3 generations
// back pass, 5 back stop; 4 generations back the first 12 positions of that
// generation pass (the sire line), the last ones do not (the dam line).
const std::vector<TierCase> kTierCases = {
    {"three generations back", line_of(4, false, 1), nullptr, {}, 56},
    {"five generations back", line_of(6, false, 1), "Error in Tier's algorithm to calculate inbreeding coefficients?",
     {"Try: Run option --meuwissen or --quaas", "Animal ID =        1042  Running no. =           6"}, 0},
    {"four back on the sire line", line_of(5, false, 2), nullptr, {}, 0},
    {"four back on the dam line", line_of(5, true, 2), "Error in Tier's algorithm", {}, 0},
};

using TierListLength = CaseTest<BuildTest, TierCase>;

TEST_P(TierListLength, BoundsTheAncestors) {
  const TierCase& c = GetParam();
  load_pedigree(c.ped);
  nnrminverse.maxgen = 5;
  if (c.stop) {
    EXPECT_STOP(build_incore(), c.stop);
  } else {
    build_incore();
    if (c.mglen) {
      EXPECT_EQ(nnrminverse.mglen, c.mglen);
    }
  }
  for (const auto& t : c.shown) EXPECT_NE(screen_text().find(t), std::string::npos) << t;
}

INSTANTIATE_TEST_SUITE_P(Build, TierListLength, ::testing::ValuesIn(kTierCases),
                         named_by([](const TierCase& c) { return std::string(c.what); }));

// 30 generations of full-sib matings.
Pedigree full_sib_line() {
  Pedigree ped = {{0, 0, 1}, {0, 0, 2}};
  for (int g = 1; g <= 30; ++g) {
    const int s = static_cast<int>(ped.size()) - 1, d = s + 1;
    ped.push_back({s, d, 1});
    ped.push_back({s, d, 2});
  }
  return ped;
}

TEST_F(BuildTest, DeepPedigreeStopsTier) {
  load_pedigree(full_sib_line());
  EXPECT_STOP(build_incore(), "Error in Tier's algorithm to calculate inbreeding coefficients?");
}

TEST_F(BuildTest, DeepPedigreePassesMeuwissen) {
  const Pedigree ped = full_sib_line();
  load_pedigree(ped);
  options.meuwissen = true;
  const Dense ainv = build_incore();
  EXPECT_TRUE(is_inverse(tabular_nrm(ped), ainv));
}

// Sire model: sires with their sire, maternal grandsire (and granddam); the
// maternal grandsire equal to the sire in some rows.
Pedigree sire_pedigree(int n, unsigned seed) {
  std::mt19937 rng(seed);
  auto pick = [&](int hi) { return std::uniform_int_distribution<int>(1, hi)(rng); };
  Pedigree p;
  for (int i = 1; i <= n; ++i) {
    Animal a;
    if (i > 5) {
      const int r = i % 6;
      a.sire = r == 0 ? 0 : pick(i - 1);
      a.dam = r == 1 ? 0 : r == 2 && a.sire > 0 ? a.sire : pick(i - 1);  // grandsire
      a.gdam = r == 3 ? 0 : pick(i - 1);
      if (a.gdam == a.sire || a.gdam == a.dam) a.gdam = 0;
    }
    p.push_back(a);
  }
  return p;
}

class SireModel : public CaseTest<BuildTest, bool> {};

TEST_P(SireModel, InvertsItsTabularMatrix) {
  const Pedigree ped = sire_pedigree(200, 17);
  const bool mgd = GetParam();
  load_pedigree(ped);
  options.siremodel = true;
  options.siremgd = mgd;
  const Dense ainv = build_incore();
  EXPECT_TRUE(is_inverse(tabular_sire(ped, mgd), ainv));
}

INSTANTIATE_TEST_SUITE_P(Build, SireModel, ::testing::Bool(),
                         named_by([](bool mgd) { return std::string(mgd ? "sire_mgd" : "sire"); }));

TEST_F(BuildTest, SireModelRows) {
  // 3 has sire 1 and grandsire 2; 4 has sire 1 also its maternal grandsire
  load_pedigree({{0, 0, 1}, {0, 0, 1}, {1, 2, 1}, {1, 1, 1}});
  options.siremodel = true;
  const Dense m = build_incore();
  EXPECT_NEAR(nnrminverse.cor_nrmdia(3, 1), 16.0 / 11, 1e-14);
  EXPECT_NEAR(nnrminverse.cor_nrmdia(4, 1), 16.0 / 7, 1e-14);
  const double w = 16.0 / 7;
  EXPECT_NEAR(m(4, 4), w, 1e-14);
  EXPECT_NEAR(m(4, 1), -0.75 * w, 1e-14);
  EXPECT_NEAR(m(1, 1), 1 + 4.0 / 11 + 9.0 / 16 * w, 1e-14);
  EXPECT_NEAR(m(2, 1), 2.0 / 11, 1e-14);
  EXPECT_NEAR(m(3, 2), -4.0 / 11, 1e-14);
  EXPECT_NEAR(geninverse.detginv(1), std::log(11.0 / 16 * 7.0 / 16), 1e-14);
}


// Generated animals, then a late sire mated to 60 earlier dams with five
// full sibs each: his row holds many columns, each the sum of the terms of
// several animals, and his diagonal takes the terms of 300 offspring.
Pedigree popular_sire_pedigree() {
  Pedigree ped = generated_pedigree(500, 17);
  for (int f = 0; f < 60; ++f)
    for (int k = 0; k < 5; ++k) ped.push_back({499, 2 * (3 * f + 10), 2 - k % 2});
  return ped;
}

// (slot, row) of the progress lines of the store every `every` slots when
// the animals' off-diagonal elements are entered one by one (each animal's
// in order of row and column, a new element taking the next slot), then the
// diagonals by row.
std::vector<std::pair<int64_t, int32_t>> entry_slots(const Pedigree& ped, int64_t every) {
  std::vector<std::pair<int64_t, int32_t>> want;
  std::set<std::pair<int32_t, int32_t>> seen;
  int64_t slot = 0;
  const auto enter = [&](int32_t r, int32_t c) {
    if (!seen.insert({r, c}).second) return;
    if (++slot % every == 0) want.emplace_back(slot, r);
  };
  const int32_t n = static_cast<int32_t>(ped.size());
  for (int32_t i = 1; i <= n; ++i) {
    const int32_t s = ped[i - 1].sire, d = ped[i - 1].dam;
    const int32_t lo = std::min(s, d), hi = std::max(s, d);
    if (lo > 0 && lo != hi) enter(hi, lo);
    if (lo > 0) enter(i, lo);
    if (hi > 0 && hi != lo) enter(i, hi);
  }
  for (int32_t r = 1; r <= n; ++r) enter(r, r);
  return want;
}

using BuildStress = BuildTest;

TEST_F(BuildStress, InverseAndProgressLinesOfEveryThreadCountAreThoseOfOneThread) {
  const Pedigree ped = popular_sire_pedigree();
  const int n = static_cast<int>(ped.size());
  const int before = omp_get_max_threads();
  struct result {
    std::vector<int32_t> ifirst, ivcol;
    std::vector<double> zhz;
    double detl;
    std::vector<std::pair<int64_t, int32_t>> lines;
    bool operator==(const result&) const = default;
  };
  const auto run = [&](int threads) {
    restart();  // the runs are compared below
    load_pedigree(ped);
    linked_list.lnkint = 7;
    omp_set_num_threads(threads);
    const Dense ainv = build_incore();
    omp_set_num_threads(before);
    result r;
    const auto& nr = nnrminverse;
    for (int i = 1; i <= n + 1; ++i) r.ifirst.push_back(nr.cor_ifirst(i, 1));
    for (int e = 1; e < nr.cor_ifirst(n + 1, 1); ++e) {
      r.ivcol.push_back(nr.cor_ivcol(e, 1));
      r.zhz.push_back(nr.cor_zhz(e, 1));
    }
    r.detl = geninverse.detginv(1);
    std::istringstream text(screen_text());
    for (std::string line; std::getline(text, line);) {
      std::istringstream f(line);
      std::string name, at, row;
      int64_t slot = 0, capacity = 0;
      int32_t irow = 0;
      if (f >> name >> slot >> capacity >> at >> row >> irow && at == "at") r.lines.emplace_back(slot, irow);
    }
    return std::pair{r, ainv};
  };
  const auto [one, ainv] = run(1);
  EXPECT_TRUE(is_inverse(tabular_nrm(ped), ainv));
  EXPECT_EQ(one.lines, entry_slots(ped, 7));
  EXPECT_GE(one.ifirst[499] - one.ifirst[498], 61);  // sire 499: a long row
  int differ = 0;
  for (const int threads : {2, 4, 8, 15})
    for (int r = 0; r < 2; ++r) differ += !(run(threads).first == one);
  EXPECT_EQ(differ, 0) << "runs unlike the one-thread inverse";
}

}  // namespace
}  // namespace tvn::test
