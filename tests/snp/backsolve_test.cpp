// The back-solving of SNP effects from the breeding values of genotyped
// animals, against a dense SNP-BLUP of the same data: G = Z Z'/s + eps I
// makes the animal model and the SNP model equivalent, so the back-solved
// SNP solutions are the SNP-BLUP solutions and their variances are
// sigma2_a - PEV. Also the blocks of the inverse coefficient matrix, the
// reading of G, the paths that do nothing and the faults mended.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/densemme.h"
#include "common/filenames.h"
#include "common/geneticgroups.h"
#include "common/geninverse.h"
#include "common/hhinverse.h"
#include "common/levels.h"
#include "common/mems.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/orders.h"
#include "common/s1stepbacksol.h"
#include "common/singlestep.h"
#include "common/solutions.h"
#include "common/sparse.h"
#include "genomic/genomic.h"
#include "snp/backsolve.h"
#include "snp/snp.h"
#include "support/cases.h"
#include "support/dense.h"
#include "support/mme_build_fixture.h"
#include "support/tvn_test.h"

namespace tvn {
namespace {

using test::Dense;

constexpr const char* outfile = "BackSoln_SNPeffects.dat";

struct Line {
  int snp = 0, trait = 0;
  double h = 0, se = 0, ratio = 0, p = 0, mlogp = 0, emmax = 0;
};

std::vector<Line> read_lines(const std::string& name, bool header = true) {
  std::istringstream in(test::read_file(name));
  std::string s;
  std::vector<Line> out;
  if (header) std::getline(in, s);
  while (std::getline(in, s)) {
    Line l;
    std::istringstream r(s);
    r >> l.snp >> l.trait >> l.h >> l.se >> l.ratio >> l.p >> l.mlogp >> l.emmax;
    out.push_back(l);
  }
  return out;
}

std::string matrix_lines(const Dense& g, bool lower_only) {
  std::string s;
  char buf[128];
  for (int j = 1; j <= g.rows(); ++j)
    for (int i = lower_only ? j : 1; i <= g.rows(); ++i) {
      std::snprintf(buf, sizeof buf, "%d %d %.17g\n", i, j, g(i, j));
      s += buf;
    }
  return s;
}

// n genotyped animals with one record each (two for the first), m SNPs; the
// model y = mu [+ Q g] + u + e with sigma2_e = 1.
class BacksolveTest : public test::TvnTest {
 protected:
  static constexpr int n = 6, m = 8;
  static constexpr int counts[n][m] = {{0, 1, 2, 1, 0, 2, 1, 1}, {1, 1, 0, 2, 1, 1, 0, 2},
                                       {2, 0, 1, 1, 1, 0, 2, 1}, {1, 2, 1, 0, 2, 1, 1, 0},
                                       {0, 1, 1, 2, 0, 2, 1, 1}, {2, 1, 0, 1, 1, 1, 2, 0}};
  double eps = 0.1, sigu = 2.0, s = 0;
  bool groups = false;
  Dense z{n, m}, g{n}, ginv{n}, c{1}, cinv{1}, qm{n, 2};
  std::vector<double> p, sol, y;
  std::vector<int> rec;  // animal of each record

  void make_data() {
    p.assign(m, 0.0);
    for (int a = 0; a < m; ++a) {
      for (int i = 0; i < n; ++i) p[a] += counts[i][a];
      p[a] /= 2.0 * n;
    }
    s = 0;
    for (int a = 0; a < m; ++a) s += 2 * p[a] * (1 - p[a]);
    for (int i = 1; i <= n; ++i)
      for (int a = 1; a <= m; ++a) z(i, a) = counts[i - 1][a - 1] - 2 * p[a - 1];
    g = z * test::transpose(z);
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= n; ++j) g(i, j) = g(i, j) / s + (i == j ? eps : 0.0);
    ginv = test::spd_inverse(g);
    rec = {1, 1, 2, 3, 4, 5, 6};
    y = {3.1, 2.4, 1.0, 4.2, 2.2, 3.5, 0.7};
    for (int i = 1; i <= n; ++i) {
      qm(i, 1) = i <= 3 ? 1.0 : 0.25;
      qm(i, 2) = 1.0 - qm(i, 1);
    }
  }

