// The POOL block of pooling runs: options with the fields they set, the
// penalty of penalised pooling, the pseudo pedigree and the stops of broken
// blocks.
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

// Pooling run without a MODEL block: three traits, covariance lines for the
// residuals and the random effects "animal" (and "pe").
std::string pool_head(int nrand) {
  // Each matrix is given as its upper triangle by rows: three traits need 3*4/2 = 6 values, with
  // the diagonal at positions 1, 4 and 6.
  std::string s =
      "ANALYSIS MUV 3\n"
      "VAR residual 3\n"
      "  3.0 1.0 1.0 3.0 1.0 3.0\n";
  // The counts build on each other: 1 adds "animal", 2 adds "animal" and "pe", and 0 leaves only
  // the residual lines. The order matters, since the cases expect "animal" as random effect 1 and
  // "pe" as effect 2.
  if (nrand >= 1) s += "VAR animal 3\n  2.0 0.5 0.5 2.0 0.5 2.0\n";
  if (nrand >= 2) s += "VAR pe 3\n  1.0 0.2 0.2 1.0 0.2 1.0\n";
  return s;
}

// Fixture that writes a parameter file into the test's directory and reads it with read_parfile().
// The results land in global objects such as plpool, penalties and model, which the tests then
// inspect.
class Pool : public TvnTest {
 protected:
  // A pooling run of the given POOL block lines (after "POOL", before "END").
  void run_pool(const std::string& block, int nrand = 2, bool minpar = true) {
    // Must be set before reading: without it the option lines of the block are passed over, as
    // OptionsPassedOverOutsidePoolingRuns shows.
    options.poolcovs = true;
    // MINPAR goes in as the first option because these files have no MODEL block. The block text
    // is pasted directly in front of "END", so it must be empty or finish with a newline.
    test::write_file(dir() / "tavrin.par",
                     pool_head(nrand) + "POOL\n" + (minpar ? "MINPAR\n" : "") + block + "END\n");
    read_parfile();
  }
};

TEST_F(Pool, BlockWithOnlyEndSetsTheDefaults) {
  // a complete analysis with its MODEL block: no MINPAR needed
  options.poolcovs = true;
  // Values that differ from the defaults are planted first, so the checks below prove that reading
  // the block sets both fields and does not just leave them alone.
  plpool.part_small = 0.5;
  plpool.part_deltal = 0.5;
  test::write_file(dir() / "tavrin.par",
                   "ANALYSIS UNI\nDATA d.dat\n  wt\n  animal 10\nEND\nMODEL\n  RAN animal IDE\n"
                   "  TR wt\nEND\nVAR residual 1\n  1.0\nVAR animal 1\n  0.5\nPOOL\nEND\n");
  test::write_file(dir() / "d.dat", "1.0 1\n");
  read_parfile();
  EXPECT_DOUBLE_EQ(plpool.part_small, numbers.small);
  EXPECT_DOUBLE_EQ(plpool.part_deltal, 0.005);
  EXPECT_EQ(penalties.npenal, 0);
  EXPECT_FALSE(plpool.part_singlin);
  EXPECT_FALSE(plpool.pseuped_inbuilt);
  EXPECT_FALSE(options.minpar);
  EXPECT_FALSE(options.penalize);
  // The bounds for canonical eigenvalues sit numbers.small inside 0 and 1 at both ends.
  EXPECT_DOUBLE_EQ(penalties.ceig_min, numbers.small);
  EXPECT_DOUBLE_EQ(penalties.ceig_max, 1.0 - numbers.small);
}

// One accepted block: the lines between MINPAR and "END", the number of random effects to declare
// (0 to 2), and a check to run once the file has been read. The checks capture nothing and look at
// the global objects.
struct ValidCase {
  const char* name;
  std::string block;
  int nrand;
  std::function<void()> check;
};

