// The GRM-only run ("--hinv" with "GRM..."): G and its inverse in the dense,
// Woodbury and APY forms against the dense matrices of the marker file, the
// eigenvalues, the section of "SumPedigree.out", and the refused options.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/x22_files.h"
#include "support/dense_reml.h"
#include "support/run_tavrin.h"

namespace {

using namespace tvn::test;

// Draws small random marker tables, runs the program on them with "--hinv" and compares the
// matrices it writes with ones computed here by plain dense algebra. The fixture keeps the counts
// of its latest run, so the expected G is rebuilt from the same data that went into the marker
// file. That is why a test calls run() first and only then computes what it expects. With n = 8
// animals a full triangle has 8 * 9 / 2 = 36 elements, the count looked for in the summaries.
constexpr int n = 8;

// Both indices of c start at 0, while the Dense matrices built from it are indexed from 1.
struct Markers {
  std::vector<std::vector<int>> c;  // animal, marker
  int p = 0;
};

// The seed fixes the counts for a given standard library, but uniform_int_distribution may give
// others elsewhere. The tests therefore derive their expected matrices from the drawn counts and
// hold no literal elements of G.
Markers draw(int p, unsigned seed) {
  std::mt19937 rng(seed);
  Markers m;
  m.p = p;
  m.c.assign(n, std::vector<int>(static_cast<size_t>(p)));
  for (auto& row : m.c)
    for (int& x : row) x = std::uniform_int_distribution<int>(0, 2)(rng);
  return m;
}

// "MarkerCounts.dat": ascending IDs 1001, 1004, ...
std::string marker_file(const Markers& m) {
  std::string s;
  // Row i gets ID 1001 + 3 i, so the eight IDs run from 1001 to 1022 with gaps. They ascend with
  // i, which keeps the animals in the row order of the expected matrices.
  for (int i = 0; i < n; ++i) {
    s += std::to_string(1001 + 3 * i);
    for (int x : m.c[static_cast<size_t>(i)]) s += " " + std::to_string(x);
    s += "\n";
  }
  return s;
}

// G = M M'/d + eps I of the counts centred by their frequencies (or not).
Dense grm(const Markers& m, double eps, bool centre = true) {
  Dense x(n, m.p);
  double d = 0;
  for (int j = 0; j < m.p; ++j) {
    double q = 0;
    for (int i = 0; i < n; ++i) q += m.c[static_cast<size_t>(i)][static_cast<size_t>(j)];
    // Counts run from 0 to 2, hence the divisor 2n. A marker whose counts sum to 4 has q = 4/16 =
    // 0.25, adds 2 * 0.25 * 0.75 = 0.375 to d and has 0.5 taken off each count. Without centring q
    // is 0, the counts stay raw and d ends as the number of markers.
    q = centre ? q / (2.0 * n) : 0;
    d += centre ? 2 * q * (1 - q) : 1;
    for (int i = 0; i < n; ++i) x(i + 1, j + 1) = m.c[static_cast<size_t>(i)][static_cast<size_t>(j)] - 2 * q;
  }
  Dense g(n, n);
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < n; ++k) {
      double s = 0;
      for (int j = 0; j < m.p; ++j) s += x(i + 1, j + 1) * x(k + 1, j + 1);
      // Epsilon goes on the diagonal after the division by d, so it is not scaled by the markers.
      g(i + 1, k + 1) = s / d + (i == k ? eps : 0.0);
    }
  return g;
}

// A run on p markers drawn from seed, in a directory kept for the test.
class GrmOnlyRun : public ::testing::Test {
 protected:
  // The options are whole lines of the SPECIAL block, each with its own newline, since END follows
  // directly. With markers false the counts are still drawn into m_ but no marker file is written.
  RunResult run(int p, unsigned seed, const std::string& options, bool markers = true) {
    m_ = draw(p, seed);
    if (markers) dir_.write("MarkerCounts.dat", marker_file(m_));
    dir_.write("tavrin.par", "# G alone\nSPECIAL\n  HINV SNPS " + std::to_string(p) + "\n" + options + "END\n");
    return dir_.run(TAVRIN_EXE, {"--hinv"});
  }
  // "GRM.dat" holds G + eps I and "GRMInv.dat" its inverse.
  void expect_g_and_inverse(const RunResult& r, double eps) const {
    const Dense g = grm(m_, eps);
    expect_near(read_upper(r, "GRM.dat", false, n), g, "G");
    expect_near(read_upper(r, "GRMInv.dat", false, n), spd_inverse(g), "G-inverse", 1e-10);
  }
  Markers m_;
  RunDir dir_;
};