  // Equations: mu, the n animals, then the groups; the dense MME and its
  // inverse and solutions.
  void solve_mme() {
    const int ng = groups ? 2 : 0, ne = 1 + n + ng;
    Dense x(static_cast<int>(y.size()), ne);
    for (size_t r = 0; r < y.size(); ++r) {
      const int rr = static_cast<int>(r) + 1;
      x(rr, 1) = groups ? 0.1 * rr : 1.0;  // with groups a covariable, as Q 1 = 1
      x(rr, 1 + rec[r]) = 1.0;
      for (int k = 1; k <= ng; ++k) x(rr, 1 + n + k) = qm(rec[r], k);
    }
    c = test::transpose(x) * x;
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= n; ++j) c(1 + i, 1 + j) += ginv(i, j) / sigu;
    cinv = test::spd_inverse(c);
    sol.assign(static_cast<size_t>(ne) + 1, 0.0);
    for (int i = 1; i <= ne; ++i)
      for (int j = 1; j <= ne; ++j) {
        double rhs = 0;
        for (size_t r = 0; r < y.size(); ++r) rhs += x(static_cast<int>(r) + 1, j) * y[r];
        sol[static_cast<size_t>(i)] += cinv(i, j) * rhs;
      }
  }

  // The records of a finished run on those equations.
  void load(bool dense) {
    const int ng = groups ? 2 : 0, ne = 1 + n + ng;
    options.s1step_gwas = true;
    options.dense_mme = dense;
    solutions.solserrors = true;
    model.anal_type = 1;
    numbers.nq = 1;
    numbers.nsrow = ne + 1;
    model.krfit.alloc(2);
    model.krfit.fill(1);
    model.cov.alloc_b(Bounds{1, 3}, Bounds{0, 2});
    model.cov.fill(0.0);
    model.cov(1, 1) = sigu;
    mudmap.rn_start.alloc(2);
    mudmap.rn_start(1) = 1;
    mudmap.rn_start(2) = 1 + n;
    levels.rn_nlev.alloc(2);
    levels.rn_nlev(1) = n;
    levels.rn_nlev(2) = ng;
    orders.ieqnew.alloc(ne);
    for (int i = 1; i <= ne; ++i) orders.ieqnew(i) = i;
    s1stepbacksol.krndback = 1;
    solutions.solns.alloc_b(Bounds{0, ne});
    for (int i = 0; i <= ne; ++i) solutions.solns(i) = sol[static_cast<size_t>(i)];
    if (dense) {
      densemme.zhzfull.alloc(ne + 1, ne + 1);
      densemme.zhzfull.fill(0.0);
      for (int j = 1; j <= ne; ++j)
        for (int i = j; i <= ne; ++i) densemme.zhzfull(i, j) = cinv(i, j);
    } else {
      test::full_pattern(sparse, ne + 1);
      sparse.dia.fill(0.0);
      sparse.xspars.fill(0.0);
      for (int j = 1; j <= ne; ++j) {
        sparse.dia(j) = cinv(j, j);
        for (int i = j + 1; i <= ne; ++i) sparse.xspars(factor_pos(sparse, i, j)) = cinv(i, j);
      }
    }
    numbers.nanim = n;
    singlestep.itvec.alloc(n);
    singlestep.itvec.fill(2);
    singlestep.nanim22 = n;
    singlestep.nanim11 = 0;
    mems.nsnp = m;
    mems.xmm2.alloc(n, m);
    for (int i = 1; i <= n; ++i)
      for (int a = 1; a <= m; ++a) mems.xmm2(i, a) = z(i, a);
    hhinverse.fvec.alloc(m);
    for (int a = 1; a <= m; ++a) hhinverse.fvec(a) = p[a - 1];
    hhinverse.ss_denom = 1.0 / s;
    hhinverse.hlambda = 1.0;
    hhinverse.hbeta = 1.0;
    if (groups) {
      geneticgroups.gengroups = true;
      geneticgroups.gkrand = 1;
      geneticgroups.krndggrp = 2;
      geneticgroups.nggroups = 2;
      geneticgroups.gprops_all.alloc(2, n);
      for (int i = 1; i <= n; ++i)
        for (int k = 1; k <= 2; ++k) geneticgroups.gprops_all(k, i) = qm(i, k);
      s1stepbacksol.compound_ebv = true;
    }
    test::write_file(filenames.hmmarkerfile, "1 0 1 2\n");
  }

