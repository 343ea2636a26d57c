// The row-linked sparse matrix: insertion in any order, compression in
// place, the symmetric product and the triangular solves with a factor.
#include <cmath>
#include <random>
#include <vector>

#include "likelihood/rowlinked.h"
#include "support/tvn_test.h"

namespace tvn::test {
namespace {

struct List {
  Vec<int64_t> heads, links;
  Vec<int32_t> cols;
  Vec<double> vals;
  int64_t count = 0, cap = 0;
  int32_t n = 0;
  List(int32_t rows, int64_t capacity) : count(0), cap(capacity), n(rows) {
    heads.alloc(rows + 1);
    links.alloc(capacity);
    cols.alloc(capacity);
    vals.alloc(capacity);
  }
  void add(int32_t row, std::vector<int32_t> c, std::vector<double> v, bool add = true) {
    gen_lnkzhz(count, cap, n, row, static_cast<int32_t>(c.size()), c.data(), v.data(), add, heads, links, cols,
               vals, "KNKZHZ");
  }
  // columns of a row along its links
  std::vector<int32_t> row_cols(int32_t r) const {
    std::vector<int32_t> out;
    for (int64_t p = heads(r); p >= 1; p = links(p)) out.push_back(cols(p));
    return out;
  }
};

TEST(RowLinked, InsertionKeepsColumnsAscendingWherever) {
  List l(3, 10);
  l.add(3, {2}, {1.0});     // empty row
  l.add(3, {1}, {2.0});     // before the head
  l.add(3, {3}, {3.0});     // after the last
  l.add(2, {1, 2}, {4.0, 5.0});
  EXPECT_EQ(l.row_cols(3), (std::vector<int32_t>{1, 2, 3}));
  List m(3, 10);
  m.add(3, {1, 3}, {1.0, 1.0});
  m.add(3, {2}, {1.0});     // between two elements
  EXPECT_EQ(m.row_cols(3), (std::vector<int32_t>{1, 2, 3}));
  // a column present: summed with add, untouched without, no position used
  const int64_t used = m.count;
  m.add(3, {2}, {0.5});
  m.add(3, {2}, {9.0}, false);
  EXPECT_EQ(m.count, used);
  for (int64_t p = m.heads(3); p >= 1; p = m.links(p))
    if (m.cols(p) == 2) { EXPECT_DOUBLE_EQ(m.vals(p), 1.5); }
  // n = 0 or row 0 changes nothing
  m.add(0, {1}, {1.0});
  m.add(2, {}, {});
  EXPECT_EQ(m.count, used);
  EXPECT_TRUE(m.row_cols(2).empty());
}

class RowLinkedStop : public TvnTest {};

TEST_F(RowLinkedStop, CapacityReachedIsAllowedOneMoreStops) {
  List l(2, 3);
  l.add(1, {1}, {1.0});
  l.add(2, {1, 2}, {1.0, 2.0});
  EXPECT_EQ(l.count, 3);
  EXPECT_STOP(l.add(2, {3}, {1.0}), "Error building linked list - allocated array not BIG enough!");
  EXPECT_NE(screen_text().find(" KNKZHZ               4  at row           2"), std::string::npos) << screen_text();
  EXPECT_NE(screen_text().find("current limit is"), std::string::npos);
}

// A random symmetric matrix inserted element by element in shuffled order
// compresses to contiguous rows with ascending columns, its values following
// them; its product equals the dense one.
TEST(RowLinked, ShuffledRowsCompressAndMultiply) {
  const int32_t n = 9;
  std::mt19937 rng(7);
  std::vector<std::vector<double>> A(n + 1, std::vector<double>(n + 1, 0.0));
  std::vector<std::pair<int32_t, int32_t>> el;
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t j = 1; j <= i; ++j)
      if (i == j || rng() % 3 == 0) {
        A[i][j] = A[j][i] = 1.0 + static_cast<double>(rng() % 100) / 10.0;
        el.push_back({i, j});
      }
  std::shuffle(el.begin(), el.end(), rng);
  List l(n, static_cast<int64_t>(el.size()));
  for (const auto& [i, j] : el) l.add(i, {j}, {A[i][j]});
  gen_compress(n, l.heads, l.links, l.cols, l.vals);
  EXPECT_EQ(l.heads(1), 1);
  EXPECT_EQ(l.heads(n + 1), static_cast<int64_t>(el.size()) + 1);
  for (int32_t r = 1; r <= n; ++r) {
    for (int64_t p = l.heads(r); p < l.heads(r + 1); ++p) {
      EXPECT_DOUBLE_EQ(l.vals(p), A[r][l.cols(p)]);
      if (p > l.heads(r)) {
        EXPECT_LT(l.cols(p - 1), l.cols(p));
      }
    }
    EXPECT_EQ(l.cols(l.heads(r + 1) - 1), r);  // the diagonal last
  }
  std::vector<double> x(n), y(n);
  for (int32_t i = 0; i < n; ++i) x[i] = i % 4 == 0 ? 0.0 : 0.5 * i - 1.0;
  gen_multzhz(n, l.count, l.heads, l.cols, l.vals, x.data(), y.data());
  for (int32_t i = 1; i <= n; ++i) {
    double s = 0;
    for (int32_t j = 1; j <= n; ++j) s += A[i][j] * x[j - 1];
    EXPECT_NEAR(y[i - 1], s, 1e-12 * (1 + std::fabs(s)));
  }
  std::vector<double> zero(n, 0.0);
  gen_multzhz(n, l.count, l.heads, l.cols, l.vals, zero.data(), y.data());
  for (double v : y) EXPECT_EQ(v, 0.0);
}

TEST(RowLinked, IdentityProductAndSolvesLeaveTheVector) {
  const int32_t n = 4;
  List l(n, n);
  for (int32_t r = n; r >= 1; --r) l.add(r, {r}, {1.0});
  gen_compress(n, l.heads, l.links, l.cols, l.vals);
  std::vector<double> x = {1.0, -2.0, 0.0, 3.5}, y(n), v = x;
  gen_multzhz(n, l.count, l.heads, l.cols, l.vals, x.data(), y.data());
  EXPECT_EQ(y, x);
  gen_trisolve("LOWER", n, l.heads, l.cols, l.vals, v.data());
  gen_trisolve("UPPER", n, l.heads, l.cols, l.vals, v.data());
  EXPECT_EQ(v, x);
}

// LOWER then UPPER with the factor of K^-1 gives K b.
TEST(RowLinked, FactorSolvesGiveTheMatrixTimesTheVector) {
  // L lower, K^-1 = L L'
  const std::vector<std::vector<double>> L = {{2.0, 0, 0}, {0.5, 1.5, 0}, {0.0, -0.3, 1.2}};
  List l(3, 6);
  for (int32_t i = 1; i <= 3; ++i)
    for (int32_t j = 1; j <= i; ++j)
      if (L[i - 1][j - 1] != 0.0) l.add(i, {j}, {L[i - 1][j - 1]});
  gen_compress(3, l.heads, l.links, l.cols, l.vals);
  std::vector<double> b = {1.0, 2.0, -1.0}, v = b;
  gen_trisolve("LOWER", 3, l.heads, l.cols, l.vals, v.data());
  gen_trisolve("UPPER", 3, l.heads, l.cols, l.vals, v.data());
  // (L L') v = b
  for (int32_t i = 0; i < 3; ++i) {
    double s = 0;
    for (int32_t j = 0; j < 3; ++j) {
      double kij = 0;
      for (int32_t c = 0; c < 3; ++c) kij += L[i][c] * L[j][c];
      s += kij * v[j];
    }
    EXPECT_NEAR(s, b[i], 1e-13);
  }
}

TEST_F(RowLinkedStop, RowNotEndingWithItsDiagonalStops) {
  List l(2, 3);
  l.add(1, {1}, {1.0});
  l.add(2, {1}, {0.5});  // row 2 lacks its diagonal
  gen_compress(2, l.heads, l.links, l.cols, l.vals);
  std::vector<double> v = {1.0, 1.0};
  EXPECT_STOP(gen_trisolve("LOWER", 2, l.heads, l.cols, l.vals, v.data()), "row 2 does not end with a non-zero diagonal");
}

}  // namespace
}  // namespace tvn::test
