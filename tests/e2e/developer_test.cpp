// Runs behind the developer switch ("--pexil") through the executable: the
// hybrid marker model, Gauss-Seidel iteration and the H-inverse run with
// every animal genotyped (for every solver), each against the breeding
// values of the same model solved directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/dense_reml.h"
#include "support/run_tavrin.h"

namespace {

using tvn::test::Dense;
using tvn::test::RunDir;
using tvn::test::RunResult;

// Ten animals, parents before their offspring; weights of seven of them
// with their sex; 30 marker counts for every animal.
const std::vector<int> sire = {0, 0, 0, 0, 1, 1, 3, 5, 5, 8}, dam = {0, 0, 0, 0, 2, 2, 4, 7, 6, 9};
struct Weight {
  int animal, sex;
  double y;
};
const std::vector<Weight> weights = {{2, 1, 4.5}, {5, 2, 2.9}, {6, 2, 3.9}, {7, 1, 3.5},
                                     {8, 1, 5.0}, {9, 2, 4.1}, {10, 1, 3.3}};
// the same with a weight for every animal
const std::vector<Weight> all_weights = {{1, 1, 4.0}, {2, 1, 4.5}, {3, 2, 3.6}, {4, 2, 4.8}, {5, 2, 2.9},
                                         {6, 2, 3.9}, {7, 1, 3.5}, {8, 1, 5.0}, {9, 2, 4.1}, {10, 1, 3.3}};
constexpr int nmark = 30;
constexpr double var_e = 40.0, var_a = 20.0;

std::vector<int> counts_of(int animal) {
  std::vector<int> r;
  unsigned x = 977u * static_cast<unsigned>(animal) + 12345u;
  for (int j = 0; j < nmark; ++j) {
    x = x * 1103515245u + 12345u;
    r.push_back(static_cast<int>((x >> 16) % 3));
  }
  return r;
}

bool in(const std::vector<int>& v, int a) { return std::find(v.begin(), v.end(), a) != v.end(); }

// The pedigree (ID sire dam, and the type with genotyped animals), the
// counts of the genotyped animals and the data (weight, animal, sex).
void write_inputs(const RunDir& d, const std::vector<int>& genotyped, const std::string& markers,
                  const std::vector<Weight>& data_of = weights) {
  std::string ped, marks, data;
  for (int i = 1; i <= 10; ++i) {
    ped += std::to_string(i) + " " + std::to_string(sire[i - 1]) + " " + std::to_string(dam[i - 1]) +
           (genotyped.empty() ? "\n" : in(genotyped, i) ? " 2\n" : " 1\n");
    if (!in(genotyped, i)) continue;
    marks += std::to_string(i);
    for (int c : counts_of(i)) marks += " " + std::to_string(c);
    marks += "\n";
  }
  for (const auto& w : data_of)
    data += std::to_string(w.y) + " " + std::to_string(w.animal) + " " + std::to_string(w.sex) + "\n";
  d.write("ped.dat", ped);
  if (!genotyped.empty()) d.write(markers, marks);
  d.write("data.dat", data);
}

// The parameter file of the weights with the animal effect of structure
// cov and the lines of a "SPECIAL" block.
std::string parfile(const std::string& head, const std::string& cov, const std::string& special) {
  return "ANALYSIS UNI\n" + head + "DATA data.dat\n  wwg\n  animal 10\n  sex 2\nEND\nMODEL\n  FIX sex\n  RAN animal " +
         cov + "\n  TR wwg\nEND\nVAR residual 1\n  40.0\nVAR animal 1\n  20.0\n" +
         (special.empty() ? "" : "SPECIAL\n" + special + "END\n");
}

// The counts of the genotyped animals centred by their frequencies among
// them, scaled by s (animal by marker).
Dense centred_counts(const std::vector<int>& genotyped, double s) {
  const int n2 = static_cast<int>(genotyped.size());
  Dense m(n2, nmark);
  for (int j = 1; j <= nmark; ++j) {
    double p = 0;
    for (int a : genotyped) p += counts_of(a)[static_cast<size_t>(j - 1)];
    p /= 2.0 * n2;
    for (int i = 1; i <= n2; ++i) m(i, j) = s * (counts_of(genotyped[static_cast<size_t>(i - 1)])[static_cast<size_t>(j - 1)] - 2 * p);
  }
  return m;
}

// The breeding values u = s_a H Z' V^-1 (y - X b) of the weights, V = s_a Z H
// Z' + s_e I, b by generalised least squares: H the covariance matrix of the
// animals (it may be singular where V is not).
std::vector<double> direct_bvs(const Dense& H, const std::vector<Weight>& weights = ::weights) {
  const int r = static_cast<int>(weights.size());
  Dense Z(r, 10), X(r, 2), y(r, 1);
  for (int i = 1; i <= r; ++i) {
    const Weight& w = weights[static_cast<size_t>(i - 1)];
    Z(i, w.animal) = 1;
    X(i, w.sex) = 1;
    y(i, 1) = w.y;
  }
  Dense V = Z * H * transpose(Z);
  for (int i = 1; i <= r; ++i)
    for (int j = 1; j <= r; ++j) V(i, j) = var_a * V(i, j) + (i == j ? var_e : 0.0);
  const Dense Vi = tvn::test::spd_inverse(V);
  const Dense b = tvn::test::spd_inverse(transpose(X) * Vi * X) * (transpose(X) * Vi * y);
  const Dense u = H * (transpose(Z) * Vi * (y - X * b));
  std::vector<double> out(10);
  for (int a = 1; a <= 10; ++a) out[static_cast<size_t>(a - 1)] = var_a * u(a, 1);
  return out;
}

// The solutions of "RnSoln_animal.dat" by animal ID.
std::map<int, double> animal_solutions(const RunResult& r) {
  std::map<int, double> s;
  std::istringstream in(r.file("RnSoln_animal.dat"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream w(line);
    int run = 0, id = 0, tr = 0;
    double x = 0;
    if (w >> run >> id >> tr >> x) s[id] = x;
  }
  return s;
}

void expect_bvs(const RunResult& r, const std::vector<double>& want, double tol) {
  const std::map<int, double> got = animal_solutions(r);
  ASSERT_EQ(got.size(), 10u) << r.file("RnSoln_animal.dat");
  double top = 0;
  for (double v : want) top = std::max(top, std::fabs(v));
  ASSERT_GT(top, 0.05);
  for (int a = 1; a <= 10; ++a) EXPECT_NEAR(got.at(a), want[static_cast<size_t>(a - 1)], tol * top) << "animal " << a;
}

const std::vector<int> some = {1, 5, 7, 8, 10};

// The hybrid marker model: marker effects of variance s_a/m for the
// genotyped animals, whose breeding values are M2 a with M2 the counts
// centred and scaled by 1/sqrt(m); the others keep their own equations.
// Its breeding values are those of single-step BLUP with G = M2 M2':
// H = A + P (G - A22) P' with P = [A12 A22^-1; I].
TEST(DeveloperSwitch, TheHybridMarkerModelGivesTheBreedingValuesOfSingleStepBlup) {
  RunDir d;
  write_inputs(d, some, "markers.dat");
  d.write("tavrin.par", parfile("PEDS ped.dat\nMRK markers.dat\n", "NRM", "  S1STEP MARKER animal 30\n"));
  const RunResult r = d.run(TAVRIN_EXE, {"--pexil", "--s3step12", "--threads2", "--batch"});
  ASSERT_EQ(r.status, 0) << r.out;
  const Dense A = tvn::test::dense_nrm(sire, dam);
  const Dense m2 = centred_counts(some, 1 / std::sqrt(static_cast<double>(nmark)));
  const Dense G = m2 * transpose(m2);
  const int n2 = static_cast<int>(some.size());
  Dense A22(n2, n2), P(10, n2);
  for (int i = 1; i <= n2; ++i)
    for (int j = 1; j <= n2; ++j) A22(i, j) = A(some[static_cast<size_t>(i - 1)], some[static_cast<size_t>(j - 1)]);
  const Dense A22i = tvn::test::spd_inverse(A22);
  for (int l = 1; l <= 10; ++l)
    for (int j = 1; j <= n2; ++j)
      for (int i = 1; i <= n2; ++i) P(l, j) += A(l, some[static_cast<size_t>(i - 1)]) * A22i(i, j);
  expect_bvs(r, direct_bvs(A + P * (G - A22) * transpose(P)), 1e-6);
  EXPECT_TRUE(r.has("RnSoln_MarkerEffects.dat"));
}

TEST(DeveloperSwitch, GaussSeidelIterationGivesTheBreedingValuesOfPedigreeBlup) {
  RunDir d;
  write_inputs(d, {}, "");
  d.write("tavrin.par", parfile("PEDS ped.dat\n", "NRM", ""));
  const RunResult r = d.run(TAVRIN_EXE, {"--pexil", "--solvitgs14", "--threads1", "--batch"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("NOT converged"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" No. of Gauss-Seidel iterations ="), std::string::npos) << r.out;
  expect_bvs(r, direct_bvs(tvn::test::dense_nrm(sire, dam)), 1e-6);
}

// Every animal genotyped: the H-inverse run writes G-inverse alone (G =
// M M'/(2 sum p q) + 0.01 I of the centred counts), which the direct and
// the iterative solvers (Gauss-Seidel too) take as the inverse of their
// "GIN" effect, with animals without a record and with a record for every
// animal.
TEST(DeveloperSwitch, WithEveryAnimalGenotypedTheHInverseIsGInverseForEverySolver) {
  const std::vector<int> all = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  double d2pq = 0;
  for (int j = 0; j < nmark; ++j) {
    double p = 0;
    for (int a : all) p += counts_of(a)[static_cast<size_t>(j)];
    p /= 20.0;
    d2pq += 2 * p * (1 - p);
  }
  const Dense m = centred_counts(all, 1.0);
  Dense G = m * transpose(m);
  for (int i = 1; i <= 10; ++i)
    for (int j = 1; j <= 10; ++j) G(i, j) = G(i, j) / d2pq + (i == j ? 0.01 : 0.0);
  struct Data {
    const char* name;
    const std::vector<Weight>* weights;
  };
  for (const Data& data : {Data{"three animals without a record", &weights}, Data{"every animal recorded", &all_weights}}) {
    SCOPED_TRACE(data.name);
    RunDir d;
    write_inputs(d, all, "MarkerCounts.dat", *data.weights);
    d.write("tavrin.par", "PEDS ped.dat\nSPECIAL\n  HINV SNPS 30\n  HINV OUT GIN animal\nEND\n");
    const RunResult h = d.run(TAVRIN_EXE, {"--pexil", "--hinv", "--batch"});
    ASSERT_EQ(h.status, 0) << h.out;
    EXPECT_TRUE(h.has("FullGRMInv.BIN"));
    const std::vector<double> want = direct_bvs(G, *data.weights);
    d.write("tavrin.par", parfile("", "GIN", ""));
    for (const char* run : {"--blup", "--s1step", "--s1stepa", "--s1stepb", "--s1stepc", "--s1stepd", "--s1stepe",
                            "--solvit", "--solvitgs"}) {
      SCOPED_TRACE(run);
      const bool direct = std::string(run) == "--blup", gauss = std::string(run) == "--solvitgs";
      const RunResult b = gauss ? d.run(TAVRIN_EXE, {"--pexil", run, "--threads1", "--batch"})
                                : d.run(TAVRIN_EXE, {run, "--threads1"});
      ASSERT_EQ(b.status, 0) << b.out;
      expect_bvs(b, want, direct ? 1e-7 : 1e-5);
      if (direct) continue;
      // at the default criteria every solver, Gauss-Seidel too, ends with
      // a relative residual of at most 1e-6
      const std::string fix = b.file("FixSolutions.out"), head = "relative residual ||b - Kx|| / ||b|| =";
      const size_t at = fix.find(head);
      ASSERT_NE(at, std::string::npos) << fix;
      EXPECT_LE(std::stod(fix.substr(at + head.size(), 12)), 1e-6);
    }
  }
}

}  // namespace