  void run(bool dense, bool grm_as_matrix = false) {
    solve_mme();
    load(dense);
    if (grm_as_matrix) {
      Dense g0 = g;
      for (int i = 1; i <= n; ++i) g0(i, i) -= eps;
      hhinverse.hepsil = eps;
      singlestep.nanim11 = 1;  // so that the general inverse does not serve
      test::write_file("GRM.dat", matrix_lines(g0, true));
    } else {
      hhinverse.hepsil = 0.0;
      test::write_file("GRMInv.dat", matrix_lines(ginv, true));
    }
    s1sgwas();
  }

  // "HinvMeta" as the H-inverse run writes it for these animals and markers
  // (G without groups; tweak: changes before writing), then the state of a
  // later analysis run: settings of G not given, counts in the marker file.
  void hinv_run_then_analysis(const std::function<void()>& tweak = {}) {
    const int32_t ng = geneticgroups.nggroups;
    hhinverse.ss_denom = 1.0 / s;
    hhinverse.hlambda = hhinverse.hbeta = 1.0;
    hhinverse.hepsil = eps;
    mems.nsnp = mems.msnp = m;
    singlestep.nanim22 = n;
    singlestep.nanim11 = 0;
    geneticgroups.nggroups = 0;
    if (tweak) tweak();
    hinv_meta('W');
    geneticgroups.nggroups = ng;
    hhinverse = hhinverse_t{};
    hhinverse.how_grm = "x      ";
    hhinverse.hbeta = 3.0;  // what the file says holds
    mems.nsnp = -1;
    mems.msnp = 0;
    mems.xmm2.clear();
    singlestep.nanim22 = singlestep.nanim11 = 0;
    numbers.krand = 2;
    levels.rn_codes.alloc(n, 2);
    std::string text;
    for (int i = 1; i <= n; ++i) {
      levels.rn_codes(i, 1) = 100 + i;
      text += std::to_string(100 + i);
      for (int a = 0; a < m; ++a) text += " " + std::to_string(counts[i - 1][a]);
      text += '\n';
    }
    test::write_file(filenames.hmmarkerfile, text);
    test::write_file("GRMInv.dat", matrix_lines(ginv, true));
  }
};

