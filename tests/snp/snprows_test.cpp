// The rows of the SNP equations from the kernel of the subjects' terms are
// those of a pass over the data with the counts: quadratic and several SNP
// covariables with design weights, two traits with correlated residuals,
// sparse and dense storage.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/datavecs.h"
#include "common/estimates.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/randomvars.h"
#include "common/residualvars.h"
#include "common/runoptions.h"
#include "common/snp_analyses.h"
#include "common/sparse.h"
#include "covariance/covinv.h"
#include "mme/mme.h"
#include "snp/counts.h"
#include "snp/snprows.h"
#include "support/cases.h"
#include "support/storage_setup.h"
#include "support/tvn_test.h"

namespace tvn {
namespace {

// Sets up one small model per case and builds its SNP equations twice from the same allele counts,
// first with an empty kernel and then with one made beforehand. Both builds write to the same
// matrix and right-hand side, so the results of the first are kept aside before the second runs.
// The inverses of the covariance matrices come before the kernel, and the kernel is made once and
// reused for both SNPs.
struct rows_case {
  const char* label;
  std::string par, data, counts;
  bool dense;
};

// Animals 4 to 12 have records, nine subjects in all, which matches the nine digits in each line
// of counts.
const char* const ped = "1 0 0\n2 0 0\n3 0 0\n4 1 3\n5 1 3\n6 2 3\n7 1 0\n8 2 0\n9 1 3\n10 2 3\n11 1 0\n12 2 0\n";

// The columns follow the order of the DATA block in weighted_par. For animal 4 they are y 4.2,
// animal 4, sex 1, age 21, snp 2, snq 1 and wt 0.9.
std::string weighted_data() {
  std::string s;
  for (int a = 4; a <= 12; ++a)
    s += std::to_string(3 + 0.3 * a) + " " + std::to_string(a) + " " + std::to_string(1 + a % 2) + " " +
         std::to_string(20 + (a * 7) % 9) + " " + std::to_string(1 + a % 3) + " " + std::to_string(1 + a % 2) + " " +
         std::to_string(0.5 + 0.1 * a) + "\n";
  return s;
}

// Animal 7 has no record for trait 1 and animal 10 none for trait 2, so subjects with one trait
// are covered beside those with both. Animal 4 gives "1 122.5 4 1 2" and "2 76.25 4 1 2".
std::string two_trait_data() {
  std::string s;
  for (int a = 4; a <= 12; ++a) {
    if (a != 7) s += "1 " + std::to_string(110 + 3 * a) + ".5 " + std::to_string(a) + " " + std::to_string(1 + a % 2) + " " +
                     std::to_string(1 + a % 3) + "\n";
    if (a != 10) s += "2 " + std::to_string(80 - a) + ".25 " + std::to_string(a) + " " + std::to_string(1 + a % 2) + " " +
                      std::to_string(1 + a % 3) + "\n";
  }
  return s;
}

const std::string weighted_par =
    "ANALYSIS UNI\nPEDS ped.dat\nDATA data.dat\n  y\n  animal\n  sex 2\n  age\n  snp\n  snq\n  wt\nEND\n"
    "MODEL\n  FIX sex\n  COV snp(2)\n  COV snq(1)\n  COV age(1)\n  RAN animal NRM\n  TR y\nEND\n"
    "VAR residual 1\n  40.0\nVAR animal 1\n  20.0\nSPECIAL\n  WEIGHTS wt designed\n  SNPEFF snp(2)\n  SNPEFF snq(1)\nEND\n";
const std::string two_trait_par =
    "ANALYSIS MUV 2\nPEDS ped.dat\nDATA data.dat\n"
    "  TR1 trait\n  TR1 wt\n  TR1 animal\n  TR1 herd 5\n  TR1 snp\n"
    "  TR2 trait\n  TR2 ht\n  TR2 animal\n  TR2 herd 5\n  TR2 snp\nEND\n"
    "MODEL\n  FIX herd\n  COV snp(1)\n  RAN animal NRM\n  TR wt 1 -9\n  TR ht 2 -9\nEND\n"
    "VAR residual 2\n  40.0  5.0\n  30.0\nVAR animal 2\n  20.0 4.0\n  15.0\nSPECIAL\n  SNPEFF snp(1)\nEND\n";

class SnpRows : public test::CaseTest<test::TvnTest, rows_case> {};

TEST_P(SnpRows, KernelTermsGiveTheRowsOfAPassOverTheData) {
  const rows_case& c = GetParam();
  test::write_file("tavrin.par", c.par);
  test::write_file("data.dat", c.data);
  test::write_file("ped.dat", ped);
  test::write_file("SNPCounts.dat", c.counts);
  command_args = {"--snap"};
  if (c.dense) command_args.push_back("--dense");
  runoptions();
  test::set_up_to_storage();
  command_args.clear();
  bool invalid = false;
  int32_t k = 0;
  rinverse(estimates.parvec.data(), estimates.nparm, 0, invalid);
  g_inverse(estimates.parvec.data(), estimates.nparm, 0, k, invalid);
  ASSERT_FALSE(invalid);
  auto& s = snp_analyses;
  const snp_layout_t lay = snp_layout(s);
  const int32_t n1 = s.nsrow1, n2 = s.nsrow2;
  // Columns are held for the SNP equations only, but with rows from 1, so each column has its
  // coefficients with the other equations above the SNP block.
  s.xdense.alloc_b(Bounds{1, n2}, Bounds{n1 + 1, n2});
  alloc_qhq(numbers.maxnrgg);
  snp_kernel_t kern;
  snp_kernel(kern, s, lay, sparse, randomvars, residualvars, ddvecs, int64_t{1} << 30);
  // Without a held kernel the second build would not test the kernel's terms.
  ASSERT_TRUE(kern.held);
  const snp_kernel_t none;
  check_snpcounts(s);
  allelcounts_t counts;
  setup_allelcounts(counts, s, numbers.nsubject);
  for (int snp = 0; snp < 2; ++snp) {
    int32_t nread = 0;
    get_allelcounts(counts, s, s.nqtl, nread);
    ASSERT_EQ(nread, s.nqtl);
    build_mmm_part(s, lay, none, sparse, randomvars, residualvars, ddvecs);
    const Mat<double> pass = s.xdense;
    std::vector<double> rhs;
    for (int32_t g = n1 + 1; g <= n2; ++g) rhs.push_back(sparse.xrhs(g));
    build_mmm_part(s, lay, kern, sparse, randomvars, residualvars, ddvecs);
    double scale = 0;
    for (double v : pass) scale = std::max(scale, std::fabs(v));
    ASSERT_GT(scale, 0.0);
    // Counts nonzero coefficients outside the SNP block, so that agreement between rows of zeros
    // alone cannot pass.
    int64_t nonzero = 0;
    for (int32_t g = n1 + 1; g <= n2; ++g) {
      // Only the lower triangle of the SNP block is compared, from the diagonal down.
      for (int32_t r = g; r <= n2; ++r) EXPECT_NEAR(s.xdense(r, g), pass(r, g), 1e-13 * scale) << "SNP block " << r << "," << g;
      for (int32_t r = 1; r <= n1; ++r) {
        EXPECT_NEAR(s.xdense(r, g), pass(r, g), 1e-13 * scale) << "row " << r << " of equation " << g;
        nonzero += pass(r, g) != 0.0;
      }
      // The kept right-hand sides start at index 0 for equation n1 + 1. The tiny addend keeps the
      // tolerance above zero if the first of them is zero.
      EXPECT_NEAR(sparse.xrhs(g), rhs[static_cast<size_t>(g - n1 - 1)], 1e-13 * std::fabs(rhs[0]) + 1e-300) << g;
    }
    EXPECT_GT(nonzero, 0);
  }
}

// Each of the two SNPs takes one line of counts per SNP covariable: four lines for the model with
// snp and snq, two for the others.
const rows_case rows_cases[] = {
    {"weighted quadratic and two covariables", weighted_par, weighted_data(), "012012201\n110220011\n201102210\n000111222\n", false},
    {"two traits", two_trait_par, two_trait_data(), "012012201\n201102210\n", false},
    {"two traits dense", two_trait_par, two_trait_data(), "012012201\n201102210\n", true},
};
INSTANTIATE_TEST_SUITE_P(Models, SnpRows, ::testing::ValuesIn(rows_cases),
                         test::named_by([](const rows_case& c) { return c.label; }));

}  // namespace
}  // namespace tvn
