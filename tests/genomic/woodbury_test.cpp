// The inverse of G by the Woodbury identity against dense inverses: the
// epsilon form with its log determinant and T matrix, the form blended
// with A22 (Colleau's A22 or the Schur complement, positive and kept
// negative alpha), the reduced rank with its eigen-files, the checks.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "common/eigendec_lapack.h"
#include "common/levels.h"
#include "common/recfile.h"
#include "genomic/a22_fixture.h"
#include "support/cases.h"

namespace tvn::test {
namespace {

// Keeps a private copy of the centred markers and their denominator, from which blend() builds the
// expected G densely. The copy is needed because a run releases mems.xmm2 and overwrites ss_denom.
class WoodTest : public A22Test {
 protected:
  // The fixture's pedigree (11 genotyped animals) and p markers.
  void SetUp() override {
    // The base set-up comes first; n_ can be read after build() has counted the genotyped animals.
    A22Test::SetUp();
    build(fixture_pedigree(), fixture_types());
    n_ = singlestep.nanim22;
  }
  // Centres the counts once to save M and d for the expected side, then loads the raw counts again
  // so that the run under test does its own centring.
  void markers(int p, unsigned seed = 5u) {
    counts_ = random_counts(n_, p, seed);
    // the centred markers and d, as the run will form them
    set_markers(counts_);
    center_marks();
    m_ = dense(mems.xmm2);
    d_ = hhinverse.ss_denom;
    set_markers(counts_);
    // Takes back the denominator that the centring above left behind, so the run does not start
    // from the test's own value.
    hhinverse.ss_denom = -1;
  }
  // The symmetric matrix of the lower triangle of x.
  static Dense lower(const Mat<double>& x) {
    // The tests rely on the lower triangle of the result alone; the upper one is filled here by
    // symmetry.
    const int n = static_cast<int>(x.extent(1));
    return Dense::of(n, n, [&](int i, int j) { return i >= j ? x(i, j) : x(j, i); });
  }
  // f M M' + c J + b A22 (A22 from the fixture's tabular A).
  Dense blend(double f, double c, double b) const {
    // With f = 0 and c = 0 this is just b A22, which the reduced-rank test uses for its prior
    // part.
    const Dense a22 = genotyped_block(tabular_nrm(fixture_pedigree()));
    const Dense mm = m_ * transpose(m_);
    return Dense::of(n_, n_, [&](int i, int j) { return f / d_ * mm(i, j) + c + b * a22(i, j); });
  }
  // The Woodbury inverse with the settings given.
  double run(double lambda, double eps, double alpha) {
    hhinverse.apy_form = "WOODBUR";
    hhinverse.hlambda = lambda;
    hhinverse.hepsil = eps;
    hhinverse.halpha = alpha;
    // Starts at a value that no form is expected to return, so a logdet of 0 from the blended form
    // shows that the routine wrote it.
    double logdet = -1;
    g22inv_wood(3, "g22", logdet);
    return logdet;
  }
  // A fresh blended run (lambda 0.5, epsilon 0, Colleau's A22) on counts c;
  // the result in full.
  Dense rerun(const Counts& c, double eigpc, double alpha) {
    // restart() clears the screen text and the settings in memory but leaves files in the working
    // directory, which the eigen-file test depends on. Everything a run needs is therefore set
    // again after it, and calc_a22 comes before run().
    restart();
    build(fixture_pedigree(), fixture_types());
    set_markers(c);
    calc_a22(0);
    hhinverse.wood_eigpc = eigpc;
    run(0.5, 0, alpha);
    return lower(hhinverse.g22);
  }
  int n_ = 0;
  Counts counts_;
  Dense m_;
  double d_ = 0;
};

// Here G = 0.9 M M' / d + 0.05 I, and its inverse is 20 I - T T' with one column of T for each of
// the 5 markers. The test compares both the matrix in memory and the one rebuilt from the file
// with the dense inverse.
TEST_F(WoodTest, EpsilonFormIsTheDenseInverseWithItsLogDeterminantAndT) {
  markers(5);
  hhinverse.hbeta = 0.9;
  hhinverse.tmatrix_out = true;
  const double logdet = run(1, 0.05, 0);
  Dense g = blend(0.9, 0, 0);
  for (int i = 1; i <= n_; ++i) g(i, i) += 0.05;
  const Dense ginv = lower(hhinverse.g22);
  EXPECT_TRUE(is_inverse(g, ginv));
  EXPECT_NEAR(logdet, tvn::test::logdet(g), 1e-11);  // Sylvester's identity
  EXPECT_FALSE(mems.xmm2.allocated());
  // The run leaves the reciprocal of d in ss_denom, not d itself.
  EXPECT_DOUBLE_EQ(hhinverse.ss_denom, 1 / d_);
  // (1/eps) I - T T' from the file
  RecReader r("Tmatrix.BIN");
  // Each record is one marker's column of n_ doubles; a sixth record would fail the check after
  // the loop.
  Dense t(n_, 5);
  for (int j = 1; j <= 5; ++j) {
    ASSERT_TRUE(r.next());
    const std::vector<double> col = r.get_vec<double>(static_cast<size_t>(n_));
    for (int i = 1; i <= n_; ++i) t(i, j) = col[static_cast<size_t>(i - 1)];
  }
  EXPECT_FALSE(r.next());
  Dense x = Dense::identity(n_);
  for (int i = 1; i <= n_; ++i) x(i, i) = 1 / 0.05;
  EXPECT_TRUE(same_matrix(x - t * transpose(t), ginv));
}

// With nothing to invert, the call returns early: logdet keeps its -1, the markers stay allocated
// and no g22 is made.
TEST_F(WoodTest, NoGenotypedAnimalTouchesNothing) {
  markers(5);
  singlestep.nanim22 = 0;
  double logdet = -1;
  g22inv_wood(3, "g22", logdet);
  EXPECT_EQ(logdet, -1);
  EXPECT_TRUE(mems.xmm2.allocated());
  EXPECT_FALSE(hhinverse.g22.allocated());
}

// keep lets a negative alpha enter the blend as it is; how_a22 chooses whether A22 is built
// beforehand.
struct BlendCase {
  std::string label, how_a22;
  double alpha;
  bool keep;
};
void PrintTo(const BlendCase& c, std::ostream* os) { *os << c.label; }
using WoodBlend = CaseTest<WoodTest, BlendCase>;

TEST_P(WoodBlend, IsTheDenseInverseOfTheBlendedG) {
  const BlendCase& c = GetParam();
  markers(5);
  hhinverse.how_a22 = c.how_a22;
  hhinverse.keep_alpha = c.keep;
  // The INDIREC cases go without this call, so there the run has to obtain its A22 part itself.
  if (c.how_a22 == "COLLEAU") calc_a22(0);
  const double logdet = run(0.5, 0, c.alpha);
  // Alpha sits inside the lambda part: with lambda 0.5 and alpha 0.2 every element of G gains 0.5
  // * 0.2 = 0.1.
  const Dense g = blend(0.5, 0.5 * c.alpha, 0.5);
  EXPECT_TRUE(is_inverse(g, lower(hhinverse.g22)));
  // The blended form reports 0 in place of a log determinant, so callers cannot use this value as
  // one.
  EXPECT_EQ(logdet, 0);
  EXPECT_FALSE(mems.xmm2.allocated());
}

// The labels go to GoogleTest unchanged as test names, so they may hold just letters, digits and
// underscores and have to be unique.
INSTANTIATE_TEST_SUITE_P(
    Forms, WoodBlend,
    ::testing::Values(BlendCase{"ColleauPositiveAlpha", "COLLEAU", 0.2, false},
                      BlendCase{"SchurPositiveAlpha", "INDIREC", 0.2, false},
                      BlendCase{"ColleauNoAlpha", "COLLEAU", 0.0, false},
                      BlendCase{"ColleauKeptNegativeAlpha", "COLLEAU", -0.05, true},
                      BlendCase{"SchurKeptNegativeAlpha", "INDIREC", -0.05, true}),
    [](const auto& i) { return i.param.label; });

// Alpha -10 adds 0.5 * -10 = -5 to every element, far more than the marker and A22 parts can
// offset.
TEST_F(WoodTest, AKeptNegativeAlphaThatMakesTheBlendIndefiniteStops) {
  markers(5);
  hhinverse.keep_alpha = true;
  calc_a22(0);
  EXPECT_STOP(run(0.5, 0, -10), "not positive definite");
}

// A percentage of -1 skips the eigenvalue route and 100 keeps every eigenvector, so both have to
// agree up to rounding. Just the second run accounts for the two files.
TEST_F(WoodTest, AllEigenvectorsGiveTheFullRankResult) {
  markers(5);
  const Dense full = rerun(counts_, -1, 0.2);
  EXPECT_TRUE(same_matrix(rerun(counts_, 100, 0.2), full));
  EXPECT_TRUE(std::filesystem::exists("Wood_Evals.dat"));
  EXPECT_TRUE(std::filesystem::exists("Wood_Evecs.BIN"));
}

// Checks the approximation G = 0.5 A22 + Mt V V' Mt', where V holds the leading eigenvectors of Q.
// With all 6 vectors V V' is the identity and the full blend comes back.
TEST_F(WoodTest, ReducedRankIsTheInverseOverTheKeptEigenvectors) {
  markers(6);
  calc_a22(0);
  hhinverse.wood_eigpc = 80;
  run(0.5, 0, 0);
  // B = (0.5 A22)^-1, Mt = sqrt(0.5/d) M, Q = Mt' B Mt and its eigenvectors
  const Dense b = spd_inverse(blend(0, 0, 0.5));
  Dense mt = m_;
  for (int j = 1; j <= mt.cols(); ++j)
    for (int i = 1; i <= n_; ++i) mt(i, j) *= std::sqrt(0.5 / d_);
  const Dense q = transpose(mt) * b * mt;
  std::vector<double> a = q.colmajor(6), w(6), z(36);
  ASSERT_EQ(syevr_all(true, 6, a.data(), 6, 1e-12, w.data(), z.data(), 6), 0);
  // LAPACK returns the eigenvalues in ascending order, so the loop below adds them from the end
  // until their share of the trace reaches 80 percent. Values 1 1 2 3 5 8 would give 40, 65 and 80
  // percent and stop at k = 3.
  double trace = 0, cum = 0;
  for (double e : w) trace += e;
  int k = 0;
  while (100 * cum / trace < 80) cum += w[static_cast<size_t>(5 - k++)];
  // With k at 0 or 6 the comparison would say nothing about a truncated basis.
  ASSERT_GT(k, 0);
  ASSERT_LT(k, 6);  // a reduced rank indeed
  EXPECT_NE(screen_text().find(ff("Woodbury inverse: use ", k, " e-values")), std::string::npos);
  // Column 1 is the eigenvector of the largest eigenvalue, which starts at offset (6 - 1) * 6 = 30
  // in z.
  const Dense vq = Dense::of(6, k, [&](int i, int j) { return z[static_cast<size_t>(i - 1 + (6 - j) * 6)]; });
  const Dense p = mt * vq;
  const Dense x = spd_inverse(b) + p * transpose(p);
  EXPECT_TRUE(is_inverse(x, lower(hhinverse.g22)));
}

// The runs share one directory on purpose: the second finds the files of the first, and later runs
// have to notice that the files no longer fit.
TEST_F(WoodTest, EigenFilesAreReusedOnlyForTheMatrixTheyWereMadeFrom) {
  markers(6);
  const Counts first = counts_;
  auto again = [&](const Counts& c) { return rerun(c, 90, 0); };
  const Dense g1 = again(first);
  EXPECT_EQ(screen_text().find("Success: read e-vecs"), std::string::npos);
  const Dense g1b = again(first);
  EXPECT_NE(screen_text().find("Success: read e-vecs"), std::string::npos);
  // Exact equality, since the second run reads back the same eigenvectors instead of computing
  // them.
  EXPECT_EQ(g1b, g1);
  // other genotypes of the same dimensions: decomposed afresh
  Counts other = first;
  // 2 - x swaps the two homozygotes but leaves a count of 1 unchanged; the later check that
  // g2fresh differs from g1 shows that the change had an effect.
  other[2][3] = 2 - other[2][3];
  other[7][1] = 2 - other[7][1];
  const Dense g2 = again(other);
  EXPECT_EQ(screen_text().find("Success: read e-vecs"), std::string::npos);
  EXPECT_NE(screen_text().find("Woodbury: eigendecomp written to file"), std::string::npos);
  // the result of a fresh decomposition, not of the old files
  std::filesystem::remove("Wood_Evals.dat");
  // Without the eigenvalue file the run has to decompose again, which gives a reference
  // independent of reuse.
  const Dense g2fresh = again(other);
  EXPECT_NE(g2fresh, g1);
  EXPECT_TRUE(same_matrix(g2, g2fresh));
  // files of the old layout (no fingerprint) are recomputed
  write_file("Wood_Evals.dat", ff(n_, 6) + "\n1 2 3 4 5 6\n");
  // The eigenvector file of the previous run is still there, so the missing fingerprint in the
  // eigenvalue file has to be enough for a refusal.
  again(other);
  EXPECT_EQ(screen_text().find("Success: read e-values"), std::string::npos);
}

// stops tells whether the message ends the run or is a warning, after which the result still has
// to be right.
struct CheckCase {
  std::string label;
  int p;
  double lambda, eps, alpha, eigpc;
  std::string message;
  bool stops;
};
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.label; }
using WoodChecks = CaseTest<WoodTest, CheckCase>;

TEST_P(WoodChecks, WarnOrStop) {
  const CheckCase& c = GetParam();
  markers(c.p);
  calc_a22(0);
  hhinverse.wood_eigpc = c.eigpc;
  if (c.stops) {
    EXPECT_STOP(run(c.lambda, c.eps, c.alpha), c.message);
  } else {
    run(c.lambda, c.eps, c.alpha);
    EXPECT_NE(screen_text().find(c.message), std::string::npos);
    // This expected G has no A22 or alpha part, so a warning case added to the table needs lambda
    // 1 and alpha 0.
    Dense g = blend(1, 0, 0);
    for (int i = 1; i <= n_; ++i) g(i, i) += c.eps;
    EXPECT_TRUE(is_inverse(g, lower(hhinverse.g22)));
  }
}

// 14 markers against 11 animals triggers the warning. The reduced-rank row has epsilon 0.05 so
// that the rule of the row before it, epsilon above 0 at lambda 1, is met and cannot be what stops
// the run.
INSTANTIATE_TEST_SUITE_P(
    Table, WoodChecks,
    ::testing::Values(
        CheckCase{"MarkersNotFewerWarns", 14, 1, 0.05, 0, -1, "No advantage for inversion using Woodbury", false},
        CheckCase{"LambdaZeroStops", 5, 0, 0, 0, -1, "need lambda > 0", true},
        CheckCase{"LambdaOneEpsilonZeroStops", 5, 1, 0, 0, -1, "need epsilon > 0", true},
        CheckCase{"ReducedRankLambdaOneStops", 5, 1, 0.05, 0, 90, "only implemented for lambda < 1", true},
        CheckCase{"AlphaWithEpsilonStops", 5, 1, 0.05, 0.1, -1, "the Woodbury form of the G-inverse with lambda 1 and epsilon above 0 takes no alpha", true},
        CheckCase{"EpsilonWithLambdaBelowOneStops", 5, 0.5, 0.05, 0, -1, "not (yet) implemented", true}),
    [](const auto& i) { return i.param.label; });

}  // namespace
}  // namespace tvn::test

