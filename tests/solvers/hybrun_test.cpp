// Runs of the hybrid marker model in process (its run option is behind the
// developer switch, so the test sets the fields the option sets): an
// impute-only run, a later run reusing its files, a run that ignores the
// genotypes, and the stops on options and files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/deflated.h"
#include "common/fformat.h"
#include "common/freefmt.h"
#include "common/filenames.h"
#include "common/logical.h"
#include "common/pedigreelist.h"
#include "common/pevgibbs.h"
#include "common/px_lnklst.h"
#include "common/recfile.h"
#include "common/solutions.h"
#include "common/mems.h"
#include "common/options.h"
#include "common/runoptions.h"
#include "common/singlestep.h"
#include "common/solveits.h"
#include "solvers/solvers.h"
#include "support/dense.h"
#include "support/frontend.h"
#include "support/solvit_models.h"
#include "support/tvn_test.h"

namespace tvn::test {
namespace {

// Ten animals, five of them genotyped (type 2), records on seven, six
// markers.
model_files hybrid_files(const std::string& special) {
  const std::string ped =
      "101 0 0 1\n102 0 0 2\n103 0 0 1\n104 101 102 2\n105 101 102 1\n"
      "106 103 104 2\n107 105 104 2\n108 106 107 1\n109 108 102 2\n110 106 0 1\n";
  const std::string data = "4.5 104 1\n2.9 105 2\n3.9 106 2\n3.5 107 1\n5.0 108 1\n4.1 109 2\n3.3 110 1\n";
  const std::string mrk =
      "102 0 1 2 1 0 2\n104 1 1 1 2 0 1\n106 2 0 1 1 1 0\n107 1 2 0 1 2 1\n109 0 1 2 2 1 1\n";
  const std::string par = "ANALYSIS UNI\nPEDS ped.dat\nMRK markers.dat\nDATA data.dat\n  wwg\n  animal\n  sex 2\nEND\n"
                          "MODEL\n  FIX sex\n  RAN animal NRM\n  TR wwg\nEND\nVAR residual 1\n  40.0\nVAR animal 1\n"
                          "  20.0\nSPECIAL\n" +
                          special + "END\n";
  return {{"tavrin.par", par}, {"ped.dat", ped}, {"data.dat", data}, {"markers.dat", mrk}};
}

class HybridRun : public TvnTest {
 protected:
  // The set-up of a hybrid run up to the relationship inverses; extra: run
  // options beside the single-step one.
  void start(const std::string& special, std::vector<std::string> extra = {}) {
    restart();
    start_files(hybrid_files(special), std::move(extra));
  }
  // The same on the model files given.
  void start_files(const model_files& files, std::vector<std::string> extra = {}) {
    for (const auto& [name, text] : files) write_file(dir() / name, text);
    command_args = {"--s1step", "--threads2"};
    command_args.insert(command_args.end(), extra.begin(), extra.end());
    start_clocks();
    runoptions();
    command_args.clear();
    options.batchrun = true;
    // what the hybrid run option sets behind the developer switch
    options.s1step = false;
    options.s5step = true;
    singlestep.how_precond = "diagonals";
    solveits.c_conver = 1e-8;
    solveits.d_conver = 1e-10;
    set_up_to_inverses();
  }
  // bits4shm to its end: the status.
  int run() {
    try {
      bits4shm();
    } catch (const tavrin_exit& e) {
      return e.status;
    }
    ADD_FAILURE() << "the run did not end";
    return -1;
  }
};

const char* markers = "  S1STEP MARKER animal 6\n";

// The breeding values of the single-step model of the fixture solved
// directly, by level of the animal effect: ssGBLUP with G = M2 M2' from the
// run's centred and scaled M2 in the covariance form (G may be singular):
// H = A + P (G - A22) P' with P = [A12 A22^-1; I], V = s_a Z H Z' + s_e I,
// b by generalised least squares, u = s_a H Z' V^-1 (y - X b). Without
// genotyped animals H = A: pedigree BLUP.
std::vector<double> direct_ssgblup(const std::string& data, double sa, double se, double sp = 0.0,
                                   std::vector<double>* poly = nullptr) {
  const int32_t k = singlestep.krndmark, p = pedigreelist.iranno(k), n = pedigreelist.nannew(p);
  Dense A(n);
  std::map<int32_t, int32_t> level;
  for (int32_t l = 1; l <= n; ++l) {
    level[pedigreelist.idwec(l, p)] = l;
    const int32_t s = pedigreelist.jdwec(l, p), d = pedigreelist.kdwec(l, p);
    EXPECT_TRUE(s < l && d < l) << "parents after their offspring";
    for (int32_t j = 1; j < l; ++j) A(l, j) = A(j, l) = 0.5 * ((s > 0 ? A(s, j) : 0.0) + (d > 0 ? A(d, j) : 0.0));
    A(l, l) = 1.0 + (s > 0 && d > 0 ? 0.5 * A(s, d) : 0.0);
  }
  std::vector<int32_t> geno;  // levels of the genotyped animals by their running number
  for (int32_t l = 1; l <= n; ++l)
    if (singlestep.itvec(l) != 1) {
      if (static_cast<int32_t>(geno.size()) < singlestep.ieqkk(l)) geno.resize(static_cast<size_t>(singlestep.ieqkk(l)));
      geno[static_cast<size_t>(singlestep.ieqkk(l) - 1)] = l;
    }
  Dense H = A;
  const int n2 = static_cast<int>(geno.size());
  if (n2 > 0) {
    const int m = mems.nsnp;
    Dense A22(n2), D(n2), G(n2), P(n, n2);
    for (int i = 1; i <= n2; ++i)
      for (int j = 1; j <= n2; ++j) {
        A22(i, j) = A(geno[i - 1], geno[j - 1]);
        for (int s = 1; s <= m; ++s) G(i, j) += mems.xmm2(i, s) * mems.xmm2(j, s);
      }
    D = G - A22;
    const Dense A22i = spd_inverse(A22);
    for (int l = 1; l <= n; ++l)
      for (int j = 1; j <= n2; ++j)
        for (int i = 1; i <= n2; ++i) P(l, j) += A(l, geno[i - 1]) * A22i(i, j);
    H = A + P * D * transpose(P);
  }
  std::vector<std::array<double, 3>> rec;  // y, level, sex (a fourth column repeats the animal)
  std::istringstream in(data);
  for (std::string line; std::getline(in, line);) {
    std::istringstream w(line);
    double y = 0, id = 0, sex = 0;
    if (w >> y >> id >> sex) rec.push_back({y, static_cast<double>(level.at(static_cast<int>(id))), sex});
  }
  const int r = static_cast<int>(rec.size());
  Dense Z(r, n), X(r, 2), y(r, 1);
  for (int i = 1; i <= r; ++i) {
    y(i, 1) = rec[i - 1][0];
    Z(i, static_cast<int>(rec[i - 1][1])) = 1.0;
    X(i, static_cast<int>(rec[i - 1][2])) = 1.0;
  }
  Dense V = Z * H * transpose(Z), VA = Z * A * transpose(Z);
  for (int i = 1; i <= r; ++i)
    for (int j = 1; j <= r; ++j) V(i, j) = sa * V(i, j) + sp * VA(i, j) + (i == j ? se : 0.0);
  const Dense Vi = spd_inverse(V);
  const Dense b = spd_inverse(transpose(X) * Vi * X) * (transpose(X) * Vi * y);
  const Dense e = transpose(Z) * Vi * (y - X * b);
  const Dense u = H * e, up = A * e;
  std::vector<double> out(static_cast<size_t>(n));
  for (int l = 1; l <= n; ++l) out[static_cast<size_t>(l - 1)] = sa * u(l, 1);
  if (poly) {
    poly->assign(static_cast<size_t>(n), 0.0);
    for (int l = 1; l <= n; ++l) (*poly)[static_cast<size_t>(l - 1)] = sp * up(l, 1);
  }
  return out;
}

// The breeding values of the run by level: the non-genotyped animals' own
// solutions, M2 a for the genotyped ones.
std::vector<double> run_breeding_values() {
  const int32_t k = singlestep.krndmark, p = pedigreelist.iranno(k), n = pedigreelist.nannew(p);
  std::vector<double> bv(static_cast<size_t>(n));
  const auto& x = solutions.solsave;
  for (int32_t l = 1; l <= n; ++l) {
    const int32_t e = singlestep.ieqkk(l);
    if (singlestep.itvec(l) == 1) {
      bv[static_cast<size_t>(l - 1)] = x(mems.kkmrk0 + e);
      continue;
    }
    for (int32_t s = 1; s <= mems.nsnp; ++s) bv[static_cast<size_t>(l - 1)] += mems.xmm2(e, s) * x(mems.kkmark + s);
  }
  return bv;
}

std::string data_text() {
  for (const auto& [name, text] : hybrid_files(""))
    if (name == "data.dat") return text;
  return "";
}

TEST_F(HybridRun, BreedingValuesEqualThoseOfSingleStepBlupSolvedDirectly) {
  // the marker block with A^11 in a separate step and added in, and with
  // the genotypes ignored (pedigree BLUP)
  struct Case {
    const char* extra;
    const char* a11;
  };
  for (const Case c : {Case{"", "separ"}, Case{"", "addin"}, Case{"  S1STEP NOGENOS\n", "separ"},
                       Case{"  S1STEP NOGENOS\n", "addin"}}) {
    SCOPED_TRACE(std::string(c.extra) + c.a11);
    start(std::string(markers) + c.extra);
    solveits.c_conver = 1e-12;
    solveits.d_conver = 1e-20;
    mems.how_mmea11 = c.a11;
    ASSERT_EQ(run(), 0) << screen_text();
    const std::vector<double> want = direct_ssgblup(data_text(), 20.0, 40.0), got = run_breeding_values();
    ASSERT_EQ(got.size(), 10u);
    double top = 0;
    for (double v : want) top = std::max(top, std::fabs(v));
    ASSERT_GT(top, 0.1);
    for (size_t l = 0; l < want.size(); ++l) EXPECT_NEAR(got[l], want[l], 1e-7 * top) << "level " << l + 1;
  }
}

TEST_F(HybridRun, WithAPolygenicEffectForAllAnimalsBothEqualSingleStepBlupSolvedDirectly) {
  for (const char* how : {"", " ADDIN"}) {
    SCOPED_TRACE(how);
    restart();
    model_files f = hybrid_files(std::string(markers) + "  S1STEP POLYG poly" + how + "\n");
    std::string& data = f["data.dat"];
    std::istringstream in(data);
    std::string four;
    for (std::string y, id, sex; in >> y >> id >> sex;) four += y + " " + id + " " + sex + " " + id + "\n";
    data = four;
    std::string& par = f["tavrin.par"];
    par.replace(par.find("  sex 2\n"), 8, "  sex 2\n  poly\n");
    par.replace(par.find("  RAN animal NRM\n"), 17, "  RAN poly NRM\n  RAN animal NRM\n");
    par.replace(par.find("VAR animal 1\n"), 13, "VAR poly 1\n  10.0\nVAR animal 1\n");
    start_files(f);
    solveits.c_conver = 1e-12;
    solveits.d_conver = 1e-20;
    ASSERT_EQ(run(), 0) << screen_text();
    ASSERT_GE(singlestep.krndpoly, 1);
    std::vector<double> pwant;
    const std::vector<double> want = direct_ssgblup(four, 20.0, 40.0, 10.0, &pwant), got = run_breeding_values();
    for (size_t l = 0; l < want.size(); ++l) EXPECT_NEAR(got[l], want[l], 1e-7) << "level " << l + 1;
    for (size_t l = 0; l < pwant.size(); ++l)
      EXPECT_NEAR(solutions.solsave(mems.kkpoly0 + static_cast<int32_t>(l) + 1), pwant[l], 1e-7) << "level " << l + 1;
    EXPECT_NE(log_text().find("Model for add. polygenic effect"), std::string::npos);
  }
}

TEST_F(HybridRun, ANegativeNullLinkGivesTheSameSolutions) {
  start(markers);
  ASSERT_EQ(run(), 0) << screen_text();
  const Vec<double> first = solutions.solsave;
  start(markers);
  px_lnklst.ij8zer = -7;
  ASSERT_EQ(run(), 0) << screen_text();
  EXPECT_NE(screen_text().find("s5step: offset =          -7          -6"), std::string::npos) << screen_text();
  ASSERT_EQ(solutions.solsave.size(), first.size());
  for (int32_t i = 1; i <= mems.neqmark; ++i) EXPECT_EQ(solutions.solsave(i), first(i)) << i;
}

TEST_F(HybridRun, SummaryAllSolutionsAndTheLimitOfIterates) {
  // the summary rows by condition and "AllSolns.bin" round-tripping
  start(markers);
  options.force_solerrs = true;
  ASSERT_EQ(run(), 0) << screen_text();
  const std::string log = log_text();
  for (const char* row : {"Method for Sig-inv x A^11 for non-genos", "No. of elements in M1 A11 M1",
                          "No. of PCG iterates carried out", "No. of elements in sparse block 13"})
    EXPECT_NE(log.find(row), std::string::npos) << row;
  for (const char* row : {"Model for add. polygenic effect", "Method for Sig-inv x A^{-1} for polygenic",
                          "q91-transpose", "NOT converged"})
    EXPECT_EQ(log.find(row), std::string::npos) << row;
  {
    RecReader r("AllSolns.bin");
    ASSERT_TRUE(r.next());
    ASSERT_EQ(r.left(), sizeof(double) * static_cast<size_t>(mems.neqmark));
    for (int32_t i = 1; i <= mems.neqmark; ++i) EXPECT_EQ(r.get<double>(), solutions.solsave(i));
    EXPECT_FALSE(r.next());
  }
  EXPECT_TRUE(std::filesystem::exists("RnSoln_animal.dat"));
  // without genotyped animals: no M1'A11M1 and no factor row; with
  // "--nosolutions" no file; the limit reached is reported
  std::filesystem::remove("RnSoln_animal.dat");
  start(std::string(markers) + "  S1STEP NOGENOS\n");
  mems.how_impute = "choles";
  options.nosolutions = true;
  solveits.maxiter = 2;
  ASSERT_EQ(run(), 0) << screen_text();
  const std::string log2 = log_text();
  EXPECT_NE(log2.find(" No. of elements in M1 A11 M1                      =  0.00000    "), std::string::npos) << log2;
  EXPECT_EQ(log2.find("Cholesky factor of A11"), std::string::npos);
  EXPECT_NE(log2.find("WARNING: \"S5STEP\": NOT converged after           2 iterates; relative residual"),
            std::string::npos)
      << log2;
  EXPECT_FALSE(std::filesystem::exists("RnSoln_animal.dat"));
  EXPECT_FALSE(solutions.solsave.allocated());
  // a prediction-error-variance run says that it computes none
  start(markers);
  pevgibbs.pevonly = true;
  ASSERT_EQ(run(), 0) << screen_text();
  EXPECT_EQ(mems.how_mmea11, "addin");
  EXPECT_NE(log_text().find("this run mode computes no prediction-error variances"), std::string::npos);
}

TEST_F(HybridRun, DeflatedRunsGiveTheUndeflatedSolutionsAndAppendTheirDeflationLines) {
  start(markers);
  solveits.c_conver = 1e-13;
  solveits.d_conver = 1e-24;
  ASSERT_EQ(run(), 0) << screen_text();
  const Vec<double> plain = solutions.solsave;
  EXPECT_FALSE(std::filesystem::exists("DEFL.dat"));
  EXPECT_EQ(log_text().find("Deflation of SNPs"), std::string::npos);
  // chunk sizes -9: one subdomain for each class (the fixed effect, the
  // non-genotyped animals, the markers); markers in chunks of 4 and the
  // animals as the other effects; groups asked for without groups (none)
  // and the animals in chunks of 2 (3 of them), the markers not deflated
  // and no other effects
  struct Case {
    const char* special;
    int32_t nsubdom, nchunk, nchunk_gg, nchunk_nrm;
  };
  int lines = 0;
  for (const Case c : {Case{"  S1STEP DEFLATE -9\n  S1STEP DEFLATENRM -9\n", 3, 6, 0, 5},
                       Case{"  S1STEP DEFLATE 4\n", 4, 4, 0, 0},
                       Case{"  S1STEP DEFLATEGG 2\n  S1STEP DEFLATENRM 2\n", 4, 0, 2, 2}}) {
    SCOPED_TRACE(c.special);
    start(std::string(markers) + c.special);
    solveits.c_conver = 1e-13;
    solveits.d_conver = 1e-24;
    ASSERT_EQ(run(), 0) << screen_text();
    EXPECT_EQ(deflated.nsubdom, c.nsubdom);
    for (int32_t i = 1; i <= mems.neqmark; ++i)
      EXPECT_NEAR(solutions.solsave(i), plain(i), 1e-8 * (1 + std::fabs(plain(i)))) << i;
    const std::string log = log_text();
    EXPECT_NE(log.find("Deflation of SNPs (T/F, Chunk size)        = T" + ff(c.nchunk)), std::string::npos) << log;
    EXPECT_NE(log.find(" ... No. of deflation subdomains            =      =" + fmt_i(c.nsubdom, 13)), std::string::npos);
    EXPECT_NE(screen_text().find("End deflate-prep"), std::string::npos);
    // one line more in each file, in its fixed columns
    ++lines;
    const auto lines_of = [](const std::string& name) {
      std::vector<std::string> v;
      std::istringstream in(read_file(name));
      for (std::string l; std::getline(in, l);) v.push_back(l);
      return v;
    };
    const std::vector<std::string> dl = lines_of("DEFL.dat"), tl = lines_of("DEFL.tex");
    ASSERT_EQ(dl.size(), static_cast<size_t>(lines));
    ASSERT_EQ(tl.size(), static_cast<size_t>(lines));
    const std::string &d = dl.back(), &t = tl.back();
    ASSERT_EQ(d.size(), 74u) << d;
    EXPECT_EQ(std::stoi(d.substr(0, 5)), c.nchunk);
    EXPECT_EQ(std::stoi(d.substr(5, 5)), c.nchunk_gg);
    EXPECT_EQ(d.substr(10, 6), fmt_i(c.nchunk_nrm, 6));
    EXPECT_EQ(d.substr(16, 6), fmt_i(c.nsubdom, 6));
    EXPECT_EQ(d.substr(22, 6), fmt_i(solveits.iter, 6));
    EXPECT_EQ(d[36], '.');  // F10.1
    EXPECT_EQ(d[71], '.');  // F8.2
    EXPECT_EQ(t.substr(0, 18), fmt_i(c.nchunk, 5) + "&" + fmt_i(c.nchunk_gg, 5) + "&" + fmt_i(c.nchunk_nrm, 5) + "&") << t;
    EXPECT_EQ(t.substr(18, 6), fmt_i(c.nsubdom, 6));
    EXPECT_EQ(t.substr(t.size() - 2), "\\\\");
    EXPECT_EQ(std::count(t.begin(), t.end(), '&'), 9);
  }
  // without genotyped animals the deflation stops
  start(std::string(markers) + "  S1STEP NOGENOS\n  S1STEP DEFLATE 2\n");
  EXPECT_STOP(bits4shm(), "DEFLATE: no marker effects or no genotypes");
}

TEST_F(HybridRun, ImputeOnlyWritesBothFilesAndALaterRunReusesThem) {
  start(markers, {"--impute"});
  ASSERT_EQ(run(), 0) << screen_text();
  EXPECT_TRUE(std::filesystem::exists("M1A11M1imputed.BIN"));
  EXPECT_NE(screen_text().find("Begin imputation"), std::string::npos);
  EXPECT_NE(screen_text().find("End imputation"), std::string::npos);
  EXPECT_NE(log_text().find("Total time used"), std::string::npos);
  EXPECT_EQ(mems.neqmark, mems.kkmark + 6);
  Mat<double> first = mems.xmm4;
  // a run on the same data reads the file and goes on to the solutions
  start(markers);
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(screen_text().find("begin impute_m11"), std::string::npos) << screen_text();
  EXPECT_NE(screen_text().find("M1A11M1 sucessfully read from"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists("RnSoln_MarkerEffects.dat"));
  for (int j = 1; j <= 6; ++j)
    for (int i = j; i <= 6; ++i) EXPECT_EQ(mems.xmm4(i, j), first(i, j));
  // an impute-only run does not overwrite the file
  clear_screen();
  EXPECT_STOP(start(markers, {"--impute"}), "will not overwrite: delete or rename");
}

TEST_F(HybridRun, IgnoringTheGenotypesSolvesWithoutMarkers) {
  start(std::string(markers) + "  S1STEP NOGENOS\n");
  EXPECT_EQ(run(), 0);
  EXPECT_NE(screen_text().find("Option set: Ignoring all marker information -> BV model"), std::string::npos);
  EXPECT_NE(screen_text().find("Hybrid model chosen but no genotyped animals"), std::string::npos);
  EXPECT_EQ(singlestep.nanim22, 0);
  EXPECT_EQ(mems.nsnp, 0);
  EXPECT_EQ(mems.neqmark, mems.kkmark);
  EXPECT_EQ(mems.kkmark, mems.kkmrk0 + 10);
  EXPECT_FALSE(std::filesystem::exists("M1A11M1imputed.BIN"));
  EXPECT_FALSE(mems.xmm2.allocated());
}

TEST_F(HybridRun, OptionAndFileErrorsStopWithAMessage) {
  // (the pedigree's type column is read only with the marker effect named)
  start(markers);
  singlestep.krndmark = -1;
  EXPECT_STOP(bits4shm(), "Hybrid model chosen but effect no specified");
  start(markers);
  mems.nsnp = -1;
  clear_screen();
  EXPECT_STOP(bits4shm(), "Number of markers to be used not specified");
  start(markers, {"--hdf5"});
  clear_screen();
  EXPECT_STOP(bits4shm(), "option \"--hdf5\" not available");
  start(markers);
  mems.how_impute = "xyzxyz";
  clear_screen();
  EXPECT_STOP(bits4shm(), "invalid impute");
}

}  // namespace
}  // namespace tvn::test
