// The data-file reader: header lines, the two record layouts, the reading
// rules (skips, trait numbers, record limit) and the stops on bad files.
#include "data/data.h"

#include "data_fixture.h"

namespace tvn {
namespace {

using test::DataTest;
using test::data_layout;
using test::PassRec;

// Writes a small data.dat, reads it in whole passes through read_datrec() and compares the used
// records, the counters in datafile and the screen text with what the reading rules give.
// data_layout() comes first, with the number of traits and of values per record; a test then
// changes single rules before pass() opens the unit, collects the records and closes it. ndatrec
// counts the records read and ndatsub those used, so skipped records show as their difference. Bad
// files end in a tavrin_exit, whose messages are looked up on the screen.
TEST_F(DataTest, HeaderAndBlankLinesReadTheSameInEveryPass) {
  data_layout(2, 4);
  datafile.ndatcol(2) = 3;
  options.verbose = true;
  data("# header one\n"
       "\n"
       "#header two, 1 2 3\n"
       "   \n"
       "1 10 5.5 7\n"
       "\n"
       "2 10 6.0 # a comment after the values\n"
       "1 11\n"
       "   7.25 8\n");
  const std::vector<PassRec> want = {{1, {1, 10, 5.5, 7}}, {2, {2, 10, 6.0, 0}}, {1, {1, 11, 7.25, 8}}};
  EXPECT_EQ(pass(1), want);
  // The two lines that start with # are counted; the blank lines between and after them are not.
  EXPECT_EQ(datafile.nskip_drecs, 2);
  EXPECT_TRUE(datafile.dataheader);
  EXPECT_TRUE(datafile.dheadset);

  open_datfile(3);  // a later opening skips the header
  EXPECT_EQ(pass_from(3), want);
  // Rewinding sets the counters back and returns to the first record after the header, so the next
  // pass ends at 3 records and not at 6.
  rewind_datfile(3);
  EXPECT_EQ(datafile.ndatrec, 0);
  EXPECT_EQ(pass_from(3), want);
  EXPECT_EQ(datafile.ndatrec, 3);
  EXPECT_EQ(datafile.ndatsub, 3);
  close_datfile(3);
  // the header is counted (and reported) once per run
  EXPECT_EQ(count(screen_text(), "\"data.dat\" : skipping first  2 lines"), 1) << screen_text();
}

TEST_F(DataTest, HeaderLinesNotReportedWithoutVerbose) {
  data_layout(1, 3);
  // The header line is still skipped, only silently.
  data("# one\n1 1 2\n");
  EXPECT_EQ(pass().size(), 1u);
  EXPECT_EQ(screen_text().find("skipping first"), std::string::npos);
}

TEST_F(DataTest, SkipRulesAndCounts) {
  data_layout(2, 4);
  // Each trait has one covariable, and both read it from column 4; covzer then decides per trait
  // whether a zero there drops the record.
  numbers.ncov(1) = 1;
  numbers.ncov(2) = 1;
  mudmap.cv_dcolno.alloc(1, 2);
  mudmap.cv_dcolno(1, 1) = mudmap.cv_dcolno(1, 2) = 4;
  model.covzer(1, 1) = "IGN";
  model.covzer(1, 2) = "FIT";
  // Only trait 1 is given a missing-value code here, and it is compared for equality, so -9.5 is
  // an ordinary value.
  datafile.missvalue(1) = -9;
  options.countskip = true;
  means.nrecskip.alloc(2);
  data("1 1 -9 3\n"   // missing trait value: skipped
       "1 2 4 0\n"    // zero covariable ignored for trait 1: skipped
       "2 3 4 0\n"    // zero covariable fitted for trait 2: used
       "1 4 -9.5 1\n"  // not the missing-value code: used
       "1 5 3 0.0\n");
  const auto r = pass();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], (PassRec{2, {2, 3, 4, 0}}));
  EXPECT_EQ(r[1].v[2], -9.5);
  EXPECT_EQ(datafile.ndatrec, 5);
  EXPECT_EQ(datafile.ndatsub, 2);
  // The missing value and the two zero covariables, one of them written as 0.0, make three skips,
  // all for trait 1.
  EXPECT_EQ(means.nrecskip(1), 3);
  EXPECT_EQ(means.nrecskip(2), 0);
}

