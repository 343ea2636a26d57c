// The first half of the hybrid marker model against dense computations on
// small pedigrees: the equation layout, the marker covariances, the blocks
// of the NRM inverse and "A22Inv.dat", the factor of A^11, the four
// imputation methods and the imputation files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/filenames.h"
#include "common/linked_list.h"
#include "common/model.h"
#include "common/orders.h"
#include "common/recfile.h"
#include "common/solveits.h"
#include "genomic/a22_fixture.h"
#include "hybrid/hybrid.h"
#include "hybrid/impute.h"
#include "s1step/s1step.h"
#include "solvers/solvers.h"

namespace tvn::test {
namespace {

// Writes 17 significant digits, enough for a double to come back from text with the same bits, so
// matrices sent through "A22Inv.dat" lose nothing on the way.
std::string num(double v) {
  std::ostringstream s;
  s.precision(17);
  s << v;
  return s.str();
}

double max_abs(const Dense& a) {
  double m = 0;
  for (int i = 1; i <= a.rows(); ++i)
    for (int j = 1; j <= a.cols(); ++j) m = std::max(m, std::abs(a(i, j)));
  return m;
}

// The lower triangle of x against that of y, relative to the largest of y.
void expect_lower_near(const Dense& x, const Dense& y, double tol, const std::string& what) {
  // The floor of 1e-300 avoids a division by zero when y is all zero. In that case even 1e-12 in x
  // becomes 1e288 and fails, so an expected zero matrix is in effect compared exactly.
  const double s = std::max(max_abs(y), 1e-300);
  for (int j = 1; j <= y.cols(); ++j)
    for (int i = j; i <= y.rows(); ++i) EXPECT_NEAR(x(i, j) / s, y(i, j) / s, tol) << what << " (" << i << "," << j << ")";
}

Dense dense_of(const Mat<double>& m) {
  return Dense::from_colmajor(m.data(), static_cast<int>(m.extent(1)), static_cast<int>(m.extent(2)),
                              static_cast<int>(m.extent(1)));
}

// Shared ground of the dense comparisons. setup() comes first because partition() and markers()
// take their sizes and numbering from singlestep; split_nrm() and blocks() follow in the tests.
// The lower-case blocks are parts of A^-1 and the upper-case ones parts of A.
class HybridTest : public A22Test {
 protected:
  // The fixture pedigree in file or core, its dense partitions by the
  // running numbers of the two types.
  void setup(bool incore = false) {
    // build() sets the types and so the running numbers, the inverse is then made from that
    // pedigree, and partition() needs both.
    build(fixture_pedigree(), fixture_types(), incore);
    ainv = incore ? incore_inverse(1, 25) : file_inverse(1, 25);
    partition();
    singlestep.krndgin = 1;
    singlestep.krndpoly = -1;
  }
  // Inverts the dense A^-1 to get A, then sorts the elements of both by the types of row and
  // column. Only the 12 block is kept off the diagonal, as the 21 block is its transpose. Call it
  // again after a change of types.
  void partition() {
    const int n1 = singlestep.nanim11, n2 = singlestep.nanim22;
    const Dense a = spd_inverse(ainv);
    a11 = Dense(n1);
    a12 = Dense(n1, n2);
    a22i = Dense(n2);
    A12 = Dense(n1, n2);
    A22 = Dense(n2);
    for (int r = 1; r <= 25; ++r)
      for (int c = 1; c <= 25; ++c) {
        // Running numbers start at 1 within each type. With types 1, 2, 1 animals 1 and 3 get 1
        // and 2 while animal 2 gets 1, so a number means an animal only together with its type.
        const int kr = singlestep.ieqkk(r), kc = singlestep.ieqkk(c);
        if (!geno(r) && !geno(c)) a11(kr, kc) = ainv(r, c);
        if (!geno(r) && geno(c)) {
          a12(kr, kc) = ainv(r, c);
          A12(kr, kc) = a(r, c);
        }
        if (geno(r) && geno(c)) {
          a22i(kr, kc) = ainv(r, c);
          A22(kr, kc) = a(r, c);
        }
      }
  }
  // A centred marker matrix of m markers, marker `mono` the same for all.
  void markers(int m, unsigned seed, int mono = 3) {
    const int n2 = singlestep.nanim22;
    // The fixed seed makes repeated calls with the same sizes give the same matrix, on which the
    // tests of file reuse rest; another seed stands for other genotypes.
    std::mt19937 rng(seed);
    m2 = Dense(n2, m);
    for (int j = 1; j <= m; ++j) {
      double s = 0;
      // Draws genotypes 0, 1 or 2 and sums them in the same pass. The column `mono` holds 1.0
      // throughout: its sum n2 is exact, its mean exactly 1, and centring leaves exact zeros. With
      // mono = 0 no column is constant by design, as j starts at 1.
      for (int i = 1; i <= n2; ++i) s += m2(i, j) = j == mono ? 1.0 : std::uniform_int_distribution<int>(0, 2)(rng);
      // Centres the marker: genotypes 0, 1, 2, 1 have the mean 1 and become -1, 0, 1, 0.
      for (int i = 1; i <= n2; ++i) m2(i, j) -= s / n2;
    }
    mems.nsnp = m;
    mems.xmm2.clear();
    mems.xmm2.alloc(n2, m);
    for (int j = 1; j <= m; ++j)
      for (int i = 1; i <= n2; ++i) mems.xmm2(i, j) = m2(i, j);
  }
  // M1 = A12 A22^-1 M2 from A; M1' A^11 M1; A^22 - A22^-1.
  Dense expected_xmm4() const {
    const Dense m1 = A12 * spd_inverse(A22) * m2;
    return transpose(m1) * a11 * m1;
  }
  // a22i is a block of the full inverse, not the inverse of A22. By the inverse of a partitioned
  // matrix the difference equals A^21 (A^11)^-1 A^12, the part that comes from the non-genotyped
  // animals.
  Dense expected_xmm33() const { return a22i - spd_inverse(A22); }
  // Gathers views for impute_products(). Call it after markers() and split_nrm(), which fill the
  // arrays it refers to; m2 is a bare pointer into mems.xmm2 and does not outlive another call of
  // markers(). The list for A^11 holds the lower triangle only.
  impute_blocks_t blocks() const {
    impute_blocks_t B;
    const mems_t& mm = mems;
    B.n1 = singlestep.nanim11;
    B.n2 = singlestep.nanim22;
    B.m = mm.nsnp;
    B.m2 = mm.xmm2.data();
    B.a11 = csr_of(B.n1, B.n1, linked_list.ifirst, linked_list.ivcol, linked_list.zhz);
    B.a12 = csr_of(B.n1, B.n2, mm.kfirst, mm.kvcol, mm.zhza12);
    B.a21 = csr_of(B.n2, B.n1, mm.kfirst2, mm.kvcol2, mm.zhza21);
    return B;
  }
  Dense ainv, a11, a12, a22i, A12, A22, m2;
};

// ------------------------------------------------------------ layout

struct layout_case {
  const char* what;
  std::vector<int32_t> types;
  // Coefficients per animal: each animal has q consecutive old equations, while the new order runs
  // through all animals of a type within a coefficient.
  int32_t q;
  bool a22only;
  std::vector<int32_t> expect;  // new numbers of old equations kkmrk0+1.. (then the polygenic ones)
};

TEST_F(HybridTest, LayoutTable) {
  // 3 animals; block 1 has 4 equations before the marker/animal effect;
  // with "a22only" the polygenic effect lies at 1..2q (kkpoly0 = 0).
  const std::vector<layout_case> cases = {
      {"one coefficient", {1, 2, 1}, 1, false, {5, 7, 6}},
      {"two coefficients: coefficient, then animal", {2, 1, 2}, 2, false, {7, 9, 5, 6, 8, 10}},
      {"a22only with two coefficients", {2, 1, 2}, 2, true, {7, 9, 5, 6, 8, 10, 1, 3, 2, 4}},
      {"no genotyped animal", {1, 1, 1}, 1, false, {5, 6, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    set_types(c.types);
    numbers.nanim = 3;
    mems.mrkfit = c.q;
    mems.kkmrk0 = 4;
    // Needs nanim11 from set_types(). For types 2, 1, 2 and q = 2 the genotyped block starts after
    // 4 + 2 * 1 = 6. The second coefficient of animal 3, the second genotyped one, then moves from
    // equation 10 to 6 + 2 + 2 = 10, and that of animal 1 from 6 to 6 + 2 + 1 = 9.
    mems.kkmark = 4 + c.q * singlestep.nanim11;
    mems.kkpoly0 = 0;
    singlestep.krndpoly = c.a22only ? 1 : -1;
    mems.how_poly = c.a22only ? "a22only" : "allanis";
    orders.ieqnew.alloc(4 + 3 * c.q);
    // Starts from the identity, so that any equation hybrid_layout() leaves alone keeps its old
    // number.
    for (int32_t i = 1; i <= orders.ieqnew.ubound(); ++i) orders.ieqnew(i) = i;
    hybrid_layout();
    std::vector<int32_t> got;
    for (int32_t i = 5; i <= 4 + 3 * c.q; ++i) got.push_back(orders.ieqnew(i));
    if (c.a22only)
      for (int32_t i = 1; i <= c.q * singlestep.nanim22; ++i) got.push_back(orders.ieqnew(i));
    EXPECT_EQ(got, c.expect);
  }
}

TEST_F(HybridTest, NoGenotypedAnimalSkipsTheMarkerCovarianceAndMatrix) {
  // renumber_genos leaves nsnp = 0 without genotyped animals: nothing
  // divides by it and no marker file is read
  set_types({1, 1, 1});
  mems.nsnp = 0;
  fudge_covars(1, 1, -1, mems.nsnp);
  EXPECT_FALSE(mems.sigmark.allocated());
  get_markmatrix();
  EXPECT_FALSE(mems.xmm2.allocated());
}

TEST_F(HybridTest, ApyAndHdf5AreRefused) {
  singlestep.krndmark = 1;
  // The effect, the number of markers and the pedigree are given, so that the stops below come
  // from the option under test and not from a missing requirement.
  mems.nsnp = 10;
  options.pedigrees = true;
  hhinverse.apylike = true;
  hhinverse.apy_form = "WOODBUR";
  EXPECT_STOP(s5start_checks(), "APY or Woodbury form of the genomic block (\"WOODBUR\") not available");
  clear_screen();
  hhinverse.apylike = false;
  options.hdf5 = true;
  EXPECT_STOP(s5start_checks(), "option \"--hdf5\" not available");
  clear_screen();
  options.hdf5 = false;
  singlestep.krndmark = -1;
  EXPECT_STOP(s5start_checks(), "Hybrid model chosen but effect no specified");
}

// ------------------------------------------------------------ marker covariances

TEST_F(HybridTest, MarkerCovariances) {
  // Rows hold the packed lower triangle of a covariance matrix (11, 21, 22 for two traits),
  // columns the random effects: 1 for the markers here, 2 for the polygenic effect below.
  model.cov.alloc_b(Bounds{1, 3}, Bounds{0, 2});
  model.cov.fill(0.0);
  // one trait: variance 10, 1000 markers
  model.cov(1, 1) = 10;
  fudge_covars(1, 1, -1, 1000);
  // The inverse of the variance per marker: 10 / 1000 = 0.01 gives 100.
  EXPECT_NEAR(mems.sigmark(1, 1), 100.0, 1e-9);
  for (double& v : mems.sigmark) v *= 1.0 / 1000;  // as get_markmatrix scales it
  EXPECT_NEAR(mems.sigmark(1, 1), 0.1, 1e-12);
  // two traits with correlation 1: rank 1 and the generalised inverse
  model.cov(1, 1) = 4;
  // The matrix [4 2; 2 1] has determinant 4 * 1 - 2 * 2 = 0 and no ordinary inverse.
  model.cov(2, 1) = 2;
  model.cov(3, 1) = 1;
  fudge_covars(2, 1, -1, 10);
  EXPECT_NE(screen_text().find("Potential numerical problem for covariance for \"alpha\""), std::string::npos);
  EXPECT_NE(screen_text().find("Rank: fitted"), std::string::npos) << screen_text();
  // The covariance per marker, (2 1)'(2 1) / 10. A generalised inverse is not unique, so its
  // defining property is tested and not its elements.
  const Dense v = Dense::of(2, 2, [](int i, int j) { return (i == 1 ? 2.0 : 1.0) * (j == 1 ? 2.0 : 1.0) / 10; });
  const Dense g = dense_of(mems.sigmark);
  EXPECT_LT(max_abs(v * g * v - v), 1e-10);  // V G V = V
  // "allanis" or no polygenic effect leave model.cov; "a22only" adds it
  model.cov(1, 2) = 5;
  fudge_covars(1, 1, 2, 10);
  EXPECT_EQ(model.cov(1, 1), 4);
  mems.how_poly = "a22only";
  fudge_covars(1, 1, -1, 10);
  EXPECT_EQ(model.cov(1, 1), 4);
  // The only call with both "a22only" and a polygenic effect: 4 + 5 = 9. It comes last because it
  // changes model.cov in place.
  fudge_covars(1, 1, 2, 10);
  EXPECT_EQ(model.cov(1, 1), 9);
}

// ------------------------------------------------------------ NRM blocks

TEST_F(HybridTest, BlocksAreTheDensePartitionFromFileAndCore) {
  for (const bool incore : {false, true}) {
    SCOPED_TRACE(incore ? "in core" : "file");
    restart();
    setup(incore);
    const int n1 = singlestep.nanim11, n2 = singlestep.nanim22;
    split_nrm(1, -1, false);
    const mems_t& mm = mems;
    // Compared without tolerance: splitting only moves elements of the inverse to their blocks and
    // does no arithmetic on them.
    EXPECT_EQ(block(n1, n2, mm.kfirst, mm.kvcol, mm.zhza12), a12);
    EXPECT_EQ(block(n2, n1, mm.kfirst2, mm.kvcol2, mm.zhza21), transpose(a12));
    const linked_list_t& l = linked_list;
    const Dense low = block(n1, n1, l.ifirst, l.ivcol, l.zhz);
    for (int i = 1; i <= n1; ++i) {
      // Elements above the diagonal must be absent from the list and show as zero here; a stored
      // upper element would count twice wherever the triangle is taken as symmetric.
      for (int j = 1; j <= n1; ++j) EXPECT_EQ(low(i, j), j <= i ? a11(i, j) : 0.0) << i << "," << j;
      EXPECT_EQ(l.ivcol(l.ifirst(i + 1) - 1), i);  // the diagonal last
    }
  }
}

TEST_F(HybridTest, A22InvFileInEitherTriangleOrBoth) {
  setup();
  const int n2 = singlestep.nanim22;
  // exactly symmetric, so that both listings carry the same values
  const Dense y = spd_inverse(A22);
  // Rounding can leave the two triangles of a computed inverse different in the last bits, which
  // would spoil the exact comparison of the three listings; the lower one is therefore mirrored.
  const Dense x = Dense::of(n2, n2, [&](int i, int j) { return y(std::max(i, j), std::min(i, j)); });
  std::vector<Dense> got;
  for (const char* form : {"upper", "lower", "both"}) {
    std::string s;
    for (int i = 1; i <= n2; ++i)
      for (int j = 1; j <= n2; ++j) {
        const bool up = j >= i, lo = j <= i;
        const std::string f(form);
        if ((f == "upper" && up) || (f == "lower" && lo) || f == "both")
          s += std::to_string(i) + " " + std::to_string(j) + " " + num(x(i, j)) + " 7 8\n";
      }
    // The two further numbers on each line and the blank line at the end must be passed over by
    // the reader.
    write_file("A22Inv.dat", s + "\n");
    get_a222();
    got.push_back(block(n2, n2, mems.kfirst3, mems.kvcol3, mems.zhza22));
  }
  for (int i = 1; i <= n2; ++i)
    for (int j = 1; j <= n2; ++j) EXPECT_NEAR(got[0](i, j), j <= i ? x(i, j) : 0.0, 1e-9) << i << "," << j;
  EXPECT_EQ(got[1], got[0]);
  // An off-diagonal element listed as (1,2) and again as (2,1) must be taken once, not summed: 0.5
  // stays 0.5.
  EXPECT_EQ(got[2], got[0]);
  // One index just below and one just above the range 1 to n2, each after a valid line, so that
  // the stop comes from the range check.
  for (const std::string& bad : std::vector<std::string>{"0 1 1.0\n", "1 " + std::to_string(n2 + 1) + " 1.0\n"}) {
    write_file("A22Inv.dat", "1 1 2.0\n" + bad);
    clear_screen();
    EXPECT_STOP(get_a222(), "must be running numbers of genotyped animals, 1 to");
  }
  std::filesystem::remove("A22Inv.dat");
  clear_screen();
  EXPECT_STOP(get_a222(), "file \"A22Inv.dat\" not found");
}

// ------------------------------------------------------------ the factor of A^11

TEST_F(HybridTest, FactorOfAChainHasNoFillAndReassemblesA11) {
  // animals 1..6 a chain of sires (no dams), 7 a genotyped founder
  build({{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {0, 0}}, {1, 1, 1, 1, 1, 1, 2});
  singlestep.krndgin = 1;
  const int n1 = 6;
  const Dense ai = file_inverse(1, 7);
  orders.ieqnew.alloc(5);
  // Fills in 9, 8, 7, 6, 5, a pattern unlike the identity, so that any use of this shared vector
  // by the factorisation that is not undone shows up.
  for (int i = 1; i <= 5; ++i) orders.ieqnew(i) = 10 - i;
  const std::vector<int32_t> before(orders.ieqnew.begin(), orders.ieqnew.end());
  mems.how_impute = "choles";
  // Set before split_nrm() so that the factor for "choles" is still to be made.
  mems.mam11_done = false;
  split_nrm(1, -1, false);
  const a11_factor_t& c = hybrid_a11_factor();
  // Six animals in a chain have five parent-offspring links, hence five elements below the
  // diagonal; any fill would raise the count.
  EXPECT_EQ(c.f.maxlnz, n1 - 1);
  // Six diagonal elements and five links make 11.
  EXPECT_EQ(c.nrczhz, 2 * n1 - 1);
  EXPECT_EQ(std::vector<int32_t>(orders.ieqnew.begin(), orders.ieqnew.end()), before);
  Dense L(n1);
  for (int k = 1; k <= n1; ++k) {
    L(k, k) = c.f.dia(k);
    // Values and row subscripts are stored apart, with their own column starts. The shift turns a
    // position among the values into one among the subscripts: starts of 5 and 3 give -2, so value
    // 5 has its row at position 3.
    const int64_t shift = c.f.ixvec2(k) - c.f.ixvec1(k);
    for (int64_t p = c.f.ixvec1(k); p < c.f.ixvec1(k + 1); ++p) L(c.f.ixsub(shift + p), k) = c.f.xspars(p);
  }
  Dense pap(n1);
  // The factor belongs to the reordered matrix, so A^11 is permuted the same way. Animal numbers
  // serve directly because the non-genotyped animals are 1 to 6.
  for (int i = 1; i <= n1; ++i)
    for (int j = 1; j <= n1; ++j) pap(i, j) = ai(c.perm(i), c.perm(j));
  EXPECT_LT(max_abs(L * transpose(L) - pap), 1e-12);
}

TEST_F(HybridTest, ANonPositiveDefiniteA11Stops) {
  // the lower triangle of [1 2; 2 1]
  Vec<int64_t> s(3);
  Vec<int32_t> col(3);
  Vec<double> val(3);
  // Row starts, with the end as a last entry: row 1 has one element, row 2 has two. Elimination
  // leaves the second pivot 1 - 2 * 2 = -3.
  s(1) = 1, s(2) = 2, s(3) = 4;
  col(1) = 1, col(2) = 1, col(3) = 2;
  val(1) = 1, val(2) = 2, val(3) = 1;
  a11_factor_t c;
  EXPECT_STOP(chol_a11(csr_of(2, 2, s, col, val), 1e-8, c), "A^11 is not positive definite");
}

// ------------------------------------------------------------ imputation

TEST_F(HybridTest, FourMethodsGiveTheDenseProducts) {
  // 7 markers: one short block of markers; 150: nine whole blocks and a
  // short one
  for (const int m : {7, 150}) {
    SCOPED_TRACE(m);
    restart();
    setup();
    markers(m, 11);
    const Dense x4 = expected_xmm4(), x33 = expected_xmm33();
    // the identity behind the methods: M1 = -(A^11)^-1 A^12 M2
    EXPECT_LT(max_abs(spd_inverse(a11) * a12 * m2 + A12 * spd_inverse(A22) * m2), 1e-10);
    for (const std::string method : {"choles", "pardis", "imppcg", "imppcs"}) {
      SCOPED_TRACE(method);
      mems.how_impute = method;
      // Only "choles" needs the factor of A^11, so only for it is that step marked as still to be
      // done when split_nrm() runs.
      mems.mam11_done = method != "choles";
      split_nrm(1, -1, false);
      Mat<double> xmm4(m, m), xmm33(singlestep.nanim22, singlestep.nanim22);
      impute_stats_t st;
      impute_products(method, blocks(), &hybrid_a11_factor(), 1e-8, 1e-10, xmm4, &xmm33, st);
      // The direct methods are exact up to rounding; the iterative ones stop at the limits passed
      // above and get a wider tolerance.
      const double tol = method.substr(0, 3) == "imp" ? 1e-5 : 1e-12;
      expect_lower_near(dense_of(xmm4), x4, tol, "xmm4");
      expect_lower_near(dense_of(xmm33), x33, tol, "xmm33");
      // xmm4 = M2' xmm33 M2
      expect_lower_near(dense_of(xmm4), transpose(m2) * x33 * m2, tol, "M2' xmm33 M2");
      // the monomorphic marker: an exact zero column
      for (int i = 3; i <= m; ++i) EXPECT_EQ(xmm4(i, 3), 0.0) << i;
      check_xmm4_diagonal(xmm4, m, "imputing");
      EXPECT_EQ(st.nonconverged, 0);
      mems.mam11_done = true;
    }
  }
}

TEST_F(HybridTest, PardisSolvesBlocksOf250AndAShortOne) {
  setup();
  markers(251, 5);
  split_nrm(1, -1, false);
  Mat<double> xmm4(251, 251);
  impute_stats_t st;
  // The factor and xmm33 are both optional here: "pardis" works without the former, and a null
  // xmm33 means that it is not wanted.
  impute_products("pardis", blocks(), nullptr, 1e-8, 1e-10, xmm4, nullptr, st);
  EXPECT_EQ(st.widths, (std::vector<int32_t>{250, 1}));
  expect_lower_near(dense_of(xmm4), expected_xmm4(), 1e-12, "xmm4");
  EXPECT_GT(st.peak_bytes, 0);
}

TEST_F(HybridTest, NonConvergenceIsCountedWithItsResidual) {
  setup();
  // mono = 0 leaves out the constant marker, whose zero right-hand side would need no iterates;
  // all four markers can then count as not converged.
  markers(4, 2, 0);
  split_nrm(1, -1, false);
  // (SSOR reaches a residual of exactly zero on this small system, which
  // counts as converged)
  for (const char* method : {"imppcg"}) {
    Mat<double> xmm4(4, 4);
    impute_stats_t st;
    // limits no iterate meets
    impute_products(method, blocks(), nullptr, -1.0, -1.0, xmm4, nullptr, st);
    EXPECT_EQ(st.nonconverged, 4) << method;
    // The solutions themselves are good; only the impossible limits make them count as failures.
    EXPECT_LT(st.worst, 1e-8) << method;
  }
}

TEST_F(HybridTest, DiagonalCheckOnComputedValues) {
  Mat<double> x(3, 3);
  x.fill(0.0);
  x(1, 1) = 2.0;
  check_xmm4_diagonal(x, 3, "reading");  // zeros pass
  x(2, 2) = -1e-3;
  EXPECT_STOP(check_xmm4_diagonal(x, 3, "reading"), "suspicious diagonal element found");
  // NaN makes every ordered comparison false, so a plain test for a negative diagonal would let it
  // through.
  x(2, 2) = std::nan("");
  clear_screen();
  EXPECT_STOP(check_xmm4_diagonal(x, 3, "imputing"), "Error in imputing M1A11M1 for marker no.");
}

// ------------------------------------------------------------ the files

class HybridFiles : public HybridTest {
 protected:
  // Sets up a run as if the program were started anew: restart() drops the state in memory, while
  // files from an earlier run stay in the directory and can be reused.
  void run_setup(int m = 6, unsigned seed = 3) {
    restart();
    setup();
    markers(m, seed);
    mems.how_poly = "a22only";
    singlestep.krndpoly = 2;
    // A22-inverse for "a22only" (not read by the imputation itself)
    const Dense x = spd_inverse(A22);
    std::string s;
    for (int i = 1; i <= singlestep.nanim22; ++i)
      for (int j = i; j <= singlestep.nanim22; ++j) s += std::to_string(i) + " " + std::to_string(j) + " " + num(x(i, j)) + "\n";
    write_file("A22Inv.dat", s);
    solveits.c_conver = 1e-8;
    solveits.d_conver = 1e-10;
  }
};

TEST_F(HybridFiles, ComputedThenReusedThenRecomputedForOtherData) {
  run_setup();
  s5step_markers_tx();
  ASSERT_TRUE(std::filesystem::exists("M1A11M1imputed.BIN"));
  ASSERT_TRUE(std::filesystem::exists("A21A11A12imput.BIN"));
  EXPECT_NE(screen_text().find("begin impute_m11"), std::string::npos);
  // Copied now, because the next run_setup() clears mems.
  const Dense x4 = dense_of(mems.xmm4), x33 = dense_of(mems.xmm33);
  expect_lower_near(x4, expected_xmm4(), 1e-6, "computed");
  // the same run again reads both files
  run_setup();
  s5step_markers_tx();
  EXPECT_EQ(screen_text().find("begin impute_m11"), std::string::npos) << screen_text();
  EXPECT_NE(screen_text().find("M1A11M1 sucessfully read from \"M1A11M1imputed.BIN\""), std::string::npos);
  for (int j = 1; j <= 6; ++j)
    for (int i = j; i <= 6; ++i) EXPECT_EQ(mems.xmm4(i, j), x4(i, j));
  // Exact equality holds because the values come back from a binary file and are not computed
  // again.
  for (int j = 1; j <= singlestep.nanim22; ++j)
    for (int i = j; i <= singlestep.nanim22; ++i) EXPECT_EQ(mems.xmm33(i, j), x33(i, j));
  EXPECT_EQ(linked_list.ifirst(singlestep.nanim11 + 1) - 1, mems.nrc11);  // A^11 split for the equations
  // another marker matrix, then another pedigree split (types): recomputed
  for (const int variant : {1, 2}) {
    run_setup(6, variant == 1 ? 4 : 3);
    if (variant == 2) {
      // Changes the type of animal 25. Counts come first, then running numbers, then the dense
      // blocks and markers, whose sizes depend on both.
      singlestep.itvec(25) = 2;
      count_genos();
      renumber_genos(0);
      partition();
      markers(6, 3);
    }
    s5step_markers_tx();
    EXPECT_NE(screen_text().find("not made from this run's genotypes, pedigree and markers"), std::string::npos)
        << variant;
    expect_lower_near(dense_of(mems.xmm4), expected_xmm4(), 1e-6, "recomputed");
  }
  // an impute-only run refuses an existing file
  run_setup();
  options.imputeonly = true;
  EXPECT_STOP(s5step_markers_tx(), "will not overwrite: delete or rename");
}

TEST_F(HybridFiles, DirectMethodsOfTheRunLeaveA11ForTheEquations) {
  for (const std::string method : {"choles", "pardis"}) {
    SCOPED_TRACE(method);
    run_setup();
    // Without the removal the second method would read the results of the first and never be run.
    std::filesystem::remove("M1A11M1imputed.BIN");
    std::filesystem::remove("A21A11A12imput.BIN");
    mems.how_impute = method;
    s5step_markers_tx();
    expect_lower_near(dense_of(mems.xmm4), expected_xmm4(), 1e-12, "xmm4");
    expect_lower_near(dense_of(mems.xmm33), expected_xmm33(), 1e-12, "xmm33");
    const int n1 = singlestep.nanim11;
    // The direct methods work on A^11 during imputation; the equations need its lower triangle
    // afterwards with the original values and order.
    const Dense low = block(n1, n1, linked_list.ifirst, linked_list.ivcol, linked_list.zhz);
    for (int i = 1; i <= n1; ++i)
      for (int j = 1; j <= i; ++j) EXPECT_EQ(low(i, j), a11(i, j)) << i << "," << j;
  }
}

TEST_F(HybridFiles, RoundTripAndAnInterruptedWriteLeavesNoFile) {
  // x has one row more than the order 3 that is written, so the writer must step by the true
  // column length; the values 10 i + j tell their place, as 32 for row 3, column 2.
  Mat<double> x(4, 3), y(3, 3);
  for (int j = 1; j <= 3; ++j)
    for (int i = 1; i <= 4; ++i) x(i, j) = 10 * i + j;
  impute_header_t h{5, 3, 3, 77, 88};
  write_impute_file("f.BIN", h, x, 3);
  ASSERT_TRUE(read_impute_file("f.BIN", h, y, 3));
  for (int j = 1; j <= 3; ++j)
    for (int i = j; i <= 3; ++i) EXPECT_EQ(y(i, j), x(i, j));
  impute_header_t other = h;
  // One differing field in the header is enough to refuse the file.
  other.nrm_digest = 89;
  EXPECT_FALSE(read_impute_file("f.BIN", other, y, 3));
  // a write that stops half way (the matrix has fewer columns than the order)
  EXPECT_ANY_THROW(write_impute_file("g.BIN", h, x, 4));
  EXPECT_FALSE(std::filesystem::exists("g.BIN"));
  // The name with ".part" must be gone too, so that a failed write leaves nothing a later run
  // could meet.
  EXPECT_FALSE(std::filesystem::exists("g.BIN.part"));
  // a file of the layout without header is not taken
  {
    RecWriter w("old.BIN");
    // Writes each column from its diagonal down, 3, 2 and 1 values, with no header record before
    // them.
    for (int j = 1; j <= 3; ++j) w.put(std::span<const double>(&x(j, j), static_cast<size_t>(4 - j)));
    w.close();
  }
  EXPECT_FALSE(read_impute_file("old.BIN", h, y, 3));
}

}  // namespace
}  // namespace tvn::test