TEST_F(BacksolveTest, SnpSolutionsAreTheSnpBlupSolutions) {
  make_data();
  run(true);
  const std::vector<Line> got = read_lines(outfile);
  ASSERT_EQ(got.size(), static_cast<size_t>(m));
  // SNP-BLUP: y = mu + W a + eps + e, var a = sigu/s, var eps = eps sigu
  const int nr = static_cast<int>(y.size()), ne = 1 + m + n;
  Dense x(nr, ne);
  for (int r = 1; r <= nr; ++r) {
    const int an = rec[static_cast<size_t>(r - 1)];
    x(r, 1) = 1.0;
    for (int a = 1; a <= m; ++a) x(r, 1 + a) = z(an, a);
    x(r, 1 + m + an) = 1.0;
  }
  Dense cc = test::transpose(x) * x;
  for (int a = 1; a <= m; ++a) cc(1 + a, 1 + a) += s / sigu;
  for (int i = 1; i <= n; ++i) cc(1 + m + i, 1 + m + i) += 1.0 / (eps * sigu);
  const Dense ci = test::spd_inverse(cc);
  const double siga = sigu / s;
  for (int a = 1; a <= m; ++a) {
    double ahat = 0;
    for (int j = 1; j <= ne; ++j) {
      double rhs = 0;
      for (int r = 1; r <= nr; ++r) rhs += x(r, j) * y[static_cast<size_t>(r - 1)];
      ahat += ci(1 + a, j) * rhs;
    }
    const double v = siga - ci(1 + a, 1 + a);
    const Line& l = got[static_cast<size_t>(a - 1)];
    EXPECT_EQ(l.snp, a);
    EXPECT_EQ(l.trait, 1);
    EXPECT_NEAR(l.h, ahat, 1e-5 * std::abs(ahat) + 1e-9) << a;
    EXPECT_NEAR(l.se, std::sqrt(v), 1e-5 * std::sqrt(v)) << a;
    EXPECT_NEAR(l.emmax, siga * ahat / v, 1e-5 * std::abs(siga * ahat / v) + 1e-9) << a;
    EXPECT_NEAR(l.ratio, ahat / std::sqrt(v), 1e-6 + 1e-5 * std::abs(l.ratio)) << a;
    EXPECT_NEAR(l.p, std::erfc(std::abs(l.ratio) / std::sqrt(2.0)), 1e-6) << a;
  }
}

TEST_F(BacksolveTest, DenseSparseAndGAsAMatrixGiveTheSameFile) {
  make_data();
  run(true);
  const std::string dense = test::read_file(outfile);
  restart();
  std::filesystem::remove("GRMInv.dat");
  run(false);
  EXPECT_EQ(test::read_file(outfile), dense);
  restart();
  std::filesystem::remove("GRMInv.dat");
  run(true, true);  // G read from "GRM.dat", epsilon added by the run
  const std::vector<Line> a = read_lines(outfile), b = [&] {
    test::write_file("d.dat", dense);
    return read_lines("d.dat");
  }();
  ASSERT_EQ(a.size(), b.size());
  for (size_t k = 0; k < a.size(); ++k) {
    EXPECT_NEAR(a[k].h, b[k].h, 1e-5 * std::abs(b[k].h) + 1e-9);
    EXPECT_NEAR(a[k].ratio, b[k].ratio, 1e-5 * std::abs(b[k].ratio) + 1e-7);
  }
  // no G file, every animal genotyped: the general inverse of the effect
  restart();
  std::filesystem::remove("GRM.dat");
  solve_mme();
  load(true);
  geninverse.gincore.alloc(1);
  geninverse.gincore(1) = true;
  geninverse.ginno_den.alloc(1);
  geninverse.ginno_den(1) = 1;
  geninverse.ggincore.alloc(n * (n + 1) / 2, 1);
  int64_t at = 1;
  for (int i = 1; i <= n; ++i)
    for (int j = i; j <= n; ++j) geninverse.ggincore(at++, 1) = ginv(i, j);
  s1sgwas();
  EXPECT_EQ(test::read_file(outfile), dense);
}

// Animals linked only through the mean, ordered before it: the factor has
// no element between two animals, while their block of the inverse is full.
TEST_F(BacksolveTest, SparseBlockOutsideThePatternIsExact) {
  make_data();
  ginv = Dense(n);
  for (int i = 1; i <= n; ++i) ginv(i, i) = 1.0 + 0.1 * i;
  run(true);
  const std::string dense = test::read_file(outfile);
  restart();
  solve_mme();
  load(false);
  const int ne = n + 1;
  const auto at = [&](int e) { return e == 1 ? ne : e - 1; };  // the mean last
  for (int e = 1; e <= ne; ++e) {
    orders.ieqnew(e) = at(e);
    solutions.solns(at(e)) = sol[static_cast<size_t>(e)];  // solutions by ordered equation
  }
  Dense cp(ne), ip(ne);
  for (int i = 1; i <= ne; ++i)
    for (int j = 1; j <= ne; ++j) {
      cp(at(i), at(j)) = c(i, j);
      ip(at(i), at(j)) = cinv(i, j);
    }
  std::set<test::entry> pat;
  for (int i = 1; i <= n; ++i) pat.insert({ne, i});
  test::pattern_of(sparse, ne + 1, pat);
  const Dense l = test::cholesky(cp);
  for (int i = 1; i <= ne; ++i) {
    sparse.dia(i) = l(i, i);
    if (i < ne) sparse.xspars(factor_pos(sparse, ne, i)) = l(ne, i);
  }
  keep_backsolve_factor(sparse, ne);
  for (int i = 1; i <= ne; ++i) {
    sparse.dia(i) = ip(i, i);
    if (i < ne) sparse.xspars(factor_pos(sparse, ne, i)) = ip(ne, i);
  }
  test::write_file("GRMInv.dat", matrix_lines(ginv, true));
  s1sgwas();
  EXPECT_EQ(test::read_file(outfile), dense);
}

