// The sort check: subjects consecutive, traits ascending within a subject,
// the checks that are not made, and the summary of a sorted file.
#include "data/data.h"

#include "data_fixture.h"

namespace tvn {
namespace {

using test::DataTest;
using test::data_layout;
using test::random_effects;

class SortCheck : public DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    data_layout(3, 3);
    options.verbose = true;
    residualvars.repeat_set = true;  // repeated records of several traits are expected here
    random_effects({"IDE"});
  }
};

TEST_F(SortCheck, EqualAndAscendingTraitsAccepted) {
  data("1 5 1\n1 5 2\n2 5 3\n3 5 4\n3 5 5\n1 6 1\n2 6 1\n2 6 1\n");
  chkdata_sorted();
  EXPECT_NE(screen_text().find("Data file appers to be sorted correctly"), std::string::npos);
  // summary lines: label, "=" in column 52, the value in the 13 columns after it
  EXPECT_NE(screen_text().find("\n No. of records in total                           =            8\n"),
            std::string::npos)
      << screen_text();
  EXPECT_NE(screen_text().find(" No. of animal IDs in data                         =            2\n"),
            std::string::npos);
  EXPECT_EQ(screen_text().find("subset"), std::string::npos);  // every record used
  EXPECT_EQ(numbers.mxobs(1), 2);
  EXPECT_EQ(numbers.mxobs(2), 2);
  EXPECT_EQ(numbers.mxobs(3), 2);
  EXPECT_FALSE(hash_tables.hlist.allocated());  // the lists live only for the check
}

// The stop names the column the subject codes came from, and the "SUBJ"
// line that takes them from another.
TEST_F(SortCheck, TraitsOutOfOrderWithinSubject) {
  datafile.colname.alloc(3, 3);
  for (int32_t t = 1; t <= 3; ++t) datafile.colname(2, t) = "dam";
  data("1 5 1\n3 5 2\n2 5 3\n");
  EXPECT_STOP(chkdata_sorted(), "ERROR: Data file out of order? Trait no. within subject");
  const std::string s = screen_text();
  EXPECT_NE(s.find("  ... at record no.               3\n"), std::string::npos) << s;
  EXPECT_NE(s.find("  ... individual ID               5\n"), std::string::npos);
  EXPECT_NE(s.find("  ... trait no.                   2\n"), std::string::npos);
  EXPECT_NE(s.find("  ... previous trait no.          3\n"
                   "  ... subject from column         2  \"dam\"\n"
                   "  -> if the subject is another column, name it on a \"SUBJ\" line of the model\n"),
            std::string::npos) << s;
  EXPECT_NE(s.find("*** The data file must be sorted according to individuals &\n"
                   "*** trait number within individual! ***********************"),
            std::string::npos);
}

TEST_F(SortCheck, SubjectRecordsNotConsecutive) {
  data("1 7 1\n2 7 1\n1 8 1\n1 7 1\n");
  EXPECT_STOP(chkdata_sorted(), "ERROR: Data file out of order? Non-consecutive records!");
  const std::string s = screen_text();
  EXPECT_NE(s.find("  ... at record no.               4\n"), std::string::npos) << s;
  EXPECT_NE(s.find("  ... individual ID               7\n"), std::string::npos);
  // the record at which the subject was last seen
  EXPECT_NE(s.find("  ... previous trait no.          2\n"), std::string::npos);
}

TEST_F(SortCheck, ClonesAllowedAddUpTheirRuns) {
  options.clones = true;
  data("1 7 1\n2 7 1\n1 8 1\n1 7 1\n");
  chkdata_sorted();
  EXPECT_EQ(numbers.mxobs(1), 2);  // subject 7 has two records of trait 1 over its two runs
  EXPECT_NE(file("RepeatedRecordCounts").find("      1 individuals with   2 records"), std::string::npos)
      << file("RepeatedRecordCounts");
}

