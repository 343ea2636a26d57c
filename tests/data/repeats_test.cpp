// Repeated records: the file of counts, the proportion thresholds, the model
// check, the trait order and the duplicate times of "TSELECT".
#include <sstream>

#include "data/data.h"

#include "data_fixture.h"

namespace tvn {
namespace {

using test::DataTest;
using test::data_layout;
using test::random_effects;

// Runs chkdata_sorted() on small sorted data files and checks how it counts repeated records and
// when it warns or stops. The fixture gives one trait and one "IDE" random effect; tests change
// the layout, options or model, write the data, and only then call stops(). That call turns a
// stopped run into a bool, after which the screen text, the file of counts and the fields of
// numbers are compared. Two parameterised suites cover the proportion thresholds and the random
// effects, and a derived fixture adds a time column for "TSELECT".
class Repeats : public DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    hash_tables.mlevels = 1009;  // small lists: these data have few subjects
    parameters.maxan = 1000;
    data_layout(1, 3);
    random_effects({"IDE"});
  }
  // One trait: nrep subjects with two records, nsingle with one.
  void one_trait(int nrep, int nsingle) {
    std::ostringstream s;
    int id = 0;
    // The identity runs on through both loops, so no subject gets records from each and equal
    // subjects stay adjacent. one_trait(1, 1) writes "1 1 1", "1 1 2" and "1 2 1".
    for (int k = 0; k < nrep; ++k, ++id) s << "1 " << id + 1 << " 1\n1 " << id + 1 << " 2\n";
    for (int k = 0; k < nsingle; ++k, ++id) s << "1 " << id + 1 << " 1\n";
    data(s.str());
  }
  // Runs the check; true when it stopped the run.
  bool stops() {
    try {
      chkdata_sorted();
    } catch (const tavrin_exit& e) {
      // Only an exit with status 1 counts as a stop. Another status gives false, and an exception
      // of another type passes through and fails the test.
      return e.status == 1;
    }
    return false;
  }
  // Searches all text since the last clear_screen(), so a test that runs the check twice has to
  // clear in between, or old messages would still be found.
  bool shows(const std::string& t) const { return screen_text().find(t) != std::string::npos; }
};

TEST_F(Repeats, FileOfCounts) {
  data_layout(2, 3);
  // Two traits with repeated records would stop the run if this were not set, unless
  // options.randreg is on.
  residualvars.repeat_set = true;
  data("1 1 1\n1 1 1\n1 1 1\n2 1 1\n"
       "1 2 1\n2 2 1\n"
       "1 3 1\n"
       "1 4 1\n1 4 1\n1 4 1\n");
  EXPECT_FALSE(stops()) << screen_text();
  // Trait 1 has subjects with 3, 1, 1 and 3 records: 8 in total, and two of four subjects (50%) in
  // each class. The line "individuals in total" appears only for a trait with more than one class,
  // so trait 2 has none.
  EXPECT_EQ(file("RepeatedRecordCounts"),
            " Trait no.  1  \"y1\"       8  records\n"
            " Max. no. of records/individual   3\n"
            "      2 individuals with   1 record   50.00%\n"
            "      2 individuals with   3 records  50.00%\n"
            "      4 individuals in total \n"
            "\n"
            " Trait no.  2  \"y2\"       2  records\n"
            " Max. no. of records/individual   1\n"
            "      2 individuals with   1 record  100.00%\n"
            "\n");
  EXPECT_EQ(numbers.mxobs(1), 3);
  EXPECT_EQ(numbers.mxobs(2), 1);
  EXPECT_EQ(numbers.nq_repeats, 1);
  EXPECT_EQ(numbers.nq_single, 1);
}

TEST_F(Repeats, EveryIndividualRepeated) {
  one_trait(3, 0);
  EXPECT_FALSE(stops());
  EXPECT_EQ(file("RepeatedRecordCounts"),
            " Trait no.  1  \"y1\"       6  records\n"
            " Max. no. of records/individual   2\n"
            "      3 individuals with   2 records 100.00%\n"
            "\n");
  EXPECT_FALSE(shows("proportion"));
}

