// The metafounder Gamma from the genotypes and the A-Gamma-only run: the
// pedigree without metafounders, the proportions, the estimators of one and
// of several metafounders against the formulas written out here and against
// genotypes simulated from known base frequencies, the metafounders without
// genotype information, the EM start and its end, the run going on with
// the estimate, and the inverse with metafounders read back.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/labels.h"
#include "common/metafounds.h"
#include "common/runoptions.h"
#include "genomic/hinv_fixture.h"
#include "parfile/parfile.h"
#include "pedigree/pedigree.h"
#include "relinv/relinv.h"
#include "relinv/relinv_fixture.h"

namespace tvn::test {
namespace {

// One pedigree record. Type 2 marks a genotyped animal and 1 an animal without genotypes;
// metafounders are the first records and have both parents zero.
struct Rec {
  int32_t id, sire, dam, type;
};

// A test writes its pedigree, markers and parameter file with files(), runs the program by run(),
// and then reads the estimates from the globals, the screen text and the output files.
class MfGamma : public HinvTest {
 protected:
  static void pedigree_file(const std::vector<Rec>& ped, const std::string& name = "ped.dat") {
    std::string p = "# animal sire dam type\n";
    for (const Rec& r : ped)
      p += std::to_string(r.id) + " " + std::to_string(r.sire) + " " + std::to_string(r.dam) + " " +
           std::to_string(r.type) + "\n";
    write_file(name, p);
  }
  // The markers of the genotyped animals (in pedigree order) and the
  // parameter file with the HINV lines given.
  static void files(const std::vector<Rec>& ped, const Counts& c, const std::string& hinv_lines) {
    pedigree_file(ped);
    std::vector<MarkerRecord> recs;
    size_t g = 0;
    // g moves on only at a type-2 animal, so c needs one row for each of them, in pedigree order;
    // type-1 animals have no row.
    for (const Rec& r : ped)
      if (r.type == 2) recs.push_back({r.id, c[g++]});
    write_marker_text("MarkerCounts.dat", recs);
    // The number of SNPs is taken from the first row of c, so c can't be empty. END follows the
    // given lines directly, which is why each of them has to finish with a line end.
    write_file("tavrin.par", "PEDS ped.dat\nSPECIAL\n  HINV SNPS " + std::to_string(c[0].size()) + "\n" +
                                 hinv_lines + "END\n");
  }
  // the simulated parents take either role
  int run(const std::function<void()>& adjust = {}) { return run_hinv({"--hinv", "tavrin.par"}, adjust); }
  bool shown(const std::string& s) const { return screen_text().find(s) != std::string::npos; }
  // The lines of a text file as numbers, the header line left out.
  static std::vector<std::vector<double>> numbers_of(const std::string& name, bool header = true) {
    // Reading a line ends at its first word that is no number, so a trailing label is dropped. A
    // line without numbers still gives an empty row, which keeps row indices equal to line numbers
    // after the header.
    std::istringstream in(read_file(name));
    std::string line;
    std::vector<std::vector<double>> rows;
    if (header) std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream l(line);
      std::vector<double> r;
      double x = 0;
      while (l >> x) r.push_back(x);
      rows.push_back(r);
    }
    return rows;
  }
};

// ------------------------------------------------------------ simulation

// Two base populations with known allele frequencies: founders of each
// below their metafounder (IDs 1 and 2), generations within each, crosses.
struct Simulated {
  // The two metafounders come first and have no genotypes, so row k of counts belongs to the
  // animal with ID k + 3.
  std::vector<Rec> ped;
  Counts counts;                 // genotyped animals in pedigree order
  std::vector<double> p1, p2;    // base frequencies
  // The factor 8 ties Gamma to base allele frequencies. With mean counts mu = 2p, twice the
  // variance of mu is 2 * 4 = 8 times the variance of p, the same scale as the one-metafounder
  // formula used further down.
  Dense cov8() const {           // 8 times their covariance, divisor n - 1
    const size_t n = p1.size();
    double m1 = 0, m2 = 0;
    for (size_t t = 0; t < n; ++t) m1 += p1[t], m2 += p2[t];
    m1 /= n, m2 /= n;
    Dense c(2);
    for (size_t t = 0; t < n; ++t) {
      c(1, 1) += (p1[t] - m1) * (p1[t] - m1);
      c(2, 2) += (p2[t] - m2) * (p2[t] - m2);
      c(1, 2) += (p1[t] - m1) * (p2[t] - m2);
    }
    // j starts at i, so each element is scaled once; the double assignment copies it to the lower
    // triangle, which was zero until here.
    for (int i = 1; i <= 2; ++i)
      for (int j = i; j <= 2; ++j) c(i, j) = c(j, i) = 8 * c(i, j) / double(n - 1);
    return c;
  }
};

// Makes 2 * nf * (1 + ngen) + ncross genotyped animals; for nf 50, ngen 2 and ncross 30 that is
// 330. nf must be at least 2 when ngen is above zero, as each mating needs two different parents.
Simulated simulate(int nf, int ngen, int ncross, int nsnp, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::normal_distribution<double> z(0, 0.2);
  Simulated s;
  for (int t = 0; t < nsnp; ++t) {
    // Frequencies of the first population lie between 0.05 and 0.95. Those of the second are the
    // same values plus a normal deviation, held within 0.03 and 0.97, so the two are correlated
    // and Gamma gets an off-diagonal element that isn't zero.
    const double a = 0.05 + 0.9 * u(rng);
    s.p1.push_back(a);
    s.p2.push_back(std::min(0.97, std::max(0.03, a + z(rng))));
  }
  std::vector<std::vector<double>> geno;
  s.ped = {{1, 0, 0, 1}, {2, 0, 0, 1}};
  int32_t id = 2;
  // Appends to the pedigree and the genotypes together, which keeps the shift of 3 between ID and
  // row valid. The new ID is returned so that the caller can use the animal as a parent.
  auto add = [&](int32_t sire, int32_t dam, const std::vector<double>& g) {
    s.ped.push_back({++id, sire, dam, 2});
    geno.push_back(g);
    return id;
  };
  // A founder's count is the sum of two independent alleles, each present with the population's
  // frequency.
  auto drawn = [&](const std::vector<double>& p) {
    std::vector<double> g;
    for (const double q : p) g.push_back(double(u(rng) < q) + double(u(rng) < q));
    return g;
  };
  // Each parent passes on one allele with probability half its count: never for 0, in half the
  // cases for 1, and surely for 2, as the random number stays below 1. SNPs are independent of
  // each other.
  auto child = [&](int32_t a, int32_t b) {
    // These references point into geno, which add() may move when it appends. The child is
    // complete and returned by value before add() starts, so they aren't used after that.
    const auto& ga = geno[size_t(a - 3)];
    const auto& gb = geno[size_t(b - 3)];
    std::vector<double> g;
    for (size_t t = 0; t < ga.size(); ++t) g.push_back(double(u(rng) < ga[t] / 2) + double(u(rng) < gb[t] / 2));
    return g;
  };
  std::vector<int32_t> popa, popb;
  // Founders have their metafounder as both sire and dam.
  for (int k = 0; k < nf; ++k) popa.push_back(add(1, 1, drawn(s.p1)));
  for (int k = 0; k < nf; ++k) popb.push_back(add(2, 2, drawn(s.p2)));
  for (int gen = 0; gen < ngen; ++gen) {
    // Offspring are collected apart from their parents, so that within one generation no animal
    // has a parent of the same generation.
    std::vector<int32_t> na, nb;
    for (auto* pop : {&popa, &popb}) {
      std::vector<int32_t>& next = pop == &popa ? na : nb;
      for (int k = 0; k < nf; ++k) {
        const int32_t a = (*pop)[size_t(rng() % pop->size())];
        int32_t b = a;
        while (b == a) b = (*pop)[size_t(rng() % pop->size())];
        // The lower ID is written as the sire, so an animal can be a sire in one record and a dam
        // in another.
        next.push_back(add(std::min(a, b), std::max(a, b), child(a, b)));
      }
    }
    popa = na, popb = nb;
  }
  // The crosses take one parent from the last generation of each population and so descend from
  // both metafounders in equal parts.
  for (int k = 0; k < ncross; ++k) {
    const int32_t a = popa[size_t(rng() % popa.size())], b = popb[size_t(rng() % popb.size())];
    add(a, b, child(a, b));
  }
  s.counts = geno;
  return s;
}

// ------------------------------------------------------------ tests

TEST_F(MfGamma, TemporaryPedigreeWithoutMetafounders) {
  options.hinvonly = options.s2step = true;
  // The first two records, 5 and 9, are therefore the metafounders.
  pedigreelist.nmfou = 2;
  // 5 is the ID of a metafounder's record found later as an animal
  const std::vector<Rec> ped = {{5, 0, 0, 1}, {9, 0, 0, 1}, {12, 5, 9, 2}, {11, 9, 5, 1},
                                {20, 12, 5, 2}, {5, 0, 0, 1}, {21, 20, 11, 2}};
  pedigree_file(ped);
  // File names are held padded with blanks to a fixed length, which is why they are trimmed before
  // the comparisons below.
  filenames.pedfile = padto("ped.dat", 30);
  make_tmpped();
  // The first two records are gone and parents 5 and 9 are written as zero, while types and the
  // order of the other records stay. The second record of 5 is kept as an ordinary animal, because
  // only the leading records count as metafounders.
  EXPECT_EQ(read_file("tmpped.dat"), ff(12, 0, 0, 2) + "\n" + ff(11, 0, 0, 1) + "\n" + ff(20, 12, 0, 2) + "\n" +
                                         ff(5, 0, 0, 1) + "\n" + ff(21, 20, 11, 2) + "\n");
  // The run now points at the temporary file, with the given name kept in fname and the
  // metafounder option switched off.
  EXPECT_EQ(rtrim(filenames.pedfile), "tmpped.dat");
  EXPECT_EQ(rtrim(filenames.fname), "ped.dat");
  EXPECT_FALSE(options.metafounder);
  // a first record with a parent; the given pedigree is the temporary file
  restart();
  options.hinvonly = options.s2step = true;
  pedigreelist.nmfou = 2;
  // Record 2 should be a metafounder, as nmfou is 2, but 9 has 5 as its sire; the message gives
  // record, ID and both parents.
  pedigree_file({{5, 0, 0, 1}, {9, 5, 0, 1}, {12, 5, 9, 2}});
  filenames.pedfile = padto("ped.dat", 30);
  EXPECT_STOP(make_tmpped(), " Pedigree record which should be a metafounder           2           9\n"
                             " -> but parents are NOT given as zero           5           0\n"
                             " -> no. of metafounders in *.par & pedigree files must match!\n");
  restart();
  options.hinvonly = options.s2step = true;
  pedigreelist.nmfou = 1;
  // The pedigree given is the very file that would be written. It is named as "./tmpped.dat", so
  // comparing the bare names would not notice it.
  pedigree_file({{5, 0, 0, 1}, {12, 5, 5, 2}}, "tmpped.dat");
  // Kept to show that the stop comes before the file is overwritten.
  const std::string before = read_file("tmpped.dat");
  filenames.pedfile = padto("./tmpped.dat", 30);
  EXPECT_STOP(make_tmpped(), "is the temporary pedigree file of the metafounder Gamma estimate");
  EXPECT_EQ(read_file("tmpped.dat"), before);
}

TEST_F(MfGamma, ProportionsOfTheMetafoundersInEveryAnimal) {
  // Animal 4 is half 1 and half 2, and 5 is wholly 3, so 6 has the proportions 0.25, 0.25 and 0.5.
  // Animal 7, from 6 and metafounder 1, has 0.625, 0.125 and 0.25, and 8, from 7 and 6, has
  // 0.4375, 0.1875 and 0.375.
  const std::vector<Rec> ped = {{1, 0, 0, 1}, {2, 0, 0, 1}, {3, 0, 0, 1}, {4, 1, 2, 2}, {5, 3, 3, 2},
                                {6, 4, 5, 2},  {7, 6, 1, 2}, {8, 7, 6, 2}};
  pedigree_file(ped);
  write_file("tavrin.par", "PEDS ped.dat\nSPECIAL\n  HINV SNPS 2\n  HINV MET -3\nEND\n");
  command_args = {"--hinv", "tavrin.par"};
  // The steps before the calculation are called one by one, since this test looks at get_mfqq1
  // alone and not at a whole run.
  runoptions();
  options.batchrun = true;
  read_parfile();
  tweak_options();
  options.hinvonly = options.s2step = true;
  get_mfqq1();
  // proportions by walking the pedigree
  std::vector<std::vector<double>> q(9, std::vector<double>(3, 0.0));
  // A metafounder consists wholly of itself. IDs run from 1 to 8 and index q directly, which is
  // why q has nine rows with row 0 unused.
  for (int i = 1; i <= 3; ++i) q[size_t(i)][size_t(i - 1)] = 1;
  // Parents stand before their offspring in the list, so one pass is enough.
  for (size_t k = 3; k < ped.size(); ++k)
    for (int i = 0; i < 3; ++i) q[size_t(ped[k].id)][size_t(i)] = 0.5 * (q[size_t(ped[k].sire)][size_t(i)] + q[size_t(ped[k].dam)][size_t(i)]);
  ASSERT_EQ(hhinverse.qall.extent(2), 8);
  for (int k = 1; k <= 8; ++k) {
    double sum = 0;
    for (int i = 1; i <= 3; ++i) {
      // The proportions of an animal must add to 1; an unknown parent would leave half of them
      // out, and the second part of the test expects a stop for that.
      sum += hhinverse.qall(i, k);
      EXPECT_DOUBLE_EQ(hhinverse.qall(i, k), q[size_t(k)][size_t(i - 1)]) << k << " " << i;
    }
    EXPECT_DOUBLE_EQ(sum, 1.0);
  }
  // an unknown parent
  restart();
  pedigree_file({{1, 0, 0, 1}, {2, 0, 0, 1}, {3, 0, 0, 1}, {4, 1, 2, 2}, {5, 0, 4, 2}});
  runoptions();
  options.batchrun = true;
  read_parfile();
  tweak_options();
  options.hinvonly = options.s2step = true;
  EXPECT_STOP(get_mfqq1(), "Metafounder proportions: animal           5 has an unknown parent");
}

// Unrelated genotyped animals below one metafounder: A22-inverse = I.
TEST_F(MfGamma, OneMetafounderGlsquAndEmalg) {
  const int n = 12, p = 9;
  std::vector<Rec> ped = {{1, 0, 0, 1}};
  for (int k = 0; k < n; ++k) ped.push_back({2 + k, 1, 1, 2});
  Counts c = random_counts(n, p, 11u);
  // Frequency 1 lies at the very edge of the range: kept without a limit, dropped with any limit
  // above zero.
  for (auto& row : c) row[0] = 2;  // SNP 1: every count 2
  for (int k = 0; k < n; ++k) c[size_t(k)][4] = k == 0 ? 1 : 0;  // SNP 5: frequency 1/24
  // With A22-inverse equal to the identity, the generalised least squares mean of a SNP is the
  // plain average of its counts.
  const auto means = [&](int t) {
    double s = 0;
    for (int k = 0; k < n; ++k) s += c[size_t(k)][size_t(t)];
    return s / n;
  };
  // Variance of the means over SNPs with divisor m - 1, so at least two SNPs are needed.
  const auto variance = [](const std::vector<double>& mu) {
    double s1 = 0, s2 = 0;
    for (const double x : mu) s1 += x, s2 += x * x;
    const double m = double(mu.size());
    return (s2 - s1 * s1 / m) / (m - 1);
  };
  struct Case {
    const char* line;
    double fmin;
  };
  // The second case asks for frequencies from 0.05 to 0.95. SNP 1 with frequency 1 and SNP 5 with
  // 1/24, about 0.042, then fall outside.
  for (const Case& cs : {Case{"  HINV MET -1 ONLY\n", 0.0}, Case{"  HINV MET -1 ONLY\n  HINV FMI 0.05\n", 0.05}}) {
    SCOPED_TRACE(cs.line);
    restart();
    files(ped, c, cs.line);
    EXPECT_EQ(run(), 0) << screen_text();
    std::vector<double> mu;
    std::vector<int> used;
    for (int t = 0; t < p; ++t) {
      const double m = means(t);
      // A frequency equal to a limit is kept, as in the first case, where the limits are 0 and 1.
      if (m / 2 < cs.fmin || m / 2 > 1 - cs.fmin) continue;
      used.push_back(t + 1);
      mu.push_back(m);
    }
    // The means are counts between 0 and 2, so twice their variance is Gamma.
    const double gamma = 2 * variance(mu);
    EXPECT_NEAR(pedigreelist.mf_gamma1, gamma, 1e-12);
    const auto rows = numbers_of("MFBaseFreqs.dat");
    EXPECT_EQ(read_file("MFBaseFreqs.dat").substr(0, 41), "# Estimated frequencies for markers glsqu");
    ASSERT_EQ(rows.size(), used.size());
    for (size_t k = 0; k < used.size(); ++k) {
      EXPECT_EQ(rows[k][0], used[k]);
      // The frequencies come from a text file with rounded values, hence a wider tolerance than
      // for the value in memory.
      EXPECT_NEAR(rows[k][1], mu[k] / 2, 1e-6);
    }
    if (cs.fmin == 0) {
      EXPECT_EQ(rows[0][1], 1.0);
    } else {
      EXPECT_EQ(rows[0][0], 2);  // SNPs 1 and 5 outside
    }
    // The first line holds Gamma, the second the number of SNPs, the number used and the limit,
    // followed by the name of the method, where reading of numbers ends.
    const auto g = numbers_of("MFGammaNew.dat", false);
    ASSERT_EQ(g.size(), 2u);
    EXPECT_NEAR(g[0][0], gamma, 1e-5 * gamma);
    EXPECT_EQ(g[1][0], p);
    EXPECT_EQ(g[1][1], double(used.size()));
    EXPECT_EQ(g[1][2], cs.fmin);
    EXPECT_NE(read_file("MFGammaNew.dat").find(" glsqu\n"), std::string::npos);
    EXPECT_TRUE(shown(" No. of markers used")) << screen_text();
  }
  // the EM of one metafounder, three iterates
  restart();
  files(ped, c, "  HINV MET -1 EMA ONLY ITS3\n");
  EXPECT_EQ(run(), 0) << screen_text();
  // The EM is written out here for comparison. It starts with all weights 1 and a variance of 0.5,
  // which corresponds to a Gamma of 1.
  std::vector<double> w(static_cast<size_t>(p), 1.0), mu(static_cast<size_t>(p));
  double sigma = 0.5;
  const double s = n;  // 1' A22^-1 1
  for (int it = 0; it < 3; ++it) {
    // The SNPs of one iterate share the variance of the iterate before; the new one is formed
    // after the loop from the sums over all SNPs.
    const double old = sigma;
    double dsum = 0, mean = 0;
    for (int t = 0; t < p; ++t) {
      // In the first iterate d = 1 / (12 + 2) = 1/14. SNP 1, with mean count 2, then gets mu = 2 *
      // 12 / 14, about 1.714, and a new weight of 1.714 * (1 - 0.857), about 0.245.
      const double d = 1 / (s / w[size_t(t)] + 1 / old);
      dsum += d;
      mu[size_t(t)] = std::min(2.0, std::max(0.0, means(t) * n / w[size_t(t)] * d));
      // The floor is needed because mu can be held at 0 or 2, where the weight would be zero and
      // the next iterate would divide by it.
      w[size_t(t)] = std::max(1e-6, mu[size_t(t)] * (1 - mu[size_t(t)] / 2));
      mean += mu[size_t(t)] / p;
    }
    double cs = 0;
    for (const double x : mu) cs += (x - mean) * (x - mean);
    // The variance is made up of the average error variance d and the spread of the solutions
    // about their own mean.
    sigma = (dsum + cs) / p;
  }
  EXPECT_NEAR(pedigreelist.mf_gamma1, 2 * sigma, 1e-12);
  // The EM pulls the solutions towards zero, so SNP 1 comes out below 1 although its counts are
  // all 2; least squares gave exactly 1.
  EXPECT_LT(numbers_of("MFBaseFreqs.dat")[0][1], 1.0);
  EXPECT_TRUE(shown("Metafounder Gamma by EM: no convergence within           3 iterates")) << screen_text();
  EXPECT_NE(log_text().find("no convergence"), std::string::npos);
}

TEST_F(MfGamma, ASingleGammaOutsideTheRangeStopsUnlessEstimateOnly) {
  std::vector<Rec> ped = {{1, 0, 0, 1}};
  for (int k = 0; k < 4; ++k) ped.push_back({2 + k, 1, 1, 2});
  const Counts c(4, std::vector<double>{0, 2});  // gamma = 2 * var(0, 2) = 4
  files(ped, c, "  HINV MET -1\n");
  // Without ONLY the run would go on to use the estimate, so a Gamma of 4 ends it with an error.
  // With ONLY, below, the same value is kept and reported and the run ends normally.
  EXPECT_EQ(run(), 1);
  EXPECT_TRUE(shown(" Invalid estimate of Gamma for the metafounder     =  4.00000\n")) << screen_text();
  restart();
  files(ped, c, "  HINV MET -1 ONLY\n");
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(pedigreelist.mf_gamma1, 4);
  EXPECT_TRUE(shown(" Invalid estimate estimate for MFgamma")) << screen_text();
  // one SNP within the limits
  restart();
  // The first SNP has frequency 0 and falls below the limit of 0.1. A single SNP leaves no divisor
  // for the variance, so the run stops even with ONLY.
  files(ped, Counts(4, std::vector<double>{0, 1}), "  HINV MET -1 ONLY\n  HINV FMI 0.1\n");
  EXPECT_EQ(run(), 1);
  EXPECT_TRUE(shown("only one SNP within the allele frequency limits")) << screen_text();
}

TEST_F(MfGamma, TwoMetafoundersFromSimulatedBasePopulations) {
  const Simulated s = simulate(50, 2, 30, 300, 5u);
  // The reference is the covariance of the frequencies that were drawn, not of those realised in
  // the genotypes, so the estimates can only come near it; hence the tolerance of 0.04.
  const Dense want = s.cov8();
  files(s.ped, s.counts, "  HINV MET -2 ONLY\n");
  ASSERT_EQ(run(), 0) << screen_text();
  // Copied out before the restart, as the EM result is compared with it later.
  Dense gls(2);
  for (int i = 1; i <= 2; ++i)
    for (int j = 1; j <= 2; ++j) gls(i, j) = pedigreelist.mfgamma(i, j);
  for (int i = 1; i <= 2; ++i)
    for (int j = 1; j <= 2; ++j) EXPECT_NEAR(gls(i, j), want(i, j), 0.04) << i << j;
  EXPECT_EQ(numbers_of("MFBaseFreqs.dat").size(), 300u);
  // The columns are the SNP number and one frequency for each of the two metafounders.
  EXPECT_EQ(numbers_of("MFBaseFreqs.dat")[0].size(), 3u);
  // "MFGammaNew.dat": the upper triangle by rows, then the settings
  std::ostringstream g;
  // Each value takes ten columns with six decimals, and the second row starts at its diagonal
  // element.
  g << fmt_f(gls(1, 1), 10, 6) << fmt_f(gls(1, 2), 10, 6) << "\n" << fmt_f(gls(2, 2), 10, 6) << "\n";
  EXPECT_EQ(read_file("MFGammaNew.dat").substr(0, g.str().size()), g.str());

  restart();
  files(s.ped, s.counts, "  HINV MET -2 ONLY EMA\n");
  ASSERT_EQ(run(), 0) << screen_text();
  for (int i = 1; i <= 2; ++i)
    for (int j = 1; j <= 2; ++j) EXPECT_NEAR(pedigreelist.mfgamma(i, j), gls(i, j), 0.04) << i << j;
  EXPECT_FALSE(shown("no convergence"));
  EXPECT_EQ(numbers_of("MFBaseFreqs.dat").size(), 300u);  // written once

  // the limit on the iterates reached: a warning, the lines of the last
  restart();
  files(s.ped, s.counts, "  HINV MET -2 ONLY EMA ITS2\n");
  ASSERT_EQ(run(), 0) << screen_text();
  EXPECT_TRUE(shown(" Metafounder Gamma by EM: no convergence within           2 iterates")) << screen_text();
  EXPECT_NE(log_text().find("no convergence within"), std::string::npos);
  EXPECT_EQ(numbers_of("MFBaseFreqs.dat").size(), 300u);
}

TEST_F(MfGamma, TheEndOfTheEmIsTwoChangesInARowBelowTheLimit) {
  struct Case {
    std::vector<double> changes;
    int ends_at;  // 0: not ended
  };
  // A change of 1e-6 does not count as below the limit, while 5e-7 does. In the third case the
  // second change breaks the row begun by the first, so the third starts a new one and the fourth
  // ends it.
  const std::vector<Case> cases = {{{1e-7, 1e-7}, 2},
                                   {{1e-6, 1e-7, 1e-7}, 3},
                                   {{1e-7, 1e-6, 1e-7, 5e-7}, 4},
                                   {{1e-7, 1e-6, 1e-7}, 0},
                                   {{1e-6, 1e-6, 1e-6}, 0}};
  for (const Case& c : cases) {
    // The flag carries the state from one call to the next, so every case begins with it unset.
    bool converged = false;
    int at = 0;
    for (size_t k = 0; k < c.changes.size() && at == 0; ++k)
      if (mfgamma_em_done(converged, c.changes[k])) at = static_cast<int>(k) + 1;
    EXPECT_EQ(at, c.ends_at) << c.changes.size();
  }
}

// Metafounder 3 has no genotyped descendants.
std::vector<Rec> three_mf(const Simulated& s) {
  // Metafounder 3 is put in after the first two, so each animal's ID rises by one, as does each
  // parent above 2; parents 1 and 2 keep theirs. The order of the genotyped animals is unchanged
  // and the counts still match.
  std::vector<Rec> ped = {s.ped[0], s.ped[1], {3, 0, 0, 1}};
  for (size_t k = 2; k < s.ped.size(); ++k) ped.push_back({s.ped[k].id + 1, s.ped[k].sire == 2 ? 2 : s.ped[k].sire + (s.ped[k].sire > 2),
                                                            s.ped[k].dam == 2 ? 2 : s.ped[k].dam + (s.ped[k].dam > 2), 2});
  const int32_t last = ped.back().id;
  // Metafounder 3 gets two descendants, both of type 1, so it is a parent in the pedigree but
  // contributes to no genotyped animal.
  ped.push_back({last + 1, 3, 3, 1});
  ped.push_back({last + 2, last + 1, 3, 1});
  return ped;
}

TEST_F(MfGamma, AMetafounderWithoutGenotypeInformation) {
  const Simulated s = simulate(20, 1, 5, 60, 9u);
  const std::vector<Rec> ped = three_mf(s);
  // an H-inverse asked for: the estimate, then the stop with its reason
  files(ped, s.counts, "  HINV MET -3\n");
  ASSERT_EQ(run(), 1) << screen_text();
  EXPECT_TRUE(shown(" Metafounders without genotype information (no genotyped descendants): Gamma is estimated"));
  EXPECT_TRUE(shown("and no H-inverse is written")) << screen_text();
  // The estimate has been written although the run returned an error.
  EXPECT_FALSE(read_file("MFGammaNew.dat").empty());
  // SETUNITY: estimate-only, the row and column of metafounder 3 zero
  restart();
  files(ped, s.counts, "  HINV MET -3 ONLY\n");
  ASSERT_EQ(run(), 0) << screen_text();
  EXPECT_TRUE(hhinverse.metaest_only);
  EXPECT_TRUE(shown(" Metafounders: Diag QA22Q set to 1.0 for           1 MF out of           3")) << screen_text();
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(pedigreelist.mfgamma(3, i), 0.0);
    EXPECT_EQ(pedigreelist.mfgamma(i, 3), 0.0);
  }
  // Kept for the CONDENSE run, which has to give the same values for the two metafounders with
  // information.
  const Dense g2{{pedigreelist.mfgamma(1, 1), pedigreelist.mfgamma(1, 2)},
                 {pedigreelist.mfgamma(2, 1), pedigreelist.mfgamma(2, 2)}};
  // CONDENSE: -9 kept, the kept elements listed in both orders
  restart();
  files(ped, s.counts, "  HINV MET -3 ONLY\n");
  ASSERT_EQ(run([] { metafounds.mfou_missinfo = "CONDENSE"; }), 0) << screen_text();
  EXPECT_TRUE(shown(" Metafounders: Diag QA22Q <=  1.00000E-08 for            1 MF: dropped from the estimate") ||
              shown("MF: dropped from the estimate"))
      << screen_text();
  // The value -9 on the diagonal marks the dropped metafounder, while its off-diagonal elements
  // are zero.
  EXPECT_EQ(pedigreelist.mfgamma(3, 3), -9);
  EXPECT_EQ(pedigreelist.mfgamma(1, 3), 0);
  for (int i = 1; i <= 2; ++i)
    for (int j = 1; j <= 2; ++j) EXPECT_NEAR(pedigreelist.mfgamma(i, j), g2(i, j), 1e-10);
  const auto rows = numbers_of("MFGamma_condensed.dat", false);
  // Two kept metafounders give 2 * 2 = 4 lines. The second and third are the elements (1,2) and
  // (2,1), which must show the same value.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[1], (std::vector<double>{1, 2, rows[1][2], 1, 2}));
  EXPECT_EQ(rows[2], (std::vector<double>{2, 1, rows[1][2], 2, 1}));
  EXPECT_NE(read_file("MFGammaNew.dat").find(" -9.000000"), std::string::npos);
  EXPECT_NE(read_file("MF_condense.dat").find("3"), std::string::npos);

