// BLUP-only runs of the textbook example of eight animals (five calves with
// weaning gains, sex as fixed effect, variance ratio 2) from the sparse and
// the dense equations: the solution files equal a dense solve of the mixed
// model equations, and standard errors the square roots of the prediction
// error variances.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/dense_reml.h"
#include "support/run_tavrin.h"

namespace tvn::test {
namespace {

const std::vector<int> sire = {0, 0, 0, 1, 3, 1, 4, 3}, dam = {0, 0, 0, 0, 2, 2, 5, 6};
struct Calf {
  int animal, sex;
  double y;
};
const std::vector<Calf> calves = {{4, 1, 4.5}, {5, 2, 2.9}, {6, 2, 3.9}, {7, 1, 3.5}, {8, 1, 5.0}};
constexpr double s2e = 40.0, s2a = 20.0;

// The solutions (sex 1, sex 2, animals 1..8) of the equations for the
// records centred on their mean, and the diagonal of their inverse.
void dense_blup(std::vector<double>& sol, std::vector<double>& cii, double& mean) {
  const int n = 10;
  Dense c(n, n);
  std::vector<double> rhs(n, 0.0);
  mean = 0;
  for (const auto& k : calves) mean += k.y / static_cast<double>(calves.size());
  for (const auto& k : calves) {
    const int e[2] = {k.sex - 1, 1 + k.animal};
    for (int a : e) {
      rhs[static_cast<size_t>(a)] += (k.y - mean) / s2e;
      for (int b : e) c(a + 1, b + 1) += 1 / s2e;
    }
  }
  const Dense ainv = spd_inverse(dense_nrm(sire, dam));
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) c(2 + i + 1, 2 + j + 1) += ainv(i + 1, j + 1) / s2a;
  Dense l = c;
  double ld = 0;
  ASSERT_TRUE(factorise(l, ld));
  const Dense ci = factor_inverse(l);
  sol.assign(n, 0.0);
  cii.assign(n, 0.0);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) sol[static_cast<size_t>(i)] += ci(i + 1, j + 1) * rhs[static_cast<size_t>(j)];
    cii[static_cast<size_t>(i)] = ci(i + 1, i + 1);
  }
}

// The lines of text s that start (after blanks) with the given words.
std::vector<std::vector<std::string>> rows(const std::string& s, size_t min_words) {
  std::vector<std::vector<std::string>> out;
  std::istringstream in(s);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream w(line);
    std::vector<std::string> words;
    std::string x;
    while (w >> x) words.push_back(x);
    if (words.size() >= min_words) out.push_back(words);
  }
  return out;
}

class BlupRun : public ::testing::TestWithParam<bool> {};

TEST_P(BlupRun, SolutionsEqualTheDenseSolve) {
  const bool dense = GetParam();
  std::unique_ptr<RunDir> d;
  std::vector<std::string> args = {"--blup", "--threads1"};
  if (dense) args.push_back("--dense");
  const RunResult r = run_fixture(d, "blup_textbook", args);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(" \"TAVRIN\" has finished !"), std::string::npos) << r.out;
  std::vector<double> sol, cii;
  double mean = 0;
  dense_blup(sol, cii, mean);

  // "Run_No. Original_ID Tr Solution St.Error ..." for animals 1..8
  int seen = 0;
  for (const auto& w : rows(r.file("RnSoln_animal.dat"), 5)) {
    if (w[0] == "Run_No.") continue;
    const int id = std::stoi(w[1]);
    ASSERT_GE(id, 1);
    ASSERT_LE(id, 8);
    ++seen;
    const size_t e = static_cast<size_t>(1 + id);
    EXPECT_NEAR(std::stod(w[3]), sol[e], 1e-7) << "animal " << id;
    EXPECT_NEAR(std::stod(w[4]), std::sqrt(cii[e]), 1e-6) << "animal " << id;
  }
  EXPECT_EQ(seen, 8) << r.file("RnSoln_animal.dat");
  // the textbook solutions of the calves, to their three decimals
  const double book[] = {0.098, -0.019, -0.041, -0.009, -0.186, 0.177, -0.249, 0.183};
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(sol[static_cast<size_t>(2 + i)], book[i], 5e-4);

  // "1  sex  <code>  <level>  solution  s.error ..." for both sexes; the
  // solutions are those of the centred records (book: 4.358, 3.404)
  int levels = 0;
  for (const auto& w : rows(r.file("FixSolutions.out"), 6)) {
    if (w[0] != "1" || w[1] != "sex" || w[2] != w[3]) continue;
    const int lev = std::stoi(w[3]);
    ++levels;
    EXPECT_NEAR(std::stod(w[4]), sol[static_cast<size_t>(lev - 1)], 1e-5) << "sex " << lev;
    EXPECT_NEAR(std::stod(w[5]), std::sqrt(cii[static_cast<size_t>(lev - 1)]), 1e-5) << "sex " << lev;
  }
  EXPECT_EQ(levels, 2) << r.file("FixSolutions.out");
  EXPECT_NEAR(sol[0] + mean, 4.358, 1e-3);
  EXPECT_NEAR(sol[1] + mean, 3.404, 1e-3);
}

