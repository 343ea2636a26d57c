// The shrinkage target: built as the phenotypic covariance or correlation
// matrix and written to "PenTargetMatrix", read back and checked, the run
// mode that builds it from a stored best point; and the adjustment of
// starting correlation matrices towards the identity.
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/records.h"
#include "covariance/param_fixture.h"
#include "penalty/penalty.h"

namespace tvn::test {
namespace {

// Drives the building, reading and checking of the shrinkage target, and the adjustment of
// starting matrices, through the shared records, the screen text and files in the working
// directory. A test first lays out the model and its matrices, then calls the routine, then looks
// at the records, the messages and "PenTargetMatrix". That file links the steps: what one call
// writes, or the test itself puts there, is what a later read takes in. Tests that run several
// cases call restart() before setting up the next one.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> l;
  std::istringstream in(text);
  for (std::string s; std::getline(in, s);) l.push_back(s);
  return l;
}
// Line breaks count as blanks, so a whole file can be read as one sequence; reading ends at the
// first item that is not a number.
std::vector<double> values(const std::string& text) {
  std::vector<double> v;
  std::istringstream in(text);
  for (double d; in >> d;) v.push_back(d);
  return v;
}

class Target : public ParamFixture {
 protected:
  // residual r and random effects g (upper triangles), orders given
  void mats(const std::vector<std::vector<double>>& m, const std::vector<int32_t>& orders, const char* kind = "COVARM") {
    setup(orders[0], m, orders);
    covs2parvec(true);
    model.krandom(0) = "residual";
    // Messages quote these names, and the tests search the screen text for "effect1".
    for (int32_t k = 1; k <= numbers.krand; ++k) model.krandom(k) = "effect" + std::to_string(k);
    penalties.penchoice = kind;
  }
  // "PHENV" after an unpenalised analysis: built from the matrices in hand
  void build() {
    // With these flags off get_pentarget() sums the matrices in the records; setting
    // read_pentarget makes it take the file instead.
    penalties.read_pentarget = false;
    penalties.no_unpen = false;
    get_pentarget();
  }
  double t(int i, int j) const { return penalties.pentarget(i, j); }
};

TEST_F(Target, PhenotypicCorrelationsWrittenRowByRow) {
  mats({{4, 1, 9}, {1, 0.5, 1}}, {2, 2}, "CORREL");
  build();
  // The sum of the two matrices has variances 4 + 1 = 5 and 9 + 1 = 10 and covariance 1 + 0.5 =
  // 1.5, so r is about 0.212.
  const double r = 1.5 / std::sqrt(5.0 * 10.0);
  EXPECT_EQ(t(1, 1), 1.0);
  EXPECT_EQ(t(2, 2), 1.0);
  EXPECT_NEAR(t(1, 2), r, 1e-15);
  EXPECT_EQ(t(2, 1), t(1, 2));
  const std::vector<std::string> l = lines(read_file("PenTargetMatrix"));
  ASSERT_EQ(l.size(), 2u);
  // 1, r on the first line, 1 on the second; r read back gives the same bits
  const std::vector<double> a = values(l[0]), b = values(l[1]);
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a[0], 1.0);
  EXPECT_EQ(a[1], t(1, 2));
  EXPECT_EQ(b[0], 1.0);
  EXPECT_FALSE(std::filesystem::exists("PenTargetMatrix.part"));
}

TEST_F(Target, CovarianceTargetReadBackAsWritten) {
  mats({{4, 1, 9}, {1, 0.5, 1}}, {2, 2});
  build();
  EXPECT_EQ(t(1, 1), 5.0);
  EXPECT_EQ(t(1, 2), 1.5);
  EXPECT_EQ(t(2, 2), 10.0);
  // a later run reads what this one wrote
  penalties.pentarget.fill(0.0);
  // The target was zeroed after build(), so the values checked below can only come from the file.
  penalties.read_pentarget = true;
  get_pentarget();
  EXPECT_EQ(t(1, 2), 1.5);
  EXPECT_EQ(t(2, 1), 1.5);
  EXPECT_EQ(t(2, 2), 10.0);
}

