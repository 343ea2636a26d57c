// Pruning of a pedigree slot, the statistics section and the
// relationship-matrix numbers.
#include <omp.h>

#include <random>

#include "ped_fixture.h"
#include "pedigree/ped_internal.h"
#include "pedigree/pedlist.h"
#include "support/cases.h"

namespace tvn {
namespace {

using test::CaseTest;
using test::fill_list;
using test::named_by;
using test::stat_line;
using test::Trio;

class Prune : public test::TvnTest {
 protected:
  // Slot 1 of the given pedigree with records per identity; prunes it.
  int32_t prune(const std::vector<Trio>& t, const std::vector<std::pair<int32_t, int32_t>>& recs) {
    fill_list(t);
    ped::copy_slots(1);
    w.alloc(numbers.nanim);
    w.nrecs.fill(0);
    for (auto [id, nr] : recs) {
      int32_t i = 0;
      find_anim(id, i, -1);
      w.nrecs(i) = nr;
    }
    ped::count_progeny(1, w);
    return ped::prune_slot(1, w);
  }
  // Identity, sire and dam identities of animal i of slot 1 after pruning.
  Trio trio(int32_t i) const {
    const auto& pl = pedigreelist;
    const auto idof = [&](int32_t r) { return r > 0 ? pl.idwec(r, 1) : 0; };
    return {pl.idwec(i, 1), idof(pl.jdwec(i, 1)), idof(pl.kdwec(i, 1))};
  }
  ped::PruneWork w;
};

// The loop rule as a literal loop: marks, cuts and removals per loop, the
// counts of records and offspring fixed. Returns the loop of removal of
// every animal (0 kept) and fills the counts per loop.
std::vector<int> reference_prune(std::vector<int> sire, std::vector<int> dam,
                                 const std::vector<int>& nrecs, const std::vector<int>& nprogs,
                                 std::vector<std::pair<int, int>>& loops) {
  const int n = static_cast<int>(sire.size()) - 1;
  std::vector<int> alive(n + 1, 1), gone(n + 1, 0);
  for (int loop = 1;; ++loop) {
    std::vector<int> mark(n + 1, 0);
    int m1 = 0, m2 = 0;
    for (int i = 1; i <= n; ++i)
      if (alive[i] && nrecs[i] < 1 && nprogs[i] <= 1 && sire[i] < 1 && dam[i] < 1) mark[i] = 1, ++m1;
    for (int i = 1; i <= n; ++i)
      if (!mark[i] && alive[i] && nrecs[i] < 1 && nprogs[i] < 1) mark[i] = 2, ++m2;
    if (m1 + m2 == 0) break;
    loops.push_back({m1, m2});
    for (int i = 1; i <= n; ++i) {
      if (sire[i] > 0 && mark[sire[i]] == 1) sire[i] = 0;
      if (dam[i] > 0 && mark[dam[i]] == 1) dam[i] = 0;
      if (mark[i]) alive[i] = 0, gone[i] = loop;
    }
  }
  return gone;
}

// The examples of the rule: a line of founders without records goes one
// generation per loop and its last offspring becomes a founder; a leaf
// without records goes whatever its parents, and its parent with known
// parents stays; animals with records always stay; a founder without
// records but with two offspring stays.
TEST_F(Prune, ChainExamples) {
  options.verbose = true;
  const int32_t n = prune({{1, 0, 0}, {2, 1, 0}, {3, 2, 0}, {4, 3, 0}, {10, 0, 0}, {11, 0, 0},
                           {12, 10, 11}, {13, 12, 0}, {20, 0, 0}, {21, 0, 0}, {22, 21, 0},
                           {23, 0, 21}},
                          {{4, 1}, {10, 2}, {11, 1}, {20, 3}, {22, 1}, {23, 4}});
  ASSERT_EQ(n, 8);
  EXPECT_EQ(pedigreelist.nannew(1), 8);
  const Trio want[] = {{4, 0, 0},  {10, 0, 0}, {11, 0, 0},  {12, 10, 11},
                       {20, 0, 0}, {21, 0, 0}, {22, 21, 0}, {23, 0, 21}};
  for (int32_t i = 1; i <= n; ++i) {
    EXPECT_EQ(trio(i).id, want[i - 1].id) << i;
    EXPECT_EQ(trio(i).sire, want[i - 1].sire) << i;
    EXPECT_EQ(trio(i).dam, want[i - 1].dam) << i;
  }
  // records and offspring counts move with the animals; the offspring of
  // 12 still counts after it went
  EXPECT_EQ(w.nrecs(1), 1);
  EXPECT_EQ(w.nrecs(8), 4);
  EXPECT_EQ(w.nprogs(4), 1);
  EXPECT_EQ(w.newnum(9), 5);   // animal 20, position 9 before
  EXPECT_EQ(w.newnum(8), 0);   // animal 13
  // loop 1: animal 1 by rule 1, animal 13 by rule 2; then 2 and 3
  EXPECT_EQ(screen_text(),
            "    Pruning : loop=   1      1      1\n"
            "    Pruning : loop=   2      1      0\n"
            "    Pruning : loop=   3      1      0\n");
}

// Random pedigrees: the one-pass removal gives the same animals, loops and
// counts per loop as the loop rule applied literally.
TEST_F(Prune, RandomPedigreesAgreeWithTheLoopRule) {
  std::mt19937 rng(20240601);
  options.verbose = true;
  for (int rep = 0; rep < 60; ++rep) {
    const int n = 5 + static_cast<int>(rng() % 120);
    std::vector<Trio> t;
    std::vector<std::pair<int32_t, int32_t>> recs;
    for (int i = 1; i <= n; ++i) {
      const auto parent = [&]() -> int32_t {
        if (i == 1 || rng() % 3 == 0) return 0;
        return 1 + static_cast<int32_t>(rng() % static_cast<unsigned>(i - 1));
      };
      t.push_back({i, parent(), parent()});
      if (rng() % 4 == 0) recs.push_back({i, 1 + static_cast<int32_t>(rng() % 3)});
    }
    fill_list(t);
    std::vector<int> sire(n + 1, 0), dam(n + 1, 0), nr(n + 1, 0), np(n + 1, 0);
    for (int i = 1; i <= n; ++i) {
      sire[i] = pedigreelist.jdvec(i);
      dam[i] = pedigreelist.kdvec(i);
    }
    for (auto [id, c] : recs) nr[id] = c;
    for (int i = 1; i <= n; ++i) {
      if (sire[i] > 0) ++np[sire[i]];
      if (dam[i] > 0) ++np[dam[i]];
    }
    std::vector<std::pair<int, int>> loops;
    const std::vector<int> gone = reference_prune(sire, dam, nr, np, loops);
    restart();  // the pruning starts from the pedigree alone
    options.verbose = true;
    const int32_t m = prune(t, recs);
    std::vector<int32_t> kept;
    for (int i = 1; i <= n; ++i)
      if (gone[i] == 0) kept.push_back(i);
    ASSERT_EQ(m, static_cast<int32_t>(kept.size())) << "pedigree " << rep;
    for (int32_t j = 1; j <= m; ++j) EXPECT_EQ(pedigreelist.idwec(j, 1), kept[j - 1]) << rep;
    std::string want;
    for (size_t l = 0; l < loops.size(); ++l)
      want += "    Pruning : loop=" + fmt_i(static_cast<int64_t>(l + 1), 4) +
              fmt_i(loops[l].first, 7) + fmt_i(loops[l].second, 7) + "\n";
    EXPECT_EQ(screen_text(), want) << "pedigree " << rep;
  }
}

// Ten animals with hand-counted statistics: animal 9 has neither records
// nor offspring and is pruned; minimum numbers of records 1, 2 and 3.
TEST_F(Prune, StatisticsOfAHandBuiltPedigree) {
  const int32_t n = prune({{1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 1, 2}, {5, 1, 2}, {6, 1, 3},
                           {7, 4, 5}, {8, 4, 6}, {9, 0, 6}, {10, 7, 8}},
                          {{3, 1}, {4, 2}, {6, 1}, {7, 3}, {8, 8}, {10, 25}});
  ASSERT_EQ(n, 9);
  w.minrecs = {1, 2, 3};
  unit_open(9, "SumPedigree.out", false);
  ped::ped_counts(3, 2, 1, w);
  unit_close(9);
  const auto got = test::file_lines("SumPedigree.out");
  const auto want = test::ten_animal_section(2);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "line " << i + 1;
}

// Without minimum numbers of records the block of lines 10 to 18 and its
// empty line are absent; an empty pedigree shows zero percentages.
TEST_F(Prune, StatisticsWithoutMinimaAndWithoutRecords) {
  const int32_t n = prune({{1, 0, 0}, {2, 0, 0}, {3, 1, 2}}, {});
  EXPECT_EQ(n, 0);  // 1 and 2 by rule 1, 3 by rule 2
  unit_open(9, "SumPedigree.out", false);
  ped::ped_counts(0, 1, 1, w);
  unit_close(9);
  const std::string s = test::read_file("SumPedigree.out");
  EXPECT_EQ(s.find("Minimum no. of records"), std::string::npos);
  EXPECT_NE(s.find(stat_line("No. of animals after pruning", 0)), std::string::npos) << s;
  EXPECT_NE(s.find(" ... proportion (%) remaining               =       0.0\n\n"),
            std::string::npos) << s;
  EXPECT_NE(s.find(stat_line("No. of levels with records", 0, 100.0)), std::string::npos);
  EXPECT_NE(s.find(stat_line("No. of animals w/out offspring", 0, 0.0)), std::string::npos);
}

TEST_F(Prune, AnimalThatIsItsOwnGrandparentStops) {
  fill_list({{1, 0, 0}, {2, 0, 0}, {3, 0, 0}});
  ped::copy_slots(1);
  w.alloc(3);
  pedigreelist.jdwec(1, 1) = 2;  // damaged: 1 and 2 sires of each other
  pedigreelist.jdwec(2, 1) = 1;
  ped::count_progeny(1, w);
  unit_open(9, "SumPedigree.out", false);
  EXPECT_STOP(ped::ped_counts(0, 1, 1, w), "animal & grandparent identical");
  EXPECT_NE(screen_text().find("... parent no. "), std::string::npos);
}

class PruneStress : public Prune {};

// The statistics of a slot counted by the threads: the section of one
// thread at any thread count, and of two animals that are their own
// grandparents the first one named.
TEST_F(PruneStress, StatisticsAtAnyThreadCount) {
  const int32_t n = 100000;
  uint32_t x = 77;
  const auto draw = [&](uint32_t m) {
    x = x * 1664525u + 1013904223u;
    return static_cast<int32_t>((x >> 8) % m);
  };
  // animals 1..n their own identities: sires odd, dams even, before them
  std::vector<int32_t> sire(n + 1, 0), dam(n + 1, 0), nrec(n + 1, 0);
  for (int32_t i = 101; i <= n; ++i) {
    if (draw(5) > 0) sire[i] = 2 * draw(static_cast<uint32_t>(i / 2)) + 1;
    if (draw(5) > 1) dam[i] = 2 * draw(static_cast<uint32_t>((i - 1) / 2)) + 2;
  }
  for (int32_t k = 0; k < 30000; ++k) nrec[n / 2 + draw(n / 2) + 1] = 1 + draw(30);
  int32_t first = 0;  // the first damaged animal
  const auto section = [&](int threads, bool damaged) {
    const int saved = omp_get_max_threads();
    omp_set_num_threads(threads);
    auto& pl = pedigreelist;
    numbers.nanim = n;
    pl.idvec.alloc_b(Bounds{0, n});
    pl.jdvec.alloc(n);
    pl.kdvec.alloc(n);
    for (int32_t i = 1; i <= n; ++i) pl.idvec(i) = i, pl.jdvec(i) = sire[i], pl.kdvec(i) = dam[i];
    ped::copy_slots(1);
    w.alloc(n);
    for (int32_t i = 0; i <= n; ++i) w.nrecs(i) = nrec[i];
    ped::count_progeny(1, w);
    const int32_t m = ped::prune_slot(1, w);
    first = m - 3 * (m / 10);
    if (damaged)
      for (const int32_t i : {m - m / 10, first}) {  // sires of each other
        pl.jdwec(i, 1) = i + 1;
        pl.jdwec(i + 1, 1) = i;
      }
    clear_screen();
    unit_open(9, "SumPedigree.out", false);
    bool stopped = false;
    try {
      ped::ped_counts(0, 1, 1, w);
      unit_close(9);
    } catch (const tavrin_exit&) {
      stopped = true;
      unit_close_all();
    }
    omp_set_num_threads(saved);
    return std::make_pair(stopped ? screen_text() : test::read_file("SumPedigree.out"), stopped);
  };
  const auto one = section(1, false), bad = section(1, true);
  EXPECT_FALSE(one.second);
  EXPECT_NE(one.first.find("No. of sires"), std::string::npos) << one.first;
  ASSERT_TRUE(bad.second);
  EXPECT_NE(bad.first.find("animal & grandparent identical"), std::string::npos) << bad.first;
  EXPECT_NE(bad.first.find(ff("    ... animal no. ", first)), std::string::npos) << bad.first;
  for (const int nt : {2, 3, 8}) {
    SCOPED_TRACE(nt);
    for (int rep = 0; rep < 3; ++rep) {
      EXPECT_EQ(section(nt, false), one);
      EXPECT_EQ(section(nt, true), bad);
    }
  }
}

// Relationship-matrix numbers: "NRM" effects of one name share, a diagonal
// effect matches from the second character, "SEX" and "HIN" never share,
// the slot count is the largest number in use.
struct Eff {
  const char* code;
  const char* name;
  bool diag;
};
struct SlotCase {
  std::vector<Eff> effs;
  std::vector<int32_t> want;
};
const std::vector<SlotCase> kSlotCases = {
    {{{"IDE", "pe", false}, {"NRM", "animal", false}, {"NRM", "animal", false}}, {0, 1, 1}},
    {{{"NRM", "animal", false}, {"NRM", "maternal", false}, {"NRM", "animal", false}}, {1, 2, 1}},
    {{{"NRM", "xanimal", false}, {"NRM", "Yanimal", true}}, {1, 1}},
    {{{"NRM", "xanimal", false}, {"NRM", "Yanimal", false}}, {1, 2}},
    {{{"SEX", "animal", false}, {"NRM", "animal", false}}, {1, 2}},
    {{{"HIN", "animal", false}, {"NRM", "animal", false}, {"GIN", "g", false}}, {1, 2, 0}},
};

using RelationshipMatrixNumbers = CaseTest<Prune, SlotCase>;

TEST_P(RelationshipMatrixNumbers, ShareOrNot) {
  const SlotCase& c = GetParam();
  const int kr = static_cast<int>(c.effs.size());
  numbers.krand = kr;
  model.kovrnd.alloc(kr);
  model.krandom.alloc_b(Bounds{0, kr});
  model.diagonal.alloc_b(Bounds{0, kr});
  for (int k = 1; k <= kr; ++k) {
    model.kovrnd(k) = c.effs[k - 1].code;
    model.krandom(k) = c.effs[k - 1].name;
    model.diagonal(k) = c.effs[k - 1].diag;
  }
  set_iranno();
  std::vector<int32_t> got(pedigreelist.iranno.begin(), pedigreelist.iranno.end());
  EXPECT_EQ(got, c.want);
  EXPECT_EQ(ped::slot_count(), std::max(1, *std::max_element(c.want.begin(), c.want.end())));
}

INSTANTIATE_TEST_SUITE_P(Prune, RelationshipMatrixNumbers, ::testing::ValuesIn(kSlotCases),
                         named_by([](const SlotCase& c) {
                           std::string s;
                           for (const Eff& e : c.effs) s += std::string(e.code) + e.name;
                           return s;
                         }));

// Hybrid marker model: marker and polygenic effect share, the later taking
// the number of the earlier; iterative solutions: all share number 1.
TEST_F(Prune, RelationshipMatrixNumbersOfTheHybridMarkerModel) {
  numbers.krand = 3;
  model.kovrnd.alloc(3);
  model.krandom.alloc_b(Bounds{0, 3});
  model.diagonal.alloc_b(Bounds{0, 3});
  model.kovrnd(1) = "NRM", model.kovrnd(2) = "NRM", model.kovrnd(3) = "HIN";
  model.krandom(1) = "m1", model.krandom(2) = "poly", model.krandom(3) = "mark";
  options.s5step = true;
  singlestep.krndpoly = 2;
  singlestep.krndmark = 3;
  set_iranno();
  EXPECT_EQ(std::vector<int32_t>(pedigreelist.iranno.begin(), pedigreelist.iranno.end()),
            (std::vector<int32_t>{1, 2, 2}));
  options.s5step = false;
  options.solvitonly = true;
  set_iranno();
  EXPECT_EQ(std::vector<int32_t>(pedigreelist.iranno.begin(), pedigreelist.iranno.end()),
            (std::vector<int32_t>{1, 1, 1}));
  EXPECT_EQ(ped::slot_count(), 1);
}

}  // namespace
}  // namespace tvn