// Keywords are accepted in upper or lower case and some have longer spellings, such as SMALLEST or
// PSEUDOPED. An ASSERT in a check returns from that lambda only, which is enough to keep the lines
// after it from indexing a vector of the wrong size.
const std::vector<ValidCase> kValidCases = {
    {"SMALLEST is SMALL", "smallest 0.001\n", 2, [] { EXPECT_DOUBLE_EQ(plpool.part_small, 0.001); }},
    {"DELTAL large: kept, with a warning", "DELTAL 0.05\n", 2,
     [] { EXPECT_DOUBLE_EQ(plpool.part_deltal, 0.05); }},
    {"SINGLE file", "SINGLE Parts.Est\n", 2,
     [] {
     EXPECT_TRUE(plpool.part_singlin);
     // The file name keeps its mixed case, unlike keywords, which may be written either way.
     EXPECT_EQ(filenames.part_sinfile, "Parts.Est");
     }},
    {"COVAR 0.1", "PENALTY COVAR 0.1\n", 2,
     [] {
     EXPECT_TRUE(options.penalize);
     EXPECT_TRUE(penalties.no_canon);
     EXPECT_EQ(penalties.penchoice, "COVARM");
     EXPECT_FALSE(plpool.make_pentarget);
     // npenal counts the factors given by the user, held from index 1. Index 0 holds an extra
     // factor of zero, so one factor gives an upper bound of 1 and two stored values.
     ASSERT_EQ(penalties.npenal, 1);
     ASSERT_EQ(penalties.ptvec.ubound(), 1);
     EXPECT_EQ(penalties.ptvec(0), 0.0);
     EXPECT_DOUBLE_EQ(penalties.ptvec(1), 0.1);
     }},
    {"CORREL MAKETAR -3", "PENALTY CORREL MAKETAR -3\n 0.1 0.2 0.4\n", 2,
     [] {
     EXPECT_EQ(penalties.penchoice, "CORREL");
     EXPECT_TRUE(plpool.make_pentarget);
     // With MAKETAR a negative number is a count, not a factor: -3 announces three values on the
     // following line, here 0.1, 0.2 and 0.4, stored at indices 1 to 3.
     ASSERT_EQ(penalties.npenal, 3);
     EXPECT_EQ(penalties.ptvec(0), 0.0);
     EXPECT_DOUBLE_EQ(penalties.ptvec(1), 0.1);
     EXPECT_DOUBLE_EQ(penalties.ptvec(3), 0.4);
     }},
    {"CANEIG ORG", "PENALTY CANEIG ORG 2.5\n", 1,
     [] {
     EXPECT_EQ(penalties.penchoice, "CANEIG");
     // The short form on the line is stored as a longer word: ORG becomes "ORIGINAL" and LOG
     // becomes "LOGARITH", the latter also switching on bothlogs.
     EXPECT_EQ(penalties.pen_form, "ORIGINAL");
     EXPECT_FALSE(penalties.bothlogs);
     ASSERT_EQ(penalties.npenal, 1);
     EXPECT_DOUBLE_EQ(penalties.ptvec(1), 2.5);
     }},
    {"CANEIG LOG", "PENALTY CANEIG LOG 0.5\n", 1,
     [] {
     EXPECT_EQ(penalties.pen_form, "LOGARITH");
     EXPECT_TRUE(penalties.bothlogs);
     }},
    {"KANEIG 12", "PENALTY KANEIG 12\n", 1,
     [] {
     EXPECT_EQ(penalties.penchoice, "KANEIG");
     EXPECT_EQ(penalties.can_form, "ORIGINAL");
     EXPECT_FALSE(penpac.make_target);
     ASSERT_EQ(penalties.npenal, 1);
     // A positive number is itself the single value, whereas the next case uses -2 to announce two
     // values.
     EXPECT_DOUBLE_EQ(penalties.ptvec(1), 12.0);
     }},
    {"KANEIG -2 over two lines", "PENALTY KANEIG -2\n 10 +\n 20\n", 1,
     [] {
     // The trailing "+" carries the list over to the next line, so 10 and 20 are read as one list
     // of two.
     ASSERT_EQ(penalties.npenal, 2);
     EXPECT_DOUBLE_EQ(penalties.ptvec(1), 10.0);
     EXPECT_DOUBLE_EQ(penalties.ptvec(2), 20.0);
     }},
    {"PHS alone", "PSEUPED PHS\n DIRADD animal\n", 1,
     [] {
     EXPECT_EQ(plpool.pseudoped, "pathalf");
     // No numbers follow PHS, so the defaults apply: 10 sires with 4 progeny each, and a single
     // dam per sire.
     EXPECT_EQ(plpool.lsire, 10);
     EXPECT_EQ(plpool.lpro, 4);
     EXPECT_EQ(plpool.ldam, 1);
     // DIRADD names the effect, and igen receives its position among the random effects: "animal"
     // is the first. Its covariance type becomes "NRM", where a minimal model without a pseudo
     // pedigree has "IDE".
     EXPECT_EQ(plpool.igen, 1);
     EXPECT_EQ(model.kovrnd(1), "NRM");
     EXPECT_TRUE(plpool.pseuped_set);
     EXPECT_FALSE(plpool.pseuped_inbuilt);
     }},
    {"HFS with numbers and codes", "PSEUDOPED HFS 20 3 6\n diradd animal\n MATPE pe\n", 2,
     [] {
     EXPECT_EQ(plpool.pseudoped, "fullsib");
     // The numbers are taken in the order sires, dams, progeny.
     EXPECT_EQ(plpool.lsire, 20);
     EXPECT_EQ(plpool.ldam, 3);
     EXPECT_EQ(plpool.lpro, 6);
     EXPECT_EQ(plpool.igen, 1);
     // MATPE sets icsq to the position of "pe" and leaves its type at "IDE". With no MATADD line,
     // imat is -1.
     EXPECT_EQ(plpool.icsq, 2);
     EXPECT_EQ(plpool.imat, -1);
     EXPECT_EQ(model.kovrnd(2), "IDE");
     }},
    {"BON 20", "PSEUPED BON 20\n MATADD pe\n DIRADD animal\n", 2,
     [] {
     EXPECT_EQ(plpool.pseudoped, "bondari");
     // The family structure fixes the order at 8, hence 8*9/2 = 36 coefficients in a triangle. The
     // number on the line goes to lsire instead.
     EXPECT_EQ(plpool.nfam, 8);
     EXPECT_EQ(plpool.nff, 36);
     EXPECT_EQ(plpool.lsire, 20);
     EXPECT_TRUE(options.pool_bond);
     EXPECT_TRUE(plpool.pseuped_inbuilt);
     // MATADD comes before DIRADD in this block, so the two lines may be given in either order.
     // Unlike MATPE, it turns the type of "pe" into "NRM".
     EXPECT_EQ(plpool.imat, 2);
     EXPECT_EQ(plpool.igen, 1);
     EXPECT_EQ(model.kovrnd(2), "NRM");
     // identity of order 8 in every column until the pooling driver fills it
     EXPECT_EQ(plpool.pseucov(1, 1), 1.0);
     EXPECT_EQ(plpool.pseucov(2, 1), 0.0);
     // The first row of the triangle takes positions 1 to 8, so position 9 is the second diagonal
     // element and position 36 the last.
     EXPECT_EQ(plpool.pseucov(9, 2), 1.0);
     EXPECT_EQ(plpool.pseucov(36, 0), 1.0);
     EXPECT_EQ(plpool.kqvec(1), 0);
     }},
    {"BON alone, F17", "PSEUPED F17\n DIRADD animal\n", 1,
     [] {
     EXPECT_EQ(plpool.pseudoped, "famil17");
     EXPECT_EQ(plpool.nfam, 17);
     // Without a number after F17, lsire falls back to 1.
     EXPECT_EQ(plpool.lsire, 1);
     }},
    {"USR 3 50 with labels and a continuation", "PSEUPED USR 3 50\n"
     " animal: family structure\n 1.0 0.5 0.25 1.0 0.5 1.0\n"
     " pe\n 1.0 0.0 0.0 1.0 0.0 +\n 1.0\n"
     " DIRADD animal\n MATPE pe\n", 2,
     [] {
     EXPECT_EQ(plpool.pseudoped, "userdef");
     // The first number is the family size, giving 3*4/2 = 6 coefficients per matrix, and the
     // second goes to lsire.
     EXPECT_EQ(plpool.nfam, 3);
     EXPECT_EQ(plpool.nff, 6);
     EXPECT_EQ(plpool.lsire, 50);
     // One matrix is read per random effect, in their order, into columns 1 and 2; the label lines
     // in front are skipped. In column 1 the rows are 1.0 0.5 0.25, then 1.0 0.5, then 1.0, so
     // position 2 is element (1,2) and position 3 is element (1,3).
     EXPECT_DOUBLE_EQ(plpool.pseucov(2, 1), 0.5);
     EXPECT_DOUBLE_EQ(plpool.pseucov(3, 1), 0.25);
     EXPECT_DOUBLE_EQ(plpool.pseucov(6, 2), 1.0);
     EXPECT_DOUBLE_EQ(plpool.pseucov(5, 2), 0.0);
     EXPECT_DOUBLE_EQ(plpool.pseucov(1, 0), 1.0);  // residual column: identity
     EXPECT_EQ(plpool.kqvec(0), 0);
     // For matrices read from the block, kqvec holds the column's own number; the built-in BON
     // structure leaves kqvec(1) at 0.
     EXPECT_EQ(plpool.kqvec(1), 1);
     EXPECT_EQ(plpool.kqvec(2), 2);
     EXPECT_EQ(plpool.icsq, 2);
     }},
    {"USR 2 alone, no label", "PSEUPED USR 2\n 1.0 0.5 1.0\n DIRADD animal\n", 1,
     [] {
     EXPECT_EQ(plpool.nfam, 2);
     EXPECT_EQ(plpool.lsire, 1);
     EXPECT_DOUBLE_EQ(plpool.pseucov(2, 1), 0.5);
     }},
};

