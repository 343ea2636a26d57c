// The all-genotyped shortcut (G + epsilon I)^-1 with "FullGRMInv.BIN", the
// same H-inverse block from the general route, the order of its
// requirements; the check of H22 by Cholesky on positive definite and
// indefinite blocks, also from APY parts.
#include <gtest/gtest.h>

#include <vector>

#include "common/numbers.h"
#include "common/pedigreelist.h"
#include "common/recfile.h"
#include "genomic/h22_fixture.h"
#include "relinv/relinv.h"

namespace tvn::test {
namespace {

class ShortcutTest : public H22Test {
 protected:
  static std::vector<int32_t> all_genotyped() { return std::vector<int32_t>(fixture_types().size(), 2); }
  static Dense plus_eps(Dense g, double eps) {
    for (int i = 1; i <= g.rows(); ++i) g(i, i) += eps;
    return g;
  }
  // "FullGRMInv.BIN" as a dense matrix; logdet, n and epsilon of its header.
  static Dense read_fullgrminv(double& logdet, int32_t& n, double& eps) {
    RecReader r(fullgrminv_file);
    EXPECT_TRUE(r.next());
    // the header items, then the digest of the rows
    EXPECT_TRUE(r.take_digest_trailer());
    logdet = r.get<double>();
    n = r.get<int32_t>();
    eps = r.get<double>();
    // the animals by row, as the codes file lists them: what a later run
    // checks before it takes the file
    std::vector<int32_t> ids;
    for (int32_t k = 1; k <= numbers.nanim; ++k) ids.push_back(pedigreelist.idwec(k, 1));
    EXPECT_EQ(static_cast<uint64_t>(r.get<int64_t>()), codes_fingerprint(ids.data(), static_cast<int64_t>(ids.size())));
    EXPECT_EQ(r.left(), 0u);
    Dense x(n);
    for (int i = 1; i <= n; ++i) {
      EXPECT_TRUE(r.next());
      EXPECT_EQ(r.left(), static_cast<size_t>(n - i + 1) * sizeof(double));
      for (int k = i; k <= n; ++k) x(k, i) = x(i, k) = r.get<double>();
    }
    EXPECT_FALSE(r.next());
    EXPECT_TRUE(r.digest_sound());
    return x;
  }
  // H22 = A^22 + Delta of the fixture with this omega into hhinverse.g22.
  Dense h22_block(double omega) {
    Settings s;
    s.omega = omega;
    prepare(s);
    h22_arithm();
    const Dense ai = spd_inverse(tabular_nrm(fixture_pedigree()));
    const Dense h22 = dense(hhinverse.g22) - scaled(genotyped_block(ai), -1);
    set_matrix(hhinverse.g22, h22);
    return h22;
  }
};

TEST_F(ShortcutTest, EveryAnimalGenotypedGivesTheInverseOfGPlusEpsilonAndItsFile) {
  Settings s;
  s.eps = 0.05;
  prepare(s, all_genotyped());
  ASSERT_EQ(singlestep.nanim11, 0);
  const Dense want = spd_inverse(plus_eps(raw_g(), 0.05));
  g22_arithm();
  EXPECT_TRUE(near(dense(hhinverse.g22), want, 1e-10));
  for (int j = 1; j <= n22(); ++j)
    for (int i = 1; i <= n22(); ++i) ASSERT_EQ(hhinverse.g22(i, j), hhinverse.g22(j, i));
  double logdet = 0, eps = 0;
  int32_t n = 0;
  const Dense file = read_fullgrminv(logdet, n, eps);
  EXPECT_EQ(n, n22());
  EXPECT_EQ(eps, 0.05);
  EXPECT_NEAR(logdet, test::logdet(plus_eps(raw_g(), 0.05)), 1e-9);
  EXPECT_EQ(hhinverse.detg22, logdet);
  EXPECT_TRUE(near(file, dense(hhinverse.g22), 0));

  // without the shortcut: A^-1 + Delta is the same matrix
  restart();
  prepare(s, all_genotyped());
  h22_arithm();
  const Dense h = dense(hhinverse.g22) - scaled(spd_inverse(a22()), -1);
  EXPECT_TRUE(near(h, want, 1e-9));
}

TEST_F(ShortcutTest, OneGenotypedAnimalGivesOneRecordOfOneValue) {
  singlestep.nanim22 = 1;
  hhinverse.g22.alloc(1, 1);
  hhinverse.g22(1, 1) = 0.95;
  hhinverse.hepsil = 0.05;
  g22_arithm();
  double logdet = 0, eps = 0;
  int32_t n = 0;
  const Dense file = read_fullgrminv(logdet, n, eps);
  EXPECT_EQ(n, 1);
  EXPECT_DOUBLE_EQ(file(1, 1), 1.0);
  EXPECT_NEAR(logdet, 0.0, 1e-15);
}

TEST_F(ShortcutTest, TheFirstRequirementNotMetIsReported) {
  struct Case {
    double eps, alpha, beta, tau, omega;
    const char* form;
    const char* msg;
  };
  const std::vector<Case> cases = {
      {0, 0, 1, 1, 1, "FULLINV", " g22_arithm: epsilon must be > 0.d0\n"},
      {-0.1, 0.5, 2, 1, 1, "FULLINV", " g22_arithm: epsilon must be > 0.d0\n"},
      {0.01, 0.5, 2, 3, 1, "FULLINV", " g22_arithm: alpha must be == 0.d0\n"},
      {0.01, 0, 2, 3, 1, "FULLINV", " g22_arithm: beta must be == 1.d0\n"},
      {0.01, 0, 1, 3, 4, "FULLINV", " g22_arithm: tau must be == 1.d0\n"},
      {0.01, 0, 1, 1, 4, "WOODBUR", " g22_arithm: omega must be == 1.d0\n"},
      {0.01, 0, 1, 1, 1, "WOODBUR", " g22_arithm: wodbury inverse not implemented\n"},
      {0.01, 0, 1, 1, 1, "MISZTAL", " g22_arithm: APY forms not implemented"},
  };
  for (const Case& c : cases) {
    restart();
    hhinverse_t& h = hhinverse;
    h.hepsil = c.eps;
    h.halpha = c.alpha;
    h.hbeta = c.beta;
    h.htau = c.tau;
    h.homega = c.omega;
    h.apy_form = c.form;
    EXPECT_STOP(g22_arithm(), c.msg);
  }
}

TEST_F(ShortcutTest, CholeskyCheckOfH22PositiveDefiniteAndMadeIndefiniteByALargeOmega) {
  for (const double omega : {1.0, 5.0}) {
    restart();
    const Dense h22 = h22_block(omega);
    check_delta22();
    if (omega == 1) {
      EXPECT_NE(screen_text().find(" Submatrix H^22 is p.d.                            =\n"), std::string::npos)
          << screen_text();
    } else {
      EXPECT_NE(screen_text().find(" Matrix H^22 is not safely positive definite\n Cholesky factorisation failed at row"),
                std::string::npos)
          << screen_text();
      EXPECT_NE(log_text().find("Cholesky factorisation failed at row"), std::string::npos);
    }
    EXPECT_TRUE(near(dense(hhinverse.g22), h22, 0));  // left as it was
  }
}

TEST_F(ShortcutTest, CholeskyCheckOfH22CountsAPivotOfRoundingsAsAFailure) {
  singlestep.nanim22 = 2;
  hhinverse.g22.alloc(2, 2);
  hhinverse.g22(1, 1) = hhinverse.g22(1, 2) = hhinverse.g22(2, 1) = 1.0;
  hhinverse.g22(2, 2) = 1.0 + 1e-15;  // the factorisation succeeds, its last pivot is 1e-15
  check_delta22();
  EXPECT_NE(screen_text().find(" Matrix H^22 is not safely positive definite\n"
                               " Cholesky factorisation: the pivot of row            2 of           2 is at rounding level"),
            std::string::npos)
      << screen_text();
}

TEST_F(ShortcutTest, EigenvalueCheckOfH22WithItsLines) {
  for (const double omega : {1.0, 5.0}) {
    restart();
    h22_block(omega);
    hhinverse.h22eig = true;
    check_delta22();
    if (omega == 1) {
      EXPECT_NE(screen_text().find(" Submatrix H^22 is p.d.                            ="), std::string::npos)
          << screen_text();
    } else {
      const size_t p = screen_text().find(" Matrix H^22 is not safely positive definite\n No of eigenvalues > \"zero\"");
      EXPECT_NE(p, std::string::npos) << screen_text();
      const std::string rest = screen_text().substr(p);
      EXPECT_NE(rest.find(" Minimum and maximum eigenvalues                   ="), std::string::npos) << rest;
      EXPECT_NE(rest.find(" -> this is likely to cause problems in a SS-GBLUP analysis\n"), std::string::npos);
      EXPECT_NE(log_text().find("Matrix H^22 is not safely positive definite"), std::string::npos);
    }
  }
}

TEST_F(ShortcutTest, TheCheckExpandsAPYPartsWithADiagonalNonCoreBlock) {
  // core row (1, 0.9, 0.9) and non-core diagonal (1, 1): expanded, the
  // non-core block is diagonal and the matrix indefinite at row 3 (with the
  // non-core off-diagonal 0.9 it would be positive definite)
  singlestep.nanim22 = 3;
  singlestep.nanim33 = 1;
  hhinverse.g22core.alloc(1, 3);
  hhinverse.g22core(1, 1) = 1;
  hhinverse.g22core(1, 2) = hhinverse.g22core(1, 3) = 0.9;
  hhinverse.g22diag.alloc_b(Bounds{2, 3});
  hhinverse.g22diag.fill(1.0);
  check_delta22();
  EXPECT_NE(screen_text().find("Cholesky factorisation failed at row            3 of           3\n"), std::string::npos) << screen_text();
}

}  // namespace
}  // namespace tvn::test