TEST_F(BacksolveTest, YangScalingLeavesTheRatio) {
  make_data();
  run(true);
  const std::vector<Line> van = read_lines(outfile);
  restart();
  hhinverse.how_grm = "YANG   ";
  run(true);
  const std::vector<Line> yang = read_lines(outfile);
  ASSERT_EQ(van.size(), yang.size());
  for (size_t a = 0; a < van.size(); ++a) {
    const double pq = 2 * p[a] * (1 - p[a]);
    EXPECT_NEAR(yang[a].ratio, van[a].ratio, 1e-6 + 1e-6 * std::abs(van[a].ratio));
    // f = sqrt(1/s) and h * sqrt(1/s): the VanRaden solution again
    EXPECT_NEAR(yang[a].h, van[a].h, 1e-5 * std::abs(van[a].h) + 1e-9);
    EXPECT_NEAR(yang[a].emmax * std::sqrt(pq), van[a].emmax, 1e-5 * std::abs(van[a].emmax) + 1e-9);
  }
}

TEST_F(BacksolveTest, CompoundValuesIncludeTheGroupTerms) {
  groups = true;
  make_data();
  run(false);
  const std::vector<Line> got = read_lines(outfile);
  ASSERT_EQ(got.size(), static_cast<size_t>(m));
  // dense: c = u + Q g, Gamma = (G + Q Q')^-1, block C_uu + C_ug Q' + Q C_gu + Q C_gg Q'
  const int ng = 2;
  Dense cv(n, 1), t(n + ng, n), cc(n);
  for (int i = 1; i <= n; ++i) {
    cv(i, 1) = sol[static_cast<size_t>(1 + i)];
    for (int k = 1; k <= ng; ++k) cv(i, 1) += qm(i, k) * sol[static_cast<size_t>(1 + n + k)];
  }
  Dense b(n + ng, n);  // [I; Q'] maps the animal and group equations to c
  for (int i = 1; i <= n; ++i) {
    b(i, i) = 1.0;
    for (int k = 1; k <= ng; ++k) b(n + k, i) = qm(i, k);
  }
  Dense sub(n + ng);
  for (int i = 1; i <= n + ng; ++i)
    for (int j = 1; j <= n + ng; ++j) sub(i, j) = cinv(1 + i, 1 + j);
  cc = test::transpose(b) * sub * b;
  const Dense gam = test::spd_inverse(g + qm * test::transpose(qm));
  for (int a = 1; a <= m; ++a) {
    Dense za(n, 1);
    for (int i = 1; i <= n; ++i) za(i, 1) = z(i, a);
    const Dense w = gam * za;
    const double h = (test::transpose(w) * cv)(1, 1) / s;
    const double v = (sigu * (test::transpose(za) * w)(1, 1) - (test::transpose(w) * cc * w)(1, 1)) / (s * s);
    EXPECT_NEAR(got[static_cast<size_t>(a - 1)].h, h, 1e-5 * std::abs(h) + 1e-9) << a;
    EXPECT_NEAR(got[static_cast<size_t>(a - 1)].se, std::sqrt(v), 1e-5 * std::sqrt(v)) << a;
  }
  // G read as a matrix: G + Q Q' formed from G itself
  const std::string inv = test::read_file(outfile);
  restart();
  std::filesystem::remove("GRMInv.dat");
  run(false, true);
  const std::vector<Line> mat = read_lines(outfile);
  for (size_t a = 0; a < mat.size(); ++a) EXPECT_NEAR(mat[a].h, got[a].h, 1e-5 * std::abs(got[a].h) + 1e-9);
}

