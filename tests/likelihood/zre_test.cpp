// Products of the relationship matrices with a block of vectors: through
// the pedigree, with a general relationship matrix read from its file, and
// by solves with the Cholesky factor of a supplied inverse, made and
// written once and reused only for the inverse it came from.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <vector>

#include "common/records.h"
#include "likelihood/avinf_zre.h"
#include "support/dense_reml.h"
#include "support/mme_build_fixture.h"

namespace tvn::test {
namespace {

class ZreTest : public MmeBuildTest {
 protected:
  // one random effect with n levels and kf rows, its block set to x
  void effect(int32_t n, int32_t kf, const Dense& x, const std::string& code = "NRM") {
    numbers.krand = 1;
    numbers.mfit = kf;
    effect_arrays(1);
    effect_levels(1, n, 0);
    model.krandom.alloc_b(Bounds{0, 1});
    model.krandom(1) = "perm";
    model.kovrnd.alloc(1);
    model.kovrnd(1) = code;
    zrematrx.zre.alloc(n, kf, 1);
    for (int32_t a = 1; a <= n; ++a)
      for (int32_t j = 1; j <= kf; ++j) zrematrx.zre(a, j, 1) = x(a, j);
  }
  void pedigree(const std::vector<int32_t>& s, const std::vector<int32_t>& d, const std::vector<double>& inv_d,
                bool incore) {
    const int32_t n = static_cast<int32_t>(s.size());
    pedigreelist.jdwec.alloc(n, 1);
    pedigreelist.kdwec.alloc(n, 1);
    for (int32_t a = 1; a <= n; ++a) {
      pedigreelist.jdwec(a, 1) = s[a - 1];
      pedigreelist.kdwec(a, 1) = d[a - 1];
    }
    if (incore) {
      geninverse.nrmcore(1) = true;
      nnrminverse.cor_nrmdia.alloc(n, 1);
      for (int32_t a = 1; a <= n; ++a) nnrminverse.cor_nrmdia(a, 1) = inv_d[a - 1];
    } else {
      // the diagonal record of the file holds the same values
      Dense Ainv(n);
      for (int32_t a = 1; a <= n; ++a) Ainv(a, a) = inv_d[static_cast<size_t>(a - 1)];
      write_nrm_file(1, Ainv);
    }
  }
  static void expect_block(const Dense& want, double tol = 1e-12) {
    for (int a = 1; a <= want.rows(); ++a)
      for (int j = 1; j <= want.cols(); ++j)
        EXPECT_NEAR(zrematrx.zre(a, j, 1), want(a, j), tol) << "level " << a << " row " << j;
  }
};

TEST_F(ZreTest, PedigreeProductsOfSmallPedigrees) {
  // a base animal with entry 1.0 leaves the vector unchanged
  effect(1, 1, {{3.0}});
  pedigree({0}, {0}, {1.0}, true);
  multzre_nrm(1, 1, 1);
  expect_block({{3.0}});
  // animal 2 the offspring of 1, second parent unknown (entry 1/0.75):
  // (x1, x2) -> (x1 + x2/2, x1/2 + x2), on each row of the block, from the
  // in-core diagonal and from the file
  for (const bool incore : {true, false}) {
    SCOPED_TRACE(incore ? "in core" : "file");
    restart();
    effect(2, 2, {{1.0, -2.0}, {4.0, 0.5}});
    pedigree({0, 1}, {0, 0}, {1.0, 1.0 / 0.75}, incore);
    multzre_nrm(1, 2, 2);
    expect_block({{1.0 + 2.0, -2.0 + 0.25}, {0.5 + 4.0, -1.0 + 0.5}});
  }
  // sire model: the second parent (maternal grandsire) passes a quarter
  restart();
  options.siremodel = true;
  effect(2, 1, {{1.0}, {2.0}});
  pedigree({0, 0}, {0, 0}, {1.0, 1.0}, true);
  pedigreelist.kdwec(2, 1) = 1;
  nnrminverse.cor_nrmdia(2, 1) = 1.0 / (1.0 - 1.0 / 16.0);
  multzre_nrm(1, 2, 1);
  expect_block({{1.0 + 0.25 * 2.0}, {0.25 * 1.0 + 2.0}}, 1e-12);
}

// A three-generation pedigree against the tabular relationship matrix.
TEST_F(ZreTest, PedigreeProductEqualsTheRelationshipMatrix) {
  const std::vector<int> s = {0, 0, 1, 1, 3, 3}, d = {0, 0, 2, 0, 4, 2};
  const Dense A = dense_nrm(s, d);
  std::vector<double> invd;
  for (int a = 0; a < 6; ++a) {
    const double fs = s[a] ? A(s[a], s[a]) - 1 : -1, fd = d[a] ? A(d[a], d[a]) - 1 : -1;
    const double dd = 1.0 - 0.25 * ((s[a] ? 1 + fs : 0) + (d[a] ? 1 + fd : 0));
    invd.push_back(1.0 / dd);
  }
  const Dense x = {{1, 0}, {0, 2}, {-1, 1}, {0.5, 0}, {0, 0}, {2, -3}};
  effect(6, 2, x);
  pedigree(std::vector<int32_t>(s.begin(), s.end()), std::vector<int32_t>(d.begin(), d.end()), invd, true);
  multzre_nrm(1, 6, 2);
  expect_block(A * x, 1e-12);
}

// A sex-linked effect: a female takes her sire's whole X, a male nothing from
// his sire; the product against the tabular sex-linked relationship matrix.
TEST_F(ZreTest, SexLinkedPedigreeProductEqualsItsRelationshipMatrix) {
  const std::vector<int> s = {0, 0, 1, 1, 3, 1, 5}, d = {0, 0, 2, 2, 4, 4, 6};
  const std::vector<bool> female = {false, true, false, true, false, true, false};
  const Dense A = dense_xnrm(s, d, female);
  // the Mendelian-sampling variances: what the parents' shares leave
  std::vector<double> invd;
  for (int a = 1; a <= 7; ++a) {
    const int si = female[a - 1] ? s[a - 1] : 0, di = d[a - 1];
    double v = 0;
    if (si) v += A(si, si);
    if (di) v += 0.25 * A(di, di) + (si ? A(si, di) : 0.0);
    invd.push_back(1.0 / (A(a, a) - v));
  }
  const Dense x = {{1, 0}, {0, 2}, {-1, 1}, {0.5, 0}, {0, 0}, {2, -3}, {1, 1}};
  effect(7, 2, x, "SEX");
  pedigree(std::vector<int32_t>(s.begin(), s.end()), std::vector<int32_t>(d.begin(), d.end()), invd, true);
  pedigreelist.jwsex.alloc(7, 1);
  for (int32_t a = 1; a <= 7; ++a) pedigreelist.jwsex(a, 1) = female[static_cast<size_t>(a - 1)] ? 2 : 1;
  multzre_nrm(1, 7, 2);
  expect_block(A * x, 1e-12);
}

// K of order 4 and its inverse
const Dense K = {{2.0, 0.5, 0.0, 0.2}, {0.5, 1.5, 0.3, 0.0}, {0.0, 0.3, 1.2, 0.1}, {0.2, 0.0, 0.1, 1.0}};
const Dense X4 = {{1.0, 0.0}, {0.0, 2.0}, {-1.0, 0.5}, {3.0, 0.0}};

void write_matrix(const std::string& file, const Dense& M, bool upper) {
  std::ofstream f(file);
  for (int i = 1; i <= M.rows(); ++i)
    for (int j = 1; j <= i; ++j)
      if (M(i, j) != 0.0) {
        if (upper) f << j << " " << i << " " << M(i, j) << "\n";
        else f << i << "," << j << ", " << M(i, j) << "\n";
      }
}

TEST_F(ZreTest, MatrixFileDenseAndSparseModes) {
  // 8 of 10 positions: dense; a sparser matrix: sparse
  const Dense Ks = {{2.0, 0.0, 0.0, 0.0}, {0.0, 1.5, 0.3, 0.0}, {0.0, 0.3, 1.2, 0.0}, {0.0, 0.0, 0.0, 1.0}};
  for (const bool sparse_mode : {false, true}) {
    SCOPED_TRACE(sparse_mode ? "sparse" : "dense");
    restart();
    const Dense& M = sparse_mode ? Ks : K;
    write_matrix("perm.matrix", M, sparse_mode);
    write_file("perm.chlsky", "1 1 99\n");  // the matrix file takes precedence
    effect(4, 2, X4, "GIN");
    multzre_grm(1, 4, 2);
    EXPECT_EQ(zrematrx.chlsky_mode, sparse_mode ? "SPARS" : "DENSE");
    expect_block(M * X4);
    EXPECT_NE(screen_text().find(sparse_mode ? " -->   50.0 % NZ elements (one triangle)"
                                              : " -->   80.0 % NZ elements (one triangle)"),
              std::string::npos)
        << screen_text();
  }
}

TEST_F(ZreTest, LevelOutsideTheEffectStops) {
  for (const char* line : {"5 1 0.5\n", "1 0 0.5\n"}) {
    restart();
    write_file("perm.matrix", std::string("1 1 2.0\n") + line);
    effect(4, 1, {{1}, {1}, {1}, {1}}, "GIN");
    EXPECT_STOP(multzre_grm(1, 4, 1), "levels must lie within 1 ..");
  }
}

// With no file the factor of the supplied inverse is made, written and
// then read back; a later product reads it without factorising again; a
// changed inverse makes it anew.
TEST_F(ZreTest, FactorFileIsMadeOnceAndReusedOnlyForItsInverse) {
  const Dense Kinv = gauss_jordan_inverse(K);
  effect(4, 2, X4, "GIN");
  gin_incore(1, Kinv, true);
  geninverse.nnginv.alloc(1);
  geninverse.nnginv(1) = 10;
  multzre_grm(1, 4, 2);
  expect_block(K * X4, 1e-11);
  EXPECT_NE(screen_text().find("Automatic calculation of *dense* Cholesky factor"), std::string::npos);
  EXPECT_NE(screen_text().find(" written out \"perm.chlsky\" with"), std::string::npos);
  ASSERT_TRUE(std::filesystem::exists("perm.chlsky"));
  EXPECT_FALSE(std::filesystem::exists("perm.chlsky.part"));
  const std::string text = read_file("perm.chlsky");
  EXPECT_EQ(text.rfind("# tavrin lower Cholesky factor of the inverse of perm", 0), 0u) << text;
  // read back: the same product, no factorisation
  clear_screen();
  for (int32_t a = 1; a <= 4; ++a)
    for (int32_t j = 1; j <= 2; ++j) zrematrx.zre(a, j, 1) = X4(a, j);
  multzre_grm(1, 4, 2);
  expect_block(K * X4, 1e-11);
  EXPECT_EQ(screen_text().find("Automatic calculation"), std::string::npos);
  // another inverse under the same name: the file is made again
  Dense K2 = K;
  K2(1, 1) = 3.0;
  gin_incore(1, gauss_jordan_inverse(K2), true);
  clear_screen();
  for (int32_t a = 1; a <= 4; ++a)
    for (int32_t j = 1; j <= 2; ++j) zrematrx.zre(a, j, 1) = X4(a, j);
  multzre_grm(1, 4, 2);
  EXPECT_NE(screen_text().find("was made from another inverse of perm"), std::string::npos) << screen_text();
  expect_block(K2 * X4, 1e-11);
}

// A factor prepared by the user (no header line) is read as it stands, in
// the sparse mode through the row store.
TEST_F(ZreTest, UserFactorFileInSparseMode) {
  const Dense L = {{2.0, 0, 0, 0}, {0.5, 1.5, 0, 0}, {0, 0, 1.2, 0}, {0, 0, 0, 1.0}};
  write_matrix("perm.chlsky", L, true);
  effect(4, 1, {{1.0}, {2.0}, {-1.0}, {0.5}}, "GIN");
  multzre_grm(1, 4, 1);
  EXPECT_EQ(zrematrx.chlsky_mode, "SPARS");
  // (L L')^-1 x
  const Dense KK = gauss_jordan_inverse(L * transpose(L));
  expect_block(KK * Dense{{1.0}, {2.0}, {-1.0}, {0.5}}, 1e-12);
}

TEST_F(ZreTest, SparseInverseWithoutFilesStops) {
  effect(4, 1, {{1}, {1}, {1}, {1}}, "GIN");
  gin_incore(1, gauss_jordan_inverse(K), true);
  geninverse.nnginv.alloc(1);
  geninverse.nnginv(1) = 7;  // 70 %
  EXPECT_STOP(multzre_grm(1, 4, 1), "Automatic calculation of *sparse* Cholesky factor for GIN matrix not implemented");
  EXPECT_NE(screen_text().find("Please set up \"perm.chlsky\" prior to analysis (hint: try --hchol)"),
            std::string::npos);
}

}  // namespace
}  // namespace tvn::test