TEST_F(DataTest, RecordLimitCountsOnlyRecordsThatPassTheRules) {
  data_layout(1, 3);
  // The third record holds 0 and is dropped as missing, so the fifth used record is the sixth one
  // in the file.
  datafile.missvalue(1) = 0;
  options.nreconly = true;
  datafile.nr_only = 5;
  data("1 1 1\n1 2 2\n1 3 0\n1 4 4\n1 5 5\n1 6 6\n1 7 7\n1 8 8\n");
  const auto r = pass();
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r.back().v[1], 6);
  EXPECT_EQ(datafile.ndatrec, 6);
  EXPECT_EQ(datafile.ndatsub, 5);

  // a pass that reads on to the end skips every record beyond the limit
  open_datfile(1);
  // This loop calls the reader directly because pass_from() leaves at the limit. Records beyond it
  // come back as skipped but still raise ndatrec, which ends at 8.
  Vec<double> dvec(datrec_width());
  int32_t iq = 0, used = 0;
  for (DatRec s; (s = read_datrec(1, dvec, iq)) != DatRec::end;) used += s == DatRec::used;
  close_datfile(1);
  EXPECT_EQ(used, 5);
  EXPECT_EQ(datafile.ndatrec, 8);
}

TEST_F(DataTest, RenumberedTraits) {
  data_layout(2, 3);
  datafile.renumber_iq = true;
  // -1 marks a number as unmapped; then 7 in the file becomes trait 1 and 3 becomes trait 2.
  datafile.iq_newno.fill(-1);
  datafile.iq_newno(7) = 1;
  datafile.iq_newno(3) = 2;
  data("7 1 10\n"
       "5 1 11 extra values of an unmapped trait are not read\n"
       "3 1 12\n");
  const auto r = pass();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], (PassRec{1, {1, 1, 10}}));  // the running number, not the number in the file
  EXPECT_EQ(r[1], (PassRec{2, {2, 1, 12}}));
  // The record of the unmapped trait 5 is counted as read although it is not used.
  EXPECT_EQ(datafile.ndatrec, 3);
}

TEST_F(DataTest, AllTraitsLayout) {
  data_layout(2, 5);
  // One record now holds all traits. Column 2 is trait 1, column 3 trait 2, and column 4 the
  // control variable of both.
  options.equal_model = true;
  mudmap.tr_dcolno(1) = 2;
  mudmap.tr_dcolno(2) = 3;
  mudmap.mm_dcolno.alloc(1, 2);
  mudmap.mm_dcolno(1, 1) = mudmap.mm_dcolno(1, 2) = 4;
  datafile.missvalue(1) = datafile.missvalue(2) = 0;
  data("1 0 0 5 9\n"   // every trait missing: skipped
       "2 0 3 5 9\n"   // one trait present: used
       "3 4 3 50 9\n");
  auto r = pass();
  ASSERT_EQ(r.size(), 2u);
  // Such a record is handed over with iq = 1, and a single trait that is present keeps it.
  EXPECT_EQ(r[0], (PassRec{1, {2, 0, 3, 5, 9}}));
  // with a range of the control variable, traits outside it count as absent
  options.limit_rrc = true;
  // The control value 50 of the third record lies outside 1 to 10, so both its traits count as
  // absent and it is dropped; 5 in the second record lies inside.
  datafile.rrc_minval = 1;
  datafile.rrc_maxval = 10;
  r = pass();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].v[0], 2);
}

// Lines that all hold further values after their records (as the
// simulated data files hold the components of each value) are read as the
// records alone.
TEST_F(DataTest, LinesOfOneTraitWithTheSameFurtherValues) {
  data_layout(2, 3);
  // Lines of trait 1 hold five values and those of trait 2 hold four. The lengths may differ
  // between traits as long as they are the same within one.
  data("1 1 2 7 7\n2 5 6 8\n1 3 4 9 9\n2 5 7 9\n");
  const std::vector<PassRec> want = {
      {1, {1, 1, 2}}, {2, {2, 5, 6}}, {1, {1, 3, 4}}, {2, {2, 5, 7}}};
  EXPECT_EQ(pass(), want);
}

TEST_F(DataTest, AllTraitsRecordWithAValueTooMany) {
  data_layout(2, 3);
  options.equal_model = true;
  data("1 2 3\n4 5 6 7\n");
  EXPECT_STOP(pass(), "line 2: a record takes 3 values, the line holds 4");
}

TEST_F(DataTest, ProgressLinesInVerboseMode) {
  data_layout(1, 3);
  options.verbose = true;
  // A progress line comes after every second record, so five records give two, at 2 and 4.
  datafile.nd1print = 2;
  data("1 1 1\n1 2 2\n1 3 3\n1 4 4\n1 5 5\n");
  pass();
  EXPECT_EQ(count(screen_text(), "   data: at "), 2) << screen_text();
}

// Files and records that stop the run, with the message they stop with.
struct BadData {
  // Also the name of the test case; "missing" decides that no file is written.
  const char* name;
  const char* text;
  // Switches renumbering on without adding to the mapping of trait numbers.
  bool renumber;
  std::vector<std::string> expect;
};

class DataStops : public DataTest, public ::testing::WithParamInterface<BadData> {};

