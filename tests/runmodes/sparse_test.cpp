// The sparse path of the invert-only run: the adjacency from the row-linked
// store, the partial inverse within the pattern of the factor, the factor
// itself, and the diagonal files.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/linked_list.h"
#include "common/units.h"
#include "output/randsoln.h"
#include "runmodes/inv_fixture.h"
#include "runmodes/inverse_only.h"

namespace tvn::test {
namespace {

namespace fs = std::filesystem;

// A random sparse positive definite matrix: about `per` off-diagonal
// elements a row, diagonally dominant.
Dense random_sparse_spd(int n, int per, unsigned seed) {
  std::mt19937 g(seed);
  std::uniform_int_distribution<int> col(1, n);
  std::uniform_real_distribution<double> u(-1, 1);
  Dense a(n);
  for (int i = 1; i <= n; ++i)
    for (int k = 0; k < per; ++k) {
      const int j = col(g);
      if (j == i) continue;
      a(i, j) = a(j, i) = u(g);
    }
  for (int i = 1; i <= n; ++i) {
    double s = 0;
    for (int j = 1; j <= n; ++j) s += std::abs(a(i, j));
    a(i, i) = s + 0.5 + 0.5 * u(g);
  }
  return a;
}

// The store after reading (1,1), (2,1), (2,2), (3,3) becomes the
// adjacency of the whole pattern, each given diagonal twice.
TEST_F(InvTest, AdjacencyOfTheWholePatternInPlace) {
  write_file("a.dat", "2 1 1\n1 1 1\n3 3 1\n2 2 1\n");
  LineReader in;
  ASSERT_EQ(in.open("a.dat"), 0);
  MatrixLines lines(in, false, 3);
  linked_list_t l;
  get_spmatrix_new(l, lines, 3, 5, false);
  EXPECT_EQ(l.nrczhz, 4);
  build_adj(l, 3);
  const std::vector<int64_t> first = {1, 4, 7, 9};
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(l.ifirst(i), first[i - 1]) << i;
  const std::vector<int32_t> cols = {1, 1, 2, 1, 2, 2, 3, 3};
  for (int p = 1; p <= 8; ++p) EXPECT_EQ(l.ivcol(p), cols[p - 1]) << p;
  EXPECT_GE(l.ivcol.size(), 8 + 2 * 3);

  // line by line, the same store
  linked_list_t m;
  get_spmatrix(m, lines, 3, 5, false);
  build_adj(m, 3);
  for (int p = 1; p <= 8; ++p) EXPECT_EQ(m.ivcol(p), cols[p - 1]) << p;
}

struct SparseCase {
  const char* label;
  std::vector<std::string> extra;
  int n;
  int per;
};

const SparseCase kSparse[] = {{"supernodes amd", {}, 150, 3},
                              {"columns", {"--old"}, 150, 3},
                              {"supernodes mmd", {"--mmd"}, 90, 4},
                              {"supernodes metis", {"--metis"}, 120, 2},
                              {"dense-ish", {}, 40, 12}};

using PartialInverse = CaseTest<InvTest, SparseCase>;

// Every element written is the element of the dense inverse, the pattern
// of the input is among them, the diagonal is whole, and the log
// determinant that of the matrix.
TEST_P(PartialInverse, EqualsTheDenseInverseOnThePattern) {
  const auto& c = GetParam();
  const Dense a = random_sparse_spd(c.n, c.per, 31 + static_cast<unsigned>(c.n));
  write_file("s.dat", matrix_text(a, true));
  std::vector<std::string> args = {"--invspa", "s.dat"};
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  ASSERT_EQ(run(args), 0) << screen_text();
  const Dense x = spd_inverse(a);
  const auto lines = rows_of("s.dat.inv");
  Dense seen(c.n);
  double scale = 0;
  for (int i = 1; i <= c.n; ++i) scale = std::max(scale, std::abs(x(i, i)));
  for (const auto& r : lines) {
    ASSERT_EQ(r.size(), 3u);
    const int i = static_cast<int>(r[0]), j = static_cast<int>(r[1]);
    EXPECT_NEAR(r[2], x(i, j), 1e-12 * scale) << i << "," << j;
    seen(i, j) = seen(j, i) = 1;
  }
  for (int i = 1; i <= c.n; ++i)
    for (int j = 1; j <= i; ++j) {
      if (a(i, j) != 0) {
        EXPECT_EQ(seen(i, j), 1) << "element " << i << "," << j << " not written";
      }
    }
  const auto d = rows_of("s.dat.diainv");
  ASSERT_EQ(d.size(), static_cast<size_t>(c.n));
  for (int i = 1; i <= c.n; ++i) EXPECT_NEAR(d[i - 1][1], x(i, i), 1e-12 * scale);
  EXPECT_NEAR(det_of("s.dat.det"), logdet(a), 1e-10 * c.n);
  EXPECT_TRUE(shown(" NB: Sparse matrix inverse: \"structural\" SUBSET only !"));
}

INSTANTIATE_TEST_SUITE_P(Inversion, PartialInverse, ::testing::ValuesIn(kSparse),
                         named_by([](const SparseCase& c) { return c.label; }));

// The inverse of the numerator relationship matrix of a small inbred
// pedigree, by Henderson's rules: its partial inverse holds the
// relationships, its diagonal 1 + F.
TEST_F(InvTest, RelationshipInverseOfAnInbredPedigree) {
  const InbredPedigree p;
  const int n = p.A.rows();
  const Dense& A = p.A;
  const Dense& Ainv = p.Ainv;
  const double sumlogd = p.sumlogd;
  write_file("nrm.gin", matrix_text(Ainv, false, "-3.2 DENSE"));
  ASSERT_EQ(run({"--invspa", "nrm.gin"}), 0) << screen_text();
  EXPECT_TRUE(shown(inv::f4("   Skip (single) \"header\" line", true)));
  const auto d = rows_of("nrm.gin.diainv");
  ASSERT_EQ(d.size(), static_cast<size_t>(n));
  for (int i = 1; i <= n; ++i) EXPECT_NEAR(d[i - 1][1], A(i, i), 1e-13) << "1 + F of " << i;
  EXPECT_GT(A(6, 6), 1.2);  // an inbred animal
  for (const auto& r : rows_of("nrm.gin.inv"))
    EXPECT_NEAR(r[2], A(static_cast<int>(r[0]), static_cast<int>(r[1])), 1e-13);
  EXPECT_NEAR(det_of("nrm.gin.det"), -sumlogd, 1e-12);
}

// "--hchol": the factor in the input order, L L' = A; the run ends there.
TEST_F(InvTest, CholeskyFactorInTheInputOrder) {
  const int n = 60;
  const Dense a = random_sparse_spd(n, 3, 17);
  write_file("h.gin", matrix_text(a));
  ASSERT_EQ(run({"--hchol", "h.gin"}), 0) << screen_text();
  ASSERT_TRUE(fs::exists("h.chlsky"));
  EXPECT_FALSE(fs::exists("h.gin.inv"));
  EXPECT_FALSE(fs::exists("h.gin.diainv"));
  Dense L(n);
  for (const auto& r : rows_of("h.chlsky")) {
    const int c = static_cast<int>(r[0]), row = static_cast<int>(r[1]);
    EXPECT_GE(row, c);
    L(row, c) = r[2];
  }
  EXPECT_TRUE(same_matrix(L * transpose(L), a));
  EXPECT_TRUE(shown(inv::f3("Output file: Cholesky factor of sparse matrix", "\"h.chlsky\"")));
  EXPECT_TRUE(shown(" Log determinant of input matrix"));
}

// A tridiagonal matrix: its minimum degree order makes no fill, so the
// partial inverse holds the 5 elements of its pattern and not (3,1).
TEST_F(InvTest, TridiagonalGivesFiveElements) {
  write_file("t.dat", "1 1 2\n2 1 -1\n2 2 2\n3 2 -1\n3 3 2\n");
  ASSERT_EQ(run({"--invspa", "t.dat"}), 0) << screen_text();
  const auto r = rows_of("t.dat.inv");
  EXPECT_EQ(r.size(), 5u);
  const Dense x = spd_inverse(Dense{{2, -1, 0}, {-1, 2, -1}, {0, -1, 2}});
  for (const auto& e : r) {
    const int i = static_cast<int>(e[0]), j = static_cast<int>(e[1]);
    EXPECT_LE(std::abs(i - j), 1);
    EXPECT_NEAR(e[2], x(i, j), 1e-15);
  }
  EXPECT_TRUE(shown(inv::f2("No. of non-zero elements ", 5)));
  EXPECT_TRUE(shown(" NB: Sparse matrix inverse: \"structural\" SUBSET only !"));
  EXPECT_TRUE(shown(inv::f2("                 maxlnz", 2)));
}

// "--hdiag": the diagonal as an H-inverse diagonal file beside the input,
// with the identities of a codes file of n lines, without them (and a
// screen line) when it is short; what the solution writer reads back.
TEST_F(InvTest, HInverseDiagonalWithAndWithoutIdentities) {
  const Dense h = random_sparse_spd(5, 2, 3);
  const Dense x = spd_inverse(h);
  write_file("Hinverse.gin", matrix_text(h));
  write_file("Hinverse.codes", "1 501\n2 502\n3 503\n4 504\n5 505\n");
  ASSERT_EQ(run({"--hdiag", "Hinverse.gin"}), 0) << screen_text();
  EXPECT_FALSE(fs::exists("Hinverse.gin.inv"));
  std::vector<int32_t> id;
  std::vector<double> v;
  ASSERT_TRUE(read_diagonal_file("Hinverse.hdiags", 1, 5, id, v));
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(id[i - 1], 500 + i);
    EXPECT_NEAR(v[i - 1], x(i, i), 1e-14);
  }
  EXPECT_TRUE(shown(inv::f3("Output file: Diagonal elements of inverse", "\"Hinverse.hdiags\"")));

