// The pedigree list from a pedigree file and the data, its pruning with the
// summary file, and the faulty pedigrees that stop the run.
#include "ped_fixture.h"
#include "pedigree/ped_internal.h"
#include "pedigree/pedigree.h"
#include "pedigree/pedlist.h"
#include "support/cases.h"

namespace tvn {
namespace {

using test::CaseTest;
using test::data_layout;
using test::file_lines;
using test::named_by;
using test::PedRun;

class PedList : public PedRun {};

// Animals listed in the pedigree, parents without a record and animals of
// the data get running numbers in ascending order; an offspring listed
// before its parents is read all the same.
TEST_F(PedList, IdentitiesFromPedigreeAndData) {
  version_stamp.version = {2021, 6, 7};
  ped("# header\n"
      "30 20 10\n"
      "\n"
      "20 0 0\n"
      "25 20 5\n");
  records({{30, 1}, {40, 2}, {25, 1}, {41, 1}});
  pedigree_list();
  EXPECT_EQ(numbers.nanim, 7);
  const std::vector<int32_t> ids(pedigreelist.idvec.begin(), pedigreelist.idvec.end());
  EXPECT_EQ(ids, (std::vector<int32_t>{2147483647, 5, 10, 20, 25, 30, 40, 41}));
  const std::vector<int32_t> sires(pedigreelist.jdvec.begin(), pedigreelist.jdvec.end());
  const std::vector<int32_t> dams(pedigreelist.kdvec.begin(), pedigreelist.kdvec.end());
  EXPECT_EQ(sires, (std::vector<int32_t>{0, 0, 0, 3, 3, 0, 0}));
  EXPECT_EQ(dams, (std::vector<int32_t>{0, 0, 0, 1, 2, 0, 0}));
  unit_close(9);
  const auto l = file_lines("SumPedigree.out");
  ASSERT_GE(l.size(), 10u);
  EXPECT_EQ(l[2], "        Program TAVRIN: Summary of Pedigree Information and related");
  const std::vector<std::string> tail(l.end() - 3, l.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      " No. of animal IDs in pedigree file                =            5",
                      " No. of add. animal IDs in data file               =            2",
                      " No. of animal IDs in total                        =            7"}));
  EXPECT_TRUE(shows(" Pedigree file                                     = ped.dat\n")) << screen_text();
  EXPECT_TRUE(shows(" Total no. of animal IDs found                     =            7\n"));
  // the animals of the data without a line or a parent's place in the file
  const std::string note =
      " Note: 2 animal IDs of the data are not in the pedigree file \"ped.dat\": each is taken as a base animal\n"
      " ... they are 40 41\n";
  EXPECT_TRUE(shows(note)) << screen_text();
  EXPECT_NE(log_text().find("... they are 40 41"), std::string::npos);
}

