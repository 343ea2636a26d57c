// The checks before the likelihood storage: raw variances of the traits,
// starting variances against them; the changes of the maximisation strategy.
#include <fstream>
#include <string>

#include "common/geninverse.h"
#include "common/geneticgroups.h"
#include "common/levels.h"
#include "common/maximise.h"
#include "common/means.h"
#include "common/orders.h"
#include "common/penalties.h"
#include "common/weightedanal.h"
#include "common/zrematrx.h"
#include "covariance/param_fixture.h"
#include "likelihood/likelihood.h"
#include "support/cases.h"

namespace tvn::test {
namespace {

// Fixture for checkraw(): traits() builds a small model whose starting matrices are identities,
// and each test then overwrites model.cov to provoke a complaint or to rule one out. Outcomes are
// read in two ways, from the text on the screen through shown() and from whether the run was
// stopped through stops().
class CheckTest : public ParamFixture {
 protected:
  // nq traits with standard deviations sd, records per trait; the residual
  // and one random effect of nq traits, one of a single trait.
  void traits(const std::vector<double>& sd, const std::vector<int32_t>& nrec) {
    const int32_t nq = static_cast<int32_t>(sd.size());
    // Upper triangle stored row by row with ones on the diagonal: for two traits 1, 0, 1, so the
    // variances sit at positions 1 and 3 and the covariance at 2.
    std::vector<double> full;
    for (int32_t i = 1; i <= nq; ++i)
      for (int32_t j = i; j <= nq; ++j) full.push_back(i == j ? 1.0 : 0.0);
    setup(nq, {full, full, {1.0}}, {nq, nq, 1});
    means.tr_var.alloc(nq);
    means.nrec.alloc(nq);
    model.trait.alloc(nq);
    for (int32_t i = 1; i <= nq; ++i) {
      // Despite its name, tr_var takes the standard deviation here: traits({2.0}, ...) stands for
      // a raw variance of 4, and the starting values in the tests are chosen against that square.
      means.tr_var(i) = sd[i - 1];
      means.nrec(i) = nrec[i - 1];
      model.trait(i) = "trait" + std::to_string(i);
    }
    model.krandom(0) = "residual";
    model.krandom(1) = "animal";
    model.krandom(2) = "pen";
  }
  // Searches all the text gathered on the screen, so a message left by an earlier case would count
  // as well; the loops therefore restart or clear the screen before each case.
  bool shown(const std::string& s) const { return screen_text().find(s) != std::string::npos; }
  // runs f; true when it stopped the run
  template <class F>
  static bool stops(F f) {
    // Only tavrin_exit counts as a stop; another exception passes through and fails the test
    // instead of being taken for the expected refusal.
    try {
      f();
    } catch (const tavrin_exit&) {
      return true;
    }
    return false;
  }
};

TEST_F(CheckTest, RawVariancesNearZeroOrItsInverse) {
  struct Case {
    const char* what;
    double sd;
    int32_t nrec;
    bool stop;
    const char* msg;
  };
  // The squares decide: 3.2e-4 gives about 1.02e-7 and passes, while 3.0e-5 gives 9e-10 and stops.
  // The suggested factors bring the standard deviation back to an ordinary size: 3.0e-5 times
  // 100000 is 3, and 4000 divided by 10000 is 0.4.
  const std::vector<Case> cases = {
      {"no records, no variance", 0.0, 0, false, ""},
      {"records without variance", 0.0, 10, true, "\"Raw\" variance is close to operational zero!"},
      {"just above 10 zero", 3.2e-4, 10, false, ""},
      {"too large", 4000.0, 10, true, "\n  -> suggest: divide the records of trait 1 by 10000 to avoid problems\n"},
      {"too small", 3.0e-5, 10, true, "\n  -> suggest: multiply the records of trait 1 by 100000 to avoid problems\n"},
      {"ordinary", 2.0, 10, false, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    traits({c.sd}, {c.nrec});
    model.cov(1, 0) = model.cov(1, 1) = model.cov(1, 2) = c.sd * c.sd;  // no complaint about starts
    EXPECT_EQ(stops([] { checkraw(); }), c.stop);
    if (*c.msg) { EXPECT_TRUE(shown(c.msg)) << screen_text(); }
    EXPECT_FALSE(shown("e.g.")) << screen_text();  // the suggestion is one line
    // A case that passes must be silent, so a stray warning fails it too.
    if (!c.stop) { EXPECT_EQ(screen_text(), ""); }
  }
}

// The starting variance s of the residual against the raw variance 4.
TEST_F(CheckTest, StartingVariancesAgainstTheRawVariance) {
  struct Case {
    const char* what;
    double s;
    // Option changes of the case, or nullptr for none; they are applied after restart() and
    // traits(), so the setup cannot undo them.
    std::function<void()> opts;
    bool stop;
    std::vector<std::string> shown, absent;
  };
  const std::string exceeds = "Starting value for variance component exceeds raw variance";
  const std::string caution = "Proceed with caution if you really mean this";
  const std::string low = "Starting value for variance component less than 2% of raw variance";
  // Ratios to the raw variance of 4: 6 is 1.5 times and only warned about, 20 is 5 times and
  // refused, 0.08 is exactly 2 per cent and still accepted, 0.05 is 1.25 per cent and warned
  // about. A single evaluation prints the refusal but carries on.
  const std::vector<Case> cases = {
      {"equal", 4.0, nullptr, false, {}, {"Starting"}},
      {"exactly 2 per cent", 0.08, nullptr, false, {}, {"Starting"}},
      {"between 1 and 5 times", 6.0, nullptr, false, {exceeds, caution, "   starting value"}, {"refuse"}},
      {"5 times", 20.0, nullptr, true, {exceeds, "I cowardly refuse!"}, {}},
      {"5 times, single evaluation", 20.0, [] { options.loglikeonly = true; }, false, {"I cowardly refuse!"}, {}},
      {"negative", -1.0, nullptr, true, {"AAAARGH - Starting value for variance is negative!"}, {}},
      {"below 2 per cent", 0.05, nullptr, false, {low, caution}, {}},
      {"below 2 per cent, continuation run", 0.05, [] { options.continew = true; }, false, {low}, {caution}},
      {"above, pause outside a batch run", 6.0, [] { options.batchrun = false; }, false,
       {"*** Programmed \"pause\" *** (ENTER to continue)"}, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    traits({2.0}, {10});
    model.cov(1, 0) = c.s;
    // The other two matrices start at the raw variance itself, so a complaint can come only from
    // the residual.
    model.cov(1, 1) = model.cov(1, 2) = 4.0;
    if (c.opts) c.opts();
    // The pause outside a batch run waits for ENTER, so standard input is replaced by a single
    // newline. As stops() turns a tavrin_exit into a return value, the old buffer is put back in
    // the stopping cases too.
    std::istringstream enter("\n");
    auto* old = std::cin.rdbuf(enter.rdbuf());
    EXPECT_EQ(stops([] { checkraw(); }), c.stop);
    std::cin.rdbuf(old);
    for (const auto& s : c.shown) EXPECT_TRUE(shown(s)) << s << "\n" << screen_text();
    for (const auto& s : c.absent) EXPECT_FALSE(shown(s)) << s;
  }
}

// Only variances of matrices with one row per trait are compared; a "G1"
// matrix only by its first; none in random regression.
TEST_F(CheckTest, WhichMatricesAreCompared) {
  struct Case {
    const char* what;
    std::function<void()> set;
    bool complaint;
  };
  // Each case raises one variance to 100, which is 25 times the raw variance of 4 and would stop
  // the run if it were compared.
  const std::vector<Case> cases = {
      {"single-trait matrix of a two-trait model", [] { model.cov(1, 2) = 100.0; }, false},
      {"second variance of a G1 matrix", [] {
         model.diagon1(1) = true;
         model.cov(3, 1) = 100.0;
       }, false},
      {"second variance of a full matrix", [] { model.cov(3, 1) = 100.0; }, true},
      {"second variance of a diagonal matrix", [] {
         // A diagonal matrix keeps its variances in consecutive positions, so the second one is at
         // 2, not at 3 as in the full triangle.
         model.diagonal(1) = true;
         model.cov(2, 1) = 100.0;
       }, true},
      {"random regression", [] {
         options.randreg = true;
         model.cov(3, 1) = 100.0;
       }, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    traits({2.0, 2.0}, {10, 10});
    for (int32_t k = 0; k <= 1; ++k) {
      model.cov(1, k) = 4.0;
      model.cov(2, k) = 0.0;
      model.cov(3, k) = 4.0;
    }
    model.cov(1, 2) = 4.0;
    c.set();
    EXPECT_EQ(stops([] { checkraw(); }), c.complaint);
    // The stop must be due to trait 2; the trait number on the screen shows that the raised
    // variance was the one found.
    EXPECT_EQ(shown("   trait no.                   2"), c.complaint) << screen_text();
  }
}

// Fixture for tweak_more(): one trait with its parameter vector set up, starting from search type
// 6 so that a change of strategy shows as a different number.
class TweakTest : public CheckTest {
 protected:
  void SetUp() override {
    CheckTest::SetUp();
    traits({2.0}, {10});
    covs2parvec(true);
    maximise.search_type = 6;
  }
};

TEST_F(TweakTest, StrategyChanges) {
  struct Case {
    const char* what;
    std::function<void()> set;
    int32_t search;
    const char* msg;
  };
  const std::string few = "REML analysis has few parameters to be estimated";
  // The limit for few parameters lies between 17 and 18. Cases aimed at another rule use 30, so
  // that this limit cannot be what causes the switch.
  const std::vector<Case> cases = {
      {"17 parameters", [] { estimates.nparm = 17; }, 1, "switching to AI-REML w/out preliminary EM steps"},
      {"18 parameters", [] { estimates.nparm = 18; }, 6, ""},
      {"17 parameters, penalised", [] {
         estimates.nparm = 17;
         options.penalize = true;
       }, 6, ""},
      {"single evaluation", [] {
         estimates.nparm = 17;
         options.loglikeonly = true;
       }, 0, "switching to AI-REML"},
      {"SNP run keeps its search", [] {
         // With 5 parameters the switch would be due, but a SNP run is exempt.
         estimates.nparm = 5;
         options.snipit = true;
       }, 6, ""},
      {"sire model", [] {
         estimates.nparm = 30;
         options.siremodel = true;
       }, 1, "Sire model --> switching to AI-REML"},
      {"time-selected residuals", [] {
         estimates.nparm = 30;
         options.pxai_set = true;
         residualvars.repeat_resids = "TSELECT";
       }, 1, "TSELECT option not available for (PX)EM"},
      {"large subjects", [] {
         estimates.nparm = 30;
         options.pxai_set = true;
         numbers.mobs = 40;
         numbers.mobx = 20;
       }, 1, "Large no. of obs  --> switching to AI-REML only"},
      {"weighted", [] {
         estimates.nparm = 30;
         options.pxai_set = true;
         options.weighted = true;
       }, 1, "weighted analysis  --> switching to AI-REML only"},
      {"weighted, Powell kept", [] {
         estimates.nparm = 30;
         options.weighted = true;
         options.pxai_set = true;
         // Replaces the 6 set at the top of the loop, because set() runs after the reset.
         maximise.search_type = 3;
       }, 3, ""},
      {"genetic groups", [] {
         estimates.nparm = 30;
         options.pxai_set = true;
         geneticgroups.gengroups = true;
       }, 1, "REML analysis with explicit genetic groups --> forcing AI-REML"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    maximise.search_type = 6;
    // Cases share the model made in SetUp, so what they change is reset by hand. The parameter
    // count is not reset: each case must set it. Both EM flags start true so that their clearing
    // can be seen, and batchrun avoids waiting at a pause.
    options = options_t{};
    options.batchrun = true;
    options.emalgorithm = true;
    options.pxem = true;
    residualvars.repeat_resids = "XXXXXXX";
    numbers.mobs = numbers.mobx = 1;
    geneticgroups = geneticgroups_t{};
    clear_screen();
    c.set();
    tweak_more();
    EXPECT_EQ(maximise.search_type, c.search);
    if (*c.msg) { EXPECT_TRUE(shown(c.msg)) << screen_text(); }
    // Search type 1 must come with matching flags: AI-REML on, every EM variant off.
    if (c.search == 1) {
      EXPECT_TRUE(options.aireml && options.pxai_set);
      EXPECT_FALSE(options.emalgorithm || options.pxem || options.pxai);
    }
    if (!*c.msg) { EXPECT_FALSE(shown("switching")) << screen_text(); }
  }
}

TEST_F(TweakTest, OptionsThatDoNotApplyAreSwitchedOff) {
  estimates.nparm = 30;
  options.pxai_set = true;
  options.aomres = options.bluponly = true;
  options.dense_mme = options.choosezhz = true;
  tweak_more();
  EXPECT_FALSE(options.aomres);
  // The message calls the option ignored, but the flag itself stays set.
  EXPECT_TRUE(options.choosezhz);
  EXPECT_TRUE(shown("AOM-res with --blup does not work properly -- switched off"));
  EXPECT_TRUE(shown("Option \"--choozhz\" not applicable dense mode - ignored!"));
  EXPECT_EQ(maximise.search_type, 6);
  // Second call on the same state, with bluponly taken back, for two further pairs: aomran with
  // principal, and nreconly with simulonly.
  options.bluponly = false;
  options.aomran = options.principal = true;
  options.simulonly = options.nreconly = true;
  tweak_more();
  EXPECT_FALSE(options.aomran);
  EXPECT_FALSE(options.nreconly);
}

// Reduced-rank models with a general inverse under AI-REML need its
// ".matrix" or ".chlsky" file; without, a dense enough inverse is factorised
// later, a sparse one stops the run.
TEST_F(TweakTest, GeneralInversesOfReducedRankModels) {
  struct Case {
    const char* what;
    const char* file;
    // Number of elements stored for the inverse. With 10 levels there are 10 * 11 / 2 = 55
    // possible ones, so 42 is 76.4 per cent and passes the 75 per cent limit, while 41 is 74.5 per
    // cent and stops.
    int32_t nnginv;
    bool stop;
    const char* msg;
  };
  // 10 levels: 55 possible elements
  const std::vector<Case> cases = {{"matrix file", "env.matrix", 5, false, ""},
                                   {"factor file", "env.chlsky", 5, false, ""},
                                   {"dense inverse", "", 42, false, "Will attempt to generate the *.chlsky file"},
                                   {"sparse inverse", "", 41, true, "Matrix is less than 75% dense"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Files of the case before must go first, or the cases without a file would find one; removing
    // a file that does not exist is no error.
    std::filesystem::remove("env.matrix");
    std::filesystem::remove("env.chlsky");
    if (*c.file) std::ofstream(c.file) << "1 1 1.0\n";
    clear_screen();
    estimates.nparm = 30;
    options.pxai_set = true;
    // Set again in each round, as tweak_more() may change the strategy and the options and nothing
    // here restarts the run.
    maximise.search_type = 1;
    zrematrx.ginused = options.principal = options.superai = true;
    model.kovrnd(1) = "GIN";
    // The name of the effect is the stem of the files looked for: env.matrix and env.chlsky.
    model.krandom(1) = "env";
    levels.rn_nlev.alloc(2);
    levels.rn_nlev(1) = 10;
    geninverse.nnginv.alloc(2);
    geninverse.nnginv(1) = c.nnginv;
    EXPECT_EQ(stops([] { tweak_more(); }), c.stop);
    // This notice appears in all four cases, including the one that stops, so it is printed before
    // the density decides.
    EXPECT_TRUE(shown("Change in automatic settings: Reduced rank REML with GIN relationship matrix"));
    if (*c.msg) EXPECT_TRUE(shown(c.msg)) << screen_text();
    else EXPECT_FALSE(shown("not found for")) << screen_text();
  }
}

}  // namespace
}  // namespace tvn::test
