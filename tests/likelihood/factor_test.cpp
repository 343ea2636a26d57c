// Sparse Cholesky factorisations, by columns and by supernodes, against
// dense factors.
#include <cstring>

#include "factor_fixture.h"
#include "likelihood/likelihood.h"

namespace tvn::test {
namespace {

class FactorTest : public TvnTest {};

struct matrix_case {
  const char* name;
  Dense a;
  bool compress;  // columns share subscripts
  bool relax;     // supernodes amalgamated, explicit zeros in the pattern
};

// A random pattern, supernodes of 40 and 41 columns (gathered by one
// thread and by the team), one of 300 columns over about 280 rows (the
// tiled kernels with several blocks, row tiles and update strips), and
// columns factorised by columns taken in by a large node with rows below.
std::vector<matrix_case> matrices() {
  return {{"random", random_spd(90, 0.06, 11), false, false},
          {"random, shared subscripts", random_spd(90, 0.06, 11), true, false},
          {"random, relaxed", random_spd(90, 0.06, 11), true, true},
          {"nodes 40 and 41", blocks_spd({40, 41}, 30, 12, 12), true, false},
          {"node of 300", blocks_spd({300}, 300, 900, 13), true, false},
          {"small nodes", small_nodes_spd(), true, false},
          {"small nodes, relaxed", small_nodes_spd(), true, true},
          {"small nodes into a large one with rows below", small_nodes_above_spd(), true, false}};
}

TEST_F(FactorTest, ColumnFactorEqualsDenseFactorForEveryDenseBlock) {
  for (auto& [name, a, compress, relax] : matrices()) {
    Dense l;
    ASSERT_TRUE(try_cholesky(a, l));
    const int32_t n = a.rows();
    for (int32_t m : {0, 1, n / 3, n - 1, n}) {
      SCOPED_TRACE(std::string(name) + ", dense block " + std::to_string(m));
      stored_t s(a, compress, relax);
      int32_t iflag = -1;
      ggsfct(m, n, s.f, iflag, 1e-8, false);
      ASSERT_EQ(iflag, 0);
      const Dense lf = from_factor(s.f);
      EXPECT_LT(scaled_max_difference(lf, l), 10.0);
      if (m == 0) {
        EXPECT_FALSE(s.f.ttt2.allocated());
        continue;
      }
      // the factor of the block stays in ttt2, zeros above its diagonal
      ASSERT_EQ(s.f.ttt2.lbound(1), n - m + 1);
      ASSERT_EQ(s.f.ttt2.ubound(2), n);
      int64_t wrong = 0;
      for (int32_t c = n - m + 1; c <= n; ++c)
        for (int32_t r = n - m + 1; r <= n; ++r) wrong += s.f.ttt2(r, c) != (r >= c ? lf(r, c) : 0.0);
      EXPECT_EQ(wrong, 0);
    }
  }
}

TEST_F(FactorTest, SupernodalFactorEqualsDenseFactor) {
  for (auto& [name, a, compress, relax] : matrices()) {
    SCOPED_TRACE(name);
    Dense l;
    ASSERT_TRUE(try_cholesky(a, l));
    for (int32_t mmdense : {0, 1}) {
      stored_t s(a, compress, relax);
      s.f.mmdense = mmdense;
      EXPECT_EQ(jvgsfct_right_nodes(a.rows(), s.f), 0);
      const Dense lf = from_factor(s.f);
      EXPECT_LT(scaled_max_difference(lf, l), 10.0);
      // with a dense block the last node's factor block stays in ttt2
      ASSERT_EQ(s.f.ttt2.allocated(), mmdense == 1);
      if (mmdense == 1) {
        const int32_t f0 = s.f.inode(2);
        EXPECT_EQ(s.f.ttt2.lbound(1), f0 + 1);
        int64_t wrong = 0;
        for (int32_t c = f0 + 1; c <= a.rows(); ++c)
          for (int32_t r = f0 + 1; r <= a.rows(); ++r) wrong += s.f.ttt2(r, c) != (r >= c ? lf(r, c) : 0.0);
        EXPECT_EQ(wrong, 0);
      }
    }
  }
  // the partitions hold what the cases are meant to exercise
  stored_t b(blocks_spd({40, 41}, 30, 12, 12));
  EXPECT_EQ(node_sizes(b.f)[0], 40);
  EXPECT_EQ(node_sizes(b.f)[1], 41);
  stored_t c(blocks_spd({300}, 300, 900, 13), true);
  EXPECT_EQ(node_sizes(c.f)[0], 300);
  EXPECT_LT(c.f.maxsub, c.f.maxlnz / 2);
  EXPECT_GT(c.f.ixvec1(301) - c.f.ixvec1(300), 256);
  stored_t d(small_nodes_spd(), true);
  EXPECT_GT(node_sizes(d.f).back(), 40);
  stored_t e(small_nodes_spd(), true, true);
  EXPECT_LT(e.f.nnode, d.f.nnode);
  stored_t g(small_nodes_above_spd(), true);
  const std::vector<int32_t> gs = node_sizes(g.f);
  ASSERT_GE(gs.size(), 2u);
  EXPECT_EQ(gs[gs.size() - 2], 45);
  EXPECT_LE(gs.back(), 12);
}

TEST_F(FactorTest, FactorsDoNotDependOnTheThreadCount) {
  for (auto& [name, a, compress, relax] : matrices()) {
    SCOPED_TRACE(name);
    auto run = [&](int threads, bool nodes) {
      stored_t s(a, compress, relax);
      with_threads(threads, [&] {
        int32_t iflag = 0;
        if (nodes) jvgsfct_right_nodes(a.rows(), s.f);
        else ggsfct(a.rows() / 2, a.rows(), s.f, iflag, 1e-8, false);
      });
      return s;
    };
    for (bool nodes : {true, false}) {
      const stored_t one = run(1, nodes);
      // the team splits the pending columns of a large node by threads
      for (int threads : {2, 3, 4, 8}) {
        SCOPED_TRACE(threads);
        const stored_t many = run(threads, nodes);
        EXPECT_EQ(std::memcmp(one.f.dia.data(), many.f.dia.data(), a.rows() * sizeof(double)), 0);
        EXPECT_EQ(std::memcmp(one.f.xspars.data(), many.f.xspars.data(),
                              one.f.maxlnz * sizeof(double)),
                  0);
      }
    }
  }
}

}  // namespace
}  // namespace tvn::test