  // no EM iterate: twice the start; in a continuation run the kept
  // elements of "MFGamma.dat", halved and doubled again
  restart();
  files(ped, s.counts, "  HINV MET -3 EMA ITS0 ONLY\n");
  ASSERT_EQ(run([] { metafounds.mfou_missinfo = "CONDENSE"; }), 0) << screen_text();
  // The default start is 0.5 on the diagonal and 0.25 off it, and Gamma is twice that.
  EXPECT_EQ(pedigreelist.mfgamma(1, 1), 1.0);
  EXPECT_EQ(pedigreelist.mfgamma(1, 2), 0.5);
  EXPECT_EQ(pedigreelist.mfgamma(3, 3), -9);
  // Frequencies come from an iterate, so without one the file has no rows after its header.
  EXPECT_EQ(numbers_of("MFBaseFreqs.dat").size(), 0u);
  restart();
  files(ped, s.counts, "  HINV MET -3 EMA ITS0 ONLY\n");
  // The upper triangle by rows for all three metafounders, six values. The elements of metafounder
  // 3, which are 0.7, 0.2 and 0.9, aren't used.
  write_file("MFGamma.dat", "0.8 0.3 0.7\n0.6 0.2\n0.9\n");
  ASSERT_EQ(run([] {
              metafounds.mfou_missinfo = "CONDENSE";
              options.continew = true;
            }),
            0)
      << screen_text();
  EXPECT_DOUBLE_EQ(pedigreelist.mfgamma(1, 1), 0.8);
  EXPECT_DOUBLE_EQ(pedigreelist.mfgamma(1, 2), 0.3);
  EXPECT_DOUBLE_EQ(pedigreelist.mfgamma(2, 2), 0.6);
  // a Gamma file that cannot be read: a warning, the default start
  restart();
  files(ped, s.counts, "  HINV MET -3 EMA ITS0 ONLY\n");
  // Only two of the six values are there, so the run warns and goes on from the default start,
  // which gives the 1.0 checked last.
  write_file("MFGamma.dat", "0.8 0.3\n");
  ASSERT_EQ(run([] {
              metafounds.mfou_missinfo = "CONDENSE";
              options.continew = true;
            }),
            0);
  EXPECT_TRUE(shown("the metafounder Gamma file \"MFGamma.dat\" is missing or cannot be read")) << screen_text();
  EXPECT_TRUE(shown(" ... the file ends after 2 of the 6 values")) << screen_text();
  EXPECT_EQ(pedigreelist.mfgamma(1, 1), 1.0);
}

