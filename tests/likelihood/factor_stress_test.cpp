// The threaded supernodal factorisation and sparse inverse run many times
// at several thread counts on patterns ordered and analysed as a run does
// (METIS, the symbolic factorisation with its supernode partition): heavy
// fill with wide supernodes over many rows, many small nodes that threads
// take by subtrees with their updates replayed beyond them (or none beyond
// them, as the students of crossed effects beside a wide root), and cliques
// joined to a tail. A race shows only in some runs, so every run must give
// the bytes of one thread, and the log determinant and inverse must be
// those of the dense matrix.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "common/extlibs.h"
#include "common/orders.h"
#include "support/analysed.h"
#include "support/cases.h"
#include "factor_fixture.h"
#include "likelihood/likelihood.h"

namespace tvn::test {
namespace {

bool same(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// log det and inverse of the dense matrix by LAPACK
double dense_logdet_inverse(const symsparse_t& a, std::vector<double>& inv) {
  const int n = a.n;
  inv.assign(static_cast<size_t>(n) * n, 0.0);
  for (int32_t j = 0; j < n; ++j)
    for (int64_t p = a.colptr[j]; p < a.colptr[j + 1]; ++p)
      inv[static_cast<size_t>(a.rowind[p]) + static_cast<size_t>(j) * n] = a.val[p];
  int info = 0;
  dpotrf_("L", &n, inv.data(), &n, &info, 1);
  EXPECT_EQ(info, 0);
  double s = 0;
  for (int i = 0; i < n; ++i) s += std::log(inv[static_cast<size_t>(i) * (n + 1)]);
  dpotri_("L", &n, inv.data(), &n, &info, 1);
  return 2 * s;
}

// The factor and inverse of a matrix at one thread, and how many runs at
// other thread counts gave other bytes.
struct against_one_thread {
  std::vector<double> fac1, inv1, v;
  double logdet = 0;
  int bad_factor = 0, bad_inverse = 0;
  // the factor and inverse at the given count; false if not positive definite
  bool take(analysed_t& m, int threads = 1) {
    if (!m.factor(threads, fac1)) return false;
    logdet = m.logdet();
    m.inverse(threads, inv1);
    return true;
  }
  bool run(analysed_t& m, int threads) {
    if (!m.factor(threads, v)) return false;
    bad_factor += !same(v, fac1);
    m.inverse(threads, v);
    bad_inverse += !same(v, inv1);
    return true;
  }
  void expect_alike() const {
    EXPECT_EQ(bad_factor, 0) << "factors unlike one thread's";
    EXPECT_EQ(bad_inverse, 0) << "inverses unlike one thread's";
  }
};

struct pattern_case {
  const char* name;
  symsparse_t (*make)();
  int runs;  // at each thread count
};

const pattern_case kPatterns[] = {
    {"heavy fill", [] { return random_rows_sparse(2000, 6, 3); }, 8},
    {"animal model", [] { return animal_model(2000, 30, 8); }, 4},
    {"crossed effects", [] { return crossed_effects(800, 200, 8, 4, 5); }, 4},
    {"cliques and tail",
     [] {
       std::vector<int32_t> sizes;
       for (int k = 0; k < 40; ++k) sizes.push_back(k % 8 == 0 ? 300 : 2 + k % 5);
       return to_sparse(blocks_spd(sizes, 500, 6, 21));
     },
     4},
};

using FactorStress = CaseTest<::testing::Test, pattern_case>;

TEST_P(FactorStress, EveryRunGivesTheFactorAndInverseOfOneThread) {
  const pattern_case& c = GetParam();
  analysed_t m(c.make());
  against_one_thread one;
  ASSERT_TRUE(one.take(m));
  const double ld = one.logdet;
  const std::vector<double>& inv1 = one.inv1;
  for (int t : {2, 4, 8, 15})
    for (int r = 0; r < c.runs; ++r) ASSERT_TRUE(one.run(m, t));
  one.expect_alike();
  // the dense log determinant, and the inverse on the pattern
  std::vector<double> zd;
  const double dl = dense_logdet_inverse(m.a, zd);
  EXPECT_NEAR(ld, dl, 1e-12 * std::fabs(dl));
  const int n = m.a.n;
  double worst = 0;
  for (int32_t j = 0; j < n; ++j)
    for (int64_t p = m.a.colptr[j]; p < m.a.colptr[j + 1]; ++p) {
      const double z = m.at(inv1, p);
      const double ref = zd[static_cast<size_t>(m.a.rowind[p]) + static_cast<size_t>(j) * n];
      worst = std::max(worst, std::fabs(z - ref) / std::sqrt(zd[static_cast<size_t>(j) * (n + 1)] *
                                                              zd[static_cast<size_t>(m.a.rowind[p]) * (n + 1)]));
    }
  EXPECT_LT(worst, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(Patterns, FactorStress, ::testing::ValuesIn(kPatterns),
                         named_by([](const pattern_case& c) { return c.name; }));

// The updates of the subtrees beyond them are formed in runs that fit the
// store and pushed by tasks of column ranges, each task taking its run of
// every node's update columns: with the store of one column, of a few
// thousand and of many, each run at 2, 4, 8 and 15 threads (16 to 240
// tasks) gives the bytes of one thread, and the log determinant is the
// dense one.
TEST(ReplayStress, EveryStoreAndThreadCountGivesTheFactorOfOneThread) {
  struct store_guard {
    ~store_guard() { jvgsfct_replay_store = int64_t{1} << 24; }
  } guard;
  analysed_t m(animal_model(2000, 30, 8));
  against_one_thread one;
  ASSERT_TRUE(one.take(m));
  std::vector<double> zd;
  const double dl = dense_logdet_inverse(m.a, zd);
  EXPECT_NEAR(one.logdet, dl, 1e-12 * std::fabs(dl));
  const struct {
    int64_t room;
    int runs;  // at each thread count
  } stores[] = {{1, 1}, {3000, 2}, {int64_t{1} << 24, 2}};
  for (const auto& [room, runs] : stores) {
    SCOPED_TRACE(room);
    jvgsfct_replay_store = room;
    int bad = 0;
    std::vector<double> v;
    for (int t : {2, 4, 8, 15})
      for (int r = 0; r < runs; ++r) {
        ASSERT_TRUE(m.factor(t, v));
        bad += !same(v, one.fac1);
        EXPECT_EQ(m.logdet(), one.logdet);
      }
    EXPECT_EQ(bad, 0) << "factors unlike one thread's";
  }
}

// The factorisation and the inverse keep their work from call to call. A
// call that follows one on another pattern, larger, whose values the kept
// blocks then hold, must give at 1, 2, 4, 8 and 15 threads the bytes of one
// thread after a call on its own pattern (and after whatever came before).
TEST(KeptWorkStress, ACallAfterOneOnAnotherPatternGivesTheBytesOfOneThread) {
  analysed_t small(crossed_effects(800, 200, 8, 4, 5));
  analysed_t other(random_rows_sparse(2000, 6, 3));
  against_one_thread first, one, elsewhere;
  ASSERT_TRUE(first.take(small));
  ASSERT_TRUE(one.take(small));
  EXPECT_TRUE(same(first.fac1, one.fac1) && same(first.inv1, one.inv1));
  for (int t : {1, 2, 4, 8, 15})
    for (int other_threads : {1, t}) {
      ASSERT_TRUE(elsewhere.take(other, other_threads));
      ASSERT_TRUE(one.run(small, t));
    }
  one.expect_alike();
}

// The factorisation keeps the plan of its sweep (subtrees, replays, task
// ranges) from call to call. Patterns of one order but other structures,
// factorised in turn at other thread counts, must each give the bytes of
// one thread on its own pattern.
TEST(KeptPlanStress, PatternsOfOneOrderInTurnGiveTheirOwnFactors) {
  analysed_t ms[] = {analysed_t(random_rows_sparse(2000, 6, 3)), analysed_t(random_rows_sparse(2000, 6, 4)),
                     analysed_t(random_rows_sparse(2000, 3, 3))};
  against_one_thread one[3];
  for (int k = 0; k < 3; ++k) ASSERT_TRUE(one[k].take(ms[k]));
  ASSERT_FALSE(same(one[0].fac1, one[1].fac1));
  const int order[][2] = {{0, 8}, {1, 8}, {0, 8}, {2, 8}, {2, 4}, {0, 4}, {1, 2}, {1, 8}, {2, 15}, {0, 15}, {1, 15}};
  for (const auto& [k, threads] : order) ASSERT_TRUE(one[k].run(ms[k], threads));
  for (const against_one_thread& x : one) x.expect_alike();
}

}  // namespace
}  // namespace tvn::test