TEST_F(GrmOnlyRun, DenseFormWritesGAndItsInverseWithTheSummary) {
  const RunResult r = run(6, 1u, "  HINV GRM\n  HINV GRMINV\n  HINV EPSILON 0.05\n");
  ASSERT_EQ(r.status, 0) << r.out;
  expect_g_and_inverse(r, 0.05);
  tvn::test::expect_in_order(
      r.file("SumPedigree.out"),
      {" Module HINVERSE: Wrote out file(s) with GRM/GRM-Inverse only\n",
       " No. of markers used                               =            6\n",
       " No. of genotyped animals                          =            8\n",
       " Centering of markers                              = \"FREQ\"\n",
       " Method for GRM                                    = \"VRADEN1\"\n",
       " Method for GRM Inverse                            = \"FULLINV\"\n", " Denominator of G ",
       " Constant added to diagonals of G (epsilon)        = 0.500000E-01\n", " Log determinant of G ",
       " No. of non-zero elements in GRM (one triangle)    =           36\n",
       " No. of non-zero elem.s in GRM inverse (triangle)  =           36\n",
       " Output file with GRM                              = GRM.dat\n",
       " Output file with inverse of GRM                   = GRMInv.dat\n", "= end of file ="});
  EXPECT_EQ(r.file("SumPedigree.out").find("eigenvalues"), std::string::npos);
}

TEST_F(GrmOnlyRun, WoodburyFormWritesTheDenseInverse) {
  // Five markers for eight animals give M M' a rank of at most 5, so G has an inverse only through
  // the epsilon of 0.02.
  const RunResult r = run(5, 2u, "  HINV GRMINV WOOD BIN\n  HINV EPSILON 0.02\n");
  ASSERT_EQ(r.status, 0) << r.out;
  const Dense g = grm(m_, 0.02);
  expect_near(read_upper(r, "GRMInv.BIN", true, n), spd_inverse(g), "Woodbury", 1e-9);
  // Only the inverse was asked for, so G itself must not appear as a file.
  EXPECT_FALSE(r.has("GRM.dat"));
  Dense l = g;
  double logdet = 0;
  ASSERT_TRUE(tvn::test::factorise(l, logdet));
  const std::string s = r.file("SumPedigree.out");
  EXPECT_NE(s.find("= \"WOODBUR\"\n"), std::string::npos);
  const size_t at = s.find(" Log determinant of G ");
  ASSERT_NE(at, std::string::npos) << s;
  EXPECT_NEAR(std::stod(s.substr(s.find('=', at) + 1)), logdet, 1e-4 * std::fabs(logdet));
  EXPECT_NE(s.find(" Output file with inverse of GRM                   = GRMInv.BIN\n"), std::string::npos);
}

TEST_F(GrmOnlyRun, ApyFormWithOneNonCoreAnimalWritesTheExactInversePartStored) {
  // APY approximates only the elements between two different non-core animals. With 7 of 8 animals
  // in the core there is no such pair, so the result must equal the dense inverse. The stored
  // elements are 28 + 7 + 1 = 36, as many as in a full triangle.
  const RunResult r = run(12, 3u, "  HINV GRMINV APY FIRST 7\n  HINV EPSILON 0.05\n");
  ASSERT_EQ(r.status, 0) << r.out;
  // part-stored: the core block, the core by non-core column, the diagonal
  expect_near(read_upper(r, "GPYInv.dat", false, n), spd_inverse(grm(m_, 0.05)), "APY", 1e-9);
  EXPECT_NE(r.out.find(" File \"GPYInv.dat\" written out:"), std::string::npos) << r.out;
  tvn::test::expect_in_order(r.file("SumPedigree.out"),
                             {" No. of \"core\" animals for APY                     =            7\n",
                              " Method to determine \"core\"                        = \"FIRST\"\n",
                              " Method for GRM Inverse                            = \"MISZTAL\"\n",
                              " No. of non-zero elem.s in GRM inverse (triangle)  =           36\n"});
  EXPECT_EQ(r.file("SumPedigree.out").find("Log determinant"), std::string::npos);
}