// A later run reads the settings of G back: its counts, centred as the
// H-inverse run did, give the exact denominator behind the file's six digits.
TEST_F(BacksolveTest, AfterTheHInverseRunTheSettingsComeFromHinvMeta) {
  for (const bool with_groups : {false, true}) {
    restart();
    std::filesystem::remove("HinvMeta");
    groups = with_groups;
    make_data();
    run(true);
    const std::string want = test::read_file(outfile);
    std::filesystem::remove(outfile);
    restart();
    solve_mme();
    load(true);
    hinv_run_then_analysis();
    s1sgwas();
    EXPECT_EQ(test::read_file(outfile), want) << with_groups;
    EXPECT_NE(log_text().find("Options of the H-inverse restored from \"HinvMeta\":"), std::string::npos);
    EXPECT_EQ(mems.nsnp, m);
    EXPECT_EQ(geneticgroups.nggroups, with_groups ? 2 : 0);  // the groups of this run
  }
}

TEST_F(BacksolveTest, RebuildingReportsCorrelationOne) {
  eps = 1e-5;
  make_data();
  s1stepbacksol.reconst_uhat = true;
  solve_mme();
  load(true);
  s1stepbacksol.reconst_uhat = true;
  test::write_file("GRMInv.dat", matrix_lines(ginv, false));
  s1sgwas();
  EXPECT_NE(screen_text().find("Re-construct u2-hat   1  cor   1.000  reg   1.000"), std::string::npos)
      << screen_text();
}

// Each way the back-solving asked for cannot give SNP effects: the reason,
// the stop, no file.
struct Nothing {
  const char* label;
  std::function<void()> set;
  const char* message;
};

class BacksolveNothing : public BacksolveTest, public ::testing::WithParamInterface<Nothing> {};

TEST_P(BacksolveNothing, SaysWhyStopsAndWritesNoFile) {
  make_data();
  solve_mme();
  load(true);
  singlestep.nanim11 = 1;  // not every animal genotyped: the general inverse does not serve
  test::write_file("GRMInv.dat", matrix_lines(ginv, false));
  GetParam().set();
  EXPECT_STOP(s1sgwas(), GetParam().message);
  EXPECT_FALSE(std::filesystem::exists(outfile));
  EXPECT_NE(log_text().find(GetParam().message), std::string::npos) << log_text();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BacksolveNothing,
    ::testing::Values(
        Nothing{"NoInverse", [] { solutions.solserrors = false; }, "ME has npot ben calculated -> no SNP effects"},
        Nothing{"RandomRegression", [] { model.anal_type = 3; }, "only for standard analyses"},
        Nothing{"ApyInverse", [] { hhinverse.apy_form = "MISZTAL"; }, "G assumed to be a full inverse"},
        Nothing{"NoMarkerFile", [] { std::filesystem::remove(filenames.hmmarkerfile); },
                "marker counts not found \"MarkerCounts.dat\""},
        Nothing{"NoGrmFile", [] { std::filesystem::remove("GRMInv.dat"); },
                "-> files do not seem to exist -- abort ssGWAS"},
        Nothing{"HinvMetaWithMetafounders",
                [] {
                  hhinverse.meta_scale = 0.9;
                  hinv_meta('W');
                },
                "H-inverse with metafounders in \"HinvMeta\""},
        Nothing{"GrmButLambdaNotOne",
                [] {
                  std::filesystem::remove("GRMInv.dat");
                  test::write_file("GRM.dat", "1 1 1.0\n");
                  hhinverse.hlambda = 0.5;
                },
                "SSGWAS: need input file with inverse of GRM"}),
    test::named_by([](const Nothing& c) { return c.label; }));

