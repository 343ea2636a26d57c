// The APY core selection and the APY inverse: core sizes and methods as one
// table, the inverse against the exact inverse and the approximation, the
// part-stored file, and a duplicated genotype.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/labels.h"
#include "common/pedigreelist.h"
#include "common/randoms.h"
#include "common/recfile.h"
#include "genomic/genomic_fixture.h"
#include "support/cases.h"

namespace tvn::test {
namespace {

// ------------------------------------------------------------ the core

struct CoreCase {
  std::string label, method;
  std::vector<int32_t> types;  // of the animals 1, 2, ...
  int32_t size;
  double prop;
  std::vector<int32_t> core;  // the animals chosen (type 3 after), in order; empty: stop
  std::string message;
};
void PrintTo(const CoreCase& c, std::ostream* os) { *os << c.label; }

class CoreTest : public GenomicTest {
 protected:
  // Animals of the types given, sire and dam in the first pruned pedigree.
  static void animals(const std::vector<int32_t>& types, const std::vector<std::pair<int, int>>& parents = {}) {
    const auto n = static_cast<int32_t>(types.size());
    numbers.nanim = n;
    singlestep.itvec.alloc(n);
    pedigreelist.jdwec.alloc(n, 1);
    pedigreelist.kdwec.alloc(n, 1);
    for (int32_t i = 1; i <= n; ++i) {
      singlestep.itvec(i) = types[static_cast<size_t>(i - 1)];
      if (!parents.empty()) {
        pedigreelist.jdwec(i, 1) = parents[static_cast<size_t>(i - 1)].first;
        pedigreelist.kdwec(i, 1) = parents[static_cast<size_t>(i - 1)].second;
      }
    }
  }
  static std::vector<int32_t> core() {
    std::vector<int32_t> c;
    for (int32_t i = 1; i <= numbers.nanim; ++i)
      if (singlestep.itvec(i) == 3) c.push_back(i);
    return c;
  }
};
using CoreTable = CaseTest<CoreTest, CoreCase>;

TEST_P(CoreTable, ChoosesTheCore) {
  const CoreCase& c = GetParam();
  animals(c.types);
  hhinverse.apy_core = c.method;
  singlestep.nanim33 = c.size;
  hhinverse.apy_prop = c.prop;
  if (c.core.empty()) {
    EXPECT_STOP(set_apycore(), c.message);
    return;
  }
  set_apycore();
  EXPECT_EQ(core(), c.core);
  if (c.method != "PEDFI") {
    EXPECT_EQ(singlestep.nanim33, static_cast<int32_t>(c.core.size()));
  }
}

const std::vector<int32_t> seven = {2, 1, 2, 2, 9, 2, 1, 2, 2, 2};  // 7 genotyped, a group
const std::vector<int32_t> eight = {2, 2, 1, 2, 2, 2, 2, 2, 1, 2};
const std::vector<int32_t> marked = {2, 1, 2, 3, 2, 3, 2};

INSTANTIATE_TEST_SUITE_P(
    Cases, CoreTable,
    ::testing::Values(
        CoreCase{"HalfOfSevenIsFour", "FIRST", seven, 0, 0.5, {1, 3, 4, 6}, ""},
        CoreCase{"HalfOfEightIsFour", "FIRST", eight, 0, 0.5, {1, 2, 4, 5}, ""},
        CoreCase{"AllGenotypedStops", "FIRST", seven, 7, 0, {}, "Inappropriate APY core size specified"},
        CoreCase{"OneLessPasses", "FIRST", seven, 6, 0, {1, 3, 4, 6, 8, 9}, ""},
        CoreCase{"SizeZeroIsRefused", "FIRST", seven, 0, 0, {}, "APY core size below 1"},
        CoreCase{"ProportionRoundingToZeroIsRefused", "RANDM", seven, 0, 0.05, {}, "APY core size below 1"},
        CoreCase{"FirstResetsPedigreeMarks", "FIRST", marked, 2, 0, {1, 3}, ""},
        CoreCase{"PedigreeMarksStand", "PEDFI", marked, 0, 0, {4, 6}, ""},
        CoreCase{"PedigreeMarksStandWithAProportion", "PEDFI", marked, 0, 0.9, {4, 6}, ""},
        CoreCase{"NoPedigreeMarksStop", "PEDFI", seven, 2, 0, {}, "No \"core\" animals for APY marked in pedigree"},
        CoreCase{"UnknownMethodStops", "OTHER", seven, 2, 0, {}, "set_apycore"}),
    [](const auto& i) { return i.param.label; });

TEST_F(CoreTest, ProgenyTiesGoToTheLowerRunningNumberAndAnimalsWithoutProgenyLast) {
  // genotyped 1..5, a phantom group 6 and non-genotyped 7..12; progeny: 2 and
  // 4 have three each, 1 one, 6 (the group) two; 3 and 5 none
  animals({2, 2, 2, 2, 2, 9, 1, 1, 1, 1, 1, 1},
          {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {4, 2}, {4, 2}, {2, 1}, {4, 6}, {6, 0}, {0, 0}});
  hhinverse.apy_core = "PROGY";
  singlestep.nanim33 = 4;
  set_apycore();
  EXPECT_EQ(core(), (std::vector<int32_t>{1, 2, 3, 4}));
  const std::string s = screen_text();
  EXPECT_NE(s.find("Selecting \"core\" animals with the most progeny"), std::string::npos);
  EXPECT_NE(s.find(f2("No. of genotyped animals with progeny", 4)), std::string::npos);  // with the group
  EXPECT_NE(s.find(f2("Max. no. of progeny found ", 3)), std::string::npos);
  EXPECT_NE(s.find(f2("No. of \"core\" animals with progeny", 3)), std::string::npos);
  // the order of choosing: 2, 4 (ties by running number), 1, then 3
  restart();
  animals({2, 2, 2, 2, 2, 9, 1, 1, 1, 1, 1, 1},
          {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {4, 2}, {4, 2}, {2, 1}, {4, 6}, {6, 0}, {0, 0}});
  hhinverse.apy_core = "PROGY";
  singlestep.nanim33 = 2;
  set_apycore();
  EXPECT_EQ(core(), (std::vector<int32_t>{2, 4}));
}

TEST_F(CoreTest, RandomCoresFromFixedSeedsAreTheSame) {
  std::vector<int32_t> types(200, 1);
  for (size_t i = 0; i < types.size(); i += 3) types[i] = 2;
  std::vector<int32_t> first;
  for (int k = 0; k < 2; ++k) {
    restart();
    reset_randnos();
    options.fixseeds = true;
    animals(types);
    hhinverse.apy_core = "RANDM";
    singlestep.nanim33 = 20;
    set_apycore();
    const std::vector<int32_t> c = core();
    ASSERT_EQ(c.size(), 20u);
    for (const int32_t a : c) EXPECT_EQ((a - 1) % 3, 0) << a;  // genotyped animals only
    if (k == 0) first = c;
    else EXPECT_EQ(c, first);
  }
  EXPECT_NE(first, (std::vector<int32_t>{1, 4, 7, 10, 13, 16, 19, 22, 25, 28, 31, 34, 37, 40, 43, 46, 49, 52, 55, 58}));
}

// ------------------------------------------------------------ the inverse

class ApyTest : public GenomicTest {
 protected:
  // G of n genotyped animals, nc core animals first; the parts in hhinverse.
  void parts(const Dense& g, int nc) {
    genotyped(g.rows());
    n_ = g.rows();
    singlestep.nanim33 = nc;
    alloc_g22(false);
    for (int j = 1; j <= n_; ++j)
      for (int i = 1; i <= nc; ++i) hhinverse.g22core(i, j) = g(i, j);
    for (int k = nc + 1; k <= n_; ++k) hhinverse.g22diag(k) = g(k, k);
  }
  // The APY inverse in full from the parts.
  Dense inverse() const {
    const int nc = singlestep.nanim33;
    Dense x(n_);
    for (int j = 1; j <= n_; ++j)
      for (int i = 1; i <= nc; ++i) x(i, j) = x(j, i) = hhinverse.g22core(i, j);
    for (int k = nc + 1; k <= n_; ++k) x(k, k) = hhinverse.g22diag(k);
    return x;
  }
  static Dense random_g(int n, int p, unsigned seed) {
    const Counts c = random_counts(n, p, seed);
    Dense g = dense(c) * transpose(dense(c));
    for (int j = 1; j <= n; ++j)
      for (int i = 1; i <= n; ++i) g(i, j) = g(i, j) / p + (i == j ? 0.05 : 0.0);
    return g;
  }
  double invert() {
    double logdet = -1;
    invrt_g22apy(3, "g22", logdet);
    return logdet;
  }
  int n_ = 0;
};

TEST_F(ApyTest, OneNonCoreAnimalGivesTheExactInverse) {
  const Dense g = random_g(8, 30, 1u);
  parts(g, 7);
  EXPECT_EQ(invert(), 0);
  EXPECT_TRUE(is_inverse(g, inverse()));
  EXPECT_EQ(singlestep.nanim44, 1);
}

TEST_F(ApyTest, TimesGItIsTheIdentityOnTheCoreAndTimesTheApproximationEverywhere) {
  const Dense g = random_g(14, 40, 2u);
  const int nc = 5;
  parts(g, nc);
  // the approximation from the parts, and built here: Gcc, Gcn, Gnc Gcc^-1 Gcn
  // off the diagonal of the non-core block, its own diagonal on it
  Mat<double> x;
  gapy_matrix(hhinverse.g22, hhinverse.g22core, hhinverse.g22diag, "test", x);
  const Dense gcc = Dense::of(nc, nc, [&](int i, int j) { return g(i, j); });
  const Dense gcn = Dense::of(nc, 14 - nc, [&](int i, int j) { return g(i, nc + j); });
  const Dense gnn = transpose(gcn) * spd_inverse(gcc) * gcn;
  const Dense gpy = Dense::of(14, 14, [&](int i, int j) {
    if (i <= nc || j <= nc) return g(i, j);
    return i == j ? g(i, j) : gnn(i - nc, j - nc);
  });
  EXPECT_TRUE(same_matrix(dense(x), gpy));
  invert();
  const Dense inv = inverse();
  const Dense p = inv * g;
  for (int j = 1; j <= nc; ++j)
    for (int i = 1; i <= 14; ++i) EXPECT_NEAR(p(i, j), i == j ? 1.0 : 0.0, 1e-10) << i << "," << j;
  EXPECT_TRUE(is_inverse(gpy, inv));
}

TEST_F(ApyTest, TheApproximationIsWrittenWhenGIsAskedFor) {
  const Dense g = random_g(6, 20, 4u);
  parts(g, 3);
  hhinverse.g22_out = true;
  invert();
  EXPECT_EQ(hhinverse.ff_g22, "GPY.dat");
  EXPECT_TRUE(std::filesystem::exists("GPY.dat"));
  EXPECT_NE(screen_text().find("End: setting up & writing out \"GPY.dat\""), std::string::npos);
  EXPECT_NE(screen_text().find("Range for off-diagonal elements for non-core block"), std::string::npos);
}

TEST_F(ApyTest, TheCheckBuildsTheApproximationWithoutWritingItAndTestsTheCore) {
  const Dense g = random_g(6, 20, 7u);
  parts(g, 3);
  hhinverse.check_h22 = true;
  invert();
  EXPECT_FALSE(std::filesystem::exists("GPY.dat"));
  EXPECT_EQ(screen_text().find("End: setting up & writing out"), std::string::npos);
  // a core block that is not positive definite stops there
  restart();
  Dense bad = g;
  bad(2, 2) = -1;
  parts(bad, 3);
  hhinverse.check_h22 = true;
  EXPECT_STOP(invert(), "\"invAPY_G22: g22\": Routine DPOTRF returned error code");
}

TEST_F(ApyTest, AllCoreGivesTheCoreInverseAndItsCount) {
  const Dense g = random_g(6, 20, 5u);
  parts(g, 6);
  invert();
  EXPECT_TRUE(is_inverse(g, inverse()));
  int64_t nnz = 0;
  std::string fname;
  write_g22apy(hhinverse.g22core, hhinverse.g22diag, 6, "g22inv", false, nnz, fname);
  EXPECT_EQ(nnz, 21);
  EXPECT_EQ(fname, "GPYInv.dat");
}

TEST_F(ApyTest, TheFileHoldsTheBlocksInOrderWithoutZerosButCountsThem) {
  genotyped(4);
  singlestep.nanim33 = 2;
  alloc_g22(false);
  Mat<double>& k = hhinverse.g22core;
  k(1, 1) = 1, k(2, 1) = k(1, 2) = 0.5, k(2, 2) = 2;  // core block
  k(1, 3) = 0, k(2, 3) = 0.25, k(1, 4) = 0.75, k(2, 4) = 0;
  hhinverse.g22diag(3) = 3, hhinverse.g22diag(4) = 4;
  int64_t nnz = 0;
  std::string fname;
  write_g22apy(k, hhinverse.g22diag, 6, "a22inv", false, nnz, fname);
  EXPECT_EQ(fname, "APYInv.dat");
  EXPECT_EQ(nnz, 3 + 4 + 2);
  std::istringstream in(read_file(fname));
  int i = 0, j = 0;
  double v = 0;
  std::vector<std::vector<double>> got;
  while (in >> i >> j >> v) got.push_back({double(i), double(j), v});
  const std::vector<std::vector<double>> want = {{1, 1, 1}, {1, 2, 0.5},  {2, 2, 2}, {2, 3, 0.25},
                                                 {1, 4, 0.75}, {3, 3, 3}, {4, 4, 4}};
  EXPECT_EQ(got, want);
  // with the animals of the genotyped running numbers
  singlestep.jeqkk.alloc(4);
  for (int a = 1; a <= 4; ++a) singlestep.jeqkk(a) = 10 + a;
  write_g22apy(k, hhinverse.g22diag, 6, "a22inv", true, nnz, fname);
  EXPECT_EQ(fname, "APYInv.BIN");
  RecReader r(fname);
  for (const auto& w : want) {
    ASSERT_TRUE(r.next());
    EXPECT_EQ(r.get<int32_t>(), w[0]);
    EXPECT_EQ(r.get<int32_t>(), w[1]);
    EXPECT_EQ(r.get<double>(), w[2]);
    EXPECT_EQ(r.get<int32_t>(), 10 + w[0]);
    EXPECT_EQ(r.get<int32_t>(), 10 + w[1]);
    EXPECT_EQ(r.left(), 0u);
  }
  EXPECT_FALSE(r.next());
}

TEST_F(ApyTest, ADuplicatedGenotypeWithoutEpsilonStopsNamingTheAnimal) {
  const Counts c0 = random_counts(7, 40, 6u);
  Counts c = c0;
  c[5] = c[1];  // the non-core animal 6 repeats the core animal 2
  Dense g = dense(c) * transpose(dense(c));
  parts(g, 4);
  EXPECT_STOP(invert(), "animal ID 106");  // the identities of genotyped(): 101, 102, ...
  EXPECT_NE(screen_text().find("conditional variance"), std::string::npos);
}

// Gcc^-1 Gcn in blocks of non-core columns (the largest orders): the
// inverse of the one block but for rounding, for blocks that divide the
// non-core animals and for a short last block; a duplicated genotype in a
// later block stops naming its animal as with one block.
TEST_F(ApyTest, TheInverseInBlocksOfNonCoreColumnsIsThatOfOneBlock) {
  const int n = 30, nc = 7;
  const Dense g = random_g(n, 60, 9u);
  parts(g, nc);
  double ld1 = 0;
  gapy_parts(hhinverse.g22core, hhinverse.g22diag, "test", &ld1);
  const Dense one = inverse();
  const auto again = [&](const Dense& x) {
    hhinverse.g22core.clear();
    hhinverse.g22diag.clear();
    parts(x, nc);
  };
  for (const int cols : {1, 4, 22}) {
    SCOPED_TRACE(cols);
    again(g);
    double ld = 0;
    gapy_parts(hhinverse.g22core, hhinverse.g22diag, "test", &ld, int64_t{nc} * cols);
    const Dense b = inverse();
    double d = 0, s = 0;
    for (int j = 1; j <= n; ++j)
      for (int i = 1; i <= n; ++i) {
        d = std::max(d, std::abs(b(i, j) - one(i, j)));
        s = std::max(s, std::abs(one(i, j)));
      }
    EXPECT_LE(d, 1e-13 * s);
    EXPECT_NEAR(ld, ld1, 1e-12 * std::abs(ld1));
  }
  Counts c = random_counts(n, 60, 9u);
  c[25] = c[2];  // the non-core animal 26, in the fifth block of 4, repeats the core animal 3
  again(dense(c) * transpose(dense(c)));
  EXPECT_STOP(gapy_parts(hhinverse.g22core, hhinverse.g22diag, "test", nullptr, int64_t{nc} * 4), "animal ID 126");
}

TEST_F(ApyTest, NoCoreStops) {
  genotyped(3);
  singlestep.nanim33 = 0;
  EXPECT_STOP(invert(), "APY: No genotyped animals labeled as \"core\"");
}

}  // namespace
}  // namespace tvn::test