// G asked for with the APY form: the file holds the APY approximation of G,
// the matrix whose inverse the APY inverse is: G itself but between two
// non-core animals, where it is Gnc Gcc^-1 Gcn.
TEST_F(GrmOnlyRun, ApyFormWritesTheApproximationOfGThatItsInverseInverts) {
  const RunResult r = run(12, 7u, "  HINV GRM\n  HINV GRMINV APY FIRST 5\n  HINV EPSILON 0.05\n");
  ASSERT_EQ(r.status, 0) << r.out;
  const int nc = 5;
  const Dense g = grm(m_, 0.05);
  const Dense gcc = Dense::of(nc, nc, [&](int i, int j) { return g(i, j); });
  // Column j of this block is animal nc + j, so 1 to 3 stand for animals 6 to 8.
  const Dense gcn = Dense::of(nc, n - nc, [&](int i, int j) { return g(i, nc + j); });
  const Dense w = transpose(gcn) * spd_inverse(gcc) * gcn;
  const Dense want = Dense::of(n, n, [&](int i, int j) {
    // The diagonal of the non-core animals keeps the value of G; only their off-diagonal elements
    // come from w.
    return i > nc && j > nc && i != j ? w(i - nc, j - nc) : g(i, j);
  });
  const Dense gpy = read_upper(r, "GPY.dat", false, n);
  expect_near(gpy, want, "APY approximation of G", 1e-10);
  expect_near(read_upper(r, "GPYInv.dat", false, n), spd_inverse(want), "its APY inverse", 1e-9);
  EXPECT_NE(r.out.find("End: setting up & writing out \"GPY.dat\""), std::string::npos) << r.out;
  // The approximated G is full with 36 elements, but its inverse has no elements between different
  // non-core animals: 15 in the core, 5 * 3 beside it and 3 on the diagonal make 33.
  tvn::test::expect_in_order(r.file("SumPedigree.out"),
                             {" No. of non-zero elements in GRM (one triangle)    =           36\n",
                              " No. of non-zero elem.s in GRM inverse (triangle)  =           33\n",
                              " Output file with GRM                              = GPY.dat\n",
                              " Output file with inverse of GRM                   = GPYInv.dat\n"});
}

TEST_F(GrmOnlyRun, EigenvaluesAndTheInverseFromTheEigenvectorsWrittenOnce) {
  // GRMEIG VEC alone must also yield G and its inverse, both checked below.
  const RunResult r = run(6, 4u, "  HINV GRMEIG VEC\n  HINV EPSILON 0.05\n");
  ASSERT_EQ(r.status, 0) << r.out;
  expect_g_and_inverse(r, 0.05);
  size_t writes = 0;
  for (size_t at = r.out.find("File \"GRMInv.dat\" written out"); at != std::string::npos;
       at = r.out.find("File \"GRMInv.dat\" written out", at + 1))
    ++writes;
  EXPECT_EQ(writes, 1u) << r.out;
  EXPECT_TRUE(r.has("GRMEig.dat"));
  EXPECT_TRUE(r.has("GRMEVecs.dat"));
  // Six markers leave at least two of the eight eigenvalues of M M'/d at zero. Epsilon raises each
  // one by 0.05, so all 8 count as above zero.
  tvn::test::expect_in_order(r.file("SumPedigree.out"),
                             {" Output file with eigenvalues of GRM               = GRMEig.dat\n",
                              " No. of eigenvalues > operational zero             =            8\n",
                              " ... no. of PCs explaining 95% of variation",
                              " Output file with eigenvectors of GRM              = GRMEVecs.dat\n"});
}

TEST_F(GrmOnlyRun, AForcedInverseWithoutEpsilonWarns) {
  // Centring makes the rows of M sum to zero, which leaves G singular when epsilon is 0. Raw
  // counts at 12 markers can reach the full rank of 8, so an inverse exists to compare with.
  const RunResult r = run(12, 5u, "  HINV GRMONLY\n  HINV EPSILON 0\n  HINV CENTER NONE\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Inverse of GRM required but no modification of \"raw\" GRM (epsilon is zero)"),
            std::string::npos)
      << r.out;
  expect_near(read_upper(r, "GRMInv.dat", false, n), spd_inverse(grm(m_, 0, false)), "G-inverse", 1e-9);
}

TEST_F(GrmOnlyRun, RefusedOptions) {
  // This run has to come first: the later ones write "MarkerCounts.dat" into the same directory,
  // and the check that the file is not mentioned relies on its absence.
  const RunResult blend = run(6, 6u, "  HINV GRMINV\n  HINV LAMBDA 0.9\n", false);
  EXPECT_EQ(blend.status, 1);
  EXPECT_NE(blend.out.find("\"Blending\" with A22 not available for this option - set lambda =1"), std::string::npos)
      << blend.out;
  EXPECT_EQ(blend.out.find("MarkerCounts"), std::string::npos);  // before the marker file is looked for
  const RunResult apy2 = run(6, 6u, "  HINV APY2 FIRST 4\n  HINV GRMONLY\n");
  EXPECT_EQ(apy2.status, 1);
  EXPECT_NE(apy2.out.find("APYFORM MISZTA2"), std::string::npos) << apy2.out;
  EXPECT_NE(apy2.out.find("work in progress"), std::string::npos) << apy2.out;
  const RunResult eig = run(6, 6u, "  HINV GRMINV APY FIRST 4\n  HINV GRMEIG\n");
  EXPECT_EQ(eig.status, 1);
  EXPECT_NE(eig.out.find("Conflicting options: eigenvalues of the GRM with APY form MISZTAL"), std::string::npos)
      << eig.out;
}

}  // namespace
