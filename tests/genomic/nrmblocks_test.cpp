// The blocks of the NRM inverse: the non-genotyped relatives kept, the four
// blocks against the dense inverse, the insertion and compression of the
// row-linked store, the transpose of A^11, and damaged NRM-inverse files.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "common/linked_list.h"
#include "common/recfile.h"
#include "genomic/a22_fixture.h"
#include "relinv/relinv.h"

namespace tvn::test {
namespace {

class BlocksTest : public A22Test {};

TEST_F(BlocksTest, KeptRelativesOfTheFixture) {
  build(fixture_pedigree(), fixture_types());
  count_related();
  const auto& m = singlestep.mmty;
  EXPECT_TRUE(m(13));   // a non-genotyped offspring of the genotyped 11
  EXPECT_TRUE(m(23));   // ... of the genotyped 22, without descendants
  EXPECT_TRUE(m(25));   // descends from 24, a descendant of 13
  EXPECT_FALSE(m(6));   // an unrelated founder
  EXPECT_FALSE(m(14));  // ... and its offspring, a mate of the kept 24
  EXPECT_TRUE(m(18));   // an ancestor of a genotyped animal
  int k = 0;
  for (int a = 1; a <= 25; ++a) {
    const bool kept = singlestep.itvec(a) == 1 && m(a);
    EXPECT_EQ(singlestep.keqkk(a), kept ? ++k : 0) << a;
  }
  EXPECT_EQ(hhinverse.nanim11r, 12);
  EXPECT_NE(screen_text().find(" No. of non-genotyped relatives of genotypes       =           12\n"), std::string::npos)
      << screen_text();
}

TEST_F(BlocksTest, ADescendantOfAGroupThatIsAParentOfAGenotypedAnimalIsKept) {
  // 1 a phantom group, 3 = 1 x 2 genotyped, 4 = 1 x 5 not genotyped
  build({{0, 0}, {0, 0}, {1, 2}, {0, 0}, {1, 4}}, {9, 1, 2, 1, 1});
  count_related();
  EXPECT_TRUE(singlestep.mmty(1));
  EXPECT_TRUE(singlestep.mmty(5));
  EXPECT_FALSE(singlestep.mmty(4));
  EXPECT_EQ(hhinverse.nanim11r, 2);  // 2 and 5
}

TEST_F(BlocksTest, TheFourBlocksAreThoseOfTheDenseInverse) {
  for (const bool incore : {false, true}) {
    restart();
    build(fixture_pedigree(), fixture_types(), incore);
    const Dense ainv = incore ? incore_inverse(1, 25) : file_inverse(1, 25);
    count_related();
    count_aainv(1, -1, 25);
    const int n1 = hhinverse.nanim11r, n2 = singlestep.nanim22;
    // the dense blocks by the running numbers
    Dense a11(n1), a12(n1, n2), a22(n2);
    for (int r = 1; r <= 25; ++r)
      for (int c = 1; c <= 25; ++c) {
        const int kr = singlestep.keqkk(r), kc = singlestep.keqkk(c);
        const bool gr = geno(r), gc = geno(c);
        if (kr > 0 && kc > 0) a11(kr, kc) = ainv(r, c);
        if (kr > 0 && gc) a12(kr, singlestep.ieqkk(c)) = ainv(r, c);
        if (gr && gc) a22(singlestep.ieqkk(r), singlestep.ieqkk(c)) = ainv(r, c);
      }
    get_aa11(1, -1, n1, "UPP");
    const linked_list_t& l = linked_list;
    const Dense u11 = block(n1, n1, l.ifirst, l.ivcol, l.zhz);
    for (int i = 1; i <= n1; ++i)
      for (int j = 1; j <= n1; ++j) EXPECT_EQ(u11(i, j), j >= i ? a11(i, j) : 0.0) << i << "," << j;
    EXPECT_EQ(l.ifirst(n1 + 1), mems.nrc11 + 1);
    get_aa11(1, -1, n1, "LOW");
    const Dense l11 = block(n1, n1, l.ifirst, l.ivcol, l.zhz);
    EXPECT_EQ(l11, transpose(u11));
    get_aa12(1, -1, 25, n1);
    get_aa21(1, -1, 25);
    get_aa22(1, -1, n2, "LOW");
    const mems_t& mm = mems;
    EXPECT_EQ(block(n1, n2, mm.kfirst, mm.kvcol, mm.zhza12), a12) << incore;
    EXPECT_EQ(block(n2, n1, mm.kfirst2, mm.kvcol2, mm.zhza21), transpose(a12)) << incore;
    const Dense l22 = block(n2, n2, mm.kfirst3, mm.kvcol3, mm.zhza22);
    for (int i = 1; i <= n2; ++i)
      for (int j = 1; j <= n2; ++j) EXPECT_EQ(l22(i, j), j <= i ? a22(i, j) : 0.0) << i << "," << j;
    EXPECT_GE(mm.nnz_a22, mm.nrc22);
    // a row without elements: the kept 25 has no genotyped neighbour
    const int k25 = singlestep.keqkk(25);
    EXPECT_EQ(mm.kfirst(k25), mm.kfirst(k25 + 1));
  }
}

TEST_F(BlocksTest, InsertionSumsPairsAndCompressionIgnoresTheOrder) {
  std::vector<std::tuple<int32_t, int32_t, double>> elems;
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> pick(1, 9);
  for (int k = 0; k < 60; ++k) elems.emplace_back(pick(rng), pick(rng), 0.25 * (k + 1));
  std::vector<std::vector<int64_t>> firsts;
  std::vector<std::vector<int32_t>> cols;
  std::vector<std::vector<double>> vals;
  for (int order = 0; order < 2; ++order) {
    if (order == 1) std::reverse(elems.begin(), elems.end());
    linked_list_t st;
    alloc_lnklst(st, 9, 60, true);
    for (auto [r, c, v] : elems) knkzhz3(r, c, v, st);
    compress_lnklst(st, 9);
    const int64_t nz = st.ifirst(10) - 1;
    firsts.emplace_back(st.ifirst.begin(), st.ifirst.end());
    cols.emplace_back(st.ivcol.begin(), st.ivcol.begin() + nz);
    vals.emplace_back(st.zhz.begin(), st.zhz.begin() + nz);
  }
  EXPECT_EQ(firsts[0], firsts[1]);
  EXPECT_EQ(cols[0], cols[1]);
  // the sums of one pair, in another order: equal to rounding
  for (size_t k = 0; k < vals[0].size(); ++k) EXPECT_NEAR(vals[0][k], vals[1][k], 1e-13);
  // two records of one pair are one element
  linked_list_t st;
  alloc_lnklst(st, 3, 2, true);
  knkzhz3(2, 1, 0.5, st);
  knkzhz3(2, 1, 0.25, st);
  EXPECT_EQ(st.nrczhz, 1);
  EXPECT_EQ(st.zhz(1), 0.75);
  knkzhz3(3, 3, 1.0, st);
  lnkzhz3(0, 2, 1.0, st);  // passed over
  lnkzhz3(2, -1, 1.0, st);
  EXPECT_EQ(st.nrczhz, 2);
  EXPECT_STOP(knkzhz3(1, 1, 1.0, st), "Error building linked list - allocated array not BIG enough!");
}

TEST_F(BlocksTest, TheLowerTriangleTurnsIntoTheUpper) {
  // rows 1..5 of a lower triangle, row 3 empty
  const Dense low{{2, 0, 0, 0, 0}, {-1, 3, 0, 0, 0}, {0, 0, 0, 0, 0}, {0.5, 0, 0, 4, 0}, {0, -2, 0, 1, 5}};
  alloc_lnklst(linked_list, 5, 9, true);
  for (int i = 1; i <= 5; ++i)
    for (int j = 1; j <= i; ++j)
      if (low(i, j) != 0) knkzhz3(i, j, low(i, j), linked_list);
  compress_lnklst(linked_list, 5);
  const int64_t count = linked_list.nrczhz;
  a11_upper33(5);
  const linked_list_t& l = linked_list;
  EXPECT_EQ(block(5, 5, l.ifirst, l.ivcol, l.zhz), transpose(low));
  EXPECT_EQ(l.ifirst(6) - 1, count);
  EXPECT_EQ(l.ifirst(3), l.ifirst(4));
  // the set-up that asks for the turn
  a11_upper33(5);
  cholset_a11_pardiso(1, -1, 5, true);
  EXPECT_EQ(block(5, 5, l.ifirst, l.ivcol, l.zhz), transpose(low));
}

// The records of the NRM-inverse file, to be written back damaged.
struct NrmRecords {
  std::vector<std::vector<std::byte>> recs;
  explicit NrmRecords(const std::string& name) {
    RecReader r(name);
    std::vector<std::byte> b;
    while (r.read(b)) recs.push_back(b);
  }
  void write(const std::string& name) const {
    RecWriter w(name);
    for (const auto& b : recs) w.write(b.data(), b.size());
    w.close();
  }
  // Element record k (from 1) as (column, row, value).
  void set(size_t k, int32_t c, int32_t r, double v) {
    auto& b = recs[2 + k];
    std::memcpy(b.data(), &c, 4);
    std::memcpy(b.data() + 4, &r, 4);
    std::memcpy(b.data() + 8, &v, 8);
  }
};

TEST_F(BlocksTest, ADamagedNrmInverseFileStopsNamingIt) {
  struct Case {
    const char* name;
    void (*damage)(NrmRecords&);
    const char* message;
  };
  const Case cases[] = {
      {"an index beyond the animals", [](NrmRecords& f) { f.set(3, 1, 26, 0.5); }, "levels          26           1 outside 1 ..          25"},
      {"a column beyond its row", [](NrmRecords& f) { f.set(3, 7, 3, 0.5); }, "row           3 column           7 - not 1 <= column <= row <=          25"},
      {"a short record", [](NrmRecords& f) { f.recs[5].resize(12); }, " bytes - an element takes 16"},
      {"fewer records than the header gives", [](NrmRecords& f) { f.recs.pop_back(); }, "; its header gives"},
  };
  for (const Case& c : cases) {
    restart();
    build(fixture_pedigree(), fixture_types());
    NrmRecords f("nrminvers1.bin");
    c.damage(f);
    f.write("nrminvers1.bin");
    count_related();
    EXPECT_STOP(count_aainv(1, -1, 25), "***** ERROR : Reading file \"nrminvers1.bin\"");
    EXPECT_NE(screen_text().find(c.message), std::string::npos) << c.name << "\n" << screen_text();
  }
}

TEST_F(BlocksTest, AnInCoreCopyOfAnotherOrderStops) {
  build(fixture_pedigree(), fixture_types(), true);
  count_related();
  pedigreelist.nannew(1) = 24;
  EXPECT_STOP(count_aainv(1, -1, 25), " NRM inverse of relationship matrix           1: order          24\n");
}

}  // namespace
}  // namespace tvn::test
