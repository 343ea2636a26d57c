// Relationship matrix with metafounders: the inverse of A-Gamma against the
// tabular matrix, its general-inverse file fitted in a second run, Gamma
// from its file, and the refused combinations.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "relinv/gin_fixture.h"
#include "relinv/relinv_fixture.h"
#include "relinv/relinv.h"
#include "support/cases.h"

namespace tvn::test {
namespace {

using namespace gint;

using Parents = Animal;

// Inverses of A-Gamma from the routines under test are held against a matrix computed by recursion
// in tabular_agamma(). load() puts a pedigree whose first m animals are the metafounders into the
// shared records; build() then checks the combination, computes inbreeding and the inverse, and
// returns the latter as a dense matrix. Tests that build set Gamma between the two, as one value
// in mf_gamma1 or as the file "MFGamma.dat". Everything passes through global records, so load()
// has to come first.
class MfTest : public TvnTest {
 protected:
  void load(const std::vector<Parents>& ped, int m) {
    const int n = static_cast<int>(ped.size());
    setup_effects({"animal"}, {"NRM"}, n);
    pedigreelist.iranno.alloc(1);
    pedigreelist.iranno(1) = 1;
    pedigreelist.nannew.alloc(1);
    pedigreelist.nannew(1) = n;
    pedigreelist.idwec.alloc(n, 1);
    pedigreelist.jdwec.alloc(n, 1);
    pedigreelist.kdwec.alloc(n, 1);
    for (int i = 1; i <= n; ++i) {
      // Codes differ from the running numbers, so that a mix-up shows: animal 1 has code 103 and
      // animal 6 code 118, as the first test expects.
      pedigreelist.idwec(i, 1) = 100 + 3 * i;
      pedigreelist.jdwec(i, 1) = ped[i - 1].sire;
      pedigreelist.kdwec(i, 1) = ped[i - 1].dam;
    }
    pedigreelist.nmfou = m;
    options.metafounder = options.meuwissen = true;
    nnrminverse.inbreed.alloc(n, 1);
    nnrminverse.inbrset.alloc(1);
  }
  // Inbreeding and the inverse in the store; the run ends after the files.
  Dense build(int n) {
    check_mf_combination(1);
    bool done = false;
    inbreed_legarra(1, n, done);
    EXPECT_TRUE(done);
    int32_t cap = 0;
    // The count is left in nnrminverse.nnrm, which sizes the list on the next line.
    nnrm_count("NRM", n, 1, cap);
    alloc_lnklst(linked_list, n, nnrminverse.nnrm, true);
    // legarra_nrm() is expected to end by throwing even when all went well; with -1 to start from,
    // a plain return fails the check for 0.
    int status = -1;
    try {
      legarra_nrm(1, 1, n);
    } catch (const tavrin_exit& e) {
      status = e.status;
    }
    EXPECT_EQ(status, 0);  // normal end outside H-inverse runs
    Dense m(n);
    const linked_list_t& l = linked_list;
    // Each row is a chain from ifirst(i) through inext, ended by a value of 0 or less; an element
    // found is set on both sides of the diagonal.
    for (int i = 1; i <= n; ++i)
      for (int64_t e = l.ifirst(i); e > 0; e = l.inext(e))
        m(i, l.ivcol(e)) = m(l.ivcol(e), i) = l.zhz(e);
    return m;
  }
};

TEST_F(MfTest, OneMetafounderInverseFileAndSecondRun) {
  const std::vector<Parents> ped = {{0, 0}, {1, 1}, {1, 1}, {2, 3}, {4, 3}, {2, 5}};
  const double gamma = 0.4;
  load(ped, 1);
  pedigreelist.mf_gamma1 = gamma;
  const int n = 6;
  const Dense ainv = build(n);
  Dense g(1);
  g(1, 1) = gamma;
  const Dense a = tabular_agamma(ped, g, 1);
  EXPECT_TRUE(is_inverse(a, ainv));
  // Inbreeding is the diagonal less 1, hence negative for the metafounder: 0.4 - 1 = -0.6. Animals
  // 2 and 3 get 1 + 0.4/2 - 1 = 0.2.
  for (int i = 1; i <= n; ++i) EXPECT_NEAR(nnrminverse.inbreed(i, 1), a(i, i) - 1, 1e-14) << i;
  EXPECT_DOUBLE_EQ(hhinverse.meta_scale, 1 - gamma / 2);
  // The log determinant is that of A-Gamma itself, not of the inverse.
  EXPECT_NEAR(nnrminverse.detl, logdet(a), 1e-12);

  const std::string gin = read_file("animal.gin");
  const std::string head = gin.substr(0, gin.find('\n'));
  EXPECT_NE(head.find("  METAF           1"), std::string::npos) << head;
  EXPECT_NE(head.find(" F "), std::string::npos) << head;
  const std::string codes = read_file("animal.codes");
  EXPECT_EQ(codes.substr(0, codes.find('\n')), ff(1, 103, 1));
  EXPECT_NE(screen_text().find("File \"animal.gin\"    with A^{-gamma} written out"),
            std::string::npos);

  // a second run fits the written inverse as a general inverse
  const double det1 = nnrminverse.detl;
  restart();
  setup_effects({"animal"}, {"GIN"}, n);
  options.gin_incore = true;
  unit_open(9, filenames.sumpedfile, false);
  gen_ginverses();
  unit_close(9);
  EXPECT_EQ(incore_gin(1, n), ainv);
  // load() is not called for the second run; the option, the number of metafounders and gamma are
  // checked as they stand after the file has been read.
  EXPECT_TRUE(options.metafounder);
  EXPECT_EQ(pedigreelist.nnmf(1), 1);
  EXPECT_EQ(pedigreelist.mf_gamma1, gamma);
  EXPECT_NEAR(geninverse.detginv(1), det1, 1e-12);
  EXPECT_EQ(levels.rn_codes(6, 1), 118);
}

TEST_F(MfTest, TwoMetafoundersWithGammaFromItsFile) {
  // 8 = selfing of 6 x 6 is allowed with metafounders
  const std::vector<Parents> ped = {{0, 0}, {0, 0}, {1, 2}, {1, 1}, {2, 2}, {3, 4}, {5, 6}, {6, 6}};
  load(ped, 2);
  pedigreelist.mf_gamma1 = 0;
  {
    std::ofstream o("MFGamma.dat");
    // line breaks free, then the settings line that "MFGammaNew.dat" ends with
    o << "0.6\n 0.2\n\n0.8\n        1000         900   5.0000000000000003E-002 glsqu\n";
  }
  const int n = 8;
  const Dense ainv = build(n);
  Dense g(2);
  g(1, 1) = 0.6;
  g(1, 2) = g(2, 1) = 0.2;
  g(2, 2) = 0.8;
  const Dense a = tabular_agamma(ped, g, 2);
  EXPECT_TRUE(is_inverse(a, ainv));
  // Half the mean diagonal is (0.6 + 0.8)/4 = 0.35 and the mean of all four elements 1.8/4 = 0.45,
  // which gives 0.9. For one metafounder the same rule reduces to 1 - gamma/2.
  EXPECT_NEAR(hhinverse.meta_scale, 1 + 1.4 / 4 - 1.8 / 4, 1e-15);
  EXPECT_NE(screen_text().find("Matrix GAMMA for metafounders has been read from \"MFGamma.dat\""),
            std::string::npos);
  EXPECT_NE(screen_text().find("    1  0.6000  0.2000"), std::string::npos) << screen_text();
}

TEST_F(MfTest, PedigreeOfTooFewMetafounders) {
  // Animals 1 and 2 take the two metafounder places, but animal 4 has an unknown dam. Gamma is
  // complete in its file, so the stop has to come from the pedigree.
  const std::vector<Parents> ped = {{0, 0}, {0, 0}, {1, 2}, {3, 0}};
  load(ped, 2);
  {
    std::ofstream o("MFGamma.dat");
    o << "0.6 0.2 0.8\n";
  }
  bool done = false;
  EXPECT_STOP(inbreed_legarra(1, 4, done), "No. found in pedigree file");
}

// The file's matrix: too short, not read whole, an invalid value, not positive definite.
TEST_F(MfTest, FaultsOfGamma) {
  load({{0, 0}, {0, 0}, {1, 2}}, 2);
  bool done = false;
  {
    std::ofstream o("MFGamma.dat");
    o << "0.6 0.2\n";
  }
  EXPECT_STOP(inbreed_legarra(1, 3, done),
              "Read error: metafounder matrix GAMMA - file \"MFGamma.dat\"\n"
              " ... the file ends after 2 of the 3 values\n");
  // read whole: a value that is not a number, values beyond the triangle
  // (the file of three metafounders), anything after the triangle but the
  // settings line of an estimate
  const struct {
    const char* text;
    const char* fault;
  } faults[] = {
      {"0.6 0.2\nx 0.8\n", " ... line 2: \"x\" where value 3 of 3 is expected, a number\n"},
      {"0.6 0.2 0.1\n0.8 0.3\n0.7\n", " ... line 2: \"0.8\" after the 3 values of the upper triangle"},
      {"0.6 0.2\n0.8 9\n", " ... line 2: \"9\" after the 3 values of the upper triangle"},
      {"0.6 0.2\n0.8\n 1000 900 0.05 glsqu extra\n", " ... line 3: \"1000\" after the 3 values"},
  };
  for (const auto& f : faults) {
    {
      std::ofstream o("MFGamma.dat");
      o << f.text;
    }
    // Without this the text looked for below could be left from the case before.
    clear_screen();
    EXPECT_STOP(inbreed_legarra(1, 3, done), f.fault);
    EXPECT_NE(screen_text().find(" ... the file holds the upper triangle of Gamma for the 2 metafounders, row by row:"
                                 " 3 values\n"),
              std::string::npos)
        << screen_text();
  }
  {
    std::ofstream o("MFGamma.dat");
    o << "2.5 0.2 0.8\n";
  }
  EXPECT_STOP(inbreed_legarra(1, 3, done), "Invalid estimate estimate for MFgamma");
  pedigreelist.mfgamma.clear();  // else taken as an estimate of this run
  {
    std::ofstream o("MFGamma.dat");
    // The values are valid one by one, but the determinant is 0.5 * 0.5 - 0.9 * 0.9 = -0.56, so
    // the Cholesky factorisation fails.
    o << "0.5 0.9 0.5\n";
  }
  EXPECT_STOP(inbreed_legarra(1, 3, done), "\"LGamma\": Routine DPOTRF returned error code");
}

struct CombinationCase {
  const char* code;
  bool quaas, given;
  // Serves twice: as the text looked for on the screen and as the name of the case, since the code
  // "NRM" occurs in two of them.
  const char* why;
};

const CombinationCase kCombinationCases[] = {{"SEX", false, false, "sex-linked"},
                                             {"HIN", false, false, "HIN"},
                                             {"NRM", true, false, "Quaas"},
                                             {"NRM", false, true, "inbreeding coefficients given"}};

using Combination = CaseTest<MfTest, CombinationCase>;

TEST_P(Combination, WithoutMendelianSamplingVariancesIsRefused) {
  const CombinationCase& c = GetParam();
  load({{0, 0}, {1, 1}}, 1);
  model.kovrnd(1) = c.code;
  options.quaasnrm = c.quaas;
  pedigreelist.inbrpredef = c.given;
  EXPECT_STOP(check_mf_combination(1), "Metafounders cannot be fitted with");
  EXPECT_NE(screen_text().find(c.why), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Mf, Combination, ::testing::ValuesIn(kCombinationCases),
                         named_by([](const CombinationCase& c) { return std::string(c.why); }));

TEST_F(MfTest, SummaryLinesEndTheRun) {
  load({{0, 0}, {1, 1}}, 1);
  pedigreelist.mf_gamma1 = 0.25;
  unit_open(9, "SumPedigree.out", false);
  int status = -1;
  try {
    metafounder_summary();
  } catch (const tavrin_exit& e) {
    status = e.status;
  }
  EXPECT_EQ(status, 0);
  // The file is read while unit 9 has not been closed here, so the lines must have reached it by
  // the time the run ends.
  const std::string s = read_file("SumPedigree.out");
  EXPECT_NE(s.find(" No. of metafounders fitted                        =            1"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find(" Self-relationship used                            = 0.250000    "),
            std::string::npos)
      << s;
}

}  // namespace
}  // namespace tvn::test