namespace tvn::test {
namespace {

class WoodThreads : public GenomicTest {};

TEST_F(WoodThreads, TheResultDoesNotDependOnTheThreadCount) {
  // more animals than a tile of the products
  const int n = 600, p = 150;
  const Counts c = random_counts(n, p, 9u);
  // The thread count outlives the test, so it is put back at the end for the tests that follow.
  const int old = omp_get_max_threads();
  std::vector<std::vector<double>> results;
  // The results land in the order 1 thread epsilon, 1 thread blended, 4 threads epsilon, 4 threads
  // blended; the index pairs compared at the end depend on it.
  for (const int threads : {1, 4})
    for (const bool blended : {false, true}) {
      restart();
      omp_set_num_threads(threads);
      genotyped(n);
      set_markers(c);
      hhinverse.apy_form = "WOODBUR";
      if (blended) {
        alloc_a22(true);
        // A made-up A22 replaces a pedigree: 1.2 on the diagonal, 0.1 next to it and falling with
        // distance, which is positive definite.
        for (int j = 1; j <= n; ++j)
          for (int i = 1; i <= n; ++i) hhinverse.a22(i, j) = (i == j ? 1.0 : 0.0) + 0.2 / (1 + std::abs(i - j));
        hhinverse.a22_content = "A22";
        hhinverse.hlambda = 0.7, hhinverse.hepsil = 0, hhinverse.halpha = 0.1;
      } else {
        hhinverse.hlambda = 1, hhinverse.hepsil = 0.01, hhinverse.halpha = 0;
      }
      double logdet = 0;
      g22inv_wood(3, "g22", logdet);
      std::vector<double> lowerpart;
      for (int j = 1; j <= n; ++j)
        for (int i = j; i <= n; ++i) lowerpart.push_back(hhinverse.g22(i, j));
      // Appended so that the comparison covers the log determinant as well.
      lowerpart.push_back(logdet);
      results.push_back(lowerpart);
    }
  omp_set_num_threads(old);
  // Compares bit for bit without a tolerance, so a sum whose order varies with the threads fails
  // here, and so does a NaN.
  EXPECT_TRUE(results[0] == results[2]);  // the epsilon form
  EXPECT_TRUE(results[1] == results[3]);  // the blended form
}

}  // namespace
}  // namespace tvn::test