using ValidOptionLine = CaseTest<Pool, ValidCase>;

TEST_P(ValidOptionLine, Sets) {
  const ValidCase& c = GetParam();
  // A stop arrives as a tavrin_exit exception. It is caught here so that the failure shows the
  // screen output with the reason, and the check is not run on half-read settings.
  try {
    run_pool(c.block, c.nrand);
  } catch (const tavrin_exit&) {
    ADD_FAILURE() << "stopped:\n" << screen_text();
    return;
  }
  EXPECT_TRUE(options.minpar);
  c.check();
}

INSTANTIATE_TEST_SUITE_P(Pool, ValidOptionLine, ::testing::ValuesIn(kValidCases),
                         named_by([](const ValidCase& c) { return std::string(c.name); }));

TEST_F(Pool, DeltalWarningAndPseudoPedigreeNotes) {
  run_pool("DELTAL 0.05\nPSEUPED HFS\n DIRADD animal\n MATPE pe\n");
  const std::string s = screen_text();
  EXPECT_NE(s.find("Warning: convergence criterion \"DeltaL\" too large?"), std::string::npos);
  EXPECT_NE(s.find("POOL: Use hierarchical full-sib families as pseudo pedigree"), std::string::npos);
  // HFS without numbers reports its defaults of 10, 5 and 4, each right-aligned in 12 columns, so
  // the blanks are part of what is tested.
  EXPECT_NE(s.find(" ... no. sires / no. dams/ no. progeny:          10           5           4"),
            std::string::npos);
  EXPECT_NE(log_text().find("POOL: Use hierarchical full-sib"), std::string::npos);
}

