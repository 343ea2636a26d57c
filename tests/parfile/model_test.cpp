// The handlers of the parameter file one by one: analysis line, pedigree
// codes, data columns, model lines, covariance lines and the residual
// classes of random regression. Files that describe only part of an analysis
// are read with the minimal-parameter-file option, which skips the
// completeness checks at the end.
#include "parfile/parfile.h"
#include "support/cases.h"
#include "support/tvn_test.h"

namespace tvn {
namespace {

using test::CaseTest;
using test::named_by;
using test::TvnTest;

// Each test writes a parameter file, reads it through the same entry point as the program and then
// checks the global model, data and option tables. Options the handlers depend on are set before
// run_par. Covariances are held by column, 0 for the residual and 1 upward for the random effects
// in model order, with the upper triangle of a matrix packed by rows: an order 2 matrix takes
// elements 1 to 3.
class Handlers : public TvnTest {
 protected:
  void run_par(const std::string& text, bool partial = true) {
    test::write_file(dir() / "tavrin.par", text);
    // The data and pedigree files exist so that lines naming them pass the check for missing input
    // files.
    test::write_file(dir() / "data.dat", "1\n");
    test::write_file(dir() / "ped.dat", "1 0 0\n");
    // This overwrites minpar, so a test chooses it through the argument and not beforehand. With
    // false the completeness checks at the end of the file run too.
    options.minpar = partial;
    read_parfile();
  }
};

// An ANALYSIS line with the settings it has to produce. In b stands the code as it is stored,
// which may differ from the one typed: "RR" is kept as "RR1". The texts in shown must appear on
// the screen; most rows expect none.
struct AnalysisCase {
  const char* line;
  int type;
  const char* b;
  int nq;
  bool pc, rr;
  std::vector<std::string> shown;
};

// Letter case, a blank before PC and a trailing comment make no difference to the result. RR
// without a number means one trait.
const std::vector<AnalysisCase> kAnalysisCases = {
    {"analysis uni", 1, "UNI", 1, false, false, {}},
    {"ANALYSIS MUV 3", 2, "MUV", 3, false, false, {}},
    {"ANALYSIS MUV PC 3", 2, "MUV", 3, true, false, {}},
    {"ANALYSIS MUVPC 4 # four", 2, "MUV", 4, true, false, {}},
    {"ANALYSIS RR", 3, "RR1", 1, false, true, {}},
    {"ANALYSIS RRPC", 3, "RR1", 1, true, true, {}},
    {"ANALYSIS RR PC", 3, "RR1", 1, true, true, {}},  // blanks before "PC" as in "MUV PC"
    {"ANALYSIS MRR PC 2", 4, "MRR", 2, true, true,
     {" Reduced rank analysis for multivariate RR model", "*** TAVRIN is work in progress !"}},  // the caution
};

using AnalysisCode = CaseTest<Handlers, AnalysisCase>;

TEST_P(AnalysisCode, SetsTheKindOfAnalysis) {
  const AnalysisCase& c = GetParam();
  if (c.rr) {  // without random effects a random-regression file stops at its end
    // The settings are made when the ANALYSIS line is read, before the stop at the end of the
    // file, so they can be checked after it as well.
    EXPECT_STOP(run_par(std::string(c.line) + "\n"), "Random regression analysis specified");
  } else {
    run_par(std::string(c.line) + "\n");
  }
  EXPECT_EQ(model.anal_type, c.type);
  EXPECT_EQ(model.bnalysis, c.b);
  EXPECT_EQ(numbers.nq, c.nq);
  EXPECT_EQ(options.principal, c.pc);
  EXPECT_EQ(options.randreg, c.rr);
  // Among these lines only the univariate one switches equal_model on.
  EXPECT_EQ(options.equal_model, c.type == 1);
  // The per-trait counters are sized by the number of traits of the analysis, not by the trait
  // limit.
  EXPECT_EQ(numbers.nmeta.extent(), c.nq);
  EXPECT_EQ(numbers.nfix.extent(), c.nq);
  for (const auto& t : c.shown) EXPECT_NE(screen_text().find(t), std::string::npos) << t;
}

INSTANTIATE_TEST_SUITE_P(Handlers, AnalysisCode, ::testing::ValuesIn(kAnalysisCases),
                         named_by([](const AnalysisCase& c) { return std::string(c.line); }));

TEST_F(Handlers, AnalysisLineCommentIsCut) {
  run_par("ANALYSIS MUV 2  # comment\n");
  // The keyword, the comment and the blanks before the hash are all gone from the stored text.
  EXPECT_EQ(model.analysis, "MUV 2");
}

TEST_F(Handlers, SnpAnalysisOfRandomRegressionStops) {
  options.snipit = true;
  EXPECT_STOP(run_par("ANALYSIS RR\n"), " --snap not implemented for RR analyses");
}

TEST_F(Handlers, PedigreeCodesFixTheColumns) {
  run_par("PEDS ped.dat +INBR +SEX\n");
  // Three columns are the base, and each code adds one in the order given: inbreeding is column 4
  // and sex column 5, which makes nidin 5.
  EXPECT_EQ(pedigreelist.nidin, 5);
  EXPECT_EQ(pedigreelist.ivarinbr, 4);
  EXPECT_EQ(pedigreelist.ivarsex, 5);
  EXPECT_TRUE(pedigreelist.sexpredef);
  EXPECT_TRUE(options.noprune);
  EXPECT_FALSE(pedigreelist.dosage);
}

TEST_F(Handlers, PedigreeCodesOfASireModelWithDosage) {
  run_par("PEDS ped.dat SIRE+MGD +inbr +SEX-0.5 xy ignored\n");
  EXPECT_TRUE(options.siremodel);
  EXPECT_TRUE(options.siremgd);
  // With SIRE+MGD inbreeding moves to column 5 and sex to column 6, one further than in a file
  // without that code.
  EXPECT_EQ(pedigreelist.ivarinbr, 5);
  EXPECT_EQ(pedigreelist.ivarsex, 6);
  EXPECT_TRUE(pedigreelist.dosage);
  // The number joined to +SEX by a minus sign is the dosage value, stored as 0.5 without the sign.
  EXPECT_DOUBLE_EQ(pedigreelist.dc_gamma, 0.5);
  EXPECT_TRUE(pedigreelist.dose_ainv);
}

TEST_F(Handlers, PedigreeCodeOfGeneticGroups) {
  run_par("PEDS ped.dat +GGRP12\n");
  EXPECT_TRUE(geneticgroups.gengroups);
  EXPECT_TRUE(geneticgroups.ggrpeds);
  // The digits directly after +GGRP are the number of groups. With no scale given, ggscale is 1.0,
  // and the code adds one column to the usual three.
  EXPECT_EQ(geneticgroups.nggroups, 12);
  EXPECT_DOUBLE_EQ(geneticgroups.ggscale, 1.0);
  EXPECT_EQ(pedigreelist.nidin, 4);
}

TEST_F(Handlers, UnknownPedigreeCodeStops) {
  // Set apart by a blank, the number is no longer part of +SEX and is taken for a code of its own.
  EXPECT_STOP(run_par("PEDS ped.dat +SEX 0.5\n"), " Unknown code 0.5");
}

TEST_F(Handlers, IndividualColumnLayout) {
  // A line that starts with TR and digits selects the trait and adds a column to it, with or
  // without blanks around the number. At most two digits belong to the trait, so "TR123x" is trait
  // 12 with the name "3x". Lower-case "tR1" is an ordinary name. COL adds a column to the current
  // trait.
  run_par(
      "ANALYSIS UNI\n"
      "DATA data.dat COR\n"
      "TR2 herd 120\n"
      "TR 2 herd\n"
      "TR2herd\n"
      "TR12\n"
      "TR123x\n"
      "tR1 15\n"
      "COLweight\n"
      "COL 5\n"
      "TR3\n"
      "TRIAL\n"
      "End\n");
  EXPECT_TRUE(options.dat_incore);
  // The three spellings "TR2 herd", "TR 2 herd" and "TR2herd" add three columns to trait 2.
  EXPECT_EQ(datafile.ndatcol(2), 3);
  for (int k = 1; k <= 3; ++k) EXPECT_EQ(datafile.colname(k, 2), "herd");
  EXPECT_EQ(datafile.mlevels(1, 2), 120);
  // No number of levels was given for the second column, which is stored as -1.
  EXPECT_EQ(datafile.mlevels(2, 2), -1);
  EXPECT_EQ(datafile.ndatcol(12), 5);
  EXPECT_EQ(datafile.colname(1, 12), "");
  EXPECT_EQ(datafile.colname(2, 12), "3x");
  EXPECT_EQ(datafile.colname(3, 12), "tR1");
  EXPECT_EQ(datafile.mlevels(3, 12), 15);
  // COL is cut off as a specifier, which leaves "weight". "COL 5" has no name, and its number is
  // taken as the levels.
  EXPECT_EQ(datafile.colname(4, 12), "weight");
  EXPECT_EQ(datafile.colname(5, 12), "");
  EXPECT_EQ(datafile.mlevels(5, 12), 5);
  EXPECT_EQ(datafile.ndatcol(3), 2);  // the trait of TR3 stays in force
  EXPECT_EQ(datafile.colname(1, 3), "");
  // No digit follows the letters TR, so the line is a column name for trait 3, and a warning says
  // so.
  EXPECT_EQ(datafile.colname(2, 3), "TRIAL");
  EXPECT_NE(screen_text().find(" TRIAL\n Warning: Column name starting with \"TR\" found \n"
                               "          Treated as column name rather than trait specifier\n"),
            std::string::npos)
      << screen_text();
}

TEST_F(Handlers, GroupedColumnLayout) {
  options.verbose = true;
  // TRN chooses the traits that the following columns belong to, and without numbers it means all
  // of them. NAMES gives one name for each chosen trait, and NAMEX makes the names from "X" and
  // the trait number. The "+" carries a list on to the next line.
  run_par(
      "ANALYSIS MUV 3\n"
      "DATA data.dat GRP\n"
      "TRN\n"
      "id\n"
      "TRN 1 +\n"
      "  3\n"
      "herd 50\n"
      "NAMES wt1 +\n"
      "  wt3\n"
      "NAMEX\n"
      "TRN 2\n"
      "y 0\n"
      "end\n");
  // Traits 1 and 3 have id, herd, their own wt column and their X column, which makes 4. Trait 2
  // has id and y.
  EXPECT_EQ(datafile.ndatcol(1), 4);
  EXPECT_EQ(datafile.ndatcol(2), 2);
  EXPECT_EQ(datafile.ndatcol(3), 4);
  EXPECT_EQ(datafile.colname(1, 2), "id");
  EXPECT_EQ(datafile.colname(2, 3), "herd");
  EXPECT_EQ(datafile.mlevels(2, 1), 50);
  EXPECT_EQ(datafile.colname(3, 1), "wt1");
  EXPECT_EQ(datafile.colname(3, 3), "wt3");
  EXPECT_EQ(datafile.colname(4, 1), "X1");
  EXPECT_EQ(datafile.colname(4, 3), "X3");
  EXPECT_EQ(datafile.mlevels(3, 3), -1);
  EXPECT_EQ(datafile.colname(2, 2), "y");
  EXPECT_EQ(datafile.mlevels(2, 2), -1);  // a levels value of 0 leaves -1
  EXPECT_NE(screen_text().find("  Data - column :      2  \"herd\"        50"), std::string::npos);
  EXPECT_NE(log_text().find(" End of \"grouped\" data block found"), std::string::npos);
  // The end of the block is noted in the log but not on the screen, even with verbose on.
  EXPECT_EQ(screen_text().find("End of \"grouped\""), std::string::npos);
}

TEST_F(Handlers, DataQualifierUnknownIsIgnoredUnlessDetails) {
  run_par("DATA data.dat XYZ GR\nEND\n");
  // The line is quoted as a whole and reading goes on.
  EXPECT_NE(screen_text().find(" DATA - unknown specifier found - ignored\n DATA data.dat XYZ GR\n"),
            std::string::npos);
}

TEST_F(Handlers, DataQualifierUnknownStopsWithDetails) {
  // The details option turns the same unknown qualifier into a stop.
  options.details = true;
  EXPECT_STOP(run_par("DATA data.dat XYZ\nEND\n"), " DATA - unknown specifier found - ignored");
}

TEST_F(Handlers, ModelLines) {
  // Trait numbers after a name restrict the term to those traits; without them, as for hys, it
  // applies to all three. Keywords may be in small letters because the first three characters of a
  // line are capitalised.
  run_par(
      "ANALYSIS MUV 3\n"
      "MODEL\n"
      " fix herd 1 +\n"
      "   3\n"
      " FIX year 1 +2\n"
      "   2\n"
      " FIX age(2) 2\n"
      " COV wt(1) 3 1\n"
      " RAN animal 2 3\n"
      " RAN pe PEQ 1\n"
      " EXT hys\n"
      " MEAN 1 3\n"
      " SUBJECT id 2\n"
      " NUM 2 3\n"
      " TR wt \"12\"->2 -99\n"
      " TR ht 1\n"
      " TR lw 3\n"
      "END\n");
  // Trait 1 has herd and year, trait 2 has year, and trait 3 has herd. The line for age(2) adds
  // nothing here, since it goes to the covariables.
  EXPECT_EQ(numbers.nfix(1), 2);
  EXPECT_EQ(model.fixed(1, 3), "herd");
  EXPECT_EQ(numbers.nfix(2), 1);
  EXPECT_EQ(model.fixed(1, 2), "year");  // "+2" continues the list; the 2 after it is dropped
  EXPECT_EQ(numbers.nfix(3), 1);
  EXPECT_EQ(numbers.ncov(2), 1);
  EXPECT_EQ(model.covar(1, 2), "age(2)");  // FIX with "(" is a covariable
  EXPECT_EQ(model.covar(1, 3), "wt(1)");
  EXPECT_EQ(model.covar(1, 1), "wt(1)");
  // A random effect without a code is stored with IDE.
  EXPECT_EQ(model.covrand(1, 2), "IDE");
  EXPECT_EQ(model.random(1, 3), "animal");
  EXPECT_EQ(numbers.nrand(1), 1);
  EXPECT_EQ(model.covrand(1, 1), "PEQ");
  EXPECT_EQ(numbers.krand, 0);  // recounted by the covariance lines
  // Animal and pe are two different effects. Animal counts once although two traits have it.
  EXPECT_EQ(numbers.mrand, 2);
  for (int t = 1; t <= 3; ++t) EXPECT_EQ(model.extra(1, t), "hys");
  EXPECT_TRUE(model.mean(1));
  EXPECT_FALSE(model.mean(2));
  EXPECT_TRUE(model.mean(3));
  EXPECT_EQ(model.subjname(2), "id");
  EXPECT_TRUE(model.subject_set(2));
  EXPECT_FALSE(model.subject_set(1));
  EXPECT_EQ(mudmap.trno_pos(3), 2);
  EXPECT_EQ(mudmap.trno_pos(1), 1);
  EXPECT_TRUE(datafile.renumber_iq);
  // "12"->2 says that trait 12 of the data file is trait 2 of the analysis. Both directions are
  // stored, and the number after it is the missing value code.
  EXPECT_EQ(datafile.iq_newno(12), 2);
  EXPECT_EQ(datafile.iq_oldno(2), 12);
  EXPECT_EQ(model.trait(2), "wt");
  EXPECT_EQ(datafile.missvalue(2), -99);
  // Without a code on the TR line the default missing value stays in force.
  EXPECT_EQ(datafile.missvalue(1), -123456789);
}

TEST_F(Handlers, EqualModelAndSplines) {
  run_par(
      "ANALYSIS MUV 2\n"
      "MODEL EQUAL\n"
      " COV age(3,PSP) dd1\n"
      " COV wt(2,POL)\n"
      " RAN animal\n"
      " TR a 1\n"
      " TR b 2\n"
      "END\n");
  EXPECT_TRUE(options.equal_model);
  EXPECT_TRUE(options.semipar);
  // The code after the covariable is capitalised. One without a code gets "XXX", as wt does.
  EXPECT_EQ(model.covcov(1, 2), "DD1");
  EXPECT_EQ(model.covcov(2, 2), "XXX");
  EXPECT_EQ(numbers.nsemip(1), 1);
  EXPECT_EQ(numbers.nrand(2), 1);
  EXPECT_EQ(numbers.mrand, 2);  // one random effect plus one spline per trait
  int32_t m = 0;
  clear_screen();
  // Names are counted without the bracket and printed in fields of 20 characters; m returns their
  // number.
  cov_count(m);
  EXPECT_EQ(m, 2);
  EXPECT_EQ(screen_text(), " " + padto("age", 20) + padto("wt", 20) + "\n");
}

// The code of a penalised spline follows the trait numbers of its line; the
// VAR line of the spline's random coefficients names the covariable.
const std::string kSplines =
    "ANALYSIS MUV 2\nDATA data.dat\nEND\nMODEL\n COV age(4,PSPL) 1 2 dd2\n COV wt(2,BSPL) 2\n COV ht(3,PSPL) 2 CAN\n"
    " TR a 1\n TR b 2\nEND\nVAR residual 2\n 1 0 1\n";

TEST_F(Handlers, SplineCodeAfterTraitNumbersAndMatrixNamedAfterTheCovariable) {
  // False is passed here so that the checks at the end of the file also accept the matrices named
  // after covariables.
  run_par(kSplines + "VAR age 2\n 1 0.5 2\nVAR ht 1\n 3\n", false);
  EXPECT_TRUE(options.semipar);
  EXPECT_EQ(numbers.ncov(1), 1);
  // Trait 2 has age, wt and ht, while trait 1 has age alone.
  EXPECT_EQ(numbers.ncov(2), 3);
  EXPECT_EQ(model.covcov(1, 1), "DD2");
  EXPECT_EQ(model.covcov(1, 2), "DD2");
  EXPECT_EQ(model.covcov(2, 2), "XXX");
  EXPECT_EQ(model.covcov(3, 2), "CAN");
  EXPECT_EQ(numbers.nsemip(1), 1);
  // Only the two PSPL terms count, so the BSPL term wt is left out.
  EXPECT_EQ(numbers.nsemip(2), 2);
  EXPECT_EQ(rtrim(model.krandom(1)), "age");
  // Matrices are numbered in the order of the penalised terms. Since wt needs none, ht is number
  // 2, and its matrix has order 1 because a single trait has the term.
  EXPECT_EQ(rtrim(model.krandom(2)), "ht");
  EXPECT_DOUBLE_EQ(model.cov(2, 1), 0.5);
  EXPECT_DOUBLE_EQ(model.cov(1, 2), 3.0);
}

// A covariable that is no penalised spline has no random coefficients.
TEST_F(Handlers, MatrixOfACovariableWithoutPenaltyStops) {
  EXPECT_STOP(run_par(kSplines + "VAR wt 1\n 1\n", false), "     Name for covariance matrix: \"wt\"");
}

TEST_F(Handlers, UnivariateMissingCodeOneWarns) {
  // A univariate TR line takes no trait number, so the 1 is read as the missing value code. It
  // equals the number of the only trait, which brings the warning.
  run_par("ANALYSIS UNI\nMODEL\n TR wt 1\nEND\n");
  EXPECT_EQ(datafile.missvalue(1), 1);
  EXPECT_EQ(datafile.iq_newno(1), 1);
  EXPECT_NE(screen_text().find(" WARNING: univariate analysis - no trait no. to be given\n"
                               " \"TR wt 1\"\n Missing value code is equal to trait no.\n"),
            std::string::npos)
      << screen_text();
}

TEST_F(Handlers, RandomRegressionModel) {
  // The control variable is named twice, once with a range. The second line adds to the count of
  // the trait but not to the number of different variables, and the range of the first stays.
  run_par(
      "PEDS ped.dat\n"
      "ANALYSIS RR\n"
      "MODEL\n"
      " RRC dim(5-305)\n"
      " RRC dim\n"
      " RAN animal(4,LEG) NRM\n"
      " RAN pe(3,LEG)\n"
      " TR y\n"
      "END\n"
      "VAR animal 4\n 1 0 0 0 1 0 0 1 0 1\n"
      "VAR pe 3\n 1 0 0 1 0 1\n"
      "VAR residual HOM\n 1\n");
  EXPECT_TRUE(options.limit_rrc);
  EXPECT_EQ(datafile.rrc_minval, 5);
  EXPECT_EQ(datafile.rrc_maxval, 305);
  EXPECT_EQ(numbers.mmeta, 1);
  EXPECT_EQ(model.rrcontrol(1), "dim");
  EXPECT_EQ(numbers.nmeta(1), 2);
  // The coefficients of all random regressions of the trait together: 4 for animal and 3 for pe.
  EXPECT_EQ(numbers.nreff(1), 7);
  EXPECT_EQ(model.cov.extent(1), 4 * 9);  // order 4 for one trait
  EXPECT_NE(screen_text().find(" subset of RRC values: range           5         305"), std::string::npos);
}

// Lines to be added to a valid beginning, which the test using the table supplies, and the message
// that must stop the run.
struct StopCase {
  std::string lines, msg;
};

// The minus sign in a range separates the two numbers. "(5-)" therefore lacks the second number
// and "(-5)" the first; the latter is not read as minus five.
const std::vector<StopCase> kRRStopCases = {
    {" RAN animal NRM\n", "RR analysis - no \"(\" in name"},
    {" RAN animal(4)\n", "RR analysis - no \",\" in name"},
    {" RAN animal(x,LEG)\n", "Failed reading order of RR"},
    {" RRC dim(5-305)\n RRC age(1-3)\n", " Error: range restrictions allowed for 1st\n  control variable only"},
    {" RRC dim(5-)\n", "2nd no. in RRC range"},
    {" RRC dim(-5)\n", "1st no. in RRC range"},
    {" RRC dim(5-3x)\n", "2nd no. in RRC range"},
    {" RRC dim(5\n", "Missing bracket \")\" ?"},
};

using RandomRegressionLine = CaseTest<Handlers, StopCase>;

TEST_P(RandomRegressionLine, FaultStops) {
  // The model block is left open, since the faulty line has to stop the run before its end is
  // reached.
  EXPECT_STOP(run_par("PEDS ped.dat\nANALYSIS RR\nMODEL\n" + GetParam().lines), GetParam().msg);
}

INSTANTIATE_TEST_SUITE_P(Handlers, RandomRegressionLine, ::testing::ValuesIn(kRRStopCases),
                         named_by([](const StopCase& c) { return c.lines; }));

// A second random term of the same name in one trait would be left without
// a covariance matrix; the same name in different traits is one effect.
struct TwiceCase {
  std::string head, lines;
  bool stops;
};

// In the second row trait 1 comes again after trait 2, so the whole list has to be searched. The
// repeat in the EQUAL row has another effect in between. Random regression names are compared
// without the bracket, so orders 4 and 2 of animal clash, but the comparison covers the full name:
// animalpe is a different effect.
const std::vector<TwiceCase> kTwiceCases = {
    {"ANALYSIS MUV 2\nMODEL\n", " RAN animal NRM\n RAN animal NRM\n", true},
    {"ANALYSIS MUV 2\nMODEL\n", " RAN animal NRM 1\n RAN animal NRM 2 1\n", true},
    {"ANALYSIS MUV 2\nMODEL\n", " RAN animal NRM 1\n RAN animal NRM 2\n", false},
    {"ANALYSIS MUV 2\nMODEL EQUAL\n", " RAN animal\n RAN dam\n RAN animal\n", true},
    {"ANALYSIS RR\nMODEL\n", " RAN animal(4,LEG) NRM\n RAN animal(2,LEG) NRM\n", true},
    {"ANALYSIS RR\nMODEL\n", " RAN animal(4,LEG) NRM\n RAN animalpe(2,LEG)\n", false},
};

using RandomEffectTwice = CaseTest<Handlers, TwiceCase>;

TEST_P(RandomEffectTwice, InOneTraitStops) {
  const std::string msg = " ***** ERROR reading parameter file : Random effect given twice for the same trait";
  const std::string text = "PEDS ped.dat\n" + GetParam().head + GetParam().lines;
  if (GetParam().stops) {
    EXPECT_STOP(run_par(text), msg);
  } else {
    // The accepted files end inside the model block; the minimal-parameter-file option lets that
    // pass.
    EXPECT_NO_THROW(run_par(text));
  }
}

INSTANTIATE_TEST_SUITE_P(Handlers, RandomEffectTwice, ::testing::ValuesIn(kTwiceCases),
                         named_by([](const TwiceCase& c) { return c.head + c.lines; }));

// Covariance lines of a one-trait model with an animal effect.
const std::string kUni =
    "ANALYSIS MUV 2\nDATA data.dat\nEND\nMODEL\n RAN animal\n RAN dam\n TR a 1\n TR b 2\nEND\n";

TEST_F(Handlers, CovarianceOptions) {
  // DIAG reads just the diagonal, two values for order 2. IDE reads no values and makes the matrix
  // itself. DIAG1 is a diagonal matrix with a mark of its own, and its values may run on after
  // "+".
  run_par(kUni +
          "VAR residual 2 DIAG\n 3.0 4.0\n"
          "VAR animal 2 IDE\n"
          "VAR dam 2 DIAG1\n 0.5 +\n 0.7\n",
          false);
  EXPECT_TRUE(model.diagonal(0));
  EXPECT_DOUBLE_EQ(model.cov(1, 0), 3.0);
  EXPECT_DOUBLE_EQ(model.cov(2, 0), 4.0);
  // Diagonal values are stored one after another from element 1, not at their places in the
  // triangle, so element 3 is empty.
  EXPECT_DOUBLE_EQ(model.cov(3, 0), 0.0);
  EXPECT_TRUE(model.identity(1));
  // An identity matrix is stored as a packed triangle: 1, 0, 1.
  EXPECT_DOUBLE_EQ(model.cov(1, 1), 1.0);
  EXPECT_DOUBLE_EQ(model.cov(2, 1), 0.0);
  EXPECT_DOUBLE_EQ(model.cov(3, 1), 1.0);
  EXPECT_TRUE(model.diagonal(2));
  EXPECT_TRUE(model.diagon1(2));
  EXPECT_DOUBLE_EQ(model.cov(2, 2), 0.7);
  // The logarithmic form of the diagonals is set for the DIAG1 matrix and not for the identity
  // matrix.
  EXPECT_TRUE(estimates.logdiagonals(2));
  EXPECT_FALSE(estimates.logdiagonals(1));
  // The table of fixed variances reaches up to the largest order, 2, and the number of random
  // effects, also 2.
  EXPECT_EQ(fixparameters.fix_ivarno.ubound(1), 2);
  EXPECT_EQ(fixparameters.fix_ivarno.ubound(2), 2);
}

// The values of a matrix of order 3 as the reader takes them: the upper
// triangle by rows over any lines, or the full symmetric matrix.
struct ValueCase {
  // The label names the test and takes no part in the parameter file.
  std::string label, lines;
  bool full;  // read as the full matrix, and said so
};

// Order 3 needs 6 values as a triangle and 9 as a full matrix, and the number of values decides
// which it is, not the way they are split into lines. A "+" after the last value must not draw the
// next keyword line into the matrix.
const std::vector<ValueCase> kValueCases = {
    {"triangle_by_rows", " 4 1 2\n 5 3\n 6\n", false},
    {"triangle_on_one_line", " 4 1 2 5 3 6\n", false},
    {"triangle_continued", " 4 1 +\n 2 5 3\n 6 # the last\n", false},
    {"triangle_ending_in_a_continuation", " 4 1 2\n 5 3\n 6 +\n", false},
    {"full_matrix", " 4 1 2\n 1 5 3\n 2 3 6\n", true},
    {"full_matrix_two_lines", " 4 1 2 1 5\n 3 2 3 6\n", true},
};

using MatrixValues = CaseTest<Handlers, ValueCase>;

TEST_P(MatrixValues, GiveTheUpperTriangle) {
  const ValueCase& c = GetParam();
  // The matrix for dam comes directly behind, so a reader that took one line too many or too few
  // would spoil it.
  run_par(kUni + "VAR residual 2\n 1 0 1\nVAR animal 3\n" + c.lines + "VAR dam 1\n 7\n", true);
  const double want[] = {4, 1, 2, 5, 3, 6};
  for (int i = 1; i <= 6; ++i) EXPECT_DOUBLE_EQ(model.cov(i, 1), want[i - 1]) << i;
  EXPECT_DOUBLE_EQ(model.cov(1, 2), 7.0);  // the next keyword read as such
  // The notice must appear for the full form and must be absent for the triangle, hence the
  // comparison with c.full.
  EXPECT_EQ(screen_text().find("VAR \"animal\" of order 3: its 9 values read as the full symmetric matrix, row by row") !=
                std::string::npos,
            c.full)
      << screen_text();
}

INSTANTIATE_TEST_SUITE_P(Handlers, MatrixValues, ::testing::ValuesIn(kValueCases),
                         named_by([](const ValueCase& c) { return c.label; }));

const std::vector<StopCase> kSurplusCases = {
    {"VAR animal 2\n 10 2\n 3 10\n",
     " VAR \"animal\" of order 2 holds more values than its upper triangle\n"
     " ... a matrix of order 2 takes the 3 values of its upper triangle, row by row\n"
     "     (2 on the first row, 1 on the last), or the 4 values of the full symmetric matrix\n"
     " ... the 4 values given are not symmetric: element 1,2 is 2, element 2,1 is 3\n"},
    {"VAR animal 2\n 10 2\n 2 10 1\n", " ... here 5 values stand before the next keyword\n"},
    {"VAR animal 2\n 10 2\n 10\n 5\n", "\"tavrin.par\", lines 13 to 15:\n"},
    {"VAR animal 2\n 10 2\n 10 x\n", " ... here 4 values stand before the next keyword\n"},
    {"VAR animal 1\n 10 2\n", " ... a matrix of order 1 takes one value\n ... here 2 values stand before the next keyword\n"},
    {"VAR animal 2 DIAG\n 3 4 5\n",
     " VAR \"animal\" (DIA) of order 2 holds more values than its diagonal\n"
     " ... a diagonal matrix of order 2 takes its 2 diagonal values; here 3 values stand before the next keyword\n"},
};

using MatrixSurplus = CaseTest<Handlers, StopCase>;

TEST_P(MatrixSurplus, Stops) { EXPECT_STOP(run_par(kUni + "VAR residual 2\n 1 0 1\n" + GetParam().lines), GetParam().msg); }

INSTANTIATE_TEST_SUITE_P(Handlers, MatrixSurplus, ::testing::ValuesIn(kSurplusCases),
                         named_by([](const StopCase& c) { return c.lines; }));

TEST_F(Handlers, CovariancesBetweenEffectsAndPooling) {
  // The joint matrix covers two effects for two traits and has order 4, so its upper triangle
  // holds 10 values.
  run_par(kUni + "VAR residual 2\n 1 0 1\nVAR animal+dam 4\n 1 0 0 0 1 0 0 1 0 1\n", false);
  EXPECT_TRUE(options.sigam);
  // Both entries refer to matrix 1, because the two effects share it.
  EXPECT_EQ(model.varset(1, 1), 1);
  EXPECT_EQ(model.varset(2, 2), 1);
  EXPECT_DOUBLE_EQ(model.cov(10, 1), 1.0);
}

TEST_F(Handlers, NoStartingValuesWhenPooling) {
  options.poolcovs = true;
  // NOSTART may be shortened to NOS, and no values follow it. The residual matrix still brings its
  // own.
  run_par(kUni + "VAR residual 2\n 1 0 1\nVAR animal 2 NOSTART\nVAR dam 2 NOS\n", false);
  EXPECT_TRUE(model.nostart(1));
  // The filled matrix has 1 on the diagonal and 0.02 beside it.
  const double want[] = {1.0, 0.02, 1.0};
  for (int i = 1; i <= 3; ++i) EXPECT_DOUBLE_EQ(model.cov(i, 2), want[i - 1]);
  // Element 10 lies beyond the three elements of an order 2 matrix, yet it holds the 0.02 as well.
  EXPECT_DOUBLE_EQ(model.cov(10, 2), 0.02);
}

TEST_F(Handlers, NameOfACovarianceMatrixInOtherLetterCaseStops) {
  // Keywords may be written in small letters, but effect names must match the model line exactly.
  EXPECT_STOP(run_par(kUni + "VAR Animal 2\n"), "     Name for covariance matrix: \"Animal\"");
}

// A name+name whose second part matches nothing.
TEST_F(Handlers, JointMatrixOfAnUnknownEffectStops) {
  EXPECT_STOP(run_par(kUni + "VAR animal+sire 4\n"), " *** Cannot find name for covariance matrix");
}

// In random regression the bare name matches the effect with its order.
TEST_F(Handlers, RandomRegressionMatrixNamedWithoutItsOrder) {
  run_par(
      "ANALYSIS RR\nMODEL\n RAN animal(3,LEG)\n TR y\nEND\n"
      "VAR residual 1 HOM\n 2.0\nVAR animal 3\n 1 0 0 1 0 1\n");
  EXPECT_EQ(model.varset(1, 1), 1);
  // Order 3 has 6 elements in its triangle, so this is the last value read.
  EXPECT_DOUBLE_EQ(model.cov(6, 1), 1.0);
}

const std::string kTwoTraitsPC = "ANALYSIS MUV PC 2\nMODEL\n RAN animal\n TR a 1\n TR b 2\nEND\n";

TEST_F(Handlers, ReducedRank) {
  // The first number is the order and the second the rank. The starting values are still the 3 of
  // the full order 2 matrix.
  run_par(kTwoTraitsPC + "VAR animal 2 1\n 1 0.5 1\n");
  EXPECT_EQ(model.kkfit(1), 2);
  EXPECT_EQ(model.krfit(1), 1);
}

TEST_F(Handlers, ReducedRankAboveTheOrderStops) {
  // The rank is checked on the VAR line itself; no values need to follow.
  EXPECT_STOP(run_par(kTwoTraitsPC + "VAR animal 2 3\n"), "Reduced rank fit too large");
}

TEST_F(Handlers, ReducedRankOfADiagonalMatrixStops) {
  EXPECT_STOP(run_par(kTwoTraitsPC + "VAR animal 2 1 DIAG\n"),
              "  incompatible options - need full rank for diagonal matrix\n"
              "    random effect: \"animal\"\n"
              "    order of fit specified =           2\n"
              "    rank of fit specified  =           1\n");
}

// A number of a covariance line that is no rank of its matrix stops the run
// naming the file and the line: a rank outside a reduced-rank analysis, a
// rank of the residual matrix, a number after the rank. The order given
// again (the full rank, as pooled matrices are written) is taken.
struct RankCase {
  // Some rows expect several messages, listed in the order in which they must appear on the
  // screen.
  std::string lines;  // after the model
  bool pc;            // a reduced-rank analysis
  std::vector<std::string> msg;  // empty: taken
};

const std::vector<RankCase> kRankCases = {
    {"VAR residual 2\n 1 0 1\nVAR animal 2 1\n 1 0 1\n", false,
     {" ***** ERROR reading parameter file \"tavrin.par\", line 11:\n",
      " VAR \"animal\" of order 2 takes no rank: \"1\" stands after its order\n",
      " ... a rank below the order is fitted in a reduced-rank analysis only (\"ANALYSIS MUV PC\", \"ANALYSIS RR PC\")\n",
      "     remove the number (or give the order again, the full rank)\n",
      " Current line : \"VAR animal 2 1\"\n"}},
    {"VAR animal 2 1 IDE\n", false, {" VAR \"animal\" of order 2 takes no rank: \"1\" stands after its order\n"}},
    {"VAR residual 2 1\n 1 0 1\n", false,
     {" ***** ERROR reading parameter file \"tavrin.par\", line 9:\n",
      " VAR \"residual\" of order 2 takes no rank: \"1\" stands after its order\n",
      " ... the residual matrix is fitted at full rank in every analysis\n"}},
    {"VAR residual 2 1\n 1 0 1\n", true, {" VAR \"residual\" of order 2 takes no rank: \"1\" stands after its order\n"}},
    {"VAR animal 2 1 1\n 1 0 1\n", true,
     {" VAR \"animal\" of order 2 and rank 1: \"1\" after its rank is a number too many\n",
      " ... a covariance line of a reduced-rank analysis gives the order and the rank, then its option\n"}},
    {"VAR residual 2 2\n 1 0 1\nVAR animal 2 2\n 1 0.5 1\n", false, {}},
    {"VAR residual 2 2\n 1 0 1\nVAR animal 2 2\n 1 0.5 1\n", true, {}},
};

using CovarianceRank = CaseTest<Handlers, RankCase>;

TEST_P(CovarianceRank, NoRankWhereNoneApplies) {
  const RankCase& c = GetParam();
  const std::string head = c.pc ? "ANALYSIS MUV PC 2\n" : "ANALYSIS MUV 2\n";
  const std::string par = head + "DATA data.dat\nEND\nMODEL\n RAN animal\n TR a 1\n TR b 2\nEND\n" + c.lines;
  if (c.msg.empty()) {
    run_par(par);
    EXPECT_EQ(model.kkfit(1), 2);
    // Giving the order a second time means full rank, so rank and order are both 2.
    EXPECT_EQ(model.krfit(1), 2);
    EXPECT_DOUBLE_EQ(model.cov(2, 1), 0.5);
    return;
  }
  EXPECT_STOP(run_par(par), c.msg[0]);
  size_t at = 0;
  for (const std::string& l : c.msg) {
    // Each search begins where the last message was found, which checks the order as well as the
    // presence. The assertion ends the test on a miss, because searching on from npos could find
    // nothing.
    at = screen_text().find(l, at);
    ASSERT_NE(at, std::string::npos) << l << screen_text();
  }
}

INSTANTIATE_TEST_SUITE_P(Handlers, CovarianceRank, ::testing::ValuesIn(kRankCases),
                         named_by([](const RankCase& c) { return std::string(c.pc ? "pc " : "") + c.lines; }));

TEST_F(Handlers, StartingValuesFromAFile) {
  options.verbose = true;
  // The file uses the same VAR lines and values as a parameter file. In the parameter file itself
  // the VAR lines then stand without values.
  test::write_file(dir() / "start.dat", "VAR residual 2\n 1 0 1\nVAR animal 2\n 1 0 1\nVAR dam 2\n 1 0 1\n");
  run_par(kUni + "STARTV start.dat\nVAR residual 2\nVAR animal 2\nVAR dam 2\n", false);
  EXPECT_TRUE(options.startfile);
  EXPECT_EQ(filenames.stvalfile, "start.dat");
  EXPECT_EQ(numbers.krand, 2);
  EXPECT_NE(screen_text().find(" Read starting values from :\"start.dat\""), std::string::npos);
}

// One trait, a random regression of order 2; the residual lines follow.
const std::string kRRModel = "ANALYSIS RR\nMODEL\n RAN animal(2,LEG)\n TR y\nEND\nVAR animal 2\n 1 0 1\n";

TEST_F(Handlers, RandomRegressionResidualSteps) {
  // HET is followed by the number of classes and the control variable. Each class line gives the
  // lower bound, the upper bound and the variance.
  run_par(kRRModel + "VAR residual 1 HET 3 dim\n 1 10 5.0\n 11 20 6.5\n 21 30 8.0\n");
  EXPECT_EQ(model.rr_resvar, "HET");
  EXPECT_EQ(model.rr_resteps, 3);
  EXPECT_EQ(model.me_control, "dim");
  const int range[3][2] = {{1, 10}, {11, 20}, {21, 30}};
  const double v[] = {5.0, 6.5, 8.0};
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(model.me_range(1, i), range[i - 1][0]);
    EXPECT_EQ(model.me_range(2, i), range[i - 1][1]);
    EXPECT_DOUBLE_EQ(model.cov(i, 0), v[i - 1]);
  }
}

TEST_F(Handlers, RandomRegressionResidualOfOneClassIsReadLikeHom) {
  // A single class needs no range, so its line holds just the variance.
  run_par(kRRModel + "VAR residual HET 1\n 4.5\n");
  EXPECT_DOUBLE_EQ(model.cov(1, 0), 4.5);
}

TEST_F(Handlers, RandomRegressionResidualsCodedInAFile) {
  options.verbose = true;
  // IND takes the number of variances and the name of the file with the codes, then one variance
  // on each line. The file itself is not written here: only its name is checked. The matrix may be
  // called "error" as well as "residual".
  run_par(kRRModel + "VAR error IND 4 mecodes.dat\n 1.5\n 2.5\n 3.5\n 4.5\n");
  EXPECT_EQ(filenames.me_varfile, "mecodes.dat");
  for (int i = 1; i <= 4; ++i) EXPECT_DOUBLE_EQ(model.cov(i, 0), i + 0.5);
  EXPECT_NE(screen_text().find(" Expect to read codes for ME variances from file \"mecodes.dat\""),
            std::string::npos);
}

// A residual of two traits may go on over continuation lines.
TEST_F(Handlers, RandomRegressionResidualOfTwoTraitsOverContinuationLines) {
  // The order of the residual follows from the number of traits when it is not given. Its 3 values
  // are spread over two lines without any "+".
  run_par(
      "ANALYSIS MRR 2\nMODEL\n RAN animal(2,LEG)\n TR y 1\n TR z 2\nEND\nVAR animal 4\n"
      " 1 0 0 0 1 0 0 1 0 1\nVAR residual HOM\n 2.0 0.5\n 3.0\n");
  EXPECT_DOUBLE_EQ(model.cov(3, 0), 3.0);
}

// Classes may not share a bound: 10 ends class 1 and begins class 2, which is already
// inconsistent. Where a class line is short, the message depends on how much is there: "1" lacks
// the upper bound, while "1 10" has a full range and lacks the variance.
const std::vector<StopCase> kResidualStopCases = {
    {"VAR residual 1 HET 2\n 1 10 5.0\n 10 20 6.0\n",
     " Inconsistent ranges for ME variance\n  step function\n"
     " Class no.  2  Range    10    20\n Class no.  1  Range     1    10\n"},
    {"VAR residual 1 HET 2\n 20 10 5.0\n", " Invalid range for ME variance step function\n"
                                         " Class no.  1  Range    20    10\n"},
    {"VAR residual 1 HET 2\n 1 x 5.0\n", "read error: me_range2"},
    {"VAR residual 1 HET 2\n 1\n", "line too short: me_range2"},
    {"VAR residual 1 HET 2\n 1 10\n", "ERROR: reading starting values for random effect \"residual\""},
    {"VAR residual 1 HET\n", "No. of classes in step function is missing"},
    {"VAR residual 1 HET 0\n", "No. of classes in step function is not a positive integer"},
    {"VAR residual 1 IND\n", "No. of different ME variances is missing"},
    {"VAR residual 1\n", "Premature end of line ?"},
    {"VAR residual XYZ\n", "Error variance structure option not recognised"},
    {"VAR residual FUN\n", "*** TAVRIN is work in progress !"},
    {"VAR residual HET 2\n 1 10 5.0\n", "read error ?"},
};

using RandomRegressionResidual = CaseTest<Handlers, StopCase>;

TEST_P(RandomRegressionResidual, FaultStops) { EXPECT_STOP(run_par(kRRModel + GetParam().lines), GetParam().msg); }

INSTANTIATE_TEST_SUITE_P(Handlers, RandomRegressionResidual, ::testing::ValuesIn(kResidualStopCases),
                         named_by([](const StopCase& c) { return c.lines; }));

TEST_F(Handlers, TraitArraysAreMadeOnceWithTheLimitsInForce) {
  // The overrides stand first because the arrays take their sizes from the limits when they are
  // made. DATA, PEDS and MODEL can all come first in a file, so whichever does makes the arrays
  // and the others must leave them as they are.
  run_par("OVERRIDE MAXFIX 40\nOVERRIDE MAXTRA 50\nDATA data.dat\n herd\nEND\nPEDS ped.dat\nANALYSIS UNI\n"
          "MODEL\n FIX herd\n TR y\nEND\n");
  EXPECT_EQ(model.fixed.extent(1), 40);
  EXPECT_EQ(model.fixed.extent(2), 50);
  EXPECT_EQ(datafile.ndatcol.lbound(), -1);
  EXPECT_EQ(datafile.ndatcol.ubound(), 50);
  // Making the arrays again would have lost this name, which was read before the pedigree and
  // model lines.
  EXPECT_EQ(datafile.colname(1, 1), "herd");  // the PEDIGREE and MODEL lines kept the columns
  EXPECT_EQ(model.iqrun(5, 3), -9);
  EXPECT_EQ(model.random(1, 1), "");
  EXPECT_EQ(snp_analyses.qtleff.extent(2), 29);
  EXPECT_EQ(datafile.iq_oldno(-1), -1);
}

// The late limits are not those that size the arrays.
TEST_F(Handlers, LimitsAfterTheArraysAreSet) {
  // MAXANIS may still be changed after the DATA line has been read.
  run_par("DATA data.dat\nEND\nOVERRIDE MAXANIS 2000000\n");
  EXPECT_EQ(parameters.maxan, 2000000);
}

}  // namespace
}  // namespace tvn