TEST_F(BacksolveTest, NotRequestedPassesThrough) {
  options.s1step_gwas = false;
  EXPECT_NO_THROW(s1sgwas());
  EXPECT_EQ(log_text(), "");
}

// Faults mended: a lambda never set, and G files read strictly.
struct Bad {
  const char* label;
  std::string grm;
  bool unset_lambda;
  const char* message;
};

class BacksolveStops : public BacksolveTest, public ::testing::WithParamInterface<Bad> {};

TEST_P(BacksolveStops, NamesTheFault) {
  make_data();
  solve_mme();
  load(true);
  test::write_file("GRMInv.dat", GetParam().grm.empty() ? matrix_lines(ginv, false) : GetParam().grm);
  if (GetParam().unset_lambda) {
    hhinverse.hlambda = -9;
    hhinverse.ss_denom = -1;
  }
  EXPECT_THROW(s1sgwas(), tavrin_exit);
  EXPECT_FALSE(std::filesystem::exists(outfile));
  EXPECT_NE(log_text().find(GetParam().message), std::string::npos) << log_text();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BacksolveStops,
    ::testing::Values(Bad{"LambdaUnset", "", true, "the weight of G (\"lambda\") has not been set"},
                      Bad{"UnreadableLine", "1 1 2.0\n2 x 0.5\n", false, "\"GRMInv.dat\", line           2"},
                      Bad{"IndexBeyondN", "1 1 2.0\n7 1 0.5\n", false, "outside 1 ..           6"},
                      Bad{"EmptyFile", "\n", false, "diagonal element of genotyped animal"},
                      Bad{"ZeroDiagonal", "1 1 2.0\n", false, "diagonal element of genotyped animal           2"}),
    test::named_by([](const Bad& c) { return c.label; }));

// A "HinvMeta" that cannot be read, or that belongs to other genotypes,
// markers or groups, stops the run naming the file.
struct BadMeta {
  const char* label;
  std::function<void()> before;  // changes to the H-inverse run
  std::function<void()> after;   // changes to the file or to the later run
  const char* message;
};

class BacksolveBadMeta : public BacksolveTest, public ::testing::WithParamInterface<BadMeta> {};

TEST_P(BacksolveBadMeta, StopsNamingTheFile) {
  make_data();
  solve_mme();
  load(true);
  hinv_run_then_analysis(GetParam().before);
  if (GetParam().after) GetParam().after();
  EXPECT_THROW(s1sgwas(), tavrin_exit);
  EXPECT_FALSE(std::filesystem::exists(outfile));
  EXPECT_NE(log_text().find(GetParam().message), std::string::npos) << log_text();
}

// line k of "HinvMeta" replaced by text (k beyond the end: the file cut there)
void meta_line(size_t k, const std::string& text) {
  std::istringstream in(test::read_file("HinvMeta"));
  std::string s, l;
  for (size_t i = 1; std::getline(in, l) && i < k + (text.empty() ? 0 : 1); ++i) s += (i == k ? text : l) + '\n';
  test::write_file("HinvMeta", s);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BacksolveBadMeta,
    ::testing::Values(
        BadMeta{"CutShort", {}, [] { meta_line(12, ""); }, "File \"HinvMeta\": line          12 cannot be read"},
        BadMeta{"Empty", {}, [] { test::write_file("HinvMeta", ""); }, "File \"HinvMeta\": line           2"},
        BadMeta{"Unreadable", {}, [] { meta_line(17, "   six   no. of genotypes"); },
                "File \"HinvMeta\": line          17 cannot be read"},
        BadMeta{"OtherGenotypes", [] { singlestep.nanim22 = 5; }, {},
                "\"HinvMeta\" does not fit this run: no. of genotypes"},
        BadMeta{"NoMarkers", [] { mems.nsnp = 0; }, {}, "\"HinvMeta\" does not fit this run: no. of markers"},
        BadMeta{"OtherDenominator", [] { hhinverse.ss_denom *= 0.99; }, {},
                "\"HinvMeta\" does not fit this run: denominator of G"},
        BadMeta{"NoDenominator", [] { hhinverse.ss_denom = 0; }, {},
                "\"HinvMeta\" does not fit this run: denominator of G"},
        BadMeta{"OtherPhantomGroups", {},
                [] {
                  geneticgroups.gengroups = geneticgroups.ggphantoms = true;
                  geneticgroups.nggroups = 2;
                },
                "\"HinvMeta\" does not fit this run: no. of genetic groups"}),
    test::named_by([](const BadMeta& c) { return c.label; }));

