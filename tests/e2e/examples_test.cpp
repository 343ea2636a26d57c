// Every guide of examples/ run as a user runs it (its run.sh in a scratch
// directory) and its key figures checked against a dense computation of the
// same model or against the values the inputs were made from, so that the
// guides cannot drift from what the program does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/hinv_dense.h"
#include "support/dense.h"
#include "support/dense_reml.h"
#include "support/run_tavrin.h"
#include "support/textnums.h"

namespace tvn::test {
namespace {

const std::filesystem::path examples = std::filesystem::path(TVN_SOURCE_DIR) / "examples";

// The example's run.sh in d, with this build's executable.
RunResult run_example(const RunDir& d, const std::string& name) {
  setenv("TAVRIN", TAVRIN_EXE, 1);
  RunResult r = d.run("/bin/bash", {(examples / name / "run.sh").string(), d.path().string()});
  EXPECT_EQ(r.status, 0) << r.out << r.err << r.file("run.out");
  return r;
}

// A symmetric matrix of order n from lines "i j value" (either triangle).
Dense symmetric_of(const std::string& text, int n) {
  Dense a(n);
  for (const auto& v : rows_of(text)) {
    if (v.size() != 3) continue;
    const int i = static_cast<int>(v[0]), j = static_cast<int>(v[1]);
    a(i, j) = a(j, i) = v[2];
  }
  return a;
}

// ------------------------------------------------------------ genomic data
// The pedigree with its type column, the marker counts and the weights of
// examples/hinverse, singlestep and backsolve.
struct Genomic {
  std::vector<int> sire, dam, type;
  std::vector<int> geno;                 // IDs of the genotyped animals, in the marker file's order
  std::vector<std::vector<double>> mrk;  // their counts
  Dense z;                               // centred counts
  double s = 0;                          // denominator of G
  Dense g, hinv;                         // G + 0.01 I and the H-inverse
};

Genomic genomic(const std::string& dir) {
  Genomic x;
  for (const auto& v : rows_of(file_text(examples / dir / "ped.dat"))) {
    x.sire.push_back(static_cast<int>(v[1]));
    x.dam.push_back(static_cast<int>(v[2]));
    x.type.push_back(static_cast<int>(v[3]));
  }
  for (auto v : rows_of(file_text(examples / dir / "MarkerCounts.dat"))) {
    x.geno.push_back(static_cast<int>(v[0]));
    x.mrk.emplace_back(v.begin() + 1, v.end());
  }
  const int n2 = static_cast<int>(x.geno.size()), p = static_cast<int>(x.mrk[0].size());
  x.z = Dense(n2, p);
  for (int j = 0; j < p; ++j) {
    double f = 0;
    for (int i = 0; i < n2; ++i) f += x.mrk[i][j] / (2.0 * n2);
    x.s += 2 * f * (1 - f);
    for (int i = 0; i < n2; ++i) x.z(i + 1, j + 1) = x.mrk[i][j] - 2 * f;
  }
  x.g = x.z * transpose(x.z);
  Dense a22(n2);
  const Dense a = dense_nrm(x.sire, x.dam);
  for (int i = 1; i <= n2; ++i)
    for (int k = 1; k <= n2; ++k) {
      x.g(i, k) = x.g(i, k) / x.s + (i == k ? 0.01 : 0.0);
      a22(i, k) = a(x.geno[i - 1], x.geno[k - 1]);
    }
  x.hinv = spd_inverse(a);
  const Dense gi = spd_inverse(x.g), ai = spd_inverse(a22);
  for (int i = 1; i <= n2; ++i)
    for (int k = 1; k <= n2; ++k) x.hinv(x.geno[i - 1], x.geno[k - 1]) += gi(i, k) - ai(i, k);
  return x;
}

// Solutions and inverse of the equations [nfix levels of the fixed effect,
// animals] of the records "y animal level" with the relationship inverse
// ainv.
struct Mme {
  std::vector<double> sol;
  Dense inv;
};
Mme dense_blup(const std::string& data, const Dense& ainv, double s2e, double s2a, int nfix = 2) {
  const int na = ainv.rows(), n = nfix + na;
  Dense c(n);
  std::vector<double> rhs(static_cast<size_t>(n), 0.0);
  for (const auto& v : rows_of(data)) {
    const int e[2] = {static_cast<int>(v[2]), nfix + static_cast<int>(v[1])};
    for (int a : e) {
      rhs[static_cast<size_t>(a - 1)] += v[0] / s2e;
      for (int b : e) c(a, b) += 1 / s2e;
    }
  }
  for (int i = 1; i <= na; ++i)
    for (int j = 1; j <= na; ++j) c(nfix + i, nfix + j) += ainv(i, j) / s2a;
  Mme m;
  m.inv = spd_inverse(c);
  m.sol.assign(static_cast<size_t>(n), 0.0);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) m.sol[static_cast<size_t>(i - 1)] += m.inv(i, j) * rhs[static_cast<size_t>(j - 1)];
  return m;
}

// The breeding values of "RnSoln_animal.dat" by ID.
std::map<int, double> breeding_values(const RunResult& r) {
  std::map<int, double> bv;
  for (const auto& v : rows_of(r.file("RnSoln_animal.dat")))
    if (v.size() >= 4) bv[static_cast<int>(v[1])] = v[3];
  return bv;
}

TEST(Examples, HInverseGivesTheDenseHInverseAndTheTypesOfItsCodes) {
  RunDir d;
  const RunResult r = run_example(d, "hinverse");
  const Genomic x = genomic("hinverse");
  const int n = static_cast<int>(x.sire.size());
  const Dense gin = symmetric_of(r.file("animal.gin"), n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= i; ++j) EXPECT_NEAR(gin(i, j), x.hinv(i, j), 1e-10 * (1 + std::fabs(x.hinv(i, j)))) << i << "," << j;
  // running number, ID and type of every animal
  const auto codes = rows_of(r.file("animal.codes"));
  ASSERT_EQ(codes.size(), static_cast<size_t>(n));
  for (const auto& c : codes) EXPECT_EQ(c[2], x.type[static_cast<size_t>(c[1] - 1)]) << "animal " << c[1];
  EXPECT_TRUE(r.has("HinvMeta"));
}

TEST(Examples, SingleStepBlupGivesTheDenseSolutions) {
  RunDir d;
  const RunResult r = run_example(d, "singlestep");
  const Genomic x = genomic("singlestep");
  const Mme m = dense_blup(file_text(examples / "singlestep" / "data.dat"), x.hinv, 0.6, 0.3);
  const auto bv = breeding_values(r);
  ASSERT_EQ(bv.size(), x.sire.size());
  for (const auto& [id, v] : bv) EXPECT_NEAR(v, m.sol[static_cast<size_t>(1 + id)], 1e-5) << "animal " << id;
}

// The guide to single-step at scale: its pedigree with the APY core as
// type 3 and its binary marker file (per genotyped animal a record of the
// ID and one byte per count).
GenoFixture apy_guide() {
  GenoFixture f;
  for (const auto& v : rows_of(file_text(examples / "apy" / "ped.dat"))) {
    f.sire.push_back(static_cast<int>(v[1]));
    f.dam.push_back(static_cast<int>(v[2]));
    if (v[3] == 3) f.core.push_back(static_cast<int>(v[0]));
  }
  const std::string bin = file_text(examples / "apy" / "MarkerCounts.BIN");
  for (size_t at = 0; at + 4 <= bin.size();) {
    int32_t len = 0, id = 0;
    std::memcpy(&len, bin.data() + at, 4);
    std::memcpy(&id, bin.data() + at + 4, 4);
    f.genotyped.push_back(id);
    f.m.emplace_back(bin.begin() + static_cast<std::ptrdiff_t>(at + 8), bin.begin() + static_cast<std::ptrdiff_t>(at + 4 + len));
    at += 8 + static_cast<size_t>(len);
  }
  return f;
}

// Both runs of the guide solve the equations with H-inverse = A-inverse +
// [0, 0; 0, G_apy^-1 - omega A22^-1] (G_apy^-1 the APY inverse of G + 0.01 I
// with the core of the pedigree file, omega 0.9): their breeding values are
// those of the dense equations, to within the solvers' convergence.
TEST(Examples, SingleStepAtScaleGivesTheDenseSolutionsByBothSolvers) {
  RunDir d;
  // many threads spinning at the barriers of the iteration on data on a
  // loaded test machine take minutes; a passive wait takes seconds
  setenv("OMP_WAIT_POLICY", "PASSIVE", 1);
  const RunResult r = run_example(d, "apy");
  unsetenv("OMP_WAIT_POLICY");
  const GenoFixture f = apy_guide();
  ASSERT_EQ(f.n2(), 150);
  ASSERT_EQ(f.core.size(), 30u);
  const Dense a = dense_nrm(f.sire, f.dam), a22 = a22_of(f, a);
  const Dense gi = apy_inverse(f, modified_g(f, HinvForm{})), ai = spd_inverse(a22);
  Dense hi = spd_inverse(a);
  for (int i = 0; i < f.n2(); ++i)
    for (int k = 0; k < f.n2(); ++k)
      hi(f.genotyped[static_cast<size_t>(i)], f.genotyped[static_cast<size_t>(k)]) += gi(i + 1, k + 1) - 0.9 * ai(i + 1, k + 1);
  const Mme m = dense_blup(file_text(examples / "apy" / "data.dat"), hi, 60.0, 30.0, 12);
  for (const char* file : {"RnSoln_animal-s1step.dat", "RnSoln_animal-s2step.dat"}) {
    int n = 0;
    double worst = 0;
    for (const auto& v : rows_of(r.file(file))) {
      if (v.size() < 4) continue;
      worst = std::max(worst, std::fabs(v[3] - m.sol[static_cast<size_t>(11 + v[1])]));
      ++n;
    }
    EXPECT_EQ(n, f.nanim()) << file;
    EXPECT_LT(worst, 0.005) << file;  // 0.7e-3 and 1.3e-3 here, 0.97 with omega 1
  }
}

// SNP effects f z'G^-1 u of the genotyped animals' breeding values (f = 1/s),
// their standard errors f sqrt(s2a z'G^-1 z - z'G^-1 C G^-1 z) with C the
// block of the inverse coefficient matrix of the genotyped animals.
TEST(Examples, BackSolvedSnpEffectsAreThoseOfTheDenseEquations) {
  RunDir d;
  const RunResult r = run_example(d, "backsolve");
  const Genomic x = genomic("backsolve");
  const Mme m = dense_blup(file_text(examples / "backsolve" / "data.dat"), x.hinv, 0.6, 0.3);
  const int n2 = static_cast<int>(x.geno.size()), p = x.z.cols();
  const Dense gi = spd_inverse(x.g);
  Dense u(n2, 1), c(n2);
  for (int i = 1; i <= n2; ++i) {
    u(i, 1) = m.sol[static_cast<size_t>(1 + x.geno[i - 1])];
    for (int k = 1; k <= n2; ++k) c(i, k) = m.inv(2 + x.geno[i - 1], 2 + x.geno[k - 1]);
  }
  const Dense giz = gi * x.z, h = transpose(giz) * u, q = transpose(x.z) * giz, w = transpose(giz) * c * giz;
  const auto lines = rows_of(r.file("BackSoln_SNPeffects.dat"));
  ASSERT_EQ(lines.size(), static_cast<size_t>(p));
  for (int a = 1; a <= p; ++a) {
    const auto& l = lines[static_cast<size_t>(a - 1)];
    const double eff = h(a, 1) / x.s, se = std::sqrt(0.3 * q(a, a) - w(a, a)) / x.s;
    EXPECT_EQ(l[0], a);
    EXPECT_NEAR(l[2], eff, 5e-6 * std::fabs(eff) + 1e-12) << "SNP " << a;
    EXPECT_NEAR(l[3], se, 5e-6 * se + 1e-12) << "SNP " << a;
  }
}

// Each SNP in turn as a covariable (its counts centred) beside sex and the
// animal effect: solution and standard error from the dense equations.
TEST(Examples, SnpBySnpGivesTheDenseEstimatesOfEachSnp) {
  RunDir d;
  const RunResult r = run_example(d, "snap");
  std::vector<int> sire, dam;
  for (const auto& v : rows_of(file_text(examples / "snap" / "ped.dat"))) {
    sire.push_back(static_cast<int>(v[1]));
    dam.push_back(static_cast<int>(v[2]));
  }
  const auto data = rows_of(file_text(examples / "snap" / "data.dat"));
  const Dense ainv = spd_inverse(dense_nrm(sire, dam));
  std::istringstream snps(file_text(examples / "snap" / "SNPCounts.dat"));
  const auto lines = rows_of(r.file("SNPSolutions.dat"));
  int k = 0;
  for (std::string counts; std::getline(snps, counts); ++k) {
    ASSERT_EQ(counts.size(), data.size());
    double mean = 0;
    for (char ch : counts) mean += (ch - '0') / static_cast<double>(counts.size());
    const int na = ainv.rows(), n = 3 + na;
    Dense c(n);
    std::vector<double> rhs(static_cast<size_t>(n), 0.0);
    for (size_t i = 0; i < data.size(); ++i) {
      const std::pair<int, double> e[3] = {
          {static_cast<int>(data[i][2]), 1.0}, {3, counts[i] - '0' - mean}, {3 + static_cast<int>(data[i][1]), 1.0}};
      for (const auto& a : e) {
        rhs[static_cast<size_t>(a.first - 1)] += a.second * data[i][0] / 0.6;
        for (const auto& b : e) c(a.first, b.first) += a.second * b.second / 0.6;
      }
    }
    for (int i = 1; i <= na; ++i)
      for (int j = 1; j <= na; ++j) c(3 + i, 3 + j) += ainv(i, j) / 0.3;
    const Dense ci = spd_inverse(c);
    double b = 0;
    for (int j = 1; j <= n; ++j) b += ci(3, j) * rhs[static_cast<size_t>(j - 1)];
    const double se = std::sqrt(ci(3, 3)), p = std::erfc(std::fabs(b / se) / std::sqrt(2.0));
    ASSERT_LT(static_cast<size_t>(k), lines.size());
    const auto& l = lines[static_cast<size_t>(k)];
    EXPECT_NEAR(l[0], b, 5e-6 * std::fabs(b)) << "SNP " << k + 1;
    EXPECT_NEAR(l[1], se, 5e-6 * se) << "SNP " << k + 1;
    EXPECT_NEAR(l[3], p, 2e-6) << "SNP " << k + 1;
  }
  EXPECT_EQ(k, 5);
  EXPECT_EQ(lines.size(), 5u);
}

// The three part analyses were cut from these matrices: pooling gives
// them back.
TEST(Examples, PoolingGivesBackTheMatricesThePartsWereCutFrom) {
  RunDir d;
  const RunResult r = run_example(d, "pool");
  const std::vector<double> res = {3.0, 0.6, 0.4, 2.0, 0.5, 1.5}, gen = {1.0, 0.3, 0.2, 0.8, 0.25, 0.6};
  const auto v = rows_of(r.file("PDMatrix.dat"));
  ASSERT_EQ(v.size(), 12u) << r.file("PDMatrix.dat");
  for (size_t e = 0; e < 6; ++e) {
    EXPECT_NEAR(v[e][0], res[e], 1e-12);
    EXPECT_NEAR(v[6 + e][0], gen[e], 1e-12);
  }
}

// Each replicate keeps the data file's records; the simulated value is the
// trait mean plus the two components written after it, whose mean squares
// over the replicates are those of the model: 30 for the residual, 20 times
// 1 + F for the animals.
TEST(Examples, SimulatedRecordsHaveTheModelsVariances) {
  RunDir d;
  const RunResult r = run_example(d, "simulation");
  const auto data = rows_of(file_text(examples / "simulation" / "data.dat"));
  std::vector<int> sire, dam;
  for (const auto& v : rows_of(file_text(examples / "simulation" / "ped.dat"))) {
    sire.push_back(static_cast<int>(v[1]));
    dam.push_back(static_cast<int>(v[2]));
  }
  const Dense a = dense_nrm(sire, dam);
  double mean = 0, expect_u = 0;
  for (const auto& v : data) {
    mean += v[0] / static_cast<double>(data.size());
    expect_u += 20 * a(static_cast<int>(v[1]), static_cast<int>(v[1])) / static_cast<double>(data.size());
  }
  const int reps = 20;
  std::vector<double> ms_e, ms_u;
  for (int k = 1; k <= reps; ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "SimData%03d.dat", k);
    const auto sim = rows_of(r.file(name));
    ASSERT_EQ(sim.size(), data.size()) << name;
    double se = 0, su = 0;
    for (size_t i = 0; i < sim.size(); ++i) {
      ASSERT_EQ(sim[i].size(), 5u);
      EXPECT_EQ(sim[i][1], data[i][1]);
      EXPECT_EQ(sim[i][2], data[i][2]);
      EXPECT_NEAR(sim[i][0], mean + sim[i][3] + sim[i][4], 1e-9 * std::fabs(mean));
      se += sim[i][3] * sim[i][3] / static_cast<double>(sim.size());
      su += sim[i][4] * sim[i][4] / static_cast<double>(sim.size());
    }
    ms_e.push_back(se);
    ms_u.push_back(su);
  }
  for (const auto& [ms, truth] : {std::pair{ms_e, 30.0}, std::pair{ms_u, expect_u}}) {
    double m = 0, v = 0;
    for (double x : ms) m += x / reps;
    for (double x : ms) v += (x - m) * (x - m) / (reps - 1);
    EXPECT_NEAR(m, truth, 4 * std::sqrt(v / reps)) << truth;
  }
}

