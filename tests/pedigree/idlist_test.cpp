// The identity list, its look-up, the record check and the summary head of
// runs without a pedigree.
#include <omp.h>

#include <algorithm>

#include "ped_fixture.h"
#include "pedigree/ped_internal.h"
#include "pedigree/pedigree.h"
#include "pedigree/pedlist.h"
#include "support/cases.h"

namespace tvn {
namespace {

using test::CaseTest;
using test::fill_list;
using test::named_by;

class IdListTest : public test::TvnTest {};

TEST_F(IdListTest, FindAnimAtTheEndsBetweenAndOutside) {
  fill_list({{5, 0, 0}, {9, 0, 0}, {12, 5, 9}, {40, 12, 0}});
  int32_t r = -1;
  const std::pair<int32_t, int32_t> cases[] = {{5, 1}, {9, 2}, {12, 3}, {40, 4},
                                               {10, 0}, {4, 0}, {41, 0}, {0, 0}};
  for (auto [id, want] : cases) {
    find_anim(id, r, 0);
    EXPECT_EQ(r, want) << id;
  }
  EXPECT_EQ(screen_text(), "");
  EXPECT_STOP(find_anim(10, r, -1), "Error in \"find_anim\" : animal/dam code not found !");
  EXPECT_NE(screen_text().find(" ID in data =          10"), std::string::npos) << screen_text();
  clear_screen();
  EXPECT_STOP(find_anim(41, r, -1), "pedigree list           0           5          40");
}

// Any arrival order gives the ascending list of distinct identities; a
// descending pedigree of many animals does not cost a shift per animal.
TEST_F(IdListTest, AnyOrderGivesTheSortedDistinctList) {
  ped::IdList l(1000000);
  for (int32_t id = 300000; id >= 1; --id) {
    l.add(id, 1);
    if (id % 3 == 0) l.add(id + 1, 2);  // parents already listed
  }
  l.flush();
  ASSERT_EQ(l.ids().size(), 300001u);
  EXPECT_EQ(numbers.nanim, 300001);
  for (size_t i = 0; i < l.ids().size(); ++i) ASSERT_EQ(l.ids()[i], static_cast<int32_t>(i + 1));
  ped::IdList m(10);
  for (int32_t id : {7, 3, 9, 3, 1, 7, 12, 2}) m.add(id, 1);
  m.flush();
  EXPECT_EQ(m.ids(), (std::vector<int32_t>{1, 2, 3, 7, 9, 12}));
}

// A long list in scattered order with repeats, sorted by the threads in
// blocks: the sorted distinct identities at any thread count.
TEST_F(IdListTest, ScatteredListSortedByTheThreads) {
  std::vector<int32_t> in;
  uint32_t x = 12345;
  for (int k = 0; k < 400000; ++k) {
    x = x * 1664525u + 1013904223u;
    in.push_back(static_cast<int32_t>(x % 150000u) + 1);
  }
  std::vector<int32_t> want = in;
  std::sort(want.begin(), want.end());
  want.erase(std::unique(want.begin(), want.end()), want.end());
  const int saved = omp_get_max_threads();
  for (const int nt : {1, 3, 8}) {
    omp_set_num_threads(nt);
    ped::IdList l(1000000);
    l.add(150001, 1);  // the later ones wait to be sorted
    for (const int32_t id : in) l.add(id, 1);
    l.flush();
    std::vector<int32_t> got = l.ids();
    got.pop_back();
    EXPECT_EQ(got, want) << nt << " threads";
  }
  omp_set_num_threads(saved);
}

// Identities entered at once: the list that entering them one by one
// gives, with identities close together (marked in a table over their
// range) or far apart (sorted), 0 passed over, at any thread count; a list
// that would exceed its capacity stays as it was.
TEST_F(IdListTest, IdentitiesEnteredAtOnceAtAnyThreadCount) {
  struct Case {
    const char* name;
    int32_t range, count;  // identities drawn from 1..range
  };
  const Case cases[] = {{"close", 90000, 300000}, {"far_apart", 2000000000, 300000}, {"few", 50, 40}};
  const int saved = omp_get_max_threads();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int32_t> in;
    uint32_t x = 99;
    for (int32_t k = 0; k < c.count; ++k) {
      x = x * 1664525u + 1013904223u;
      in.push_back(k % 5 == 0 ? 0 : static_cast<int32_t>(x % static_cast<uint32_t>(c.range)) + 1);
    }
    const std::vector<int32_t> listed{in[1], in[2], 7};
    ped::IdList one(10000000);
    for (const int32_t id : listed) one.add(id, 1);
    for (const int32_t id : in)
      if (id != 0) one.add(id, 1);
    one.flush();
    bool repeated = false;
    const std::vector<int32_t> animals = ped::distinct_ids(in, 3, &repeated);
    std::vector<int32_t> want;
    for (size_t k = 0; k < in.size(); k += 3)
      if (in[k] > 0) want.push_back(in[k]);
    std::sort(want.begin(), want.end());
    const bool want_repeated = std::adjacent_find(want.begin(), want.end()) != want.end();
    want.erase(std::unique(want.begin(), want.end()), want.end());
    for (const int nt : {1, 2, 3, 8}) {
      SCOPED_TRACE(nt);
      omp_set_num_threads(nt);
      ped::IdList l(10000000);
      for (const int32_t id : listed) l.add(id, 1);
      ASSERT_TRUE(l.add_all(in));
      EXPECT_EQ(l.ids(), one.ids());
      EXPECT_EQ(numbers.nanim, static_cast<int32_t>(one.ids().size()));
      bool rep = !want_repeated;
      EXPECT_EQ(ped::distinct_ids(in, 3, &rep), want);
      EXPECT_EQ(rep, want_repeated);
      EXPECT_EQ(ped::distinct_ids(in, 3), animals);
      ped::IdList small(static_cast<int64_t>(one.ids().size()) - 1);
      for (const int32_t id : listed) small.add(id, 1);
      EXPECT_FALSE(small.add_all(in));
      EXPECT_EQ(small.ids(), ped::distinct_ids(listed));
    }
    omp_set_num_threads(saved);
    EXPECT_EQ(animals, want);
    EXPECT_EQ(repeated, want_repeated);
  }
}

// Exactly cap distinct identities fit, repeats included; the next new one
// stops, whether it arrives in order or not.
TEST_F(IdListTest, CapacityBoundsTheList) {
  struct Case {
    std::vector<int32_t> fill;
    int32_t next;
  };
  const Case cases[] = {{{2, 4, 6, 8, 10}, 11}, {{10, 8, 6, 4, 2}, 5}, {{10, 8, 6, 4, 2}, 1}};
  for (const Case& c : cases) {
    ped::IdList l(5);
    for (int32_t id : c.fill) l.add(id, 1);
    l.add(6, 2);
    l.add(10, 1);
    l.flush();
    EXPECT_EQ(numbers.nanim, 5);
    clear_screen();
    EXPECT_STOP(
        {
          l.add(c.next, 1);
          l.flush();
        },
        "**** Too many animals in pedigree - current max. is           5");
  }
}

TEST_F(IdListTest, InvalidIdentityStops) {
  ped::IdList l(5);
  EXPECT_STOP(l.add(0, 1), "Error in pedigrees: invalid animal ID           0 anim");
}

// Capacity from the animal limit and the run kind, formed in 64 bits and
// bounded by the largest identity.
TEST_F(IdListTest, CapacityOfTheRunKinds) {
  EXPECT_EQ(ped::idlist_capacity(), 1499999);
  options.bluponly = true;
  EXPECT_EQ(ped::idlist_capacity(), 2999998);
  options.s2step = true;
  EXPECT_EQ(ped::idlist_capacity(), 37499975);
  parameters.maxan = 99999999;  // 25 times this passes 2^31
  EXPECT_EQ(ped::idlist_capacity(), 2147483646);
}

struct CheckCase {
  std::vector<int32_t> blk;
  bool siremgd, selfing, sire_model, metafounder;
  const char* msg;  // nullptr: accepted
};

const CheckCase kCheckCases[] = {
    {{0, 0, 0}, false, false, false, false, "Invalid animal ID"},
    {{-4, 0, 0}, false, false, false, false, "Invalid animal ID"},
    {{10, -1, 0}, false, false, false, false, "Invalid sire ID  "},
    {{10, 0, -2}, false, false, false, false, "Invalid dam ID   "},
    {{10, 12, 3}, false, false, false, false, "Animal ID smaller than parent ID"},
    {{10, 3, 12}, false, false, false, false, "Animal ID smaller than parent ID"},
    {{10, 10, 3}, false, false, false, false, "Animal and sire ID identical"},
    {{10, 3, 10}, false, false, false, false, "Animal and dam ID identical "},
    {{10, 3, 3}, false, false, false, false, "Sire and dam ID identical  "},
    {{10, 3, 3}, false, true, false, false, nullptr},
    {{10, 3, 3}, false, false, true, false, nullptr},
    {{10, 3, 3}, false, false, false, true, nullptr},
    {{10, 0, 0}, false, false, false, false, nullptr},
    {{10, 0, 0, 0}, true, false, false, false, nullptr},
    {{10, 2, 3, 12}, true, false, false, false, "Animal ID smaller than MGD ID"},
    {{10, 2, 3, 10}, true, false, false, false, "Animal and MGD ID identical"},
    {{10, 2, 3, 2}, true, false, false, false, "Sire and MGD ID identical"},
    {{10, 2, 3, 3}, true, false, false, false, "MGS and MGD ID identical"},
    {{10, 2, 3, -1}, true, false, false, false, "Invalid MGDam ID   "},
};

using RecordCheck = CaseTest<IdListTest, CheckCase>;

TEST_P(RecordCheck, StopsOrAccepts) {
  const CheckCase& c = GetParam();
  options.siremgd = c.siremgd;
  options.selfing = c.selfing;
  options.siremodel = c.sire_model;
  options.metafounder = c.metafounder;
  if (c.msg == nullptr) {
    EXPECT_NO_THROW(ped::ped_check(c.blk)) << c.blk[0] << " " << c.blk[1] << " " << c.blk[2];
    return;
  }
  EXPECT_STOP(ped::ped_check(c.blk), c.msg);
  EXPECT_NE(screen_text().find("***** ERROR(S) in pedigree file"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(IdList, RecordCheck, ::testing::ValuesIn(kCheckCases),
                         named_by([](const CheckCase& c) { return c.msg ? std::string(c.msg) : "accepted"; }));

// With metafounders sire = dam is shown only beside another failure.
TEST_F(IdListTest, MetafounderSireEqualToDamOnlyBesideAnotherFailure) {
  options.siremgd = true;  // as the last record check left it
  options.metafounder = true;
  EXPECT_STOP(ped::ped_check({10, 12, 12}), "Sire and dam ID identical  ");
}

TEST_F(IdListTest, SummaryHeadWithoutPedigree) {
  version_stamp.version = {2021, 6, 7};
  model.analysis = "UNI";
  filenames.parfile = "run.par";
  ginit_list();
  unit(9) << " later section\n";
  unit_close(9);
  const auto l = test::file_lines("SumPedigree.out");
  ASSERT_GE(l.size(), 7u);
  EXPECT_EQ(l[2], "        Program TAVRIN: Summary of information about \"Relationship\" matrices");
  EXPECT_NE(l[5].find("Analysis type"), std::string::npos);
  EXPECT_EQ(l.back(), " later section");
}

}  // namespace
}  // namespace tvn