// The block of the inverse on equations the factor's pattern does not link:
// a tridiagonal matrix, whose factor is bidiagonal.
TEST(SnpInverseBlock, OutsideThePatternComesFromTheFactor) {
  const int ne = 6;
  Dense a(ne);
  for (int i = 1; i <= ne; ++i) {
    a(i, i) = 4.0 + i;
    if (i > 1) a(i, i - 1) = a(i - 1, i) = -1.0 - 0.1 * i;
  }
  const Dense ai = test::spd_inverse(a), l = test::cholesky(a);
  factor_t inv;
  std::set<test::entry> pat;
  for (int i = 2; i <= ne; ++i) pat.insert({i, i - 1});
  test::pattern_of(inv, ne, pat);
  Vec<double> ld(ne), lx(inv.maxlnz);
  for (int i = 1; i <= ne; ++i) {
    inv.dia(i) = ai(i, i);
    ld(i) = l(i, i);
    if (i > 1) {
      inv.xspars(factor_pos(inv, i, i - 1)) = ai(i, i - 1);
      lx(factor_pos(inv, i, i - 1)) = l(i, i - 1);
    }
  }
  const std::vector<int32_t> eqs = {5, 1, 0, 3, 4};
  Mat<double> out;
  sparse_inverse_block(inv, &ld, &lx, ne, eqs, out);
  for (size_t i = 0; i < eqs.size(); ++i)
    for (size_t j = 0; j < eqs.size(); ++j) {
      const double want = eqs[i] < 1 || eqs[j] < 1 ? 0.0 : ai(eqs[i], eqs[j]);
      EXPECT_NEAR(out(static_cast<int64_t>(i) + 1, static_cast<int64_t>(j) + 1), want, 1e-14) << i << " " << j;
    }
  // linked equations only: the inverse within the pattern suffices
  const std::vector<int32_t> linked = {2, 3};
  sparse_inverse_block(inv, nullptr, nullptr, ne, linked, out);
  EXPECT_DOUBLE_EQ(out(1, 2), ai(2, 3));
  // without the factor an element outside the pattern is never taken as 0
  reset_records();
  EXPECT_THROW(sparse_inverse_block(inv, nullptr, nullptr, ne, eqs, out), tavrin_exit);
}

TEST(SnpBacksolLine, VariancesThatAreNotPositiveCarryNoTest) {
  bool tested = true;
  const std::string zero = backsol_line(3, 1, 0.25, -0.5, 1.0, 1.0, false, 0.3, 1.0, tested);
  EXPECT_FALSE(tested);
  EXPECT_EQ(zero.substr(0, 16), "         3     1");
  EXPECT_EQ(zero.find("-0.5"), std::string::npos) << zero;
  // a ratio of 40: p prints as 0, -log10 p stays exact
  const std::string big = backsol_line(1, 1, 40.0, 1.0, 1.0, 1.0, false, 0.3, 1.0, tested);
  EXPECT_TRUE(tested);
  std::istringstream r(big);
  Line l;
  r >> l.snp >> l.trait >> l.h >> l.se >> l.ratio >> l.p >> l.mlogp >> l.emmax;
  EXPECT_EQ(l.p, 0.0);
  EXPECT_NEAR(l.mlogp, 349.136, 5e-4);
}

}  // namespace
}  // namespace tvn