INSTANTIATE_TEST_SUITE_P(Storage, BlupRun, ::testing::Values(false, true),
                         [](const auto& i) { return std::string(i.param ? "Dense" : "Sparse"); });

// A line of 31 animals, each the son of the one before: Tier's algorithm,
// the default for the inbreeding, follows an animal's ancestors in a list
// of 2^25 places and stops on the 26th generation, naming the options that
// take such pedigrees; with "--meuwissen" the breeding values are those of
// the dense equations (no animal is inbred).
TEST(DeepPedigree, TiersAlgorithmStopsAndMeuwissenGivesTheDenseSolutions) {
  const int n = 31;
  std::vector<int> sires(n), dams(n, 0);
  std::string ped, data;
  std::vector<double> y(n);
  for (int i = 1; i <= n; ++i) {
    sires[static_cast<size_t>(i - 1)] = i - 1;
    y[static_cast<size_t>(i - 1)] = 1 + 0.1 * (i % 5);
    ped += std::to_string(i) + " " + std::to_string(i - 1) + " 0\n";
    data += std::to_string(y[static_cast<size_t>(i - 1)]) + " " + std::to_string(i) + "\n";
  }
  RunDir d;
  d.write("ped.dat", ped);
  d.write("data.dat", data);
  d.write("tavrin.par", "ANALYSIS UNI\nPEDS ped.dat\nDATA data.dat\n  y\n  animal 31\nEND\nMODEL\n  RAN animal NRM\n"
                        "  TR y\nEND\nVAR residual 1\n  1.0\nVAR animal 1\n  2.0\n");
  const RunResult tier = d.run(TAVRIN_EXE, {"--blup", "--threads1"});
  EXPECT_EQ(tier.status, 1) << tier.out;
  expect_in_order(tier.out, {"Error in Tier's algorithm to calculate inbreeding coefficients?", "Animal ID =          26",
                             "Does your pedigree have (too) many generations?", "Try: Run option --meuwissen"});
  EXPECT_FALSE(tier.has("RnSoln_animal.dat"));
  const RunResult ml = d.run(TAVRIN_EXE, {"--blup", "--meuwissen", "--threads1"});
  ASSERT_EQ(ml.status, 0) << ml.out;
  // the equations of the mean and the animals: [n 1'; 1 I + A^-1 / 2]
  const Dense ai = spd_inverse(dense_nrm(sires, dams));
  Dense c(n + 1, n + 1);
  std::vector<double> rhs(static_cast<size_t>(n) + 1, 0.0);
  c(1, 1) = n;
  for (int i = 1; i <= n; ++i) {
    const double v = y[static_cast<size_t>(i - 1)];
    c(1, i + 1) = c(i + 1, 1) = 1;
    c(i + 1, i + 1) += 1;
    rhs[0] += v;
    rhs[static_cast<size_t>(i)] += v;
    for (int j = 1; j <= n; ++j) c(i + 1, j + 1) += ai(i, j) / 2.0;
  }
  const Dense ci = spd_inverse(c);
  std::istringstream in(ml.file("RnSoln_animal.dat"));
  int seen = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream w(line);
    int run = 0, id = 0, tr = 0;
    double x = 0;
    if (!(w >> run >> id >> tr >> x)) continue;
    double want = 0;
    for (int j = 1; j <= n + 1; ++j) want += ci(id + 1, j) * rhs[static_cast<size_t>(j - 1)];
    EXPECT_NEAR(x, want, 1e-7) << "animal " << id;
    ++seen;
  }
  EXPECT_EQ(seen, n);
}

