// Run options: the matching rule, numbers after keys, the three sources and
// their order, the parameter-file name, refused options, the listings, the
// thread count and the adjustment of option combinations.
#include <omp.h>
#include <sched.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "common/runoptions.h"
#include "support/affinity.h"
#include "support/builders.h"
#include "support/cases.h"
#include "support/run_tavrin.h"
#include "support/tvn_test.h"

namespace tvn::test {
namespace {

// Fixture of the option tests. The option blocks it fills (options, maximise, numbers and so on)
// are globals, which is why the checks in the tables below can be lambdas that capture nothing and
// simply read them once collect() has returned.
class RunOptionsTest : public TvnTest {
 protected:
  // The words are cleared before the base class tears down, so that the command line of one case
  // is not there for the next test, which may call runoptions() by another way than collect().
  void TearDown() override {
    command_args.clear();
    TvnTest::TearDown();
  }
  // Collects the run options with the given command line.
  void collect(std::vector<std::string> args) {
    // runoptions() takes no arguments and reads the words from the global command_args, so they
    // have to be in place before the call.
    command_args = std::move(args);
    runoptions();
    // Set after runoptions() has returned, so that nothing it does to the flag can undo it; later
    // calls such as tweak_options() then run as in a batch run.
    options.batchrun = true;  // no pauses in tests
  }
  // Collects and expects the normal end; returns its status.
  int collect_to_end(std::vector<std::string> args) {
    // Ending the program is seen here as the exception tavrin_exit, which carries the exit status.
    // Another kind of exception is not caught and fails the test that made the call.
    try {
      collect(std::move(args));
    } catch (const tavrin_exit& e) {
      return e.status;
    }
    // Reached when runoptions() returns and the run would go on. The tables expect 0 or 1 from a
    // run that ends, so -1 cannot be taken for either.
    return -1;
  }
};

// The words of a command line, for the name of a case.
std::string joined(const std::vector<std::string>& args) {
  std::string s;
  // The blank is left out while the result is still empty: {"-v2", "-t"} becomes "-v2 -t", without
  // a leading blank.
  for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
  // A case without arguments would otherwise hand an empty name to the test generator.
  return s.empty() ? "none" : s;
}

// Two rules over one table. option_matches compares as many characters as the key has, and the
// word must have them wholly in lower or wholly in upper case; what follows is free, so "--silent"
// matches the key "--sile". option_is_whole also wants nothing but blanks after the key, so
// "--solve   " passes and "--solvex" does not. An empty word or one shorter than its key fails
// both.
TEST(RunOptionRule, KeyMatchingInLowerOrUpperCaseOverTheKeyLength) {
  struct {
    const char* word;
    const char* key;
    bool prefix;  // option_matches
    bool whole;   // option_is_whole
  } cases[] = {
      {"--blup", "--blup", true, true},
      {"--BLUP", "--blup", true, true},
      {"--Blup", "--blup", false, false},  // mixed case never matches
      {"--bLUP", "--blup", false, false},
      {"--blupm", "--blup", true, false},      // characters after the key are free
      {"--silent", "--sile", true, false},     // extra letters ignored
      {"--SILENT", "--sile", true, false},
      {"--sil", "--sile", false, false},       // shorter than the key
      {"-c", "-c", true, true},
      {"-C", "-c", true, true},
      {"--c", "-c", false, false},
      {"--solve", "--solve", true, true},
      {"--solve   ", "--solve", true, true},   // trailing blanks of the 40-character word
      {"--solvex", "--solve", true, false},
      {"--SOLVE", "--solve", true, true},
      {"--threads12", "--threads", true, false},
      {"", "--blup", false, false},
  };
  for (const auto& c : cases) {
    // Words and keys come back in several pairs, so a failure is traced with both of them.
    SCOPED_TRACE(std::string(c.word) + " / " + c.key);
    EXPECT_EQ(option_matches(c.word, c.key), c.prefix);
    EXPECT_EQ(option_is_whole(c.word, c.key), c.whole);
  }
}

// A request of zero or below asks for the automatic count, half of m rounded up: m = 15 gives 8
// and m = 3 gives 2. A positive request is taken as it is up to m, so 64 on 16 gives 16. The
// result does not fall below 1, even for m = 0.
TEST(RunOptionRule, ThreadCount) {
  struct {
    int request, m, expected;
  } cases[] = {
      {0, 16, 8},   {-1, 16, 8},  {-1, 1, 1},  {0, 3, 2},   {0, 8, 4},
      {-7, 15, 8},  {64, 16, 16}, {3, 16, 3},  {1, 1, 1},   {5, 0, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(thread_count(c.request, c.m), c.expected) << c.request << " on " << c.m;
}

// One row is a command line and the state it must leave behind. The check runs after collect() and
// takes no arguments, since what it looks at is global.
struct OptionCase {
  std::vector<std::string> args;
  std::function<void()> check;
};

// Known answers of single options: what each sets.
const std::vector<OptionCase> kOptionCases = {
      // case and prefixes
      {{"--BLUP"}, [] { EXPECT_TRUE(options.bluponly); EXPECT_FALSE(options.aireml); }},
      {{"--blup"}, [] { EXPECT_TRUE(options.bluponly); EXPECT_FALSE(options.writemme); }},
      {{"--blupm"}, [] { EXPECT_TRUE(options.writemme); }},
      {{"--blup2"}, [] { EXPECT_TRUE(options.bluponly); EXPECT_FALSE(options.writemme); }},
      {{"--NORAW"}, [] { EXPECT_FALSE(options.raw_means); }},
      {{"--silent"}, [] { EXPECT_TRUE(options.silent); }},
      {{"-v2"}, [] { EXPECT_TRUE(options.verbose); EXPECT_TRUE(options.verbose2); }},
      {{"-v2", "-t"},
       [] { EXPECT_TRUE(options.terse); EXPECT_FALSE(options.verbose); EXPECT_FALSE(options.verbose2); }},
      {{"--setup"}, [] { EXPECT_TRUE(options.setup_only); EXPECT_TRUE(options.verbose); }},
      {{"--setuplrg"}, [] { EXPECT_TRUE(options.setuplrg); }},
      {{"--wider"}, [] { EXPECT_TRUE(options.wide_output); EXPECT_TRUE(options.wider); }},
      // whole-word keys
      {{"--EMALG"}, [] { EXPECT_EQ(maximise.search_type, 5); EXPECT_EQ(maximise.pxem_its, 5000); }},
      {{"--SOLVE"}, [] { EXPECT_TRUE(options.solvitonly); EXPECT_TRUE(options.dense_mme); }},
      {{"--nosolutions"}, [] { EXPECT_TRUE(options.nosolutions); }},
      // numbers after the key
      {{"--emalg500"}, [] { EXPECT_EQ(maximise.search_type, 5); EXPECT_EQ(maximise.pxem_its, 500); }},
      {{"--emalg"}, [] { EXPECT_EQ(maximise.pxem_its, 5000); EXPECT_FALSE(options.pxem); }},
      {{"--emalg200,1e-5"},
       [] { EXPECT_EQ(maximise.pxem_its, 200); EXPECT_DOUBLE_EQ(maximise.aiconv_like, 1e-5); }},
      // N left out before X: the default limit, not the 3 iterates of the default search's EM start
      {{"--emalg,1e-5"}, [] { EXPECT_EQ(maximise.pxem_its, 5000); EXPECT_DOUBLE_EQ(maximise.aiconv_like, 1e-5); }},
      {{"--pxem,2e-4"}, [] { EXPECT_EQ(maximise.pxem_its, 5000); EXPECT_TRUE(options.pxem); }},
      {{"--pxem20"}, [] { EXPECT_TRUE(options.pxem); EXPECT_EQ(maximise.pxem_its, 20); }},
      {{"--pxai5,20,1e-4"},
       [] {
         // The three numbers are taken in their order: limit of the EM iterates, limit of the
         // AI-REML iterates, convergence criterion.
         EXPECT_EQ(maximise.pxem_its, 5);
         EXPECT_EQ(maximise.aireml_its, 20);
         EXPECT_DOUBLE_EQ(maximise.aiconv_like, 1e-4);
         EXPECT_TRUE(options.pxem);
         // Search type 6 is EM followed by AI-REML, the type a run without options has as well;
         // here it starts with PX-EM instead of plain EM.
         EXPECT_EQ(maximise.search_type, 6);
       }},
      {{"--emai7"}, [] { EXPECT_TRUE(options.emai); EXPECT_EQ(maximise.pxem_its, 7); }},
      {{"--aireml30,1e-4"},
       [] {
         EXPECT_EQ(maximise.search_type, 1);
         EXPECT_EQ(maximise.aireml_its, 30);
         EXPECT_DOUBLE_EQ(maximise.aiconv_like, 1e-4);
         // Naming AI-REML alone also turns off the EM start that the default search has.
         EXPECT_FALSE(options.emalgorithm);
       }},
      {{"--aireml30"},
       [] { EXPECT_EQ(maximise.aireml_its, 30); EXPECT_DOUBLE_EQ(maximise.aiconv_like, 5e-4); }},
      {{"--aireml"}, [] { EXPECT_EQ(maximise.search_type, 1); EXPECT_EQ(maximise.aireml_its, 0); }},
      {{"--simplex500,1e-8,0.1"},
       [] {
         // The numbers go to the limit of iterates, the convergence criterion and the step, in
         // this order.
         EXPECT_EQ(maximise.search_type, 2);
         EXPECT_EQ(maximise.simplx_its, 500);
         EXPECT_DOUBLE_EQ(maximise.simplx_conv, 1e-8);
         EXPECT_DOUBLE_EQ(maximise.simplx_step, 0.1);
         EXPECT_TRUE(options.derfree_set);
       }},
      {{"--powell5,0.3"},
       [] {
         EXPECT_EQ(maximise.search_type, 3);
         EXPECT_EQ(maximise.powell_its, 5);
         EXPECT_DOUBLE_EQ(maximise.powell_scale, 0.3);
         // The option gives two numbers, a limit and a scale; powell_fdiff is not among them and
         // is expected at 1e-4.
         EXPECT_DOUBLE_EQ(maximise.powell_fdiff, 1e-4);
       }},
      {{"--modaim3"}, [] { EXPECT_EQ(maximise.modify_chol, 3); EXPECT_FALSE(maximise.aim_factor); }},
      {{"--modaim7"}, [] { EXPECT_EQ(maximise.modify_chol, 2); }},
      {{"--modaim3,1.5"},
       [] {
         // A second number changes the meaning of the first: "--modaim3" alone selects 3, but with
         // ",1.5" behind it the choice becomes 2 and the factor is taken from the option.
         EXPECT_EQ(maximise.modify_chol, 2);
         EXPECT_DOUBLE_EQ(maximise.ff_aimfact, 1.5);
         EXPECT_TRUE(maximise.aim_factor);
       }},
      {{"--cycle"}, [] { EXPECT_EQ(maximise.ncycle, 222); EXPECT_FALSE(options.tryem); }},
      {{"--cycle3"}, [] { EXPECT_EQ(maximise.ncycle, 3); }},
      {{"--aireml10", "--bad"},
       [] { EXPECT_EQ(maximise.aireml_its, 20); EXPECT_EQ(maximise.pxem_its, 5); }},
      {{"--zero10"},
       [] {
         // The number is a negative power of ten, so 10 gives 1e-10. eigzer and small follow from
         // it, here 100 and 10000 times as large. These ratios are not fixed: for "--zero1" the
         // next case expects zero at 0.1 and small at 0.01.
         EXPECT_DOUBLE_EQ(numbers.zero, 1e-10);
         EXPECT_DOUBLE_EQ(numbers.eigzer, 1e-8);
         EXPECT_DOUBLE_EQ(numbers.small, 1e-6);
       }},
      {{"--zero1"}, [] { EXPECT_DOUBLE_EQ(numbers.zero, 0.1); EXPECT_DOUBLE_EQ(numbers.small, 0.01); }},
      {{"--zeroxx"}, [] { EXPECT_DOUBLE_EQ(numbers.zero, 1e-8); }},  // tolerated failure
      {{"--zzero12"}, [] { EXPECT_DOUBLE_EQ(numbers.zzero, 1e-12); }},
      {{"--pivot0.0001"},
       [] { EXPECT_DOUBLE_EQ(numbers.psmall, 1e-4); EXPECT_NEAR(numbers.xlsmall, -4.60517, 1e-5); }},
      {{"--fudge"}, [] { EXPECT_TRUE(options.fudge_diags); EXPECT_DOUBLE_EQ(numbers.fudge_factor, 1e-8); }},
      {{"--fudge6"}, [] { EXPECT_DOUBLE_EQ(numbers.fudge_factor, 1e-6); }},
      {{"--choozhz2"}, [] { EXPECT_TRUE(options.choosezhz); EXPECT_EQ(numbers.newczhz, 21474836); }},
      {{"--choozhz"}, [] { EXPECT_EQ(numbers.newczhz, -1); }},
      {{"--choozhz12345"}, [] { EXPECT_EQ(numbers.newczhz, 12345); }},
      {{"--choozhz9999999999"}, [] { EXPECT_EQ(numbers.newczhz, 2147483646); }},
      {{"--maxgen40"},
       [] { EXPECT_EQ(nnrminverse.maxgen, 30); EXPECT_EQ(nnrminverse.mglen, (1 << 30) + 24); }},
      {{"--maxgen12"}, [] { EXPECT_EQ(nnrminverse.maxgen, 12); EXPECT_EQ(nnrminverse.mglen, 4096 + 24); }},
      {{"--amd"}, [] { EXPECT_EQ(orders.order_type, 2); EXPECT_EQ(orders.iamdopt, 0); }},
      {{"--amdpre"}, [] { EXPECT_EQ(orders.iamdopt, 1); }},
      {{"--amdpre3"}, [] { EXPECT_EQ(orders.iamdopt, 3); }},
      {{"--metis30"}, [] { EXPECT_EQ(orders.order_type, 3); EXPECT_EQ(orders.metis_opts(8), 14); }},
      {{"--metis8,200,2,1"},
       [] {
         // The numbers do not fill metis_opts in sequence: the first goes to element 8, the second
         // to 7, the third to 2 and the fourth to 4. The first is also capped, as the case
         // "--metis30" shows with 14.
         EXPECT_EQ(orders.metis_opts(8), 8);
         EXPECT_EQ(orders.metis_opts(7), 200);
         EXPECT_EQ(orders.metis_opts(2), 2);
         EXPECT_EQ(orders.metis_opts(4), 1);
         // None of the four numbers is 3; this element is set by the option itself.
         EXPECT_EQ(orders.metis_opts(1), 3);
       }},
      {{"--metis5,0,7"}, [] { EXPECT_EQ(orders.metis_opts(2), 1); }},  // edge matching reset
      {{"--metisall"}, [] { EXPECT_EQ(orders.order_type, -3); }},
      {{"--factdp"}, [] { EXPECT_DOUBLE_EQ(sparse.denseprop, 90.0); }},
      {{"--factdp75.5"}, [] { EXPECT_DOUBLE_EQ(sparse.denseprop, 75.5); }},
      {{"--nonly1000"}, [] { EXPECT_TRUE(options.nreconly); EXPECT_EQ(datafile.nr_only, 1000); }},
      {{"--nonlyabc"}, [] { EXPECT_FALSE(options.nreconly); EXPECT_EQ(datafile.nr_only, 0); }},
      {{"--threads6"}, [] { EXPECT_EQ(singlestep.nthread, 6); }},
      {{"--nologd"}, [] { EXPECT_TRUE(options.nologdiags); EXPECT_EQ(estimates.logdiagonals(0), 0); }},
      {{"--logdia"},
       [] {
         // Looks at element 0 and at element maxrand, so an option that switched on just the first
         // would fail.
         EXPECT_EQ(estimates.logdiagonals(0), 1);
         EXPECT_EQ(estimates.logdiagonals(parameters.maxrand), 1);
       }},
      // run modes and their sub-keys
      {{"--solvita6"},
       [] {
         // The letter after the key picks the preconditioner and the number after the letter the
         // convergence criterion.
         EXPECT_EQ(singlestep.how_precond, "diagonals");
         // A number n stands for 10^-n: 6 gives 1e-6 here, and d_conver is a hundredth of that,
         // 1e-8.
         EXPECT_DOUBLE_EQ(solveits.c_conver, 1e-6);
         EXPECT_DOUBLE_EQ(solveits.d_conver, 1e-8);
         EXPECT_EQ(datavecs.ndprint, 200000);
         EXPECT_EQ(px_lnklst.npxlnk, 2000000);
       }},
      {{"--solvita"},
       [] {
         EXPECT_EQ(singlestep.how_precond, "diagonals");
         EXPECT_DOUBLE_EQ(solveits.c_conver, 1e-7);
         // Without a number the two criteria have defaults of their own, and d_conver is then not
         // a hundredth of c_conver.
         EXPECT_DOUBLE_EQ(solveits.d_conver, 1e-12);
       }},
      {{"--solvit7"},
       [] {
         // The names of preconditioners are nine characters long, and the blank at the end belongs
         // to the value; a comparison with "imprssor" would fail.
         EXPECT_EQ(singlestep.how_precond, "imprssor ");
         EXPECT_DOUBLE_EQ(solveits.c_conver, 1e-7);
         EXPECT_DOUBLE_EQ(solveits.d_conver, 1e-9);
         EXPECT_TRUE(options.solvitonly);
         EXPECT_FALSE(options.supernode);
       }},
      {{"--s2stepa"},
       [] {
         // This key takes the letter a or a number but not both: "--s2stepa6" is among the refused
         // forms below. The criterion is therefore the default, 1e-7.
         EXPECT_TRUE(options.s2step);
         EXPECT_EQ(singlestep.how_precond, "diagonals");
         EXPECT_DOUBLE_EQ(solveits.c_conver, 1e-7);
       }},
      {{"--s1stepc5"},
       [] {
         // Letter and number together: c selects "genoblock", and 5 gives 1e-5 for c_conver and
         // 1e-7 for d_conver.
         EXPECT_TRUE(options.s1step);
         EXPECT_EQ(singlestep.how_precond, "genoblock");
         EXPECT_DOUBLE_EQ(solveits.c_conver, 1e-5);
         EXPECT_DOUBLE_EQ(solveits.d_conver, 1e-7);
         EXPECT_EQ(singlestep.krndmark, -9);
         EXPECT_EQ(px_lnklst.npxlnk, 5000000);
       }},
      {{"--s1step"}, [] { EXPECT_EQ(singlestep.how_precond, "imprssor "); }},
      // the developer switch lets its options go ahead, given before or after them
      {{"--s3step", "--pexil"},
       [] {
         // Without "--pexil" the option "--s3step" stops the run, see kStopCases. Here the switch
         // comes after it, so the refusal can be decided only when the later words are known too.
         EXPECT_TRUE(options.pexil);
         // "--s3step" sets the flag of "--s5step", not one of its own.
         EXPECT_TRUE(options.s5step);
         EXPECT_FALSE(options.s1step);
         EXPECT_DOUBLE_EQ(solveits.c_conver, 1e-8);
       }},
      {{"--PEXIL", "--s5step"}, [] { EXPECT_TRUE(options.s5step); }},
      {{"--pexil", "--solvitgs9"},
       [] {
         // With Gauss-Seidel both criteria get the same value, 1e-9 for the number 9; the
         // hundredth used by the other forms of "--solvit" does not apply.
         EXPECT_TRUE(solveits.gauss);
         EXPECT_TRUE(options.solvitonly);
         EXPECT_DOUBLE_EQ(solveits.c_conver, 1e-9);
         EXPECT_DOUBLE_EQ(solveits.d_conver, 1e-9);
       }},
      {{"--mmeout"}, [] { EXPECT_EQ(singlestep.how_precond, "x        "); EXPECT_TRUE(options.writemme); }},
      {{"--sweet2"}, [] { EXPECT_EQ(numbers.isweet, 2); EXPECT_TRUE(options.sweetfa); }},
      {{"--hinv"}, [] { EXPECT_DOUBLE_EQ(hhinverse.hlambda, 1.0); EXPECT_FALSE(hhinverse.hlamb_set); }},
      {{"--hinvl0.8"}, [] { EXPECT_DOUBLE_EQ(hhinverse.hlambda, 0.8); EXPECT_TRUE(hhinverse.hlamb_set); }},
      {{"--hinvlx"}, [] { EXPECT_DOUBLE_EQ(hhinverse.hlambda, 1.0); EXPECT_FALSE(hhinverse.hlamb_set); }},
      {{"--itsum25"}, [] { EXPECT_DOUBLE_EQ(itsum.itsum_diafact, 1.25); EXPECT_TRUE(options.poolcovs); }},
      {{"--samplecov500"},
       [] { EXPECT_EQ(ssimulation.nrepsim, 500); EXPECT_FALSE(options.samplechols); }},
      {{"--sample500"}, [] { EXPECT_EQ(ssimulation.nrepsim, 500); EXPECT_TRUE(options.samplechols); }},
      {{"--sample"}, [] { EXPECT_EQ(ssimulation.nrepsim, 10000); }},
      {{"--simul20"}, [] { EXPECT_TRUE(options.simulonly); EXPECT_EQ(ssimulation.nrepsim, 20); }},
      {{"--subset3"}, [] { EXPECT_TRUE(options.bivarsplits); EXPECT_EQ(model.subset_type, 3); }},
      {{"--subset"}, [] { EXPECT_EQ(model.subset_type, 2); }},
      {{"--gibbz100,10,5,2"},
       [] {
         // The four numbers are, in order, the samples, the burn-in, the thinning and ninter.
         // Without a burn-in, "--gibbs5000" below expects half of the samples, 2500.
         EXPECT_TRUE(ggibbs.muvsample);
         EXPECT_EQ(ggibbs.nrgibbs, 100);
         EXPECT_EQ(ggibbs.nburn, 10);
         EXPECT_EQ(ggibbs.nthin, 5);
         EXPECT_EQ(ggibbs.ninter, 2);
       }},
      {{"--gibbs5000"}, [] { EXPECT_EQ(ggibbs.nrgibbs, 5000); EXPECT_EQ(ggibbs.nburn, 2500); }},
      {{"--like1"}, [] { EXPECT_EQ(maximise.search_type, 0); EXPECT_TRUE(options.pxai_set); }},
      {{"--pool"}, [] { EXPECT_DOUBLE_EQ(plpool.part_small, numbers.small); EXPECT_FALSE(options.aireml); }},
      {{"--invspappx10000,1000,10", "m.dat"},
       [] {
         // The word packs two choices and three numbers: "spa" gives the mode SPA on a sparse
         // matrix, "ppx" the approximate inverse by sampling, whose samples, burn-in and thinning
         // follow the letters.
         EXPECT_TRUE(options.invertonly);
         EXPECT_TRUE(options.harville);
         EXPECT_EQ(iinversion.invmode, "SPA");
         EXPECT_EQ(iinversion.matmode, "SPAR");
         EXPECT_EQ(iinversion.inv_ngibbs, 10000);
         EXPECT_EQ(iinversion.inv_nburn, 1000);
         EXPECT_EQ(iinversion.inv_nthin, 10);
         EXPECT_EQ(filenames.invinfile, "m.dat");
         EXPECT_EQ(filenames.parfile, "tavrin.par");  // the matrix file names no parameter file
       }},
      {{"--invlapf", "m"}, [] { EXPECT_EQ(densemme.how_factor, "dpptrf"); }},
      {{"--invlapp", "m"}, [] { EXPECT_EQ(densemme.how_factor, "dpftrf"); }},
      {{"--inveig0.001", "m"},
       [] { EXPECT_EQ(iinversion.invmode, "EIG"); EXPECT_DOUBLE_EQ(iinversion.eigmin, 0.001); }},
      {{"--invert", "m", "-v"},
       [] {
         // The word after an inversion option is the matrix file, wherever it stands in the line;
         // reading goes on behind it, so the "-v" that follows is still taken as an option.
         EXPECT_EQ(iinversion.invmode, "LAP");
         EXPECT_EQ(densemme.how_factor, "dpotrf");
         EXPECT_EQ(filenames.invinfile, "m");
         EXPECT_TRUE(options.verbose);
       }},
      // a name of any length is taken whole
      {{"--invlap", "a_matrix_file_name_of_more_than_thirty_characters.dat"},
       [] { EXPECT_EQ(filenames.invinfile, "a_matrix_file_name_of_more_than_thirty_characters.dat"); }},
      {{"--hchol", "m"},
       [] {
         // This option stops at the factor: no inverse is written and no ordering is chosen.
         EXPECT_TRUE(iinversion.cholfac_only);
         EXPECT_EQ(iinversion.spa_order, "NON");
         EXPECT_FALSE(iinversion.inv_out);
       }},
      // continuation default
      {{"-c"},
       [] {
         // A continued run uses AI-REML alone where a fresh run would use type 6. That is a
         // default, not a choice: the next case gives "--emalg" as well and expects type 5.
         EXPECT_EQ(maximise.search_type, 1);
         EXPECT_FALSE(options.emalgorithm);
         EXPECT_TRUE(options.search_may);
       }},
      {{"-c", "--emalg"}, [] { EXPECT_EQ(maximise.search_type, 5); EXPECT_TRUE(options.emalgorithm); }},
      {{"--best"}, [] { EXPECT_TRUE(options.bestonly); EXPECT_EQ(maximise.search_type, 1); }},
};

using SingleOption = CaseTest<RunOptionsTest, OptionCase>;

// No stop is expected here, so an exception out of collect() fails the case before its check is
// reached.
TEST_P(SingleOption, KnownAnswer) {
  collect(GetParam().args);
  GetParam().check();
}

INSTANTIATE_TEST_SUITE_P(RunOptions, SingleOption, ::testing::ValuesIn(kOptionCases),
                         named_by([](const OptionCase& c) { return joined(c.args); }));

// The baseline that the other cases move away from: search type 6 with 3 EM iterates and then
// AI-REML, plain EM rather than PX-EM. A change of a default shows up here first.
TEST_F(RunOptionsTest, DefaultsWithoutAnyOption) {
  collect({});
  EXPECT_EQ(filenames.parfile, "tavrin.par");
  EXPECT_EQ(maximise.search_type, 6);
  EXPECT_EQ(maximise.pxem_its, 3);
  EXPECT_TRUE(options.emalgorithm);
  EXPECT_TRUE(options.aireml);
  EXPECT_FALSE(options.pxem);
  EXPECT_TRUE(options.supernode);
  // Half the logarithm of the default pivot limit 1e-3, about -3.454. "--pivot0.0001" follows the
  // same formula: half the logarithm of 1e-4 is -4.60517.
  EXPECT_DOUBLE_EQ(numbers.xlsmall, 0.5 * std::log(1e-3));
  // The blanks are part of the value, as the field is kept at a fixed width.
  EXPECT_EQ(geneticgroups.rr_ggroups, "XXXXX               ");
  EXPECT_EQ(pedigreelist.limupp, 2147483647);
  EXPECT_EQ(ggibbs.nrgibbs, 12500);
  // The array starts at index 0, not 1, and ends at 7.
  EXPECT_EQ(estimates.logdiagonals.lbound(), 0);
  EXPECT_EQ(estimates.logdiagonals.ubound(), 7);
  // The heading of the echo is left out when there is no option to echo.
  EXPECT_EQ(log_text().find("Run options specified"), std::string::npos);
}

// One command line and the name of the parameter file that must come out of its last word.
struct ParNameCase {
  std::vector<std::string> args;
  const char* parfile;
  const char* reported;  // on the screen, or nothing
};

// A last word of at most 25 characters that does not end in ".par" gets that ending; from 26
// characters on the word is the name as it stands. The ending is compared in lower case only, so
// "job.PAR" becomes "job.PAR.par". The pair with 25 and 26 letters holds the limit from both
// sides.
const ParNameCase kParNameCases[] = {
    {{"job"}, "job.par", nullptr},
    {{"job.par"}, "job.par", nullptr},
    {{"job.PAR"}, "job.PAR.par", nullptr},
    {{"-v", "  job"}, "job.par", nullptr},                                    // left-adjusted
    {{"abcdefghijklmnopqrstuvwxy"}, "abcdefghijklmnopqrstuvwxy.par", nullptr},  // 25 characters
    {{"abcdefghijklmnopqrstuvwxyz"}, "abcdefghijklmnopqrstuvwxyz", nullptr},    // 26 characters
    // taken whole, however long, with blanks and non-ASCII letters
    {{"abcdefghijklmnopqrstuvwxyz01234567890123456789"}, "abcdefghijklmnopqrstuvwxyz01234567890123456789", nullptr},
    {{"/a path/to a file named Müller-Ørsted at length.par"}, "/a path/to a file named Müller-Ørsted at length.par",
     nullptr},
};

using ParameterFileName = CaseTest<RunOptionsTest, ParNameCase>;

// The test writes none of these files, so the name has to be settled without the file being there.
TEST_P(ParameterFileName, FromTheLastArgument) {
  collect(GetParam().args);
  EXPECT_EQ(filenames.parfile, GetParam().parfile);
  if (GetParam().reported) {
    EXPECT_NE(screen_text().find(GetParam().reported), std::string::npos) << screen_text();
  }
}

INSTANTIATE_TEST_SUITE_P(RunOptions, ParameterFileName, ::testing::ValuesIn(kParNameCases),
                         named_by([](const ParNameCase& c) { return joined(c.args); }));

// The last argument is applied once, in the echoed pass: an option that acts
// per occurrence does not act twice, and a reporting option reports once.
struct OnceCase {
  // A null pointer leaves the file out, which is not the same as an empty file.
  const char* runoptions;  // the file "RunOptions", or none
  std::string arg;
  // Receives the screen and the log, because a repeated action may show in the number of its
  // messages and not in the values it sets.
  std::function<void(const std::string& screen, const std::string& log)> check;
};

// Counts the places where the text is found. The search goes on one character after the last find,
// so overlapping finds count too: "aa" is found twice in "aaa". The texts counted here cannot
// overlap themselves.
int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

const std::vector<OnceCase> kOnceCases = {
    {"--aireml30\n", "--bad",
     [](const std::string&, const std::string&) {
       // "--bad" doubles the limit in force, so 30 from the file becomes 60; applied in both
       // passes it would give 120.
       EXPECT_EQ(maximise.aireml_its, 60);  // doubled once, not twice
     }},
    {nullptr, "--self",
     [](const std::string& screen, const std::string&) {
       EXPECT_EQ(count(screen, "Pedigree checks switched off"), 1);
     }},
    {nullptr, "--zero10",
     [](const std::string&, const std::string& log) {
       // Setting the same value twice leaves no trace in the number itself, so the count of the
       // log line is what proves the single pass.
       EXPECT_DOUBLE_EQ(numbers.zero, 1e-10);
       EXPECT_EQ(count(log, "Value for operational \"zero\" set to"), 1);
     }},
    {"--threads\n", "--bad",
     [](const std::string& screen, const std::string&) {
       // In "RunOptions" a "--threads" without its number is reported and leaves the automatic
       // count, -1. On the command line the same word ends the run, see kCommandLineCases.
       EXPECT_EQ(singlestep.nthread, -1);
       EXPECT_EQ(count(screen, "   Failed to read number of threads"), 1);
     }},
};

// The last argument is applied once, in the echoed pass: an option that acts
// per occurrence does not act twice, and a reporting option reports once.
using LastArgument = CaseTest<RunOptionsTest, OnceCase>;

// The file has to be written before collect(), since runoptions() reads it during that call.
TEST_P(LastArgument, ActsOnce) {
  if (GetParam().runoptions) write_file("RunOptions", GetParam().runoptions);
  collect({GetParam().arg});
  GetParam().check(screen_text(), log_text());
}

INSTANTIATE_TEST_SUITE_P(RunOptions, LastArgument, ::testing::ValuesIn(kOnceCases),
                         named_by([](const OnceCase& c) { return c.arg; }));

// A word of the command line that is no run option, and "--threads" without
// its number, stop before any work; the nearest listed options are named.
struct CommandLineCase {
  std::vector<std::string> args;
  // Parts of the screen output in the order they must appear. The first is looked for in the log
  // as well.
  std::vector<std::string> lines;
};

// The hint depends on what the word looks like: a misspelt option gets the nearest known ones, a
// plain word before the end is told where the parameter file belongs, and a number standing alone
// is told to follow its option without a blank. The argument in the message is counted from 1.
const std::vector<CommandLineCase> kCommandLineCases = {
    {{"--blpu", "job"},
     {" Run option \"--blpu\" (command line, argument 1) is not recognised\n",
      " ... the nearest known options: \"--blup\"", " ... \"tavrin --help\" lists them all\n"}},
    {{"-v", "--Blup"}, {" Run option \"--Blup\" (command line, argument 2) is not recognised\n", "options: \"--blup\""}},
    {{"--emlag500", "job"}, {"options: \"--emalg\""}},
    {{"job", "-v"},
     {" Run option \"job\" (command line, argument 1) is not recognised\n",
      " ... the parameter file is named by the last argument, after the options\n"}},
    {{"--blup", "4", "job"},
     {" Run option \"4\" (command line, argument 2) is not recognised\n",
      " ... the number of an option stands right after it, without a blank, as in --threads4\n"}},
    {{"--threads", "4", "job"},
     {" Run option \"--threads\" (command line): no number of threads after \"--threads\"\n",
      " ... write the number right after the option, as in --threads4\n"}},
    // whole-word keys followed by more
    {{"--EMALG500"}, {" Run option \"--EMALG500\" (command line, argument 1) is not recognised\n"}},
    {{"--solvex"}, {" Run option \"--solvex\" (command line, argument 1) is not recognised\n"}},
    {{"--NOSOLUTIONS"}, {" Run option \"--NOSOLUTIONS\" (command line, argument 1) is not recognised\n"}},
    {{"--pexilx", "--s3step"}, {" Run option \"--pexilx\" (command line, argument 1) is not recognised\n"}},
    {{"--threads=4", "job"}, {" Run option \"--threads=4\" (command line): \"=4\" after \"--threads\" is no number of threads\n"}},
};

using CommandLineStop = CaseTest<RunOptionsTest, CommandLineCase>;

// Status 1 tells a refusal from a normal end, 0, and from a run that goes on, -1.
TEST_P(CommandLineStop, BeforeAnyWork) {
  EXPECT_EQ(collect_to_end(GetParam().args), 1);
  expect_in_order(screen_text(), GetParam().lines);
  const std::string& first = GetParam().lines[0];
  // Cuts the expected text at its line end before looking in the log. For a text without one, such
  // as the "--emalg" hint, find gives npos and substr takes it whole.
  EXPECT_NE(log_text().find(first.substr(0, first.find('\n'))), std::string::npos) << log_text();
}

INSTANTIATE_TEST_SUITE_P(RunOptions, CommandLineStop, ::testing::ValuesIn(kCommandLineCases),
                         named_by([](const CommandLineCase& c) { return joined(c.args); }));

// A word of "RunOptions" or of the RUNOP line that is no option, or a number
// it cannot read, stops before any work, naming the file and the line.
struct FileWordCase {
  const char* runoptions;  // or nothing
  // Written for every case, also when the refused word is in "RunOptions", so that a missing
  // parameter file cannot be the reason for the stop.
  const char* parfile;
  std::vector<std::string> lines;
};

const FileWordCase kFileWordCases[] = {
    {"--batch\n--Blup\n", "TITLE x\n",
     {" Run option \"--Blup\" (\"RunOptions\", line 2) is not recognised\n",
      " ... the nearest known options: \"--blup\"", " ... \"tavrin --help\" lists them all\n"}},
    {"--aireml10\n# note\n", "TITLE x\n",
     {" Run option \"# note\" (\"RunOptions\", line 2) is not recognised\n",
      " ... options start with \"-\"; \"RunOptions\" holds one a line, and no comments\n"}},
    {nullptr, "# comment\nRUNOPTIONS --cycle4 other\nTITLE x\n",
     {" Run option \"other\" (parameter file \"job.par\", line 2) is not recognised\n",
      " ... options start with \"-\"\n"}},
    {"--aireml3x\n", "TITLE x\n",
     {" Run option \"--aireml3x\" (\"RunOptions\", line 1): input conversion error\n"}},
};

using FileWordStop = CaseTest<RunOptionsTest, FileWordCase>;

// "job" is given as the last argument so that the messages can name "job.par".
TEST_P(FileWordStop, BeforeAnyWork) {
  if (GetParam().runoptions) write_file("RunOptions", GetParam().runoptions);
  write_file("job.par", GetParam().parfile);
  EXPECT_EQ(collect_to_end({"job"}), 1);
  expect_in_order(screen_text(), GetParam().lines);
}

// The text before the refused word, a blank, "Run option", a blank and the opening quote, is 13
// characters long; the 12 characters from there begin with the word itself and tell the cases
// apart.
INSTANTIATE_TEST_SUITE_P(RunOptions, FileWordStop, ::testing::ValuesIn(kFileWordCases),
                         named_by([](const FileWordCase& c) { return c.lines[0].substr(13, 12); }));

// The limit of AI-REML iterates is given by each source with a different number, 10 in
// "RunOptions", 15 in the parameter file and 20 on the command line, so the value left at the end
// shows which was applied last. The other two options are given once and must survive.
TEST_F(RunOptionsTest, SourcesInOrderWithTheirEcho) {
  write_file("RunOptions", "--aireml10\n\n-v\n");
  write_file("job.par", "# comment\n\n  runoptions --cycle4   --aireml15\nTITLE x\n");
  collect({"--aireml20", "job"});
  EXPECT_EQ(maximise.aireml_its, 20);  // the command line wins
  EXPECT_EQ(maximise.ncycle, 4);
  EXPECT_TRUE(options.verbose);
  EXPECT_TRUE(options.runopar);
  // The line is kept without its leading blanks, but the blanks between its options stay.
  EXPECT_EQ(model.runopline, "runoptions --cycle4   --aireml15");
  EXPECT_EQ(filenames.parfile, "job.par");
  // an empty line of "RunOptions" is echoed and holds no option
  EXPECT_EQ(screen_text().find("not recognised"), std::string::npos);

  // The newline in front lets the first line of the log be found in the same way as the others, as
  // a line between two newlines.
  const std::string log = "\n" + log_text();
  // The text naming this source is padded to 39 characters before the option follows; the texts of
  // the other two sources are not.
  const std::string rof = padto(" Read from \"RunOptions\" :", 39);
  const std::vector<std::string> echo = {
      " **************** Run options specified ***************************",
      rof + "--aireml10",
      rof,
      rof + "-v",
      " Read from parameter file : --cycle4",
      " Read from parameter file : --aireml15",
      " Read from command line   : --aireml20",
      " Read from command line   : job",
  };
  // Each search starts from the line found before, which makes this a check of the order and not
  // just of presence.
  size_t at = 0;
  for (const auto& e : echo) {
    SCOPED_TRACE(e);
    // Echo lines are padded with blanks to 120 characters. Matching from newline to newline also
    // excludes further text on the line.
    const size_t p = log.find("\n" + padto(e, 120) + "\n", at);
    // The loop must not go on after a failure: npos + 1 wraps to 0, and the next search would
    // start again at the top.
    ASSERT_NE(p, std::string::npos) << log;
    // Moves one character, past the leading newline only. The newline that ends this line is also
    // the one that starts the next, so going past the whole find would miss a line directly below.
    at = p + 1;
  }
}

// The content of the parameter file and two results: whether a line of run options was seen, and
// whether the option in it took effect.
struct RunopLineCase {
  const char* parfile;
  bool runopar, bluponly;
};

// The keyword is known by its first five characters, so "RUNOP" is enough and "RUN" is too short.
// Comment lines do not count as data, but once another data line has been read, a later RUNOPTIONS
// is not taken.
const RunopLineCase kRunopLineCases[] = {
    {"# comment\nTITLE x\nRUNOPTIONS --blup\n", false, false},  // not the first data line
    {"RUNOP\n", true, false},                                      // the keyword alone
    {"RUN\n", false, false},                                        // shorter than 5 characters
};

using RunOptionLine = CaseTest<RunOptionsTest, RunopLineCase>;

TEST_P(RunOptionLine, OnlyAsFirstDataLine) {
  // The command line is empty, so the file has to carry the default name to be read.
  write_file("tavrin.par", GetParam().parfile);
  collect({});
  EXPECT_EQ(options.runopar, GetParam().runopar);
  EXPECT_EQ(options.bluponly, GetParam().bluponly);
}

INSTANTIATE_TEST_SUITE_P(RunOptions, RunOptionLine, ::testing::ValuesIn(kRunopLineCases),
                         named_by([](const RunopLineCase& c) { return std::string(c.parfile); }));

// 150 options must give 150 echoed lines under a single heading, so an echo held in a buffer of
// fixed length, or one that starts again when full, would fail.
TEST_F(RunOptionsTest, LongEchoIsWrittenWhole) {
  std::string lines;
  for (int k = 0; k < 150; ++k) lines += "--batch\n";
  write_file("RunOptions", lines);
  collect({});
  EXPECT_EQ(count(log_text(), "Read from \"RunOptions\" :"), 150);
  EXPECT_EQ(count(log_text(), "Run options specified"), 1);
}

struct StopCase {
  std::vector<std::string> args;
  const char* msg;
  // The two pointers default to null so that the many rows with just a command line and a message
  // stay short.
  const char* file = nullptr;  // a file there before the run
  const char* also = nullptr;  // a further line of the message
};

// Groups of refusals with different causes: numbers that cannot be read, options that are
// withdrawn or out of range, limits of iterates below 1, letters that select nothing, and options
// that exclude each other. In the last group the message names the solving option first whatever
// the order on the command line: "--emalg500 --blup" is reported as "--blup" and "--emalg500".
const StopCase kStopCases[] = {
    {{"--aireml3x"}, "input conversion error"},
    {{"--simplex500,abc"}, "input conversion error"},
    {{"--emalg1.5"}, "input conversion error"},
    {{"--invrev", "m"}, "Option \"REV\" no longer available - superceeded!"},
    {{"--pownew"}, "Option --pownew is not available: --powell runs Powell's search"},
    {{"--solvitgs"}, "Option --solvitgs for Gauss-Seidel iteration disabled"},
    {{"--s3step"}, "Option --s3step for single step BLUP disabled for now"},
    {{"--s5step"}, "Option --s3step for single step BLUP disabled for now"},
    {{"--sweet"}, "no sweet no."},
    {{"--sweet0"}, "no sweet no."},
    {{"--choozhz-5"}, "Option CHOOZHZ: out of Integer*4 range"},
    {{"--invlap"}, "no file with the matrix to be inverted named"},
    {{"--impute"}, "impute only specified but \"M1A11M1imputed.BIN\" already exists", "M1A11M1imputed.BIN",
     "will not overwrite: delete or rename"},
    // a limit of iterates below 1: no search at all, the starting values as estimates
    {{"--emalg-5"}, " Run option \"--emalg-5\" (command line): -5 is no limit of iterates; give at least 1\n",
     nullptr, " ... as in --emalg500, or leave the number out for the default limit\n"},
    {{"--pxem-2,1e-6"}, " Run option \"--pxem-2,1e-6\" (command line): -2 is no limit of iterates", nullptr,
     "as in --pxem500,"},
    {{"--aireml-9"}, " Run option \"--aireml-9\" (command line): -9 is no limit of iterates", nullptr,
     "as in --aireml100,"},
    {{"--aireml0,1e-4"}, "(command line): 0 is no limit of iterates"},
    {{"--emai3,-1"}, " Run option \"--emai3,-1\" (command line): -1 is no limit of iterates", nullptr,
     "as in --emai5,100,"},
    {{"--pxai0"}, "(command line): 0 is no limit of iterates", nullptr, "as in --pxai5,100,"},
    {{"--simplex-1"}, "(command line): -1 is no limit of iterates"},
    {{"--powell-3,0.2"}, "(command line): -3 is no limit of iterates"},
    {{"--cycle0"}, "(command line): 0 is no limit of iterates"},
    // letters after the key that select nothing: the default would run instead
    {{"--s1stepz"}, " Run option \"--s1stepz\" (command line): \"z\" after \"--s1step\" selects nothing\n", nullptr,
     " ... the nearest known forms: \"--s1step\" \"--s1stepa\" \"--s1stepb\"\n"},
    {{"--s1stepf"}, "\"f\" after \"--s1step\" selects nothing", nullptr,
     " ... --s1step takes a letter a to e (its preconditioner) and then a number n"},
    {{"--S1STEPZ5"}, " Run option \"--S1STEPZ5\" (command line): \"Z5\" after \"--S1STEP\" selects nothing", nullptr,
     "the nearest known forms: \"--s1step\""},
    {{"--s2stepb"}, "\"b\" after \"--s2step\" selects nothing", nullptr,
     " ... --s2step takes a number n (the convergence criterion 10^-n), as in --s2step8\n"},
    {{"--s2stepa6"}, "\"a6\" after \"--s2step\" selects nothing"},
    {{"--solvitb"}, " Run option \"--solvitb\" (command line): \"b\" after \"--solvit\" selects nothing\n", nullptr,
     " ... the nearest known forms: \"--solvit\" \"--solvita\"\n"},
    {{"--solvitx"}, "\"x\" after \"--solvit\" selects nothing"},
    {{"--solvitas"}, "\"s\" after \"--solvita\" selects nothing"},
    // a run that only solves beside an option of the estimation: one would be dropped
    {{"--blup", "--emalg"}, " Run options \"--blup\" (command line) and \"--emalg\" (command line) exclude each other\n",
     nullptr, " ... give one of them\n"},
    {{"--emalg500", "--blup"}, " Run options \"--blup\" (command line) and \"--emalg500\" (command line) exclude each other"},
    {{"--blup", "--like1"}, " Run options \"--blup\" (command line) and \"--like1\" (command line) exclude each other"},
    {{"--blup", "--powell"}, " Run options \"--blup\" (command line) and \"--powell\" (command line) exclude each other"},
    {{"--solvit", "--emalg"}, " Run options \"--solvit\" (command line) and \"--emalg\" (command line) exclude each other"},
    {{"--s1step", "--pxem"}, " Run options \"--s1step\" (command line) and \"--pxem\" (command line) exclude each other"},
};

using RefusedOption = CaseTest<RunOptionsTest, StopCase>;

// The file of the case has to be there before the run, because "--impute" is refused on account of
// the file that exists.
TEST_P(RefusedOption, Stops) {
  if (GetParam().file) write_file(GetParam().file, "x");
  EXPECT_STOP(collect(GetParam().args), GetParam().msg);
  // The further line is looked for on the screen, apart from the message of the stop itself.
  if (GetParam().also) {
    EXPECT_NE(screen_text().find(GetParam().also), std::string::npos) << screen_text();
  }
}

INSTANTIATE_TEST_SUITE_P(RunOptions, RefusedOption, ::testing::ValuesIn(kStopCases),
                         named_by([](const StopCase& c) { return joined(c.args); }));

// The same refusals from "RunOptions" and the RUNOPTIONS line of the
// parameter file name the file and its line; options of two sources that
// exclude each other are named with theirs.
struct SourcedStop {
  // The rows fill either this file or the parameter file, never both; the name of the case depends
  // on that.
  const char* runoptions;  // the file "RunOptions", or none
  const char* parfile;     // "job.par", or none
  std::vector<std::string> args;
  std::string msg;
};

const SourcedStop kSourcedStops[] = {
    {"-v\n--emalg-5\n", nullptr, {},
     " Run option \"--emalg-5\" (\"RunOptions\", line 2): -5 is no limit of iterates; give at least 1\n"},
    {nullptr, "# note\nRUNOPTIONS --batch --aireml-9\nTITLE x\n", {"job"},
     " Run option \"--aireml-9\" (parameter file \"job.par\", line 2): -9 is no limit of iterates"},
    {"--s1stepz\n", nullptr, {}, " Run option \"--s1stepz\" (\"RunOptions\", line 1): \"z\" after \"--s1step\" selects nothing"},
    {"--emalg\n", nullptr, {"--blup"},
     " Run options \"--blup\" (command line) and \"--emalg\" (\"RunOptions\", line 1) exclude each other\n"},
    {nullptr, "RUNOPTIONS --solvit\n", {"--pxem", "job"},
     " Run options \"--solvit\" (parameter file \"job.par\", line 1) and \"--pxem\" (command line) exclude each other"},
};

using SourcedRefusal = CaseTest<RunOptionsTest, SourcedStop>;

// Repeats refusals already known from the command line with the words coming from a file.
TEST_P(SourcedRefusal, NamesTheFileAndLine) {
  if (GetParam().runoptions) write_file("RunOptions", GetParam().runoptions);
  if (GetParam().parfile) write_file("job.par", GetParam().parfile);
  EXPECT_STOP(collect(GetParam().args), GetParam().msg);
  // Drops the leading blank and the closing newline. The index of the last character that is no
  // newline serves as the length, which fits because the part starts at 1: for " ab" with a
  // newline the index is 2, and two characters from 1 are "ab".
  const std::string first = GetParam().msg.substr(1, GetParam().msg.find_last_not_of('\n'));
  EXPECT_NE(log_text().find(first), std::string::npos) << log_text();
}

INSTANTIATE_TEST_SUITE_P(RunOptions, SourcedRefusal, ::testing::ValuesIn(kSourcedStops),
                         named_by([](const SourcedStop& c) {
                           // A string built from a null pointer is undefined, so a new row needs
                           // at least one of the two files. The arguments alone would not do as a
                           // name, since several rows have none.
                           return std::string(c.runoptions ? c.runoptions : c.parfile) + joined(c.args);
                         }));

// The forms next to the refused ones still read: a letter and a number
// after the key, a number alone, the least limit of iterates.
TEST_F(RunOptionsTest, KnownFormsBesideTheRefusedOnesAreTaken) {
  // Several command lines are read in one test, so each call of collect() must start from the
  // defaults and not from what the call before has set.
  collect({"--s1stepe12"});
  // e is the last letter the key takes, and the number behind it may have two digits: 12 gives
  // 1e-12.
  EXPECT_EQ(singlestep.how_precond, "diagggrps");
  EXPECT_DOUBLE_EQ(solveits.c_conver, 1e-12);
  collect({"--solvita9"});
  EXPECT_EQ(singlestep.how_precond, "diagonals");
  EXPECT_DOUBLE_EQ(solveits.c_conver, 1e-9);
  collect({"--emalg1"});
  EXPECT_EQ(maximise.pxem_its, 1);
  // One is the least limit allowed, for both numbers; 0 and -1 are refused in kStopCases.
  collect({"--emai1,1"});
  EXPECT_EQ(maximise.pxem_its, 1);
  EXPECT_EQ(maximise.aireml_its, 1);
  collect({"--aireml,1e-6"});  // the criterion alone: the automatic limit
  // The call before left 1 here, so the 0 also shows that the limit was not carried over.
  EXPECT_EQ(maximise.aireml_its, 0);
  EXPECT_DOUBLE_EQ(maximise.aiconv_like, 1e-6);
  collect({"--blup", "--nosolut", "--nocent"});  // options of the solve beside a solve-only run
  EXPECT_TRUE(options.bluponly);
}

struct InfoCase {
  std::string arg;
  // 0 for a listing that was shown, 1 for a word that was refused.
  int status;  // of the normal end; -1: the run goes on
  std::vector<std::string> shown;
};

// In upper case the help option is taken as the whole word only, so "--HELPME" is refused like any
// unknown word and not read as "--HELP" with letters behind it.
const InfoCase kInfoCases[] = {
    {"--version", 0,
     {" ***** This copy of TAVRIN is version            3/11/2023 *****", "***** Compiled with GNU C++ "}},
    {"--HELP", 0, {"*******************  Run time options recognised by TAVRIN  *******************"}},
    {"--HELPME", 1, {" Run option \"--HELPME\" (command line, argument 1) is not recognised"}},  // upper case only as the whole word
    {"--lemon", 0, {"LEMON DELICIOUS"}},
};

using InformationOption = CaseTest<RunOptionsTest, InfoCase>;

TEST_P(InformationOption, EndsNormally) {
  EXPECT_EQ(collect_to_end({GetParam().arg}), GetParam().status);
  for (const auto& t : GetParam().shown) EXPECT_NE(screen_text().find(t), std::string::npos) << t << "\n" << screen_text();
}

INSTANTIATE_TEST_SUITE_P(RunOptions, InformationOption, ::testing::ValuesIn(kInfoCases),
                         named_by([](const InfoCase& c) { return c.arg; }));

// The listing: a usage line with the parameter file's place and default
// name, then one row per option with the numbers it takes and a
// description from column 20, and none of the lines of a run's end.
TEST_F(RunOptionsTest, HelpListingLayout) {
  // Everything below reads the listing, so there is no use in going on without it.
  ASSERT_EQ(collect_to_end({"--help"}), 0);
  std::vector<std::string> lines;
  {
    std::istringstream s(screen_text());
    for (std::string l; std::getline(s, l);) lines.push_back(l);
  }
  // Guards the fixed indices that follow.
  ASSERT_GE(lines.size(), 80u);
  EXPECT_EQ(lines[0], " ");
  EXPECT_EQ(lines[2], " ");
  EXPECT_EQ(lines[3], " Usage: tavrin [run options] [parameter file]");
  EXPECT_NE(screen_text().find("the file is \"tavrin.par\""), std::string::npos);
  // The usage text may be of any length; a line with a single blank ends it.
  size_t k = 4;
  while (k < lines.size() && lines[k] != " ") ++k;  // the rest of the usage
  int rows = 0;
  // The first step passes the blank line. The rows run up to the line of stars, and the bound
  // keeps the loop inside the listing if that line is missing.
  for (++k; k < lines.size() && lines[k][0] != '*'; ++k, ++rows) {
    const std::string& l = lines[k];
    SCOPED_TRACE(l);
    EXPECT_EQ(l[0], ' ');
    EXPECT_EQ(l[2], '-');  // the dash of every option in column 3
    // every option has its description, from column 20
    ASSERT_GT(l.size(), 20u);
    // Column 20 is index 19, so index 18 must be blank: an option form that fills the column
    // before its description fails here.
    EXPECT_EQ(l[18], ' ');
    EXPECT_NE(l[19], ' ');
  }
  // The same number is expected from the options table in EveryTableEntryIsRecognisedAndListed; a
  // new listed option changes both.
  EXPECT_EQ(rows, 74);
  // Had the line of stars been missing, k would now be past the end.
  ASSERT_LT(k, lines.size());
  EXPECT_EQ(lines[k], std::string(72, '*'));
  for (const char* row : {" --batch           Switch off programmed \"pause\"s \n",
                          "  -v[2]            Verbose screen output (-v2: more)\n",
                          " --threadsN        Max. no. of threads to be used (N)\n",
                          " --airemlN,X       Use AI-REML algorithm (N: most iterates, X: convergence criterion)\n",
                          " --simulN          Simulate data (N: replicates, 1 to 999)\n",
                          " --invert FILE     Full-stored matrix inversion; pivot on largest diag.\n"})
    EXPECT_NE(screen_text().find(row), std::string::npos) << row;
  // The listing goes to the screen only, and it ends without a run's end lines.
  EXPECT_EQ(log_text().find("Produce this list"), std::string::npos);
  EXPECT_EQ(log_text().find("Total time used (secs): CPU ="), std::string::npos);
  EXPECT_EQ(screen_text().find("Total time used (secs): CPU ="), std::string::npos);
  EXPECT_EQ(screen_text().find("\"TAVRIN\" has finished !"), std::string::npos);
}

// Every entry of the options table selects itself, in lower and in upper
// case (no entry before it takes its word), and the listed ones have their
// line in the "--help" listing.
TEST_F(RunOptionsTest, EveryTableEntryIsRecognisedAndListed) {
  // The listing is taken first and kept in a string, to be compared with the table row by row.
  ASSERT_EQ(collect_to_end({"--help"}), 0);
  const std::string listing = screen_text();
  int listed = 0;
  for (const run_option& e : run_option_table()) {
    const std::string word = e.word;
    SCOPED_TRACE(word);
    std::string up = word;
    // toupper is defined for values of unsigned char and EOF, hence the cast of a char that may be
    // negative.
    for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& w : {word, up}) {
      const run_option* got = find_run_option(w);
      ASSERT_NE(got, nullptr) << w;
      // Compares the action and not the entry, because an earlier entry with a shorter key may
      // take the word as long as it does the same.
      EXPECT_EQ(got->set, e.set) << w << " taken by " << got->word;
    }
    // An entry without a help text is recognised but kept out of the listing, so the checks below
    // do not apply to it.
    if (!e.help) continue;
    ++listed;
    EXPECT_NE(*e.help, '\0');  // a description for every listed option
    // A word with one dash gets two blanks and a word with two dashes gets one, which puts a dash
    // in column 3 for both. The form, where there is one, shows the numbers an option takes, as in
    // "--threadsN".
    const std::string opt = (word[1] == '-' ? " " : "  ") + (e.form ? e.form : word);
    // Padding to 19 characters makes the description start in column 20, the layout that
    // HelpListingLayout checks from the other side.
    const std::string row = padto(opt, 19) + e.help;
    EXPECT_NE(listing.find("\n" + row + "\n"), std::string::npos) << row;
    // the listed form begins with the word
    EXPECT_EQ(opt.substr(opt.find('-'), word.size()), word);
  }
  EXPECT_EQ(listed, 74);
  EXPECT_EQ(find_run_option("--nonsense"), nullptr);
  // a key that is the start of another shares its action: the order decides nothing
  for (const run_option& e : run_option_table())
    for (const run_option& f : run_option_table())
      if (&e != &f && f.key().starts_with(e.key())) {
        EXPECT_EQ(e.set, f.set) << e.word << " / " << f.word;
      }
}

TEST_F(RunOptionsTest, LimitsListingLayout) {
  ASSERT_EQ(collect_to_end({"--limit"}), 0);
  const std::string s = screen_text();
  // Builds the expected line of one limit: the label padded to 52 characters, "=", the value
  // right-adjusted in 20 and, if there is one, the name after four blanks.
  auto row = [](const std::string& label, const std::string& value, const std::string& name) {
    // The width is an unsigned difference, so a value longer than 20 characters would wrap to a
    // huge count of blanks; the longest here has 9.
    std::string r = " " + padto(label, 52) + "=" + std::string(20 - value.size(), ' ') + value;
    return name.empty() ? r : r + "    " + name;
  };
  EXPECT_NE(s.find(" *********  Hard-coded program limits for \"TAVRIN\"     ***********\n"),
            std::string::npos);
  EXPECT_NE(s.find("\n" + row("Maximum number of traits", "42", "MAXTRAIT") + "\n"), std::string::npos);
  EXPECT_NE(s.find("\n" + row("Maximum number of equations for iterative solution", "224999975", "") + "\n"),
            std::string::npos);
  EXPECT_NE(s.find("\n" + row("Maximum number of animals for iterative solution", "37499975", "") + "\n"),
            std::string::npos);
  EXPECT_NE(s.find("\n" + row("Maximum number of combinations of records/animal", "1499", "MAXCOMBI") + "\n"),
            std::string::npos);
  const std::string closing = " " + std::string(23, '*') + " TAVRIN version 03-11-2023 " + std::string(16, '*');
  // Checks the expected line itself: 1 + 23 + 27 + 16 characters.
  EXPECT_EQ(closing.size(), 67u);
  EXPECT_NE(s.find("\n" + closing + "\n"), std::string::npos);
  // Like the help, this listing goes to the screen and not to the log.
  EXPECT_EQ(log_text().find("Hard-coded"), std::string::npos);
}

TEST_F(RunOptionsTest, ThreadCountIsFixedAndReported) {
  // The number of threads is a setting of the runtime that outlives the test, so it is kept here
  // and put back at the end.
  const int before = omp_get_max_threads();
  // The date is part of the notice looked for below, so the test sets it itself.
  version_stamp.date = "03-11-2023";
  // set_threads takes the request from this variable and returns the count it has fixed in the
  // same place.
  int32_t n = 1;
  set_threads(n);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(omp_get_max_threads(), 1);
  EXPECT_EQ(hhinverse.how_solve_d1, "pardiso");
  EXPECT_NE(screen_text().find(" TAVRIN 03-11-2023 Maximum no. of threads to be used set to           1\n\n"),
            std::string::npos);
  EXPECT_NE(log_text().find("Maximum no. of threads to be used set to           1"), std::string::npos);
  // the automatic count and the cap come from what the run may use as it
  // started, not from the count set by an earlier call
  const int allowed = threads_allowed();
  n = -1;
  set_threads(n);
  // Half of what is allowed, rounded up: 7 gives 4 and 6 gives 3. The call before has set the
  // runtime to 1, so a count taken from the runtime now would give 1.
  EXPECT_EQ(n, (allowed + 1) / 2);
  hhinverse.how_solve_d1 = "XXXXXXX";
  n = 100000;
  set_threads(n);
  // A request far above the limit comes back as the limit, not as an error.
  EXPECT_EQ(n, allowed);
  omp_set_num_threads(before);
}

// The runtime's maximum (from OMP_NUM_THREADS) and the CPUs of the affinity
// mask bound the count; the request and the automatic half are taken within
// them. set_threads takes the runtime's maximum of the start.
TEST_F(RunOptionsTest, ThreadCountWithinTheRuntimeMaximumAndTheAffinityMask) {
  // This test changes two settings that outlast it, the thread count and the affinity mask; both
  // are kept first.
  const int before = omp_get_max_threads();
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  const int ncpu = CPU_COUNT(&all);
  struct Case {
    // cpus is the number of CPUs left in the mask; 0 stands for the mask as it was found.
    int runtime, cpus, request, expected;
  } cases[] = {
      {3, 0, -1, 2},  // runtime 3 (OMP_NUM_THREADS=3), every CPU: half rounded up
      {3, 0, 6, 3},   // a request above the runtime's maximum is capped
      {1, 0, -1, 1},
      {64, 1, -1, 1},  // one CPU in the mask: one thread whatever the runtime offers
      {64, 1, 6, 1},
      {64, 2, 6, 2},
      {64, 6, 6, 6},  // "--threads6" with six CPUs allowed
      {64, 6, -1, 3},
  };
  for (const Case& c : cases) {
    // Passes over what this machine cannot show: a case that wants more CPUs than there are, or a
    // runtime maximum that the full mask would cut. With 4 CPUs the cases with 6 are left out;
    // with 2 also those with a runtime of 3 and the full mask.
    if (c.cpus > ncpu || (c.cpus == 0 && c.runtime > ncpu)) continue;
    SCOPED_TRACE(std::to_string(c.runtime) + " runtime, " + std::to_string(c.cpus) + " CPUs, request " +
                 std::to_string(c.request));
    // Taken from the mask kept at the start and not from the one in force, which an earlier case
    // may have cut to a single CPU.
    const cpu_set_t mask = first_cpus(all, c.cpus);
    ASSERT_EQ(sched_setaffinity(0, sizeof mask, &mask), 0);
    // The runtime's maximum is passed in, so the rule can be tried with values that differ from
    // the one this process started with.
    const int32_t m = threads_allowed(c.runtime);
    EXPECT_EQ(thread_count(c.request, m), c.expected);
    // set_threads goes by the maximum of the start and cannot be given another one. It is tried
    // only where that leads to the same limit as the case.
    if (threads_allowed() != m) continue;
    // The notice of an earlier case would otherwise satisfy the search below.
    clear_screen();
    int32_t n = c.request;
    set_threads(n);
    EXPECT_EQ(n, c.expected);
    EXPECT_EQ(omp_get_max_threads(), c.expected);
    EXPECT_NE(screen_text().find("Maximum no. of threads to be used set to" + fmt_i(c.expected, 12) + "\n"),
              std::string::npos);
  }
  // The full mask goes back before the thread count, so the tests that follow have the CPUs they
  // started with.
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  omp_set_num_threads(before);
}

// The notice belongs to runs on sparse equations; with dense ones nothing is written.
TEST_F(RunOptionsTest, SupernodalNotice) {
  tavrin_super();
  EXPECT_NE(screen_text().find(" TAVRIN now uses \"supernodal\" sparse matrix calculations\n"),
            std::string::npos);
  EXPECT_NE(screen_text().find(" -> Use run option \"--old\" to invoke previous strategy"), std::string::npos);
  EXPECT_NE(log_text().find("if you encounter \"rank problems\" with LAPACK routines"), std::string::npos);
  // Without this the text of the first call would still be there, and the empty screen expected
  // below could not be checked.
  clear_screen();
  options.dense_mme = true;
  tavrin_super();
  EXPECT_EQ(screen_text(), "");
}

// What a penalised run is given, and the search type that tweak_options() must make of it.
struct PenaltyCase {
  std::vector<std::string> args;
  const char* penalty;
  bool no_canon;
  int search_type;
};

// With the penalty "CANEIG" the default search becomes 8, the simplex 10 instead of 2, and
// Powell's 9 instead of 3. With "PACPAC" the simplex keeps its ordinary type 2. "KORREL" with
// AI-REML also gives 8.
const PenaltyCase kPenaltyCases[] = {
    {{}, "CANEIG", false, 8},
    {{"--simplex"}, "CANEIG", false, 10},
    {{"--powell"}, "CANEIG", false, 9},
    {{"--simplex"}, "PACPAC", false, 2},
    {{}, "CANEIG", true, 9},  // no canonical form: repeated Powell searches
    {{"--aireml"}, "KORREL", false, 8},
};

using PenalisedRun = CaseTest<RunOptionsTest, PenaltyCase>;

TEST_P(PenalisedRun, SearchAdjusted) {
  collect(GetParam().args);
  // Set by hand between the two calls, since tweak_options() works on the search chosen by the
  // options together with the penalty.
  options.penalize = true;
  penalties.penchoice = GetParam().penalty;
  penalties.no_canon = GetParam().no_canon;
  tweak_options();
  EXPECT_EQ(maximise.search_type, GetParam().search_type);
  // Whatever the search, a penalised run has no EM steps, although the default search starts with
  // them.
  EXPECT_FALSE(options.emalgorithm);
  EXPECT_FALSE(options.pxem);
}

INSTANTIATE_TEST_SUITE_P(RunOptions, PenalisedRun, ::testing::ValuesIn(kPenaltyCases),
                         named_by([](const PenaltyCase& c) {
                           // The arguments do not tell the rows apart: the empty line and
                           // "--simplex" both occur twice, so the penalty and the switch go into
                           // the name.
                           return joined(c.args) + "_" + c.penalty + (c.no_canon ? "_nocanon" : "");
                         }));

// Algorithms adjusted to the model read, when no option chose one.
TEST_F(RunOptionsTest, ReducedRankModelStartsWithPxemThenAireml) {
  // Read without options first, because the adjustment applies where no algorithm was chosen.
  collect({});
  options.principal = true;
  covariance_model(1, 4, 1);
  matrix_order(1, 4, 2);
  tweak_options();
  EXPECT_TRUE(options.pxai);
  // The default of 3 EM iterates gives way to 4, followed by up to 100 of AI-REML.
  EXPECT_EQ(maximise.pxem_its, 4);
  EXPECT_EQ(maximise.aireml_its, 100);
  EXPECT_EQ(maximise.ncycle, 1);
  EXPECT_TRUE(options.superai);     // a matrix at reduced rank
  EXPECT_TRUE(options.reconstruct);  // unchanged
}

TEST_F(RunOptionsTest, CorrelatedRandomEffectsUseAiremlAlone) {
  collect({});
  options.sigam = true;
  tweak_options();
  // Of the default search, EM followed by AI-REML, the EM part is dropped and type 6 becomes 1.
  EXPECT_EQ(maximise.search_type, 1);
  EXPECT_TRUE(options.aireml);
  EXPECT_FALSE(options.emalgorithm);
  // Stays on because no option named an algorithm; the next test has one and expects the opposite.
  EXPECT_TRUE(options.allow_tweak);
  EXPECT_FALSE(options.reconstruct);
}

// Here the choice of EM is kept as far as possible: the parameter expansion is dropped with a
// message, and the search stays EM, type 5, rather than turning into AI-REML as it does without an
// option.
TEST_F(RunOptionsTest, CorrelatedRandomEffectsTurnPxemIntoPlainEm) {
  collect({"--pxem"});
  options.sigam = true;
  tweak_options();
  EXPECT_FALSE(options.pxem);
  EXPECT_EQ(maximise.search_type, 5);
  EXPECT_NE(screen_text().find("PX-EM algorithm not implemented for correlated random effects"),
            std::string::npos);
  EXPECT_FALSE(options.allow_tweak);  // an algorithm was chosen
}

TEST_F(RunOptionsTest, MeansWithPxemWarnOncePerTrait) {
  collect({"--pxem", "--norecon"});
  // Two traits, so that a warning given once for the run can be told from one given per trait. The
  // array of means needs an element for each of them.
  numbers.nq = 2;
  model.mean.alloc(2);
  model.mean.fill(1);
  tweak_options();
  EXPECT_EQ(count(screen_text(), "Means option with (PX)-EM/PC option is NOT reliable"), 2);
  EXPECT_EQ(count(screen_text(), "*** TAVRIN is work in progress !"), 2);
  // collect() has set batchrun, so the warnings must pass without stopping for a key.
  EXPECT_EQ(screen_text().find("Programmed \"pause\""), std::string::npos);  // batch run
  // Set by "--norecon"; the adjustment must not switch it on again.
  EXPECT_FALSE(options.reconstruct);
}

}  // namespace
}  // namespace tvn::test