TEST_F(Repeats, NoRepeatsNoFile) {
  one_trait(0, 5);
  EXPECT_FALSE(stops());
  EXPECT_FALSE(std::filesystem::exists("RepeatedRecordCounts"));
  EXPECT_EQ(screen_text(), "");
  // The maximum per trait is still set when no file is written.
  EXPECT_EQ(numbers.mxobs(1), 1);
}

// Proportions of individuals with repeated records against the thresholds.
struct Threshold {
  // Becomes part of the test's name, so it has to be unique and made of letters, digits and
  // underscores.
  const char* name;
  int nrep, nsingle;
  bool repeatedtrue, bluponly, clones;
  bool stop;
  std::vector<std::string> shown, not_shown;
};

// Adds only the parameter interface, as Repeats already brings in the test base class;
// TestWithParam would bring in a second one.
class Thresholds : public Repeats, public ::testing::WithParamInterface<Threshold> {};

TEST_P(Thresholds, WarnOrStop) {
  const Threshold& c = GetParam();
  options.repeatedtrue = c.repeatedtrue;
  options.bluponly = c.bluponly;
  options.clones = c.clones;
  one_trait(c.nrep, c.nsingle);
  EXPECT_EQ(stops(), c.stop) << screen_text();
  for (const auto& t : c.shown) EXPECT_TRUE(shows(t)) << t << "\n" << screen_text();
  for (const auto& t : c.not_shown) EXPECT_FALSE(shows(t)) << t << "\n" << screen_text();
}

const std::string kLow = "Data file: Low proportion of repeated records - trait  1";
const std::string kTooLow = "*** Proportion is too low for valid analysis !";
const std::string kSeems = "*** Proportion seems too low for valid analysis !";
const std::string kIgnore = " -> Ignoring SPECIAL option REPEATED";

// The proportion is nrep / (nrep + nsingle), so 3 and 22 give 3/25 = 12%. At 50% nothing is shown,
// and 40% only warns. 12% stops the run unless repeatedtrue is set. 8% stops it even then, and
// goes on only with bluponly or clones. The cases lie between the limits and do not fix their
// exact values.
INSTANTIATE_TEST_SUITE_P(
    Cases, Thresholds,
    ::testing::Values(
        Threshold{"pct50", 5, 5, false, false, false, false, {}, {"proportion"}},
        Threshold{"pct40", 4, 6, false, false, false, false,
                  {kLow + "    40.0%", "          No. of individuals with a single record            6",
                   "          No. of individuals with repeated records           4"},
                  {kSeems, kTooLow}},
        Threshold{"pct12", 3, 22, false, false, false, true,
                  {kLow + "    12.0%", kSeems,
                   "*** Could repeats be a mistake? Set SPECIAL option REPEATED if not"},
                  {kTooLow}},
        Threshold{"pct12_repeated", 3, 22, true, false, false, false, {kLow}, {kSeems, kTooLow}},
        Threshold{"pct8", 2, 23, false, false, false, true,
                  {kLow + "     8.0%", kTooLow,
                   "*** Eliminate \"repeated\" records & fit reduced model"},
                  {kIgnore, kSeems}},
        Threshold{"pct8_repeated", 2, 23, true, false, false, true, {kTooLow, kIgnore}, {}},
        Threshold{"pct8_bluponly", 2, 23, false, true, false, false, {kTooLow, "*** Eliminate"}, {}},
        Threshold{"pct8_clones", 2, 23, false, false, true, false, {kLow}, {kTooLow, kSeems}}),
    [](const auto& info) { return std::string(info.param.name); });

// The random effects of the model against repeated records.
struct ModelCase {
  const char* name;
  // Covariance option of each random effect; the length of the list sets numbers.krand, and an
  // empty list means a model without random effects.
  std::vector<const char*> kovrnd;
  // Added to five subjects with repeated records: 5 gives 50%, 0 gives 100%.
  int nsingle;
  bool randreg, clones;
  bool stop;
  std::vector<std::string> shown;
};