// The parameter file of the fixture of phantom genetic groups in dir
// without its fixed effect.
void without_fixed_effect(RunDir& dir) {
  std::string par = file_text(dir.path() / "tavrin.par");
  const size_t at = par.find("  FIX herd\n");
  ASSERT_NE(at, std::string::npos);
  par.erase(at, 11);
  dir.write("tavrin.par", par);
}

// BLUP of the fixture of phantom genetic groups without its fixed effect
// ("GENGROUPS animal 3 PHANTOM": the animals 1, 2, 3 of the pedigree, without
// parents, stand for the unknown parents of the others), by every route of
// the solve: the solutions (and standard errors of the direct solves) of
// animals and groups equal a dense solve of the equations of Quaas's
// augmented inverse
// [A^-1, -A^-1 Q; -Q'A^-1, Q'A^-1 Q] / 2 (A the relationships of the
// animals with the groups as unknown parents, Q their group proportions),
// with the groups fixed and no mean beside them (the groups take it). The
// run says what it fits.
// The dense equations of the fixture's animals 11..15 (rows 1..5) and
// groups 1..3 (rows 6..8), with the groups fixed, and with herd 2 as a fixed
// level (row 9; herd 1 set to zero) and a fifth record (animal 12, 8.0, in
// herd 1: four records would leave no residual beside four fixed levels)
// when herd2 is set, the records then centred as the program centres a trait
// with fixed effects: the inverse of the coefficient matrix and the
// solutions.
struct GroupSolve {
  Dense ci;
  std::vector<double> want;
};
const std::vector<int> group_ids = {11, 12, 13, 14, 15};
int group_row(int id) {
  for (int i = 0; i < 5; ++i)
    if (group_ids[static_cast<size_t>(i)] == id) return i + 1;
  return 0;
}
GroupSolve group_equations(bool herd2) {
  const std::vector<int> sire = {1, 3, 11, 11, 13}, dam = {2, 2, 12, 2, 14};
  struct Record {
    int id;
    double y;
    int herd;
  };
  std::vector<Record> records = {{13, 10.0, 1}, {14, 12.0, 1}, {15, 9.5, 2}, {11, 11.0, 2}};
  if (herd2) {
    records.push_back({12, 8.0, 1});
    for (Record& rec : records) rec.y -= 10.1;
  }
  const int na = 5, ng = 3, n = na + ng + (herd2 ? 1 : 0);
  std::vector<int> s(na), d(na);
  Dense q(na, ng);
  for (int i = 1; i <= na; ++i) {
    for (const auto& [par, to] : {std::pair{sire[static_cast<size_t>(i - 1)], &s}, {dam[static_cast<size_t>(i - 1)], &d}}) {
      const int r = group_row(par);
      (*to)[static_cast<size_t>(i - 1)] = r;
      for (int g = 1; g <= ng; ++g) q(i, g) += 0.5 * (r > 0 ? q(r, g) : (par == g ? 1.0 : 0.0));
    }
  }
  const Dense ai = spd_inverse(dense_nrm(s, d)), aq = ai * q, qaq = transpose(q) * aq;
  Dense c(n, n);
  std::vector<double> rhs(static_cast<size_t>(n), 0.0);
  for (int i = 1; i <= na; ++i)
    for (int j = 1; j <= na; ++j) c(i, j) = ai(i, j) / 2.0;
  for (int i = 1; i <= na; ++i)
    for (int g = 1; g <= ng; ++g) c(i, na + g) = c(na + g, i) = -aq(i, g) / 2.0;
  for (int g = 1; g <= ng; ++g)
    for (int h = 1; h <= ng; ++h) c(na + g, na + h) = qaq(g, h) / 2.0;
  for (const Record& rec : records) {
    std::vector<int> cols = {group_row(rec.id)};
    if (herd2 && rec.herd == 2) cols.push_back(n);
    for (int a : cols) {
      for (int b : cols) c(a, b) += 1 / 4.0;
      rhs[static_cast<size_t>(a - 1)] += rec.y / 4.0;
    }
  }
  GroupSolve out{spd_inverse(c), std::vector<double>(static_cast<size_t>(n), 0.0)};
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) out.want[static_cast<size_t>(i - 1)] += out.ci(i, j) * rhs[static_cast<size_t>(j - 1)];
  return out;
}

