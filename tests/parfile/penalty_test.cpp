// Penalty lines of the SPECIAL block: the kinds of penalty with the fields
// they set, the tuning factors read from the line, the following lines, a
// file or ranges, and the stops of broken lines.
#include <functional>
#include <string>
#include <vector>

#include "parfile/parfile.h"
#include "support/cases.h"
#include "support/tvn_test.h"

namespace tvn {
namespace {

using test::CaseTest;
using test::named_by;
using test::TvnTest;

// An analysis of nq traits with the random effects "animal" (and "dam"),
// their covariance lines and then the given lines.
std::string pen_par(int nq, int nrand, const std::string& tail) {
  // The order is needed as text on the ANALYSIS line and on each VAR line, and all of them have to
  // agree.
  const std::string n = std::to_string(nq);
  std::string ident;  // identity of order nq, upper triangle by rows
  // Starting j at i leaves out the lower triangle. For nq = 2 this gives " 1 0 1", and for nq = 5
  // fifteen values on one line.
  for (int i = 1; i <= nq; ++i)
    for (int j = i; j <= nq; ++j) ident += i == j ? " 1" : " 0";
  // The effects have no trait list, so they apply to all nq traits and their matrices have order
  // nq. No fixed effects or covariables are included.
  std::string s = "ANALYSIS MUV " + n + "\nMODEL\n RAN animal\n";
  // Any value from 2 upwards adds the single further effect dam; there is no third one.
  if (nrand >= 2) s += " RAN dam\n";
  for (int t = 1; t <= nq; ++t) s += " TR y" + std::to_string(t) + " " + std::to_string(t) + "\n";
  // The VAR lines come in the order residual, animal, dam, which gives the matrices the numbers 0,
  // 1 and 2 that the checks use as indices.
  s += "END\nVAR residual " + n + "\n" + ident + "\nVAR animal " + n + "\n" + ident + "\n";
  // The condition must match that for the RAN line, since a matrix whose effect is not in the
  // model stops the run.
  if (nrand >= 2) s += "VAR dam " + n + "\n" + ident + "\n";
  // The tail comes last because penalty lines look up matrices by name among those already read.
  return s + tail;
}

class Penalty : public TvnTest {
 protected:
  // The SPECIAL block holding the given penalty lines.
  void run_pen(const std::string& lines, int nrand = 1, int nq = 2) {
    // The given lines must end in a newline, or END would be joined to the last of them and the
    // block would not be closed.
    test::write_file(dir() / "tavrin.par", pen_par(nq, nrand, "SPECIAL\n" + lines + "END\n"));
    options.minpar = true;  // a partial analysis: no data block
    read_parfile();
  }
  std::vector<double> factors() const {
    std::vector<double> v;
    // The factors start at index 1. Element 0 is no factor (the first valid case finds -111.0
    // there) and is left out.
    for (int k = 1; k <= penalties.npenal; ++k) v.push_back(penalties.ptvec(k));
    return v;
  }
};

// A row holds the penalty lines, the analysis they are read with, and the state they must leave
// behind.
struct ValidCase {
  const char* lines;
  // Rows for CANEIG and KANEIG need 1 here, as these penalties are refused for models with more
  // than one random effect.
  int nrand;
  std::vector<double> tunes;  // ptvec(1..npenal)
  // The function gets no arguments and looks at the global state, so it is meaningful only after
  // the lines have been read.
  std::function<void()> check;
  // Standing last with a default, it can be omitted; only the row with a SPLIT line sets it, to 5.
  int nq = 2;
};

const auto none = [] {};

// For CANEIG and COVAR the number on the line decides where the factors come from. A decimal such
// as 0.3 is the factor itself; a positive integer n announces n factors on the following lines; -n
// announces n ranges of start, end and step; 0 announces a file name. "PENALTY CANEIG BET" without
// a number takes its one factor from the next line. For KANEIG and PACORR the number is an
// effective sample size instead.
const std::vector<ValidCase> kValidCases = {
    {"PENALTY CANEIG 0.3\n", 1, {0.3},
     [] {
     EXPECT_EQ(penalties.penchoice, "CANEIG");
     // With no form on the line both the penalty and the parameterization default to the
     // logarithmic one.
     EXPECT_EQ(penalties.pen_form, "LOGARITH");
     EXPECT_EQ(penalties.can_form, "LOGARITH");
     EXPECT_FALSE(penalties.bothlogs);
     EXPECT_TRUE(penalties.singlepen);
     // Slot 0 holds a marker in front of the factors, which begin at 1.
     EXPECT_EQ(penalties.ptvec(0), -111.0);
     // The default limits lie just inside 0 and 1, where a logarithmic or logistic transformation
     // still has a finite value.
     EXPECT_DOUBLE_EQ(penalties.ceig_min, numbers.small);
     EXPECT_DOUBLE_EQ(penalties.ceig_max, 1.0 - numbers.small);
     }},
    {"PENALTY CANEIG LOG LOG 0.5\n", 1, {0.5}, [] { EXPECT_TRUE(penalties.singlepen); }},
    {"PENALTY CANEIG 3\n 0 0.5 1.0\n", 1, {0.0, 0.5, 1.0}, [] { EXPECT_FALSE(penalties.singlepen); }},
    {"PENALTY CANEIG LOGB ORG 3\n 0 0.5 1.0\n", 1, {0.0, 0.5, 1.0},
     [] {
     EXPECT_EQ(penalties.pen_form, "LOGARITH");
     // LOGB gives the same pen_form as LOG and differs by this flag alone.
     EXPECT_TRUE(penalties.bothlogs);
     EXPECT_EQ(penalties.can_form, "ORIGINAL");
     }},
    {"PENALTY CANEIG BET\n 0.2\n", 1, {0.2},
     [] {
     EXPECT_EQ(penalties.pen_form, "BETAORDS");
     // The line names no parameterization; with BET the default is the original scale, not the
     // logarithmic one.
     EXPECT_EQ(penalties.can_form, "ORIGINAL");
     }},
    {"PENALTY CANEIG LOG TIC 4\n 0 0.1 +\n 0.2 0.4\n", 1, {0.0, 0.1, 0.2, 0.4},
     [] { EXPECT_EQ(penalties.can_form, "LOGISTIC"); }},
    {"PENALTY CANEIG LOG NOC -1\n 0 1 0.25\n", 1, {0.0, 0.25, 0.5, 0.75, 1.0},
     [] {
     // The range "0 1 0.25" includes both ends: 0, 0.25, 0.5, 0.75 and 1.0, that is five factors.
     EXPECT_EQ(penalties.can_form, "NO-CANON");
     EXPECT_TRUE(penalties.no_canon);
     }},
    {"PENALTY CANEIG LOG LOG -2\n 0 0.5 0.25\n 1 1 0.1\n", 1, {0.0, 0.25, 0.5, 1.0}, none},
    {"PENALTY CANEIG 0\n PenTuneFactors\n", 1, {0.0, 0.25, 1.5},
     [] { EXPECT_EQ(filenames.ptunefile, "PenTuneFactors"); }},
    {"PENALTY CANEIG LOG LOG 0\n mytunes.txt\n", 1, {0.0, 0.5, 2.0},
     [] { EXPECT_EQ(filenames.ptunefile, "mytunes.txt"); }},
    {"PENALTY LIMIT 50\nPENALTY CANEIG 2\n 0 0.5\n", 1, {0.0, 0.5},
     [] {
     // With a limit in force the first factor has to be zero, which is why this row starts at 0.
     // The rule is applied when the factors are read, so the next row, with LIMIT after the factor
     // 0.5, is accepted.
     EXPECT_TRUE(penalties.limitlogl);
     EXPECT_DOUBLE_EQ(penalties.penliklim, 50.0);
     }},
    {"PENALTY CANEIG 0.5\nPENALTY LIMIT 50\n", 1, {0.5}, [] { EXPECT_TRUE(penalties.limitlogl); }},
    {"PENALTY LIMIT x\nPENALTY CANEIG 0.5\n", 1, {0.5},
     [] {
     // An unreadable limit is ignored: the flag stays off and the value keeps its default of 1000.
     // A first factor of 0.5 is therefore allowed.
     EXPECT_FALSE(penalties.limitlogl);
     EXPECT_DOUBLE_EQ(penalties.penliklim, 1000.0);
     }},
    {"PENALTY EIGRANGE 0.9 0.1\nPENALTY CANEIG 0.5\n", 1, {0.5},
     [] {
     EXPECT_TRUE(penalties.lrange_set);
     // The two limits may come in either order; the smaller one becomes the lower limit.
     EXPECT_DOUBLE_EQ(penalties.lambda_low, 0.1);
     EXPECT_DOUBLE_EQ(penalties.lambda_upp, 0.9);
     }},
    {"PENALTY EIGRA 0 1\nPENALTY CANEIG 0.5\n", 1, {0.5},
     [] {
     // Limits of exactly 0 and 1 are accepted but moved inwards by numbers.small. The keyword is
     // recognised by its first five letters, EIGRA.
     EXPECT_DOUBLE_EQ(penalties.lambda_low, numbers.small);
     EXPECT_DOUBLE_EQ(penalties.lambda_upp, 1.0 - numbers.small);
     }},
    {"PENALTY COVAR animal 0.1\n", 2, {0.1},
     [] {
     EXPECT_EQ(penalties.penchoice, "COVARM");
     EXPECT_TRUE(penalties.no_canon);
     EXPECT_EQ(penalties.nmatpen, 1);
     // iirndpen and jjrndpen are inverse lists. iirndpen takes a matrix number and gives its
     // position among the penalised matrices, with 0 for none. Here only animal, matrix 1, has a
     // position.
     EXPECT_EQ(penalties.iirndpen(0), 0);
     EXPECT_EQ(penalties.iirndpen(1), 1);
     EXPECT_EQ(penalties.iirndpen(2), 0);
     EXPECT_EQ(penalties.jjrndpen(1), 1);
     // jjrndpen goes from position to matrix number. An unused position has to be -1, as 0 is the
     // number of the residual. The list has one place for each of the three matrices.
     EXPECT_EQ(penalties.jjrndpen(2), -1);
     EXPECT_EQ(penalties.jjrndpen.ubound(), 3);
     EXPECT_TRUE(penalties.read_pentarget);
     EXPECT_FALSE(penalties.kulleib);
     }},
    {"PENALTY COVAR PHENV KLDIV residual animal 2\n 0 1\n", 2, {0.0, 1.0},
     [] {
     // PHENV turns off the reading of a target, which is on in the row before. Both PHENV and
     // KLDIV stand ahead of the matrix names.
     EXPECT_FALSE(penalties.read_pentarget);
     EXPECT_FALSE(penalties.no_unpen);
     EXPECT_FALSE(penalties.best2phen);
     EXPECT_TRUE(penalties.kulleib);
     EXPECT_EQ(penalties.nmatpen, 2);
     EXPECT_EQ(penalties.iirndpen(0), 1);
     EXPECT_EQ(penalties.iirndpen(1), 2);
     // The residual can be penalised too: it is at position 1 with matrix number 0.
     EXPECT_EQ(penalties.jjrndpen(1), 0);
     }},
    {"PENALTY CORREL dam animal 0.2\n", 2, {0.2},
     [] {
     EXPECT_EQ(penalties.penchoice, "CORREL");
     // Positions follow the order of the names on the line, not the order of the matrices: dam,
     // matrix 2, comes first and animal second.
     EXPECT_EQ(penalties.jjrndpen(1), 2);
     EXPECT_EQ(penalties.jjrndpen(2), 1);
     EXPECT_EQ(penalties.iirndpen(2), 1);
     }},
    {"PENALTY COVAR animal animal 0.2\n", 1, {0.2},  // a matrix named twice counts twice
     [] {
     EXPECT_EQ(penalties.nmatpen, 2);
     // The second mention overwrites the position of the first, so the entry is 2 rather than 1.
     EXPECT_EQ(penalties.iirndpen(1), 2);
     }},
    // a later line asks for more factors, then for fewer: the vector follows
    {"PENALTY COVAR animal 2\n 0 1\nPENALTY COVAR dam 3\n 0 1 2\n", 2, {0.0, 1.0, 2.0},
     [] {
     EXPECT_EQ(penalties.ptvec.ubound(), 3);
     // The matrices add up over the lines, whereas the factors of the last line replace those
     // before.
     EXPECT_EQ(penalties.nmatpen, 2);
     }},
    {"PENALTY COVAR animal 3\n 0 1 2\nPENALTY COVAR dam 0.5\n", 2, {0.5},
     [] {
     EXPECT_EQ(penalties.ptvec.ubound(), 1);
     // The flag follows the last line as well: three factors first, then a single one.
     EXPECT_TRUE(penalties.singlepen);
     }},
    {"PENALTY COVAR animal 3\n 0 1 2\nPENALTY COVAR dam -1\n 0 1 0.5\n", 2, {0.0, 0.5, 1.0},
     [] { EXPECT_EQ(penalties.ptvec.ubound(), 3); }},
    {"PENALTY COVAR animal 0.1\nPENALTY SPLITb 2 3\n", 1, {0.1},
     [] {
     EXPECT_TRUE(penalties.splitpen);
     // The letter of the split type is accepted in lower case and stored as a capital. The two
     // group sizes must add up to the number of traits, here 2 + 3 = 5.
     EXPECT_EQ(penalties.split_type, "B");
     EXPECT_EQ(penalties.npen1, 2);
     EXPECT_EQ(penalties.npen2, 3);
     },
     5},
    {"PENALTY KANEIG 12 LOG FORCE\n", 1, {12.0},
     [] {
     EXPECT_EQ(penalties.penchoice, "KANEIG");
     EXPECT_EQ(penalties.can_form, "LOGARITH");
     EXPECT_TRUE(penalties.force_check);
     EXPECT_FALSE(penalties.no_canon);
     EXPECT_DOUBLE_EQ(penalties.ptune, 12.0);
     // The bound is asserted before the elements are read. With one random effect the array ends
     // at 1.
     ASSERT_EQ(penpac.xness.ubound(), 1);
     // KANEIG enters its one sample size in slot 0 as well as in slot 1; PACORR below leaves slot
     // 0 at zero.
     EXPECT_DOUBLE_EQ(penpac.xness(0), 12.0);
     EXPECT_DOUBLE_EQ(penpac.xness(1), 12.0);
     EXPECT_FALSE(penpac.make_target);
     }},
    {"PENALTY KANEIG 2 XYZ\n", 1, {2.0}, [] { EXPECT_EQ(penalties.can_form, "ORIGINAL"); }},
    {"PENALTY PACORR animal 10\nPENALTY PACORR PHENV dam 20\n", 2, {0.0},
     [] {
     EXPECT_EQ(penalties.penchoice, "PACPAC");
     EXPECT_TRUE(penpac.pacpac);
     EXPECT_TRUE(penalties.no_canon);
     EXPECT_EQ(penalties.nmatpen, 2);
     // No line names the residual, so its slot stays at zero, while animal and dam receive their
     // own sizes. The vector of tuning factors then holds a single 0.0.
     EXPECT_DOUBLE_EQ(penpac.xness(0), 0.0);
     EXPECT_DOUBLE_EQ(penpac.xness(1), 10.0);
     EXPECT_DOUBLE_EQ(penpac.xness(2), 20.0);
     // ptune is overwritten by each line, so the last sample size remains.
     EXPECT_DOUBLE_EQ(penalties.ptune, 20.0);
     EXPECT_FALSE(penpac.phentarg(1));
     EXPECT_TRUE(penpac.phentarg(2));
     // One matrix with a phenotypic target is enough to set this flag.
     EXPECT_TRUE(penpac.make_target);
     EXPECT_EQ(penalties.jjrndpen(2), 2);
     }},
    // the phenotypic target of the first line stays in force after the second
    {"PENALTY KORREL PHENV animal 10\nPENALTY KORREL IDENT dam 20\n", 2, {0.0},
     [] {
     EXPECT_EQ(penalties.penchoice, "KORREL");
     EXPECT_TRUE(penpac.phentarg(1));
     EXPECT_FALSE(penpac.phentarg(2));
     EXPECT_TRUE(penpac.make_target);
     }},
};

// The files of tuning factors the lines name.
class ValidLine : public CaseTest<Penalty, ValidCase> {
 protected:
  // The base SetUp has to run first, as it prepares the directory the files are written to. A row
  // names the files it reads; for the others they do no harm.
  void SetUp() override {
    Penalty::SetUp();
    // The blank line is skipped and does not end the list, which leaves 0, 0.25 and 1.5.
    test::write_file(dir() / "PenTuneFactors", "0\n0.25\n\n1.5\n");
    // Text after the number on a line is ignored. Reading ends at the first line that does not
    // start with a number, so the 5 after "abc" is not taken and the factors are 0, 0.5 and 2.
    test::write_file(dir() / "mytunes.txt", "0.0\n0.5 # comment\n2\nabc\n5\n");
  }
};

TEST_P(ValidLine, SetsThePenalty) {
  const ValidCase& c = GetParam();
  // A stop is thrown as an exception. Catching it here adds the screen text, which holds the
  // reason, to the failure.
  try {
    run_pen(c.lines, c.nrand, c.nq);
  } catch (const tavrin_exit&) {
    ADD_FAILURE() << "stopped:\n" << screen_text();
    return;
  }
  EXPECT_TRUE(options.penalize);
  // This has to be an ASSERT, because the loop below indexes got up to the size of c.tunes.
  ASSERT_EQ(penalties.npenal, static_cast<int>(c.tunes.size()));
  const std::vector<double> got = factors();
  for (size_t k = 0; k < c.tunes.size(); ++k) EXPECT_DOUBLE_EQ(got[k], c.tunes[k]) << "factor " << k + 1;
  c.check();
}

INSTANTIATE_TEST_SUITE_P(Penalty, ValidLine, ::testing::ValuesIn(kValidCases),
                         named_by([](const ValidCase& c) { return std::string(c.lines); }));

// Messages of valid lines.
TEST_F(Penalty, InvalidRangeOfTuningFactorsIsReported) {
  // The second range starts and ends at 1. It is reported, but the run goes on, and the value 1.0
  // is still taken as a factor, as the same lines among the valid cases show.
  run_pen("PENALTY CANEIG LOG LOG -2\n 0 0.5 0.25\n 1 1 0.1\n");
  EXPECT_NE(screen_text().find(" Error: invalid range of tuning factors   1.0000000000000000        1.0000000000000000"),
            std::string::npos)
      << screen_text();
}

TEST_F(Penalty, UnreadableLimitIsIgnored) {
  run_pen("PENALTY LIMIT x\nPENALTY CANEIG 0.5\n");
  EXPECT_NE(screen_text().find("Penalty: failed to read limit of change in log L\n  Ignored ..."), std::string::npos);
}

TEST_F(Penalty, UnknownFormIsReported) {
  // An unknown form is only reported for KANEIG, and the original scale is used. For CANEIG the
  // same word stops the run.
  run_pen("PENALTY KANEIG 2 XYZ\n");
  EXPECT_NE(screen_text().find("pen form not recognized"), std::string::npos);
  EXPECT_NE(log_text().find("Penalized REML: option chosen KANEIG"), std::string::npos);
}

TEST_F(Penalty, SplitPenaltyIsReported) {
  run_pen("PENALTY COVAR animal 0.1\nPENALTY SPLITB 2 3\n", 1, 5);
  // The sizes 2 and 3 are turned into trait ranges, 1 to 2 against 3 to 5.
  EXPECT_NE(screen_text().find("SPLIT penalty selected: Traits 1 to           2 vs. traits           3 to           5"),
            std::string::npos);
}

TEST_F(Penalty, EffectiveSampleSizesInOrder) {
  run_pen("PENALTY PACORR animal 10\nPENALTY PACORR PHENV dam 20\n", 2);
  const std::string s = screen_text();
  const size_t a = s.find("value for \"ESS\"   10.0"), b = s.find("value for \"ESS\"   20.0");
  EXPECT_NE(a, std::string::npos) << s;
  EXPECT_NE(b, std::string::npos) << s;
  // npos is the largest value of size_t, so a missing second message would pass this comparison;
  // the check on b above is what detects it.
  EXPECT_LT(a, b);
  EXPECT_NE(s.find("shrink towards phenotypic T"), std::string::npos);
}

TEST_F(Penalty, VerboseSummary) {
  options.verbose = true;
  // The first factor is 0 because the LIMIT line requires it.
  run_pen("PENALTY LIMIT 20\nPENALTY COVAR PHENV animal dam 2\n 0 0.5\n", 2);
  const std::string s = screen_text();
  for (const char* m : {"Penalized estimation: no. of tuning factors =           2",
                        "Stop when change in log L exceeds:  value   =    20.0",
                        "Choice of form of penalization              = COVARM",
                        "No. of matrices to be penalized             =            2",
                        "           2  dam"})
    EXPECT_NE(s.find(m), std::string::npos) << m << "\n" << s;
}

TEST_F(Penalty, VerboseSummaryOfASingleFactor) {
  options.verbose = true;
  run_pen("PENALTY CANEIG LOG ORG 0.3\n");
  // 0.3 has no exact binary form and shows as 0.29999... at full precision, so the text is
  // compared only up to a number of nines.
  EXPECT_NE(screen_text().find("Penalized estimation: single tuning factor  =  0.2999999999"), std::string::npos);
  EXPECT_NE(screen_text().find("Parameterization                            = ORIGINAL"), std::string::npos);
}

TEST_F(Penalty, ListsFollowLaterCovarianceLines) {
  // a second SPECIAL block after a further covariance line penalises it too
  test::write_file(dir() / "tavrin.par",
                   "ANALYSIS MUV 1\nMODEL\n RAN animal\n RAN dam\n TR y 1\nEND\n"
                   "VAR residual 1\n 1\nVAR animal 1\n 1\n"
                   "SPECIAL\nPENALTY PACORR animal 10\nEND\n"
                   "VAR dam 1\n 1\n"
                   "SPECIAL\nPENALTY PACORR dam 20\nEND\n");
  options.minpar = true;
  read_parfile();
  // When the first penalty is read only matrices 0 and 1 exist. The lists must grow after "VAR
  // dam" and keep the entry of animal. The bound is asserted so that index 2 is valid below.
  ASSERT_EQ(penalties.iirndpen.ubound(), 2);
  EXPECT_EQ(penalties.iirndpen(1), 1);
  EXPECT_EQ(penalties.iirndpen(2), 2);
  EXPECT_EQ(penalties.jjrndpen(2), 2);
  EXPECT_DOUBLE_EQ(penpac.xness(1), 10.0);
  EXPECT_DOUBLE_EQ(penpac.xness(2), 20.0);
}

// A row holds lines that must stop the run, with the text expected on the screen.
struct StopCase {
  const char* lines;
  int nrand;
  // At least one message is needed, as the first is handed to EXPECT_STOP. Further pieces are
  // looked for one by one, so the text between them does not matter.
  std::vector<std::string> msgs;
  int nq = 2;
};

// Some rows sit close to a limit. The range "0 1000 1" would give 1001 factors against 999
// allowed, and "1 0.5 0.1" starts above its end and yields none. "SPLITA 6 -1" does add up to 5
// traits but is refused because each group needs at least one. "COVAR animal animal residual dam"
// names four matrices where three exist, as repeated names count.
const std::vector<StopCase> kStopCases = {
    {"PENALTY CANEIG 2\n 0.5 0.2\n", 1,
     {"Tuning factors should be in ascending order           2  0.50000000000000000       0.20000000000000001"}},
    {"PENALTY CANEIG 2\n 0.5 0.5\n", 1, {"Tuning factors should be in ascending order"}},
    {"PENALTY CANEIG 2\n -0.5 0.2\n", 1, {"Tuning factors must be positive           1 -0.5000"}},
    {"PENALTY CANEIG -1\n -1 0 0.5\n", 1, {"Tuning factors must be positive"}},
    {"PENALTY CANEIG -1\n 0 1000 1\n", 1, {" Tooo many tuning factors; maximum no. allowed is         999"}},
    {"PENALTY CANEIG -1\n 0 1\n", 1, {"Error: trying to read *range* of tuning factors"}},
    {"PENALTY CANEIG 3\n 0 0.5 x\n", 1,
     {"Error: trying to read tuning factor           3",
      "   values read so far   0.0000000000000000       0.50000000000000000"}},
    {"PENALTY CANEIG 2\n x\n", 1, {"Error: trying to read tuning factor           1"}},
    {"PENALTY LIMIT 10\nPENALTY CANEIG 0.5\n", 1,
     {"First tuning factor must be zero for TAVRIN to stop", "when a pre-defined change in log L is reached!"}},
    {"PENALTY LIMIT 10\nPENALTY KANEIG 2\n", 1, {"First tuning factor must be zero for TAVRIN to stop"}},
    {"PENALTY CANEIG 0\n nofile.txt\n", 1, {"Error: Failed to open file \"nofile.txt\""}},
    {"PENALTY CANEIG 0\n empty.txt\n", 1, {"Penalty: no tuning factors read from file \"empty.txt\""}},
    {"PENALTY CANEIG -1\n 1 0.5 0.1\n", 1, {"Penalty: no tuning factors in the ranges given"}},
    {"PENALTY CAN\n", 1, {"SPECIAL: PENALTY - Line too short: trying to read penalty form", "PENALTY CAN"}},
    {"PENALTY\n", 1, {"SPECIAL: PENALTY - Line too short: trying to read penalty form"}},
    {"PENALTY WHATEVER 1\n", 1, {"Choice of penalty: invalid option WHATE"}},
    {"PENALTY CANEIG 0.5\n", 2,
     {"Penalty on canonical eigenvalues: only implemented", "for models with a single random effect!"}},
    {"PENALTY KANEIG 5\n", 2, {"for models with a single random effect!"}},
    {"PENALTY CANEIG XYZ\n", 1, {"Option: form of penalty on can. eigenvalues not recognised: \"XYZ\""}},
    {"PENALTY CANEIG LOG XYZ\n", 1, {"Option: form of canon not recognised: \"XYZ\""}},
    {"PENALTY CANEIG LOG LOG 0.x\n", 1, {"Error reading penalty tuning factor/method"}},
    {"PENALTY CANEIG -0.5\n", 1, {"Penalty tuning factor must be positive!", "  value found = -0.5000"}},
    {"PENALTY CANEIG LOG LOG 2x\n", 1, {"GET_NPEN_TUNE: error reading no. of tuning factors", "          24 2x"}},
    {"PENALTY CANEIG 2x\n", 1, {"error reading no. of tuning factors"}},
    {"PENALTY EIGRANGE 0.5\n", 1, {"Penalty: failed to read range for order statistics"}},
    {"PENALTY EIGRANGE 0.5 1.5\n", 1, {"  Invalid value for upper limit of cam eigenvalues   1.5000"}},
    {"PENALTY EIGRANGE -0.5 0.5\n", 1, {"  Invalid value for lower limit of can. eigenvalues -0.5000"}},
    {"PENALTY COVAR animal 0.1\nPENALTY SPLITD 2 3\n", 1, {"SPECIAL: PENALTY SPLIT - Type must be A, B or C"}, 5},
    {"PENALTY COVAR animal 0.1\nPENALTY SPLIT\n", 1, {"SPECIAL: PENALTY SPLIT - Type must be A, B or C"}, 5},
    {"PENALTY COVAR animal 0.1\nPENALTY SPLITA 2\n", 1, {"SPECIAL: PENALTY SPLIT - Failed to read no. traits"}, 5},
    {"PENALTY COVAR animal 0.1\nPENALTY SPLITA 2 2\n", 1,
     {"SPECIAL: PENALTY SPLIT - no.s traits do not sum to total"}, 5},
    {"PENALTY COVAR animal 0.1\nPENALTY SPLITA 0 5\n", 1, {"SPECIAL: PENALTY SPLIT - no. traits invalid"}, 5},
    {"PENALTY COVAR animal 0.1\nPENALTY SPLITA 6 -1\n", 1, {"SPECIAL: PENALTY SPLIT - no. traits invalid"}, 5},
    {"PENALTY SPLITB 2 3\n", 1, {"SPECIAL: PENALTY SPLIT - only valid with COVAR set"}, 5},
    {"PENALTY COVAR 0.1\n", 1, {"Error: No matrices to be penalized have been given!"}},
    {"PENALTY COVAR PHENV\n", 1, {"Error: No matrices to be penalized have been given!"}},
    {"PENALTY COVAR Animal 0.1\n", 2,
     {"Penalty: Failed to identify random matrix", "         looking for \"Animal\"", "         names available :",
      "\"residual\" \"animal\" \"dam\""}},
    {"PENALTY COVAR animal animal residual dam 0.1\n", 2, {"Too many random matrices to be penalized"}},
    {"PENALTY PACORR\n", 1, {"Read error for variable 2"}},
    {"PENALTY PACORR PHENV\n", 1, {"Read error for variable 2"}},
    {"PENALTY PACORR animal\n", 1, {"PENALTY PACORR: no effective sample size?"}},
    {"PENALTY PACORR animal 1.5\n", 1, {"Failed to read or invalid \"effective sample size\""}},
    {"PENALTY PACORR mouse 10\n", 1, {"Penalty: Failed to identify random matrix"}},
    // more penalised matrices than covariance matrices
    {"PENALTY PACORR animal 10\nPENALTY PACORR residual 10\nPENALTY PACORR animal 10\n", 1,
     {"Too many random matrices to be penalized"}},
    {"PENALTY KANEIG\n", 1, {"PENALTY KANEIG: no effective sample size?"}},
    {"PENALTY KANEIG 1.5\n", 1, {"Failed to read or invalid \"effective sample size\""}},
    {"PENALTY COVAR animal 0.1\nPENALTY PACORR animal 10\n", 1,
     {"SPECIAL: PENALTY - only one kind of penalty allowed", "given before: COVARM   on this line: PACPAC"}},
};

class InvalidLine : public CaseTest<Penalty, StopCase> {
 protected:
  void SetUp() override {
    Penalty::SetUp();
    // The file exists but holds just a blank line, so it can be opened and still gives no factor.
    // The name nofile.txt is not created, which keeps the two messages apart.
    test::write_file(dir() / "empty.txt", "\n");
  }
};

TEST_P(InvalidLine, Stops) {
  const StopCase& c = GetParam();
  EXPECT_STOP(run_pen(c.lines, c.nrand, c.nq), c.msgs[0]);
  // The loop covers the first message again along with the others, and prints the whole screen
  // when one is lacking.
  for (const auto& m : c.msgs)
    EXPECT_NE(screen_text().find(m), std::string::npos) << "screen lacks \"" << m << "\":\n" << screen_text();
}

// The lines themselves serve as test names, so no two rows may have the same text.
INSTANTIATE_TEST_SUITE_P(Penalty, InvalidLine, ::testing::ValuesIn(kStopCases),
                         named_by([](const StopCase& c) { return std::string(c.lines); }));

}  // namespace
}  // namespace tvn
