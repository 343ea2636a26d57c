// The ordering stage of the set-up on a small analysis: the least-squares
// check of the fixed effects, the adjacency structure against the matrix
// the assembly builds, the choice of the method, the saved ordering and its
// reuse, and the re-ordering.
#include <gtest/gtest.h>

#include <omp.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/data_incore.h"
#include "common/filenames.h"
#include "common/linked_list.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/parameters.h"
#include "common/recfile.h"
#include "common/snp_analyses.h"
#include "common/solutions.h"
#include "mme/mme.h"
#include "ordering/adjacstore.h"
#include "ordering/setup_fixture.h"
#include "ordering/work.h"

namespace tvn::test {
namespace {

using pair_set = std::set<std::pair<int32_t, int32_t>>;

size_t count_of(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// What the ordering of crossed_ratings (below) leaves: the store (heads,
// links, columns, count), the lines of progress of the data's pass and the
// files.
struct ordering_result {
  std::vector<int64_t> store;
  std::string progress, files;
};

class OrderingStage : public OrderSetupTest {
 protected:
  // The ordering of crossed_ratings at a thread count, with lines of
  // progress every so many elements of the store (0: none) and the pairs
  // passed over up to known (known_pairs_max).
  ordering_result order_crossed_ratings(int threads, int64_t every, uint64_t known);
  // The adjacency structure of the equations (no right-hand side) with both
  // covariance structures followed exactly: pairs of full-rank numbers.
  pair_set adjacency_pairs() {
    const int32_t keep = numbers.nsrow;
    const int32_t nrank = keep - mmequations.nomit;
    numbers.nsrow = nrank;
    linked_list.ifirst.clear();
    linked_list.ifirst.alloc(nrank + 2);
    adjacency(mmequations.neqns, 100000, true, true, false, false, false);
    pair_set a;
    for (int32_t i = 1; i <= nrank; ++i)
      for (int64_t p = linked_list.ifirst(i); p < linked_list.ifirst(i + 1); ++p)
        if (linked_list.ivcol(p) < i) a.insert({i, linked_list.ivcol(p)});
    linked_list.ifirst.clear();
    linked_list.ivcol.clear();
    numbers.nsrow = keep;
    return a;
  }
  // The matrix of the assembly at the starting values in the structure of
  // the ordering: its non-zero off-diagonal elements in full-rank numbers.
  pair_set built_pairs(bool& redo) {
    auto& sp = sparse;
    const int32_t n = numbers.nsrow;
    sp.xspars.clear();
    sp.xspars.alloc(std::max<int64_t>(sp.maxlnz, 1));
    sp.dia.clear();
    sp.dia.alloc(n);
    sp.xrhs.clear();
    sp.xrhs.alloc(n);
    sp.xhx.clear();
    sp.xhx.alloc(std::max(numbers.lim1, 1), std::max(numbers.lim1, 1));
    bool invalid = false;
    build_mmm(redo, invalid);
    EXPECT_FALSE(invalid);
    pair_set b;
    for (int32_t c = 1; c < n; ++c)
      for (int64_t p = sp.ixvec1(c); p < sp.ixvec1(c + 1); ++p) {
        const int32_t r = sp.ixsub(sp.ixvec2(c) + p - sp.ixvec1(c));
        if (r >= n || sp.xspars(p) == 0.0) continue;
        const int32_t i = orders.ivperm(r), j = orders.ivperm(c);
        b.insert({std::max(i, j), std::min(i, j)});
      }
    return b;
  }
};

TEST_F(OrderingStage, LeastSquaresFindsTheConfoundedLevelAndZeroesIt) {
  prepare();
  ASSERT_EQ(zero_list(), (std::vector<int32_t>{4, 10}));
  options.verbose = true;
  lsq_fixed();
  // pen 3 (equations 6 and 12) holds exactly the records of herd 3: found
  // after the herds, in equation order, each with a zero pivot
  EXPECT_EQ(zero_list(), (std::vector<int32_t>{4, 10, 6, 12}));
  EXPECT_EQ(numbers.nrankx, 8);
  const std::string s = screen_text();
  EXPECT_EQ(count_of(s, "LSQ : additional dependency"), 2u) << s;
  EXPECT_NE(s.find(" Coefficient matrix fixed effects - rank =     8  no. of rows =    12\n"), std::string::npos);
  EXPECT_EQ(count_of(s, "   Zero Out"), 4u);
  // no covariable among them: no warning
  EXPECT_EQ(s.find("regression coefficient"), std::string::npos);
  ASSERT_TRUE(solutions.setzero.allocated());
  for (int32_t e = 1; e <= mmequations.neqns; ++e)
    EXPECT_EQ(static_cast<bool>(solutions.setzero(e)), e == 4 || e == 10 || e == 6 || e == 12) << e;
  EXPECT_EQ(linked_list.lnktxt, "LNKZHZ      ");
}

TEST_F(OrderingStage, ZeroOutListGrowsWhenFullAndKeepsItsEntries) {
  prepare();
  mmequations.mmfix = mmequations.nzero;  // full: the next entry enlarges it
  lsq_fixed();
  EXPECT_EQ(zero_list(), (std::vector<int32_t>{4, 10, 6, 12}));
  // 2 -> nint(1.3 x 2) = 3 -> nint(1.3 x 3) = 4
  EXPECT_EQ(mmequations.mmfix, 4);
}

TEST_F(OrderingStage, DependentMeanGoesIntoTheListAsItsEquation) {
  // a mean for both traits; without the numbering's zeroed first herd level
  // the mean is the sum of the herd columns, and it comes last
  std::string par = kHerdPenPar;
  par.replace(par.find("  TR wt 1 -9"), 0, "  MEAN 1 2\n");
  prepare(par);
  ASSERT_TRUE(model.mean(1) && model.mean(2));
  const int32_t m1 = mmequations.neq_mean(1), m2 = mmequations.neq_mean(2);
  ASSERT_GT(m1, 36);
  std::vector<int32_t> kept;
  for (const int32_t e : zero_list())
    if (e != mudmap.fx_start(1, 1) + 1 && e != mudmap.fx_start(1, 2) + 1) kept.push_back(e);
  mmequations.nzero = static_cast<int32_t>(kept.size());
  for (size_t i = 0; i < kept.size(); ++i) mmequations.ieqzero(static_cast<int32_t>(i + 1)) = kept[i];
  lsq_fixed();
  const auto z = zero_list();
  EXPECT_NE(std::find(z.begin(), z.end(), m1), z.end()) << screen_text();
  EXPECT_NE(std::find(z.begin(), z.end(), m2), z.end());
  EXPECT_TRUE(solutions.setzero(m1));
  for (const int32_t e : z) EXPECT_GE(e, 1);
}

TEST_F(OrderingStage, NoLsqLeavesTheListAndTheRankAlone) {
  prepare();
  options.skiplsq = true;
  numbers.nrankx = -5;
  lsq_fixed();
  EXPECT_EQ(zero_list(), (std::vector<int32_t>{4, 10}));
  EXPECT_EQ(numbers.nrankx, -5);
  EXPECT_NE(screen_text().find("Skipping LSQ analysis for fixed effects"), std::string::npos);
  EXPECT_NE(screen_text().find(" --> This will only work if there are no unidentified dependencies!"),
            std::string::npos);
}

TEST_F(OrderingStage, AdjacencyIsThePatternOfTheAssembledMatrix) {
  prepare();
  lsq_fixed();
  eqnorders();
  new_eqnnos();
  ASSERT_EQ(numbers.nsrow, 33);  // 36 equations, 4 zeroed, and the right-hand side
  bool redo = true;
  const pair_set built = built_pairs(redo);
  EXPECT_FALSE(redo);
  const pair_set adj = adjacency_pairs();
  // no element of the starting covariance matrices is zero: the pattern is
  // the matrix's exactly
  EXPECT_EQ(built, adj);
  EXPECT_GT(adj.size(), 40u);
  // the re-ordering makes a structure that holds the matrix as well
  std::filesystem::remove("eqnsorder.bin");
  redo_eqnorders();
  new_eqnnos();
  EXPECT_TRUE(options.redoeqns);
  EXPECT_TRUE(std::filesystem::exists("eqnsorder.bin"));
  EXPECT_EQ(numbers.nsrow, 33);
  EXPECT_EQ(built_pairs(redo), built);
  EXPECT_FALSE(redo);
}

TEST_F(OrderingStage, AdjacencyWithCovariablesAndAMaternalEffect) {
  // covariables (one per trait, numbered first) and a dam effect of trait 1
  const std::string par =
      "ANALYSIS MUV 2\nPEDS ped.dat\nDATA data.dat\n"
      "  TR1 trait\n  TR1 wt\n  TR1 animal\n  TR1 herd 5\n  TR1 dam 5\n  TR1 age\n"
      "  TR2 trait\n  TR2 ht\n  TR2 animal\n  TR2 herd 5\n  TR2 dam 5\n  TR2 age\nEND\n"
      "MODEL\n  FIX herd\n  COV age(1)\n  RAN animal NRM\n  RAN dam IDE 1\n  TR wt 1 -9\n  TR ht 2 -9\nEND\n"
      "VAR residual 2\n  40.0  5.0\n  30.0\nVAR animal 2\n  20.0 4.0\n  15.0\nVAR dam 1\n  5.0\n";
  const int recs[][4] = {{4, 1, 3, 30}, {5, 1, 3, 32}, {6, 2, 3, 29}, {7, 2, 3, 35}, {9, 1, 3, 31}, {10, 2, 3, 28}};
  std::string data;
  int k = 0;
  for (const auto& r : recs) {
    ++k;
    const std::string rest = " " + std::to_string(r[0]) + " " + std::to_string(r[1]) + " " + std::to_string(r[2]) +
                             " " + std::to_string(r[3]) + "\n";
    data += "1 " + std::to_string(100 + 7 * k) + ".5" + rest;
    if (k != 3) data += "2 " + std::to_string(70 + k) + ".0" + rest;
  }
  prepare(par, data);
  ASSERT_GT(numbers.lim1, 0);
  lsq_fixed();
  eqnorders();
  new_eqnnos();
  bool redo = true;
  const pair_set built = built_pairs(redo);
  EXPECT_FALSE(redo);
  const pair_set adj = adjacency_pairs();
  EXPECT_EQ(built, adj);
  // the covariable of trait 1 is linked with the herds and animals of trait 1
  const int32_t c1 = orders.jeq(mudmap.cv_start(1, 1) + 1);
  ASSERT_GT(c1, 0);
  size_t links = 0;
  for (const auto& p : adj) links += p.first == c1 || p.second == c1;
  EXPECT_GE(links, 6u);
}

TEST_F(OrderingStage, MethodByNumberOfEquations) {
  const struct {
    int32_t neqns;
    bool sire;
    int32_t type;
    int32_t separators;  // element 8 of the METIS options (0: not METIS)
  } cases[] = {{49999, false, 1, 0},   {50000, false, 2, 0},    {599999, false, 2, 0},
               {600000, false, 3, 5},  {1199999, false, 3, 5},  {1200000, false, 3, 10},
               {2399999, false, 3, 10}, {2400000, false, 3, 1}, {1000000, true, 2, 0},
               {40000, true, 1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.neqns);
    orders_t o;
    EXPECT_FALSE(choose_order_method(c.neqns, c.sire, 600000, o));
    EXPECT_EQ(o.order_type, c.type);
    if (c.separators > 0) {
      EXPECT_EQ(o.metis_opts(8), c.separators);
      EXPECT_EQ(o.metis_opts(2), 1);  // matching type
      EXPECT_EQ(o.metis_opts(4), 1);  // refinement type
      EXPECT_EQ(o.metis_opts(7), 50);  // dense rows pruned
    }
  }
  // the METIS search starts from its first option set; a method given is kept
  orders_t s;
  s.order_type = -3;
  EXPECT_FALSE(choose_order_method(10, false, 600000, s));
  EXPECT_EQ(s.order_type, -3);
  EXPECT_EQ(std::vector<int32_t>(s.metis_opts.begin(), s.metis_opts.end()),
            (std::vector<int32_t>{3, 1, 2, 1, 0, 1, 0, 5}));
  EXPECT_EQ(s.met7, 5);
  EXPECT_EQ(s.met6, 0);
  EXPECT_EQ(s.met1, 1);
  for (const int32_t t : {1, 2, 3}) {
    orders_t g;
    g.order_type = t;
    EXPECT_TRUE(choose_order_method(10, false, 600000, g));
    EXPECT_EQ(g.order_type, t);
  }
}

// Offset of the operation count in "eqnsorder.bin": record 3, after two integers.
size_t count_offset(const std::string& bytes) {
  size_t at = 0;
  for (int r = 0; r < 2; ++r) {
    int32_t len = 0;
    std::memcpy(&len, bytes.data() + at, 4);
    at += 8 + static_cast<size_t>(len);
  }
  return at + 4 + 8;
}

TEST_F(OrderingStage, BetterSavedOrderingIsTakenBackOnceThenTheRunGoesOn) {
  prepare();
  lsq_fixed();
  eqnorders();
  const Vec<int32_t> saved = orders.ivperm;
  // the saved count made smaller than any ordering can reach: the count of
  // the ordering taken back cannot match it
  std::string bytes = read_file("eqnsorder.bin");
  const double tiny = 1.0;
  std::memcpy(bytes.data() + count_offset(bytes), &tiny, 8);
  write_file("eqnsorder.bin", bytes);
  clear_screen();
  orders.order_type = 2;  // pre-selected, not the saved method
  eqnorders();
  const std::string s = screen_text();
  EXPECT_NE(s.find("Previous equation ordering found, but no match"), std::string::npos) << s;
  EXPECT_EQ(count_of(s, "Previous ordering better - using that !"), 1u);
  EXPECT_NE(s.find("\"Bad\" ordering scheme has been pre-selected !"), std::string::npos);
  EXPECT_EQ(count_of(s, "End of \"SMBFCT\""), 2u);
  // the saved ordering is in force, its file untouched, the maps agree
  for (int32_t i = 1; i <= numbers.nsrow; ++i) EXPECT_EQ(orders.ivperm(i), saved(i)) << i;
  EXPECT_EQ(read_file("eqnsorder.bin"), bytes);
  for (int32_t e = 1; e <= mmequations.neqns; ++e)
    if (orders.jeq(e) > 0) { EXPECT_EQ(orders.ieqold(orders.ieqnew(e)), e); }
  new_eqnnos();
  bool redo = true;
  built_pairs(redo);
  EXPECT_FALSE(redo);
}

TEST_F(OrderingStage, SnpRunNeverPrefersTheSavedOrderingByItsCount) {
  prepare();
  lsq_fixed();
  eqnorders();
  std::string bytes = read_file("eqnsorder.bin");
  const double tiny = 1.0;
  std::memcpy(bytes.data() + count_offset(bytes), &tiny, 8);
  write_file("eqnsorder.bin", bytes);
  clear_screen();
  options.snipit = true;  // no SNP equations to set aside: the same system
  snp_analyses.nqtl = 0;
  eqnorders();
  const std::string s = screen_text();
  EXPECT_EQ(s.find("Previous ordering better"), std::string::npos) << s;
  EXPECT_EQ(s.find("Read previous symbolic factorisation"), std::string::npos);
  // the new ordering replaces the saved one
  const std::string now = read_file("eqnsorder.bin");
  double count = 0;
  std::memcpy(&count, now.data() + count_offset(now), 8);
  EXPECT_GT(count, 1.0);
  EXPECT_EQ(snp_analyses.nsrow1, snp_analyses.nsrow2);
}

TEST_F(OrderingStage, DataInMemoryGiveTheOrderingAndListsOfTheFiles) {
  prepare();
  lsq_fixed();
  eqnorders();
  new_eqnnos();
  const Vec<int32_t> perm = orders.ivperm;
  std::vector<std::vector<int32_t>> lists;
  {
    RecReader r(filenames.recdatfil3);
    while (r.next()) {
      const int32_t nr = r.get<int32_t>();
      lists.push_back(r.get_vec<int32_t>(static_cast<size_t>(nr)));
    }
  }
  ASSERT_EQ(lists.size(), 9u);
  restart();
  prepare(kHerdPenPar, herd_pen_data(), kHerdPenPed, true);
  ASSERT_TRUE(options.dat_incore);
  lsq_fixed();
  EXPECT_EQ(zero_list(), (std::vector<int32_t>{4, 10, 6, 12}));
  eqnorders();
  new_eqnnos();
  for (int32_t i = 1; i <= numbers.nsrow; ++i) EXPECT_EQ(orders.ivperm(i), perm(i)) << i;
  const auto& c = data_incore;
  ASSERT_EQ(c.cor_nr.size(), 9);
  for (int32_t s = 1; s <= 9; ++s) {
    std::vector<int32_t> l;
    for (int32_t j = 1; j <= c.cor_nr(s); ++j) l.push_back(c.cor_jvec(j, s));
    EXPECT_EQ(l, lists[static_cast<size_t>(s - 1)]) << s;
  }
  bool redo = true;
  built_pairs(redo);
  EXPECT_FALSE(redo);
}

TEST_F(OrderingStage, SavedOrderingWithoutItsStructureGetsTheStructureAnew) {
  prepare();
  lsq_fixed();
  eqnorders();
  const Vec<int32_t> perm = orders.ivperm;
  const int64_t maxlnz = sparse.maxlnz;
  std::filesystem::remove("symbfact.bin");
  clear_screen();
  options.verbose = true;
  eqnorders();
  const std::string s = screen_text();
  EXPECT_NE(s.find("Previous equation ordering found : Order type"), std::string::npos) << s;
  EXPECT_NE(s.find("No symbolic factorisation saved for this ordering - made anew"), std::string::npos);
  EXPECT_EQ(s.find("Start of \"GENMMD\""), std::string::npos);
  EXPECT_EQ(count_of(s, "End of \"SMBFCT\""), 1u);
  EXPECT_EQ(sparse.maxlnz, maxlnz);
  for (int32_t i = 1; i <= numbers.nsrow; ++i) EXPECT_EQ(orders.ivperm(i), perm(i)) << i;
  EXPECT_TRUE(std::filesystem::exists("symbfact.bin"));
  new_eqnnos();
  bool redo = true;
  built_pairs(redo);
  EXPECT_FALSE(redo);
}

TEST_F(OrderingStage, MetisSearchOrdersFortyFourTimesAndKeepsTheBest) {
  prepare();
  lsq_fixed();
  orders.order_type = -3;
  eqnorders();
  const std::string s = screen_text();
  EXPECT_EQ(count_of(s, "Start of \"METIS\""), 44u);
  // the best of the search, saved with its options, is the ordering in force
  EXPECT_EQ(orders.order_type, 3);
  const std::string bytes = read_file("eqnsorder.bin");
  const size_t at = count_offset(bytes);
  double count = 0;
  int32_t type = 0;
  std::memcpy(&count, bytes.data() + at, 8);
  std::memcpy(&type, bytes.data() + at + 8, 4);
  EXPECT_EQ(type, -3);
  EXPECT_DOUBLE_EQ(factor_opcount(sparse, numbers.nsrow), count);
  int32_t opts[8];
  std::memcpy(opts, bytes.data() + at + 12 + 8, 32);
  for (int k = 1; k <= 8; ++k) EXPECT_EQ(orders.metis_opts(k), opts[k - 1]) << k;
  new_eqnnos();
  bool redo = true;
  built_pairs(redo);
  EXPECT_FALSE(redo);
}

TEST_F(OrderingStage, SavedFilesOfAnotherNumberingAreNotTaken) {
  prepare();
  lsq_fixed();
  eqnorders();
  const uint64_t fp = orders.fingerprint;
  // the same dimensions, another equation zeroed
  clear_screen();
  std::swap(mmequations.ieqzero(3), mmequations.ieqzero(4));
  mmequations.ieqzero(3) = 5;
  eqnorders();
  EXPECT_NE(orders.fingerprint, fp);
  const std::string s = screen_text();
  EXPECT_NE(s.find("Previous equation ordering found, but made for other equations or another pattern - not used"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("End of \"SMBFCT\""), std::string::npos);
  EXPECT_EQ(orders.jeq(5), 0);
  EXPECT_GT(orders.jeq(12), 0);
}

}  // namespace
}  // namespace tvn::test

namespace tvn::test {
namespace {

// A pedigree of n animals (the first 60 founders, sires odd, dams even) and
// records of the others in herds and pens, one line per trait and animal.
std::string many_animals_ped(int32_t n) {
  std::mt19937 rng(17);
  std::string s;
  for (int32_t a = 1; a <= n; ++a) {
    // sires odd, dams even
    const int32_t sire = a <= 60 ? 0 : 1 + 2 * static_cast<int32_t>(rng() % static_cast<uint32_t>(a / 2));
    const int32_t dam = a <= 60 || a % 5 == 0 ? 0 : 2 + 2 * static_cast<int32_t>(rng() % static_cast<uint32_t>(a / 2 - 1));
    s += std::to_string(a) + " " + std::to_string(sire) + " " + std::to_string(dam) + "\n";
  }
  return s;
}

std::string many_animals_data(int32_t n, int32_t traits) {
  std::mt19937 rng(23);
  std::string s;
  for (int32_t a = 61; a <= n; ++a) {
    const std::string rest = " " + std::to_string(a) + " " + std::to_string(1 + rng() % 40) + " " +
                             std::to_string(1 + rng() % 3) + "\n";
    for (int32_t t = 1; t <= traits; ++t)
      s += (traits > 1 ? std::to_string(t) + " " : "") + std::to_string(50 + rng() % 100) + ".5" + rest;
  }
  return s;
}

// kHerdPenPar with herds and pens of up to 50 levels, for many_animals_data.
std::string herd_pen_par_wide() {
  std::string two = kHerdPenPar;
  for (std::string::size_type at; (at = two.find(" 5\n")) != std::string::npos;) two.replace(at, 3, " 50\n");
  return two;
}

// The data pass of the adjacency by the team over tiles of subjects, its
// conversion and the second build on the structure METIS leaves: the files
// of the ordering are those of one thread, byte for byte, with one and two
// traits, by the default method and by METIS.
TEST_F(OrderingStage, AdjacencyAndOrderingAreTheSameAtAnyThreadCount) {
  const int32_t n = 2400;
  const std::string uni =
      "ANALYSIS UNI\nPEDS ped.dat\nDATA data.dat\n  wt\n  animal\n  herd 50\n  pen 5\nEND\n"
      "MODEL\n  FIX herd\n  FIX pen\n  RAN animal NRM\n  TR wt\nEND\nVAR residual 1\n  40.0\nVAR animal 1\n  20.0\n";
  const std::string two = herd_pen_par_wide();
  for (const int32_t traits : {1, 2}) {
    for (const bool metis : {false, true}) {
      SCOPED_TRACE(std::to_string(traits) + (metis ? " traits, METIS" : " traits"));
      std::vector<std::string> files;
      for (const int threads : {1, 4}) {
        restart();
        for (const char* f : {"eqnsorder.bin", "symbfact.bin", "adjacency.bin"}) std::filesystem::remove(f);
        prepare(traits == 1 ? uni : two, many_animals_data(n, traits), many_animals_ped(n));
        lsq_fixed();
        if (metis) {
          orders.order_type = 3;
          const int32_t opts[8] = {3, 1, 2, 1, 0, 1, 50, 5};
          for (int k = 1; k <= 8; ++k) orders.metis_opts(k) = opts[k - 1];
        }
        const int before = omp_get_max_threads();
        omp_set_num_threads(threads);
        eqnorders();
        new_eqnnos();
        omp_set_num_threads(before);
        ASSERT_GT(numbers.nsrow, 2000 * traits);
        std::string all;
        for (const char* f : {"adjacency.bin", "eqnsorder.bin", "symbfact.bin", "recoded3.bin"}) all += read_file(f);
        files.push_back(all);
      }
      EXPECT_EQ(files[0].size(), files[1].size());
      EXPECT_TRUE(files[0] == files[1]);
    }
  }
}

// Ratings of crossed students, instructors and departments, one record a
// subject: the parameter file and the data.
std::pair<std::string, std::string> crossed_ratings() {
  const std::string par =
      "ANALYSIS UNI\nDATA data.dat\n  y\n  rec\n  s 300\n  d 120\n  dept 6\n  service 2\nEND\n"
      "MODEL\n  FIX service\n  RAN s IDE\n  RAN d IDE\n  RAN dept IDE\n  SUBJ rec\n  TR y\nEND\n"
      "VAR residual 1\n  1.4\nVAR s 1\n  0.1\nVAR d 1\n  0.26\nVAR dept 1\n  0.01\n";
  std::mt19937 rng(11);
  std::string data;
  for (int r = 0; r < 6000; ++r) {
    const int s = 1 + static_cast<int>(rng() % 300), d = 1 + (r < 120 ? r : static_cast<int>(rng() % 120));
    data += std::to_string(1 + rng() % 5) + " " + std::to_string(r + 1) + " " + std::to_string(s) + " " +
            std::to_string(d) + " " +
            std::to_string(1 + d % 6) + " " + std::to_string(1 + rng() % 2) + "\n";
  }
  return {par, data};
}

// Crossed random effects repeat each pair of equations in many subjects;
// the data's pass of the adjacency enters each pair once, laid in the slots
// and linked at the end of the pass. The store, its slots included, and the
// files of the ordering are those of the pass that enters every subject's
// pairs, at one thread and on the team; also where lines of progress every
// 700 elements make the pass link its pairs part-way and go on through the
// store.
ordering_result OrderingStage::order_crossed_ratings(int threads, int64_t every, uint64_t known) {
  const auto [par, data] = crossed_ratings();
  const uint64_t saved = ordering_detail::known_pairs_max;
  restart();
  for (const char* f : {"eqnsorder.bin", "symbfact.bin", "adjacency.bin"}) std::filesystem::remove(f);
  prepare(par, data);
  lsq_fixed();
  const int64_t interval = linked_list.lnkint;
  if (every > 0) linked_list.lnkint = every;
  ordering_detail::known_pairs_max = known;
  const int before = omp_get_max_threads();
  omp_set_num_threads(threads);
  clear_screen();
  eqnorders();
  omp_set_num_threads(before);
  ordering_detail::known_pairs_max = saved;
  linked_list.lnkint = interval;
  ordering_result r;
  // the lines of progress of the data's pass, at the counts of the store
  std::istringstream screen(screen_text());
  for (std::string line; std::getline(screen, line);)
    if (line.rfind(" DAdjac ", 0) == 0) r.progress += line + "\n";
  // the store as the ordering leaves it: its heads, links and columns
  const auto& l = linked_list;
  const auto keep = [&](const auto& v) {
    if (v.allocated()) r.store.insert(r.store.end(), v.begin(), v.begin() + std::min<int64_t>(v.size(), l.nrczhz));
  };
  keep(l.ifirst);
  keep(l.inext);
  keep(l.ivcol);
  r.store.push_back(l.nrczhz);
  new_eqnnos();
  for (const char* f : {"adjacency.bin", "eqnsorder.bin", "symbfact.bin", "recoded3.bin"}) r.files += read_file(f);
  return r;
}

TEST_F(OrderingStage, RepeatedPairsEnteredOnceLeaveTheStoreAsBefore) {
  for (const auto& [threads, every] : {std::pair{1, int64_t{0}}, std::pair{2, int64_t{0}}, std::pair{1, int64_t{700}},
                                       std::pair{2, int64_t{700}}}) {
    std::vector<ordering_result> runs;
    for (const uint64_t known : {uint64_t{0}, ordering_detail::known_pairs_max}) {
      SCOPED_TRACE(std::to_string(threads) + (known ? " threads, each pair once" : " threads, every pair") +
                   (every ? ", progress every 700" : ""));
      runs.push_back(order_crossed_ratings(threads, every, known));
      EXPECT_EQ(runs.back().progress.empty(), every == 0) << runs.back().progress;
    }
    EXPECT_GT(runs[0].store.back(), 2000);
    EXPECT_TRUE(runs[0].store == runs[1].store);
    EXPECT_TRUE(runs[0].files == runs[1].files);
    EXPECT_EQ(runs[0].progress, runs[1].progress);
  }
}

// The ordering (GENMMD) overwrites the structure of the first build; the
// second build puts it back from the copy the first kept and adds the
// right-hand-side row, instead of reading "adjacency.bin" back: the files
// and every line on the screen are those of the build from the file.
TEST_F(OrderingStage, SecondBuildFromTheKeptCopyIsTheBuildFromTheFile) {
  const auto [par, data] = crossed_ratings();
  const int64_t saved = ordering_detail::kept_structure_max;
  std::vector<std::string> files, screens;
  for (const int64_t copy : {int64_t{0}, saved}) {
    SCOPED_TRACE(copy ? "from the copy" : "from the file");
    restart();
    for (const char* f : {"eqnsorder.bin", "symbfact.bin", "adjacency.bin"}) std::filesystem::remove(f);
    prepare(par, data);
    lsq_fixed();
    ordering_detail::kept_structure_max = copy;
    clear_screen();
    eqnorders();
    ordering_detail::kept_structure_max = saved;
    screens.push_back(screen_text());
    new_eqnnos();
    std::string all;
    for (const char* f : {"adjacency.bin", "eqnsorder.bin", "symbfact.bin", "recoded3.bin"}) all += read_file(f);
    files.push_back(all);
  }
  EXPECT_GT(files[0].size(), 40000u);
  EXPECT_TRUE(files[0] == files[1]);
  EXPECT_EQ(screens[0], screens[1]);
}


// The data's pass of the adjacency by the team: each thread passes over the
// pairs it has recorded in its earlier tiles, the store takes the tiles in
// order and the conversion takes the rows as the pass linked them. The
// store (heads, links, columns), the lines of progress and the files of the
// ordering are those of one thread at any thread count, also where lines of
// progress make the pass link its pairs part-way.
class AdjacencyStress : public OrderingStage {};

TEST_F(AdjacencyStress, EveryThreadCountLeavesTheStoreAndFilesOfOneThread) {
  for (const int64_t every : {int64_t{0}, int64_t{700}}) {
    std::vector<ordering_result> runs;
    for (const int threads : {1, 2, 4, 8, 15}) {
      SCOPED_TRACE(std::to_string(threads) + " threads" + (every ? ", progress every 700" : ""));
      runs.push_back(order_crossed_ratings(threads, every, ordering_detail::known_pairs_max));
    }
    EXPECT_GT(runs[0].store.back(), 2000);
    EXPECT_EQ(runs[0].progress.empty(), every == 0);
    for (size_t k = 1; k < runs.size(); ++k) {
      EXPECT_TRUE(runs[k].store == runs[0].store) << k;
      EXPECT_TRUE(runs[k].files == runs[0].files) << k;
      EXPECT_EQ(runs[k].progress, runs[0].progress) << k;
    }
  }
}

}  // namespace
}  // namespace tvn::test

namespace tvn::test {
namespace {

// The subjects' lists of "recoded2.bin" through orders.ieqnew, written here
// record by record (the zeroed equations as 0): the bytes "recoded3.bin" is
// to hold.
std::string lists_renumbered_one_by_one() {
  const auto row = [](int32_t e) { return e >= 1 && e <= orders.ieqnew.ubound() ? orders.ieqnew(e) : 0; };
  RecReader r(filenames.recdatfil2);
  {
    RecWriter w("expected3.bin");
    for (int32_t s = 1; s <= numbers.nsubject; ++s) {
      EXPECT_TRUE(r.next());
      const int32_t nr = r.get<int32_t>();
      std::vector<int32_t> list{nr};
      for (int32_t j = 1; j <= nr; ++j) list.push_back(row(r.get<int32_t>()));
      w.put(list);
    }
    w.close();
  }
  return read_file("expected3.bin");
}

// The equations of the in-core lists through orders.ieqnew, subject by subject.
std::vector<int32_t> incore_lists(bool renumbered) {
  const auto& c = data_incore;
  std::vector<int32_t> all;
  for (int32_t s = 1; s <= numbers.nsubject; ++s)
    for (int32_t j = 1; j <= c.cor_nr(s); ++j) {
      const int32_t e = c.cor1_jvec(j, s);
      all.push_back(renumbered ? c.cor_jvec(j, s) : e >= 1 && e <= orders.ieqnew.ubound() ? orders.ieqnew(e) : 0);
    }
  return all;
}

// The renumbering of the recoded data: the lists of the file and of the
// data in memory are those taken record by record through the maps, the
// zeroed equations (pens 1 and 3 of each trait) as 0, and every
// equation kept at the row whose old number it is.
TEST_F(OrderingStage, RenumberedListsAreTheListsThroughTheMaps) {
  for (const bool incore : {false, true}) {
    SCOPED_TRACE(incore ? "data in memory" : "data in files");
    restart();
    prepare(kHerdPenPar, herd_pen_data(), kHerdPenPed, incore);
    lsq_fixed();
    eqnorders();
    new_eqnnos();
    if (incore) {
      EXPECT_EQ(incore_lists(true), incore_lists(false));
      continue;
    }
    const std::string got = read_file(filenames.recdatfil3);
    EXPECT_EQ(got.size(), read_file(filenames.recdatfil2).size());
    EXPECT_TRUE(got == lists_renumbered_one_by_one());
    RecReader r2(filenames.recdatfil2), r3(filenames.recdatfil3);
    int32_t zeroed = 0;
    for (int32_t s = 1; s <= numbers.nsubject; ++s) {
      ASSERT_TRUE(r2.next() && r3.next());
      const int32_t nr = r2.get<int32_t>();
      ASSERT_EQ(r3.get<int32_t>(), nr);
      for (int32_t j = 1; j <= nr; ++j) {
        const int32_t e = r2.get<int32_t>(), row = r3.get<int32_t>();
        if (orders.jeq(e) == 0) {
          EXPECT_EQ(row, 0);
          ++zeroed;
        } else {
          EXPECT_EQ(orders.ieqold(row), e);
        }
      }
    }
    EXPECT_FALSE(r3.next());
    // pen 1 (numbered out) and pen 3 (herd 3 over again) of both traits, in
    // the lists of animals 4, 6, 8 and of animals 10, 11
    EXPECT_EQ(zeroed, 10);
  }
}

// A damaged "recoded2.bin" stops the renumbering with the message of the
// reading record by record: a list longer than the longest, a record cut by
// the end of the file, a subject without a record.
TEST_F(OrderingStage, DamagedRecodedListsStopTheRenumberingNamingTheFault) {
  const struct {
    const char* fault;
    const char* message;
  } cases[] = {
      {"long list", "3: its record does not hold a list of at most 6 equations"},
      {"cut record", "Damaged binary file"},
      {"no record", " has no record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    restart();
    prepare();
    lsq_fixed();
    eqnorders();
    std::string bytes = read_file(filenames.recdatfil2);
    std::vector<size_t> at;
    for (size_t p = 0; p < bytes.size();) {
      at.push_back(p);
      int32_t len;
      std::memcpy(&len, bytes.data() + p, 4);
      p += static_cast<size_t>(len) + 8;
    }
    ASSERT_EQ(at.size(), static_cast<size_t>(numbers.nsubject));
    const std::string fault = c.fault;
    if (fault == "long list") {
      // the third record's count above the longest list, its frame kept
      const int32_t nr = numbers.maxnr + 1;
      std::memcpy(bytes.data() + at[2] + 4, &nr, 4);
    } else if (fault == "cut record") {
      bytes.resize(bytes.size() - 6);
    } else {
      bytes.resize(at.back());
    }
    write_file(filenames.recdatfil2, bytes);
    clear_screen();
    EXPECT_STOP(new_eqnnos(), c.message);
  }
}

// The renumbering by the team, in pieces of 7 subjects: the lists of the
// file and of the data in memory are those of one thread and those taken
// record by record, at every thread count.
class RenumberStress : public OrderingStage {};

TEST_F(RenumberStress, EveryThreadCountGivesTheListsOfOneThread) {
  const int32_t saved = ordering_detail::renumber_block;
  const std::string two = herd_pen_par_wide();
  for (const bool incore : {false, true}) {
    restart();
    prepare(two, many_animals_data(1200, 2), many_animals_ped(1200), incore);
    lsq_fixed();
    eqnorders();
    ASSERT_GT(numbers.nsubject, 1000);
    const std::string expected = incore ? std::string() : lists_renumbered_one_by_one();
    const std::vector<int32_t> expected_incore = incore ? incore_lists(false) : std::vector<int32_t>();
    for (const int threads : {1, 2, 4, 8, 15}) {
      SCOPED_TRACE(std::to_string(threads) + " threads" + (incore ? ", data in memory" : ""));
      ordering_detail::renumber_block = 7;
      const int before = omp_get_max_threads();
      omp_set_num_threads(threads);
      new_eqnnos();
      omp_set_num_threads(before);
      ordering_detail::renumber_block = saved;
      if (incore) EXPECT_EQ(incore_lists(true), expected_incore);
      else EXPECT_TRUE(read_file(filenames.recdatfil3) == expected);
    }
  }
}

}  // namespace
}  // namespace tvn::test

namespace tvn::test {
namespace {

// many_animals_data of two traits with herd 40 holding exactly the records
// of pen 3 (pen 3 elsewhere becomes pen 2): one dependency per trait that
// the numbering does not zero.
std::string confounded_data(int32_t n) {
  std::istringstream in(many_animals_data(n, 2));
  std::string out;
  for (std::string t, y, a, h, p; in >> t >> y >> a >> h >> p;) {
    if (h == "40") p = "3";
    else if (p == "3") p = "2";
    out += t + " " + y + " " + a + " " + h + " " + p + "\n";
  }
  return out;
}

// One trait with herd and pen fixed and the age at recording a covariable
// (fractions of a day, so that the sums depend on their order).
const char* const kAgePar =
    "ANALYSIS UNI\nPEDS ped.dat\nDATA data.dat\n  wt\n  animal\n  herd 50\n  pen 5\n  age\nEND\n"
    "MODEL\n  FIX herd\n  FIX pen\n  COV age(1)\n  RAN animal NRM\n  TR wt\nEND\n"
    "VAR residual 1\n  40.0\nVAR animal 1\n  20.0\n";

std::string aged_data(int32_t n) {
  std::mt19937 rng(29);
  std::istringstream in(many_animals_data(n, 1));
  std::string out;
  for (std::string line; std::getline(in, line);)
    out += line + " " + std::to_string(300 + rng() % 200) + "." + std::to_string(1 + rng() % 997) + "\n";
  return out;
}

// The data pass of the least-squares check by the team over tiles of
// subjects, where the model has no covariables (each thread counts the
// products of its subjects, in a triangle or as keys folded every few
// products): X'X is that of one thread at every thread count, from the
// files and from memory, in waves of one tile per thread. With a
// covariable the pass is the serial one, its sums in the serial order.
class LsqPassStress : public OrderingStage {
 protected:
  // The check with the products counted in a triangle up to `rows` rows,
  // the keys of a thread folded every `fold`.
  void set_pass(int32_t rows, size_t fold) {
    ordering_detail::lsq_counted_rows = rows;
    ordering_detail::lsq_fold = fold;
  }
  void TearDown() override {
    set_pass(1024, size_t{1} << 18);
    OrderingStage::TearDown();
  }
};

TEST_F(LsqPassStress, EveryThreadCountGivesTheProductsOfOneThread) {
  const int32_t n = 3000;
  const struct {
    const char* what;
    bool incore, keys, cov;
  } cases[] = {{"counted, files", false, false, false},
               {"counted, in memory", true, false, false},
               {"keys, files", false, true, false},
               {"keys, in memory", true, true, false},
               {"covariable", false, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    if (c.cov) prepare(kAgePar, aged_data(n), many_animals_ped(n), c.incore);
    else prepare(herd_pen_par_wide(), many_animals_data(n, 2), many_animals_ped(n), c.incore);
    set_pass(c.keys ? 8 : 1024, c.keys ? 7 : size_t{1} << 18);
    const mme::wave_tiles waves(1);
    std::vector<ordering_detail::lsq_products_t> runs;
    for (const int threads : {1, 2, 3, 8, 1, 8}) {
      const int before = omp_get_max_threads();
      omp_set_num_threads(threads);
      runs.push_back(ordering_detail::lsq_products());
      omp_set_num_threads(before);
    }
    const auto& one = runs[0];
    // known answers: every record pairs its herd and its pen, so that the
    // elements are the herd by pen table of the records, each level's row
    // and column summing to its diagonal, the records in all
    const size_t m = one.dia.size();
    ASSERT_GT(m, 40u);
    std::vector<double> sums(m, 0.0);
    double all = 0.0;
    int64_t nnz = 0;
    for (size_t e = 1; e < m; ++e)
      for (const auto& [f, v] : one.rows[e]) {
        sums[e] += v;
        sums[static_cast<size_t>(f)] += v;
        all += v;
        ++nnz;
      }
    EXPECT_EQ(one.nnz, nnz);
    if (c.cov) {
      EXPECT_NE(one.dia[1], std::floor(one.dia[1]));  // the covariable comes first
    } else {
      EXPECT_EQ(all, 2.0 * (n - 60));
      for (size_t e = 1; e < m; ++e) EXPECT_EQ(sums[e], one.dia[e]) << e;
    }
    for (size_t k = 1; k < runs.size(); ++k) {
      EXPECT_TRUE(runs[k].dia == one.dia) << k;
      EXPECT_TRUE(runs[k].rows == one.rows) << k;
      EXPECT_EQ(runs[k].nnz, one.nnz) << k;
    }
  }
}

// The whole check on the team: the dependencies found, their pivots and
// the lines written are those of one thread.
TEST_F(LsqPassStress, EveryThreadCountFindsTheDependenciesOfOneThread) {
  const int32_t n = 3000;
  for (const bool keys : {false, true}) {
    SCOPED_TRACE(keys ? "keys" : "counted");
    std::vector<std::string> screens;
    std::vector<std::vector<int32_t>> lists;
    for (const int threads : {1, 2, 3, 8}) {
      restart();
      prepare(herd_pen_par_wide(), confounded_data(n), many_animals_ped(n));
      set_pass(keys ? 8 : 1024, keys ? 7 : size_t{1} << 18);
      const mme::wave_tiles waves(1);
      options.verbose = true;
      options.details = true;
      const auto before_zero = zero_list();
      clear_screen();
      const int before = omp_get_max_threads();
      omp_set_num_threads(threads);
      lsq_fixed();
      omp_set_num_threads(before);
      screens.push_back(screen_text());
      lists.push_back(zero_list());
      // pen 3 of each trait, after the first pen levels the numbering zeroes
      EXPECT_EQ(count_of(screens.back(), "LSQ : additional dependency"), 2u) << screens.back();
      EXPECT_EQ(lists.back().size(), before_zero.size() + 2);
    }
    for (size_t k = 1; k < screens.size(); ++k) {
      EXPECT_EQ(screens[k], screens[0]) << k;
      EXPECT_EQ(lists[k], lists[0]) << k;
    }
  }
}

// The elements of the NRM inverse that the adjacency and the fingerprint
// take, its file read by the team: nrm44's elements, values included, in
// its order, at every thread count.
class NrmElementsStress : public OrderSetupTest {};

TEST_F(NrmElementsStress, EveryThreadCountHandsOverTheElementsOfTheSerialRead) {
  const int32_t n = 12000;
  prepare(herd_pen_par_wide(), many_animals_data(n, 2), many_animals_ped(n));
  struct element {
    int32_t l1, l2;
    double v;
    bool operator==(const element&) const = default;
  };
  std::vector<element> serial;
  nrm44(1, analysis_relsources(), [&](int32_t a, int32_t b, double v) { serial.push_back({a, b, v}); });
  ASSERT_GT(serial.size(), static_cast<size_t>(2 * n));
  for (const int threads : {1, 2, 4, 8, 15}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    std::vector<element> team;
    const int before = omp_get_max_threads();
    omp_set_num_threads(threads);
    ordering_detail::nrm44_in_order(1, [&](int32_t a, int32_t b, double v) { team.push_back({a, b, v}); });
    omp_set_num_threads(before);
    EXPECT_TRUE(team == serial);
  }
}

}  // namespace
}  // namespace tvn::test