TEST_F(Pool, MinimalModel) {
  // With MINPAR and no further option, the model is built from the VAR lines alone: two random
  // effects and three traits.
  run_pool("", 2);
  ASSERT_TRUE(options.minpar);
  EXPECT_EQ(model.kovrnd.ubound(), 2);
  EXPECT_EQ(model.kovrnd(1), "IDE");
  EXPECT_EQ(model.kovrnd(2), "IDE");
  EXPECT_EQ(model.kranno.extent(1), 2);
  EXPECT_EQ(model.kranno.extent(2), 3);
  EXPECT_EQ(model.kqrun.lbound(2), 0);
  EXPECT_EQ(model.kqrun.ubound(2), 4);
  EXPECT_EQ(model.kqrun.extent(1), 6);
  // Column 0 is the residual and columns 1 and 2 the random effects; in each, trait i has running
  // number i. The array is larger than needed, and the two checks after the loop expect zero in a
  // spare row and a spare column.
  for (int k = 0; k <= 2; ++k)
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(model.kqrun(i, k), i);
  EXPECT_EQ(model.kqrun(4, 0), 0);
  EXPECT_EQ(model.kqrun(1, 3), 0);
  EXPECT_EQ(model.ksigam.extent(), 4);
  EXPECT_EQ(model.trait(1), "trait1");
  EXPECT_EQ(model.trait(3), "trait3");
}