class ModelCheck : public Repeats, public ::testing::WithParamInterface<ModelCase> {};

TEST_P(ModelCheck, PermanentEnvironmentEffect) {
  const ModelCase& c = GetParam();
  // Replaces the "IDE" effect set by the fixture. The model's array counts from 1, the vector of
  // the case from 0.
  numbers.krand = static_cast<int32_t>(c.kovrnd.size());
  model.kovrnd.alloc(numbers.krand);
  for (int k = 0; k < numbers.krand; ++k) model.kovrnd(k + 1) = c.kovrnd[static_cast<size_t>(k)];
  options.randreg = c.randreg;
  options.clones = c.clones;
  one_trait(5, c.nsingle);
  EXPECT_EQ(stops(), c.stop) << screen_text();
  for (const auto& t : c.shown) EXPECT_TRUE(shows(t)) << t << "\n" << screen_text();
  // An empty list means the model is accepted, so even the line with the proportion must be
  // absent.
  if (c.shown.empty()) {
    EXPECT_FALSE(shows("Proportion of repeated records")) << screen_text();
  }
}

const std::string kProp = "Data file: Proportion of repeated records - trait  1    50.0%\n";
// Uses kProp, which has to be defined above it, because objects in one source file are initialised
// in order of definition.
const std::vector<std::string> kOnlyOne = {
    kProp, " Error ? - Model has only one random effect fitted",
    " which has covariance structure \"NRM\"", " -> to model repeated records correctly, fit a",
    "    permanent environmental effect of the individual!"};