TEST_F(SortCheck, SkippedRecordsTakeNoPart) {
  datafile.missvalue(1) = datafile.missvalue(2) = 0;
  data("1 7 1\n2 9 0\n2 7 1\n3 7 5\n");  // the skipped record of subject 9 splits no run
  chkdata_sorted();
  const std::string s = screen_text();
  EXPECT_NE(s.find(" No. of records in subset to be used               =            3\n"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find(" No. of animal IDs in data                         =            1\n"),
            std::string::npos);
}

TEST_F(SortCheck, TraitsWithoutSubjectColumnAreSubjectsOfTheirOwn) {
  for (int t = 1; t <= 3; ++t) mudmap.subject(t) = -1;
  data("3 1 1\n1 1 1\n2 1 1\n1 1 1\n");
  chkdata_sorted();
  EXPECT_NE(screen_text().find(" No. of animal IDs in data                         =            4\n"),
            std::string::npos);
}

TEST_F(SortCheck, InvalidSubjectIdentities) {
  for (const char* rec : {"1 0 1\n", "1 -5 1\n", "1 2147483648 1\n", "1 1e30 1\n", "1 0.4 1\n"}) {
    data(rec);
    EXPECT_STOP(chkdata_sorted(), "Data file: Invalid animal ID encountered!");
    clear_screen();
  }
  data("1 2147483647 1\n1 2.5 1\n");  // the largest identity; 2.5 rounds to 3
  chkdata_sorted();
}

// A subject ID that is not a whole number is taken as the nearest one, and
// the first record with one is reported with the file, record and column.
TEST_F(SortCheck, SubjectIdsThatAreNotWholeAreReportedOnce) {
  datafile.colname.alloc(3, 3);
  for (int32_t t = 1; t <= 3; ++t) datafile.colname(2, t) = "animal";
  data("1 3 1\n1 4.5 1\n1 6.5 1\n");
  chkdata_sorted();
  const std::string s = screen_text();
  const std::string warning = " Warning: data file \"" + rtrim(filenames.datfile) + "\": subject ID is not a whole number:";
  EXPECT_NE(s.find(warning + "   4.5000000000000000      taken as           5\n"
                             "  ... at record no.               2\n"
                             "  ... subject from column         2  \"animal\"\n"),
            std::string::npos)
      << s;
  EXPECT_EQ(s.find(warning), s.rfind(warning)) << s;  // once
  EXPECT_NE(log_text().find(warning), std::string::npos);
}

TEST_F(SortCheck, MixedSubjectColumnsGiveTheCaution) {
  mudmap.subject(2) = -1;
  data("1 5 1\n");
  chkdata_sorted();
  const std::string s = screen_text();
  EXPECT_NE(s.find("Inconsistent \"subject\" specification"), std::string::npos);
  EXPECT_NE(s.find("Some error in model specification??"), std::string::npos);
  EXPECT_NE(s.find("*** TAVRIN is work in progress !"), std::string::npos);
  EXPECT_NE(s.find("sorted correctly"), std::string::npos);  // and the check goes on
}

TEST_F(SortCheck, ChecksNotMade) {
  // no data file is written: a skipped check does not open it
  options.datpreproc = true;
  chkdata_sorted();
  EXPECT_EQ(screen_text(), "");
  options.datpreproc = false;

  options.s2step = true;
  chkdata_sorted();
  EXPECT_NE(screen_text().find(" skipping check for sorting of data"), std::string::npos);
  options.s2step = false;

  parameters.maxan = hash_tables.mlevels + 1;
  chkdata_sorted();
  EXPECT_NE(screen_text().find(" hash table possibly too small to check sorting of data - skip"),
            std::string::npos);
  parameters.maxan = 1499999;

  options.siremodel = true;
  mudmap.subject(2) = -1;
  EXPECT_STOP(chkdata_sorted(), "Sire model analysis - missing subject code");
  clear_screen();
  numbers.nq = 1;
  mudmap.subject(1) = -1;
  chkdata_sorted();
  EXPECT_NE(screen_text().find("Sire model analysis - missing subject code\n"
                               "  --> skipping initial checks of data file"),
            std::string::npos)
      << screen_text();
}

TEST_F(SortCheck, AllTraitsLayoutChecksOnlyConsecutiveRecords) {
  data_layout(2, 4);
  options.equal_model = true;
  mudmap.tr_dcolno(1) = 3;
  mudmap.tr_dcolno(2) = 4;
  data("0 1 5 6\n0 1 5 6\n0 2 1 1\n0 1 1 1\n");
  EXPECT_STOP(chkdata_sorted(), "Non-consecutive records!");
}

}  // namespace
}  // namespace tvn