// Names "trait1" .. "trait9" up to 9 traits, "trait 1" .. "trait12" beyond.
class MinimalModelTraitNames : public CaseTest<Pool, int> {};

TEST_P(MinimalModelTraitNames, ByTheCountOfTraits) {
  const int nq = GetParam();
  options.poolcovs = true;
  std::string vals;
  // The triangle has 45 values for 9 traits and 78 for 12, broken into lines of 20. The values
  // play no part in the names, so zeros will do.
  for (int i = 1; i <= nq * (nq + 1) / 2; ++i) vals += i % 20 == 0 ? " 0\n" : " 0";
  test::write_file(dir() / "tavrin.par", "ANALYSIS MUV " + std::to_string(nq) + "\nVAR residual " +
                                             std::to_string(nq) + "\n" + vals + "\nPOOL\nMINPAR\nEND\n");
  try {
    read_parfile();
  } catch (const tavrin_exit&) {
    ADD_FAILURE() << screen_text();
    return;
  }
  // From two-digit counts on, the number is right-aligned in two places, hence the blank in "trait
  // 3". The other branch also reads trait 12, so a new parameter between 10 and 11 would need its
  // own check.
  if (nq == 9) {
    EXPECT_EQ(model.trait(3), "trait3");
  } else {
    EXPECT_EQ(model.trait(3), "trait 3");
    EXPECT_EQ(model.trait(12), "trait12");
  }
}

INSTANTIATE_TEST_SUITE_P(Pool, MinimalModelTraitNames, ::testing::Values(9, 12),
                         named_by([](int nq) { return std::to_string(nq) + "_traits"; }));

// "SMALL 5" and "rubbish" would each stop a pooling run, so reaching the checks shows that neither
// was interpreted.
TEST_F(Pool, OptionsPassedOverOutsidePoolingRuns) {
  // not a pooling run: the option lines are not interpreted up to the "END"
  test::write_file(dir() / "tavrin.par",
                   "ANALYSIS UNI\nDATA d.dat\n  wt\n  animal 10\nEND\nMODEL\n  RAN animal IDE\n"
                   "  TR wt\nEND\nVAR residual 1\n  1.0\nVAR animal 1\n  0.5\n"
                   "POOL\n SMALL 5\n rubbish\nEND\n");
  test::write_file(dir() / "d.dat", "1.0 1\n");
  read_parfile();
  EXPECT_DOUBLE_EQ(plpool.part_small, numbers.small);
  EXPECT_EQ(numbers.krand, 1);
}

// One block that must stop the run. The msgs list needs at least one entry, since the first is
// used as the stop message, and all of them must appear on the screen. Setting minpar to false
// leaves out the leading MINPAR line, and the test name is built from the block text.
struct StopCase {
  const char* block;
  int nrand;
  std::vector<std::string> msgs;
  bool minpar = true;
};