// A single "NRM" effect stops the run, and clones turns that into a message only. With two
// effects, one of them has to be "IDE" or "PEQ", unless randreg is set, which leaves just the
// proportion line.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModelCheck,
    ::testing::Values(
        ModelCase{"one_ide", {"IDE"}, 5, false, false, false, {}},
        ModelCase{"one_nrm", {"NRM"}, 5, false, false, true, kOnlyOne},
        ModelCase{"one_nrm_clones", {"NRM"}, 5, false, true, false, kOnlyOne},
        // every individual with repeated records: the model is checked all the same
        ModelCase{"one_nrm_all_repeated", {"NRM"}, 0, false, false, true,
                  {"Proportion of repeated records - trait  1   100.0%",
                   "Model has only one random effect fitted"}},
        ModelCase{"no_pe_effect", {"NRM", "NRM"}, 5, false, false, true,
                  {kProp, " Error? - Can not find random effect with",
                   "          covariance option \"IDE\" or \"PEQ\"",
                   "          Have you fitted a random effect to",
                   "          model permanent environ. effects due to individuals?"}},
        ModelCase{"no_pe_effect_randreg", {"NRM", "NRM"}, 5, true, false, false, {kProp}},
        ModelCase{"peq_effect", {"NRM", "PEQ"}, 5, false, false, false, {}},
        ModelCase{"no_random_effect", {}, 5, false, false, true, {"Can not find random effect"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Repeats, TraitsWithRepeatsMustComeFirst) {
  data_layout(3, 3);
  residualvars.repeat_set = true;
  // Traits 1 and 3 have repeated records and trait 2 has none, so a trait with repeats follows one
  // without.
  data("1 1 1\n1 1 1\n2 1 1\n3 1 1\n3 1 1\n1 2 1\n");
  EXPECT_TRUE(stops());
  EXPECT_TRUE(shows(" Error: traits must be ordered so that traits with\n"
                    "        repeated rec.s preceed those with single recs"))
      << screen_text();
  // The counts are written before the order of traits stops the run.
  EXPECT_TRUE(std::filesystem::exists("RepeatedRecordCounts"));
}

TEST_F(Repeats, MultivariateNeedsAnOptionForRepeatedRecords) {
  data_layout(2, 3);
  data("1 1 1\n1 1 1\n2 1 1\n1 2 1\n");
  EXPECT_TRUE(stops());
  EXPECT_TRUE(shows("\n *** Repeated records in multivariate analysis:\n"
                    "     need information on how to handle error covar.s\n"
                    "     via option RPTCOV -- but this has not been set!"))
      << screen_text();
  clear_screen();
  // The same data pass with random regression, although repeat_set is still not set.
  options.randreg = true;
  EXPECT_FALSE(stops()) << screen_text();
}

class TimeSelect : public Repeats {
 protected:
  void SetUp() override {
    Repeats::SetUp();
    // Has to follow the base set-up, whose layout of one trait and three columns it replaces.
    // Column 4 then holds the time for both traits.
    data_layout(2, 4);
    for (int t = 1; t <= 2; ++t) mudmap.peq_dcolno(t) = 4;
    residualvars.repeat_resids = "TSELECT";
    residualvars.repeat_set = true;
  }
};

TEST_F(TimeSelect, DuplicateTimesReportedAndStopped) {
  const std::string text =
      "1 1 1 3\n1 1 1 3\n1 1 1 4\n2 1 1 7\n2 1 1 7\n2 1 1 7\n"
      "1 2 1 1\n1 2 1 2\n"
      "1 3 1 5\n1 3 1 5\n";  // the last individual of the file
  // Subject 1 has duplicates in both traits, listed under one heading, and Count includes the
  // first occurrence. Subject 2 has distinct times and is not named. Subject 3 is reported as
  // well, so the run stops only after the whole file has been checked.
  data(text);
  EXPECT_TRUE(stops());
  const std::string want1 =
      " TSELECT: duplicate value within trait found - subject no. =           1\n"
      "Trait no. =     1  Time variable =     3  Count =     2\n"
      "Trait no. =     2  Time variable =     7  Count =     3\n";
  const std::string want3 =
      " TSELECT: duplicate value within trait found - subject no. =           3\n"
      "Trait no. =     1  Time variable =     5  Count =     2\n";
  EXPECT_TRUE(shows(want1)) << screen_text();
  EXPECT_TRUE(shows(want3)) << screen_text();
  EXPECT_FALSE(shows("subject no. =           2"));
  EXPECT_TRUE(shows(" Programmed stop: Double values for \"time at recording\" found"));
  EXPECT_NE(log_text().find("Trait no. =     2  Time variable =     7  Count =     3"), std::string::npos);

  clear_screen();
  // The duplicates are still reported, but the run goes on.
  options.daredevil = true;
  EXPECT_FALSE(stops());
  EXPECT_TRUE(shows(want3));
}

TEST_F(TimeSelect, DistinctTimesPass) {
  // Times are compared with their sign and within one subject and trait: -3 and 3 differ, and the
  // 3 in trait 2 and the -3 of subject 2 repeat nothing.
  data("1 1 1 -3\n1 1 1 3\n2 1 1 3\n1 2 1 -3\n");
  EXPECT_FALSE(stops()) << screen_text();
  EXPECT_FALSE(shows("TSELECT"));
}

TEST_F(TimeSelect, TimesThatAreNoIntegersOrSpanTooMuch) {
  data("1 1 1 3\n1 1 1 1e30\n");
  EXPECT_TRUE(stops());
  EXPECT_TRUE(shows("time of recording is not a 4-byte integer")) << screen_text();
  clear_screen();
  // a range of two thousand million times: stopped before any table is made
  data("1 1 1 -1000000000\n1 1 1 1000000000\n");
  EXPECT_TRUE(stops());
  EXPECT_TRUE(shows("TSELECT: range of the time variable is too large")) << screen_text();
  // The range holds 1000000000 + 1000000000 + 1 = 2000000001 times, and two traits make
  // 4000000002. That is more than a signed 4-byte integer can hold, so the product has to be
  // formed in a wider type.
  EXPECT_TRUE(shows("4000000002 elements")) << screen_text();
}

}  // namespace
}  // namespace tvn