TEST_F(Target, BuiltTargetNotPositiveDefiniteStopsWithoutFile) {
  // quiet or not, the eigenvalues are tested
  mats({{1, 0, 1}, {0.1, 0, 0.1}}, {2, 2});
  // Element 2 of the packed triangle is the covariance. The sum becomes 1.1 on the diagonal and 2
  // off it, with eigenvalues 3.1 and -0.9. It is changed after mats(), so covs2parvec() still gets
  // a valid matrix.
  model.cov(2, 0) = 2;  // matrices that sum to an indefinite one
  EXPECT_STOP(build(), "Shrinkage target not positive definite!!!");
  EXPECT_NE(screen_text().find("... no matrix written out"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists("PenTargetMatrix"));
}

TEST_F(Target, UnequalOrdersStopButRandomRegressionLeavesResidualOut) {
  mats({{4, 1, 9}, {3}}, {2, 1});
  EXPECT_STOP(build(), "-> found unequal size of covariance matrices");
  EXPECT_NE(screen_text().find("   size         =           1  for \"effect1\""), std::string::npos);

  restart();
  mats({{4}, {2, 0.5, 3}}, {1, 2});
  options.randreg = true;
  build();
  // The effect's own variance: adding the residual's 4 would give 6.
  EXPECT_EQ(t(1, 1), 2.0);
  EXPECT_EQ(t(1, 2), 0.5);
  EXPECT_EQ(t(2, 2), 3.0);
}

TEST_F(Target, UserTargetChecked) {
  struct Case {
    const char* what;
    const char* kind;
    const char* file;  // empty: no file
    const char* msg;   // empty: accepted
  };
  // Order 2 needs exactly 3 elements, the upper triangle by rows. The matrix from 1 2 1 has
  // eigenvalues 3 and -1; the one from 1 0.5 2 is positive definite but has a diagonal element
  // other than 1, which only a correlation target forbids.
  const Case cases[] = {
      {"missing", "COVARM", "", "Need file: \"PenTargetMatrix\" for shrinkage target"},
      {"too few", "COVARM", " 1 0\n", "Expecting to read           3 elements"},
      {"too many: another order", "COVARM", " 1 0\n 1\n 2\n", "Expecting to read           3 elements"},
      {"not a number", "COVARM", " 1 x 1\n", "Error trying to read shrinkage target from file \"PenTargetMatrix\""},
      {"negative eigenvalue", "COVARM", " 1 2 1\n", "Error: Negative eigenvalue(s) in shrinkage target matrix"},
      {"not a correlation matrix", "CORREL", " 1 0.5 2\n", "shrinkage target is not a correlation matrix"},
      {"free form over lines", "COVARM", " 2\n 0.5\n\n 3\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    // Without this, the "missing" case could find a file left by earlier work.
    std::filesystem::remove("PenTargetMatrix");
    mats({{4, 1, 9}, {1, 0.5, 1}}, {2, 2}, c.kind);
    if (*c.file) write_file("PenTargetMatrix", c.file);
    if (*c.msg) {
      EXPECT_STOP(get_pentarget(), c.msg);
    } else {
      get_pentarget();
      EXPECT_EQ(t(1, 2), 0.5);
      EXPECT_EQ(t(2, 1), 0.5);
      EXPECT_EQ(t(2, 2), 3.0);
    }
  }
}

TEST_F(Target, SmallEigenvalueCautionedAndAccepted) {
  mats({{4, 1, 9}, {1, 0.5, 1}}, {2, 2});
  write_file("PenTargetMatrix", " 1 0\n 5e-6\n");
  get_pentarget();
  EXPECT_NE(screen_text().find("         eigenvalue no.           2  Value ="), std::string::npos);
  EXPECT_NE(screen_text().find("Proceed with CAUTION"), std::string::npos);
  EXPECT_EQ(t(2, 2), 5e-6);
}

TEST_F(Target, RunModeBuildsFromStoredBestPoint) {
  mats({{4, 1, 9}, {1, 0.5, 1}}, {2, 2});
  // The stored matrices sum to 7, 1.25 and 11, whereas those given to mats() would yield 5, 1.5
  // and 10, so the result shows which set was used.
  write_file("BestPoint", " -100.5  6  0\n 5 1 8\n 2 0.25 3\n");
  penalties.best2phen = true;
  try {
    make_starget();
    FAIL() << "no end of run";
  } catch (const tavrin_exit& e) {
    // make_starget() ends the run by throwing; status 0 marks a normal end, not an error stop.
    EXPECT_EQ(e.status, 0);
  }
  const std::vector<double> v = values(read_file("PenTargetMatrix"));
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0], 7.0);
  EXPECT_EQ(v[1], 1.25);
  EXPECT_EQ(v[2], 11.0);
  EXPECT_NE(screen_text().find("Shrinkage target"), std::string::npos);
  EXPECT_NE(screen_text().find("Phenotypic covariance matrix written to \"PenTargetMatrix\""), std::string::npos);
}

