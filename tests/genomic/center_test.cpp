// Centring of the marker counts: the table of centred values and the
// denominator by method, the given and the base-population frequencies.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/freeread.h"
#include "genomic/genomic_fixture.h"
#include "support/cases.h"

namespace tvn::test {
namespace {

// One centring of a small table of counts. center_marks and center_xmm2 share the inputs but leave
// different things in ss_denom, so a row's expected value depends on its xmm2 flag.
struct CentreCase {
  std::string label;
  std::string how_center, how_grm;
  Counts counts;                   // one row per animal
  // Empty means that no file is written, as for methods that take p from the counts or need none.
  std::vector<double> freqs;       // "Frequencies" for FIXP
  bool xmm2;                       // center_xmm2, else center_marks
  std::vector<double> want;        // column 1 after the centring, by animal
  double ss_denom;                 // d (center_marks) or 1/d (center_xmm2)
};
void PrintTo(const CentreCase& c, std::ostream* os) { *os << c.label; }

using Centring = CaseTest<GenomicTest, CentreCase>;

// Sets the options and markers first, then writes the frequency file, since the centring call
// reads all of them.
TEST_P(Centring, TurnsCountsIntoDeviations) {
  const CentreCase& c = GetParam();
  hhinverse.how_center = c.how_center;
  hhinverse.how_grm = c.how_grm;
  set_markers(c.counts);
  if (!c.freqs.empty()) {
    std::string s;
    // std::to_string keeps six decimals, so a frequency with more would reach the file rounded;
    // 0.25 and 0.5 are exact.
    for (double f : c.freqs) s += std::to_string(f) + "\n";
    write_file("Frequencies", s);
  }
  if (c.xmm2) center_xmm2();
  else center_marks();
  // Only the first marker's column is compared; further markers in a case show through ss_denom.
  for (size_t i = 0; i < c.want.size(); ++i) EXPECT_NEAR(mems.xmm2(i + 1, 1), c.want[i], 1e-15) << "animal " << i + 1;
  EXPECT_NEAR(hhinverse.ss_denom, c.ss_denom, 1e-15);
}

const double s25 = std::sqrt(0.375);  // sqrt(2pq) at p = 0.25

// A centred value is the count less 2p. With observed counts 0, 0, 2, 1, p = 3/8, so 0 becomes
// -0.75 and 2pq = 0.46875, whose reciprocal center_xmm2 stores. YANG also divides each column by
// sqrt(2pq) and takes the number of markers, 2, as denominator. HALF in center_xmm2 stays unscaled
// even under YANG. NONE leaves the counts alone, with 2 from center_marks and -1 from center_xmm2.
// Counts are rounded first: 1.5 gives 2 - 0.5 = 1.5, and 0.4 gives 0 - 0.5.
INSTANTIATE_TEST_SUITE_P(
    Methods, Centring,
    ::testing::Values(
        CentreCase{"p 0.25 VanRaden", "FIXP", "VRADEN1", {{0}, {1}, {2}}, {0.25}, false, {-0.5, 0.5, 1.5}, 0.375},
        CentreCase{"two markers add their 2pq", "FIXP", "VRADEN1", {{0, 1}, {1, 1}}, {0.25, 0.5}, false,
                   {-0.5, 0.5}, 0.375 + 0.5},
        CentreCase{"p 0.25 YANG", "FIXP", "YANG", {{0, 2}, {1, 1}, {2, 0}}, {0.25, 0.5}, false,
                   {-0.5 / s25, 0.5 / s25, 1.5 / s25}, 2},
        CentreCase{"observed p", "FREQ", "VRADEN1", {{0}, {1}, {2}, {1}}, {}, false, {-1, 0, 1, 0}, 0.5},
        CentreCase{"observed p other runs", "FREQ", "VRADEN1", {{0}, {0}, {2}, {1}}, {}, true,
                   {-0.75, -0.75, 1.25, 0.25}, 1 / 0.46875},
        CentreCase{"half", "HALF", "VRADEN1", {{0, 1}, {1, 1}, {2, 0}}, {}, false, {-1, 0, 1}, 1},
        CentreCase{"half other runs", "HALF", "YANG", {{0, 1}, {1, 1}, {2, 0}}, {}, true, {-1, 0, 1}, 1},
        CentreCase{"none", "NONE", "VRADEN1", {{0, 1}, {2, 1}}, {}, false, {0, 2}, 2},
        CentreCase{"none other runs", "NONE", "VRADEN1", {{0, 1}, {2, 1}}, {}, true, {0, 2}, -1},
        CentreCase{"a count of 1.5 is a 2", "FIXP", "VRADEN1", {{1.5}, {0.4}}, {0.25}, false, {1.5, -0.5}, 0.375}),
    named_by([](const CentreCase& c) { return c.label; }));

TEST_F(GenomicTest, OtherRunsKeepAGivenFactorAndTheFrequencies) {
  set_markers({{0, 2}, {2, 2}});
  // A positive factor set beforehand must survive. Worked out from these counts it would be 2, as
  // 2pq is 0.5 for the first marker and 0 for the second, so 0.25 tells the two apart.
  hhinverse.ss_denom = 0.25;
  center_xmm2();
  EXPECT_EQ(hhinverse.ss_denom, 0.25);
  EXPECT_EQ(hhinverse.fvec(1), 0.5);
  EXPECT_EQ(hhinverse.fvec(2), 1.0);
  EXPECT_EQ(mems.xmm2(2, 2), 0.0);  // carried by both twice: p = 1
}

// Both files are present with different values. From the text, 0 - 2 * 0.25 = -0.5; the binary
// file's 0.1 would give -0.2 and a denominator of 0.36.
TEST_F(GenomicTest, TheTextFileOfFrequenciesComesFirst) {
  set_markers({{0, 1}, {2, 1}});
  hhinverse.how_center = "FIXP";
  write_file("Frequencies", "0.25 0.5\n");
  RecWriter w("FoundFreqs.BIN");
  w.put(std::vector<double>{0.1, 0.1});
  w.close();
  center_marks();
  EXPECT_DOUBLE_EQ(mems.xmm2(1, 1), -0.5);
  EXPECT_DOUBLE_EQ(hhinverse.ss_denom, 0.375 + 0.5);
  // Unlike center_xmm2, which leaves the frequencies in fvec, center_marks ends with fvec
  // released.
  EXPECT_FALSE(hhinverse.fvec.allocated());
}

// With no text file the binary one is read: the count 2 at p = 0.25 becomes 2 - 0.5 = 1.5.
TEST_F(GenomicTest, TheBinaryFileOfFrequenciesServesWithoutTheText) {
  set_markers({{0, 1}, {2, 1}});
  hhinverse.how_center = "FIXP";
  RecWriter w("FoundFreqs.BIN");
  w.put(std::vector<double>{0.25, 0.5});
  w.close();
  center_marks();
  EXPECT_DOUBLE_EQ(mems.xmm2(2, 1), 1.5);
}

// Centrings that stop, with their message.
struct CentreStop {
  std::string label;
  std::string how_center, how_grm;
  Counts counts;
  // Raw text rather than numbers, so that a case can hold a word, a missing value or one too many.
  std::string freq_text;  // "Frequencies"; empty: none
  bool xmm2;
  std::string message;
};
void PrintTo(const CentreStop& c, std::ostream* os) { *os << c.label; }

using CentringStop = CaseTest<GenomicTest, CentreStop>;

// Only the centring call stands inside EXPECT_STOP; the markers and the file are put in place
// before it, so a faulty count has to be found by the centring itself.
TEST_P(CentringStop, StopsWithItsMessage) {
  const CentreStop& c = GetParam();
  hhinverse.how_center = c.how_center;
  hhinverse.how_grm = c.how_grm;
  set_markers(c.counts);
  if (!c.freq_text.empty()) write_file("Frequencies", c.freq_text);
  EXPECT_STOP(c.xmm2 ? center_xmm2() : center_marks(), c.message);
}

// YANG divides by each marker's own 2pq, so a single monomorphic marker stops it and is named.
// VanRaden needs only a positive sum, so it stops when all markers have p of 0 or 1. The file must
// hold exactly one value from 0 to 1 per marker. BASE differs by routine: center_xmm2 refuses it
// outright, while center_marks goes on to mcpeek, which stops for want of A22.
INSTANTIATE_TEST_SUITE_P(
    Faults, CentringStop,
    ::testing::Values(
        CentreStop{"monomorphic under YANG", "FREQ", "YANG", {{0, 2}, {2, 2}}, "", false,
                   " Building GRM using YANG's method: 2pq = 0!\n Monomorphic marker found - running no. =           2\n"},
        CentreStop{"monomorphic under YANG other runs", "FREQ", "YANG", {{2, 1}, {2, 0}}, "", true,
                   " Monomorphic marker found - running no. =           1\n"},
        CentreStop{"all monomorphic under VanRaden", "FREQ", "VRADEN1", {{0, 2}, {0, 2}}, "", false,
                   " Denominator of the genomic relationship matrix is not positive"},
        CentreStop{"given p of 0 and 1 only", "FIXP", "VRADEN1", {{0, 2}, {0, 2}}, "0 1\n", false,
                   " Denominator of the genomic relationship matrix is not positive"},
        CentreStop{"all monomorphic other runs", "FREQ", "VRADEN1", {{2}, {2}}, "", true,
                   " Denominator of the genomic relationship matrix is not positive"},
        CentreStop{"no frequency file", "FIXP", "VRADEN1", {{0}}, "", false,
                   " File with Fixed/Founder frequencies not found!\n --> need \"Frequencies\" or \"FoundFreqs.BIN\"\n"},
        CentreStop{"too few frequencies", "FIXP", "VRADEN1", {{0, 1}}, "0.5\n", false,
                   " File with given allele frequencies \"Frequencies\": 1 values"},
        CentreStop{"too many frequencies", "FIXP", "VRADEN1", {{0, 1}}, "0.5 0.5\n0.5\n", false,
                   " File with given allele frequencies \"Frequencies\": more values than markers"},
        CentreStop{"a frequency above 1", "FIXP", "VRADEN1", {{0, 1}}, "0.5 1.2\n", false,
                   "\"Frequencies\": the frequency of marker no. 2 is"},
        CentreStop{"a word for a frequency", "FIXP", "VRADEN1", {{0, 1}}, "0.5\nabc\n", false,
                   "\"Frequencies\": line 2 does not read"},
        CentreStop{"a count of 3", "FREQ", "VRADEN1", {{0, 1}, {3, 1}, {1, 1}}, "", false,
                   " Marker count outside 0 to 2: marker no.           1  genotyped animal no.           2\n"},
        CentreStop{"a count of -0.6", "FREQ", "VRADEN1", {{0, 1}, {1, -0.6}}, "", true,
                   " Marker count outside 0 to 2: marker no.           2  genotyped animal no.           2\n"},
        CentreStop{"unknown code", "FRQE", "VRADEN1", {{0}}, "", false,
                   " invalid option for centering of marker counts FRQE"},
        CentreStop{"unknown code other runs", "NON", "VRADEN1", {{0}}, "", true,
                   " invalid option for centering of marker counts NON"},
        CentreStop{"base frequencies other runs", "BASE", "VRADEN1", {{0}}, "", true,
                   " estimate base population/fixed frequencies - only with --hinv\n"},
        CentreStop{"base without A22", "BASE", "VRADEN1", {{0}}, "", false, " mcpeek: a22 not set\n"}),
    named_by([](const CentreStop& c) { return c.label; }));

// Base-population frequencies.
class BaseFreqs : public GenomicTest {
 protected:
  // A22-inverse given directly (2 animals): B.
  void given_inverse(const Dense& b) {
    set_matrix(hhinverse.a22inv, b);
    // mcpeek takes the inverse as ready through this flag; with neither it nor A22 given, it stops
    // with "a22 not set".
    hhinverse.a22inv_set = true;
    singlestep.nanim22 = b.rows();
  }
  // Reads BaseFreq.dat, one row per marker: the running number, then the estimate before any
  // limiting, then a further frequency. Only the test with the identity compares that last column.
  std::vector<std::vector<double>> base_file() {
    std::vector<std::vector<double>> rows;
    std::vector<double> v;
    LineReader in;
    EXPECT_EQ(in.open("BaseFreq.dat"), 0);
    for (std::string l; in.next(l);) {
      EXPECT_EQ(read_all(l, v), ReadStatus::ok);
      rows.push_back(v);
    }
    return rows;
  }
  // Allocated by the test to the number of markers before mcpeek fills it.
  Vec<double> freq_;
};

TEST_F(BaseFreqs, WithTheIdentityTheyAreTheObservedOnes) {
  const Counts c = random_counts(6, 5, 11u);
  set_markers(c);
  given_inverse(Dense::identity(6));
  freq_.alloc(5);
  mcpeek(freq_);
  const auto rows = base_file();
  ASSERT_EQ(rows.size(), 5u);
  for (int j = 1; j <= 5; ++j) {
    double s = 0;
    for (const auto& r : c) s += r[j - 1];
    EXPECT_NEAR(freq_(j), s / 12, 1e-15);
    EXPECT_EQ(rows[j - 1][0], j);
    EXPECT_NEAR(rows[j - 1][1], s / 12, 1e-15);
    EXPECT_NEAR(rows[j - 1][2], s / 12, 1e-15);
  }
}

TEST_F(BaseFreqs, AGivenA22IsKeptAndTheEstimateIsItsGlsMean) {
  const Counts c = random_counts(5, 4, 5u);
  set_markers(c);
  // Positive definite, as spd_inverse needs: the diagonal runs from 1.1 to 1.5, and the
  // off-diagonal elements of a row add up to 0.83 at most.
  const Dense a = Dense::of(5, 5, [](int i, int j) { return i == j ? 1.0 + 0.1 * i : 0.5 / (1 + std::abs(i - j)); });
  set_matrix(hhinverse.a22, a);
  // Names what a22 holds at present, so it is set together with the matrix and checked again after
  // the call.
  hhinverse.a22_content = "A22";
  singlestep.nanim22 = 5;
  freq_.alloc(4);
  mcpeek(freq_);
  // A22 stays as it was for its later users (the blend, its own inverse)
  EXPECT_EQ(hhinverse.a22_content, "A22");
  // Exact equality: inverting A22 in its own storage, even if restored later to rounding, would
  // show here.
  EXPECT_EQ(dense(hhinverse.a22), a);
  const Dense ainv = spd_inverse(a);
  const Dense x = dense(c);
  for (int j = 1; j <= 4; ++j) {
    double num = 0, den = 0;
    for (int i = 1; i <= 5; ++i)
      for (int k = 1; k <= 5; ++k) {
        num += ainv(i, k) * x(k, j);
        den += ainv(i, k);
      }
    // The estimate is 1'A^-1 x / (2 * 1'A^-1 1): num and den sum over all pairs of animals, and
    // the 2 turns a mean count into a frequency.
    EXPECT_NEAR(freq_(j), num / (2 * den), 1e-13) << j;
  }
}

TEST_F(BaseFreqs, EstimatesJustOutsideTheRangeAreLimitedWithAWarning) {
  // The row sums r1 and r2 of B are the weights of the two animals and add up to 1. Counts 2, 0
  // therefore give 2 * r1 / 2 = -0.03, and counts 0, 2 give 1.02, one estimate below the range and
  // one above it.
  for (const auto& [r1, r2, m] : {std::tuple{-0.03, 1.03, Counts{{2}, {0}}}, std::tuple{-0.02, 1.02, Counts{{0}, {2}}}}) {
    restart();
    set_markers(m);
    // B 1 = (r1, r2): B = [[1, r1 - 1], [r1 - 1, r2 - r1 + 1]], positive definite
    given_inverse(Dense{{1, r1 - 1}, {r1 - 1, r2 - r1 + 1}});
    // Released before each new allocation, as the fixture's vector outlives the pass of the loop.
    freq_.clear();
    freq_.alloc(1);
    mcpeek(freq_);
    const double est = m[0][0] == 2 ? r1 : r2;
    EXPECT_EQ(freq_(1), est < 0 ? 0.0 : 1.0);
    EXPECT_NE(log_text().find(est < 0 ? "SNP no.           1  -3.000000000000" : "SNP no.           1   1.0200000000000"),
              std::string::npos)
        << log_text();
    // The file keeps the estimate as computed; only the returned frequency is limited to 0 or 1.
    EXPECT_NEAR(base_file()[0][1], est, 1e-14);
  }
}

TEST_F(BaseFreqs, AnEstimateBeyondTheLimitStopsAfterItsLine) {
  set_markers({{1, 2}, {1, 0}});
  // Row sums -0.08 and 1.08: marker 1, carried once by both, gets 0.5, but marker 2 gets 2 * -0.08
  // / 2 = -0.08, too far out to be limited as -0.03 is.
  given_inverse(Dense{{1, -1.08}, {-1.08, 2.16}});
  freq_.alloc(2);
  EXPECT_STOP(mcpeek(freq_), " -> forced stop");
  EXPECT_NE(screen_text().find(" Invalid estimate of founder frequency: SNP no.           2  -8.0000000000000"),
            std::string::npos);
  // The line of the offending marker, here the last, is in the file before the stop, so the
  // estimate can be looked up afterwards.
  EXPECT_EQ(base_file().size(), 2u);
}

// Row sums are -0.03 and 1.03. Marker 1 is estimated at -0.03 and limited to 0, so its count 2
// stays 2.0 where the unlimited value would give 2.06. Marker 2 has p = 0.5, so 1 - 1 = 0, and it
// alone adds to the denominator: 0 + 0.5.
TEST_F(BaseFreqs, CentringByThemUsesTheEstimates) {
  set_markers({{2, 1}, {0, 1}});
  given_inverse(Dense{{1, -1.03}, {-1.03, 2.06}});
  hhinverse.how_center = "BASE";
  center_marks();  // p limited to 0, and 0.5
  EXPECT_DOUBLE_EQ(mems.xmm2(1, 1), 2.0);
  EXPECT_DOUBLE_EQ(mems.xmm2(2, 2), 0.0);
  EXPECT_DOUBLE_EQ(hhinverse.ss_denom, 0.5);
}

}  // namespace
}  // namespace tvn::test