// The whole chain on a hand-built pedigree: list, pruning and the
// statistics of the effect in "SumPedigree.out", value by value.
TEST_F(PedList, SummaryOfAHandBuiltPedigree) {
  ped("1 0 0\n2 0 0\n3 0 0\n4 1 2\n5 1 2\n6 1 3\n7 4 5\n8 4 6\n9 0 6\n10 7 8\n");
  records({{3, 1}, {4, 2}, {6, 1}, {7, 3}, {8, 8}, {10, 25}});
  options.randreg = true;
  model.kkfit(1) = 2;  // minimum numbers of records 1, 2, 3
  pedigree_list();
  secateurs();
  EXPECT_FALSE(unit_isopen(9));
  EXPECT_EQ(pedigreelist.nannew(1), 9);
  EXPECT_EQ(pedigreelist.iranno(1), 1);
  EXPECT_FALSE(pedigreelist.idvec.allocated());
  const auto l = file_lines("SumPedigree.out");
  const auto want = test::ten_animal_section(1);
  ASSERT_GE(l.size(), want.size() + 3);
  EXPECT_EQ(l[l.size() - want.size() - 1],
            " No. of animal IDs in total                        =           10");
  for (size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ(l[l.size() - want.size() + i], want[i]) << "line " << i + 1;
}

// With pruning switched off the slot keeps every animal and the section
// is still written; a second effect of the same name shares the matrix.
TEST_F(PedList, UnprunedSlotAndSharedMatrix) {
  genetic_effects({"NRM", "NRM"});
  model.krandom(2) = "animal";
  ped("1 0 0\n2 0 0\n3 1 2\n4 0 0\n");
  records({{3, 2}});
  options.noprune = true;
  pedigree_list();
  secateurs();
  EXPECT_EQ(pedigreelist.idwec.extent(2), 1);
  EXPECT_EQ(pedigreelist.nannew(1), 4);
  const std::string s = test::read_file("SumPedigree.out");
  EXPECT_NE(s.find(test::stat_line("No. of animals after pruning", 4)), std::string::npos);
  EXPECT_NE(s.find(" ... proportion (%) remaining               =     100.0"), std::string::npos);
  EXPECT_EQ(s.find("random effect :    2"), std::string::npos);
}

struct Faulty {
  const char* name;
  const char* ped;
  std::vector<std::pair<int32_t, int32_t>> recs;
  std::vector<const char*> shown;
  bool selfing = false;
  bool sex_effect = false;  // the genetic effect is "SEX": its data give no identities
  int32_t maxan = 1499999;
  bool checked = false;     // the file counts as checked (a reduced file)
};

// Faulty pedigrees and the stops they give; each is accepted once the
// fault is removed or allowed.
// Records of animal 1 where a case gives none.
const std::vector<Faulty> kFaulty = {
    {"animal below parent", "1 0 0\n2 5 1\n5 0 0\n", {},
     {" ***** ERROR(S) in pedigree file \"ped.dat\", line 2\n Animal ID smaller than parent ID           2"
      "           5           1\n",
      " ... animal IDs are whole numbers, every parent's ID smaller than its offspring's:\n"
      "     number the animals so that parents come before their offspring\n"}},
    {"loop of two", "1 0 0\n2 3 1\n3 2 0\n", {},
     {"pedigree file \"ped.dat\", line 2\n",
      " ... a loop in the pedigree: 2 -> 3 -> 2 (each ID followed by one of its parents)\n"
      " ... no animal can be its own ancestor: correct the parents of these records\n"}},
    {"loop of three", "# animal sire dam\n1 0 0\n2 4 0\n3 2 1\n4 3 0\n", {},
     {"pedigree file \"ped.dat\", line 3\n", " ... a loop in the pedigree: 2 -> 4 -> 3 -> 2 (each"}},
    {"parent as sire and dam", "1 0 0\n2 0 0\n3 1 2\n4 2 1\n", {},
     {"***** ERROR in pedigree : Parent occurs as both sire & dam           2"}},
    {"sire equal to dam", "1 0 0\n3 1 1\n", {}, {"Sire and dam ID identical  "}},
    {"conflicting duplicate", "1 0 0\n2 0 0\n4 0 0\n5 1 2\n5 1 4\n", {},
     {"Duplicate ID in pedigree file - record no.           5 IDs           5           1           4",
      "Mismatch with previous parental IDs given           1           2"}},
    {"conflicting consecutive duplicate", "1 0 0\n2 0 0\n3 1 2\n3 2 1\n", {},
     {"Duplicate ID in pedigree file", "Mismatch with previous parental IDs given"}},
    {"data animal not in the list", "1 0 0\n2 1 0\n", {{2, 1}, {7, 1}},
     {"Error in \"find_anim\" : animal/dam code not found !", "ID in data =           7"},
     false, true},
    {"too many animals", "1 0 0\n2 0 0\n3 1 2\n4 0 0\n5 0 0\n6 0 0\n", {},
     {"**** Too many animals in pedigree - current max. is           5"}, false, false, 5},
    {"animals of the data beyond the limit", "1 0 0\n2 0 0\n3 1 2\n", {{9, 1}, {8, 1}},
     {"**** Too many animals in pedigree - current max. is           4"}, false, false, 4},
    {"record cut short", "1 0 0\n2 1\n3 1 2\n", {},
     {"Error reading pedigree file \"ped.dat\"", "record no.           2 at line no.           2",
      "column           3 missing", "last line read : \"2 1\""},
     false, false, 1499999, true},
    {"text in a record", "1 0 0\n\n2 x 0\n", {},
     {"record no.           2 at line no.           3", "column           2 not a valid number"},
     false, false, 1499999, true},
};

// The run of each case sets up its own layout and effect.
class FaultyPedigree : public CaseTest<PedRun, Faulty> {
 protected:
  void SetUp() override { DataTest::SetUp(); }
};

TEST_P(FaultyPedigree, Stops) {
  const Faulty& c = GetParam();
  data_layout(1, 3);
  genetic_effects({c.sex_effect ? "SEX" : "NRM"});
  filenames.pedfile = "ped.dat";
  options.pedigrees = true;
  options.batchrun = true;
  options.selfing = c.selfing;
  parameters.maxan = c.maxan;
  pedigreelist.pheadset = c.checked;
  ped(c.ped);
  records(c.recs.empty() ? std::vector<std::pair<int32_t, int32_t>>{{1, 1}} : c.recs);
  bool stopped = false;
  try {
    pedigree_list();
    secateurs();
  } catch (const tavrin_exit& e) {
    stopped = true;
    EXPECT_EQ(e.status, 1);
  }
  EXPECT_TRUE(stopped);
  for (const char* m : c.shown) EXPECT_TRUE(shows(m)) << m << "\n" << screen_text();
}

INSTANTIATE_TEST_SUITE_P(PedList, FaultyPedigree, ::testing::ValuesIn(kFaulty),
                         named_by([](const Faulty& c) { return std::string(c.name); }));

// The same pedigrees pass once allowed: selfing, a repeat with the same parents.
class AllowedPedigree : public CaseTest<PedRun, std::pair<const char*, const char*>> {
 protected:
  void SetUp() override { DataTest::SetUp(); }
};

TEST_P(AllowedPedigree, Passes) {
  const auto& [text, shown] = GetParam();
  data_layout(1, 3);
  genetic_effects({"NRM"});
  filenames.pedfile = "ped.dat";
  options.pedigrees = options.batchrun = options.selfing = true;
  ped(text);
  records({{1, 1}});
  EXPECT_NO_THROW(pedigree_list()) << text << screen_text();
  if (shown) {
    EXPECT_TRUE(shows(shown)) << screen_text();
  }
}

INSTANTIATE_TEST_SUITE_P(
    PedList, AllowedPedigree,
    ::testing::Values(std::pair<const char*, const char*>{"1 0 0\n3 1 1\n", nullptr},
                      std::pair<const char*, const char*>{
                          "1 0 0\n2 0 0\n3 1 2\n4 0 0\n3 1 2\n3 1 2\n",
                          "Repeated records of animals with the same parents (ignored) =           2"}),
    named_by([](const std::pair<const char*, const char*>& c) { return std::string(c.first); }));

// Sex codes, given inbreeding and animal types by their columns; a column
// that would be both sex and animal type is refused.
TEST_F(PedList, OptionalColumns) {
  pedigreelist.sexpredef = pedigreelist.inbrpredef = true;
  pedigreelist.ivarinbr = 4;
  pedigreelist.ivarsex = 5;
  ped("1 0 0 0.0 1\n2 0 0 0 2\n3 1 2 0.25 2\n");
  records({{3, 1}, {9, 1}});
  pedigree_list();
  EXPECT_EQ(std::vector<int32_t>(pedigreelist.jsex.begin(), pedigreelist.jsex.end()),
            (std::vector<int32_t>{1, 2, 2, -9}));
  EXPECT_EQ(pedigreelist.jnbreed(3), 0.25);
  EXPECT_EQ(pedigreelist.jnbreed(4), 0.0);
}

// One NRM effect on "ped.dat", the data of animals 3 and 9.
class PedListColumns : public PedRun {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    data_layout(1, 3);
    genetic_effects({"NRM"});
    filenames.pedfile = "ped.dat";
    records({{3, 1}, {9, 1}});
  }
};

