// The random-number generator: streams against a hand computation of the
// recurrences in 64-bit arithmetic, the constants against their definitions,
// moments and tails of long streams, and the seed file.
#include "common/randoms.h"

#include <cmath>
#include <filesystem>
#include <random>
#include <sstream>

#include "support/cases.h"
#include "support/tvn_test.h"

namespace tvn {
namespace {

using test::CaseTest;
using test::named_by;
using test::read_file;
using test::write_file;
using test::TvnTest;

constexpr int64_t M1 = 2147483563, A1 = 40014, M2 = 2147483399, A2 = 40692;

// Generator 1 computed directly: s <- a*s mod m in 64 bits, z = s1 - s2
// (plus m1 - 1 when below 1).
struct Hand {
  int64_t s1, s2;
  int64_t next() {
    s1 = A1 * s1 % M1;
    s2 = A2 * s2 % M2;
    int64_t z = s1 - s2;
    if (z < 1) z += M1 - 1;
    return z;
  }
  int64_t uniform_int(int64_t low, int64_t high) {
    const int64_t r = high - low + 1;
    int64_t limit = (2147483561 / r) * r;
    if (limit == 0) limit = 2147483561;  // the widest range needs no rejection
    int64_t g;
    do g = next() - 1;
    while (g > limit);
    return low + g % r;
  }
};

int64_t powmod(int64_t a, int64_t e2, int64_t m) {  // a^(2^e2) mod m
  for (int64_t k = 0; k < e2; ++k) a = a * a % m;
  return a;
}

class Randoms : public TvnTest {
 protected:
  void SetUp() override {
    TvnTest::SetUp();
    reset_randnos();
  }
};

TEST_F(Randoms, ConstantsAreThePowersOfTheMultipliers) {
  EXPECT_EQ(powmod(A1, 30, M1), ranlib::a1w);
  EXPECT_EQ(powmod(A2, 30, M2), ranlib::a2w);
  EXPECT_EQ(powmod(A1, 50, M1), ranlib::a1vw);
  EXPECT_EQ(powmod(A2, 50, M2), ranlib::a2vw);
  EXPECT_EQ(53668 * A1 + 12211, M1);
  EXPECT_EQ(52774 * A2 + 3791, M2);
}

TEST_F(Randoms, MltmodIsTheExactModularProduct) {
  std::mt19937_64 rng(99);
  for (int64_t m : {M1, M2}) {
    std::uniform_int_distribution<int64_t> ud(1, m - 1);
    const int64_t edge[] = {1, 2, 32767, 32768, 32769, 65536, m / 2, m - 2, m - 1};
    for (int64_t a : edge)
      for (int64_t s : edge)
        ASSERT_EQ(mltmod(int32_t(a), int32_t(s), int32_t(m)), a * s % m) << a << " " << s << " " << m;
    for (int k = 0; k < 20000; ++k) {
      const int64_t a = ud(rng), s = ud(rng);
      ASSERT_EQ(mltmod(int32_t(a), int32_t(s), int32_t(m)), a * s % m) << a << " " << s << " " << m;
    }
  }
}

TEST_F(Randoms, MltmodOutOfOrderStops) {
  EXPECT_STOP(mltmod(5, 0, int32_t(M1)), " A, M, S out of order in MLTMOD - ABORT!");
  EXPECT_NE(screen_text().find(" MLTMOD requires: 0 < A < M; 0 < S < M"), std::string::npos);
  EXPECT_NE(screen_text().find("  A =            5 S =            0 M =   2147483563"), std::string::npos)
      << screen_text();
}

TEST_F(Randoms, StreamEqualsHandComputation) {
  for (auto [a, b] : {std::pair<int32_t, int32_t>{1234567890, 123456789}, {123456, 123456},
                      {1, 1}, {2147483562, 2147483398}}) {
    setall(a, b);
    Hand h{a, b};
    for (int k = 0; k < 20000; ++k) ASSERT_EQ(ignlgi(), h.next()) << "seeds " << a << " " << b << " draw " << k;
  }
}

TEST_F(Randoms, DefaultSeedsWithoutSetall) {
  Hand h{1234567890, 123456789};
  for (int k = 0; k < 100; ++k) ASSERT_EQ(ignlgi(), h.next());
}

// ranf is z * 2^-31 rounded to single precision, in (0, 1].
TEST_F(Randoms, RanfScalesTheIntegerStream) {
  EXPECT_EQ(4.656613057E-10f, std::ldexp(1.0f, -31));
  setall(987654321, 55555);
  Hand h{987654321, 55555};
  for (int k = 0; k < 20000; ++k) {
    const float u = ranf();
    ASSERT_EQ(u, std::ldexp(static_cast<float>(h.next()), -31));
    ASSERT_GT(u, 0.0f);
    ASSERT_LE(u, 1.0f);
  }
  // the largest z rounds to the float just below 1
  EXPECT_EQ(std::ldexp(static_cast<float>(M1 - 1), -31), std::nextafter(1.0f, 0.0f));
}

TEST_F(Randoms, IgnuinTable) {
  setall(1234567890, 123456789);
  Hand h{1234567890, 123456789};
  EXPECT_EQ(ignuin(5, 5), 5);  // no draw
  EXPECT_EQ(ignuin(1, 1), 1);
  EXPECT_EQ(ignuin(-7, -7), -7);
  const std::pair<int32_t, int32_t> ranges[] = {{1, 999}, {0, 1}, {-3, 3}, {1, 2147483562}, {-1000000000, 1000000000}};
  for (int k = 0; k < 2000; ++k)
    for (auto [lo, hi] : ranges) {
      const int32_t v = ignuin(lo, hi);
      ASSERT_EQ(v, h.uniform_int(lo, hi)) << lo << " " << hi;
      ASSERT_GE(v, lo);
      ASSERT_LE(v, hi);
    }
  EXPECT_EQ(ignlgi(), h.next());
}

TEST_F(Randoms, IgnuinBadRangeStops) {
  EXPECT_STOP(ignuin(3, 2), "LOW > HIGH in IGNUIN");
  EXPECT_NE(screen_text().find("  LOW:            3 HIGH:            2\n  Abort on Fatal ERROR"), std::string::npos)
      << screen_text();
  clear_screen();
  // a range that would wrap in 32 bits
  EXPECT_STOP(ignuin(-2147483647, 2147483647), " ( HIGH - LOW ) > 2,147,483,561 in IGNUIN");
  clear_screen();
  EXPECT_STOP(ignuin(0, 2147483562), " ( HIGH - LOW ) > 2,147,483,561 in IGNUIN");
}

// ------------------------------------------------------------------ snorm

double upper_quantile(double p) {  // x with P(Z > x) = p, by bisection
  double lo = -10, hi = 10;
  for (int k = 0; k < 200; ++k) {
    const double mid = 0.5 * (lo + hi);
    if (0.5 * std::erfc(mid / std::sqrt(2.0)) > p) lo = mid;
    else hi = mid;
  }
  return 0.5 * (lo + hi);
}

// The tables follow from the normal distribution: a(i) = the half-normal
// quantile at (i-1)/32; centre strip i has t(i) = (a(i+1)^2 - a(i)^2)/2 and
// h(i) = (a(i+1) - a(i))/(1 - t(i)); tail piece i (from 6) runs between the
// upper quantiles at 2^-i and 2^-(i+1).
TEST(Snorm, TablesMatchTheirDefinitions) {
  auto close = [](double table, double exact) { return std::fabs(table - exact) <= 2e-6 * std::fabs(exact) + 1e-9; };
  std::vector<double> a(33);
  for (int i = 1; i <= 32; ++i) {
    a[static_cast<size_t>(i)] = i == 1 ? 0 : upper_quantile(0.5 - (i - 1) / 64.0);
    EXPECT_TRUE(close(ranlib::snorm_a[static_cast<size_t>(i - 1)], a[static_cast<size_t>(i)])) << "a(" << i << ")";
  }
  a.push_back(0);
  for (int i = 1; i <= 31; ++i) {
    const double lo = a[static_cast<size_t>(i)], hi = a[static_cast<size_t>(i + 1)];
    const double t = (hi * hi - lo * lo) / 2, h = (hi - lo) / (1 - t);
    EXPECT_TRUE(close(ranlib::snorm_t[static_cast<size_t>(i - 1)], t)) << "t(" << i << ") " << t;
    EXPECT_TRUE(close(ranlib::snorm_h[static_cast<size_t>(i - 1)], h)) << "h(" << i << ") " << h;
    const double d = i < 6 ? 0 : upper_quantile(std::ldexp(1.0, -(i + 1))) - upper_quantile(std::ldexp(1.0, -i));
    EXPECT_TRUE(close(ranlib::snorm_d[static_cast<size_t>(i - 1)], d)) << "d(" << i << ") " << d;
  }
}

TEST_F(Randoms, UniformMoments) {
  setall(12345, 67890);
  const int n = 2000000;
  double s = 0, s2 = 0;
  for (int k = 0; k < n; ++k) {
    const double u = ranf();
    s += u;
    s2 += u * u;
  }
  const double mean = s / n, var = s2 / n - mean * mean;
  EXPECT_NEAR(mean, 0.5, 1e-3);
  EXPECT_NEAR(var, 1.0 / 12, 5e-4);
}

// Mean, variance, kurtosis, tail frequencies and a chi-square over 64
// equiprobable classes of the normal distribution.
TEST_F(Randoms, NormalMomentsAndTails) {
  setall(24680, 13579);
  const int n = 2000000;
  std::vector<double> bounds;
  for (int k = 1; k < 64; ++k) bounds.push_back(-upper_quantile(k / 64.0));  // ascending
  std::vector<int64_t> cls(64, 0);
  double s = 0, s2 = 0, s4 = 0;
  int64_t beyond_a32 = 0, above3 = 0, below_m3 = 0;
  for (int k = 0; k < n; ++k) {
    const double x = snorm();
    s += x, s2 += x * x, s4 += x * x * x * x;
    if (std::fabs(x) > 2.153875) ++beyond_a32;
    if (x > 3) ++above3;
    if (x < -3) ++below_m3;
    ++cls[static_cast<size_t>(std::upper_bound(bounds.begin(), bounds.end(), x) - bounds.begin())];
  }
  const double mean = s / n, var = s2 / n - mean * mean;
  EXPECT_NEAR(mean, 0, 4e-3);
  EXPECT_NEAR(var, 1, 5e-3);
  EXPECT_NEAR(s4 / n, 3, 0.03);
  const double p3 = 0.5 * std::erfc(3 / std::sqrt(2.0));
  EXPECT_NEAR(beyond_a32 / double(n), 1.0 / 32, 6e-4);
  EXPECT_NEAR(above3 / double(n), p3, 1.3e-4);
  EXPECT_NEAR(below_m3 / double(n), p3, 1.3e-4);
  double chi2 = 0;
  const double e = n / 64.0;
  for (auto c : cls) chi2 += (c - e) * (c - e) / e;
  EXPECT_LT(chi2, 120) << "63 degrees of freedom";
}

// --------------------------------------------------------------- seeding

std::string seed_line(int32_t a, int32_t b) {
  std::ostringstream o;
  o << " " << padto("   \"Seed\" values used for random no. generator", 50) << "=" << fmt_i(a, 13) << fmt_i(b, 13);
  return o.str();
}

// What setup_randnos leaves for given start seeds: the advance count, the
// stored pair and the next draw, computed by hand.
struct Expected {
  int64_t k, seed1, seed2, next;
};
Expected expected_after(int64_t a, int64_t b) {
  Hand h{a, b};
  Expected e{};
  e.k = h.uniform_int(1, 999);
  for (int64_t j = 0; j < e.k; ++j) {
    e.seed1 = h.next();
    e.seed2 = h.next();
    if (e.seed2 >= M2) e.seed2 -= M2 - 1;
  }
  e.next = h.next();
  return e;
}

std::pair<int64_t, int64_t> stored_seeds() {
  std::istringstream in(read_file("RandomSeeds"));
  int64_t a = -1, b = -1;
  in >> a >> b;
  return {a, b};
}

TEST_F(Randoms, FixseedsShowsTheFixedPairAndRewritesTheFile) {
  options.fixseeds = true;
  write_file("RandomSeeds", "777 888\n");
  const Expected e = expected_after(123456, 123456);
  setup_randnos();
  const std::string line = seed_line(123456, 123456);
  EXPECT_EQ(line.find('='), 51u);
  EXPECT_NE(screen_text().find("\n" + line + "\n"), std::string::npos) << screen_text();
  EXPECT_NE(log_text().find(line), std::string::npos);
  EXPECT_EQ(stored_seeds(), (std::pair<int64_t, int64_t>{e.seed1, e.seed2}));
  EXPECT_EQ(ssimulation.iseed1, e.seed1);
  EXPECT_EQ(ssimulation.iseed2, e.seed2);
  EXPECT_EQ(ignlgi(), e.next);
  // a second run (fresh process state) draws the same numbers
  std::vector<float> first;
  for (int k = 0; k < 10; ++k) first.push_back(snorm());
  restart();
  options.fixseeds = true;
  reset_randnos();
  setup_randnos();
  EXPECT_NE(screen_text().find(line), std::string::npos);
  EXPECT_EQ(ignlgi(), e.next);
  for (int k = 0; k < 10; ++k) EXPECT_EQ(snorm(), first[static_cast<size_t>(k)]);
}

TEST_F(Randoms, SeedsFromFileAndSecondCall) {
  write_file("RandomSeeds", "  1234\n 5678  99\n");
  const Expected e = expected_after(1234, 5678);
  setup_randnos();
  EXPECT_NE(screen_text().find(seed_line(1234, 5678)), std::string::npos) << screen_text();
  EXPECT_EQ(screen_text().find("Error reading"), std::string::npos);
  EXPECT_EQ(stored_seeds(), (std::pair<int64_t, int64_t>{e.seed1, e.seed2}));
  EXPECT_EQ(ignlgi(), e.next);
  EXPECT_TRUE(ssimulation.seeds_set);
  // the same run again: starts from the pair the first call stored
  const Expected e2 = expected_after(e.seed1, e.seed2);
  clear_screen();
  setup_randnos();
  EXPECT_NE(screen_text().find(seed_line(int32_t(e.seed1), int32_t(e.seed2))), std::string::npos);
  EXPECT_EQ(stored_seeds(), (std::pair<int64_t, int64_t>{e2.seed1, e2.seed2}));
}

TEST_F(Randoms, RunTypeLine) {
  write_file("RandomSeeds", "11 22");
  options.simulonly = true;
  setup_randnos();
  EXPECT_EQ(screen_text().rfind(" Run to generate simulated values only\n" + seed_line(11, 22), 0), 0u)
      << screen_text();
  clear_screen();
  options.gibbsonly = true;
  setup_randnos();
  EXPECT_EQ(screen_text().rfind(" Run to generate Gibbs samples\n", 0), 0u) << screen_text();
  clear_screen();
  options.gibbsonly = options.simulonly = false;
  setup_randnos();
  EXPECT_EQ(screen_text().rfind("\n ", 0), 0u) << "empty first line:\n" << screen_text();
}

// A missing or unreadable seed file gives a pair from the clock, valid for
// seeding; only an unreadable one is reported.
class SeedsFromClock : public CaseTest<Randoms, const char*> {};

TEST_P(SeedsFromClock, SeedTheGenerator) {
  const char* content = GetParam();  // nullptr: no file
  if (content) write_file("RandomSeeds", content);
  setup_randnos();
  const std::string s = screen_text();
  const bool told = s.find(" Error reading random seeds from \"RandomSeeds\" \n"
                           "  ... switching to initialisation from clock \n") != std::string::npos;
  EXPECT_EQ(told, content != nullptr) << (content ? content : "(no file)") << "\n" << s;
  // the pair shown seeded the generator: the stored pair follows from it
  const size_t at = s.find(seed_line(0, 0).substr(0, 52));
  ASSERT_NE(at, std::string::npos) << s;
  std::istringstream in(s.substr(at + 52));
  int64_t a = 0, b = 0;
  in >> a >> b;
  EXPECT_GT(a, 0);
  EXPECT_LT(a, M1);
  EXPECT_GT(b, 0);
  EXPECT_LT(b, M2);
  const Expected e = expected_after(a, b);
  EXPECT_EQ(stored_seeds(), (std::pair<int64_t, int64_t>{e.seed1, e.seed2}));
}

INSTANTIATE_TEST_SUITE_P(Randoms, SeedsFromClock,
                         ::testing::Values("", "42\n", "abc def\n", "12 x\n", "99999999999 5\n", nullptr),
                         named_by([](const char* c) { return c ? std::string(c) : "no file"; }));

TEST_F(Randoms, SeedFileWithZeroStops) {
  write_file("RandomSeeds", "0 5\n");
  EXPECT_STOP(setup_randnos(), " A, M, S out of order in MLTMOD - ABORT!");
}

TEST_F(Randoms, UnwritableSeedFileStops) {
  std::filesystem::create_directory("RandomSeeds");
  EXPECT_STOP(setup_randnos(), "Cannot write the random seeds for the next run to file \"RandomSeeds\"");
}

// A draw that is not below the second modulus cannot seed the second
// generator; it is folded into range so the next run can start from it.
TEST(Randoms2, SecondSeedFolded) {
  EXPECT_EQ(seed2_from_draw(1), 1);
  EXPECT_EQ(seed2_from_draw(int32_t(M2 - 1)), M2 - 1);
  EXPECT_EQ(seed2_from_draw(int32_t(M2)), 1);
  EXPECT_EQ(seed2_from_draw(int32_t(M1 - 1)), M1 - M2);
}

// A stream of its own is a virtual generator of the package: generator
// k + 1 starts at the seeds times a^(2^50 k); index 0 draws what the shared
// generator draws after setall, uniform and normal deviates alike.
TEST_F(Randoms, StreamOfItsOwnIsAVirtualGenerator) {
  const int32_t a = 987654321, b = 192837465;
  for (int32_t k : {0, 1, 5, 40}) {
    int64_t s1 = a, s2 = b;
    for (int32_t g = 0; g < k; ++g) {
      s1 = powmod(A1, 50, M1) * s1 % M1;
      s2 = powmod(A2, 50, M2) * s2 % M2;
    }
    Hand h{s1, s2};
    RanStream st(a, b, k);
    for (int d = 0; d < 5000; ++d) ASSERT_EQ(st.ignlgi(), h.next()) << "stream " << k << " draw " << d;
  }
  setall(a, b);
  RanStream st(a, b, 0);
  for (int d = 0; d < 5000; ++d) ASSERT_EQ(st.snorm(), snorm()) << d;
  EXPECT_EQ(st.ranf(), ranf());
}

}  // namespace
}  // namespace tvn