// The run goes on with the estimate: A22 of the H-inverse run is that of
// the tabular A-Gamma of the estimate, with A22 or with its inverse, for
// several metafounders and for one (animal 2 then below metafounder 1).
TEST_F(MfGamma, TheRunGoesOnWithTheEstimate) {
  const Simulated s = simulate(12, 1, 4, 80, 3u);
  std::vector<Rec> one = s.ped;
  // Metafounder 2 becomes an ordinary animal without genotypes, and its offspring are moved to
  // metafounder 1. The IDs stay as they were, so the same counts serve both pedigrees.
  one[1] = {2, 1, 1, 1};
  for (size_t k = 2; k < one.size(); ++k) {
    if (one[k].sire == 2) one[k].sire = 1;
    if (one[k].dam == 2) one[k].dam = 1;
  }
  struct Case {
    int m;
    const char* how_a22;
  };
  for (const Case& c : {Case{2, "COLLEAU"}, Case{2, "INDIREC"}, Case{1, "COLLEAU"}, Case{1, "INDIREC"}}) {
    SCOPED_TRACE(std::to_string(c.m) + " " + c.how_a22);
    restart();
    const std::vector<Rec>& ped = c.m == 2 ? s.ped : one;
    files(ped, s.counts, "  HINV MET -" + std::to_string(c.m) + "\n  HINV OUT A22\n");
    ASSERT_EQ(run([&] { hhinverse.how_a22 = c.how_a22; }), 0) << screen_text();
    // The estimate is held in mf_gamma1 for one metafounder and in the matrix mfgamma for several.
    Dense gamma(c.m);
    if (c.m == 1) {
      gamma(1, 1) = pedigreelist.mf_gamma1;
    } else {
      ASSERT_TRUE(pedigreelist.mfgamma.allocated());
      for (int i = 1; i <= 2; ++i)
        for (int j = 1; j <= 2; ++j) gamma(i, j) = pedigreelist.mfgamma(i, j);
    }
    EXPECT_GT(gamma(1, 1), 0);
    // The estimate works on a temporary pedigree, so the given name must be back in place for the
    // rest of the run.
    EXPECT_EQ(rtrim(filenames.pedfile), "ped.dat");
    Pedigree p;
    for (const Rec& r : ped) p.push_back({r.sire, r.dam});
    // The IDs run from 1 without gaps in pedigree order, so the IDs read from the file index this
    // matrix directly.
    const Dense a = tabular_agamma(p, gamma, c.m);
    const int n22 = static_cast<int>(s.counts.size());
    // lines: running numbers, value, IDs
    std::istringstream in(read_file(rtrim(hhinverse.ff_a22)));
    std::string line;
    int count = 0;
    double e = 0;
    while (std::getline(in, line)) {
      std::istringstream l(line);
      int i = 0, j = 0, ia = 0, ib = 0;
      double v = 0;
      // Lines that don't hold all five values are passed over and not counted.
      if (!(l >> i >> j >> v >> ia >> ib)) continue;
      ++count;
      e = std::max(e, std::abs(v - a(ia, ib)));
    }
    // At least one triangle with its diagonal is required, 52 * 53 / 2 = 1378 lines for the 52
    // genotyped animals. Without this an empty file would pass, as e would stay zero.
    EXPECT_GE(count, n22 * (n22 + 1) / 2);
    EXPECT_LT(e, 1e-5);
  }
}

