// The pedigree file: header lines, the record layout the qualifiers define,
// the program's own files, and the diagnosis of bad entries.
#include "pedigree/pedigree.h"

#include "support/tvn_test.h"

namespace tvn {
namespace {

using test::TvnTest;

// Writes small pedigree files and checks how they are opened, read and laid out. The first opening
// counts the header lines and checks the records, then sets pheadset in the global pedigree state;
// later openings trust that flag and the stored skip count, so a test that wants a new file
// checked must clear pheadset first. ped_layout works from the global qualifiers alone, and
// use_own_pedfile swaps this state for a file the program wrote until restore_pedfile puts it
// back.
class Pedfile : public TvnTest {
 protected:
  void SetUp() override {
    TvnTest::SetUp();
    filenames.pedfile = "ped.dat";
  }
  void ped(const std::string& text) { test::write_file(dir() / "ped.dat", text); }
  // Reads until next_pedline reports the end, which leaves the unit there; a second call needs
  // rewind_pedfile first.
  std::vector<std::string> records(int unit = 1) {
    std::vector<std::string> out;
    std::string l;
    while (next_pedline(unit, l)) out.push_back(l);
    return out;
  }
  bool shows(const std::string& t) const { return screen_text().find(t) != std::string::npos; }
};

// Three lines stand before the first record, but the blank one is not counted, so the skip count
// is 2. Blank lines among the records are passed over in reading as well.
TEST_F(Pedfile, HeaderCountedAndSkipped) {
  options.verbose = true;
  ped("# animal sire dam\n"
      "\n"
      "#  2nd header line\n"
      "1 0 0\n"
      "2 0 0\n"
      "\n"
      "3 1 2\n");
  open_pedfile(1);
  EXPECT_TRUE(pedigreelist.pheadset);
  EXPECT_EQ(pedigreelist.nskip_precs, 2);
  EXPECT_TRUE(shows(" \"ped.dat\": skipping first  2 lines\n")) << screen_text();
  const std::vector<std::string> want = {"1 0 0", "2 0 0", "3 1 2"};
  EXPECT_EQ(records(), want);
  rewind_pedfile(1);
  EXPECT_EQ(records(), want);
  close_pedfile(1);
  // a later opening neither recounts nor checks again
  clear_screen();
  // This file also has two header lines, so the stored count still fits. Its last line would fail
  // the check on the first column, so an empty screen, with verbose still on, shows that no check
  // ran.
  ped("# animal sire dam\n#\n1 0 0\nnot checked again\n");
  open_pedfile(1);
  EXPECT_EQ(screen_text(), "");
  EXPECT_EQ(records().front(), "1 0 0");
  close_pedfile(1);
}

// Files that stop the run at their first opening, and the lines they stop with.
struct BadPed {
  // The name also becomes the test name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  const char* text;
  std::vector<std::string> shown, not_shown;
};

class PedStops : public Pedfile, public ::testing::WithParamInterface<BadPed> {};

TEST_P(PedStops, Diagnosis) {
  const BadPed& c = GetParam();
  // An empty text still creates a file, so the case of no file at all has to be told apart by
  // name.
  if (std::string(c.name) != "missing") ped(c.text);
  bool stopped = false;
  // The stop is caught by hand because several messages are checked after it; an exit with a
  // status other than 1 leaves stopped false and fails the test.
  try {
    open_pedfile(1);
  } catch (const tavrin_exit& e) {
    stopped = e.status == 1;
  }
  EXPECT_TRUE(stopped);
  for (const auto& t : c.shown) EXPECT_TRUE(shows(t)) << t << "\n" << screen_text();
  for (const auto& t : c.not_shown) EXPECT_FALSE(shows(t)) << t << "\n" << screen_text();
}

const std::string kLine2 = "  ... no. of records read successfully =";

INSTANTIATE_TEST_SUITE_P(
    Cases, PedStops,
    ::testing::Values(
        BadPed{"missing", "",
               {" TAVRIN input file specified does not exist/not found",
                "Looking for the PEDIGREE file \"ped.dat\""},
               {}},
        BadPed{"empty", "", {"pheadset", " pheadset: pedigree file \"ped.dat\" holds no record\n",
                             "  ... the file is empty or has header (\"#\") or blank lines only\n",
                             " Programmed (error) stop for \"TAVRIN\" encountered"}, {}},
        BadPed{"header_only", "# one\n\n# two\n   \n", {"pheadset", " pheadset: pedigree file \"ped.dat\" holds no record\n"}, {}},
        BadPed{"id_beyond_32_bits", "1 0 0\n12 3000000000 0\n",
               {" Error reading *second* column in pedigree file", kLine2 + "                    1",
                "    ... last line read : \"12 3000000000 0\"",
                "  ... this appears to be due to an invalid ID", "3000000000",
                "  ... remember: the biggest integer number allowed is  2147483647"},
               {"non-numerical"}},
        BadPed{"hash_line_among_records", "# header\n1 0 0\n2 0 0\n# not a header line\n3 1 2\n",
               {" Error reading *first* column in pedigree file", kLine2 + "                    2",
                "  ... this appears to be due to a non-numerical ID",
                "  ... non-digit in position           1\n #\n"},
               {}},
        BadPed{"letter_in_id", "12 A3 0\n",
               {" Error reading *second* column in pedigree file",
                "  ... non-digit in position           3\n 12\n"},
               {}},
        BadPed{"fraction", "12 3.5 0\n",
               {" Error reading *second* column in pedigree file",
                "    ... last line read : \"12 3.5 0\""},
               {"this appears", "non-digit"}},
        BadPed{"negative_beyond_range", "12 0 -3000000000\n",
               {" Error reading *third* column in pedigree file"},
               {"this appears"}},
        BadPed{"short_record", "1 0 0\n2 0 0\n12 3\n4 1 2\n",
               {" Incomplete record in pedigree file: no value for column           3",
                kLine2 + "                    2", "    ... last line read : \"12 3\"",
                "  ... at line no.                    3 of the file",
                "  ... each record must hold its           3 columns on one line"},
               {}},
        // records after a blank line are checked like the others
        BadPed{"bad_after_blank_line", "1 0 0\n\n2 x 0\n",
               {" Error reading *second* column in pedigree file", kLine2 + "                    1"},
               {}},
        BadPed{"null_value", "1,,0\n", {" Error reading *second* column in pedigree file"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A pedigree file without a record stops naming the file, in the log too.
TEST_F(Pedfile, AFileWithoutARecordStopsNamingItInTheLog) {
  ped("# animal sire dam\n\n");
  EXPECT_STOP(open_pedfile(1), " pheadset: pedigree file \"ped.dat\" holds no record\n");
  EXPECT_NE(log_text().find(" pheadset: pedigree file \"ped.dat\" holds no record"), std::string::npos) << log_text();
  EXPECT_NE(log_text().find("Programmed (error) stop"), std::string::npos) << log_text();
}

// If lines were cut at 90 characters, the first record would look blank, as its digits start in
// column 101, and only one record would be found.
TEST_F(Pedfile, LongRecordsReadWhole) {
  // a record longer than 90 characters is read whole
  ped(std::string(100, ' ') + "5 0 0\n6 5 0" + std::string(100, ' ') + "\n");
  open_pedfile(1);
  EXPECT_EQ(records().size(), 2u);
  close_pedfile(1);
}

TEST_F(Pedfile, DeclaredColumnsMustBeOnTheLine) {
  pedigreelist.inbrpredef = true;
  pedigreelist.ivarinbr = 4;
  ped("1 0 0 0.0\n2 0 0\n");
  EXPECT_STOP(open_pedfile(1), "no value for column           4");
  clear_screen();
  // While pheadset is true an opening skips the check, so it is cleared before each new file.
  pedigreelist.pheadset = false;
  ped("1 0 0 0.0\n2 0 0 x\n");
  EXPECT_STOP(open_pedfile(1), " Error reading *fourth* column in pedigree file");
  clear_screen();
  pedigreelist.pheadset = false;
  ped("1 0 0 0.0\n2 0 0 0.125\n");
  open_pedfile(1);
  close_pedfile(1);
  // an item beyond the layout: another layout, or records run together
  clear_screen();
  pedigreelist.pheadset = false;
  ped("1 0 0 0.0\n\n2 0 0 0.125 1\n");
  EXPECT_STOP(open_pedfile(1), " Surplus item in pedigree file \"" + rtrim(filenames.pedfile) +
                                   "\" at line no.           3\n");
  EXPECT_NE(screen_text().find("  ... this run reads           4 items per record"), std::string::npos)
      << screen_text();
}

// The layout of a record from the qualifiers of the pedigree-file line.
struct LayoutCase {
  // The fields up to intermediate are settings; those from nint on are the layout expected from
  // them.
  const char* name;
  bool mgd, inbr, sex;
  int ivarsex;
  bool genomic, ggrpeds;
  double ggscale;
  int nggroups;
  bool intermediate;
  int nint, sex_col;
  bool type_col;
  PedLayout::Tail tail;
  int ntail;
};

class Layouts : public Pedfile, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(Layouts, FromQualifiers) {
  const LayoutCase& c = GetParam();
  options.siremgd = options.siremodel = c.mgd;
  pedigreelist.inbrpredef = c.inbr;
  pedigreelist.sexpredef = c.sex;
  pedigreelist.ivarsex = c.ivarsex;
  if (c.genomic) singlestep.krndgin = 2;
  geneticgroups.ggrpeds = c.ggrpeds;
  geneticgroups.ggscale = c.ggscale;
  geneticgroups.nggroups = c.nggroups;
  pedigreelist.ped_intermediate = c.intermediate;
  const PedLayout l = ped_layout();
  EXPECT_EQ(l.nint, c.nint);
  EXPECT_EQ(l.mgd, c.mgd);
  EXPECT_EQ(l.type_col, c.type_col);
  EXPECT_EQ(l.sex_col, c.sex_col);
  EXPECT_EQ(l.tail, c.tail);
  EXPECT_EQ(l.ntail, c.ntail);
}

using T = PedLayout::Tail;
// A sex column directly after the identities joins the integer block, giving nint 4 and sex_col 4.
// Behind an inbreeding column it moves to the tail instead, so "inbr_sex" has nint 3, sex_col 0
// and ntail 2. With three groups, a scale of 1.0 gives a tail of three proportions, but a scale of
// 0.0 gives two codes, one per parent side, whatever the number of groups.
INSTANTIATE_TEST_SUITE_P(
    Cases, Layouts,
    ::testing::Values(
        LayoutCase{"plain", false, false, false, 0, false, false, -1, 0, false, 3, 0, false, T::none, 0},
        LayoutCase{"mgd", true, false, false, 0, false, false, -1, 0, false, 4, 0, false, T::none, 0},
        LayoutCase{"sex_at_type_column", false, false, true, 4, false, false, -1, 0, false, 4, 4, true,
                   T::none, 0},
        LayoutCase{"mgd_sex", true, false, true, 5, false, false, -1, 0, false, 5, 5, true, T::none, 0},
        LayoutCase{"inbr_sex", false, true, true, 5, false, false, -1, 0, false, 3, 0, false, T::inbr, 2},
        LayoutCase{"genomic_inbr", false, true, false, 0, true, false, -1, 0, false, 4, 0, true, T::inbr, 1},
        LayoutCase{"group_proportions", false, false, false, 0, false, true, 1.0, 3, false, 4, 0, true,
                   T::gprops, 3},
        LayoutCase{"upg_codes", false, false, false, 0, false, true, 0.0, 3, false, 4, 0, true,
                   T::upgcodes, 2},
        // the metafounder set-up's own file: the integer block only, whatever its name
        LayoutCase{"intermediate", false, true, false, 0, true, true, 1.0, 3, true, 4, 0, true, T::none, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Pedfile, OwnFileReadFromItsFirstLine) {
  ped("# h1\n# h2\n1 0 0\n2 0 0\n3 1 2\n");
  open_pedfile(1);
  close_pedfile(1);
  // The test needs a skip count above 0: applied to the two-line file below, it would swallow both
  // records.
  ASSERT_EQ(pedigreelist.nskip_precs, 2);
  // a file the program wrote, named like the metafounder file or not
  test::write_file(dir() / "tmpped.dat", "7 0 0 1\n8 7 0 1\n");
  pedigreelist.inbrpredef = true;
  // The flag true limits the layout to the integer block, so the tail is none although inbrpredef
  // is set. The returned state must be kept, as restore_pedfile needs it to bring back the skip
  // count and the tail.
  PedfileState old = use_own_pedfile("tmpped.dat", true);
  EXPECT_EQ(ped_layout().tail, PedLayout::Tail::none);
  open_pedfile(1);
  EXPECT_EQ(records(), (std::vector<std::string>{"7 0 0 1", "8 7 0 1"}));
  close_pedfile(1);
  restore_pedfile(old);
  EXPECT_EQ(pedigreelist.nskip_precs, 2);
  EXPECT_EQ(ped_layout().tail, PedLayout::Tail::inbr);
  // a user's file of that name is counted, checked and read with the layout
  // of the qualifiers
  test::write_file(dir() / "tmpped.dat", "# h\n7 0 0 0.5\n8 7 0\n");
  // Setting the name directly, without use_own_pedfile, makes this a user's file: the layout must
  // not depend on the name. Its second record lacks the inbreeding column and stops the run.
  filenames.pedfile = "tmpped.dat";
  pedigreelist.pheadset = false;
  EXPECT_EQ(ped_layout().tail, PedLayout::Tail::inbr);
  EXPECT_STOP(open_pedfile(1), "no value for column           4");
}

TEST_F(Pedfile, ReducedPedigreeWithoutHeader) {
  ped("# h1\n1 0 0\n");
  open_pedfile(1);
  close_pedfile(1);
  test::write_file(dir() / "ReducedPedFile.dat", "       1       0       0\n");
  // The earlier file left a skip count of 1, which would hide the only record here if it were
  // still applied.
  use_own_pedfile("ReducedPedFile.dat", false);
  open_pedfile(1);
  EXPECT_EQ(records().size(), 1u);
  close_pedfile(1);
}

}  // namespace
}  // namespace tvn
