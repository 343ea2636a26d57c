// Iterative BLUP runs of small models: the assembled equations against the
// dense build of the same model, "MMECoeffMatrix.dat" and "MaxNonZeros",
// the solutions of every solver against CHOLMOD's direct solve, a store
// that outgrows the capacity "MaxNonZeros" gives, the stops on faulty
// equations and the paired solution files.
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "common/densemme.h"
#include "common/levels.h"
#include "common/mudmap.h"
#include "common/nnrminverse.h"
#include "common/pedigreelist.h"
#include "common/model.h"
#include "common/orders.h"
#include "common/randomvars.h"
#include "common/sparse.h"
#include "mme/mme.h"
#include "support/solvit_fixture.h"

namespace tvn::test {
namespace {

const std::vector<std::string> kTight = {"--solvit12", "--threads1"};
// Criteria 1e-18 and 1e-20: a relative residual of 1e-10 leaves errors
// well below 1e-8 of the largest solution in these models.
const std::vector<std::string> kTighter = {"--solvit18", "--threads1"};

// The elements (row, column, value) of "MMECoeffMatrix.dat" as a matrix.
Dense coefficient_file(const std::string& text, int32_t n, int64_t& lines) {
  Dense m(n);
  std::istringstream in(text);
  int32_t i = 0, j = 0;
  double v = 0;
  lines = 0;
  while (in >> i >> j >> v) {
    ++lines;
    EXPECT_GE(i, j);
    m(i, j) = m(j, i) = v;
  }
  return m;
}

class TwoTraits : public SolvitTest {};

TEST_F(TwoTraits, CoefficientsEqualTheDenseBuild) {
  prepare(two_trait_model(true), kTight);
  assemble();
  const int32_t n = n_;
  EXPECT_EQ(read_file(dir() / "MaxNonZeros"), ff(store_.nrczhz) + "\n");
  EXPECT_EQ(mmequations.nzero, 2);  // the first sex level of both traits

  const int64_t count = write_mme_c(n, store_);
  int64_t lines = 0;
  const Dense file = coefficient_file(read_file(dir() / "MMECoeffMatrix.dat"), n, lines);
  EXPECT_EQ(count, lines);
  EXPECT_NE(screen_text().find(ff("No. of elements in coefficient matrix =", count)), std::string::npos);
  EXPECT_EQ(file, dense_of(store_, n));  // full precision

  // the dense build of the same model, the zeroed equations emptied
  auto& dm = densemme;
  dm.dense_pack = false;
  dm.how_factor = "dpotrf";
  dm.zhzfull.alloc(n, n);
  sparse.xrhs.alloc(n);
  sparse.xhx.alloc(std::max(numbers.lim1, 1), std::max(numbers.lim1, 1));
  numbers.nsrow = n;
  filenames.recdatfil3 = filenames.recdatfil2;
  bool invalid = true;
  build_dense(invalid);
  ASSERT_FALSE(invalid);
  Dense want(n);
  std::vector<bool> zero(static_cast<size_t>(n) + 1, false);
  for (int32_t u = 1; u <= mmequations.nzero; ++u) zero[static_cast<size_t>(mmequations.ieqzero(u))] = true;
  for (int32_t j = 1; j <= n; ++j)
    for (int32_t i = j; i <= n; ++i)
      if (!zero[static_cast<size_t>(i)] && !zero[static_cast<size_t>(j)]) want(i, j) = want(j, i) = dm.zhzfull(i, j);
  EXPECT_TRUE(same_matrix(file, want));
  for (int32_t i = 1; i <= n; ++i) EXPECT_NEAR(store_.zrhs(i), zero[static_cast<size_t>(i)] ? 0.0 : sparse.xrhs(i), 1e-12);
  // a zeroed equation has no line at all
  for (int32_t i = 1; i <= n; ++i)
    if (zero[static_cast<size_t>(i)]) {
      for (int32_t j = 1; j <= n; ++j) EXPECT_EQ(file(i, j), 0.0);
    }
}

TEST_F(TwoTraits, EverySolverEqualsTheDirectSolve) {
  prepare(two_trait_model(true), kTighter);
  options.pexil = true;
  assemble();
  const std::vector<double> want = cholmod_solution(store_, n_);
  for (const auto& [scheme, gauss] : std::vector<std::pair<std::string, bool>>{
           {"imprssor ", false}, {"diagonals", false}, {"x        ", false}, {"imprssor ", true}}) {
    const std::vector<double> x = solve(scheme, gauss);
    EXPECT_TRUE(solveits.converged) << scheme << gauss;
    EXPECT_LT(relative_error(x, want), 1e-8) << scheme << (gauss ? " Gauss-Seidel" : "");
  }
}

TEST_F(TwoTraits, DiagonalBlocksInGaussSeidelConvergeToTheStoredEquations) {
  // "--donly" reduces the level blocks of the random effects to their
  // diagonals; Gauss-Seidel then solves their equations one by one
  prepare(two_trait_model(false), {"--solvit18", "--donly", "--threads1"});
  options.pexil = true;
  assemble();
  const std::vector<double> want = cholmod_solution(store_, n_);
  EXPECT_LT(relative_error(solve("imprssor ", true), want), 1e-8);
  EXPECT_LT(relative_error(solve("diagonals", true), want), 1e-8);
}

TEST_F(TwoTraits, StoreOutgrowsASmallerMaxNonZeros) {
  prepare(two_trait_model(true), kTight);
  write_file(dir() / "MaxNonZeros", "10\n");
  assemble();
  EXPECT_NE(screen_text().find("MaxNonZeros read ="), std::string::npos);
  const px_lnklst_t small = store_;
  restart();
  prepare(two_trait_model(true), kTight);
  assemble();
  EXPECT_EQ(read_file(dir() / "MaxNonZeros"), ff(store_.nrczhz) + "\n");
  ASSERT_EQ(small.nrczhz, store_.nrczhz);
  EXPECT_EQ(dense_of(small, n_), dense_of(store_, n_));
  EXPECT_EQ(small.zrhs.vec(), store_.zrhs.vec());
}

TEST_F(TwoTraits, NegativeDiagonalStopsNamingTheEquation) {
  prepare(two_trait_model(false), kTight);
  assemble();
  store_.zdia(20) = -1.0;
  EXPECT_STOP(solve("imprssor "), "\"SOLVIT\": equation 20 has a negative diagonal");
  // a zero diagonal no constraint made is named, and its solution is 0
  restart();
  prepare(two_trait_model(false), kTight);
  assemble();
  store_.zdia(21) = 0.0;
  const std::vector<double> x = solve("imprssor ");
  EXPECT_NE(screen_text().find("the first is equation 21"), std::string::npos) << screen_text();
  EXPECT_EQ(x[21], 0.0);
}

// Virtual memory of the process now, in bytes.
int64_t address_space() {
  std::ifstream f("/proc/self/statm");
  int64_t pages = 0;
  f >> pages;
  return pages * sysconf(_SC_PAGESIZE);
}

TEST_F(TwoTraits, ChosenCapacityThatCannotBeAllocatedStopsAtTheFirstRetry) {
  prepare(two_trait_model(false), {"--solvit", "--choozhz2000000000", "--threads1"});
  rlimit old{};
  getrlimit(RLIMIT_AS, &old);
  // lists of 2e9 elements (24 GB) do not fit below this limit
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(address_space() + (int64_t{1} << 30));
  ASSERT_EQ(setrlimit(RLIMIT_AS, &low), 0);
  bool stopped = false;
  try {
    solvit_assemble();
  } catch (const tavrin_exit&) {
    stopped = true;
  }
  setrlimit(RLIMIT_AS, &old);
  EXPECT_TRUE(stopped);
  const std::string s = screen_text();
  const size_t a = s.find("Allocation failed - try again");
  EXPECT_NE(a, std::string::npos) << s;
  EXPECT_EQ(s.find("Allocation failed - try again", a + 1), std::string::npos) << "one retry";
  EXPECT_NE(s.find("\"SOLVIT\": the linked lists of           2000000000 elements cannot be allocated"),
            std::string::npos)
      << s;
}

TEST_F(TwoTraits, NotConvergingIsReported) {
  prepare(two_trait_model(false), {"--solvit12", "--threads1"});
  assemble();
  controls_.maxiter = 5;
  solve("imprssor ");
  EXPECT_FALSE(solveits.converged);
  EXPECT_EQ(solveits.iter, 6);
  EXPECT_NE(screen_text().find("NOT converged"), std::string::npos);
  EXPECT_NE(log_text().find("NOT converged after"), std::string::npos);
}

TEST_F(TwoTraits, SolversOfRandomRegressionAndPairModels) {
  struct Case {
    const char* name;
    model_files files;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {{"random regression", rr_model(), kTighter},
                                   {"factor-analytic pair", fa_model(), {"--solvit18", "--sweet1", "--threads1"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    prepare(c.files, c.args);
    options.pexil = true;
    assemble();
    const std::vector<double> want = cholmod_solution(store_, n_);
    for (const auto& [scheme, gauss] : std::vector<std::pair<std::string, bool>>{
             {"imprssor ", false}, {"diagonals", false}, {"x        ", false}, {"imprssor ", true}})
      EXPECT_LT(relative_error(solve(scheme, gauss), want), 1e-8) << scheme << (gauss ? " Gauss-Seidel" : "");
  }
}

// The pair files: effects 1 and 2 side by side with the identities and
// inbreeding of the first effect's pedigree, the unpaired "NRM" effect with
// its level codes and no inbreeding, the "IDE" effect in the plain layout.
TEST_F(TwoTraits, PairSolutionFiles) {
  prepare(fa_model(), {"--solvit12", "--sweet1", "--threads1"});
  assemble();
  solve("imprssor ");
  const std::vector<double> x(solutions.solns.begin(), solutions.solns.end());
  expect_normal_end([] { solvit_outputs(); });
  const auto lines = [&](const std::string& f) {
    std::vector<std::string> out;
    std::istringstream in(read_file(dir() / f));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  };
  const auto a1 = lines("RnSoln_animal.dat"), a2 = lines("RnSoln_animal2.dat"), dam = lines("RnSoln_dam.dat"),
             lit = lines("RnSoln_litter.dat");
  ASSERT_EQ(a1.size(), 60u);  // no header line
  ASSERT_EQ(a2.size(), 60u);
  const int32_t start = mudmap.rn_start(1);
  for (int32_t l = 1; l <= 60; ++l) {
    const std::string& s1 = a1[static_cast<size_t>(l - 1)];
    const std::string& s2 = a2[static_cast<size_t>(l - 1)];
    // (i8,i14,i3,g18.8E3,f8.3,1x,a): the identity of the first effect in both
    EXPECT_EQ(s1.substr(0, 25), s2.substr(0, 25));
    const double F = nnrminverse.inbreed(l, pedigreelist.iranno(1));
    EXPECT_EQ(s1.substr(43, 8), fmt_f(100 * F, 8, 3));
    EXPECT_EQ(s2.substr(43, 8), fmt_f(100 * F, 8, 3));
    EXPECT_NEAR(std::stod(s1.substr(25, 18)), x[static_cast<size_t>(start + 2 * l - 1)], 1e-7);
    EXPECT_NEAR(std::stod(s2.substr(25, 18)), x[static_cast<size_t>(start + 2 * l)], 1e-7);
  }
  bool inbred = false;
  for (int32_t l = 1; l <= 60; ++l) inbred = inbred || nnrminverse.inbreed(l, pedigreelist.iranno(1)) > 0;
  EXPECT_TRUE(inbred);
  // unpaired "NRM": the animals of its pedigree (all 60, more than the
  // dams in the data) with their inbreeding; "IDE": (i8,i14,i3, g18.8E3,1x,a)
  ASSERT_EQ(dam.size(), 60u);
  for (int32_t l = 1; l <= 60; ++l) {
    const std::string& s = dam[static_cast<size_t>(l - 1)];
    EXPECT_EQ(s.substr(0, 8), fmt_i(l, 8));
    EXPECT_EQ(s.substr(8, 14), fmt_i(pedigreelist.idwec(l, pedigreelist.iranno(3)), 14));
    EXPECT_EQ(s.substr(43, 8), fmt_f(100 * nnrminverse.inbreed(l, pedigreelist.iranno(3)), 8, 3));
  }
  ASSERT_FALSE(lit.empty());
  EXPECT_EQ(rtrim(lit[0]).size(), 43u);
  for (const auto& [k, name] : std::vector<std::pair<int, std::string>>{{1, "animal"}, {2, "animal2"}, {3, "dam"}})
    EXPECT_NE(screen_text().find(fmt_i(k, 4) + "  " + padto(name, 20) + fmt_i(60, 8) + "  zero soln.s" + fmt_i(0, 8)),
              std::string::npos)
        << screen_text();
}

}  // namespace
}  // namespace tvn::test
