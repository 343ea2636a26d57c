// Whole parameter files: what a complete standard analysis fills in, and the
// message each broken file stops with.
#include <vector>

#include "parfile/parfile.h"
#include "support/cases.h"
#include "support/tvn_test.h"

namespace tvn {
namespace {

using test::CaseTest;
using test::named_by;
using test::TvnTest;

// A two-trait analysis with a data block, pedigree, fixed, covariable,
// random NRM and IDE effects and its covariance matrices.
const std::string kHead =
    "# test analysis\n"
    "COMMENT two traits, animal model\n"
    "ANALYSIS MUV 2\n"
    "PEDS ped.dat\n"
    "DATA data.dat\n"
    "  TR1 trait\n"
    "  TR1 wt\n"
    "  TR1 animal 100\n"
    "  TR1 herd 20\n"
    "  TR1 age\n"
    "  TR2 trait\n"
    "  TR2 ht\n"
    "  TR2 animal\n"
    "  TR2 herd 20\n"
    "  TR2 dam\n"
    "  TR2 age\n"
    "END\n";
// The effects are spread unevenly over the traits on purpose of the index checks below: herd and
// animal carry no trait list and so go to both traits, age names both, and dam names trait 2
// alone. Trait 1 therefore ends up with one random effect and trait 2 with two. The last field of
// a TR line is the missing value code, here -9 and 0.
const std::string kModel =
    "MODEL\n"
    "  FIX herd\n"
    "  COV age(2,POL) 1 2\n"
    "  RAN animal NRM\n"
    "  RAN dam IDE 2\n"
    "  TR wt 1 -9\n"
    "  TR ht 2 0\n"
    "END\n";
// Each matrix is given as its upper triangle by rows, so order n takes n(n+1)/2 values: three for
// residual and animal, one for dam. The animal matrix ends its first line with "+" and gives its
// last value on the next, which exercises continuation within a matrix. The order on a VAR line
// matches the number of traits the effect is fitted for, hence 1 for dam.
const std::string kVars =
    "VAR residual 2\n"
    "  10.0 2.0 20.0\n"
    "VAR animal 2\n"
    "  5.0 1.0 +\n"
    "  6.0\n"
    "VAR dam 1\n"
    "  2.5\n";

// The options of this fixture stay at the defaults unless a test changes them. In particular
// options.minpar is not set, so the checks for a complete data block at the end of the file are in
// force; the "empty file" case depends on that.
class Parfile : public TvnTest {
 protected:
  // read_parfile takes no argument, so the text has to be in place as tavrin.par before the call.
  // The data and pedigree files must exist as well, because naming a file that is not there stops
  // the run. The cases for absent files use other names, such as gone.dat and gone.ped, which are
  // not written here.
  void run_par(const std::string& text) {
    test::write_file(dir() / "tavrin.par", text);
    test::write_file(dir() / "data.dat", "1 10.0 1 1 3.0\n");
    test::write_file(dir() / "ped.dat", "1 0 0\n");
    read_parfile();
  }
};

TEST_F(Parfile, CompleteStandardAnalysis) {
  // The flag has to be set before run_par, since the summary searched for at the end of this test
  // is printed while the file is read.
  options.verbose = true;
  run_par(kHead + kModel + kVars);
  EXPECT_EQ(model.anal_type, 2);
  // The analysis line is kept in two forms: the bare keyword here and the keyword with its number
  // of traits in model.analysis.
  EXPECT_EQ(model.bnalysis, "MUV");
  EXPECT_EQ(model.analysis, "MUV 2");
  EXPECT_EQ(numbers.nq, 2);
  EXPECT_TRUE(options.comment);
  EXPECT_EQ(model.commentline, "two traits, animal model");
  EXPECT_EQ(filenames.datfile, "data.dat");
  EXPECT_EQ(filenames.pedfile, "ped.dat");
  EXPECT_TRUE(options.pedigrees);
  EXPECT_EQ(pedigreelist.nidin, 3);
  EXPECT_FALSE(options.equal_model);

  // data columns
  EXPECT_EQ(datafile.ndatcol(1), 5);
  // Columns are counted per trait: the TR2 lines name six (trait, ht, animal, herd, dam, age), the
  // TR1 lines five.
  EXPECT_EQ(datafile.ndatcol(2), 6);
  EXPECT_EQ(datafile.ndatcol(-1), 0);
  // The indices are column first, then trait. Column 3 is animal for both traits, but column 5 is
  // age for trait 1 and dam for trait 2, so swapped indices would show up in these checks.
  EXPECT_EQ(datafile.colname(3, 1), "animal");
  EXPECT_EQ(datafile.mlevels(3, 1), 100);
  // The line "TR2 animal" gives no number of levels, and -1 marks that. The 100 given for the same
  // column of trait 1 is not carried over.
  EXPECT_EQ(datafile.mlevels(3, 2), -1);
  EXPECT_EQ(datafile.colname(5, 2), "dam");

  // model terms
  EXPECT_EQ(numbers.nfix(1), 1);
  EXPECT_EQ(numbers.nfix(2), 1);
  EXPECT_EQ(model.fixed(1, 2), "herd");
  EXPECT_EQ(numbers.ncov(1), 1);
  // The name of a covariable is stored with its bracket, not cut back to "age".
  EXPECT_EQ(model.covar(1, 1), "age(2,POL)");
  // The COV line names no covariance structure, and "XXX" stands in that place.
  EXPECT_EQ(model.covcov(1, 1), "XXX");
  // Only animal counts for trait 1. Because dam is the second effect of trait 2, it is found at
  // random(2, 2) although its matrix has order 1.
  EXPECT_EQ(numbers.nrand(1), 1);
  EXPECT_EQ(numbers.nrand(2), 2);
  EXPECT_EQ(model.random(1, 1), "animal");
  EXPECT_EQ(model.covrand(1, 1), "NRM");
  EXPECT_EQ(model.random(2, 2), "dam");
  EXPECT_EQ(model.covrand(2, 2), "IDE");
  EXPECT_EQ(model.iqrun(2, 1), 2);  // trait 2 is second in the list of animal
  EXPECT_EQ(model.jqrun(2, 1), 2);
  EXPECT_EQ(model.iqrun(2, 2), 1);  // dam: trait 2 only
  // Trait 1 is not in the trait list of dam, which is marked by -9. The first index is the trait
  // and the second the effect, so this is a different entry from iqrun(2, 1) above.
  EXPECT_EQ(model.iqrun(1, 2), -9);
  EXPECT_EQ(numbers.nreff(2), 2);
  EXPECT_EQ(model.trait(1), "wt");
  EXPECT_EQ(model.trait(2), "ht");
  // Missing value codes are held per trait, taken from "TR wt 1 -9" and "TR ht 2 0". A code of 0
  // is a valid code like any other.
  EXPECT_EQ(datafile.missvalue(1), -9);
  EXPECT_EQ(datafile.missvalue(2), 0);
  // Without a renumbering on the TR line a trait keeps its own number.
  EXPECT_EQ(datafile.iq_newno(2), 2);
  EXPECT_EQ(mudmap.trno_pos(2), 1);

  // covariance matrices
  EXPECT_EQ(numbers.krand, 2);
  EXPECT_EQ(numbers.mrand, 2);
  // This is the size of the upper triangle of a matrix of order 2n: with n = 2 the order is 4 and
  // 4 * 5 / 2 = 10. The matrices of this file fill at most three of the ten places.
  EXPECT_EQ(model.cov.extent(1), 10);  // n(2n+1), n = 2 traits
  // The residual is matrix 0 and the random effects follow from 1 in the order of their VAR lines.
  // That is why krand is 2 although three matrices are read.
  EXPECT_EQ(model.krandom(0), "residual");
  EXPECT_EQ(model.krandom(1), "animal");
  EXPECT_EQ(model.krandom(2), "dam");
  // kkfit holds the order of each matrix: 2 for the residual, 1 for dam.
  EXPECT_EQ(model.kkfit(0), 2);
  EXPECT_EQ(model.kkfit(2), 1);
  EXPECT_EQ(model.krfit(1), 2);
  const double res[] = {10.0, 2.0, 20.0}, ani[] = {5.0, 1.0, 6.0};
  // The elements run from 1 in model.cov but from 0 in the C++ arrays, hence i - 1. The second
  // index is the matrix number. For animal the third element, 6.0, comes from the continuation
  // line, so a reader that dropped it would fail at i = 3.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_DOUBLE_EQ(model.cov(i, 0), res[i - 1]);
    EXPECT_DOUBLE_EQ(model.cov(i, 1), ani[i - 1]);
  }
  EXPECT_DOUBLE_EQ(model.cov(1, 2), 2.5);
  // A matrix of order 1 sets a single element, and the places after it stay at zero.
  EXPECT_DOUBLE_EQ(model.cov(2, 2), 0.0);
  // Each random effect of each trait must have found its covariance matrix. Trait 1 contributes
  // one check and trait 2 contributes two. The "missing matrix" case below covers an effect that
  // is left without one.
  for (int t = 1; t <= 2; ++t)
    for (int j = 1; j <= numbers.nrand(t); ++j) EXPECT_EQ(model.varset(j, t), 1);
  EXPECT_FALSE(options.sigam);
  EXPECT_EQ(estimates.isamev(1), -9);

