// Raw data held in memory: what is stored, the summary lines, and that every
// later pass sees the same records as a pass over the file.
#include "data/data.h"

#include "data_fixture.h"

namespace tvn {
namespace {

using test::DataTest;
using test::data_layout;
using test::random_effects;
using test::PassRec;

// Checks that records loaded by read_rawdata() give later passes the same data as the file does.
// The fixture sets two traits with records of unequal length and a missing-value code. Tests write
// a small file with data(), load it, then compare pass() or chkdata_sorted() with results from the
// file or with known values. Limits and renumbering are set before loading, because they decide
// which records are stored.
class RawData : public DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    data_layout(2, 4);
    datafile.ndatcol(2) = 3;
    datafile.missvalue(1) = datafile.missvalue(2) = -9;
  }
};

const char* const kData =
    "# header line\n"
    "1 1 5 7\n"
    "1 1 -9 8\n"  // missing value: not stored
    "2 1 6\n"
    "1 2 4.5 2\n"
    "2 2 3\n";

TEST_F(RawData, SameRecordsAsTheFile) {
  data(kData);
  const auto from_file = pass();
  options.raw_incore = true;
  read_rawdata();
  EXPECT_TRUE(options.raw_incore);
  ASSERT_EQ(data_incore.rawdat.extent(1), 4);
  ASSERT_EQ(data_incore.rawdat.extent(2), 4);
  EXPECT_EQ(data_incore.rawdat(4, 2), 0.0);  // beyond the record's own length
  std::remove("data.dat");  // later passes read no file
  EXPECT_EQ(pass(), from_file);
  EXPECT_EQ(datafile.ndatrec, 4);
  EXPECT_EQ(datafile.ndatsub, 0);
  // The first pass uses up the stored records; the second finds all four again only if the rewind
  // returns to the first one.
  open_datfile(3);
  pass_from(3);
  rewind_datfile(3);
  EXPECT_EQ(pass_from(3), from_file);
}

TEST_F(RawData, SummaryLines) {
  data(kData);
  read_rawdata();
  // The total of 5 counts the record with the missing value but not the header line.
  const std::string want =
      " Sucessfully read RAW data for in-core storage\n"
      " No. of records in total                           =            5\n"
      " No. of records in subset to be used               =            4\n";
  EXPECT_NE(screen_text().find(want), std::string::npos) << screen_text();
  EXPECT_NE(log_text().find(" No. of records in subset to be used               =            4"),
            std::string::npos);
}

TEST_F(RawData, RenumberedTraitsStoredWithTheirRunningNumbers) {
  datafile.renumber_iq = true;
  // Codes left at -1 are not in use, so the record of trait 13 is dropped and two of three are
  // stored.
  datafile.iq_newno.fill(-1);
  datafile.iq_newno(11) = 1;
  datafile.iq_newno(12) = 2;
  data("11 1 5 7\n12 1 6\n13 1 1 1\n");
  read_rawdata();
  ASSERT_EQ(data_incore.rawdat.extent(2), 2);
  EXPECT_EQ(data_incore.rawdat(1, 1), 1.0);
  EXPECT_EQ(data_incore.rawdat(1, 2), 2.0);
  const auto r = pass();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1], (PassRec{2, {2, 1, 6, 0}}));
}

TEST_F(RawData, RecordLimit) {
  data(kData);
  options.nreconly = true;
  // The limit counts stored records: record two of kData is skipped as missing, so records one and
  // three are kept.
  datafile.nr_only = 2;
  read_rawdata();
  EXPECT_EQ(data_incore.rawdat.extent(2), 2);
  EXPECT_NE(screen_text().find(" No. of records in subset to be used               =            2\n"),
            std::string::npos)
      << screen_text();
  EXPECT_EQ(pass().size(), 2u);
}

TEST_F(RawData, EveryRecordSkipped) {
  data("1 1 -9 7\n2 1 -9\n");
  read_rawdata();
  EXPECT_EQ(data_incore.rawdat.extent(2), 0);
  EXPECT_TRUE(pass().empty());
  EXPECT_EQ(datafile.ndatrec, 0);
}

TEST_F(RawData, SortCheckFromMemoryAsFromTheFile) {
  data_layout(1, 3);
  random_effects({"IDE"});
  hash_tables.mlevels = 1009;
  parameters.maxan = 1000;
  data("1 4 1\n1 4 2\n1 5 0\n1 5 3\n1 6 1\n1 7 2\n1 7 2\n1 7 2\n");
  chkdata_sorted();
  const std::string counts = file("RepeatedRecordCounts");
  const Vec<int32_t> mxobs = numbers.mxobs;
  // With the file and mxobs both cleared, the second check can match only by working them out
  // again.
  std::remove("RepeatedRecordCounts");
  read_rawdata();
  numbers.mxobs.clear();
  chkdata_sorted();
  EXPECT_EQ(file("RepeatedRecordCounts"), counts);
  EXPECT_EQ(numbers.mxobs.vec(), mxobs.vec());
  EXPECT_EQ(counts.substr(0, 33), " Trait no.  1  \"y1\"       8  reco");
}

}  // namespace
}  // namespace tvn
