// Gaussian-kernel inverses from squared distances, and the animal-type
// counts and add-on block of a "HIN" effect.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <fstream>
#include <tuple>
#include <vector>

#include "relinv/gin_fixture.h"
#include "support/cases.h"

namespace tvn::test {
namespace {

using namespace gint;

// Runs the kernel and "HIN" branches of the inverse set-up on small inputs with known answers.
// Kernel tests write squared distances to "kern.gin", run gen_ginverses through run_phase, and
// compare the inverse and log determinant left in geninverse with a kernel matrix computed
// directly. HIN tests fill the animal types in singlestep, and where needed the binary add-on
// file, before calling count_genos or get_h22add. Failing input is checked by the stop message,
// and the last test repeats a large kernel at several thread counts.
class KernelTest : public TvnTest {
 protected:
  // A kernel effect on points x (squared distances in "kern.gin").
  void setup(const std::vector<double>& x, double band, bool logform) {
    const int n = static_cast<int>(x.size());
    setup_effects({"kern"}, {"GIN"}, n);
    geninverse.ggkernel = true;
    geninverse.gkernel.alloc(1);
    geninverse.gkband.alloc(1);
    geninverse.gkernel(1) = true;
    // The stored bandwidth must agree with log_bandw: for 2 it is 2 in plain form and about 0.693
    // in log form.
    geninverse.gkband(1) = logform ? std::log(band) : band;
    geninverse.log_bandw = logform;
    geninverse.krndgk = 1;
    std::vector<Elem> el;
    // Just the half with i <= j is written, including the zero diagonal: points 0, 1 and 2.5 give
    // off-diagonals 1, 6.25 and 2.25.
    for (int i = 1; i <= n; ++i)
      for (int j = i; j <= n; ++j)
        el.push_back({i, j, (x[i - 1] - x[j - 1]) * (x[i - 1] - x[j - 1])});
    write_gin_text("kern", "0", el);
  }
  std::string run_phase() {
    unit_open(9, filenames.sumpedfile, false);
    gen_ginverses();
    // The unit is closed before the summary is read back, so that the file holds all that was
    // written.
    unit_close(9);
    return read_file("SumPedigree.out");
  }
};

// Odd and even orders (the packed layouts differ); the pair 0 and 13 is far
// apart for h = 2: d^2/h^2 = 42.25 is valid. Bandwidth plain or as its log.
class KernelInverse : public CaseTest<KernelTest, std::tuple<std::vector<double>, bool>> {};

TEST_P(KernelInverse, AndLogDeterminantOfTheKernel) {
  const double h = 2;
  const auto& [x, logform] = GetParam();
  const int n = static_cast<int>(x.size());
  // The reference has K(i, j) = exp(-d^2/h^2): points 0 and 1 with h = 2 give exp(-0.25), about
  // 0.779, and the diagonal is 1.
  Dense k(n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) k(i, j) = std::exp(-(x[i - 1] - x[j - 1]) * (x[i - 1] - x[j - 1]) / (h * h));
  setup(x, h, logform);
  const std::string sum = run_phase();
  EXPECT_TRUE(is_inverse(k, incore_gin(1, n)));
  // The stored value is the log determinant of K itself, not of its inverse, which would have the
  // opposite sign.
  EXPECT_NEAR(geninverse.detginv(1), logdet(k), 1e-12);
  EXPECT_EQ(densemme.how_factor, "dpotrf");  // restored
  EXPECT_NE(screen_text().find("Constructed inverse kernel matrix for \"kern\""), std::string::npos);
  // The summary shows the plain bandwidth in both forms, so a logged one must be converted back.
  EXPECT_NE(sum.find(" Gaussian kernel - bandwith     =       2.000"), std::string::npos) << sum;
  EXPECT_NE(sum.find(" Log determinant                ="), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Kernel, KernelInverse,
                         ::testing::Combine(::testing::Values(std::vector<double>{0, 1, 2.5, 4, 13},
                                                              std::vector<double>{0, 1, 2.5, 4, 13, 5.5}),
                                            ::testing::Bool()),
                         named_by([](const std::tuple<std::vector<double>, bool>& c) {
                           // Names such as "order5_plain" and "order6_log" stay unique because the
                           // two point sets differ in size.
                           return "order" + std::to_string(std::get<0>(c).size()) +
                                  (std::get<1>(c) ? "_log" : "_plain");
                         }));

TEST_F(KernelTest, DistanceFileWithoutDiagonalCountsIt) {
  setup({0, 1, 3}, 1.5, false);
  // Replaces the file from setup with the same three distances but no diagonal; the expected count
  // of 6 is these 3 pairs plus 3 diagonals.
  write_gin_text("kern", "0", {{1, 2, 1.0}, {1, 3, 9.0}, {2, 3, 4.0}});
  run_phase();
  EXPECT_EQ(geninverse.nnginv(1), 6);
  EXPECT_EQ(geninverse.ginno_den(1), 1);
}

TEST_F(KernelTest, FailingBandwidthIsRecordedForTheQuadraticApproximation) {
  {
    // The inner block closes the file before the run, whose record must be added after this line.
    std::ofstream o("LogL4Quapprox.dat");
    o << " earlier line\n";
  }
  // The zero distance makes rows 1 and 2 of K equal, so the factorisation cannot succeed.
  setup({0, 0, 1}, 0.5, true);  // two identical individuals: K is singular
  EXPECT_STOP(run_phase(), "\"GKERNEL\": Routine DPFTRF returned error code");
  const std::string s = screen_text();
  EXPECT_NE(s.find("GKERN: No difference for indiduals           1 and           2"),
            std::string::npos);
  EXPECT_NE(s.find("identical pairs of individuals"), std::string::npos);
  const std::string q = read_file("LogL4Quapprox.dat");
  // The earlier line is 14 characters with its newline; what follows must be exactly one new
  // record.
  EXPECT_EQ(q.substr(0, 14), " earlier line\n");
  // The record holds the log bandwidth, about -0.693, the fixed value -1.0e10, the plain bandwidth
  // and the effect name padded to 20.
  EXPECT_EQ(q.substr(14),
            ff(std::log(0.5), -1.0e10, std::exp(std::log(0.5)), " ", padto("kern", 20)) + "\n");
}

TEST_F(KernelTest, NegativeDistanceStops) {
  setup({0, 1}, 1, false);
  // setup squares its differences and cannot give a negative distance, so the file is written
  // again by hand.
  write_gin_text("kern", "0", {{1, 1, 0}, {1, 2, -1.0}, {2, 2, 0}});
  EXPECT_STOP(run_phase(), "GKERN: Invalid element ?");
}

class HinTest : public TvnTest {};

TEST_F(HinTest, CountOfAnimalTypesAndAddOnBlock) {
  setup_effects({"animal"}, {"HIN"}, 6);
  singlestep.itvec.alloc(6);
  // Types 2 and 3 (animals 2, 4 and 5) count as genotyped, type 1 (animals 1 and 3) as
  // non-genotyped, and type 9 (animal 6) as a phantom group.
  const int32_t types[] = {1, 2, 1, 3, 2, 9};
  for (int i = 1; i <= 6; ++i) singlestep.itvec(i) = types[i - 1];
  singlestep.h22_incore = true;
  hhinverse.need_deth = true;
  {
    RecWriter w("H22grm.bin");
    w.put(int32_t{2}, int32_t{2}, 1.5);
    w.put(int32_t{4}, int32_t{2}, 0.25);
    w.put(int32_t{2}, int32_t{4}, 0.3);  // the same element: the later value counts
    w.put(int32_t{5}, int32_t{5}, 2.0);
    w.close();
  }
  {
    std::ofstream o("deth.dat");
    o << "  12.5\n";
  }
  get_h22add();
  const std::string block =
      " **************************** Count of \"animal\" types ****************************\n"
      " No. of non-genotyped animals                      =            2\n"
      " No. of genotyped animals in total                 =            3\n"
      " No. of \"phantom\" genetic groups                   =            1\n"
      " Total no. of \"animals\"                            =            6\n";
  EXPECT_NE(screen_text().find(block), std::string::npos) << screen_text();
  EXPECT_NE(log_text().find("Count of \"animal\" types"), std::string::npos);
  EXPECT_EQ(singlestep.nanim11, 2);
  // The 3 genotyped animals and the phantom group together make 4.
  EXPECT_EQ(singlestep.nanim22, 4);
  EXPECT_EQ(singlestep.nanim33, 0);
  EXPECT_TRUE(geneticgroups.ggphantoms);
  // ieqkk maps an animal to its position in the block and jeqkk maps back. Animals 2, 4 and 5 take
  // positions 1 to 3; the group takes position 4, but its way back is 0.
  const std::vector<int32_t> ieq = {0, 1, 0, 2, 3, 4}, jeq = {2, 4, 5, 0};
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(singlestep.ieqkk(i), ieq[i - 1]);
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(singlestep.jeqkk(i), jeq[i - 1]);
  EXPECT_TRUE(geninverse.jeq_sequen);
  EXPECT_EQ(singlestep.h22add(1, 1), 1.5);
  // Element (4, 2) of the file lands at (2, 1) by position. The value is 0.3, neither the first
  // 0.25 nor the sum 0.55, and the mirrored (1, 2) stays zero.
  EXPECT_EQ(singlestep.h22add(2, 1), 0.3);
  EXPECT_EQ(singlestep.h22add(1, 2), 0.0);
  EXPECT_EQ(singlestep.h22add(3, 3), 2.0);
  // The number in "deth.dat" must reach both records.
  EXPECT_EQ(geninverse.detginv(1), 12.5);
  EXPECT_EQ(hhinverse.deth, 12.5);
}

TEST_F(HinTest, ApyCountsAndMissingBlocks) {
  singlestep.itvec.alloc(4);
  const int32_t types[] = {2, 3, 2, 3};
  for (int i = 1; i <= 4; ++i) singlestep.itvec(i) = types[i - 1];
  // With this form set, two of the four animals are counted as core and nanim33 becomes 2; without
  // it, the type 3 animal of the test above left nanim33 at 0.
  hhinverse.apy_form = "MISZTA2";
  count_genos();
  EXPECT_NE(
      screen_text().find(" No. of APY \"core\" animals                         =            2"),
      std::string::npos)
      << screen_text();
  EXPECT_NE(screen_text().find("No UNgenotyped animals found"), std::string::npos);
  EXPECT_EQ(singlestep.nanim33, 2);

  clear_screen();
  // The second count reuses the vector with type 1 throughout; nanim22 must fall to 0 rather than
  // keep its former count.
  singlestep.itvec.fill(1);
  count_genos();
  EXPECT_NE(screen_text().find("No GENOTYPED animals found"), std::string::npos);
  EXPECT_EQ(singlestep.nanim22, 0);
}

TEST_F(HinTest, DamagedAddOnFileStops) {
  setup_effects({"animal"}, {"HIN"}, 2);
  singlestep.itvec.alloc(2);
  singlestep.itvec(1) = 2;
  singlestep.itvec(2) = 2;
  singlestep.h22_incore = true;
  {
    RecWriter w("H22grm.bin");
    w.put(int32_t{1}, int32_t{1}, 1.5);
    w.put(int32_t{2}, int32_t{1}, 0.5);
    w.close();
  }
  // The writer is closed by now, so the cut removes the end of the second record and leaves the
  // first whole.
  std::filesystem::resize_file("H22grm.bin", std::filesystem::file_size("H22grm.bin") - 3);
  EXPECT_STOP(get_h22add(), "Damaged binary file \"H22grm.bin\"");
}


// A kernel of 400 points, large enough for the library to share its
// factorisation and inverse among threads, many times at 2, 4, 8 and 15
// threads: every run gives the inverse and log determinant of one thread,
// and the inverse is that of the kernel.
using KernelStress = KernelTest;

TEST_F(KernelStress, EveryRunGivesTheInverseOfOneThread) {
  const int n = 400;
  // Neighbouring points give exp(-1/0.64), about 0.21, and the next ones about 0.002, so the unit
  // diagonal outweighs the rest of each row and K is positive definite.
  const double h = 0.8;
  std::vector<double> x(n);
  for (int i = 0; i < n; ++i) x[static_cast<size_t>(i)] = i;  // squared distances exact in the file
  const int old = omp_get_max_threads();
  // Each run starts from restart and a new setup, and puts the former thread count back. Appending
  // the log determinant lets one vector comparison cover both results.
  const auto inverse = [&](int threads) {
    restart();
    setup(x, h, false);
    omp_set_num_threads(threads);
    run_phase();
    omp_set_num_threads(old);
    std::vector<double> v = incore_gin(1, n).data();
    v.push_back(geninverse.detginv(1));
    return v;
  };
  const std::vector<double> one = inverse(1);
  Dense k(n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) k(i, j) = std::exp(-(x[i - 1] - x[j - 1]) * (x[i - 1] - x[j - 1]) / (h * h));
  // This reads the inverse in geninverse, so it must come before the loop below replaces the
  // one-thread result.
  EXPECT_TRUE(is_inverse(k, incore_gin(1, n)));
  int differ = 0;
  // The eight runs are compared without tolerance, so a single differing value counts a run as
  // unlike.
  for (const int threads : {2, 4, 8, 15})
    for (int r = 0; r < 2; ++r) differ += inverse(threads) != one;
  EXPECT_EQ(differ, 0) << "runs unlike the one-thread inverse";
}

}  // namespace
}  // namespace tvn::test