TEST_F(MfGamma, TheAGammaOnlyRun) {
  const std::vector<Rec> ped = {{1, 0, 0, 1}, {2, 0, 0, 1}, {3, 1, 2, 1}, {4, 1, 1, 1},
                                {5, 3, 4, 1}, {6, 2, 3, 1}, {7, 5, 6, 1}};
  const Dense gamma{{0.6, 0.2}, {0.2, 0.4}};
  Pedigree p;
  for (const Rec& r : ped) p.push_back({r.sire, r.dam});
  // The expected result is found the long way, by building the full matrix from the pedigree and
  // inverting it.
  const Dense want = spd_inverse(tabular_agamma(p, gamma, 2));
  // The run is made twice so that the summary can be checked for blocks left over from the first.
  for (int rep = 1; rep <= 2; ++rep) {
    restart();
    std::string pf;
    for (const Rec& x : ped) pf += ff(x.id, x.sire, x.dam) + "\n";
    write_file("ped.dat", pf);
    write_file("MFGamma.dat", "0.6 0.2\n0.4\n");
    write_file("tavrin.par", "PEDS ped.dat\nSPECIAL\n  HINV MET 2\n  HINV AGAMMA\nEND\n");
    ASSERT_EQ(run(), 0) << screen_text();
    EXPECT_TRUE(shown(" Output files in format for analysis with GIN option")) << screen_text();
    // read back as a later run reads a "GIN" effect
    std::filesystem::copy_file("X.gin", "animal.gin", std::filesystem::copy_options::overwrite_existing);
    double detl = 0;
    const Dense got = read_back(7, detl);
    double e = 0;
    for (int a = 1; a <= 7; ++a)
      for (int b = 1; b <= 7; ++b) e = std::max(e, std::abs(got(a, b) - want(a, b)));
    EXPECT_LT(e, 1e-10);
    const auto codes = numbers_of("X.codes", false);
    ASSERT_EQ(codes.size(), 7u);
    EXPECT_EQ(codes[6][1], 7);
  }
  // the block follows the pedigree lines of the run, which writes the
  // pedigree summary anew: one block per run
  const std::string sum = read_file("SumPedigree.out");
  const std::string block = "\n Module HINVERSE: Wrote out file A^{-Gamma} only\n";
  const size_t at = sum.find(block);
  ASSERT_NE(at, std::string::npos) << sum;
  // The search starts one place after the first block, so a second one anywhere behind it would be
  // found, even though two runs were made.
  EXPECT_EQ(sum.find(block, at + 1), std::string::npos);
  EXPECT_LT(sum.find("Pedigree file"), at);
  EXPECT_NE(sum.find(f2("No. of metafounders                 ", 2), at), std::string::npos);
  EXPECT_NE(sum.find(f3("Output file with A^{-Gamma} (triangle)", "X.gin")), std::string::npos) << sum;
  EXPECT_NE(sum.find(f3("Output file with codes & running numbers", "X.codes")), std::string::npos);
}