// Some cases depend on small differences. MINPAR after another option is too late. A negative
// number after COVAR without MAKETAR is refused, not read as a count. Values after KANEIG must be
// whole numbers, so 1.5 fails. Effect names are case-sensitive, so "Animal" is not found. The
// matrix 1.0 2.0 1.0 has eigenvalues 1+2 = 3 and 1-2 = -1, and the expected text allows for the
// rounding of the latter.
const std::vector<StopCase> kStopCases = {
    {"SMALL 1.5\n", 2, {"Error: limitfor smallest eigenvalue > 1", "SMALL 1.5"}},
    // the limit holds on the scale of each matrix's variances: 1 only
    // without correlations
    {"SMALL 1\n", 2,
     {"Error: limit for smallest eigenvalue of 1: it must be below 1",
      " ... it holds for each pooled matrix on the scale of its variances (its correlations),",
      " ... where every matrix with a correlation has an eigenvalue below 1", "SMALL 1"}},
    {"SMALL x\n", 2, {"Error: reading limit for smallest eigenvalue"}},
    {"SMAL 0.1\n", 2, {"Invalid descriptor found !"}},
    {"DELTAL\n", 2, {"Error: reading convergence criterion \"DeltaL\""}},
    {"SINGLE\n", 2, {"Error: reading name of SINGLE input file"}},
    {"SMALL 0.01\nMINPAR\n", 2, {"\"Minimum\" parameter file option must be given"}, false},
    {"SMALL 0.01\n", 2, {"Error: Model not set but no \"MINPAR\" option"}, false},
    {"PENALTY COVAR 0\n", 2, {"Penalty: tuning factor must be positive", "PENALTY COVAR 0"}},
    {"PENALTY COVAR -2.5\n", 2, {"Penalty: failed to read tuning factor"}},
    {"PENALTY COVAR -3\n", 2, {"Penalty: failed to read tuning factor"}},
    {"PENALTY COVAR MAKETAR -3\n 0.1 0.2\n", 2, {"Penalty: failed to read *all* tuning factors"}},
    {"PENALTY COVAR 0.1\nPENALTY COVAR 0.2\n", 2, {"POOL: only one PENALTY line allowed"}},
    {"PENALTY KANEIG 1\n", 1, {"Failed to read  \"effective sample size\""}},
    {"PENALTY KANEIG\n", 1, {"PENALTY KANEIG: line too short"}},
    {"PENALTY KANEIG -2\n 10 1.5\n", 1, {"invalid value for ESS"}},
    {"PENALTY KANEIG -3\n 10 20 x\n", 1,
     {"Error: trying to read tuning factor           3", "   values read so far"}},
    {"PENALTY PACPAC 10\n", 2,
     {"POOL: Penalty on partial correlations assuming Beta distr.", "*** TAVRIN is work in progress !"}},
    {"PENALTY XYZAB 1\n", 2, {"Choice of penalty: invalid option XYZAB"}},
    {"PENALTY CAN 1\n", 2, {"PENALTY - Line too short to read penalty form"}},
    {"PENALTY CANEIG XYZ 0.1\n", 1, {"Penalty type for can. eigenvalues unknown: \"XYZ\""}},
    {"PENALTY CANEIG\n", 1, {"Penalty type for can. eigenvalues missing"}},
    {"PSEUPED PHS 1 4\n", 1,
     {"No. of pseudo sires must be at least 2", "  .... number found =           1"}},
    {"PSEUPED HFS 10 1 4\n", 2, {"No. of pseudo dams must be at least 2"}},
    {"PSEUPED HFS 10 5 1\n", 2, {"No. of pseudo progeny must be at least 2"}},
    {"PSEUPED PHS 10 x\n", 1, {"Error reading no. of pseudo sires & progeny"}},
    {"PSEUPED HFS 10 5\n", 2, {"Error reading no. of pseudo sires, dams & progeny"}},
    {"PSEUPED USR 1\n", 1, {"Error pseudo family size too small"}},
    {"PSEUPED USR x\n", 1, {"Error reading pseudo family size"}},
    {"PSEUPED BON 0\n DIRADD animal\n", 1, {"No. of pseudo families must be at least 1"}},
    {"PSEUPED USR 2 10\n 1.0 2.0 1.0\n DIRADD animal\n", 1,
     {"Invalid: Pseudo family covariance matrix            1  \"animal\"",
      "  -> smallest eigenvalue = -0.99999"}},
    {"PSEUPED USR 2 10\n 1.0 0.5 x\n", 1,
     {"Error reading coefficients for pseudo family structure",
      "  Coefficient no.          =           3", "  Number of coeff.s needed =           3"}},
    {"PSEUPED XYZ\n", 1,
     {"Invalid option for pseudo pedigree structure: XYZ", "  ... allowed are: PHS, HFS, USR, BON, F7M, F11, F17"}},
    {"PSEUPED PHS\n MATADD animal\n", 1,
     {"Invalid option: defining pseudo family structure", "  -> expect: DIRADD",
      "for \"MINPAR\" codes are needed even for PHS & HFS !"}},
    {"PSEUPED HFS\n DIRADD animal\n MATADD pe\n", 2, {"  -> expect: DIRADD or MATPE"}},
    {"PSEUPED BON\n WHAT animal\n", 1, {"  -> expect: DIRADD, MATADD or MATPE"}},
    {"PSEUPED BON\n DIRADD\n", 1, {"POOL: Failed to read DIRADD/MATADD/MATPE - line too short"}},
    {"PSEUPED BON\n DIRADD Animal\n", 1, {"POOL: no random effect of this name: \"Animal\""}},
    {"PSEUPED PHS\n DIRADD animal\nPSEUPED PHS\n DIRADD animal\n", 1,
     {"POOL: only one pseudo pedigree line allowed"}},
    {"PSEUPED PHS\n", 0, {"PSEUDOPED option invalid if no is RE fitted"}},
};