// The lines of "RnSoln_animal.dat" (animals and groups) against the dense
// solve: each solution to tol of its size (at least floor), with_se its
// standard error to 1e-6.
void expect_group_solutions(const RunResult& r, const GroupSolve& dense, double tol, double floor, bool with_se) {
  const int na = 5, ng = 3;
  int seen = 0;
  for (const auto& w : rows(r.file("RnSoln_animal.dat"), 5)) {
    if (w[0] == "Run_No.") continue;
    const int id = std::stoi(w[1]);
    const int e = id <= ng ? na + id : group_row(id);
    ASSERT_GE(e, 1) << id;
    ++seen;
    const double sol = dense.want[static_cast<size_t>(e - 1)], se = std::sqrt(dense.ci(e, e));
    EXPECT_NEAR(std::stod(w[3]), sol, tol * std::max(floor, std::fabs(sol))) << "ID " << id;
    if (with_se) EXPECT_NEAR(std::stod(w[4]), se, 1e-6 * se) << "ID " << id;
  }
  EXPECT_EQ(seen, na + ng) << r.file("RnSoln_animal.dat");
}

TEST(PhantomGroupsBlup, SolvedAsTheDenseEquationsByEveryRoute) {
  const GroupSolve dense = group_equations(false);
  const std::vector<double>& want = dense.want;
  // the group solutions of the dense solve
  EXPECT_NEAR(want[5], 9.857, 5e-4);
  EXPECT_NEAR(want[6], 12.143, 5e-4);
  EXPECT_NEAR(want[7], 4.143, 5e-4);

  // the direct solves to 1e-6 with their standard errors; the iterative
  // solver to the 1e-5 its stopping rule leaves, without them
  const struct {
    std::vector<std::string> args;
    double tol;
  } routes[] = {{{"--blup", "--threads1"}, 1e-6},
                {{"--blup", "--threads3"}, 1e-6},
                {{"--blup", "--old", "--threads1"}, 1e-6},
                {{"--blup", "--dense", "--threads1"}, 1e-6},
                {{"--solvit", "--threads1"}, 1e-5}};
  for (const auto& [args, tol] : routes) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const bool direct = args[0] == "--blup";
    RunDir dir(TVN_FIXTURES, "robust_groups");
    without_fixed_effect(dir);
    const RunResult r = dir.run(TAVRIN_EXE, args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    expect_in_order(r.out, {" Trait y has no fixed effects: the phantom genetic groups take its mean, the records are not centred",
                            " Phantom genetic groups: parents in the pedigree of random effect \"animal\"",
                            "  ... the groups have no covariance matrix of their own: they enter as fixed",
                            " Phantom genetic groups of random effect \"animal\": the           3 animals of the pedigree without parents",
                            "  ... IDs           1           2           3", " \"TAVRIN\" has finished !"});
    for (const char* absent : {"DPOTRF", "Error in factorisation", "its mean is fitted"})
      EXPECT_EQ(r.out.find(absent), std::string::npos) << absent << r.out;
    expect_group_solutions(r, dense, tol, 0.0, direct);
  }
}

