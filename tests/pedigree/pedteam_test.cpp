// The pedigree stage (reduction, pedigree list, slots and their statistics)
// on a pedigree file held in memory, whose records the threads read and
// check: the files, lists, messages and stops of the record-by-record
// passes over the file, at any thread count.
#include <omp.h>

#include <algorithm>
#include <filesystem>

#include "ped_fixture.h"
#include "pedigree/ped_internal.h"
#include "pedigree/pedigree.h"
#include "pedigree/pedlist.h"
#include "support/cases.h"

namespace tvn {
namespace {

using test::CaseTest;
using test::named_by;

struct StageOutcome {
  bool stopped = false;
  std::string screen, reduced, summary;
  std::vector<int32_t> list;  // animals of slot 1, then identity, sire and dam of each
  bool operator==(const StageOutcome&) const = default;
};

class PedStage : public test::PedRun {
 protected:
  // The stage as the driver runs it, from the pedigree file "ped.dat".
  StageOutcome stage(bool held) {
    filenames.pedfile = "ped.dat";
    pedigreelist.pheadset = false;
    std::filesystem::remove("ReducedPedFile.dat");
    std::filesystem::remove("SumPedigree.out");
    clear_screen();
    StageOutcome o;
    hold_pedfile_text(held);
    try {
      reducepeds();
      pedigree_list();
      secateurs();
    } catch (const tavrin_exit&) {
      o.stopped = true;
    }
    hold_pedfile_text(false);
    unit_close_all();
    o.screen = screen_text();
    if (std::filesystem::exists("ReducedPedFile.dat")) o.reduced = test::read_file("ReducedPedFile.dat");
    if (std::filesystem::exists("SumPedigree.out")) o.summary = test::read_file("SumPedigree.out");
    if (!o.stopped) {
      const auto& pl = pedigreelist;
      const int32_t m = pl.nannew(1);
      o.list.push_back(m);
      for (int32_t i = 1; i <= m; ++i) o.list.insert(o.list.end(), {pl.idwec(i, 1), pl.jdwec(i, 1), pl.kdwec(i, 1)});
    }
    return o;
  }
};

struct Held {
  const char* name;
  const char* ped;
  std::vector<std::pair<int32_t, int32_t>> recs;  // identity and records
  const char* shown;                               // a line of the outcome, in both
  bool stops;
  int32_t maxan = 1499999;
  bool sex = false;  // a "SEX" effect: its animals of the data enter no list
};

const Held kHeld[] = {
    {"reduced", "# animal sire dam\n1 0 0\n2 0 0\n3 1 2\n4 0 0\n5 3 4\n6 0 0\n7 6 0\n", {{5, 2}, {3, 1}},
     "... no. of IDs \"linked\" to data", false},
    {"blank_and_header_lines", "# head\n#\n1 0 0\n\n2 0 0\n   \n3 1 2\n4 0 0\n", {{3, 1}},
     "Found redundant animals in pedigree", false},
    {"same_parents_repeated", "1 0 0\n2 0 0\n3 1 2\n3 1 2\n4 0 0\n5 3 4\n", {{5, 1}},
     "Duplicate ID in pedigree file - record no.           4 IDs           3           1           2", false},
    {"other_parents_repeated", "1 0 0\n2 0 0\n4 0 0\n5 1 2\n5 1 4\n6 5 4\n", {{6, 1}},
     "Mismatch with previous parental IDs given           1           2", true},
    {"late_record_refused", "1 0 0\n2 0 0\n3 1 2\n4 0 0\n5 9 4\n", {{3, 1}},
     "Animal ID smaller than parent ID", true},
    {"parent_as_sire_and_dam", "1 0 0\n2 0 0\n3 1 2\n4 2 1\n", {{3, 1}, {4, 1}},
     "***** ERROR in pedigree : Parent occurs as both sire & dam           2", true},
    {"too_many_animals", "1 0 0\n2 0 0\n3 1 2\n4 0 0\n5 0 0\n6 0 0\n",
     {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}},
     "**** Too many animals in pedigree - current max. is           5", true, 5},
    {"separators", "1,0,0\n2 0 0\n3 1 2\n4 0 0\n", {{3, 1}}, "Found redundant animals in pedigree", false},
    {"record_cut_short", "1 0 0\n2 0 0\n3 1\n", {{3, 1}}, "Incomplete record in pedigree file: no value for column           3", true},
    {"data_animal_not_listed", "1 0 0\n2 1 0\n", {{2, 1}, {7, 1}},
     "Error in \"find_anim\" : animal/dam code not found !", true, 1499999, true},
};

using HeldPedigree = CaseTest<PedStage, Held>;

TEST_P(HeldPedigree, GivesWhatTheFileGives) {
  const Held& c = GetParam();
  if (c.sex) genetic_effects({"SEX"});
  options.batchrun = true;
  parameters.maxan = c.maxan;
  ped(c.ped);
  records(c.recs);
  const StageOutcome file = stage(false);
  const StageOutcome held = stage(true);
  EXPECT_EQ(file.stopped, c.stops) << file.screen;
  EXPECT_NE(file.screen.find(c.shown), std::string::npos) << file.screen;
  EXPECT_EQ(held.screen, file.screen);
  EXPECT_EQ(held.reduced, file.reduced);
  EXPECT_EQ(held.summary, file.summary);
  EXPECT_EQ(held.list, file.list);
  EXPECT_EQ(held.stopped, file.stopped);
}

INSTANTIATE_TEST_SUITE_P(PedStage, HeldPedigree, ::testing::ValuesIn(kHeld),
                         named_by([](const Held& c) { return std::string(c.name); }));

class PedStageStress : public PedStage {};

// A pedigree of 120000 animals (parents unknown, among the earlier animals
// or founders without a record of their own) and scattered data records on
// a part of them: the files, messages and slot of the passes over the file
// at one thread, whatever the team, with identities close together and far
// apart.
TEST_F(PedStageStress, HeldPedigreeAtAnyThreadCount) {
  hash_tables.mlevels = 1000003;
  options.batchrun = true;
  const int32_t n = 120000;
  for (const int32_t step : {1, 7}) {
    SCOPED_TRACE(step);
    const auto id = [&](int32_t i) { return i == 0 ? 0 : 500 + i * step; };
    uint32_t x = 2024u + static_cast<uint32_t>(step);
    const auto draw = [&](uint32_t m) {
      x = x * 1664525u + 1013904223u;
      return (x >> 8) % m;
    };
    std::string text = "# animal sire dam\n";
    for (int32_t i = 1; i <= n; ++i) {
      int32_t s = 0, d = 0;
      if (i > 50 && draw(10) < 8) s = id(static_cast<int32_t>(2 * draw(static_cast<uint32_t>(i / 2)) + 1));
      if (i > 50 && draw(10) < 7) d = id(static_cast<int32_t>(2 * (draw(static_cast<uint32_t>((i - 1) / 2)) + 1)));
      if (i > 50 && i < 400 && draw(4) == 0) s = static_cast<int32_t>(2 * draw(200) + 1);  // founders 1..399
      if (s >= id(i) || d >= id(i)) s = d = 0;
      text += std::to_string(id(i)) + " " + std::to_string(s) + " " + std::to_string(d) + "\n";
    }
    ped(text);
    std::vector<std::pair<int32_t, int32_t>> recs;
    for (int32_t k = 0; k < 50000; ++k)
      recs.push_back({id(static_cast<int32_t>(n / 3 + draw(static_cast<uint32_t>(n - n / 3)))),
                      static_cast<int32_t>(1 + draw(3))});
    records(recs);
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    const StageOutcome file = stage(false);
    ASSERT_FALSE(file.stopped) << file.screen;
    ASSERT_NE(file.screen.find("Found redundant animals in pedigree"), std::string::npos) << file.screen;
    for (const int nt : {1, 2, 3, 8}) {
      SCOPED_TRACE(nt);
      omp_set_num_threads(nt);
      for (int rep = 0; rep < 2; ++rep) {
        const StageOutcome held = stage(true);
        EXPECT_EQ(held.reduced, file.reduced);
        EXPECT_EQ(held.summary, file.summary);
        EXPECT_EQ(held.list, file.list);
        EXPECT_EQ(held.screen, file.screen);
      }
    }
    omp_set_num_threads(saved);
  }
}

}  // namespace
}  // namespace tvn
