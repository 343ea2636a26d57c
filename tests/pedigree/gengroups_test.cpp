// Genetic groups read from the pedigree file: sums of proportions, group
// vectors from unknown-parent-group codes and the check of the codes.
#include "ped_fixture.h"
#include "pedigree/ped_internal.h"
#include "pedigree/pedigree.h"
#include "pedigree/pedlist.h"

namespace tvn {
namespace {

class GenGroups : public test::PedRun {
 protected:
  void groups(int32_t ng, double scale) {
    geneticgroups.gengroups = geneticgroups.ggrpeds = true;
    geneticgroups.nggroups = ng;
    geneticgroups.ggscale = scale;
  }
  std::vector<double> q(int32_t id) {
    int32_t r = 0;
    find_anim(id, r, -1);
    std::vector<double> v;
    for (int32_t g = 1; g <= geneticgroups.nggroups; ++g) v.push_back(geneticgroups.gprops_all(g, r));
    return v;
  }
};

// Percentages summing to 98 pass, to 96 warn (log) and go on, to 94 stop.
TEST_F(GenGroups, SumsOfProportionsOnAScaleOfHundred) {
  groups(2, 100);
  ped("1 0 0 1 50 48\n2 0 0 1 50 46\n3 1 2 1 60 40\n");
  records({{3, 1}});
  pedigree_list();
  EXPECT_EQ(q(1), (std::vector<double>{0.5, 0.48}));
  EXPECT_EQ(q(3), (std::vector<double>{0.6, 0.4}));
  const std::string log = log_text();
  EXPECT_EQ(log.find("       Animal ID        =           1"), std::string::npos) << log;
  EXPECT_NE(log.find("Error: Genetic group proportions do not sum to unity"), std::string::npos);
  EXPECT_NE(log.find("       Animal ID        =           2"), std::string::npos) << log;
  EXPECT_FALSE(shows("do not sum to unity")) << "a warning goes to the screen only in verbose mode";
  EXPECT_EQ(geneticgroups.maxngg1, 2);
  unit_close_all();

  ped("1 0 0 1 50 48\n2 0 0 1 50 44\n3 1 2 1 60 40\n");
  pedigreelist.pheadset = false;
  EXPECT_STOP(pedigree_list(), "Error: Genetic group proportions do not sum to unity");
  EXPECT_TRUE(shows("       Animal ID        =           2"));
  // scale 1: 0.999 is outside the narrow bounds and stops
  clear_screen();
  EXPECT_TRUE(ped::check_gprops_sum(7, 0.9999, 1.0));
  EXPECT_STOP(ped::check_gprops_sum(7, 0.999, 1.0), "Sum(Proportions) =");
}

// The rules of the group vector from the codes of the sire and dam sides,
// with sire vector (0.2 0.8 0) and dam vector (0 0.4 0.6).
TEST_F(GenGroups, VectorsFromCodes) {
  struct Case {
    int32_t sire, dam, s, d;
    std::vector<double> want;  // empty: the run stops
    const char* msg = nullptr;
  };
  const Case cases[] = {
      {0, 0, 2, 2, {0, 1, 0}},
      {0, 0, 1, 3, {0.5, 0, 0.5}},
      {1, 2, 1, 0, {0.5, 0.2, 0.3}},
      {1, 2, 1, -1, {}, "This happens if the pedigree is not sorted by animal"},
      {1, 2, 0, 3, {0.1, 0.4, 0.5}},
      {1, 2, -1, 2, {}, "This happens if the pedigree is not sorted by animal"},
      {1, 2, 0, 0, {0.1, 0.6, 0.3}},
      {1, 2, -1, 0, {0.1, 0.6, 0.3}},
      {0, 2, 0, 0, {}, "A parent side has neither a known parent nor a valid group code"},
      {0, 2, 0, 5, {}, "row sum = "},
      {4, 2, 1, 0, {}, "Build Q_matrix: sire of animal           3 not processed"},
      {1, 4, 0, 1, {}, "Build Q_matrix: dam of animal           3 not processed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.s) + " " + std::to_string(c.d));
    clear_screen();
    geneticgroups.nggroups = 3;
    auto& g = geneticgroups.gprops_all;
    g.alloc(3, 4);
    g.fill(-99.0);
    g(1, 1) = 0.2, g(2, 1) = 0.8, g(3, 1) = 0.0;
    g(1, 2) = 0.0, g(2, 2) = 0.4, g(3, 2) = 0.6;
    if (c.want.empty()) {
      EXPECT_STOP(ped::build_q_codes(3, c.sire, c.dam, c.s, c.d), c.msg);
      continue;
    }
    ped::build_q_codes(3, c.sire, c.dam, c.s, c.d);
    for (int32_t k = 1; k <= 3; ++k) EXPECT_DOUBLE_EQ(g(k, 3), c.want[k - 1]) << k;
  }
}

// Codes read with the pedigree: vectors built along the pedigree, codes
// kept, inconsistent codes reported; an offspring before its parent stops.
TEST_F(GenGroups, CodesThroughThePedigreeList) {
  groups(3, -9);
  ped("1 0 0 1 2 2\n2 0 0 1 2 3\n3 1 2 1 0 0\n4 1 0 1 0 1\n5 0 2 1 3 0\n6 1 0 1 1 3\n");
  records({{6, 1}});
  pedigree_list();
  EXPECT_EQ(q(1), (std::vector<double>{0, 1, 0}));
  EXPECT_EQ(q(2), (std::vector<double>{0, 0.5, 0.5}));
  EXPECT_EQ(q(3), (std::vector<double>{0, 0.75, 0.25}));
  EXPECT_EQ(q(4), (std::vector<double>{0.5, 0.5, 0}));
  EXPECT_EQ(q(5), (std::vector<double>{0, 0.25, 0.75}));
  EXPECT_EQ(q(6), (std::vector<double>{0.5, 0, 0.5}));
  EXPECT_TRUE(geneticgroups.upgdone);
  EXPECT_EQ(geneticgroups.upgcodes(1, 6), 1);
  EXPECT_EQ(geneticgroups.upgcodes(2, 6), 3);
  EXPECT_TRUE(shows("no MF, sire & UPG known?           6           1           1")) << screen_text();
  EXPECT_TRUE(shows("Expect to read unknown parent group codes from pedigree file"));
  EXPECT_TRUE(shows("->  column no.s           5 to           6"));
  EXPECT_FALSE(shows("Programmed \"pause\"")) << "no pause in batch runs";
  unit_close_all();

  ped("1 0 0 1 2 2\n6 5 0 1 0 1\n5 0 1 1 3 0\n");
  pedigreelist.pheadset = false;
  clear_screen();
  EXPECT_STOP(pedigree_list(), "Build Q_matrix: sire of animal");
  EXPECT_TRUE(shows("Please sort pedigree in ascending order of animal ID"));
}

// Every animal needs its group vector: an animal of the data without a
// record has none; a code column read as proportions is recognised; given
// inbreeding leaves no room for group items.
TEST_F(GenGroups, UndefinedVectorsStop) {
  groups(2, 1);
  ped("1 0 0 1 1 0\n2 0 0 1 0.5 0.5\n3 1 2 1 0.75 0.25\n");
  records({{3, 1}, {8, 1}});
  EXPECT_STOP(pedigree_list(), "Genetic groups: no group information for animals without a pedigree record");
  EXPECT_TRUE(shows("first animal ID =           8")) << screen_text();
  unit_close_all();

  records({{3, 1}});
  ped("1 0 0 1 1 0\n2 0 0 1 1 0\n3 1 2 1 1 0\n");
  pedigreelist.pheadset = false;
  clear_screen();
  EXPECT_STOP(pedigree_list(), "Reading genetic group proportions from pedigree file - something wrong?");
  unit_close_all();

  pedigreelist.inbrpredef = true;
  pedigreelist.ivarinbr = 5;
  pedigreelist.pheadset = false;
  ped("1 0 0 1 0\n2 0 0 1 0\n3 1 2 1 0.25\n");
  clear_screen();
  EXPECT_STOP(pedigree_list(), "genetic groups cannot be read together with given");
}

}  // namespace
}  // namespace tvn

namespace tvn {
namespace {

// Pruning renumbers the group vectors of each pedigree slot; the vectors of
// the full list stay as read.
TEST_F(GenGroups, VectorsRenumberedPerSlot) {
  groups(2, 1);
  genetic_effects({"NRM", "NRM"});
  model.krandom(2) = "maternal";
  ped("1 0 0 1 1 0\n2 0 0 1 0 1\n3 1 2 1 0.5 0.5\n4 0 0 1 0.25 0.75\n");
  records({{3, 1}, {4, 1}});
  pedigree_list();
  secateurs();
  ASSERT_EQ(pedigreelist.idwec.extent(2), 2);
  // founders 1 and 2 without records and with one offspring go
  const auto& w = geneticgroups.gprops_wec;
  for (int p = 1; p <= 2; ++p) {
    ASSERT_EQ(pedigreelist.nannew(p), 2);
    EXPECT_EQ(pedigreelist.idwec(1, p), 3);
    EXPECT_EQ(w(1, 1, p), 0.5);
    EXPECT_EQ(w(2, 1, p), 0.5);
    EXPECT_EQ(pedigreelist.idwec(2, p), 4);
    EXPECT_EQ(w(1, 2, p), 0.25);
    EXPECT_EQ(w(2, 2, p), 0.75);
  }
  EXPECT_EQ(geneticgroups.gprops_all(1, 1), 1.0);
  EXPECT_EQ(geneticgroups.gprops_all(1, 3), 0.5);
}

}  // namespace
}  // namespace tvn