// The inbreeding a BLUP run with phantom genetic groups writes is that of
// its relationship inverse, the groups unknown parents (the tabular A of the
// animals: 0 for 11 to 14, 1/8 for 15, whose parents 13 and 14 share sire
// 11), also when "inbreed.bin" of the earlier run beside its inverse is
// removed, damaged, cut short or written for another pedigree: the
// solutions file equals the clean run's, and the accuracy column holds the
// root of r2 = 1 - PEV / ((1 + F) var(a)) (r2 itself where it is negative,
// as the fixed groups make it for some), "n/a" for the groups.
TEST(PhantomGroupsBlup, InbreedingWithoutItsFileIsThatOfTheInverse) {
  const std::vector<int> ids = {11, 12, 13, 14, 15}, sire = {0, 0, 1, 1, 3}, dam = {0, 0, 2, 0, 4};
  const Dense a = dense_nrm(sire, dam);
  const double var_a = 2.0;
  struct Case {
    const char* what;
    void (*damage)(RunDir&);
    std::vector<std::string> lines;
  };
  static const auto flip = [](RunDir& d, size_t from_end) {
    std::string b = file_text(d.path() / "inbreed.bin");
    b[b.size() - from_end] = static_cast<char>(b[b.size() - from_end] ^ 0x40);
    d.write("inbreed.bin", b);
  };
  const Case cases[] = {
      {"removed", [](RunDir& d) { std::filesystem::remove(d.path() / "inbreed.bin"); },
       {" NRM inverse found for RE", " Cannot find file with inbreeding coefficients",
        " ... they are computed afresh from the pedigree"}},
      {"a coefficient changed", [](RunDir& d) { flip(d, 20); },
       {" File with inbreeding coefficients \"inbreed.bin\" is damaged: it is built again"}},
      {"cut short", [](RunDir& d) { d.write("inbreed.bin", file_text(d.path() / "inbreed.bin").substr(0, 60)); },
       {" File with inbreeding coefficients \"inbreed.bin\" is damaged: it is built again"}},
      {"of another pedigree",
       [](RunDir& d) {
         // the file of a run whose animal 15 has its parents the other way round
         RunDir o(TVN_FIXTURES, "robust_groups");
         without_fixed_effect(o);
         std::string ped = file_text(o.path() / "ped.dat");
         ped.replace(ped.find("15 13 14"), 8, "15 14 13");
         o.write("ped.dat", ped);
         ASSERT_EQ(o.run(TAVRIN_EXE, {"--blup"}).status, 0);
         d.write("inbreed.bin", file_text(o.path() / "inbreed.bin"));
       },
       {" NRM inverse found for RE", "\nMismatch: \"inbreed.bin\" was written for other pedigrees",
        " ... inbreeding coefficients are computed afresh from the pedigree"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunDir dir(TVN_FIXTURES, "robust_groups");
    without_fixed_effect(dir);
    const RunResult clean = dir.run(TAVRIN_EXE, {"--blup"});
    ASSERT_EQ(clean.status, 0) << clean.out;
    const std::string want = clean.file("RnSoln_animal.dat");
    int seen = 0;
    for (const auto& w : rows(want, 7)) {
      if (w[0] == "Run_No.") continue;
      const int id = std::stoi(w[1]);
      const auto at = std::find(ids.begin(), ids.end(), id);
      const int i = at == ids.end() ? 0 : static_cast<int>(at - ids.begin()) + 1;
      const double f = i > 0 ? a(i, i) - 1.0 : 0.0, se = std::stod(w[4]);
      EXPECT_NEAR(std::stod(w[6]), 100.0 * f, 5e-4) << "ID " << id;
      if (i == 0) {
        // a group is a fixed level: no accuracy, and marked as a group
        EXPECT_EQ(w[5], "n/a") << "ID " << id;
        ASSERT_EQ(w.size(), 8u) << "ID " << id;
        EXPECT_EQ(w[7], "grp") << "ID " << id;
      } else {
        const double r2 = 1.0 - se * se / ((1.0 + f) * var_a);
        EXPECT_NEAR(std::stod(w[5]), r2 >= 0 ? std::sqrt(r2) : r2, 1e-3) << "ID " << id;
      }
      ++seen;
    }
    EXPECT_EQ(seen, 8);
    c.damage(dir);
    const RunResult r = dir.run(TAVRIN_EXE, {"--blup"});
    ASSERT_EQ(r.status, 0) << r.out;
    expect_in_order(r.out, c.lines);
    EXPECT_EQ(r.file("RnSoln_animal.dat"), want);
  }
}

// The fixture with its fixed herd effect: the fixed groups and the herds
// both take the mean, so the equations are singular. The direct solves stop
// naming the dependency and the remedy; with herd 1 set to zero (ZEROUT)
// every route gives the dense solve of the equations with herd 2 alone.
TEST(PhantomGroupsBlup, BesideAFixedEffectTheDependencyIsNamedAndZeroutSolvesIt) {
  for (const char* route : {"--blup", "--old"}) {
    SCOPED_TRACE(route);
    RunDir dir(TVN_FIXTURES, "robust_groups");
    std::vector<std::string> args = {"--blup", "--threads1"};
    if (std::string(route) == "--old") args.push_back("--old");
    const RunResult r = dir.run(TAVRIN_EXE, args);
    EXPECT_EQ(r.status, 1) << r.out;
    expect_in_order(r.out, {" BLUP: Error in factorisation of MMM\n",
                            " ... phantom genetic groups are fixed levels: beside a fixed effect they depend on it",
                            " ... give a level of a fixed effect in ZEROUT: the groups then take its mean\n"});
    EXPECT_FALSE(r.has("RnSoln_animal.dat"));
  }
  const GroupSolve dense = group_equations(true);
  const struct {
    std::vector<std::string> args;
    double tol;
  } routes[] = {{{"--blup", "--threads1"}, 1e-6}, {{"--blup", "--old", "--threads1"}, 1e-6}, {{"--solvit", "--threads1"}, 1e-5}};
  for (const auto& [args, tol] : routes) {
    SCOPED_TRACE(::testing::PrintToString(args));
    RunDir dir(TVN_FIXTURES, "robust_groups");
    std::string par = file_text(dir.path() / "tavrin.par");
    par.replace(par.find("SPECIAL\n"), 8, "ZEROUT\n  herd 1\nEND\nSPECIAL\n");
    dir.write("tavrin.par", par);
    dir.write("data.dat", file_text(dir.path() / "data.dat") + "8.0 12 1\n");
    const RunResult r = dir.run(TAVRIN_EXE, args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    expect_group_solutions(r, dense, tol, 1.0, args[0] == "--blup");
  }
}

// Phantom groups the run cannot take stop it with the reason, and no
// solutions are written: a pedigree with more animals without parents than
// groups, and a route of the relationship inverse without phantom parents.
TEST(PhantomGroupsBlup, GroupsTheInverseCannotTakeStopTheRun) {
  const struct {
    const char* what;
    std::string extra_animal;  // appended to the pedigree
    std::vector<std::string> args;
    std::vector<std::string> lines;
  } cases[] = {
      {"a fourth animal without parents", "16 0 0\n", {"--blup"},
       {" Phantom genetic groups of random effect \"animal\": the GENGROUPS line gives           3 groups",
        "  ... the pedigree has           4 animals without parents, each of them a group",
        "  ... give every other animal a group for each unknown parent"}},
      {"Quaas's algorithm", "", {"--blup", "--quaas"},
       {" Phantom genetic groups of random effect \"animal\" with Quaas's algorithm (--quaas): not available",
        "  ... its relationship inverse takes no phantom parents"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunDir dir(TVN_FIXTURES, "robust_groups");
    without_fixed_effect(dir);
    dir.write("ped.dat", file_text(dir.path() / "ped.dat") + c.extra_animal);
    const RunResult r = dir.run(TAVRIN_EXE, c.args);
    EXPECT_EQ(r.status, 1) << r.out;
    expect_in_order(r.out, c.lines);
    expect_in_order(r.log(), c.lines);
    EXPECT_FALSE(r.has("RnSoln_animal.dat"));
  }
}

}  // namespace
}  // namespace tvn::test