  // The pieces are matched as printed, blanks included, so a change of field width breaks them.
  // The number of lines reported, 31, is one less than the 32 lines of the joined text; it has to
  // be worked out again from the output when the text changes.
  const std::string s = screen_text();
  for (const char* want :
       {" Parameter file opened : \"tavrin.par\"", " **ANALYSIS MUV 2**", " Analysis type =           2  \"MUV 2\"",
        " No. of traits =           2", "  Data - column :        3  \"animal\"       100",
        " Trait no.           1  \"wt\"  Missing value          -9",
        " End of parameter file reached :          31 lines read"})
    EXPECT_NE(s.find(want), std::string::npos) << want << "\n" << s;
  // A line starting with "#" leaves no trace on the screen, while the text of a COMMENT line is
  // stored in model.commentline.
  EXPECT_EQ(s.find("# test"), std::string::npos);
}

// Each broken file and the message it stops with.
struct Broken {
  // The label becomes the name of the test. GoogleTest needs the names within a suite to be
  // unique, so each row needs a label of its own.
  const char* what;
  std::string par;
  // A piece of the output is enough here; "unknown keyword", for instance, leaves out the echo of
  // the current line that "fixed keyword" asks for.
  std::string msg;
};

// The rows are put together from a few sound pieces, so that a file is valid up to the one point
// under test. When a new check is added to the reader, rows that reach it may stop there with
// another message.
std::vector<Broken> broken_files() {
  const std::string ana = "ANALYSIS MUV 2\n";
  const std::string data = "DATA data.dat\n TR1 wt\n TR2 ht\nEND\n";
  const std::string traits = " TR wt 1\n TR ht 2\n";
  // The values are the upper triangle of an identity matrix of order 2. Rows on unreadable
  // matrices write their own: "1.0 0.5x 1.0" fails at component 2, while a matrix with just "1.0
  // 0.5" fails at component 3 of the 3 it needs, because the next line is another VAR line.
  const std::string resid = "VAR residual 2\n 1 0 1\n";
  // The given lines go in front of the trait lines, and model("") yields the smallest complete
  // block. Inside this function the name hides the global model. The lambda holds traits by
  // reference, which is fine as it is used only while the function runs.
  auto model = [&](const std::string& lines) { return "MODEL\n" + lines + traits + "END\n"; };
  // n lines "<key><k>" for k = 1..n
  auto many = [](int n, const std::string& key, const std::string& tail = "") {
    // With n = 2, key " COV c" and tail "(1)" the result is " COV c1(1)" and " COV c2(1)", each on
    // its own line. The numbers keep the names distinct, and the tail supplies the bracket without
    // which a covariable is refused for another reason than the limit.
    std::string s;
    for (int k = 1; k <= n; ++k) s += key + std::to_string(k) + tail + "\n";
    return s;
  };
  // Thirty effects exceed the default MAXFIX as well as the limit of 5 set by OVERRIDE, so both
  // rows share the list. The blocks have no END because reading stops before it is needed. For
  // control variables the limit applies to the sum over traits: four for trait 1 and one for trait
  // 2 make five against a maximum of 4.
  const std::string thirty = many(30, " FIX f");
  const std::string err = "***** ERROR reading parameter file : ";
  // Each row has to pass the checks that come before its own. "pedigree without nrm", for example,
  // needs a data block, a complete model and a residual matrix, or an earlier end-of-file message
  // would stop it. Likewise "more matrices than effects" first gives valid matrices for a and b,
  // so that only the third VAR line is one too many.
  return {
      // order rules and descriptors
      {"model first", "MODEL\nEND\n", err + "Specify analysis type before model !"},
      {"var first", ana + resid, err + "Specify model before covariances !"},
      {"zerout first", ana + "ZEROUT\nEND\n", err + "Specify model before additional FE dependencies !"},
      {"fixed keyword", ana + "FIXED herd\n", err + "Invalid descriptor !\n Current line : \"FIXED herd\""},
      {"unknown keyword", "BLAH\n", err + "Invalid descriptor !"},
      {"second pedigree", "PEDS ped.dat\nPEDS ped.dat\n", err + "Pedigree file already given"},
      {"second analysis", ana + ana, err + "Analysis type given more than once"},
      {"second model", ana + data + model("") + model(""), err + "MODEL block given more than once"},
      // analysis line
      {"no traits", "ANALYSIS MUV\n", err + "Number of traits missing"},
      {"traits not a number", "ANALYSIS MUV two\n", err + "Number of traits is not an integer"},
      {"too many traits", "ANALYSIS MUV 43\n", err + "Number of traits must lie between 1 and MAXTRAIT"},
      {"no traits at all", "ANALYSIS MUV 0\n", err + "Number of traits must lie between 1 and MAXTRAIT"},
      {"bad analysis", "ANALYSIS XYZ\n", err + "Invalid analysis type specified"},
      {"special analysis", "ANALYSIS SPECIAL\n", err + "Special analysis - not yet implemented"},
      // files
      {"missing data file", "DATA gone.dat\n", "TAVRIN input file specified does not exist/not found\n"
                                               " Looking for the DATA file \"gone.dat\""},
      {"missing marker file", "MRKFILE counts.dat\n", " Looking for the MARKER file \"counts.dat\""},
      {"missing pedigree", "PEDS gone.ped\n", " Looking for the PEDIGREE file \"gone.ped\""},
      {"no file name", "DATA\n", err + "Data file name missing"},
      {"unknown pedigree code", "PEDS ped.dat +XYZ\n", " Unknown code +XYZ"},
      {"groups count missing", "PEDS ped.dat +GGRP\n", " Pedigree file: +GGRP but no. of groups missing"},
      {"groups count bad", "PEDS ped.dat +GGRPx\n", " Pedigree file: +GGRP - error reading no. of groups"},
      {"sire+mgd late", "PEDS ped.dat +INBR SIRE+MGD\n", " Give SIRE+MGD specification before +VAR"},
      {"dosage bad", "PEDS ped.dat +SEX0.5x\n", " Error: trying to read dosage comp. factor"},
      // data columns, individual layout
      {"trait specifier 0", ana + "DATA data.dat\n TR0 herd\n", err + "Invalid trait no. specified"},
      {"trait specifier big", ana + "DATA data.dat\n TR 43 herd\n", err + "Trait no. too big"},
      {"trait specifier word", ana + "DATA data.dat\n TR x herd\n", err + "Expect digit !"},
      {"TR column name in MUV", ana + "DATA data.dat\n TRIAL\n", err + "No trait no. found !"},
      {"levels not integer", ana + "DATA data.dat\n herd 2x\n", err + "No. of levels of data column is not an integer"},
      {"column name too long", ana + "DATA data.dat\n abcdefghijklmnopqrstu\n",
       err + "Name longer than 20 characters : \"abcdefghijklmnopqrstu\""},
      // grouped layout
      {"grouped before analysis", "DATA data.dat GRP\nTRN\nEND\n", err + "Give analysis type before grouped data !"},
      {"grouped no trait line", ana + "DATA data.dat GRP\nherd\n", err + "Expect line with trait no.s here"},
      {"grouped duplicate", ana + "DATA data.dat GRP\nTRN 1 1\n", err + "Duplicate trait no. found"},
      {"grouped trait 0", ana + "DATA data.dat GRP\nTRN 0\n", err + "Invalid trait no. specified"},
      {"grouped too many", ana + "DATA data.dat GRP\nTRN 1 2 1\n", err + "Invalid no. of traits"},
      {"grouped omitted", ana + "DATA data.dat GRP\nTRN 1\nherd 5\nEND\n", err + "Grouped data : trait(s) omitted"},
      {"grouped few names", ana + "DATA data.dat GRP\nTRN\nNAMES wt\n", err + "Fewer column names than traits in the group"},
      // model block
      {"bad model code", ana + "MODEL\n XYZ herd\n", err + "Invalid code in model specification"},
      {"trait list bad", ana + "MODEL\n FIX herd 1 x\n", err + "Trait no. is not an integer"},
      {"trait out of range", ana + "MODEL\n FIX herd 3\n", err + "Invalid trait no. specified"},
      {"trait duplicate", ana + "MODEL\n FIX herd 1 1\n", err + "Duplicate trait no. found"},
      {"trait list long", ana + "MODEL\n FIX herd 1 2 1\n", err + "Invalid no. of traits"},
      {"effect name long", ana + "MODEL\n FIX abcdefghijklmnopqrstuvwxyz\n",
       err + "Name longer than 20 characters : \"abcdefghijklmnopqrstuvwxyz\""},
      {"effect name missing", ana + "MODEL\n FIX\n", err + "Name of model term missing"},
      {"covariable no bracket", ana + "MODEL\n COV age\n", err + "Missing \"(\" in covariable"},
      {"random bracket", ana + "MODEL\n RAN animal(3,LEG)\n", err + "\"(\" in name only allowed with RR analyses"},
      {"random option", ana + "MODEL\n RAN animal ABC\n", err + "Invalid covariance structure"},
      {"random option short", ana + "MODEL\n RAN animal AB\n", err + "cov. option too short"},
      {"nrm without pedigree", ana + "MODEL\n RAN animal NRM\n", " - but no pedigree file has been specified !"},
      {"sex before nrm", "PEDS ped.dat\n" + ana + "MODEL\n RAN animal SEX\n", " - need to give corresponding \"NRM\" effect first"},
      {"trait no missing", ana + "MODEL\n TR wt\n", err + "Trait no. missing ?"},
      {"trait no bad", ana + "MODEL\n TR wt 3\n", err + "Invalid trait no. ?"},
      {"trait line twice", ana + "MODEL\n TR wt 1\n TR ht 1\n", err + "Trait line for this trait no. given before"},
      {"missing code bad", ana + "MODEL\n TR wt 1 -9x\n", err + "Missing value code is not an integer"},
      {"missing code decimal", ana + "MODEL\n TR wt 1 -9.0\n", err + "Decimal point in missing value code ?"},
      {"renumber syntax", ana + "MODEL\n TR wt \"123\"->1\n", " Invalid syntax for renumbering of traits"},
      {"renumber arrow", ana + "MODEL\n TR wt \"3\"-1\n", " Invalid syntax for renumbering of traits"},
      {"renumber old code", ana + "MODEL\n TR wt \"50\"->1\n", err + "Trait code to be renumbered must lie between 1 and MAXTRAIT"},
      {"renumber new no", ana + "MODEL\n TR wt \"3\"->5\n", err + "New trait no. of renumbering out of range"},
      {"num line trait", ana + "MODEL\n NUM 2 5\n", err + "Invalid trait no. specified"},
      {"num line bad", ana + "MODEL\n NUM 2\n", err + "NUM line: two integers expected"},
      {"num line equal", ana + "MODEL EQUAL\n NUM 2 1\n", err + "Invalid for \"equal model\" opt."},
      {"rrc outside rr", ana + "MODEL\n RRC dim\n", err + "Code only valid with RR analysis !"},
      // limits
      {"too many fixed", "ANALYSIS UNI\nMODEL\n" + thirty, " --> increase MAXFIX to accommodate this scenario"},
      {"override limit", "OVERRIDE MAXFIX 5\nANALYSIS UNI\nMODEL\n" + thirty,
       padto(" Current maximum for no. of fixed effects in model", 51) + "=" + fmt_i(5, 13)},
      {"too many columns", "DATA data.dat\n" + many(50, " c"), " --> increase MAXCOLS to accommodate this scenario"},
      {"too many covariables", "ANALYSIS UNI\nMODEL\n" + many(20, " COV c", "(1)"),
       " --> increase MAXCOV to accommodate this scenario"},
      {"too many random", "ANALYSIS UNI\nMODEL\n" + many(8, " RAN r"), " --> increase MAXRAND to accommodate this scenario"},
      {"too many extra", "ANALYSIS UNI\nMODEL\n" + many(10, " EXT e"), " --> increase MAXEXT to accommodate this scenario"},
      {"too many control variables", "ANALYSIS RR\nMODEL\n" + many(5, " RRC v"),
       " --> increase MAXMETA to accommodate this scenario"},
      {"too many control variables over traits", "ANALYSIS MRR 2\nMODEL\n" + many(4, " RRC v", " 1") + many(1, " RRC w", " 2"),
       padto(" Current maximum for no. of RR control variables", 51) + "=" + fmt_i(4, 13)},
      {"late override", ana + data + "OVERRIDE MAXFIX 50\n",
       err + "OVERRIDE MAXFIX must come before the first DATA, PEDIGREE or MODEL line"},
      // covariance lines
      {"var name twice", ana + data + model(" RAN animal\n") + resid + "VAR animal 2\n1 0 1\nVAR animal 2\n1 0 1\n",
       " Random effect name used more than once : animal"},
      {"var name unknown", ana + data + model(" RAN animal\n") + "VAR dam 2\n1 0 1\n",
       " *** Cannot find name for covariance matrix in list of\n     random effects in the MODEL\n"
       "     Name for covariance matrix: \"dam\"\n     Names of random effects in model:\n"
       "        Trait  1   \"animal\"\n        Trait  2   \"animal\"\n"},
      {"more matrices than effects", ana + data + model(" RAN a\n RAN b\n") + "VAR a 2\n1 0 1\nVAR b 2\n1 0 1\nVAR a+b 4\n",
       err + "More covariance matrices than random effects in the model"},
      {"var order missing", ana + data + model(" RAN animal\n") + "VAR animal\n", err + "Missing number !"},
      {"var order too large", ana + data + model(" RAN animal\n") + "VAR animal 5\n", err + "Order of covariance matrix too large"},
      {"nostart", ana + data + model(" RAN animal\n") + "VAR animal 2 NOSTART\n", " Option NOSTART not allowed for this type of run"},
      {"value malformed", ana + data + model("") + "VAR residual 2\n 1.0 0.5x 1.0\n",
       " ERROR: reading starting values for random effect \"residual\"\n"
       "        running no. of component for which this occured =           2\n"},
      {"matrix short", ana + data + model(" RAN animal\n") + "VAR animal 2\n 1.0 0.5\nVAR residual 2\n 1 0 1\n",
       " ERROR: reading starting values for random effect \"animal\"\n"
       "        running no. of component for which this occured =           3\n"
       "        dimension of matrix specified                   =           2\n"
       "        total no. of values to be read                  =           3\n"
       "        values read for this effect so far\"\n"
       "    1.0000000000000000       0.50000000000000000\n"},
      {"matrix cut by end of file", ana + data + model("") + "VAR residual 2\n 1.0 0.5\n",
       err + "Reading continuation line failed !"},
      // end-of-file checks
      {"empty file", "",
       " Type of analysis not given\n Data file not fully specified\n Model of analysis not fully specified\n"
       " Not enough traits specified\n " + err + "Missing essential information in parameter file!!!\n Programmed"},
      {"traits missing", ana + data + "MODEL\n TR wt 1\nEND\n" + resid,
       " Not enough traits specified\n " + err + "Missing essential information in parameter file!!!\n Programmed"},
      {"model unfinished", ana + data + "MODEL\n TR wt 1\n", " Model of analysis not fully specified\n"},
      {"no residual", ana + data + model(""), err + "No ERROR covariance components given!\n Programmed"},
      {"no random matrix", ana + data + model(" RAN animal\n") + resid, err + "No random effect covariance components given!"},
      {"pedigree without nrm", "PEDS ped.dat\n" + ana + data + model("") + resid, err + "Pedigree file given but no NRM option\n Programmed"},
      {"missing matrix", ana + data + model(" RAN animal\n RAN dam\n") + resid + "VAR animal 2\n1 0 1\n",
       " No covariance matrix for random effect given in MODEL: \"dam\" ??\n " + err + "Missing covariance matrix\n Programmed"},
      {"groups of the pedigree without a group effect",
       "PEDS ped.dat +GGRP2\n" + ana + data + model(" RAN animal NRM\n") + resid + "VAR animal 2\n1 0 1\n",
       " Genetic groups given in the pedigree file (+GGRP)\n  ... but no random effect of the model carries them\n"
       " Programmed"},
      {"rr without random", "ANALYSIS RR\nDATA data.dat\n wt\nEND\nMODEL\n TR wt\nEND\nVAR residual 1 HOM\n1\n",
       " Random regression analysis specified - but no random effects fitted\n"
       "  -> suggest corresponding standard uni-/multivariate run (UNI/MUV)"},
  };
}

using BrokenFile = CaseTest<Parfile, Broken>;

// The file is read inside the macro, which expects the run to stop. Each row gets a fresh fixture.
TEST_P(BrokenFile, StopsWithItsMessage) { EXPECT_STOP(run_par(GetParam().par), GetParam().msg); }

INSTANTIATE_TEST_SUITE_P(Parfile, BrokenFile, ::testing::ValuesIn(broken_files()),
                         named_by([](const Broken& c) { return std::string(c.what); }));

TEST_F(Parfile, PoolBlockOfAStandardRunIsPassedOver) {
  // the blocks themselves: tests/parfile/blocks_test.cpp, pool_test.cpp
  run_par(kHead + kModel + kVars + "POOL\n SMALL 0.5\nEND\n");
  // The 0.5 of the SMALL line must not arrive: in a MUV run part_small keeps the default
  // numbers.small.
  EXPECT_DOUBLE_EQ(plpool.part_small, numbers.small);
  // The covariance matrices read before the block are still counted, so passing over it does not
  // disturb what was set earlier.
  EXPECT_EQ(numbers.krand, 2);
}

}  // namespace
}  // namespace tvn