class RgStart : public Target {
 protected:
  void penalised(int32_t k) {
    penalties.iirndpen.alloc_b(Bounds{0, numbers.krand});
    penalties.iirndpen(k) = 1;
  }
  // p counts the packed triangle: for order 2, 1 and 3 are the variances and 2 the covariance.
  double cov(int64_t p, int32_t k) const { return model.cov(p, k); }
};

TEST_F(RgStart, CorrelationShrunkUntilSmallestEigenvalueIsOnePercent) {
  mats({{4, 0, 9}, {4, 0.999 * 6, 9}}, {2, 2});
  penalised(1);
  check_rgstart();
  // The smallest eigenvalue of a 2 x 2 correlation matrix is 1 - r, here 0.001. Scaling r by f
  // must give 1 - 0.999 f = 0.01, hence f = 0.99 / 0.999, with the variances unchanged.
  const double f = 0.99 / 0.999;
  EXPECT_NEAR(cov(1, 1), 4.0, 1e-12);
  EXPECT_NEAR(cov(3, 1), 9.0, 1e-12);
  EXPECT_NEAR(cov(2, 1) / 6.0, 0.99, 1e-12);
  EXPECT_NE(screen_text().find("Matrix \"effect1\" modified - shrinkage factor = "), std::string::npos);
  EXPECT_NE(screen_text().find("0.99099099"), std::string::npos);
  EXPECT_NEAR(f, 0.990991, 1e-6);
  // the parameter vector gives the adjusted matrix
  int32_t ipos = estimates.nrparm;
  bool invalid = false;
  const std::vector<double> c = back(1, ipos, invalid);
  // The matrix comes back as a full square, so index mfit = 2 is the off-diagonal element, 0.99 *
  // 6 = 5.94.
  EXPECT_NEAR(c[numbers.mfit], 5.94, 1e-10);
}

TEST_F(RgStart, OtherMatricesLeftAsTheyAre) {
  struct Case {
    const char* what;
    double r;           // correlation of effect 1
    bool penalise, diag;
  };
  // At r = 0.99 the smallest eigenvalue, 1 - r, sits right at the one percent limit, which must
  // not trigger a change.
  const Case cases[] = {
      {"smallest eigenvalue 0.01", 0.99, true, false},
      {"unpenalised effect", 0.999, false, false},
      {"diagonal effect", 0.0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    // the residual at correlation 0.999 is never touched
    setup(2, {{4, 0.999 * 6, 9}, c.diag ? std::vector<double>{4, 9} : std::vector<double>{4, c.r * 6, 9}}, {2, 2},
          {false, c.diag});
    covs2parvec(true);
    model.krandom(1) = "effect1";
    penalties.iirndpen.alloc_b(Bounds{0, 1});
    // The residual is flagged as penalised too, so its flag alone must not bring it into the
    // adjustment.
    penalties.iirndpen(0) = 1;
    penalties.iirndpen(1) = c.penalise ? 1 : 0;
    // The copies are compared for exact equality, so even a rebuild of a matrix that alters only
    // the last digit fails.
    const std::vector<double> before(&model.cov(1, 0), &model.cov(1, 0) + 2 * 40);
    check_rgstart();
    const std::vector<double> after(&model.cov(1, 0), &model.cov(1, 0) + 2 * 40);
    EXPECT_EQ(before, after);
    EXPECT_EQ(screen_text().find("modified"), std::string::npos);
  }
}

}  // namespace
}  // namespace tvn::test