namespace tvn::test {
namespace {

// With the in-core option each general relationship matrix keeps its own
// store: two effects read at the first call keep their own products later.
TEST_F(ZreTest, EachEffectKeepsItsOwnStoreInCore) {
  options.zre_incore = true;
  const Dense K2 = {{1.0, 0.0, 0.0, 0.0}, {0.0, 3.0, 0.0, 0.0}, {0.0, 0.0, 0.5, 0.1}, {0.0, 0.0, 0.1, 2.0}};
  numbers.krand = 2;
  numbers.mfit = 2;
  effect_arrays(2);
  effect_levels(1, 4, 0);
  effect_levels(2, 4, 8);
  model.krandom.alloc_b(Bounds{0, 2});
  model.krandom(1) = "perm";
  model.krandom(2) = "other";
  write_matrix("perm.matrix", K, false);
  write_matrix("other.matrix", K2, false);
  zrematrx.zre.alloc(4, 2, 2);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    for (int32_t k = 1; k <= 2; ++k)
      for (int32_t a = 1; a <= 4; ++a)
        for (int32_t j = 1; j <= 2; ++j) zrematrx.zre(a, j, k) = X4(a, j);
    multzre_grm(1, 4, 2);
    multzre_grm(2, 4, 2);
    const Dense w1 = K * X4, w2 = K2 * X4;
    for (int32_t k = 1; k <= 2; ++k)
      EXPECT_TRUE(same_elements(
          4, 2, [&](int a, int j) { return zrematrx.zre(a, j, k); },
          [&](int a, int j) { return (k == 1 ? w1 : w2)(a, j); }))
          << "matrix " << k;
    // the kept stores serve: the files are not needed any more
    std::filesystem::remove("perm.matrix");
    std::filesystem::remove("other.matrix");
    write_file("perm.matrix", "");
    write_file("other.matrix", "");
  }
}

// A factor file left incomplete under its temporary name by an interrupted
// run is not taken for the factor.
TEST_F(ZreTest, InterruptedFactorFileIsNotUsed) {
  write_file("perm.chlsky.part", "1 1 5.0\n");
  effect(4, 2, X4, "GIN");
  gin_incore(1, gauss_jordan_inverse(K), true);
  geninverse.nnginv.alloc(1);
  geninverse.nnginv(1) = 10;
  multzre_grm(1, 4, 2);
  expect_block(K * X4, 1e-11);
  EXPECT_FALSE(std::filesystem::exists("perm.chlsky.part"));
}

}  // namespace
}  // namespace tvn::test