// The estimates of Gamma (by generalised least squares and by EM) from 330
// genotyped animals many times at 2, 4, 8 and 15 threads: the inverse of
// A22 and the products over the genotyped animals run with the library in
// one thread, and every run gives the bytes of one thread.
using MfGammaStress = MfGamma;

// The alias gives these runs a suite name of their own, so they can be selected or left out by a
// filter.
TEST_F(MfGammaStress, EveryRunGivesTheEstimateOfOneThread) {
  const Simulated s = simulate(50, 2, 30, 300, 5u);
  const int old = omp_get_max_threads();
  for (const char* how : {"", " EMA"}) {
    SCOPED_TRACE(how);
    // Does one whole estimate from a fresh state. The thread number is put back before returning,
    // so that it doesn't carry over into other tests.
    const auto estimate = [&](int threads) {
      restart();
      omp_set_num_threads(threads);
      files(s.ped, s.counts, std::string("  HINV MET -2 ONLY") + how + "\n");
      EXPECT_EQ(run(), 0) << screen_text();
      omp_set_num_threads(old);
      std::vector<double> g(pedigreelist.mfgamma.begin(), pedigreelist.mfgamma.end());
      // Gamma is compared in memory and the frequencies as file text, both for exact equality and
      // without a tolerance.
      return std::make_pair(g, read_file("MFBaseFreqs.dat"));
    };
    const auto one = estimate(1);
    // Makes sure there is a 2 x 2 estimate to compare with, as empty results would agree with each
    // other.
    ASSERT_EQ(one.first.size(), 4u);
    // Unlike runs are counted rather than reported one by one: four thread numbers, twice each,
    // make eight comparisons per method.
    int differ = 0;
    for (const int threads : {2, 4, 8, 15})
      for (int r = 0; r < 2; ++r) differ += estimate(threads) != one;
    EXPECT_EQ(differ, 0) << "runs unlike the one-thread estimate";
  }
}

}  // namespace
}  // namespace tvn::test