using InvalidOptionLine = CaseTest<Pool, StopCase>;

TEST_P(InvalidOptionLine, Stops) {
  const StopCase& c = GetParam();
  EXPECT_STOP(run_pool(c.block, c.nrand, c.minpar), c.msgs[0]);
  // The remaining messages are details printed around the main one; they are searched for anywhere
  // on the screen, so their order is not tested.
  for (const auto& m : c.msgs)
    EXPECT_NE(screen_text().find(m), std::string::npos) << "screen lacks \"" << m << "\":\n" << screen_text();
}

INSTANTIATE_TEST_SUITE_P(Pool, InvalidOptionLine, ::testing::ValuesIn(kStopCases),
                         named_by([](const StopCase& c) { return c.block; }));

TEST_F(Pool, IncompleteBlockStops) {
  options.poolcovs = true;
  // Written by hand because run_pool() would add the missing "END".
  test::write_file(dir() / "tavrin.par", pool_head(1) + "POOL\nMINPAR\nSMALL 0.01\n");
  EXPECT_STOP(read_parfile(), "POOL block not complete ?");
}

// The file ends right after the POOL line: the POOL line is taken as an option.
TEST_F(Pool, FileEndingAtThePoolLineStops) {
  options.poolcovs = true;
  test::write_file(dir() / "tavrin.par", pool_head(1) + "POOL\n");
  EXPECT_STOP(read_parfile(), "Invalid descriptor found !");
}

// The keyword line must spell POOL.
TEST_F(Pool, MisspeltKeywordStops) {
  options.poolcovs = true;
  test::write_file(dir() / "tavrin.par", pool_head(1) + "POOOL\nEND\n");
  // This is a different message from "Invalid descriptor found !", which is given for an unknown
  // option inside the block.
  EXPECT_STOP(read_parfile(), "Invalid descriptor !");
}

TEST_F(Pool, SetPseucovIdentities) {
  // set_pseucov() is called without a parameter file, so the family size and number of random
  // effects it works from are set by hand. It derives nff = nfam*(nfam+1)/2 and makes columns 0 to
  // krand, here three.
  plpool.nfam = 1;
  numbers.krand = 2;
  set_pseucov();
  EXPECT_EQ(plpool.nff, 1);
  ASSERT_EQ(plpool.pseucov.extent(2), 3);
  for (int k = 0; k <= 2; ++k) EXPECT_EQ(plpool.pseucov(1, k), 1.0);
  // order 3: ones at the diagonal positions 1, 4, 6 of the upper triangle by rows
  plpool.pseucov.clear();
  plpool.nfam = 3;
  set_pseucov();
  // Rows of the triangle have 3, 2 and 1 elements, so the diagonal moves from 1 to 1+3 = 4 and 4+2
  // = 6. The last column, 2, is compared; its rows count from 1 and this array from 0, hence r -
  // 1.
  const double want[] = {1, 0, 0, 1, 0, 1};
  for (int r = 1; r <= 6; ++r) EXPECT_EQ(plpool.pseucov(r, 2), want[r - 1]) << r;
}

}  // namespace
}  // namespace tvn
