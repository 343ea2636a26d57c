// Failures of the sparse factorisations and what they leave behind, the
// fall-back from supernodes to columns, and the factor of the augmented
// mixed model matrix.
#include <cstring>

#include "factor_fixture.h"
#include "likelihood/likelihood.h"

namespace tvn::test {
namespace {

class FactorFailTest : public TvnTest {
 protected:
  void TearDown() override {
    jvgsfct_fail_node = 0;
    TvnTest::TearDown();
  }
};

bool same(const double* a, const double* b, int64_t n) {
  return n == 0 || std::memcmp(a, b, static_cast<size_t>(n) * sizeof(double)) == 0;
}

// Positions of the entries of columns 1 .. c in xspars.
int64_t upto(const factor_t& f, int32_t c) { return f.ixvec1(c + 1) - 1; }

// The matrix with its pivot j moved to `piv`: a(j,j) = sum of L(j,k)^2 + piv.
Dense with_pivot(const Dense& a, int32_t j, double piv) {
  Dense l;
  EXPECT_TRUE(try_cholesky(a, l));
  Dense b = a;
  double s = 0;
  for (int32_t k = 1; k < j; ++k) s += l(j, k) * l(j, k);
  b(j, j) = s + piv;
  return b;
}

TEST_F(FactorFailTest, PivotTestOfTheColumnFactorisation) {
  // column 1 has no updates, so its adjusted diagonal is the entry itself
  struct pcase {
    double a11;
    int32_t flag;
    bool message;
  } cases[] = {{1e-8, 0, false}, {0.999e-8, 1, false}, {-1.0, 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a11);
    Dense a = random_spd(40, 0.1, 21);
    for (int32_t i = 2; i <= 40; ++i) a.sym(i, 1, 0.0);
    a(1, 1) = c.a11;
    stored_t s(a);
    clear_screen();
    int32_t iflag = -1;
    ggsfct(0, 40, s.f, iflag, 1e-8, false);
    EXPECT_EQ(iflag, c.flag);
    EXPECT_EQ(screen_text().find("Routine GGSFCT: invalid pivot") != std::string::npos, c.message);
  }
}

TEST_F(FactorFailTest, PivotFailureLeavesTheLaterColumnsUntouched) {
  const Dense a = random_spd(90, 0.06, 11);
  const int32_t n = a.rows(), j = 50;
  const Dense b = with_pivot(a, j, -0.5);
  // in the column loop (with and without a dense block after it) and in
  // the dense block
  for (int32_t m : {0, 20, 60}) {
    SCOPED_TRACE(m);
    stored_t good(a), bad(b);
    const stored_t entry(b);
    int32_t iflag = 0;
    ggsfct(m, n, good.f, iflag, 1e-8, false);
    ASSERT_EQ(iflag, 0);
    clear_screen();
    ggsfct(m, n, bad.f, iflag, 1e-8, false);
    EXPECT_EQ(iflag, j);
    // columns before the failing one are those of the factor, except in a
    // failing dense block, whose columns all keep their entry values
    const int32_t done = m >= n - j + 1 ? n - m : j - 1;
    EXPECT_TRUE(same(bad.f.dia.data(), good.f.dia.data(), done));
    EXPECT_TRUE(same(bad.f.xspars.data(), good.f.xspars.data(), upto(bad.f, done)));
    EXPECT_TRUE(same(bad.f.dia.data() + done, entry.f.dia.data() + done, n - done));
    EXPECT_TRUE(same(bad.f.xspars.data() + upto(bad.f, done), entry.f.xspars.data() + upto(bad.f, done),
                     bad.f.maxlnz - upto(bad.f, done)));
    if (m == 60) {
      EXPECT_NE(screen_text().find("\"GGSFCT\": Routine DPOTRF returned error code"), std::string::npos);
    } else {
      EXPECT_NE(screen_text().find("Routine GGSFCT: invalid pivot"), std::string::npos);
    }
  }
}

TEST_F(FactorFailTest, DenseBlockFailureEndsABlupOnlyRun) {
  const Dense b = with_pivot(random_spd(90, 0.06, 11), 50, -0.5);
  stored_t s(b);
  options.bluponly = true;
  int32_t iflag = 0;
  EXPECT_STOP(ggsfct(60, 90, s.f, iflag, 1e-8, false), "returned error code");
}

TEST_F(FactorFailTest, SupernodalFailureKeepsFinishedNodesAndSwitchesToColumns) {
  // the failing pivot in a supernode of 41 columns (the team's dense
  // kernels) and in one of a few columns (the column kernel)
  struct fcase {
    const char* name;
    Dense a;
    int32_t j;
  };
  for (auto& [name, a, j] : std::vector<fcase>{{"nodes 40 and 41", blocks_spd({40, 41}, 30, 12, 12), 60},
                                               {"random", random_spd(90, 0.06, 11), 30}}) {
    SCOPED_TRACE(name);
    Dense l;
    ASSERT_TRUE(try_cholesky(a, l));
    stored_t s(with_pivot(a, j, -0.5), true);
    int32_t d = 1;
    while (s.f.inode(d + 1) >= j) ++d;  // the node holding column j
    const int32_t done = s.f.inode(d + 1);
    options.supernode = true;
    clear_screen();
    // the status names the failing pivot
    EXPECT_EQ(jvgsfct_right_nodes(a.rows(), s.f), j);
    EXPECT_NE(screen_text().find("... switching to scheme avoiding use of \"DPOTRF\""), std::string::npos);
    // the failing node's block stays in ttt2
    EXPECT_EQ(s.f.ttt2.lbound(1), done + 1);
    const Dense got = from_factor(s.f);
    double dm = 0, ym = 0;
    for (int32_t c = 1; c <= done; ++c)
      for (int32_t r = c; r <= a.rows(); ++r) {
        dm = std::max(dm, std::fabs(got(r, c) - l(r, c)));
        ym = std::max(ym, std::fabs(l(r, c)));
      }
    EXPECT_LT(roundings(dm, ym, a.rows()), 10.0);
  }
}

TEST_F(FactorFailTest, ForcedSupernodalFailureFallsBackWithTheSameLogDeterminant) {
  for (const Dense& a : {blocks_spd({40, 41}, 30, 12, 12), small_nodes_spd()}) {
    stored_t direct(a, true), ok(a, true), s(a, true);
    int32_t iflag = 0;
    ggsfct(0, a.rows(), direct.f, iflag, 1e-8, false);
    ASSERT_EQ(iflag, 0);
    jvgsfct_right_nodes(a.rows(), ok.f);
    for (int32_t d : {1, 2, s.f.nnode}) {
      SCOPED_TRACE(d);
      s.reload();
      options.supernode = true;
      jvgsfct_fail_node = d;
      const int32_t status = jvgsfct_right_nodes(a.rows(), s.f);
      jvgsfct_fail_node = 0;
      ASSERT_NE(status, 0);
      // the caller rebuilds the matrix and factorises it by columns
      s.reload();
      ggsfct(0, a.rows(), s.f, iflag, 1e-8, false);
      ASSERT_EQ(iflag, 0);
      EXPECT_EQ(logdet(s.f), logdet(direct.f));
      EXPECT_EQ(s.f.dia(a.rows()), direct.f.dia(a.rows()));
      EXPECT_NEAR(logdet(s.f), logdet(ok.f), 1e-12 * a.rows() * std::fabs(logdet(ok.f)));
    }
  }
}

TEST_F(FactorFailTest, ProgressLinesOfTheColumnFactorisation) {
  stored_t s(random_spd(90, 0.06, 11));
  clear_screen();
  sparse.gsfct_int = 20;
  int32_t iflag = 0;
  ggsfct(0, 90, s.f, iflag, 1e-8, false);
  EXPECT_EQ(screen_text(), "");
  s.reload();
  ggsfct(30, 90, s.f, iflag, 1e-8, true);
  EXPECT_EQ(screen_text(), "Factorise MMM          20\nFactorise MMM          40\nFactorise MMM          60\n");
}

}  // namespace
}  // namespace tvn::test
