// ZEROUT, PSEUDOFIX, SE+ and FIX blocks.
#include <string>
#include <vector>

#include "parfile/parfix.h"
#include "support/cases.h"

namespace tvn {
namespace {

using test::CaseTest;
using test::kMuv;
using test::named_by;

// Tests in this fixture send a whole parameter file through run_par and then look at the global
// tables the handlers filled. Switches such as options.verbose are set before that call because
// the echo is written while the file is read. In tables with one column per covariance matrix,
// column 0 belongs to the residual, and columns 1 and 2 to the effects animal and dam of kMuv.
class Blocks : public test::ParRun {};

// Used to make blocks longer than a limit, for example 34 components where 33 are allowed. A count
// of zero or less gives an empty string.
std::string repeat(int n, const std::string& line) {
  std::string s;
  for (int k = 0; k < n; ++k) s += line;
  return s;
}

TEST_F(Blocks, ZeroutStoresNameCodeAndTrait) {
  options.verbose = true;
  run_par(kMuv + "ZEROUT\n herd 3 1\n  herd   5 2\nend\n");
  ASSERT_EQ(mmequations.naddzer, 2);
  EXPECT_EQ(mmequations.addzername(2), "herd");
  // Row 1 holds the code and row 2 the trait. The line "  herd   5 2" becomes column 2 as (5, 2),
  // whatever the number of blanks between the fields.
  EXPECT_EQ(mmequations.iaddzer(1, 1), 3);
  EXPECT_EQ(mmequations.iaddzer(2, 1), 1);
  EXPECT_EQ(mmequations.iaddzer(1, 2), 5);
  EXPECT_EQ(mmequations.iaddzer(2, 2), 2);
  EXPECT_TRUE(shown("  Additional dependencies among fixed effects\n"));
}

// One trait: one integer, trait 1.
TEST_F(Blocks, ZeroutOfOneTraitTakesTraitOne) {
  run_par("ANALYSIS UNI\nMODEL\n FIX herd\n TR y\nEND\nVAR residual 1\n 1.0\nZEROUT\n herd 7\nEND\n");
  ASSERT_EQ(mmequations.naddzer, 1);
  EXPECT_EQ(mmequations.iaddzer(1, 1), 7);
  EXPECT_EQ(mmequations.iaddzer(2, 1), 1);
}

TEST_F(Blocks, PseudofixStoresFactorAndEntries) {
  options.verbose = true;
  run_par(kMuv + "PSEUDOFIX 0.5\n animal 17\n dam -23\nEND\n");
  EXPECT_TRUE(options.pseudofix);
  // The factor comes from the keyword line itself; the name and code pairs come from the lines up
  // to END.
  EXPECT_DOUBLE_EQ(randasfix.psfixfact, 0.5);
  EXPECT_FALSE(randasfix.ggmatrix);
  EXPECT_EQ(randasfix.ggrand, -1);
  ASSERT_EQ(randasfix.npsfix, 2);
  EXPECT_EQ(randasfix.psfixname(1), "animal");
  EXPECT_EQ(randasfix.psfixcode(2), -23);
  EXPECT_EQ(randasfix.nnpsfix(1), 0);
  EXPECT_TRUE(shown(" asfix           2  dam         -23\n")) << screen_text();
}

TEST_F(Blocks, PseudofixWithoutFactor) {
  run_par(kMuv + "PSEUDOFIX\n animal 1\nEND\n");
  // A missing factor is read as 0.0 and is no error.
  EXPECT_DOUBLE_EQ(randasfix.psfixfact, 0.0);
}

TEST_F(Blocks, SePlusSumsRatiosAndCorrelations) {
  // A weight may follow a component in brackets, so "3 5(2.0) 1" gives components 3, 5 and 1 with
  // weights 1, 2 and 1. SUM lines fill one list and VRA and COR lines another, and both lists are
  // numbered from 1.
  run_par(kMuv + "SE+\n SUM phenotypic_total 3 5(2.0) 1\n VRA h2 2 6\n cor rg 1 2 3\nEND\n");
  auto& u = usrdefcovs;
  ASSERT_EQ(u.naddsigs, 1);
  EXPECT_EQ(u.addcovname(1), "phenotypic_tot");  // 14 characters
  // Element 0 is the number of components; the components themselves start at element 1.
  EXPECT_EQ(u.icovadd(0, 1), 3);
  EXPECT_EQ(u.icovadd(1, 1), 3);
  EXPECT_EQ(u.icovadd(2, 1), 5);
  EXPECT_DOUBLE_EQ(u.fcovadd(1, 1), 1.0);
  EXPECT_DOUBLE_EQ(u.fcovadd(2, 1), 2.0);
  EXPECT_DOUBLE_EQ(u.fcovadd(3, 1), 1.0);
  ASSERT_EQ(u.naddgps, 2);
  EXPECT_EQ(u.addgpname(1), "h2");
  // Row 1 holds the kind, 1 for a ratio and 2 for a correlation. The component numbers follow from
  // row 2, two for VRA and three for COR.
  EXPECT_EQ(u.igpadd(1, 1), 1);
  EXPECT_EQ(u.igpadd(2, 1), 2);
  EXPECT_EQ(u.igpadd(3, 1), 6);
  EXPECT_EQ(u.igpadd(1, 2), 2);  // the code is upper-cased: "cor" is a correlation
  EXPECT_EQ(u.igpadd(4, 2), 3);
}

TEST_F(Blocks, FixFullMatrixWithIdentityStartIsMarkedIdentity) {
  run_par(kMuv + "FIXVAR\n animal ALL\n residual all\nEND\n");
  EXPECT_TRUE(options.fixvariances);
  EXPECT_TRUE(fixparameters.fixedrand(1));
  EXPECT_TRUE(fixparameters.fixedrand(0));  // found under "residual"
  EXPECT_FALSE(fixparameters.fixedrand(2));
  // Element 0 of a column is -99 when the whole matrix is fixed and 0 when nothing in it is. When
  // single variances are fixed it is their number.
  EXPECT_EQ(fixparameters.fix_ivarno(0, 1), -99);
  EXPECT_EQ(fixparameters.fix_ivarno(0, 0), -99);
  EXPECT_EQ(fixparameters.fix_ivarno(0, 2), 0);
  EXPECT_TRUE(model.identity(1));
  EXPECT_FALSE(model.identity(0));
  EXPECT_TRUE(shown(" Fixing covariances for \"animal\"           1\n"));
  // The caution is printed and reading goes on. In the fault table below, the same words end a run
  // that asks for a single variance of a full matrix.
  EXPECT_TRUE(shown("  ... matrix found to be equal to identity\n *** TAVRIN is work in progress !"));
}

// Four traits with a diagonal animal matrix.
const std::string kDiag4 =
    "ANALYSIS MUV 4\nPEDS ped.dat\nMODEL EQ\n RAN animal NRM\n TR y1 1 0\n TR y2 2 0\n"
    " TR y3 3 0\n TR y4 4 0\nEND\nVAR residual 4\n 1 0 0 0 1 0 0 1 0 1\n"
    "VAR animal 4 DIAG\n 1 2 3 4\n";

TEST_F(Blocks, FixDiagonalVariancesCountedInOrder) {
  run_par(kDiag4 + "FIXVAR\n animal 2 4\nEND\n");
  auto& t = fixparameters.fix_ivarno;
  // Element 0 counts the fixed variances, and element i is the running number of variance i, or 0
  // if it is free. For "2 4" the count is 2, variance 2 gets number 1 and variance 4 gets number
  // 2.
  const int want[] = {2, 0, 1, 0, 2};
  for (int i = 0; i <= 4; ++i) EXPECT_EQ(t(i, 1), want[i]) << i;
  EXPECT_TRUE(shown(" fix_ivarno           1    2    0    1    0    2\n")) << screen_text();
}

TEST_F(Blocks, FixAllDiagonalVariances) {
  run_par(kDiag4 + "FIXVAR\n animal all\nEND\n");
  // ALL puts -99 in place of the count but still numbers the variances 1 to 4.
  const int all[] = {-99, 1, 2, 3, 4};
  for (int i = 0; i <= 4; ++i) EXPECT_EQ(fixparameters.fix_ivarno(i, 1), all[i]) << i;
}

TEST_F(Blocks, SecondFixBlockAddsToTheFirst) {
  // Variance 2 is named in both blocks and must not be counted twice: the total is 2, not 3, after
  // "2" and then "4 2".
  run_par(kDiag4 + "FIXVAR\n animal 2\nEND\nFIXVAR\n residual ALL\n animal 4 2\nEND\n");
  auto& t = fixparameters.fix_ivarno;
  EXPECT_TRUE(fixparameters.fixedrand(1));
  EXPECT_TRUE(fixparameters.fixedrand(0));
  EXPECT_EQ(t(0, 0), -99);
  // variance 2 keeps its number, 4 is the second fixed one
  const int want[] = {2, 0, 1, 0, 2};
  for (int i = 0; i <= 4; ++i) EXPECT_EQ(t(i, 1), want[i]) << i;
}

// One complete parameter file that has to stop the run, with the message expected from it. If also
// is null there is no second text to look for.
struct FaultCase {
  std::string text;
  const char* msg;
  const char* also = nullptr;  // a further line on the screen
};

std::vector<FaultCase> faulty_blocks() {
  // With one trait, " herd 1" is a complete entry, so the 500 repeated lines run into the size
  // limit and not into a missing trait number.
  const std::string uni = "ANALYSIS UNI\nMODEL\n FIX herd\n TR y\nEND\nVAR residual 1\n 1.0\n";
  // Rows about an incomplete block leave out END, so the input runs out inside the block. An empty
  // ZEROUT block already makes its arrays, which is why a second one stops at " alloc iaddzer";
  // FIXVAR blocks may be repeated. In the last row no residual matrix has been given before
  // FIXVAR.
  return {
      {"ANALYSIS MUV 2\nZEROUT\n herd 1 1\nEND\n", "Specify model before additional FE dependencies !"},
      {kMuv + "ZEROUT\n herd 3\nEND\n", "ERROR reading parameter file : \"Zero out\" code or trait no."},
      {kMuv + "ZEROUT\n herd 3 1\n", "\"Zero out\" block incomplete !"},
      {kMuv + "ZEROUT\n herd 3 7\nEND\n", "\"Zero out\" trait no. out of range"},
      {kMuv + "ZEROUT\nEND\nZEROUT\nEND\n", " alloc iaddzer"},
      {uni + "ZEROUT\n" + repeat(500, " herd 1\n") + "END\n", " Too many effects to be zeroed out\n"},
      {kMuv + "PSEUDOFIX\n animal x1\nEND\n", "Error reading pseudo-fix code"},
      {kMuv + "PSEUDOFIX\n animal 1\n", "Error reading PSEUDOFIX lines"},
      {kMuv + "PSEUDOFIX\n" + repeat(400, " animal 1\n") + "END\n",
       "  Max. no. of pseudo-fix codes exceeded !\n"},
      {kMuv + "SE+\n SUM a 1\n", "Additional SE block incomplete !"},
      {kMuv + "SE+\n DIF a 1 2\nEND\n", "Invalid add. SE code found !"},
      {kMuv + "SE+\n SUM a 1 2(x)\nEND\n", "Error reading component of additional SE : \"2(x)\""},
      {kMuv + "SE+\n SUM a " + repeat(34, "1 ") + "\nEND\n",
       " too many components in add. cov.\n maximum allowed is          33\n"},
      {kMuv + "SE+\n VRA a 1\nEND\n", "Error reading components of additional SE"},
      {kMuv + "FIXVAR\n animal 1\nEND\n",
       " can only fix complete non-diagonal covar. matrix\n *** TAVRIN is work in progress !"},
      {kMuv + "FIXVAR\n sire ALL\nEND\n",
       " Random effect for which covariances are to be fixed not found\n"
       "   ... looking for: \"sire\"\n"
       "   ... valid names: \"residual\"           0\n"
       "   ... valid names: \"animal\"           1\n"
       "   ... valid names: \"dam\"           2\n"
       " ? typing error in parameter file ?\n"},
      {kMuv + "FIXVAR\n animal ALL\n", "Fix parameters block incomplete !"},
      {kDiag4 + "FIXVAR\n animal 5\nEND\n", "No. of variance to be fixed out of range"},
      {kDiag4 + "FIXVAR\n animal 2 x\nEND\n", "Error reading no. of variance to be fixed"},
      {kDiag4 + "FIXVAR\n animal\nEND\n", "Variances to be fixed missing"},
      {"ANALYSIS MUV 2\nPEDS ped.dat\nMODEL\n RAN animal NRM\n TR a 1\n TR b 2\nEND\n"
       "VAR animal 2\n 1 0 1\nFIXVAR\n animal ALL\nEND\n",
       "Information on variances components to be \"fixed\" needs to\n"
       " be given *after* covariance matrices have been specified !\n",
       "Move block to bottom of .par file"},  // the misplaced FIX block names the remedy
  };
}

using FaultyBlock = CaseTest<Blocks, FaultCase>;

TEST_P(FaultyBlock, Stops) {
  EXPECT_STOP(run_par(GetParam().text), GetParam().msg);
  if (GetParam().also) {
    EXPECT_TRUE(shown(GetParam().also)) << screen_text();
  }
}

// GoogleTest accepts only letters, digits and underscores in these names, while the messages hold
// blanks and quotes. The lambda therefore hands a raw label to named_by.
INSTANTIATE_TEST_SUITE_P(Blocks, FaultyBlock, ::testing::ValuesIn(faulty_blocks()),
                         named_by([](const FaultCase& c) { return std::string(c.msg); }));

}  // namespace
}  // namespace tvn