TEST_P(DataStops, StopWithMessage) {
  const BadData& c = GetParam();
  data_layout(2, 3);
  if (c.renumber) {
    datafile.renumber_iq = true;
  }
  // "missing" and "empty" both have an empty text, so only the name tells an absent file from one
  // of no length.
  if (std::string(c.name) != "missing") data(c.text);
  bool stopped = false;
  try {
    pass();
  } catch (const tavrin_exit& e) {
    stopped = e.status == 1;
  }
  EXPECT_TRUE(stopped);
  // The whole screen is shown on failure, since a message may differ by no more than its spacing.
  for (const auto& m : c.expect) EXPECT_NE(screen_text().find(m), std::string::npos) << m << "\n" << screen_text();
}

const std::string kRead = "***** ERROR : reading data file *****";
const std::string kAt1 = "No. of records read successfully so far =       1";
// The suspect record is one beyond the number read successfully.
const std::string kAt2 = "-- the problem is most likely at record =       2";

INSTANTIATE_TEST_SUITE_P(
    Cases, DataStops,
    ::testing::Values(
        BadData{"missing", "", false,
                {"Looking for data file : \"data.dat\" ...", "***** ERROR : cannot find data file *****"}},
        BadData{"empty", "", false, {"Failed reading 1st line in data file : \"data.dat\" empty?"}},
        BadData{"header_only", "# a\n\n# b\n  \n", false, {"Failed reading 1st line in data file"}},
        BadData{"not_a_number", "1 1 2\n1 2 x\n", false, {kRead, kAt1, kAt2}},
        BadData{"trait_not_integer", "1 1 2\n1.0 2 3\n", false, {kRead, kAt2}},
        BadData{"null_value", "1 1 2\n1,,3\n", false, {kRead, kAt2}},
        BadData{"slash_ends_record", "1 1 2\n1 2 /\n1 3 3\n", false, {kRead, kAt2}},
        BadData{"blank_then_hash_is_data", "# head\n #  not a header line\n", false,
                {kRead, "most likely at record =       1"}},
        BadData{"incomplete_last_record", "1 1 2\n2 5\n", false,
                {"the last record is incomplete", kRead, kAt1, kAt2}},
        BadData{"line_short_of_a_value", "1 1 2\n2 7\n1 3 4\n", false,
                {"Data file \"data.dat\", lines 2 to 3: a record of trait 2 takes 3 values,\n",
                 " ... line 2 holds 2 and line 3 holds 3: 2 of them are left over\n",
                 "a decimal comma, as in \"131,76\", makes two", kRead, kAt1, kAt2}},
        BadData{"decimal_comma", "2 6 5\n1 1 2\n2 7 131,76\n", false,
                {"Data file \"data.dat\", line 3: a record of trait 2 takes 3 values, the line holds 4\n",
                 " ... the first record of trait 2, on line 1, holds 3: every line of a record of the trait"
                 " holds as many values\n",
                 kRead, "most likely at record =       3"}},
        BadData{"decimal_comma_in_the_first_record", "1 1 2,5\n1 3 4\n", false,
                {"line 2: a record of trait 1 takes 3 values, the line holds 3\n",
                 " ... the first record of trait 1, on line 1, holds 4:", kAt2}},
        BadData{"trait_no_too_large", "1 1 2\n3 1 2\n", false,
                {"Invalid trait no. found:           3", "Records read successfully so far ="}},
        BadData{"trait_no_zero", "0 1 2\n", false, {"Invalid trait no. found:           0"}},
        BadData{"trait_no_huge", "1 1 2\n2147483647 1 2\n", false, {"Invalid trait no. found:"}},
        BadData{"renumbered_zero", "1 1 2\n0 1 2\n", true, {"invalid trait no. ?!", kRead, kAt2}},
        BadData{"renumbered_beyond_max", "43 1 2\n", true, {"invalid trait no. ?!", kRead}},
        BadData{"renumbered_negative", "-1 1 2\n", true, {"invalid trait no. ?!"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DataTest, RenumberedTraitWithinLimitButUnmappedIsSkipped) {
  data_layout(2, 3);
  datafile.renumber_iq = true;
  // 42 is accepted as a number and merely skipped for want of a mapping, while 43 stops the run in
  // the cases above.
  data("42 1 2\n1 1 3\n");
  EXPECT_EQ(pass().size(), 1u);
  EXPECT_EQ(datafile.ndatrec, 2);
}

TEST_F(DataTest, DataErrorAddsItsLinesAfterTheCallers) {
  // errl() adds a line of the caller's own, which must stay ahead of the lines that data_err()
  // adds.
  errl(1, " caller line");
  EXPECT_STOP(data_err(2, 41, 1), "most likely at record =      42");
  EXPECT_NE(screen_text().find(" caller line\n ***** ERROR : reading data file *****"),
            std::string::npos)
      << screen_text();
  // The count of 41 also goes to the log, and the record named as suspect is 41 + 1 = 42.
  EXPECT_NE(log_text().find("No. of records read successfully so far =      41"), std::string::npos);
}

}  // namespace
}  // namespace tvn
