// The frame of summary files: banner, input-file block and closing line.
#include "common/tvnhead.h"

#include <regex>
#include <sstream>
#include <vector>

#include "support/cases.h"
#include "support/tvn_test.h"

namespace tvn {
namespace {

using test::CaseTest;
using test::named_by;
using test::read_file;

// Blank lines are kept as empty strings, but the newline that ends the last line adds no further
// entry, so line counts can be checked exactly.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> v;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

class TvnHead : public test::TvnTest {
 protected:
  void SetUp() override {
    TvnTest::SetUp();
    // Given as year, month, day; the banner prints it as 07-06-2021.
    version_stamp.version = {2021, 6, 7};
    // The trailing blanks must not reach the file, where the name is expected as "MUV" in quotes.
    model.analysis = "MUV            ";
    filenames.datfile = "mydata.dat";
    // Set in every test, yet it appears in the file only when options.pedigrees is on.
    filenames.pedfile = "mypedigree.ped";
    filenames.parfile = "test.par";
  }
  // A whole summary file written as a writer does.
  std::vector<std::string> write_summary() {
    // The writers share unit 20 and must run in this order. The last one also closes it, which has
    // to happen before the file is read back.
    unit_open(20, "SumTest.out", false);
    write_tvnhead(20, "Summary of information from Set-up step");
    write_tvnfiles(20);
    unit(20) << " content\n";
    write_tvnbottom(20);
    EXPECT_FALSE(unit_isopen(20)) << "write_tvnbottom leaves the file open";
    return lines_of(read_file(dir() / "SumTest.out"));
  }
};

TEST_F(TvnHead, FrameAtEachWidth) {
  struct Width {
    bool wide, wider;
    // The expected line width. The wider switch wins when both are on, hence 146 in the last two
    // entries.
    size_t w;
  } widths[] = {{false, false, 78}, {true, false, 112}, {false, true, 146}, {true, true, 146}};
  for (const auto& c : widths) {
    options.wide_output = c.wide;
    options.wider = c.wider;
    const auto l = write_summary();
    ASSERT_GE(l.size(), 12u);
    // The fixed part of the banner takes 74 characters: 27 up to the blank after the date, 39
    // equal signs and 8 for the mark. The tail fills the rest, 4 signs at width 78 and 38 at 112.
    const std::string tail(c.w - 74, '=');
    EXPECT_EQ(l[0], "======= Version 07-06-2021 " + std::string(39, '=') + " **JV** " + tail);
    EXPECT_EQ(l[0].size(), c.w);
    EXPECT_EQ(l[1], "");
    EXPECT_EQ(l[2], "        Program TAVRIN: Summary of information from Set-up step");
    EXPECT_EQ(l[3], std::string(c.w, '='));
    EXPECT_EQ(l[4], "");
    EXPECT_EQ(l[5], " Analysis type          :   \"MUV\"");
    EXPECT_EQ(l[6], " Data file              :   \"mydata.dat\"");
    EXPECT_EQ(l[7], " Parameter file         :   \"test.par\"");
    // Trimmed before comparing, so a separator line may hold blanks.
    EXPECT_EQ(rtrim(l[8]), "");
    EXPECT_EQ(l[9], " content");
    EXPECT_EQ(rtrim(l[10]), "");
    // Date and time are those of the run, so only their form can be checked. The part before the
    // final signs again takes 74 characters, and the length check below settles how many signs
    // follow.
    const std::regex closing("======== end of file ={28}[0-3][0-9]-[01][0-9]-20[0-9]{2}={10}"
                             "[0-2][0-9]:[0-5][0-9]=+");
    EXPECT_TRUE(std::regex_match(l[11], closing)) << l[11];
    EXPECT_EQ(l[11].size(), c.w);
    EXPECT_EQ(rtrim(l[12]), "");
    EXPECT_EQ(l.size(), 13u);
    // The colons line up at index 24: one blank, then a label padded to 23 characters.
    for (size_t k = 5; k <= 7; ++k) EXPECT_EQ(l[k][24], ':') << l[k];
  }
}

TEST_F(TvnHead, FileBlockEntries) {
  options.comment = true;
  model.commentline = "Test of the frame";
  options.pedigrees = true;
  options.siremodel = true;
  options.s5step = true;
  // A name of blanks counts as no data file, so its line is left out and the later ones move up.
  filenames.datfile = "   ";
  const auto l = write_summary();
  ASSERT_GE(l.size(), 11u);
  // The comment comes before the other entries, after one blank and padded to 75 characters, and
  // is followed by an empty line.
  EXPECT_EQ(l[5], " " + padto("Test of the frame", 75));
  EXPECT_EQ(l[6], "");
  EXPECT_EQ(l[7], " Analysis type          :   \"MUV\"");
  EXPECT_EQ(l[8], " Pedigree file          :   \"mypedigree.ped\"   SIREMODEL");
  EXPECT_EQ(l[9], " Genotypes file         :   \"MarkerCounts.dat\"");
  EXPECT_EQ(l[10], " Parameter file         :   \"test.par\"");
  EXPECT_EQ(read_file(dir() / "SumTest.out").find("Data file"), std::string::npos);
}

// Metafounders, an H-inverse run or a hybrid marker model.
class GenotypesLine : public CaseTest<TvnHead, int> {};

// Exactly one of the three switches is on for each parameter, so each must bring out the genotypes
// line by itself.
TEST_P(GenotypesLine, ForEachSwitch) {
  const int k = GetParam();
  options.metafounder = k == 0;
  options.hinvonly = k == 1;
  options.s5step = k == 2;
  unit_open(20, "x.out", false);
  write_tvnfiles(20);
  // No closing line is written here, so the unit has to be closed directly before the file is
  // read.
  unit_close(20);
  EXPECT_NE(read_file(dir() / "x.out").find(" Genotypes file         :   \"MarkerCounts.dat\"\n"),
            std::string::npos)
      << k;
}

INSTANTIATE_TEST_SUITE_P(TvnHead, GenotypesLine, ::testing::Values(0, 1, 2),
                         named_by([](int k) {
                           return std::string(k == 0 ? "metafounder" : k == 1 ? "hinverse" : "hybrid");
                         }));

TEST_F(TvnHead, ClosingLineDateAndTime) {
  // The arguments are day, month, year, hour and minute, each printed with leading zeros: 9 and 5
  // become 09:05. Four signs at the end complete the default width of 78.
  EXPECT_EQ(tvn_closing_line(5, 3, 2024, 9, 5),
            "======== end of file " + std::string(28, '=') + "05-03-2024" + std::string(10, '=') +
                "09:05" + std::string(4, '='));
  options.wide_output = true;
  EXPECT_EQ(tvn_closing_line(31, 12, 1999, 23, 59).size(), 112u);
}

}  // namespace
}  // namespace tvn
