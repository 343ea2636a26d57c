// The SPECIAL block: its dispatch, the options read in place, genetic
// groups, metafounders and shared covariance matrices.
#include <string>

#include "parfile/parfix.h"
#include "support/cases.h"

namespace tvn {
namespace {

using test::CaseTest;
using test::kMuv;
using test::kUni;
using test::named_by;
using test::special;

// Runs the reader over small parameter texts and compares the global records and the screen text
// it leaves behind. A test joins a base text such as kMuv or kUni with the lines handed to
// special() and passes the result to run_par, which fills options, geneticgroups, estimates and
// the other records. Switches that change how a line is judged, such as hinvonly, solvitonly or
// details, must be set before run_par. Faults are checked with EXPECT_STOP, whose text may be only
// a part of the full message. Tables of cases run through CaseTest, which gives each row a run of
// its own.
class Special : public test::ParRun {};

// One block holds many options, so a reader that takes too many or too few tokens for one line
// upsets the lines after it. Keywords come in both cases, while names of effects and variables
// must come back as written: "tselect" is stored as "TSELECT" but "dim" stays "dim".
TEST_F(Special, FlagOptionsAndOptionsReadInPlace) {
  options.verbose = true;
  run_par(kMuv + "special\n"
                 " rrcorr-all\n REPEATED\n CLONES\n NOSAVE\n -FORCE-SE\n AOM-RES\n AOM-RAN\n"
                 " MENDEL\n EXTRA_BEST\n RRCRPT0\n MECOVS0\n INCORE dat nrm\n TRYME qhqnew\n"
                 " NTHREADS 4\n SAMPLEAI animal truncate append covariances\n"
                 " RPTCOV tselect dim\n DENSEROWS herd\n NEWLIM MAXANI 5000\n"
                 " COVZER age(1,POL) IGN\n"
                 "END\n");
  EXPECT_TRUE(options.rrcor_all);
  EXPECT_TRUE(options.repeatedtrue);
  EXPECT_TRUE(options.clones);
  // NOSAVE works the other way round from its neighbours: the word clears a flag instead of
  // setting one.
  EXPECT_FALSE(options.savebins);
  EXPECT_TRUE(options.force_solerrs);
  EXPECT_TRUE(options.aomres);
  EXPECT_TRUE(options.aomran);
  EXPECT_TRUE(options.mendel);
  EXPECT_TRUE(options.extend_best);
  EXPECT_TRUE(residualvars.repeat_rr0);
  // MECOVS0 is refused under a MUV analysis, so the flag stays false and only the note below
  // appears. With options.details on, the same line stops the run, as the table of ignored cases
  // shows.
  EXPECT_FALSE(combinations.rrmecovs0);
  EXPECT_TRUE(shown(" option only valid for MRR - ignored\n"));
  EXPECT_TRUE(options.dat_incore);
  EXPECT_TRUE(options.nrm_incore);
  // INCORE sets just the parts it names. With "dat nrm" given, the flag for gin must remain off.
  EXPECT_FALSE(options.gin_incore);
  EXPECT_TRUE(tryme.ttryme);
  EXPECT_TRUE(tryme.qhq_trynew);
  EXPECT_TRUE(shown(" TRYME: QHQ new  T\n"));  // reported at the end of the file
  EXPECT_EQ(singlestep.nthread, 4);
  EXPECT_TRUE(shown(" NTHREA: Set no. of OMP threads to           4\n"));
  EXPECT_EQ(ssimulation.rr_aimat, "animal");
  // Naming one effect, here "animal", selects a single matrix; the word ALL in its place leaves
  // singlemat false.
  EXPECT_TRUE(options.singlemat);
  EXPECT_TRUE(ssimulation.truncate);
  EXPECT_TRUE(ssimulation.appendd);
  // The last word of the SAMPLEAI line, "covariances", goes with samplechols being off.
  EXPECT_FALSE(options.samplechols);
  EXPECT_EQ(residualvars.repeat_resids, "TSELECT");
  EXPECT_TRUE(residualvars.repeat_set);
  EXPECT_EQ(residualvars.repeat_time, "dim");
  EXPECT_TRUE(options.carry_tvar);
  EXPECT_TRUE(denseadjac.dense_adjacency);
  EXPECT_EQ(denseadjac.dense_name, "herd");
  EXPECT_TRUE(shown(" Set up rows/columns for \"herd\" as dense\n"));
  EXPECT_EQ(parameters.maxan, 5000);
  // The first index is the covariable within the trait and the second the trait. Covariable
  // age(1,POL) is the first one of both traits, so one COVZER line fills (1,1) and (1,2).
  EXPECT_EQ(model.covzer(1, 1), "IGN");
  EXPECT_EQ(model.covzer(1, 2), "IGN");
  EXPECT_TRUE(shown(" Covariable:\"age(1,POL)\" Treat values of 0 as: IGN\n"));
}

// The switches of the adjacency paths: NRM inverses element by element and
// general inverses rows at a time unless the file says otherwise.
TEST_F(Special, AdjacencyPathSwitches) {
  // Both lines ask for the opposite of the default, so neither expectation below can hold unless
  // its line was really read.
  run_par(kMuv + "special\n TRYME nrmnew\n TRYME ginold\nEND\n");
  EXPECT_TRUE(tryme.nrm_trynew);
  EXPECT_FALSE(tryme.gin_trynew);
  // A fresh record shows the defaults themselves: nrm_trynew false and gin_trynew true.
  tryme = tryme_t{};
  EXPECT_FALSE(tryme.nrm_trynew);
  EXPECT_TRUE(tryme.gin_trynew);
}

TEST_F(Special, SampleAllMatricesAndEverythingInCore) {
  run_par(kMuv + special(" SAMPLEAI ALL\n INCORE all\n"));
  // ALL is taken as a keyword and not as the name of a random effect, so no single matrix is
  // singled out.
  EXPECT_FALSE(options.singlemat);
  EXPECT_TRUE(options.raw_incore && options.gin_incore && options.zre_incore && options.mrk_incore);
  // The word "all" reaches beyond the options record: the flag for H22 lives in singlestep and has
  // to be set as well.
  EXPECT_TRUE(singlestep.h22_incore);
}

// The misspelt word swaps two letters of BSOLVE-SNP, close enough for the suggestion. The line
// number counts from the top of the whole file and includes the "#" line, so adding or removing a
// line in kMuv changes the 21 expected here.
TEST_F(Special, UnknownOptionStopsNamingItsLineAndTheNearestWords) {
  EXPECT_STOP(run_par(kMuv + "# the options\n" + special(" CLONES\n BSOLVE-SPN animal\n")),
              " ***** ERROR reading parameter file \"tavrin.par\", line 21: SPECIAL option \"BSOLVE-SPN\" not"
              " recognised\n"
              " ... the nearest known words: \"BSOLVE-SNP\"");
  // The message must reach the log as well as the screen.
  EXPECT_NE(log_text().find("SPECIAL option \"BSOLVE-SPN\" not recognised"), std::string::npos);
  EXPECT_TRUE(shown(" Current line : \"BSOLVE-SPN animal\"\n"));
}

// Codes and options not known are ignored alike, unless in details mode.
struct IgnoredCase {
  // Lines for the inside of the SPECIAL block, each with its own line end.
  const char* lines;
  bool details;  // the run stops with msg
  // Looked for on the screen when the run goes on, and in the stop message when details is set.
  const char* msg;
};

// The INCORE line appears twice to show both outcomes of the same input. It is ignorable only
// because "dat" on it is valid; a line with no valid code at all stops even without details, as
// the table of faulty lines shows. The unknown code is quoted in upper case and padded to five
// characters, "XYZ  ".
const IgnoredCase kIgnoredCases[] = {
    {" INCORE dat xyz\n", false, " \"in-core\" option not recognised - ignored \"XYZ  \"\n INCORE dat xyz\n"},
    {" INCORE dat xyz\n", true, "option not recognised - ignored \"XYZ  \""},
    {" MECOVS0\n", true, " option only valid for MRR - ignored\n"},
};

using IgnoredUnlessDetails = CaseTest<Special, IgnoredCase>;

TEST_P(IgnoredUnlessDetails, Reported) {
  const IgnoredCase& c = GetParam();
  // Must precede run_par, since the choice between ignoring and stopping is made while the line is
  // read.
  options.details = c.details;
  if (c.details) {
    EXPECT_STOP(run_par(kMuv + special(c.lines)), c.msg);
  } else {
    run_par(kMuv + special(c.lines));
    EXPECT_TRUE(shown(c.msg)) << screen_text();
  }
}

INSTANTIATE_TEST_SUITE_P(Special, IgnoredUnlessDetails, ::testing::ValuesIn(kIgnoredCases),
                         named_by([](const IgnoredCase& c) {
                           // The two INCORE rows have equal lines, and GoogleTest requires
                           // distinct names within a suite, so the details flag goes into the
                           // name.
                           return std::string(c.lines) + (c.details ? "details" : "");
                         }));

// A covariable need not be fitted for both traits. The name is looked up trait by trait:
// wean(1,POL) is the second covariable of trait 1 and gets its code, while trait 2 has only
// age(1,POL) and yields a warning that lists what it does have. The run goes on, unlike for a name
// that no trait knows.
TEST_F(Special, CovzerForACovariableOfOneTraitWarnsForTheOther) {
  run_par(kMuv + special(" COVZER wean(1,POL) FIT\n"));
  EXPECT_EQ(model.covzer(2, 1), "FIT");
  EXPECT_TRUE(shown(" COVZER: covariable name not found\n"
                    "         looking for \"wean(1,POL)\"\n"
                    "         available names for trait           2 are\n"
                    "         age(1,POL)"));
  EXPECT_TRUE(shown("  not fitted for this trait\n"));
  EXPECT_EQ(numbers.mcov, 2);
}

// With one trait, THRESH needs no trait number: trait 1 is marked categorical, and binary stays
// off.
TEST_F(Special, ThresholdModels) {
  run_par(kUni + special(" THRESH\n"));
  EXPECT_TRUE(options.thrmodel);
  EXPECT_FALSE(options.binary);
  EXPECT_TRUE(datavecs.categor(1));
  EXPECT_TRUE(shown(" Threshold model selected\n"));
}

// BINARY is accepted for two traits and marks both as categorical, whereas THRESH with a trait
// number stops in a multivariate analysis.
TEST_F(Special, BinaryThresholdModel) {
  run_par(kMuv + special(" BINARY\n"));
  EXPECT_TRUE(options.binary);
  EXPECT_TRUE(datavecs.categor(1) && datavecs.categor(2));
  EXPECT_TRUE(shown(" Binary threshold model selected\n"));
}

// The traits are the two of kMuv and only trait 1 is named, which is enough to make the model a
// categorical multivariate one.
TEST_F(Special, CategoricalMultivariateModelStops) {
  EXPECT_STOP(run_par(kMuv + special(" THRESH 1\n")),
              " categorical multivariate\n *** TAVRIN is work in progress !");
}

// The format runs from the opening to the closing parenthesis. Blanks inside are kept as written,
// and the word "trailing" after it is dropped.
TEST_F(Special, SimulationFormatOnlyNumericAndSpacingDescriptors) {
  run_par(kUni + special(" SIMULFMT (i8,2x,3f10.3, t40, e12.4) trailing\n"));
  EXPECT_TRUE(options.simulform);
  EXPECT_EQ(ssimulation.simfmt, "(i8,2x,3f10.3, t40, e12.4)");
  EXPECT_TRUE(shown(" Read output format for simulated data (i8,2x,3f10.3, t40, e12.4)\n"));
}

// The format is parsed by the program's formatter, never handed to a library.
class SimulationFormat : public CaseTest<Special, const char*> {};

// Each value breaks one rule: a character descriptor, a quoted literal with percent codes, a
// missing closing parenthesis, spacing without a single number, and a C style format without
// parentheses.
TEST_P(SimulationFormat, OtherDescriptorsStop) {
  EXPECT_STOP(run_par(kUni + special(std::string(" SIMULFMT ") + GetParam() + "\n")),
              "ERROR reading parameter file : Invalid output FORMAT for simulated data (");
  // A refused format must not leave the option switched on.
  EXPECT_FALSE(options.simulform);
}

INSTANTIATE_TEST_SUITE_P(Special, SimulationFormat,
                         ::testing::Values("(a10)", "('%s%n',f8.2)", "(2f10.3", "(3x)", "%d %s"),
                         named_by([](const char* f) { return std::string(f); }));

// Here there is nothing to parse at all, so the message differs from that for an invalid format
// and quotes the line.
TEST_F(Special, SimulationFormatMissingStops) {
  EXPECT_STOP(run_par(kUni + special(" SIMULFMT\n")),
              " Error when reading output FORMAT for simulated data\n SIMULFMT\n");
}

// The values after the effect are the number of groups, the scale factor and a second effect. A
// scale of 0 is stored as -9, which is also what the report prints. The effects are kept as
// positions among the random effects of the model: animal is 1 and dam is 2.
TEST_F(Special, ExplicitGeneticGroups) {
  run_par(kMuv + special(" GENGROUPS animal 10 0 dam\n"));
  auto& g = geneticgroups;
  EXPECT_TRUE(g.gengroups);
  EXPECT_EQ(g.nggroups, 10);
  EXPECT_DOUBLE_EQ(g.ggscale, -9.0);
  EXPECT_EQ(g.krndggrp, 1);
  EXPECT_EQ(g.gkrand, 2);
  EXPECT_EQ(g.rr_gkrand, "dam");
  EXPECT_FALSE(g.ggphantoms);
  EXPECT_TRUE(options.noprune);
  EXPECT_TRUE(shown(" SPECIAL: Fit \"explicit\" genetic groups\n"
                    " No. of groups given           :          10\n"
                    " Scale factor for proportions  :  -9.0000000000000000\n"
                    " Random effect in model        : \"animal\"\n"
                    " Corresponding \"animal\" effect : \"dam\"\n"))
      << screen_text();
}

// No scale is given here and phantom groups then get 1000. PHANTOMC turns addg2qhq off, while
// plain PHANT leaves it on, as the test with sire shows.
TEST_F(Special, EncapsulatedPhantomGroups) {
  run_par(kMuv + special(" GENGROUPS animal 4 PHANTOMC\n"));
  auto& g = geneticgroups;
  EXPECT_DOUBLE_EQ(g.ggscale, 1000.0);
  EXPECT_TRUE(g.ggphantoms);
  EXPECT_TRUE(g.upg_caps);
  EXPECT_FALSE(g.addg2qhq);
  EXPECT_TRUE(shown(" encapsulated UPG chosen\n"));
  EXPECT_TRUE(shown(" \"phantom genetic groups only tested for --s1step/blup runs\n"));
  EXPECT_TRUE(shown(" SPECIAL: Fit \"phantom\" parents as genetic groups\n"));
}

// Combinations whose group terms the H-inverse would drop stop when read,
// in either order of the lines; a negative lambda stops too.
TEST_F(Special, PhantomGroupCombinationsThatDropTheirTermsStop) {
  // With hinvonly set, the text can consist of the SPECIAL block alone, without a model in front.
  options.hinvonly = true;
  EXPECT_STOP(run_par(special(" GENGROUPS animal 4 PHANTOMA PHANTOMC\n")),
              " \"Phantom\" genetic groups: PHANTOMA and PHANTOMC cannot both be chosen\n");
  // The clash can be seen only once both lines are known, so each of them has to check for the
  // other. The two orders, with APY2 in one and APY3 in the other, cover both checks.
  for (const char* lines : {" HINV APY2 FIRST 3\n GENGROUPS animal 4 PHANTOM\n",
                            " GENGROUPS animal 4 PHANTOM\n HINV APY3 FIRST 3\n"}) {
    // The records are global, so groups and options left from the previous run would decide the
    // next one. The two options are set again after each restart for the same reason.
    restart();
    options.minpar = true;
    options.hinvonly = true;
    EXPECT_STOP(run_par(special(lines)), "genetic groups with APY form MISZTA");
  }
  restart();
  options.minpar = true;
  options.hinvonly = true;
  // PHANTOMA with APY passes the reader, unlike PHANTOM, so the only thing to check here is that
  // upg_a22 is set.
  run_par(special(" GENGROUPS animal 4 PHANTOMA\n HINV APY2 FIRST 3\n"));  // refused later: not built
  EXPECT_TRUE(geneticgroups.upg_a22);
  restart();
  options.minpar = true;
  options.hinvonly = true;
  EXPECT_STOP(run_par(special(" HINV LAMBDA -0.5\n")), "lambda must not be negative");
}

// Phantom groups need no matching effect; explicit ones do.
TEST_F(Special, PhantomGroupsNeedNoMatchingEffect) {
  // The shortened word PHANT is enough to choose phantom groups. Since sire matches no random
  // effect of the model, krndggrp holds -1 where a match would give the position of the effect.
  run_par(kMuv + special(" GENGROUPS sire 4 PHANT\n"));
  auto& g = geneticgroups;
  EXPECT_TRUE(g.ggphantoms);
  EXPECT_FALSE(g.upg_caps);
  EXPECT_TRUE(g.addg2qhq);
  EXPECT_EQ(g.krndggrp, -1);
}

// Same effect name as in the phantom case but without the code word, which makes the groups
// explicit and the missing match a fault.
TEST_F(Special, ExplicitGroupsWithoutMatchingEffectStop) {
  EXPECT_STOP(run_par(kMuv + special(" GENGROUPS sire 4\n")),
              " Genetic groups specified but no match among RE in model\n sire\n");
}

// Without a model there are no random effects to search, so the line that stops a model run is
// accepted here. The groups are taken as belonging to the pedigree, and the report leaves out the
// effect.
TEST_F(Special, GeneticGroupsOfTheHinverseRunNeedNoModel) {
  options.hinvonly = true;
  run_par(special(" GENGROUPS sire 4\n"));
  EXPECT_TRUE(geneticgroups.ggrpeds);
  EXPECT_FALSE(shown("Random effect in model"));
}

// The count file overrides the number, and the log says so.
TEST_F(Special, GeneticGroupCountFromItsFile) {
  // The file must be in the run directory before the line is read. Its 25 then replaces the 10 on
  // the GENGROUPS line in the record, the log and the report alike.
  test::write_file(dir() / "NumberOfGGroups", "25\n");
  run_par(kMuv + special(" GENGROUPS animal 10\n"));
  EXPECT_EQ(geneticgroups.nggroups, 25);
  EXPECT_NE(log_text().find(" overwritten NGGROUPS with           25"), std::string::npos) << log_text();
  EXPECT_TRUE(shown(" No. of groups given           :          25\n"));
}

// One set of groups only.
const char* const kGroupsTwice =
    " Error: Found \"genetic groups\" statement when already set\n"
    " GENGROUPS dam 3\n"
    " TAVRIN currently accommodates only one set of genetic groups\n";

// The stop quotes the second line, and the screen names the effect of the first set, so both sides
// of the clash can be found.
TEST_F(Special, SecondSetOfGeneticGroupsStops) {
  EXPECT_STOP(run_par(kMuv + special(" GENGROUPS animal 10\n GENGROUPS dam 3\n")), kGroupsTwice);
  EXPECT_TRUE(shown(" Previously set for \"animal\"\n"));
}

TEST_F(Special, GeneticGroupsAfterThoseOfThePedigreeFileStop) {
  // The heading of kMuv is replaced by one whose PEDS line asks for groups, and its text is kept
  // from the first "MODEL" on. That word must stay in kMuv: without it find gives npos and substr
  // throws.
  EXPECT_STOP(run_par("ANALYSIS MUV 2\nPEDS ped.dat +GGRP5\n" + kMuv.substr(kMuv.find("MODEL")) +
                      special(" GENGROUPS dam 3\n")),
              kGroupsTwice);
  // Groups from the pedigree file have no effect name, so a fixed text stands in its place.
  EXPECT_TRUE(shown(" Previously set for \"pedigree file (+GGRP)\"\n"));
}

struct MetafounderCase {
  const char* line;
  // Number of metafounders, positive even when the line gives a negative count.
  int32_t nmfou;
  // The number as read, with its sign, even where it served as a count.
  double gamma;
  const char* note;
};

// One number carries two meanings. A fraction such as 0.5 or -0.5 is the value of gamma for one
// metafounder; 3.0 or -3 is a count of three. The sign of a count chooses where Gamma comes from:
// 3.0 expects it in a file, -3 has it estimated.
const MetafounderCase kMetafounderCases[] = {
    {" METAFOU 0.5\n", 1, 0.5, " meta founder one  0.50000000000000000     \n"},
    {" METAFOU 3.0\n", 3, 3.0,
     " no. of meta founders           3\n"
     " Expect to read UPPER triangle of GAMMA matrix from \"MFGamma.dat\"\n"},
    // a negative count asks for Gamma to be estimated, as on HINV lines
    {" METAFOU -3\n", 3, -3.0, " no. of meta founders           3\n trying to estimate matrix GAMMA\n"},
    {" METAFOU -0.5\n", 1, -0.5, " meta founder one"},
};

using Metafounders = CaseTest<Special, MetafounderCase>;

TEST_P(Metafounders, ByValueOrCount) {
  const MetafounderCase& c = GetParam();
  run_par(kMuv + special(c.line));
  EXPECT_EQ(pedigreelist.nmfou, c.nmfou);
  EXPECT_DOUBLE_EQ(pedigreelist.mf_gamma1, c.gamma);
  EXPECT_TRUE(options.meuwissen && options.metafounder && options.noprune);
  EXPECT_TRUE(shown(c.note)) << screen_text();
}

INSTANTIATE_TEST_SUITE_P(Special, Metafounders, ::testing::ValuesIn(kMetafounderCases),
                         named_by([](const MetafounderCase& c) { return std::string(c.line); }));

// With "trunc" the line sets only how missing information is treated and the threshold for it. No
// metafounders are declared, so the option stays off and the count 0.
TEST_F(Special, MetafounderTruncation) {
  run_par(kMuv + special(" METAFOU trunc 1e-6\n"));
  EXPECT_EQ(metafounds.mfou_missinfo, "CONDENSE");
  EXPECT_DOUBLE_EQ(metafounds.trunc_qa22q, 1e-6);
  EXPECT_FALSE(options.metafounder);
  EXPECT_EQ(pedigreelist.nmfou, 0);
}

// The word "many" is neither a keyword of this line nor a number, so the line stops instead of
// being ignored.
TEST_F(Special, MetafounderValueMissingStops) {
  EXPECT_STOP(run_par(kMuv + special(" METAFOU many\n")),
              " SPECIAL: METAFOUNDERS - Failed to read \"gamma\" or no. MFs");
}

// Full matrices animal and sire, diagonal ones mat and pat, pe of order 1.
const std::string kSame =
    "ANALYSIS MUV 2\nPEDS ped.dat\nMODEL\n RAN animal NRM\n RAN sire IDE\n RAN mat IDE\n"
    " RAN pat IDE\n RAN pe IDE 1\n TR a 1\n TR b 2\nEND\nVAR residual 2\n 1 0 1\n"
    "VAR animal 2\n 1 0 1\nVAR sire 2\n 2 0 2\nVAR mat 2 DIAG\n 1 1\nVAR pat 2 DIAG\n 1 1\n"
    "VAR pe 1\n 1\n";

// Each line makes the first effect share the matrix of the second. Effects are numbered in model
// order, animal 1, sire 2, mat 3 and pat 4, so isamev(3) is 4 and isamev(1) is 2. The link runs
// one way: sire as the target keeps -9, meaning no link.
TEST_F(Special, SameCovarianceMatrices) {
  run_par(kSame + special(" SAMEV mat pat\n SAMEV animal sire\n"));
  EXPECT_TRUE(estimates.allsame);
  EXPECT_EQ(estimates.isamev(3), 4);
  EXPECT_EQ(estimates.isamev(1), 2);
  EXPECT_EQ(estimates.isamev(2), -9);
  EXPECT_TRUE(fixparameters.samerand(3));
  EXPECT_TRUE(fixparameters.samerand(1));
  // The second index is the random effect. Slot 0 holds -99 for both linked effects; after it the
  // diagonal matrix of mat has 1 and 2, while the full matrix of animal starts with 0.
  auto& t = fixparameters.same_ivarno;
  EXPECT_EQ(t(0, 3), -99);
  EXPECT_EQ(t(1, 3), 1);
  EXPECT_EQ(t(2, 3), 2);
  EXPECT_EQ(t(0, 1), -99);
  EXPECT_EQ(t(1, 1), 0);
  EXPECT_TRUE(shown(" setting VAR for \"mat\" to that for \"pat\"\n"));
}

struct SameCase {
  const char* line;
  const char* msg;
};

// Sharing needs two known effects with matrices of the same form and order. The rows break this in
// turn: full against diagonal, order 1 against order 2, an unknown first name, an unknown second
// name, and no second name.
const SameCase kSameCases[] = {
    {" SAMEV animal mat\n", " same mismatch\n"},
    {" SAMEV pe animal\n", "SAMEV: covariance matrices of \"pe\" and \"animal\" differ in order"},
    {" SAMEV bull animal\n", " SAMEVAR - RE A not found bull\n"},
    {" SAMEV animal bull\n", " SAMEVAR - RE B not found bull\n"},
    {" SAMEV animal\n", "Reading name of random effect B"},
};

using SameMatrices = CaseTest<Special, SameCase>;

TEST_P(SameMatrices, FaultStops) {
  EXPECT_STOP(run_par(kSame + special(GetParam().line)), GetParam().msg);
}

INSTANTIATE_TEST_SUITE_P(Special, SameMatrices, ::testing::ValuesIn(kSameCases),
                         named_by([](const SameCase& c) { return std::string(c.line); }));

// The GGROUP lines need both the solver run and a PSEUDOFIX block ahead of them. Two groups give a
// triangle of 2*3/2 = 3 values, read row by row as 4, 1 and 3, with the "+" carrying the list over
// to the next line; siggg has room for the full 2 by 2 matrix.
TEST_F(Special, GeneticGroupCovariancesForTheIterativeSolver) {
  options.solvitonly = true;
  run_par(kMuv + "PSEUDOFIX\n animal 5\nEND\n" + special(" GGROUP animal\n 4.0 1.0 +\n 3.0\n"));
  auto& r = randasfix;
  EXPECT_TRUE(r.ggmatrix);
  EXPECT_DOUBLE_EQ(r.psfixfact, -1.0);
  EXPECT_EQ(r.ggrand, 1);
  EXPECT_EQ(r.ggfit, 2);
  // ASSERT ends the test here if the size is wrong, since the element checks below would otherwise
  // index outside the array.
  ASSERT_EQ(r.covgg.size(), 3);
  EXPECT_DOUBLE_EQ(r.covgg(1), 4.0);
  EXPECT_DOUBLE_EQ(r.covgg(2), 1.0);
  EXPECT_DOUBLE_EQ(r.covgg(3), 3.0);
  EXPECT_EQ(r.siggg.size(), 4);
  EXPECT_TRUE(shown(" read covariance matrix for:  animal\n"));

}

struct GroupCovCase {
  // Copied to options.solvitonly before the run.
  bool solvit;
  std::string text;
  const char* msg;
};

// The rows follow the conditions one by one: the solver run missing, the PSEUDOFIX block missing,
// an effect not in the model, and a second value that is no number. An empty PSEUDOFIX block is
// enough to get past the second condition.
const std::vector<GroupCovCase> kGroupCovCases = {
    {false, kMuv + "PSEUDOFIX\n animal 5\nEND\n" + special(" GGROUP animal\n 1 0 1\n"),
     " GGROUP animal\n this option is only valid with --solvit\n"},
    {true, kMuv + special(" GGROUP animal\n 1 0 1\n"),
     " this option is only valid with if \"PSEUFX\" codes\n"},
    {true, kMuv + "PSEUDOFIX\nEND\n" + special(" GGROUP sire\n 1 0 1\n"),
     " Random effect for genetic groups covariances not found\n"
     "   ... looking for: \"sire\"\n   ... valid names: \"animal\"           1\n"},
    {true, kMuv + "PSEUDOFIX\nEND\n" + special(" GGROUP animal\n 1 x 1\n"),
     "Error reading covariances among genetic groups : value no.     2"},
};

using GroupCovariances = CaseTest<Special, GroupCovCase>;

TEST_P(GroupCovariances, FaultStops) {
  // Has to be set ahead of run_par, because the line is refused at once outside a solver run.
  options.solvitonly = GetParam().solvit;
  EXPECT_STOP(run_par(GetParam().text), GetParam().msg);
}

INSTANTIATE_TEST_SUITE_P(Special, GroupCovariances, ::testing::ValuesIn(kGroupCovCases),
                         named_by([](const GroupCovCase& c) { return std::string(c.msg); }));

struct FaultCase {
  std::string text;
  const char* msg;
};

// Each text has one fault. A shortened SPEC is no block name, and a block without END is
// incomplete whether or not it holds options. INCORE stops here because none of its codes is
// valid, and RPTCOV takes no shortened code such as "aligne". The COVZER option is cut to three
// letters before it is judged, so "zero" is reported as "ZER". A COVZER line without a model in
// front stops too, since there are no covariables to search.
const std::vector<FaultCase> kFaultCases = {
    {kMuv + "SPEC\nEND\n", "ERROR reading parameter file : Invalid descriptor !"},
    {kMuv + "SPECIAL\n CLONES\n", "ERROR reading parameter file : Specials block not complete ?"},
    {kMuv + "SPECIAL\n", "Specials block not complete ?"},
    {kMuv + special(" INCORE hin mrk\n"), " no valid \"in-core\" option(s) given\n INCORE hin mrk\n"},
    {kMuv + special(" RPTCOV aligne\n"), " valid codes: INDESCR ALIGNED ZEROALL TSELECT"},
    {kMuv + special(" RPTCOV every\n"),
     " Invalid option for resid. covar.s among repeated records\n    option found: \"EVERY  \"\n"},
    {kMuv + special(" RPTCOV TSELECT\n"), "Error reading time indicator for TSELECT"},
    {kMuv + special(" DENSEROWS hys\n"),
     " SPECIAL: DENSEROWS\n No match found for name of \"dense\" effect\n"},
    {kMuv + special(" COVZER age(1,POL)\n"), "Error: reading \"option\" for COVZER"},
    {kMuv + special(" COVZER\n"), "Error: reading covariable name for COVZER"},
    {kMuv + special(" COVZER age(1,POL) zero\n"),
     " COVZER: invalid option - must be FIT or IGN\n         not \"ZER\"\n"},
    {kMuv + special(" COVZER dim(1,POL) fit\n"), "         available names for trait           1 are"},
    {special(" COVZER age(1,POL) fit\n"), "Specify model before SPECIAL option COVZER !"},
    {kMuv + special(" MARKER animal 100\n"), " \"Marker\" effects model needs --snpblup\n"},
    {kMuv + special(" NTHREADS many\n"), "Error reading no. of threads"},
    {kMuv + special(" SOCIAL animal herd 5\n"), " SOCIAL models only available for RR analyses\n"},
};

using FaultyLine = CaseTest<Special, FaultCase>;

TEST_P(FaultyLine, Stops) { EXPECT_STOP(run_par(GetParam().text), GetParam().msg); }

// Rows are named by their message; the two unfinished blocks quote it at different lengths and so
// differ.
INSTANTIATE_TEST_SUITE_P(Special, FaultyLine, ::testing::ValuesIn(kFaultCases),
                         named_by([](const FaultCase& c) { return std::string(c.msg); }));

}  // namespace
}  // namespace tvn
