// The pieces of the penalised pooling run after its maximisations: the
// inbuilt family tables, each run's block with its copy of the best point,
// the side-by-side table, the shrinkage target and the best point itself.
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/eigen.h"
#include "common/tvnhead.h"
#include "output/estsum.h"
#include "parfile/parfile.h"
#include "penpool_fixture.h"
#include "support/cases.h"

namespace tvn::test {
namespace {

namespace fs = std::filesystem;

const Dense kR = sym(3, {3.0, 0.6, 0.4, 2.0, 0.5, 1.5});
const Dense kG = sym(3, {1.0, 0.3, 0.2, 0.8, 0.25, 0.6});

// Reading ends at the first token that is not a number, without an error, so callers check the
// size of the result before they index it.
std::vector<double> numbers_in(const std::string& text) {
  std::vector<double> v;
  std::istringstream in(text);
  double x;
  while (in >> x) v.push_back(x);
  return v;
}

// ---------------------------------------------------------------- families

struct FamilyCase {
  const char* design;
  int nfam;
  int pairs[3];  // non-zero pairs of the direct additive, maternal additive, maternal PE tables
};

// Pairs are counted once, above the diagonal. The 14 of family7's direct table are 4
// sire-offspring, 4 dam-offspring, 2 full-sib and 4 half-sib pairs.
const FamilyCase kFamilies[] = {
    {"family7", 7, {14, 6, 2}}, {"bondari", 8, {28, 8, 4}}, {"famil11", 11, {48, 28, 8}}, {"famil17", 17, {98, 17, 5}}};

// The roles igen, imat, icsq of random effects 1..krand with their codes.
void family_setup(const FamilyCase& c, int32_t krand, int32_t igen, int32_t imat, int32_t icsq,
                  const std::vector<std::string>& codes) {
  // A role of -1 means that no random effect has it. codes must hold at least krand entries, the
  // code of effect k at index k - 1.
  numbers.krand = krand;
  model.kovrnd.alloc(krand);
  for (int32_t k = 1; k <= krand; ++k) model.kovrnd(k) = codes[static_cast<size_t>(k - 1)];
  plpool.pseudoped = c.design;
  plpool.nfam = c.nfam;
  plpool.igen = igen;
  plpool.imat = imat;
  plpool.icsq = icsq;
  plpool.ires = 0;
  // Comes after krand, nfam and the roles are set. The zeroed kqvec below lets a test tell the
  // slots pseudo_inbuilt fills from those it leaves alone.
  set_pseucov();
  plpool.kqvec.alloc_b(Bounds{0, krand});
  plpool.kqvec.fill(0);
}

// The full matrix of random effect k (0 for the residual) from its half-stored column. k is the
// effect's number, not its slot in kqvec, and the order is whatever nfam the last family_setup
// left.
Dense table(int32_t k) {
  const int n = plpool.nfam;
  return Dense::of(n, n, [&](int i, int j) { return plpool.pseucov(ihmssf(i, j, n), k); });
}

class Families : public CaseTest<TvnTest, FamilyCase> {};

TEST_P(Families, TablesHoldTheirPairsWithUnitDiagonal) {
  const FamilyCase& c = GetParam();
  family_setup(c, 3, 1, 2, 3, {"NRM", "NRM", "IDE"});
  pseudo_inbuilt();
  for (int32_t k = 1; k <= 3; ++k) {
    const Dense t = table(k);
    int nonzero = 0;
    for (int i = 1; i <= c.nfam; ++i) {
      EXPECT_EQ(t(i, i), 1.0);
      // Adds 1 for each related pair; the diagonal was checked apart and is not counted.
      for (int j = i + 1; j <= c.nfam; ++j) nonzero += t(i, j) != 0.0;
    }
    EXPECT_EQ(nonzero, c.pairs[k - 1]) << k;
    // relationships: positive definite for the direct effect, the shared
    // maternal sources semidefinite
    EXPECT_GT(eigenvalues_of(t).back(), k == 1 ? 1e-3 : -1e-12) << k;
  }
  // the residual keeps the identity
  EXPECT_EQ(table(0), Dense::identity(c.nfam));
  // Entry 0 belongs to the residual and stays 0. With roles 1, 2, 3 given to effects 1, 2, 3, slot
  // and effect number coincide; FamilySlotsFollowTheRolesAndCodesAreChecked separates them.
  EXPECT_EQ(plpool.kqvec(0), 0);
  EXPECT_EQ(plpool.kqvec(1), 1);
  EXPECT_EQ(plpool.kqvec(3), 3);
}

INSTANTIATE_TEST_SUITE_P(Designs, Families, ::testing::ValuesIn(kFamilies),
                         named_by([](const FamilyCase& c) { return std::string(c.design); }));

TEST_F(TvnTest, Family7DirectTableIsTheRelationshipMatrixOfItsPedigree) {
  family_setup(kFamilies[0], 1, 1, -1, -1, {"NRM"});
  pseudo_inbuilt();
  // one sire (1) mated to two dams (2, 3), two full-sib offspring each
  const int sire[] = {0, 0, 0, 0, 1, 1, 1, 1}, dam[] = {0, 0, 0, 0, 2, 2, 3, 3};
  Dense a(7);
  // Builds the relationships row by row, which needs parents numbered before their offspring. Half
  // sibs 4 and 6 get 0.5 * (a(4,1) + a(4,3)) = 0.5 * (0.5 + 0) = 0.25, full sibs 4 and 5 get 0.5 *
  // (0.5 + 0.5) = 0.5. Parent 0 is unknown and adds nothing; entry 0 of sire and dam is padding so
  // that animals index from 1.
  for (int i = 1; i <= 7; ++i) {
    for (int j = 1; j < i; ++j)
      a(i, j) = a(j, i) = 0.5 * ((sire[i] ? a(j, sire[i]) : 0) + (dam[i] ? a(j, dam[i]) : 0));
    a(i, i) = 1.0 + (sire[i] && dam[i] ? 0.5 * a(sire[i], dam[i]) : 0.0);
  }
  // Exact comparison is possible because the values are 0, 0.25, 0.5 and 1, which doubles hold
  // without rounding.
  EXPECT_EQ(table(1), a);
}

TEST_F(TvnTest, FamilySlotsFollowTheRolesAndCodesAreChecked) {
  // Only the maternal permanent environment has an effect, number 2. It takes the first slot,
  // since slots of absent roles are not kept free, and effect 1 keeps the identity in spite of its
  // code NRM because it has no role.
  family_setup(kFamilies[1], 2, -1, -1, 2, {"NRM", "IDE"});
  pseudo_inbuilt();
  EXPECT_EQ(plpool.kqvec(1), 2);
  EXPECT_EQ(table(1), Dense::identity(8));
  restart();
  // All roles present but permuted: slots run direct, maternal, permanent environment, and each
  // holds the number of its effect, hence 3, 1, 2.
  family_setup(kFamilies[1], 3, 3, 1, 2, {"NRM", "IDE", "NRM"});
  pseudo_inbuilt();
  EXPECT_EQ(plpool.kqvec(1), 3);
  EXPECT_EQ(plpool.kqvec(2), 1);
  EXPECT_EQ(plpool.kqvec(3), 2);
  // A direct effect coded IDE, a permanent environment coded NRM, and no role at all.
  const struct {
    int32_t igen, imat, icsq;
    std::vector<std::string> codes;
    const char* message;
  } stops[] = {
      {1, -1, -1, {"IDE"}, " Mismatch pseudo family: RE numbers & covariance option\n   Direct additive genetic           1  IDE\n"},
      {-1, -1, 1, {"NRM"}, "   Maternal permanent environ.           1  NRM\n"},
      {-1, -1, -1, {"NRM"}, " No information to build covariance structure\n"},
  };
  for (const auto& s : stops) {
    restart();
    family_setup(kFamilies[0], 1, s.igen, s.imat, s.icsq, s.codes);
    EXPECT_STOP(pseudo_inbuilt(), s.message);
  }
}

// ---------------------------------------------------------------- run blocks

class RunBlocks : public PenPoolTest {
 protected:
  // A model of R and G (G diagonal with diag) after its runs are set up,
  // npenal tuning factors.
  void setup(const std::vector<double>& factors, bool diag = false) {
    model_of({kR, kG}, {}, {false, diag});
    penalties.npenal = static_cast<int32_t>(factors.size());
    // Entry 0 is the unpenalised run with factor 0; the tuning factors follow from 1, so a run's
    // number is also its index here and in the last dimension of zig and eigall.
    penalties.ptvec.alloc_b(Bounds{0, penalties.npenal});
    penalties.ptvec(0) = 0.0;
    for (size_t k = 0; k < factors.size(); ++k) penalties.ptvec(static_cast<int64_t>(k) + 1) = factors[k];
    // Keeps the F-norm arrays at one element or more when there are no tuning factors.
    const int32_t n = std::max(penalties.npenal, 1);
    plpool.sig.alloc_b(Bounds{1, 3}, Bounds{1, 3}, Bounds{0, 1});
    // Third index: 0 the residual, 1 the random effect, 2 the phenotypic matrix.
    plpool.zig.alloc_b(Bounds{1, 3}, Bounds{1, 3}, Bounds{0, 2}, Bounds{0, penalties.npenal});
    plpool.eigall.alloc_b(Bounds{1, 3}, Bounds{0, 1}, Bounds{0, penalties.npenal});
    plpool.fnorm.alloc(n);
    plpool.fnormp.alloc(n);
    plpool.fnorm.fill(0.0);
    plpool.fnormp.fill(0.0);
    plpool.krand1 = 2;
    // The best point is the starting one, so its matrices are kR and kG. It must be on file before
    // part_writestims is called, which takes its matrices from PoolBestPoint and not from parbest.
    estimates.parbest = estimates.parvec;
    estimates.xbest = -12.5;
    write_poolbest();
  }
};

TEST_F(RunBlocks, PenalisedRunEqualToRunZeroHasFNormsOfZeroAndEachRunACopy) {
  setup({0.5});
  // Run 0 goes first: the F-norms of run 1 measure its distance from the matrices run 0 stored.
  // Both read the same best point, so the distance is exactly 0.
  part_writestims(0);
  part_writestims(1);
  EXPECT_EQ(plpool.fnorm(1), 0.0);
  EXPECT_EQ(plpool.fnormp(1), 0.0);
  const std::string f = read_file("PoolEstimates.out");
  EXPECT_NE(f.find("\n No. of parameters      =     12\n"), std::string::npos) << f;
  EXPECT_NE(f.find("===== Tuning factor =     0.50000         ======"), std::string::npos) << f;
  EXPECT_NE(f.find("      F-norm diff(unpenal) =  0.0000    \n"), std::string::npos) << f;
  // no F-norm in run 0, the run blocks not closed by the trailer
  EXPECT_LT(f.find("Estimates of phenotypic"), f.find("F-norm"));
  EXPECT_EQ(f.find("end of file"), std::string::npos);
  for (const char* copy : {"PoolBestPoint_unpen", "PoolBestPoint_t0.500000"}) {
    const std::vector<double> v = numbers_in(read_file(copy));
    // Three leading numbers (likelihood value, count 12, tuning factor) and the 6 upper elements
    // of each of the two matrices.
    ASSERT_EQ(v.size(), 15u) << copy;
    EXPECT_EQ(v[0], -12.5);
    EXPECT_EQ(v[1], 12.0);
    // "PoolBestPoint_" has 14 characters, so index 14 is the 't' of the tuning factor or the 'u'
    // of unpen.
    EXPECT_EQ(v[2], copy[14] == 't' ? 0.5 : 0.0);
    // The first element of the residual matrix; index 14 below is the last one of the effect's,
    // kG(3,3).
    EXPECT_NEAR(v[3], 3.0, 1e-12);
    EXPECT_NEAR(v[14], 0.6, 1e-12);
  }
  for (int k = 0; k <= 2; ++k)
    for (int i = 1; i <= 3; ++i)
      for (int j = 1; j <= 3; ++j) EXPECT_EQ(plpool.zig(i, j, k, 1), plpool.zig(i, j, k, 0));
}

TEST_F(RunBlocks, MatrixBelowTheFloorRaisedWhileTheCopyKeepsIt) {
  setup({});
  // a residual matrix with an eigenvalue of 1e-6 written as the best point,
  // of unit variances: raised to s / (1 - s), s = part_small, which is at
  // least s on the scale of the variances it then has
  write_file("PoolBestPoint", " -3.0 12 0\n 1.0 0.999999 0 1.0 0 1.0\n 1 0 0 1 0 1\n");
  part_writestims(0);
  // Raising an eigenvalue to r adds at most r to a variance of 1, and r / (1 + r) = s for r = s /
  // (1 - s), so the floor still holds after rescaling. Here the two correlated variances become
  // only about 1 + r / 2.
  const double s = plpool.part_small, raised = s / (1.0 - s);
  const Dense sig = Dense::of(3, 3, [](int i, int j) { return plpool.sig(i, j, 0); });
  // Eigenvalues come in descending order, so the raised one is the third.
  EXPECT_NEAR(eigenvalues_of(sig)[2], raised, 1e-12);
  EXPECT_NEAR(plpool.eigall(3, 0, 0), raised, 1e-12);
  EXPECT_GE(raised / sig(1, 1), s);
  // without tuning factors: no copy, and the block ends the file
  EXPECT_FALSE(fs::exists("PoolBestPoint_unpen"));
  EXPECT_NE(read_file("PoolEstimates.out").find("end of file"), std::string::npos);
}

TEST_F(RunBlocks, TableLabelsADiagonalMatrixAtItsOwnOrder) {
  setup({}, true);
  // Fills run 0 of zig by hand, as part_writestims is not called here; the last matrix is the sum
  // of the two others.
  for (int r = 0; r <= 0; ++r)
    for (int k = 0; k <= 2; ++k)
      for (int i = 1; i <= 3; ++i)
        for (int j = 1; j <= 3; ++j) {
          const double g = i == j ? kG(i, j) : 0.0;
          plpool.zig(i, j, k, r) = k == 0 ? kR(i, j) : k == 1 ? g : kR(i, j) + g;
        }
  penpooling_detail::side_by_side();
  write_tvnbottom(sum_unit);
  const std::string f = read_file("PoolEstimates.out");
  // The diagonal matrix has rows for its 3 variances only, while the phenotypic one also lists its
  // covariances: T 1 2 is 0.6, from kR alone. The ratios are 1 / 4 = 0.250 and 0.8 / 2.8 = 0.286.
  for (const char* want : {"  3  3  COVS Z 3 3   1.50000    \n\n***** Estimates for RE  1   \"effect1\"",
                           "  1  1  COVS A 1 1   1.00000    \n  2  2  COVS A 2 2  0.800000    \n"
                           "  3  3  COVS A 3 3  0.600000    \n",
                           "  1  1  COVS T 1 1   4.00000    \n  1  2  COVS T 1 2  0.600000    \n",
                           "  1  1  V.ratio      0.250      \n  2  2  V.ratio      0.286      \n",
                           "  3     E.value      0.00000    \n", "end of file"})
    EXPECT_NE(f.find(want), std::string::npos) << want << "\n" << f;
}

TEST_F(RunBlocks, ZeroVarianceGivesNoCorrelationAndTheTrailerFollows) {
  setup({});
  for (int k = 0; k <= 2; ++k)
    for (int i = 1; i <= 3; ++i)
      for (int j = 1; j <= 3; ++j) plpool.zig(i, j, k, 0) = k == 0 ? kR(i, j) : kG(i, j);
  // Row and column go together: the matrix stays symmetric, and a trait without variance has no
  // covariances.
  for (int j = 1; j <= 3; ++j) plpool.zig(2, j, 1, 0) = plpool.zig(j, 2, 1, 0) = 0.0;
  penpooling_detail::side_by_side();
  write_tvnbottom(sum_unit);
  const std::string f = read_file("PoolEstimates.out");
  EXPECT_NE(f.find("  1  2  Correl.        n/a      \n"), std::string::npos) << f;
  // Traits 1 and 3 are untouched by the zero variance: 0.2 / sqrt(1.0 * 0.6) = 0.258.
  EXPECT_NE(f.find("  1  3  Correl.      0.258      \n"), std::string::npos) << f;
  EXPECT_NE(f.find("end of file"), std::string::npos);
}

// ---------------------------------------------------------------- target

class Target : public PenPoolTest {
 protected:
  // With make the target is computed from plpool.sig, filled here as run 0 would leave it; without
  // it get_ppentarget reads PenTargetMatrix.
  void setup(const char* pen, bool make) {
    model_of({kR, kG});
    penalties.penchoice = pen;
    plpool.make_pentarget = make;
    plpool.sig.alloc_b(Bounds{1, 3}, Bounds{1, 3}, Bounds{0, 1});
    for (int i = 1; i <= 3; ++i)
      for (int j = 1; j <= 3; ++j) {
        plpool.sig(i, j, 0) = kR(i, j);
        plpool.sig(i, j, 1) = kG(i, j);
      }
  }
  static Dense target() { return Dense::of(3, 3, [](int i, int j) { return penalties.pentarget(i, j); }); }
};

TEST_F(Target, BuiltFromTheMatricesOfRunZero) {
  setup("COVARM", true);
  get_ppentarget();
  EXPECT_EQ(target(), Dense::of(3, 3, [](int i, int j) { return kR(i, j) + kG(i, j); }));
  // CORREL scales the same sum to a correlation matrix, so the diagonal is exactly 1.
  setup("CORREL", true);
  get_ppentarget();
  const Dense t = target();
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(t(i, i), 1.0);
  EXPECT_NEAR(t(1, 2), 0.9 / std::sqrt(4.0 * 2.8), 1e-15);
  EXPECT_EQ(t(2, 1), t(1, 2));
}

TEST_F(Target, FileWithTooManyOrTooFewNumbersRefused) {
  setup("COVARM", false);
  write_file("PenTargetMatrix", " 4 0.9 0.6\n 2.8 0.75\n 2.1\n");
  get_ppentarget();
  // The file holds the upper triangle by rows, so its fifth number is element (2,3).
  EXPECT_EQ(target()(2, 3), 0.75);
  // Order 3 needs 3 * 4 / 2 = 6 numbers; these files have 7 and 5.
  for (const char* text : {" 4 0.9 0.6 2.8 0.75 2.1 7\n", " 4 0.9 0.6 2.8 0.75\n"}) {
    write_file("PenTargetMatrix", text);
    // Removes the message of the previous file, which is the same text and could otherwise satisfy
    // the check.
    clear_screen();
    EXPECT_STOP(get_ppentarget(), " Expecting to read           6 elements\n");
  }
  // a lower triangle by rows is no positive definite upper one here
  write_file("PenTargetMatrix", " 1 5 1 0 0 1\n");
  // Read as the upper triangle 1 5 1 / 0 0 / 1, whose leading 2 x 2 block has determinant 1 * 0 -
  // 5 * 5 = -25, hence a negative eigenvalue.
  EXPECT_STOP(get_ppentarget(), "Negative eigenvalue(s) in shrinkage target matrix");
}

TEST_F(Target, BuiltTargetNeedsMatricesOfOneOrder) {
  setup("COVARM", true);
  // Makes the orders 3 and 2, which cannot be summed; the message lists them, residual first.
  model.kkfit(1) = 2;
  EXPECT_STOP(get_ppentarget(), " To make shrinkage target all RE matrices must be the same size\n   3   2\n");
}

// ---------------------------------------------------------------- best point

TEST_F(PoolTest, BestPointHoldsThePooledMatricesOfItsParameters) {
  // rank 1: a factor diagonal of 5e-4 is a valid point of the pooling likelihood
  model_of({kR, kG}, {3, 1});
  std::vector<double> x(estimates.parvec.begin(), estimates.parvec.end());
  // Parameters 1 to 6 are the factor of kR; 7 to 9 are the single column of the rank 1 factor, so
  // x[6] is its diagonal.
  x[6] = 5e-4;
  x[7] = 1.0;
  x[8] = 0.5;
  estimates.parbest.alloc(estimates.nparm);
  std::copy(x.begin(), x.end(), estimates.parbest.begin());
  estimates.xbest = -7.25;
  write_poolbest();
  const std::vector<double> v = numbers_in(read_file("PoolBestPoint"));
  // A matrix of reduced rank is still written in full: 6 elements for G although it has only 3
  // parameters.
  ASSERT_EQ(v.size(), 3u + 12u);
  EXPECT_EQ(v[0], -7.25);
  const auto m = matrices_of(x);
  size_t e = 3;
  for (int k = 0; k <= 1; ++k)
    for (int i = 1; i <= 3; ++i)
      for (int j = i; j <= 3; ++j) EXPECT_NEAR(v[e++], m[static_cast<size_t>(k)](i, j), 1e-15) << k << i << j;
  // The first element of G is 5e-4 squared. The tolerance is far tighter than in the loop, so that
  // even a slight shift of the small diagonal would show.
  EXPECT_NEAR(v[9], 2.5e-7, 1e-20);
  // Writing the point must not move the small diagonal in parbest either; parbest counts from 1,
  // so this is x[6].
  EXPECT_EQ(estimates.parbest(7), 5e-4);
}

}  // namespace
}  // namespace tvn::test
