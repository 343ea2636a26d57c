// The raw genomic relationship matrix G = M M'/d, its APY parts and means,
// and the alpha and beta of beta G + alpha J.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/extlibs.h"
#include "common/filenames.h"
#include "genomic/genomic_fixture.h"
#include "genomic/gmatrix.h"
#include "support/cases.h"

namespace tvn::test {
namespace {

// M centred by the table of the method and d, formed here from the counts.
Dense centred(const Counts& c, const std::string& how, const std::string& grm, const std::vector<double>& given,
              double& d) {
  // The marker count comes from the first row, so c needs at least one animal and rows of equal
  // length.
  const int n = static_cast<int>(c.size()), p = static_cast<int>(c[0].size());
  Dense m(n, p);
  d = 0;
  for (int j = 1; j <= p; ++j) {
    double q = 0;
    for (const auto& row : c) q += row[j - 1];
    // Each animal carries two alleles, so the frequency is the sum over 2n: counts 0, 1, 1, 2 give
    // 4/8 = 0.5.
    q /= 2.0 * n;
    if (how == "FIXP") q = given[j - 1];
    if (how == "HALF") q = 0.5;
    const double tpq = 2 * q * (1 - q);
    for (int i = 1; i <= n; ++i) {
      const double x = c[i - 1][j - 1] - 2 * q;
      // The scaled form divides by the square root of 2q(1-q), so a marker with the same count 0
      // or 2 in all animals must not occur there. With HALF no column is scaled.
      m(i, j) = grm == "YANG" && how != "HALF" ? x / std::sqrt(tpq) : x;
    }
    d += tpq;
  }
  // Scaled columns each count as 1, so d is the number of markers. The HALF rule comes last and
  // overrides this; it equals the sum already formed, as 2 * 0.5 * 0.5 = 0.5 for each marker.
  if (grm == "YANG") d = p;
  if (how == "HALF") d = 0.5 * p;
  return m;
}

struct GCase {
  std::string label, how_center, how_grm;
};
// GoogleTest prints this label for a failing case in place of the raw bytes of the struct.
void PrintTo(const GCase& c, std::ostream* os) { *os << c.label; }

using GMethods = CaseTest<GenomicTest, GCase>;

// G is formed a second time from the raw counts by the plain dense product, so centring, scaling
// and means of calc_g22 are all compared with an independent result.
TEST_P(GMethods, IsTheProductOfTheCentredMarkers) {
  const GCase& c = GetParam();
  genotyped(10);
  const Counts counts = random_counts(10, 50, 17u);
  set_markers(counts);
  std::vector<double> given;
  // The frequencies run from 0.2 to 0.2 + 0.012 * 49 = 0.788, inside (0, 1), so that no 2q(1-q) is
  // zero.
  for (int j = 0; j < 50; ++j) given.push_back(0.2 + 0.012 * j);
  if (c.how_center == "FIXP") {
    std::string s;
    // Many digits are written so that the values read back agree with those handed to centred.
    for (double g : given) s += fmt_g(g, 24, 16) + "\n";
    write_file("Frequencies", s);
  }
  hhinverse.how_center = c.how_center;
  hhinverse.how_grm = c.how_grm;
  calc_g22();
  double d = 0;
  const Dense m = centred(counts, c.how_center, c.how_grm, given, d);
  Dense g = m * transpose(m);
  for (int j = 1; j <= 10; ++j)
    for (int i = 1; i <= 10; ++i) g(i, j) /= d;
  EXPECT_TRUE(same_matrix(dense(hhinverse.g22), g));
  // The field holds the factor 1/d that multiplies M M', not d itself.
  EXPECT_DOUBLE_EQ(hhinverse.ss_denom, 1 / d);
  double all = 0, dia = 0, off = 0;
  for (int j = 1; j <= 10; ++j)
    for (int i = 1; i <= 10; ++i) (i == j ? dia : off) += g(i, j), all += g(i, j);
  // The divisors are the 100 elements, the 10 on the diagonal and the 90 off it.
  EXPECT_NEAR(hhinverse.gbar, all / 100, 1e-13);
  EXPECT_NEAR(hhinverse.dgbar, dia / 10, 1e-13);
  EXPECT_NEAR(hhinverse.ggbar, off / 90, 1e-13);
  EXPECT_TRUE(hhinverse.g22_done);
  EXPECT_FALSE(mems.xmm2.allocated());  // released: nothing later needs it
}

INSTANTIATE_TEST_SUITE_P(Methods, GMethods,
                         ::testing::Values(GCase{"VanRaden", "FREQ", "VRADEN1"}, GCase{"Yang", "FREQ", "YANG"},
                                           GCase{"half", "HALF", "VRADEN1"}, GCase{"given p", "FIXP", "VRADEN1"}),
                         named_by([](const GCase& c) { return c.label; }));

TEST_F(GenomicTest, TwoAnimalsOfOppositeMarkersAreUnrelated) {
  genotyped(2);
  // The rows give 1 * 1 + (-1) * 1 = 0 off the diagonal and 1 + 1 = 2 on it; division by d = 2
  // makes G the identity, whose overall mean is 2/4 = 0.5.
  set_markers({{1, -1}, {1, 1}});
  hhinverse.how_center = "NONE";  // d = 2
  calc_g22();
  EXPECT_EQ(dense(hhinverse.g22), Dense::identity(2));
  EXPECT_DOUBLE_EQ(hhinverse.gbar, 0.5);
  EXPECT_DOUBLE_EQ(hhinverse.ggbar, 0.0);
  EXPECT_DOUBLE_EQ(hhinverse.dgbar, 1.0);
  EXPECT_EQ(hhinverse.g22min, 0.0);
  EXPECT_EQ(hhinverse.dg22max, 1.0);
  EXPECT_NE(screen_text().find(" end calc g22 F\n"), std::string::npos);
}

TEST_F(GenomicTest, ASecondCallChangesNothing) {
  genotyped(4);
  set_markers(random_counts(4, 9, 2u));
  pedigreelist.mf_gamma1 = -1;  // keeps M for a Gamma estimate
  calc_g22();
  const Dense g = dense(hhinverse.g22);
  const double f = hhinverse.ss_denom;
  // A second pass over these overwritten markers would give another G and another d, so equal
  // results show that the call returned without forming G again.
  mems.xmm2.fill(1.0);
  calc_g22();
  EXPECT_EQ(dense(hhinverse.g22), g);
  EXPECT_EQ(hhinverse.ss_denom, f);
  EXPECT_TRUE(mems.xmm2.allocated());
}

TEST_F(GenomicTest, TheWoodburyFormKeepsTheMarkers) {
  genotyped(3);
  set_markers(random_counts(3, 9, 4u));
  hhinverse.apy_form = "WOODBUR";
  calc_g22();
  // The ordinary path releases the markers once G is formed; this form must leave them allocated.
  EXPECT_TRUE(mems.xmm2.allocated());
}

class ApyParts : public GenomicTest {
 protected:
  // G of 10 animals of which the first four are the APY core.
  Dense full_g(const Counts& c) {
    genotyped(10);
    set_markers(c);
    // The reference G is formed first with no APY form set. The restart then clears that state, so
    // the settings, the animals and the markers all have to be given again before the call under
    // test.
    calc_g22();
    const Dense g = dense(hhinverse.g22);
    restart();
    std::vector<int32_t> types(10, 2);
    // Type 3 marks a core animal and type 2 a non-core one, so the partition is 4 and 6.
    for (int i = 0; i < 4; ++i) types[i] = 3;
    hhinverse.apy_form = form_;
    animals(ids_from(101, 10), types);
    set_markers(c);
    return g;
  }
  void expect_slices(const Dense& g) {
    // In APY form G is held as the 4 core rows over all 10 animals and the diagonal of the rest,
    // 40 + 6 numbers in place of 100. Elements between two different non-core animals are not
    // kept.
    ASSERT_FALSE(hhinverse.g22.allocated());
    ASSERT_EQ(hhinverse.g22core.extent(1), 4);
    ASSERT_EQ(hhinverse.g22core.extent(2), 10);
    const Dense core = dense(hhinverse.g22core);
    for (int j = 1; j <= 10; ++j)
      for (int i = 1; i <= 4; ++i) EXPECT_NEAR(core(i, j), g(i, j), 1e-14 * norm(g)) << i << "," << j;
    // The diagonal is indexed by the animal's place in the whole list, so it starts at 5 and not
    // at 1.
    ASSERT_EQ(hhinverse.g22diag.lbound(), 5);
    for (int k = 5; k <= 10; ++k) EXPECT_NEAR(hhinverse.g22diag(k), g(k, k), 1e-14 * norm(g));
  }
  // full_g copies this into hhinverse, so a test that wants another form sets it before calling
  // full_g.
  std::string form_ = "MISZTA2";
};

TEST_F(ApyParts, AreTheSlicesOfTheFullMatrix) {
  const Counts c = random_counts(10, 50, 23u);
  const Dense g = full_g(c);
  calc_g22();
  expect_slices(g);
  EXPECT_EQ(singlestep.nanim44, 6);
  EXPECT_NE(screen_text().find(" Set up G for APY inversion MISZTA2\n"), std::string::npos);
}

TEST_F(ApyParts, TheFullPathWithMeansGivesTheSameParts) {
  const Counts c = random_counts(10, 50, 29u);
  const Dense g = full_g(c);
  // The overall means need the elements between non-core animals too, which the parts lack; the
  // parts must still come out the same as on the direct path.
  hhinverse.need_gmeans = true;
  calc_g22();
  expect_slices(g);
  EXPECT_NEAR(hhinverse.dgbar, [&] { double s = 0; for (int i = 1; i <= 10; ++i) s += g(i, i); return s / 10; }(), 1e-13);
}

TEST_F(ApyParts, CheckingH22GivesTheNonCoreStatisticsThenTheParts) {
  // This has to come before full_g, which hands the form on to hhinverse.
  form_ = "MISZTAL";
  const Counts c = random_counts(10, 50, 31u);
  const Dense g = full_g(c);
  hhinverse.check_h22 = true;
  calc_g22();
  expect_slices(g);
  EXPECT_TRUE(std::filesystem::exists(listing117_file));
  EXPECT_NE(screen_text().find(" No. of non-core genotyped animals                 =            6\n"), std::string::npos);
}

TEST_F(ApyParts, AWrongPartitionStops) {
  // With every animal non-core the message reports 0 core and 5 non-core animals.
  genotyped(5);  // no core animal
  set_markers(random_counts(5, 8, 3u));
  hhinverse.apy_form = "MISZTA3";
  EXPECT_STOP(calc_g22(), " APY specified but core/non-core partition wrong           0           5\n");
}

TEST_F(GenomicTest, ThePartsAreNotAllocatedTwice) {
  genotyped(3);
  // One core animal of three gives the parts a valid shape, so the first call succeeds and only
  // the repeated one stops.
  singlestep.nanim33 = 1;
  alloc_g22(false);
  EXPECT_STOP(alloc_g22(false), " Has this array been allocated before?");
}

TEST_F(GenomicTest, AFullMatrixOfAnotherOrderStops) {
  genotyped(3);
  // The matrix allocated beforehand has order 2 while three animals are genotyped, so the mismatch
  // is caught and the array is not resized. G has no earlier allocation and gets order 3.
  hhinverse.a22.alloc(2, 2);
  EXPECT_STOP(alloc_a22(true), " A22 wrong dims\n");
  alloc_g22(true);
  EXPECT_EQ(hhinverse.g22.extent(1), 3);
}

TEST_F(GenomicTest, OneGenotypedAnimalHasNoOffDiagonalMean) {
  genotyped(1);
  set_markers({{0, 1, 2}});
  // HALF makes d = 0.5 * 3 = 1.5 whatever the counts, so the stop comes from the number of
  // animals: the off-diagonal mean would divide by 1 * 0.
  hhinverse.how_center = "HALF";
  EXPECT_STOP(calc_g22(), " One genotyped animal: matrix \"g\" has no off-diagonal elements\n");
}

// The products do not depend on the thread count.
TEST(GenomicKernels, ProductsAreTheSameOnAnyThreadCount) {
  // 520 core rows leave a diagonal over 521 to 700, and none of the sizes divides evenly among
  // three threads except the core-free remainder of 180.
  const int n = 700, p = 37, nc = 520;
  Mat<double> m(n, p);
  std::mt19937 rng(1u);
  for (double& x : m) x = std::uniform_real_distribution<double>(-1, 1)(rng);
  std::vector<std::vector<double>> out;
  // The runs must agree to the last bit, which holds only if the order of the additions within an
  // element does not change with the number of threads.
  for (int threads : {1, 3}) {
    omp_set_num_threads(threads);
    Mat<double> g(n, n), core(nc, n);
    Vec<double> diag;
    diag.alloc_b(Bounds{nc + 1, n});
    form_g22(m, 0.5, g);
    form_g22_apy(m, nc, 0.5, core, diag);
    std::vector<double> all(g.begin(), g.end());
    all.insert(all.end(), core.begin(), core.end());
    all.insert(all.end(), diag.begin(), diag.end());
    out.push_back(all);
  }
  // The setting outlasts the loop, so the products below and later tests in the process run with
  // two threads unless they set their own.
  omp_set_num_threads(2);
  // The comparison is wrapped in EXPECT_TRUE so that a failure does not try to print vectors of
  // 854180 numbers.
  EXPECT_TRUE(out[0] == out[1]);
  // and they are the products
  const Dense md = Dense::from_colmajor(m.data(), n, p, n);
  Mat<double> g(n, n);
  form_g22(m, 0.5, g);
  // A sample of the lower triangle is enough here: four columns, every 97th row from the diagonal
  // down.
  for (int j : {1, 300, 600, 700})
    for (int i = j; i <= n; i += 97) {
      double s = 0;
      for (int k = 1; k <= p; ++k) s += md(i, k) * md(j, k);
      EXPECT_NEAR(g(i, j), 0.5 * s, 1e-13);
    }
}

// The counts as bytes: the centring of every method gives the frequencies,
// d and the centred values of center_columns bit for bit, the non-core
// diagonal of G the bits of form_g22_apy, and the core rows, summed over
// three blocks of markers (two of 512 and one short), those of the dense
// product but for rounding.
struct ByteCase {
  const char* label;
  bool observed, yang;
  double given;  // the frequency of every marker when not observed
};
void PrintTo(const ByteCase& c, std::ostream* os) { *os << c.label; }
using ByteCounts = CaseTest<GenomicTest, ByteCase>;

TEST_P(ByteCounts, GiveTheCentringAndTheApyPartsOfTheCentredMatrix) {
  const ByteCase& c = GetParam();
  // 1100 markers make blocks of 512, 512 and 76, so the sums cross two block borders and end in a
  // short block.
  const int n = 300, p = 1100, nc = 41;
  std::mt19937 rng(4u);
  Mat<double> m(n, p);
  Mat<uint8_t> mb(n, p);
  for (int j = 1; j <= p; ++j) {
    // The draw is taken modulo 3 to 7 and cut at 2. For j = 4 the values 0 to 6 give one 0, one 1
    // and five 2s, an expected frequency of 11/14, while j = 5 gives 1/2.
    const unsigned skew = 1 + static_cast<unsigned>(j % 5);  // frequencies well away from one half
    for (int i = 1; i <= n; ++i) {
      const uint8_t x = static_cast<uint8_t>(std::min<unsigned>(2u, static_cast<unsigned>(rng() % (2 + skew))));
      mb(i, j) = x;
      m(i, j) = x;
    }
  }
  Vec<double> f1(p), f2(p);
  // The frequency vectors are input when the frequencies are given and output when they are
  // observed, hence the equal start and the comparison after the calls.
  f1.fill(c.given);
  f2.fill(c.given);
  std::vector<double> tab;
  // This call centres m in place, so from here on m holds centred values, while mb keeps the raw
  // counts and the centred values go to tab.
  const double d1 = center_columns(m, f1, c.observed, c.yang, 0.0);
  const double d2 = center_counts(mb, f2, c.observed, c.yang, 0.0, tab);
  EXPECT_EQ(d2, d1);
  // Each marker has three entries, the centred values for counts 0, 1 and 2: marker 2 with count 1
  // is at 3 * 1 + 1 = 4.
  ASSERT_EQ(tab.size(), static_cast<size_t>(3 * p));
  // Differences are counted and asserted once, as a check per element would flood the output over
  // 330000 values.
  int64_t unlike = 0;
  for (int j = 1; j <= p; ++j) {
    unlike += f1(j) != f2(j);
    for (int i = 1; i <= n; ++i) unlike += tab[static_cast<size_t>(3 * (j - 1) + mb(i, j))] != m(i, j);
  }
  EXPECT_EQ(unlike, 0);
  const double f = 1.0 / d1;
  Mat<double> core1(nc, n), core2(nc, n);
  Vec<double> diag1, diag2;
  diag1.alloc_b(Bounds{nc + 1, n});
  diag2.alloc_b(Bounds{nc + 1, n});
  form_g22_apy(m, nc, f, core1, diag1);
  form_g22_apy_counts(mb, tab, nc, f, core2, diag2);
  // The diagonal must match bit for bit, unlike the core rows, whose block sums add in another
  // order and are allowed rounding.
  EXPECT_TRUE(std::equal(diag1.begin(), diag1.end(), diag2.begin()));
  double dd = 0, dp = 0, big = 0;
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= nc; ++i) {
      // The reference sums are carried in long double, so that their own rounding stays small
      // beside the tolerance where that type is wider than double.
      long double s = 0;
      for (int k = 1; k <= p; ++k) s += static_cast<long double>(m(i, k)) * m(j, k);
      const double want = static_cast<double>(s) * f;
      big = std::max(big, std::abs(want));
      dd = std::max(dd, std::abs(core2(i, j) - want));
      dp = std::max(dp, std::abs(core2(i, j) - core1(i, j)));
    }
  // The bound is relative to the largest element, since small elements arise by cancellation and
  // have no small relative error of their own.
  EXPECT_LE(dd, 1e-13 * big);
  EXPECT_LE(dp, 1e-13 * big);
  // The square block among core animals must be filled on both sides of its diagonal with
  // identical bits.
  for (int j = 1; j <= nc; ++j)
    for (int i = 1; i < j; ++i) ASSERT_EQ(core2(i, j), core2(j, i));
}

// Observed cases carry a given frequency of 0, which the observed one replaces; a given 0 in the
// other cases would make d zero.
INSTANTIATE_TEST_SUITE_P(Methods, ByteCounts,
                         ::testing::Values(ByteCase{"VanRadenObserved", true, false, 0},
                                           ByteCase{"YangObserved", true, true, 0},
                                           ByteCase{"GivenFrequencies", false, false, 0.3},
                                           ByteCase{"OneHalf", false, false, 0.5}),
                         named_by([](const ByteCase& c) { return c.label; }));

// The H-inverse run holds whole-number counts as bytes where G is formed in
// APY parts alone: the add-on form with A22-inverse left to its reader, and
// "MISZTA2", "MISZTA3" with A22 by Colleau's method in any output form;
// there G's parts from the bytes are those from the counts as doubles, bit
// for bit (fewer than 512 markers: one block of the sums). The base
// frequencies, the full or dense A22 forms and every setting that reads
// the markers or G in full keep the doubles.
struct HeldCase {
  const char* label;
  const char* how_a22;
  const char* form;
  const char* houtput;
  const char* center;
  bool bytes;
  void (*more)() = nullptr;  // a further setting
};

using CountsHeld = CaseTest<GenomicTest, HeldCase>;

TEST_P(CountsHeld, AsBytesWhereGIsFormedInApyPartsAlone) {
  const HeldCase& c = GetParam();
  const int n = 40, p = 300;
  hhinverse_t& h = hhinverse;
  h.how_a22 = c.how_a22;
  h.apy_form = c.form;
  h.how_houtput = c.houtput;
  h.how_center = c.center;
  // The further setting runs after the fields above are copied, so it can add to them or override
  // them; a null pointer means none.
  if (c.more) c.more();
  std::vector<int32_t> types(n, 2);
  // Every fifth animal from the first is core, 8 of 40, which is the count checked at the end.
  for (int k = 0; k < n; k += 5) types[static_cast<size_t>(k)] = 3;  // core animals among the others
  animals(ids_from(101, n), types);
  mems.nsnp = mems.msnp = p;
  const Counts counts = random_counts(n, p, 41u);
  std::vector<MarkerRecord> recs;
  // The identities 101 to 140 match those given to animals, so that each record finds its animal.
  for (int k = 0; k < n; ++k) recs.push_back({101 + k, counts[static_cast<size_t>(k)]});
  write_marker_bi1("MarkerCounts.BIN", recs);
  filenames.hmmarkerfile = "MarkerCounts.BIN";
  get_markmatrix();
  // Exactly one of the two stores may be allocated: the bytes or the doubles.
  ASSERT_EQ(mems.xcnt2.allocated(), c.bytes);
  ASSERT_EQ(mems.xmm2.allocated(), !c.bytes);
  if (!c.bytes) return;
  // the same counts as doubles, then G's parts from each
  Mat<double> m(n, p);
  // The copy is taken from the store itself, so both runs see the same order of animals, and
  // before calc_g22, which releases the bytes.
  for (int j = 1; j <= p; ++j)
    for (int i = 1; i <= n; ++i) m(i, j) = mems.xcnt2(i, j);
  calc_g22();
  EXPECT_FALSE(mems.xcnt2.allocated());
  const std::vector<double> core = h.g22core.vec(), diag = h.g22diag.vec();
  const double denom = h.ss_denom;
  // Without this reset the second call would return at once, and without clearing the parts their
  // allocation would stop as a repeated one.
  h.g22_done = false;
  h.g22core.clear();
  h.g22diag.clear();
  // With the bytes released, the doubles are now the only markers present, so this call takes the
  // other path.
  mems.xmm2 = m;
  calc_g22();
  // The denominator is compared exactly too, because a last-bit difference in it would scale all
  // elements of G.
  EXPECT_EQ(h.ss_denom, denom);
  EXPECT_TRUE(h.g22core.vec() == core);
  EXPECT_TRUE(h.g22diag.vec() == diag);
  EXPECT_EQ(singlestep.nanim33, 8);
}

// Each case that expects doubles differs from the first case in a single setting, so a failure
// points at the condition concerned. INDIREC appears twice to show that its result depends on the
// output form.
INSTANTIATE_TEST_SUITE_P(
    Forms, CountsHeld,
    ::testing::Values(HeldCase{"COLLEAU MISZTA3 binary", "COLLEAU", "MISZTA3", "BIN", "FREQ", true},
                      HeldCase{"COLLEAU MISZTA2 text", "COLLEAU", "MISZTA2", "GINFI", "HALF", true},
                      HeldCase{"COLLEAU MISZTA3 add-on", "COLLEAU", "MISZTA3", "DELTA", "NONE", true},
                      HeldCase{"COLLEAU MISZTA3 lambda 0.8", "COLLEAU", "MISZTA3", "BIN", "FREQ", true,
                               [] { hhinverse.hlambda = 0.8; }},
                      HeldCase{"INDIREC MISZTA3 add-on", "INDIREC", "MISZTA3", "DELTA", "FREQ", true},
                      HeldCase{"COLLEAU MISZTA3 base frequencies", "COLLEAU", "MISZTA3", "BIN", "BASE", false},
                      HeldCase{"COLLEAU MISZTA4", "COLLEAU", "MISZTA4", "BIN", "FREQ", false},
                      HeldCase{"COLLEAU MISZTAL", "COLLEAU", "MISZTAL", "BIN", "FREQ", false},
                      HeldCase{"COLLEAU full inverse", "COLLEAU", "FULLINV", "BIN", "FREQ", false},
                      HeldCase{"INDIREC MISZTA3 binary", "INDIREC", "MISZTA3", "BIN", "FREQ", false},
                      HeldCase{"COLLEAU MISZTA3 scaled to A22", "COLLEAU", "MISZTA3", "BIN", "FREQ", false,
                               [] { hhinverse.scalegtoa22 = true; }},
                      HeldCase{"COLLEAU MISZTA3 means of G", "COLLEAU", "MISZTA3", "BIN", "FREQ", false,
                               [] { hhinverse.need_gmeans = true; }},
                      HeldCase{"COLLEAU MISZTA3 check of H22", "COLLEAU", "MISZTA3", "BIN", "FREQ", false,
                               [] { hhinverse.check_h22 = true; }},
                      HeldCase{"COLLEAU MISZTA3 diagonal of H", "COLLEAU", "MISZTA3", "BIN", "FREQ", false,
                               [] { hhinverse.need_hdiag = true; }}),
    named_by([](const HeldCase& c) { return c.label; }));

// ---------------------------------------------------------------- alpha

struct AlphaCase {
  std::string label;
  // Values near -9, -19 and -29 are codes that ask for matching, with -9.2 falling under the
  // first; other values, such as -0.2, are alpha itself.
  double halpha;
  bool keep_alpha;
  double want_alpha;   // NaN: computed from the means
  int match;           // 0 none, 1 alpha from the means of all elements, 2 diagonal and off-diagonal means
};
void PrintTo(const AlphaCase& c, std::ostream* os) { *os << c.label; }

using Alpha = CaseTest<GenomicTest, AlphaCase>;

TEST_P(Alpha, MatchesTheMeansOfA22) {
  const AlphaCase& c = GetParam();
  const int n = 6;
  genotyped(n);
  // The mean diagonals are 0.97 for G and 1.1 for A22, the off-diagonal means about 0.0005 and
  // 0.27, so matching has a clear positive alpha to find.
  const Dense g = Dense::of(n, n, [](int i, int j) { return i == j ? 0.9 + 0.02 * i : 0.05 * std::cos(i + j); });
  const Dense a = Dense::of(n, n, [](int i, int j) { return i == j ? 1.1 : 0.2 + 0.01 * (i + j); });
  set_matrix(hhinverse.g22, g);
  set_matrix(hhinverse.a22, a);
  auto& h = hhinverse;
  double dmy = 0;
  // The means must be in hhinverse before calc_halpha, which works from them; dmy takes the
  // statistics that are not needed here.
  means_x22("g", h.gbar, h.ggbar, h.dgbar, dmy, dmy, dmy, dmy, h.g22);
  means_x22("a", h.a22bar, h.aa22bar, h.da22bar, dmy, dmy, dmy, dmy, h.a22);
  h.halpha = c.halpha;
  h.keep_alpha = c.keep_alpha;
  calc_halpha();
  // G* = beta G + alpha J with the alpha before any reset to 0
  const double alpha = h.halpha1, beta = h.hbeta;
  // Part 0 takes all 36 elements, part 1 the 6 on the diagonal and part 2 the 30 off it. For part
  // 2 the left comparison is false, so only elements with i != j pass.
  auto mean = [&](const Dense& x, int part) {
    double s = 0;
    for (int j = 1; j <= n; ++j)
      for (int i = 1; i <= n; ++i)
        if (part == 0 || (part == 1) == (i == j)) s += x(i, j);
    return s / (part == 0 ? n * n : part == 1 ? n : n * (n - 1));
  };
  const Dense gs = Dense::of(n, n, [&](int i, int j) { return beta * g(i, j) + alpha; });
  if (c.match == 1) {
    // The difference of the overall means is about 0.408 - 0.162 = 0.246.
    EXPECT_NEAR(alpha, mean(a, 0) - mean(g, 0), 1e-14);
    // Among the cases with match 1 only code -29 is below -19; its beta is about 1 - 0.246/2 =
    // 0.877.
    if (c.halpha < -19) {
      EXPECT_DOUBLE_EQ(beta, 1 - alpha / 2);  // G* = (1 - alpha/2) G + alpha J
    } else {
      EXPECT_EQ(beta, 1.0);
      EXPECT_NEAR(mean(gs, 0), mean(a, 0), 1e-14);
    }
  } else if (c.match == 2) {
    // Two means fix two unknowns: beta is about (1.1 - 0.27)/(0.97 - 0.0005) = 0.856, and alpha
    // about 0.27.
    EXPECT_NEAR(mean(gs, 1), mean(a, 1), 1e-14);
    EXPECT_NEAR(mean(gs, 2), mean(a, 2), 1e-14);
  } else {
    EXPECT_EQ(alpha, c.want_alpha);
    EXPECT_EQ(beta, 1.0);
  }
  // a negative alpha is set to 0 unless kept
  EXPECT_EQ(h.halpha, alpha < 0 && !c.keep_alpha ? 0.0 : alpha);
  EXPECT_EQ(screen_text().find("\"alpha\" is negative") != std::string::npos, alpha < 0);
  if (alpha < 0) {
    EXPECT_NE(log_text().find(c.keep_alpha ? "-> this might yield non-p.d. G or MME" : "-> set to zero"),
              std::string::npos);
  }
}

// NAN is never compared, because the cases that carry it have a nonzero match and take the
// branches for the means.
INSTANTIATE_TEST_SUITE_P(Codes, Alpha,
                         ::testing::Values(AlphaCase{"code -9", -9, false, NAN, 1}, AlphaCase{"code -9.2", -9.2, false, NAN, 1},
                                           AlphaCase{"code -19", -19, false, NAN, 2},
                                           AlphaCase{"code -29", -29, false, NAN, 1},
                                           AlphaCase{"given 0.3", 0.3, false, 0.3, 0},
                                           AlphaCase{"given -0.2", -0.2, false, -0.2, 0},
                                           AlphaCase{"given -0.2 kept", -0.2, true, -0.2, 0}),
                         named_by([](const AlphaCase& c) { return c.label; }));

TEST_F(GenomicTest, Code19WithoutSpreadInGStops) {
  genotyped(3);
  // With equal overall and diagonal means the off-diagonal mean is (3 * 0.5 - 0.5)/2 = 0.5 as
  // well, so beta would be a division by zero.
  hhinverse.gbar = hhinverse.dgbar = 0.5;  // mean diagonal = off-diagonal mean
  hhinverse.a22bar = 0.6;
  hhinverse.da22bar = 1.0;
  hhinverse.halpha = -19;
  EXPECT_STOP(calc_halpha(), "code -19: mean diagonal and off-diagonal element of G are equal");
}

// The tiled Cholesky factor and inverse against LAPACK's and the identity
// A A^-1 = I, on orders about the panel and tile width; a pivot that is not
// positive is reported at its place.
TEST(TiledInverse, FactorAndInverseOfLapackAndTheIdentity) {
  for (const int64_t n : {1, 255, 256, 257, 700}) {
    SCOPED_TRACE(n);
    std::mt19937 rng(static_cast<unsigned>(n));
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<double> a(static_cast<size_t>(n * n));
    for (int64_t j = 0; j < n; ++j)
      for (int64_t i = j; i < n; ++i) a[static_cast<size_t>(i + j * n)] = a[static_cast<size_t>(j + i * n)] = 0.3 * u(rng);
    // The diagonal is 2 + 0.03n, 23 at order 700. That is far from diagonal dominance; the matrix
    // is positive definite because the eigenvalues of the random part stay within about 0.35
    // sqrt(n), near 9 at that order.
    for (int64_t i = 0; i < n; ++i) a[static_cast<size_t>(i * (n + 1))] = 2.0 + 0.3 * static_cast<double>(n) / 10.0;
    std::vector<double> f = a, l = a;
    ASSERT_EQ(potrf_tiled(n, f.data(), n), 0);
    int info = 0;
    const int ni = static_cast<int>(n);
    dpotrf_("L", &ni, l.data(), &ni, &info, 1);
    double df = 0;
    // Only the lower triangle is compared, as the factor is stored there and the upper one still
    // holds the input.
    for (int64_t j = 0; j < n; ++j)
      for (int64_t i = j; i < n; ++i) df = std::max(df, std::fabs(f[static_cast<size_t>(i + j * n)] - l[static_cast<size_t>(i + j * n)]));
    EXPECT_LT(df, 1e-13);
    // Both inversions work in place on the factor from the step before, so they must follow a
    // factorisation that succeeded.
    potri_tiled(n, f.data(), n);
    dpotri_("L", &ni, l.data(), &ni, &info, 1);
    double di = 0, big = 0;
    for (int64_t j = 0; j < n; ++j)
      for (int64_t i = j; i < n; ++i) {
        di = std::max(di, std::fabs(f[static_cast<size_t>(i + j * n)] - l[static_cast<size_t>(i + j * n)]));
        big = std::max(big, std::fabs(l[static_cast<size_t>(i + j * n)]));
      }
    EXPECT_LT(di / big, 1e-13);
    // the strict upper triangle keeps the matrix; A times the inverse is I
    const auto inv = [&](int64_t i, int64_t j) { return f[static_cast<size_t>(std::max(i, j) + std::min(i, j) * n)]; };
    double e = 0;
    // About seven columns spread over the matrix are checked. The step is at least 1, since n / 7
    // is 0 for order 1 and the loop would not advance.
    for (int64_t i = 0; i < n; ++i)
      for (int64_t j = 0; j < n; j += std::max<int64_t>(1, n / 7)) {
        double s = 0;
        for (int64_t k = 0; k < n; ++k) s += a[static_cast<size_t>(i + k * n)] * inv(k, j);
        e = std::max(e, std::fabs(s - (i == j ? 1.0 : 0.0)));
      }
    EXPECT_LT(e, 1e-12);
    // The first row of the upper triangle stands for the rest: both steps must leave it as in the
    // input.
    for (int64_t j = 1; j < n; ++j) EXPECT_EQ(f[static_cast<size_t>(j * n)], a[static_cast<size_t>(j * n)]);
  }
  // a negative pivot at equation 300 of 600
  std::vector<double> d(600 * 600, 0.0);
  // The stride of 601 walks down the diagonal. With zeros elsewhere no elimination alters a pivot,
  // so the -1 at index 299 is met unchanged and reported counting from 1, as 300.
  for (int64_t i = 0; i < 600; ++i) d[static_cast<size_t>(i * 601)] = i == 299 ? -1.0 : 1.0;
  EXPECT_EQ(potrf_tiled(600, d.data(), 600), 300);
}

}  // namespace
}  // namespace tvn::test