TEST_F(PedListColumns, SexColumnThatIsTheAnimalTypeColumnStops) {
  pedigreelist.sexpredef = true;
  pedigreelist.ivarsex = 4;
  singlestep.krndgin = 1;
  ped("1 0 0 1\n2 0 0 2\n");
  EXPECT_STOP(pedigree_list(), "is declared for the \"sex\" code (+SEX) but is the \"animal type\" column");
}

// Animal types: 1..3 accepted, others stop; the data still hold animal 9.
TEST_F(PedListColumns, AnimalTypes) {
  singlestep.krndgin = 1;
  ped("1 0 0 2\n2 0 0 1\n3 1 2 3\n");
  pedigree_list();
  EXPECT_EQ(std::vector<int32_t>(singlestep.itvec.begin(), singlestep.itvec.end()),
            (std::vector<int32_t>{2, 1, 3, 1}));  // 9 of the data: type 1
  unit_close_all();
  ped("1 0 0 2\n2 0 0 4\n");
  pedigreelist.pheadset = false;
  EXPECT_STOP(pedigree_list(), "Animal \"type\" code wrong? animal ID =           2           4");
}

// Metafounders come first in the file and must carry the smallest IDs.
TEST_F(PedList, MetafoundersHaveTheSmallestIds) {
  options.metafounder = true;
  pedigreelist.nmfou = 2;
  ped("1 0 0\n2 0 0\n10 1 2\n11 10 2\n");
  records({{11, 1}});
  EXPECT_NO_THROW(pedigree_list()) << screen_text();
  unit_close_all();
  pedigreelist.pheadset = false;
  ped("5 0 0\n6 0 0\n1 0 0\n11 5 6\n");
  EXPECT_STOP(pedigree_list(), "Metafounders must have the smallest IDs of the pedigree");
}

}  // namespace
}  // namespace tvn
