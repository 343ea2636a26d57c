// The model-to-data map: parameter files are read and mapped, and the map,
// the level bounds and the bookkeeping of the covariance matrices are
// checked against hand-worked answers; broken models stop with their report.
#include <cstdint>
#include <string>
#include <vector>

#include "data/data.h"
#include "parfile/parfile.h"
#include "support/builders.h"
#include "support/cases.h"
#include "support/tvn_test.h"

namespace tvn {
namespace {

using test::CaseTest;
using test::ParFile;
using test::named_by;
using test::TvnTest;

const std::string kHeader = " ***** ERROR  mapping model to data file *****\n";
const std::string kHint = " Please check the parameter file - something is not quite right!\n";

class Mudmap : public TvnTest {
 protected:
  void read(const std::string& par) {
    test::write_file(dir() / "tavrin.par", par);
    test::write_file(dir() / "data.dat", "1 1 1\n");
    test::write_file(dir() / "ped.dat", "1 0 0\n");
    read_parfile();
    clear_screen();
  }
  void map(const std::string& par) {
    read(par);
    model2mudmap();
  }
  // The mapping stops with the report: header, msg, hint on the screen.
  void expect_report(const std::string& msg) {
    EXPECT_STOP(model2mudmap(), kHeader + msg);
    EXPECT_NE(screen_text().find(kHint), std::string::npos) << screen_text();
  }
};

// A single-trait animal model. Columns: y, animal, herd (10 levels), sex, pen
// (5 levels), cov, dam (40 levels).
std::string uni(const std::string& terms, const std::string& vars = "",
                const std::string& cols = " y\n animal\n herd 10\n sex\n pen 5\n cov\n dam 40\n") {
  return ParFile()
      .columns(cols)
      .model(terms + " TR y -9\n")
      .vars("VAR residual 1\n 1.0\nVAR animal 1\n 1.0\n" + vars)
      .text();
}
const std::string kUniTerms = " FIX herd\n EXT pen\n COV cov(1)\n RAN animal NRM\n";

// Two traits with different models: herd, an interaction, a nested
// covariable, an extra effect and a litter effect of trait 1 only.
const std::string kTwoTraits =
    "ANALYSIS MUV 2\nPEDS ped.dat\nDATA data.dat\n"
    " TR1 trait\n TR1 y1\n TR1 animal\n TR1 herd 20\n TR1 sex 2\n TR1 age\n TR1 litter 30\n"
    " TR2 trait\n TR2 y2\n TR2 herd 40\n TR2 animal\n TR2 age\n TR2 pen 7\n"
    "END\nMODEL\n"
    " FIX herd 1 2\n FIX herd*sex 1\n COV age(2) 1\n COV herd*age(-1,LEG) 2\n EXT pen 2\n"
    " RAN animal NRM 1 2\n RAN litter IDE 1\n MEAN 2\n TR y1 1 -9\n TR y2 2 -9\nEND\n"
    "VAR residual 2\n 1 0 1\nVAR animal 2\n 1 0 1\nVAR litter 1\n 1\n";

TEST_F(Mudmap, TwoTraitsWithDifferentModels) {
  map(kTwoTraits);
  EXPECT_EQ(numbers.mfix, 2);
  EXPECT_EQ(numbers.mcov, 1);
  EXPECT_EQ(numbers.mext, 1);
  EXPECT_EQ(numbers.mrand, 2);
  // traits and subjects (from the NRM effect, there is no SUBJ line)
  EXPECT_EQ(mudmap.tr_dcolno(1), 2);
  EXPECT_EQ(mudmap.tr_dcolno(2), 2);
  EXPECT_EQ(mudmap.tr_trno(1), 1);
  EXPECT_EQ(mudmap.tr_trno(2), 2);
  EXPECT_EQ(mudmap.subject(1), 3);
  EXPECT_EQ(mudmap.subject(2), 4);
  // fixed effects: herd, and herd x sex in trait 1
  EXPECT_EQ(numbers.nfxx(1), 2);
  EXPECT_EQ(numbers.nfxx(2), 2);  // with the mean
  EXPECT_EQ(mudmap.fx_dcolno(1, 1), 4);
  EXPECT_FALSE(mudmap.fx_interact(1, 1));
  EXPECT_EQ(mudmap.fx_dcolno2(1, 1), 0);
  EXPECT_EQ(mudmap.fx_dcolno(2, 1), 4);
  EXPECT_EQ(mudmap.fx_dcolno2(2, 1), 5);
  EXPECT_TRUE(mudmap.fx_interact(2, 1));
  EXPECT_EQ(mudmap.fx_dcolno(1, 2), 3);
  EXPECT_EQ(mudmap.fx_trno(1, 2), 2);
  EXPECT_EQ(levels.fx_maxlev, 47);  // 20 x 2 = 40 levels: nint(1.05 x 40) + 5
  // covariables: age(2) in trait 1, age nested within herd in trait 2
  EXPECT_EQ(mudmap.cv_dcolno(1, 1), 6);
  EXPECT_EQ(mudmap.cv_type(1, 1), "POL");
  EXPECT_FALSE(mudmap.cv_nested(1, 1));
  EXPECT_EQ(model.nreg0(1, 1), 1);
  EXPECT_EQ(model.nreg(1, 1), 2);
  EXPECT_EQ(mudmap.cv_dcolno(1, 2), 5);
  EXPECT_EQ(mudmap.cv_trno(1, 2), 2);
  EXPECT_EQ(mudmap.cv_type(1, 2), "LEG");
  EXPECT_TRUE(mudmap.cv_nested(1, 2));
  EXPECT_EQ(mudmap.cv_nestcolno(1, 2), 3);
  EXPECT_EQ(mudmap.cv_nesteffno(1, 2), 1);
  EXPECT_EQ(model.nreg0(1, 2), 0);
  EXPECT_EQ(model.nreg(1, 2), 1);
  EXPECT_EQ(numbers.nfr(1), 2);
  EXPECT_EQ(numbers.nfr(2), 2);
  EXPECT_EQ(numbers.lim1, 4);
  EXPECT_TRUE(options.nestedcov);
  EXPECT_TRUE(options.legendre);
  // extra effect of trait 2
  EXPECT_EQ(mudmap.ex_dcolno(1, 2), 6);
  EXPECT_EQ(mudmap.ex_trno(1, 2), 2);
  EXPECT_EQ(levels.ex_maxlev, 7);
  // random effects: animal in both traits, litter in trait 1
  EXPECT_EQ(mudmap.rn_dcolno(1, 1), 3);
  EXPECT_EQ(mudmap.rn_dcolno(2, 1), 7);
  EXPECT_EQ(mudmap.rn_dcolno(1, 2), 4);
  EXPECT_EQ(mudmap.rn_dcolno(2, 2), -99);  // trait 2 has one random effect
  EXPECT_EQ(levels.rn_maxlev, 30);          // the NRM effect needs no bound
  EXPECT_EQ(model.ngeneff(1), 1);
  EXPECT_EQ(model.ngeneff(2), 1);
  // covariance matrices
  EXPECT_EQ(model.kranno(1, 1), 1);
  EXPECT_EQ(model.kranno(1, 2), 1);
  EXPECT_EQ(model.kranno(2, 1), 2);
  EXPECT_EQ(model.kranno(2, 2), 0);
  EXPECT_EQ(model.nranno(2, 1), 2);
  EXPECT_EQ(model.nnq(1), 2);
  EXPECT_EQ(model.nnq(2), 1);
  EXPECT_EQ(model.kqrun(1, 1), 1);
  EXPECT_EQ(model.kqrun(2, 1), 2);
  EXPECT_EQ(model.kqrun(1, 2), 1);
  EXPECT_EQ(model.kqrun(2, 0), 2);
  EXPECT_EQ(model.kqrun(2, 3), 2);  // extra columns krand+1, krand+2
  EXPECT_EQ(model.kqrun(2, 4), 2);
  EXPECT_EQ(model.kovrnd(1), "NRM");
  EXPECT_EQ(model.kovrnd(2), "IDE");
  EXPECT_EQ(mudmap.miss_iq(1, 1), 0);
  EXPECT_EQ(mudmap.miss_iq(2, 1), 0);
  EXPECT_EQ(mudmap.miss_iq(1, 2), 0);
  EXPECT_EQ(mudmap.miss_iq(2, 2), -1);
  EXPECT_FALSE(options.fa_model);
}

// Random regression with two traits, a control variable each and the
// residual's control variable named on its VAR line.
TEST_F(Mudmap, TwoTraitRandomRegressionControlVariables) {
  map("ANALYSIS MRR 2\nPEDS ped.dat\nDATA data.dat\n"
      " TR1 trait\n TR1 y1\n TR1 animal\n TR1 age 15\n TR1 herd 10\n"
      " TR2 trait\n TR2 y2\n TR2 animal\n TR2 herd 12\n TR2 dim 305\n TR2 age 15\n"
      "END\nMODEL\n FIX herd\n RAN animal(3,LEG,age) NRM 1\n RAN animal(2,BSPq,dim) NRM 2\n"
      " RRC age 1\n RRC dim 2\n TR y1 1 -9\n TR y2 2 -9\nEND\n"
      "VAR residual 2 HOM age\n 1 0 1\nVAR animal 5\n 1 0 0 0 0 1 0 0 0 1 0 0 1 0 1\n");
  EXPECT_EQ(numbers.mmeta, 2);
  EXPECT_EQ(mudmap.mm_dcolno(1, 1), 4);  // age in trait 1
  EXPECT_EQ(mudmap.mm_dcolno(1, 2), 5);  // dim in trait 2
  EXPECT_EQ(mudmap.mm_trno(1, 2), 2);
  EXPECT_EQ(levels.mm_maxlev, 305);
  EXPECT_EQ(mudmap.rn_dcolno(1, 1), 3);
  EXPECT_EQ(mudmap.rn_dcolno(1, 2), 3);
  EXPECT_EQ(model.kfitrnd(1, 1), 3);
  EXPECT_EQ(model.kfitrnd(1, 2), 2);
  EXPECT_EQ(model.irtype(1, 1), 1);
  EXPECT_EQ(model.irtype(1, 2), 2);
  EXPECT_EQ(model.spldegree(1, 2), 2);
  EXPECT_EQ(model.irmeta(1, 1), 1);
  EXPECT_EQ(model.irmeta(1, 2), 2);
  EXPECT_EQ(model.jrmeta(1, 1), 1);
  EXPECT_EQ(model.jrmeta(2, 2), 1);
  EXPECT_EQ(model.jrmeta(2, 1), 0);
  EXPECT_EQ(model.kkmeta(0), 1);  // the residual's: age
  EXPECT_EQ(model.irmeta(0, 1), 1);
  EXPECT_EQ(model.irmeta(0, 2), 1);
  // one matrix: 3 coefficients in trait 1, 2 in trait 2
  EXPECT_EQ(model.nnq(1), 2);
  EXPECT_EQ(model.ksfit(1, 1), 3);
  EXPECT_EQ(model.ksfit(1, 2), 2);
  EXPECT_EQ(model.mrrfit(1), 3);
  EXPECT_EQ(model.mrrfit(2), 2);
  EXPECT_EQ(model.kkmeta(1), 2);  // from the trait matched last
  EXPECT_EQ(model.rrtype(1), 2);
  EXPECT_EQ(model.rrdegree(1), 2);
  EXPECT_EQ(mudmap.subject(1), 3);
  EXPECT_EQ(mudmap.subject(2), 3);
}

struct BoundCase {
  const char* terms;
  std::string cols;
  int32_t want;
};

const BoundCase kBoundCases[] = {
    // 1.05 x 30 and 1.05 x 50 fall just below .5 in single precision
    {" FIX herd\n RAN animal NRM\n", " y\n animal\n herd 1\n", 6},
    {" FIX herd\n RAN animal NRM\n", " y\n animal\n herd 10\n", 16},
    {" FIX herd\n RAN animal NRM\n", " y\n animal\n herd 30\n", 36},
    {" FIX herd\n RAN animal NRM\n", " y\n animal\n herd 50\n", 57},
    {" FIX herd\n RAN animal NRM\n", " y\n animal\n herd 100\n", 110},
    // an interaction of 40000 x 50000 levels: 2e9 x 1.05 rounds to a
    // multiple of 128 in single precision
    {" FIX herd*sex\n RAN animal NRM\n", " y\n animal\n herd 40000\n sex 50000\n", 2099999877},
    // no fixed effects: no bound
    {" RAN animal NRM\n", " y\n animal\n herd 10\n sex\n pen 5\n cov\n dam 40\n", 0},
};

using FixedEffectBound = CaseTest<Mudmap, BoundCase>;

TEST_P(FixedEffectBound, ScaledInSinglePrecision) {
  map(uni(GetParam().terms, "", GetParam().cols));
  EXPECT_EQ(levels.fx_maxlev, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Mudmap, FixedEffectBound, ::testing::ValuesIn(kBoundCases),
                         named_by([](const BoundCase& c) { return c.cols; }));

struct LevelCase {
  const char* cols;
  const char* msg;
};

const LevelCase kLevelCases[] = {
    // the product itself overflows 32 bits
    {" y\n animal\n herd 50000\n sex 50000\n",
     " Max. no. of levels too large for \"herd*sex\" :           2500000000\n"},
    // the product fits, scaled by 5 % + 5 it does not
    {" y\n animal\n herd 42000\n sex 50000\n",
     " Max. no. of levels too large for \"herd*sex\" :           2100000000\n"},
    // neither factor has a bound: -1 x -1 is no bound of 1
    {" y\n animal\n herd\n sex\n", " No max. no. of levels specified for \"herd*sex\" ?\n"},
    {" y\n animal\n herd 10\n sex\n", " No max. no. of levels specified for \"herd*sex\" ?\n"},
};

using LevelBound = CaseTest<Mudmap, LevelCase>;

TEST_P(LevelBound, BeyondFourByteIntegersStops) {
  read(uni(" FIX herd*sex\n RAN animal NRM\n", "", GetParam().cols));
  expect_report(GetParam().msg);
}

INSTANTIATE_TEST_SUITE_P(Mudmap, LevelBound, ::testing::ValuesIn(kLevelCases),
                         named_by([](const LevelCase& c) { return std::string(c.cols); }));

// The columns of traits, subjects and effects: first match wins, names are
// exact, and broken models stop with the report naming the term.
TEST_F(Mudmap, ColumnOfTheSameNameInTwoListsIsTheLowerListsLowerColumn) {
  read("ANALYSIS MUV 2\nPEDS ped.dat\nDATA data.dat\n"
       " TR1 y\n TR1 y\n TR1 animal\n TR2 y\n TR2 ht\n TR2 animal\nEND\n"
       "MODEL\n RAN animal NRM\n TR y 1 -9\n TR ht 2 -9\nEND\n"
       "VAR residual 2\n 1 0 1\nVAR animal 2\n 1 0 1\n");
  model2mudmap();
  EXPECT_EQ(mudmap.tr_dcolno(1), 1);
  EXPECT_EQ(mudmap.tr_trno(1), 1);
  EXPECT_EQ(mudmap.tr_dcolno(2), 2);
  EXPECT_EQ(mudmap.tr_trno(2), 2);
}

struct FrameCase {
  std::string terms, cols, msg;
};

const std::string kFrameCols = " y\n animal\n herd 10\n sex\n pen\n cov\n dam 40\n";
const std::vector<FrameCase> kFrameCases = {
    {" FIX Herd\n", kFrameCols, " Variable in MODEL not found in DATA : \"Herd\"\n Trait no.           1           1\n"},
    {" FIX herd*sex*pen\n", kFrameCols, " Variable in MODEL not found in DATA : \"sex*pen\"\n"},
    {" FIX *herd\n", kFrameCols, " Variable in MODEL not found in DATA : \"\"\n"},
    {" FIX sex\n", kFrameCols, " No max. no. of levels specified for \"sex\"?\n"},
    {" EXT pen\n", kFrameCols, " No max. no. of levels specified for \"pen\" ?\n"},
    {" RAN dam IDE\n", " y\n animal\n dam\n", " No max. no. of levels specified for \"dam\" ?\n"},
    {" COV cov(2)\n", " y\n animal\n", " Variable in MODEL not found in DATA : \"cov\"\n"},
};

using FrameReport = CaseTest<Mudmap, FrameCase>;

TEST_P(FrameReport, NamesTheTerm) {
  const FrameCase& c = GetParam();
  const std::string vars = c.terms.find("dam") != std::string::npos ? "VAR dam 1\n 1\n" : "";
  read(uni(c.terms + " RAN animal NRM\n", vars, c.cols));
  expect_report(c.msg);
}

INSTANTIATE_TEST_SUITE_P(Mudmap, FrameReport, ::testing::ValuesIn(kFrameCases),
                         named_by([](const FrameCase& c) { return c.terms; }));

// Three traits on one identity column, subject names given for some.
std::string three_traits(const std::string& subj) {
  return "ANALYSIS MUV 3\nPEDS ped.dat\nDATA data.dat\n"
         " TR1 trait\n TR1 y1\n TR1 id\n TR2 trait\n TR2 y2\n TR2 id\n TR3 trait\n TR3 y3\n TR3 id\n"
         "END\nMODEL\n RAN id NRM\n" +
         subj + " TR y1 1 -9\n TR y2 2 -9\n TR y3 3 -9\nEND\n"
                "VAR residual 3\n 1 0 0 1 0 1\nVAR id 3\n 1 0 0 1 0 1\n";
}

// Trait 1 without a subject name, 2 and 3 with one: trait 1 takes the NRM column.
TEST_F(Mudmap, SubjectOfATraitWithoutSubjectNameFromTheNrmColumn) {
  read(three_traits(" SUBJ id 2 3\n"));
  model2mudmap();
  EXPECT_EQ(mudmap.subject(1), 3);
  EXPECT_EQ(mudmap.subject(2), 3);
  EXPECT_EQ(mudmap.subject(3), 3);
  EXPECT_EQ(mudmap.tr_trno(3), 1);  // the first list holding the name
}

// Traits 1 and 2 with a subject name, trait 3 without.
TEST_F(Mudmap, SubjectNamedForSomeTraitsOnlyStops) {
  read(three_traits(" SUBJ id 1 2\n"));
  expect_report(" error: subject must be set for all traits\n no code \"\" for trait   3   3 ?\n");
}

// Two random effects, the first not NRM: the subject cannot be determined.
TEST_F(Mudmap, SubjectUndeterminedWhenTheFirstMatrixIsNoNrm) {
  read(uni(" RAN dam IDE\n RAN animal NRM\n", "VAR dam 1\n 1\n"));
  std::swap(model.krandom(1), model.krandom(2));  // the IDE matrix first
  expect_report(
      " The model given does not allow TAVRIN to determine the SUBJECT of recording\n"
      " Please add a SUBJ statement in MODEL part\n");
}

// One random effect, IDE: its column.
TEST_F(Mudmap, SubjectOfASingleIdentityEffectIsItsColumn) {
  read(uni(" RAN animal NRM\n"));
  model.covrand(1, 1) = "IDE";
  datafile.mlevels(2, 1) = 100;
  model2mudmap();
  EXPECT_EQ(mudmap.subject(1), 2);
}

// Sire model: the subject stays unset, with the temporary fix on the screen.
TEST_F(Mudmap, SireModelLeavesTheSubjectUnset) {
  read(uni(" RAN dam IDE\n RAN animal NRM\n", "VAR dam 1\n 1\n"));
  options.siremodel = true;
  model2mudmap();
  EXPECT_EQ(mudmap.subject(1), -1);
  EXPECT_NE(screen_text().find(" sire model analysis - no \"subject\" set - temporary fix:\n"
                               "  assuming new subject begins when trait no. decreases \n"),
            std::string::npos);
}

// A single-trait random regression on age. Columns: y, animal, age (20
// levels), dim (30), herd (10), sex, pen (5), cov.
std::string rr(const std::string& terms, const std::string& resid = "HOM age",
               const std::string& vars = "VAR animal 3\n 1 0 0 1 0 1\n") {
  return ParFile()
      .analysis("RR")
      .columns(" y\n animal\n age 20\n dim 30\n herd 10\n sex\n pen 5\n cov\n")
      .model(" FIX herd\n EXT pen\n" + terms + " TR y -9\n")
      .vars("VAR residual 1 " + resid + "\n 1.0\n" + vars)
      .text();
}
const std::string kRRTerms = " COV cov(1)\n RAN animal(3,POL,age) NRM\n RRC age\n";

// Covariable (C) and random-effect (R) terms of the model: what each maps
// to, or the report it stops with. The term replaces the covariable cov(1)
// or the random effect animal(3,POL,age) of a random regression on age.
struct TermCase {
  char kind;
  std::string term, covcov;
  std::string type;   // covariable: stored type; empty: the run stops with msg
  int32_t code;       // random effect: basis code; -99: the run stops with msg
  int32_t ncoef, degree, nest;
  std::string msg;
};

const std::string stop;  // no covariable type: the run stops with msg
const std::vector<TermCase> kTermCases = {
    // covariables: coefficients nreg - nreg0 + 1, nesting sign in nest
    {'C', "cov(2)", "XXX", "POL", 0, 2, 0, 0, ""},
    {'C', "cov(-2)", "XXX", "POL", 0, 3, 0, 0, ""},
    {'C', "cov(0)", "XXX", "POL", 0, 1, 0, 0, ""},
    {'C', "cov(2,POL)", "XXX", "POL", 0, 2, 0, 0, " Option \"POL\" redundant\n"},
    {'C', "cov(3,LEG)", "XXX", "LEG", 0, 3, 0, 0, ""},
    {'C', "cov(3,leg)", "XXX", "LEG", 0, 3, 0, 0, ""},
    {'C', "cov(4,BSPc)", "XXX", "BSP", 0, 4, 3, 0, ""},
    {'C', "cov(-4,BSP0)", "XXX", "BSP", 0, 5, 0, 0, ""},
    {'C', "cov(4,PSPQ)", "DD2", "BSP", 0, 4, 2, 0, ""},
    {'C', "cov(3,USR)", "XXX", "USR", 0, 3, 0, 0, ""},
    {'C', "herd*cov(2)", "XXX", "POL", 0, 2, 0, 1, ""},
    {'C', "pen*cov(2)", "XXX", "POL", 0, 2, 0, -1, ""},
    {'C', "herd*cov(4,BSPL)", "XXX", "BSP", 0, 4, 1, 1,
     " WARNING : You have chosen to fit a regression on a spline function\n"
     " for a \"nested\" covariable - there is a chance for dependencies   \n"},
    {'C', "cov(4,BSP)", "XXX", stop, 0, 0, 0, 0, " Invalid option for degree of spline \"X\"\n"},
    {'C', "cov(4,BSPz)", "XXX", stop, 0, 0, 0, 0, " Invalid option for degree of spline \"Z\"\n"},
    {'C', "cov(4,PSPQ)", "IDE", stop, 0, 0, 0, 0,
     " Invalid covariance structure for penalised splines IDE\n"},
    {'C', "cov(-3,USR)", "XXX", stop, 0, 0, 0, 0,
     "  Minus sign for no. of regression coefficients invalid\n  for USR defined basis function !\n"},
    {'C', "cov(2,PO)", "XXX", stop, 0, 0, 0, 0, " Error : Covariable type too short : \"PO\"\n"},
    {'C', "cov(2,", "XXX", stop, 0, 0, 0, 0, " Error : Covariable type too short : \"\"\n"},
    {'C', "cov(3, LEG)", "XXX", stop, 0, 0, 0, 0, " Error : Invalid type of covariable LE\n"},
    {'C', "cov(2,XYZ)", "XXX", stop, 0, 0, 0, 0, " Error : Invalid type of covariable XYZ\n"},
    {'C', "sex*cov(2)", "XXX", stop, 0, 0, 0, 0,
     " Error : Cannot find FE for nested covariable\n"
     "         Covariable   : sex*cov(2)\n"
     "         Fixed effect : sex\n"
     "         Data column no. - covar.           8\n"
     "         Data column no. - f.eff.           6\n"},
    {'C', "covx(2)", "XXX", stop, 0, 0, 0, 0, " Variable in MODEL not found in DATA : \"covx\"\n"},
    // a count that is not an integer
    {'C', "cov(x)", "XXX", stop, 0, 0, 0, 0,
     " Error reading no. of regression coefficients in \"cov(x)\"\n"
     " Expected an integer, found \"x\"\n"},
    {'C', "cov(1.5,LEG)", "XXX", stop, 0, 0, 0, 0,
     " Error reading no. of regression coefficients in \"cov(1.5,LEG)\"\n"},
    {'C', "cov()", "XXX", stop, 0, 0, 0, 0, " Error reading no. of regression coefficients in \"cov()\"\n"},
    // random-regression terms: coefficients, basis code and degree
    {'R', "animal(3,LEG,age)", "", "", 1, 3, 0, 0, ""},
    {'R', "animal(3,LEG)", "", "", 1, 3, 0, 0, ""},
    {'R', "animal(3,leg,age)", "", "", 1, 3, 0, 0, ""},
    {'R', "animal(3,BSPQ,age)", "", "", 2, 3, 2, 0, ""},
    {'R', "animal(3,EIG2,age)", "", "", 4, 3, 2, 0, ""},
    {'R', "animal(3,EIG,age)", "", "", 4, 3, 1, 0, ""},
    {'R', "animal(3,USR,age)", "", "", 9, 3, 0, 0, ""},
    {'R', "animal(3,IDE,age)", "", "", -1, 3, 0, 0, ""},
    {'R', "animal(3,ONE,age)", "", "", 8, 3, 0, 0,
     " WARNING: basis functions with all coefficients = 1 chosen\n"
     "          but order of fit given is > 1 =           3\n"},
    {'R', "animal(3, LEG,age)", "", "", -99, 0, 0, 0,
     " Invalid option for RR basis function \"animal(3, LEG,age)\"\n"},
    {'R', "animal(3,ABC,age)", "", "", -99, 0, 0, 0,
     " Invalid option for RR basis function \"animal(3,ABC,age)\"\n"},
    {'R', "animal(3,BSP,age)", "", "", -99, 0, 0, 0, " Invalid option for degree of spline \",\"\n"},
    {'R', "animal(3LEG)", "", "", -99, 0, 0, 0, " Missing comma in RR effect \"animal(3LEG)\"\n"},
    {'R', "animal(x,LEG,age)", "", "", -99, 0, 0, 0,
     " Error reading order of fit in \"animal(x,LEG,age)\"\n"},
    {'R', "animal(3,LEG,age", "", "", -99, 0, 0, 0, " Missing \")\" in RR effect \"animal(3,LEG,age\"\n"},
    {'R', "animal(3,LE)", "", "", -99, 0, 0, 0, " RR type option too short \"animal(3,LE)\"\n"},
};

using ModelTerm = CaseTest<Mudmap, TermCase>;

TEST_P(ModelTerm, MapsOrStops) {
  const TermCase& c = GetParam();
  read(rr(kRRTerms));
  if (c.kind == 'C') {
    model.covar(1, 1) = c.term;
    model.covcov(1, 1) = c.covcov;
  } else {
    model.random(1, 1) = c.term;
  }
  if (c.kind == 'C' ? c.type.empty() : c.code == -99) {
    expect_report(c.msg);
    return;
  }
  model2mudmap();
  if (!c.msg.empty()) {
    EXPECT_NE(screen_text().find(c.msg), std::string::npos) << screen_text();
  }
  const std::string basis = c.kind == 'C' ? c.type : "";
  EXPECT_EQ(options.legendre, basis == "LEG" || c.code == 1);
  if (c.kind == 'R') {
    EXPECT_EQ(model.irtype(1, 1), c.code);
    EXPECT_EQ(model.spldegree(1, 1), c.degree);
    EXPECT_EQ(model.kfitrnd(1, 1), c.ncoef);
    EXPECT_EQ(model.ksfit(1, 1), c.ncoef);
    EXPECT_EQ(model.rrtype(1), c.code);
    EXPECT_EQ(model.rrdegree(1), c.degree);
    EXPECT_EQ(model.irmeta(1, 1), 1);
    EXPECT_EQ(model.jrmeta(1, 1), 1);
    return;
  }
  EXPECT_EQ(mudmap.cv_type(1, 1), c.type);
  EXPECT_EQ(mudmap.cv_dcolno(1, 1), 8);
  EXPECT_EQ(model.nreg(1, 1) - model.nreg0(1, 1) + 1, c.ncoef);
  EXPECT_EQ(model.nreg0(1, 1), c.term.find("(-") != std::string::npos || c.term.find("(0") != std::string::npos ? 0 : 1);
  EXPECT_EQ(numbers.nfr(1), c.ncoef);
  EXPECT_EQ(numbers.lim1, c.ncoef);
  EXPECT_EQ(model.covdegree(1, 1), c.degree);
  EXPECT_EQ(mudmap.cv_nesteffno(1, 1), c.nest);
  EXPECT_EQ(static_cast<bool>(mudmap.cv_nested(1, 1)), c.nest != 0);
  EXPECT_EQ(mudmap.cv_nestcolno(1, 1), c.nest == 0 ? 0 : c.nest > 0 ? 5 : 7);
  EXPECT_EQ(options.bsplines, c.type == "BSP");
  EXPECT_EQ(options.semipar, c.covcov == "DD2");
}

INSTANTIATE_TEST_SUITE_P(Mudmap, ModelTerm, ::testing::ValuesIn(kTermCases),
                         named_by([](const TermCase& c) { return c.term + "_" + c.covcov; }));

TEST_F(Mudmap, SplineTypeStopsWithoutAReportOfItsOwn) {
  // type "SPL" ends the run without a report of its own
  read(rr(kRRTerms));
  model.covar(1, 1) = "cov(2,SPL)";
  EXPECT_STOP(model2mudmap(), " Programmed (error) stop for \"TAVRIN\" encountered");
  EXPECT_EQ(screen_text().find(kHeader), std::string::npos);
}

// Two control variables: the name after the second comma must match one;
// the residual's must be one of them; the matrix order must be the number
// of coefficients.
struct ControlCase {
  std::string term;
  int32_t control;  // 0: the run stops with msg
  std::string msg;
};

const std::vector<ControlCase> kControlCases = {
    {"animal(3,LEG,dim)", 2, ""},
    {"animal(3,LEG,age)", 1, ""},
    {"animal(3,LEG, age)", 0, "  No match for RR control variable found animal(3,LEG, age)\n"},
    {"animal(3,LEG)", 0, "  No match for RR control variable found animal(3,LEG)\n"},
};

using ControlVariable = CaseTest<Mudmap, ControlCase>;

TEST_P(ControlVariable, NamedAfterTheSecondComma) {
  const ControlCase& c = GetParam();
  read(rr(" RAN animal(3,LEG,age) NRM\n RRC age\n RRC dim\n"));
  model.random(1, 1) = c.term;
  if (c.control == 0) {
    expect_report(c.msg);
    return;
  }
  model2mudmap();
  EXPECT_EQ(model.irmeta(1, 1), c.control);
  EXPECT_EQ(model.jrmeta(c.control, 1), 1);
  EXPECT_EQ(mudmap.mm_dcolno(2, 1), 4);
  EXPECT_EQ(levels.mm_maxlev, 30);
  EXPECT_EQ(model.kkmeta(1), c.control);
  EXPECT_EQ(model.mrrfit(c.control), 3);
}

INSTANTIATE_TEST_SUITE_P(Mudmap, ControlVariable, ::testing::ValuesIn(kControlCases),
                         named_by([](const ControlCase& c) { return c.term; }));

TEST_F(Mudmap, ResidualControlVariableMustBeOneOfThem) {
  read(rr(" RAN animal(3,LEG,age) NRM\n RRC age\n RRC dim\n", "HOM days"));
  expect_report(" Control variable for ME var.s not found \"days                \"\n");
}

TEST_F(Mudmap, ResidualControlVariableIsTheOneNamed) {
  map(rr(" RAN animal(3,LEG,age) NRM\n RRC age\n RRC dim\n", "HOM dim"));
  EXPECT_EQ(model.kkmeta(0), 2);
  EXPECT_EQ(model.irmeta(0, 1), 2);
}

TEST_F(Mudmap, MatrixOrderMustBeTheNumberOfCoefficients) {
  read(rr(" RAN animal(3,LEG,age) NRM\n RRC age\n", "HOM age", "VAR animal 4\n 1 0 0 0 1 0 0 1 0 1\n"));
  expect_report(" Miss-match RR order of fit \"   1     4     3\n");
}

TEST_F(Mudmap, RandomRegressionTermWithoutRandomRegressionStops) {
  read(uni(" RAN animal NRM\n"));
  model.random(1, 1) = "animal(3,LEG,age)";
  expect_report(
      " RR effect given in an analysis that is not random regression : \"animal(3,LEG,age)\"\n");
}

// Matrices and terms: order checks, structures, fixed-as-random flags and
// the genetic-group effect.
TEST_F(Mudmap, MatrixOfOrderOneForAnEffectOfTwoTraitsStops) {
  read("ANALYSIS MUV 2\nPEDS ped.dat\nDATA data.dat\n"
       " TR1 y1\n TR1 animal\n TR1 dam 9\n TR2 y2\n TR2 animal\n TR2 dam 9\nEND\n"
       "MODEL\n RAN animal NRM\n RAN dam IDE\n SUBJ animal\n TR y1 1 -9\n TR y2 2 -9\nEND\n"
       "VAR residual 2\n 1 0 1\nVAR animal 2\n 1 0 1\nVAR dam 1\n 1\n");
  expect_report(
      " Mismatch: size of cov. matrix & model spec.s\n"
      " Random effect: \"dam\"\n"
      " Dimension of covariance matrix given              1\n"
      " No. of traits this effect is fitted for           2\n");
}

TEST_F(Mudmap, MatrixNameThatIsNoTermStops) {
  read(uni(" RAN animal NRM\n"));
  model.krandom(1) = "animl";
  expect_report(" Mismatch in random effects name ? \"animl\"\n");
}

// The same effect twice in a trait: only the first term is claimed.
TEST_F(Mudmap, SameEffectTwiceInATraitClaimsTheFirstTerm) {
  read(uni(" RAN animal NRM\n RAN dam IDE\n", "VAR dam 1\n 1\n"));
  model.random(2, 1) = "animal";
  model.covrand(2, 1) = "NRM";
  numbers.krand = 1;
  model2mudmap();
  EXPECT_EQ(mudmap.miss_iq(1, 1), 0);
  EXPECT_EQ(mudmap.miss_iq(2, 1), 0);  // one model for all traits: all claimed from the start
  EXPECT_EQ(model.kranno(1, 1), 1);
  EXPECT_EQ(model.nranno(2, 1), 0);
}

// "PEQ" structure, fixed-as-random flag of an NRM matrix.
TEST_F(Mudmap, PermanentEnvironmentAndFixedAsRandomFlags) {
  read(uni(" RAN animal NRM\n RAN pe PEQ\n", "VAR pe 1\n 1\n",
           " y\n animal\n pe 50\n"));
  randasfix.npsfix = 1;
  randasfix.psfixname.alloc(1);
  randasfix.psfixname(1) = "animal";
  model2mudmap();
  EXPECT_TRUE(residualvars.peq_model);
  EXPECT_EQ(residualvars.krndpeq, 2);
  EXPECT_TRUE(randasfix.psfixrand(1));
  EXPECT_FALSE(randasfix.psfixrand(2));
}

// H-inverse effect: one is set, a second stops.
TEST_F(Mudmap, HinverseEffectIsSet) {
  read(uni(" RAN animal NRM\n RAN gen HIN\n", "VAR gen 1\n 1\n", " y\n animal\n gen 50\n"));
  model2mudmap();
  EXPECT_EQ(singlestep.krndgin, 2);
  EXPECT_NE(screen_text().find(" krndgin set to           2\n"), std::string::npos);
}

TEST_F(Mudmap, SecondHinverseEffectStops) {
  read(uni(" RAN animal NRM\n RAN gen HIN\n", "VAR gen 1\n 1\n", " y\n animal\n gen 50\n"));
  singlestep.krndgin = 1;
  EXPECT_STOP(model2mudmap(), " more than 1 hin");
}

const std::string kGroups = " RAN animal NRM\n RAN ggrp IDE\n";

// Genetic groups fitted as effect "ggrp", as the SPECIAL block sets them.
void with_groups() {
  geneticgroups.gengroups = true;
  geneticgroups.rr_ggroups = "ggrp";
  geneticgroups.nggroups = 12;
}

// The group effect has no column, even when the data have one of its name.
TEST_F(Mudmap, GeneticGroupEffectHasNoColumn) {
  read(uni(kGroups, "VAR ggrp 1\n 1\n", " y\n animal\n ggrp\n"));
  with_groups();
  model2mudmap();
  EXPECT_EQ(mudmap.rn_dcolno(2, 1), -9);
  EXPECT_EQ(levels.rn_maxlev, 12);
  EXPECT_EQ(geneticgroups.gkrand, 1);  // the first NRM matrix, with a pedigree
  EXPECT_TRUE(geneticgroups.ggrpeds);
  const std::string report =
      " \"Animal\" effect corresponding to genetic groups\n"
      " set to \"animal\" NRM\n"
      " Read \"founders\" for genetic groups from pedigree file!\n";
  EXPECT_NE(screen_text().find(report), std::string::npos) << screen_text();
  EXPECT_NE(log_text().find(" set to \"animal\" NRM"), std::string::npos);
}

// With a scale factor: proportions.
TEST_F(Mudmap, GeneticGroupProportionsWithAScaleFactor) {
  read(uni(kGroups, "VAR ggrp 1\n 1\n", " y\n animal\n"));
  with_groups();
  geneticgroups.ggscale = 1.0;
  model2mudmap();
  EXPECT_NE(screen_text().find(" Read genetic group proportions from pedigree file!\n"),
            std::string::npos);
}

// No matrix of the structure needed.
TEST_F(Mudmap, GeneticGroupsWithoutAnNrmEffectStop) {
  read(uni(kGroups + " SUBJ animal\n", "VAR ggrp 1\n 1\n", " y\n animal\n"));
  with_groups();
  model.covrand(1, 1) = "IDE";
  datafile.mlevels(2, 1) = 100;
  EXPECT_STOP(model2mudmap(),
              " \"Animal\" effect relating to genetic groups not found\n"
              "  ... suggest you specify it explicitly in .par file\n");
}

// A fixed effect of that name has no column.
TEST_F(Mudmap, FixedEffectNamedLikeTheGroupsHasNoColumn) {
  read(uni(" FIX ggrp\n" + kGroups, "VAR ggrp 1\n 1\n", " y\n animal\n ggrp 5\n"));
  with_groups();
  expect_report(" Variable in MODEL not found in DATA : \"ggrp\"\n");
}

// Phantom groups are parents in the pedigree of the effect they name: that
// effect keeps its data column (without it no record would carry an animal).
// Explicit groups are an effect without column: one with a pedigree is refused.
TEST_F(Mudmap, PhantomGroupsNamedLikeTheAnimalEffectKeepItsColumn) {
  read(uni(" RAN animal NRM\n", "", " y\n animal\n herd 10\n"));
  geneticgroups.gengroups = geneticgroups.ggphantoms = true;
  geneticgroups.rr_ggroups = "animal";
  geneticgroups.nggroups = 3;
  model2mudmap();
  EXPECT_EQ(mudmap.rn_dcolno(1, 1), 2);
  EXPECT_EQ(mudmap.subject(1), 2);
}

// Explicit groups named like the animal effect would take its data column.
TEST_F(Mudmap, ExplicitGroupsNamedLikeTheAnimalEffectStop) {
  read(uni(" RAN animal NRM\n", "", " y\n animal\n herd 10\n"));
  geneticgroups.gengroups = true;
  geneticgroups.rr_ggroups = "animal";
  geneticgroups.krndggrp = 1;
  geneticgroups.nggroups = 3;
  EXPECT_STOP(model2mudmap(),
              " Genetic groups fitted as random effect \"animal\" with option NRM\n"
              "  ... explicit groups need a random effect of their own\n");
}

// Single trait with effects dir and mat and a matrix joining them.
std::string joint(const std::string& terms, const std::string& var,
                  const std::string& cols = " y\n dir 50\n mat 50\n animal\n") {
  return ParFile().columns(cols).model(terms + " TR y -9\n").vars("VAR residual 1\n 1.0\n" + var).text();
}

// Matrices joining two random effects A+B.
TEST_F(Mudmap, JointMatrixOfOneTrait) {
  // order 2
  map(joint(" RAN dir NRM\n RAN mat NRM\n", "VAR dir+mat 2\n 1 0 1\n"));
  EXPECT_TRUE(options.sigam);
  EXPECT_TRUE(model.ksigam(1));
  EXPECT_EQ(model.nnq(1), 1);
  EXPECT_EQ(model.nnq2(1), 1);
  EXPECT_EQ(model.kqrun(1, 1), 1);
  EXPECT_EQ(model.kqrun(2, 1), 1);
  EXPECT_EQ(model.kranno(1, 1), 1);
  EXPECT_EQ(model.kranno2(1, 1), 2);
  EXPECT_EQ(model.nranno(1, 1), 1);
  EXPECT_EQ(model.nranno2(2, 1), 1);
  EXPECT_EQ(model.mark_sigam(1, 1), 1);
  EXPECT_EQ(model.mark_sigam(2, 1), 2);
  EXPECT_EQ(model.add_sigam(1, 1), 0);
  EXPECT_EQ(model.add_sigam(2, 1), 1);
  EXPECT_EQ(model.kovrnd(1), "NRM");
  EXPECT_EQ(mudmap.subject(1), 2);
}

TEST_F(Mudmap, JointMatrixOfTwoTraits) {
  // both effects in both traits, order 4
  map("ANALYSIS MUV 2\nPEDS ped.dat\nDATA data.dat\n"
      " TR1 y1\n TR1 dir\n TR1 mat\n TR2 y2\n TR2 dir\n TR2 mat\nEND\n"
      "MODEL\n RAN dir NRM\n RAN mat NRM\n TR y1 1 -9\n TR y2 2 -9\nEND\n"
      "VAR residual 2\n 1 0 1\nVAR dir+mat 4\n 1 0 0 0 1 0 0 1 0 1\n");
  EXPECT_EQ(model.nnq(1), 2);
  EXPECT_EQ(model.nnq2(1), 2);
  for (int r = 1; r <= 4; ++r) EXPECT_EQ(model.kqrun(r, 1), r <= 2 ? r : r - 2) << r;
  EXPECT_EQ(model.add_sigam(2, 1), 2);
  EXPECT_EQ(model.add_sigam(2, 2), 2);
  EXPECT_EQ(model.kranno2(1, 2), 2);
  EXPECT_NE(screen_text().find(" Option for covariances between random effects can be tricky!!!\n"),
            std::string::npos);
}

struct JointCase {
  std::string terms, var, swap_name, msg;
};

const std::vector<JointCase> kJointCases = {
    {" RAN dir NRM\n", "VAR dir+dir 2\n 1 0 1\n", "",
     " Correlated REs same ? dir+dir\n"},
    {" RAN dir NRM\n RAN mat IDE\n", "VAR dir+mat 2\n 1 0 1\n", "",
     " Invalid cov option 2 dir+mat\n"},
    {" RAN dir IDE\n RAN mat IDE\n RAN animal NRM\n",
     "VAR dir+mat 2\n 1 0 1\nVAR animal 1\n 1\n", "", " invalid cov option dir+mat\n"},
    // effect A or effect B is no term of the model
    {" RAN mat NRM\n", "VAR xx+mat 2\n 1 0 1\n", "",
     " Mismatch in random effects name ? \"xx\"\n"
     " No term of the model for this effect of covariance matrix \"xx+mat\"\n"},
    {" RAN dir NRM\n RAN mat NRM\n", "VAR dir+mat 2\n 1 0 1\n", "dir+xx",
     " Mismatch in random effects name ? \"xx\"\n"},
};

using JointMatrix = CaseTest<Mudmap, JointCase>;

TEST_P(JointMatrix, FaultStops) {
  const JointCase& c = GetParam();
  read(joint(c.terms, c.var));
  if (!c.swap_name.empty()) {
    model.krandom(1) = c.swap_name;
    model.kkfit(1) = 1;  // the order fits dir alone
  }
  expect_report(c.msg);
  if (c.msg.find("option 2") != std::string::npos) {
    EXPECT_NE(screen_text().find(" covariance option 1st RE: NRM\n covariance option 2nd RE: IDE\n"),
              std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Mudmap, JointMatrix, ::testing::ValuesIn(kJointCases),
                         named_by([](const JointCase& c) { return c.var + c.swap_name; }));

TEST_F(Mudmap, JointMatrixOrderMustCoverBothEffects) {
  // the message has no header
  read(joint(" RAN dir NRM\n RAN mat NRM\n", "VAR dir+mat 1\n 1\n"));
  EXPECT_STOP(model2mudmap(), " Sigam: Mismatch in order of fit ?            1           1           1 dir+mat");
  EXPECT_EQ(screen_text().find(kHeader), std::string::npos);
}

// Effects "1animal" and "2animal": common and specific factors.
std::string factor_pair(const std::string& second) {
  return "ANALYSIS UNI\nPEDS ped.dat\nDATA data.dat\n y\n 1animal\n " + second +
         "\nEND\nMODEL\n RAN 1animal NRM\n RAN " + second + " NRM\n TR y -9\nEND\n"
         "VAR residual 1\n 1.0\nVAR 1animal 1\n 1\nVAR " + second + " 1 DIA\n 1\n";
}

TEST_F(Mudmap, FactorAnalyticPairIsIdentified) {
  options.verbose = true;
  map(factor_pair("2animal"));
  EXPECT_TRUE(options.fa_model);
  EXPECT_NE(screen_text().find(" Have identified FA model !\n"
                               "   ... common factors:   " + padto("1animal", 20) + "           1\n"
                               "   ... specific factors: " + padto("2animal", 20) + "           1\n"),
            std::string::npos)
      << screen_text();
}

TEST_F(Mudmap, NamesThatDifferBeyondTheFirstCharacterAreNoFactorPair) {
  map(factor_pair("2anima"));
  EXPECT_FALSE(options.fa_model);
}

// One model for all traits: one record holds all traits, trait 1 is mapped
// and its map serves every trait.
TEST_F(Mudmap, EqualModel) {
  map("ANALYSIS MUV 2\nPEDS ped.dat\nDATA data.dat\n y1\n y2\n animal\n herd 10\n age\nEND\n"
      "MODEL EQ\n FIX herd\n COV age(2)\n RAN animal NRM\n TR y1 1 -9\n TR y2 2 -9\nEND\n"
      "VAR residual 2\n 1 0 1\nVAR animal 2\n 1 0 1\n");
  EXPECT_TRUE(options.equal_model);
  EXPECT_EQ(mudmap.tr_dcolno(1), 1);
  EXPECT_EQ(mudmap.tr_dcolno(2), 2);
  EXPECT_EQ(mudmap.tr_trno(2), 1);
  EXPECT_EQ(mudmap.fx_dcolno(1, 2), 4);
  EXPECT_EQ(numbers.nfxx(2), 1);
  EXPECT_EQ(mudmap.cv_dcolno(1, 2), 5);
  EXPECT_EQ(model.nreg(1, 2), 2);
  EXPECT_EQ(numbers.nfr(1), 2);
  EXPECT_EQ(numbers.lim1, 2);  // trait 1 only
  EXPECT_EQ(mudmap.rn_dcolno(1, 2), 3);
  EXPECT_EQ(mudmap.subject(2), 3);
  EXPECT_EQ(model.kranno(1, 2), 1);
  EXPECT_EQ(model.nranno(1, 2), 1);
  EXPECT_EQ(mudmap.miss_iq(1, 2), 0);
  // the matrix of order 2 is fitted in both traits
  EXPECT_EQ(model.nnq(1), 2);
  EXPECT_EQ(model.kqrun(1, 1), 1);
  EXPECT_EQ(model.kqrun(2, 1), 2);
}

// Record-time, weight and social-group columns.
const std::string kTimeWeightGroup = " y\n animal\n time 20\n wt\n wt2\n grp\n";

TEST_F(Mudmap, RecordTimeWeightAndGroupColumns) {
  read(uni(" RAN animal NRM\n", "", kTimeWeightGroup));
  residualvars.repeat_resids = "TSELECT";
  residualvars.repeat_time = "time";
  weightedanal.useweights = true;
  weightedanal.weightname = "wt";
  weightedanal.weigh_type = "macewt";
  weightedanal.macevar = "residual";
  options.socialint = true;
  socialeffects.social_group = "grp";
  model2mudmap();
  EXPECT_EQ(mudmap.peq_dcolno(1), 3);
  EXPECT_EQ(levels.tv_maxlev, 20);
  EXPECT_EQ(weightedanal.wt_dcolno(1), 4);
  EXPECT_EQ(weightedanal.imace, 0);
  EXPECT_EQ(mudmap.sg_dcolno(1), 6);
  const std::string out = screen_text();
  EXPECT_NE(out.find(" peqcolumn           3          20\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" wtcolumn           4\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" mace - variance due to RE no.           0 residual\n"), std::string::npos);
  EXPECT_EQ(out.find("sgcolumn"), std::string::npos);  // only in details mode
}

// Sire and dam variances: effect B of a joint matrix carries the sire's.
TEST_F(Mudmap, SireAndDamWeightsOnAJointMatrix) {
  read(joint(" RAN dir NRM\n RAN mat NRM\n", "VAR dir+mat 2\n 1 0 1\n",
             " y\n dir 50\n mat 50\n w1\n w2\n"));
  weightedanal.useweights = true;
  weightedanal.weightname = "w1";
  weightedanal.weightname2 = "w2";
  weightedanal.weigh_type = "sirdam";
  weightedanal.sirevar = "mat";
  weightedanal.damvar = "dir";
  model2mudmap();
  EXPECT_EQ(weightedanal.wt_dcolno2(1), 5);
  EXPECT_EQ(weightedanal.iwtsir, 1);
  EXPECT_EQ(weightedanal.iisir_add, 1);
  EXPECT_EQ(weightedanal.iwtdam, 1);
  EXPECT_EQ(weightedanal.iidam_add, 0);
}

TEST_F(Mudmap, TimeColumnWithoutBoundStops) {
  read(uni(" RAN animal NRM\n", "", " y\n animal\n time\n"));
  residualvars.repeat_resids = "TSELECT";
  residualvars.repeat_time = "time";
  expect_report(" No max. no. of levels specified for \"time\"?\n");
}

TEST_F(Mudmap, WeightsOfTheResidualVarianceStop) {
  read(uni(" RAN animal NRM\n", "", kTimeWeightGroup));
  weightedanal.useweights = true;
  weightedanal.weightname = "wt";
  weightedanal.weightname2 = "wt2";
  weightedanal.weigh_type = "sirdam";
  weightedanal.sirevar = "residual";
  weightedanal.damvar = "animal";
  expect_report(" could not find random effect for weight(s) residual             animal\n");
}

}  // namespace
}  // namespace tvn