TEST(Examples, InversionGivesTheInverseAndTheLogDeterminant) {
  RunDir d;
  const RunResult r = run_example(d, "invert");
  const Dense a = symmetric_of(file_text(examples / "invert" / "matrix.dat"), 4);
  EXPECT_TRUE(is_inverse(a, symmetric_of(r.file("matrix.dat.inv"), 4)));
  const auto det = numbers_of_text(r.file("matrix.dat.det"));
  ASSERT_FALSE(det.empty());
  EXPECT_NEAR(det[0], logdet(a), 1e-12);
}

// The samples of the parameters are normal about the estimates with the
// inverse of the AI matrix as covariance: their means and variances agree
// with it to within the error of 1000 samples.
TEST(Examples, SamplesHaveTheEstimatesAndTheInverseAiAsMeansAndVariances) {
  RunDir d;
  const RunResult r = run_example(d, "sampling");
  const std::string sum = r.file("SumSampleAI.out");
  std::istringstream in(sum.substr(sum.find("\"Parameter\" scale")));
  int seen = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(" CHOL ", 0) != 0) continue;
    const std::vector<double> v = numbers_of_text(line);
    ASSERT_EQ(v.size(), 8u) << line;  // i, j, no., estimate, mean, AI variance, sample variance, %
    const double est = v[3], mean = v[4], ai = v[5], var = v[6];
    EXPECT_NEAR(mean, est, 4 * std::sqrt(ai / 1000)) << line;
    EXPECT_NEAR(var / ai, 1.0, 4 * std::sqrt(2.0 / 999)) << line;
    ++seen;
  }
  EXPECT_EQ(seen, 6) << sum;
  EXPECT_EQ(rows_of(r.file("CovSamples_ALL.dat")).size(), 1000u);
}

}  // namespace
}  // namespace tvn::test