  restart();
  write_file("Hinverse.codes", "1 501\n2 502\n3 503\n4 504\n");
  ASSERT_EQ(run({"--hdiag", "Hinverse.gin"}), 0) << screen_text();
  EXPECT_TRUE(shown(" read error from Hinverse.codes abandon reading original IDs"));
  const auto r = rows_of("Hinverse.hdiags");
  ASSERT_EQ(r.size(), 5u);
  for (int i = 1; i <= 5; ++i) {
    ASSERT_EQ(r[i - 1].size(), 2u);
    EXPECT_EQ(r[i - 1][0], i);
    EXPECT_NEAR(r[i - 1][1], x(i, i), 1e-14);
  }
}

// "--fudge": the factor goes once onto every diagonal, also onto one the
// file does not give (the sampler needs each given, if 0).
TEST_F(InvTest, FudgeFactorOnceOnEveryDiagonal) {
  for (const char* opt : {"--invspa", "--invert", "--invlapp", "--invspappx200,10,10"}) {
    restart();
    write_file("f.dat", std::string(opt).find("ppx") != std::string::npos ? "1 1 2\n2 2 0\n3 3 4\n" : "1 1 2\n3 3 4\n");
    ASSERT_EQ(run({opt, "f.dat", "--fudge1"}), 0) << opt << screen_text();
    const auto d = rows_of("f.dat.diainv");
    ASSERT_EQ(d.size(), 3u) << opt;
    EXPECT_NEAR(d[0][1], 1 / 2.1, 1e-15) << opt;
    EXPECT_NEAR(d[1][1], 1 / 0.1, 1e-13) << opt;
    EXPECT_NEAR(d[2][1], 1 / 4.1, 1e-15) << opt;
  }
}

}  // namespace
}  // namespace tvn::test
