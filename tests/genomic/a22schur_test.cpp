// A22-inverse as the Schur complement of the NRM inverse: times Colleau's A22
// it is I, in one block and in blocks of 250 columns; every animal
// genotyped; the APY numbering; a second call for another pedigree; an
// indefinite A^11.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/my_pardiso.h"
#include "common/recfile.h"
#include "genomic/a22_fixture.h"

namespace tvn::test {
namespace {

class SchurTest : public A22Test {
 protected:
  // A generated pedigree of n animals whose last ng are genotyped.
  void generated(int n, int ng) {
    std::vector<int32_t> types(static_cast<size_t>(n), 1);
    for (int i = n - ng; i < n; ++i) types[static_cast<size_t>(i)] = 2;
    build(generated_pedigree(n, 17u), types);
  }
  // The fixture's pedigree with the animal types given.
  static Dense a22inv() { return dense(hhinverse.a22inv); }
};

TEST_F(SchurTest, TimesColleausA22ItIsTheIdentityInOneBlockAndInBlocks) {
  // a few threads: many wait long for each other on a loaded machine
  const int old = omp_get_max_threads();
  omp_set_num_threads(std::min(old, 4));
  for (const int ng : {1000, 1001}) {
    restart();
    generated(1400, ng);
    calc_a22(0);
    const Mat<double> a22 = hhinverse.a22;
    Mat<double> first;
    for (const int32_t mrhs : {-9, 0}) {  // -9 first: it keeps a count set before
      hhinverse.mrhs_par = mrhs;
      aa22inv_indirect();
      EXPECT_EQ(my_pardiso.par_nrhs, mrhs == 0 ? ng : 250);
      EXPECT_TRUE(hhinverse.a22inv_set);
      EXPECT_LT(off_identity(a22, hhinverse.a22inv), 1e-10) << ng << " " << mrhs;
      const Mat<double>& x = hhinverse.a22inv;
      for (int j = 1; j <= ng; j += 37)
        for (int i = 1; i <= ng; i += 41) EXPECT_EQ(x(i, j), x(j, i));  // both triangles
      if (mrhs == -9) first = x;
    }
    double d = 0;
    for (int64_t k = 0; k < first.size(); ++k) d = std::max(d, std::abs(first.data()[k] - hhinverse.a22inv.data()[k]));
    EXPECT_LT(d, 1e-11);
    EXPECT_FALSE(mems.kfirst.allocated());  // the blocks released
    EXPECT_FALSE(my_pardiso.par_pt.analysed());
  }
  omp_set_num_threads(old);
}

TEST_F(SchurTest, EveryAnimalGenotypedGivesTheA22OfTheFile) {
  build(fixture_pedigree(), std::vector<int32_t>(25, 2));
  aa22inv_indirect();
  EXPECT_EQ(a22inv(), file_inverse(1, 25));
  EXPECT_FALSE(hhinverse.use_pardiso);
  // non-genotyped animals, none of them related
  restart();
  build({{0, 0}, {0, 0}, {1, 2}, {0, 0}}, {2, 2, 2, 1});
  aa22inv_indirect();
  const Dense ainv = file_inverse(1, 4);
  EXPECT_EQ(a22inv(), genotyped_block(ainv));
}

TEST_F(SchurTest, TheAPYNumberingGivesTheSameMatrixPermuted) {
  const Pedigree ped = fixture_pedigree();
  build(ped, fixture_types());
  aa22inv_indirect();
  const Dense plain = a22inv();
  std::vector<int32_t> plain_no(26);
  for (int a = 1; a <= 25; ++a) plain_no[static_cast<size_t>(a)] = singlestep.ieqkk(a);
  restart();
  std::vector<int32_t> types = fixture_types();
  for (int k : {12, 17, 22}) types[static_cast<size_t>(k - 1)] = 3;
  hhinverse.apy_form = "MISZTAL";
  build(ped, types);
  ASSERT_EQ(singlestep.ieqkk(12), 1);
  aa22inv_indirect();
  const Dense apy = a22inv();
  for (int r = 1; r <= 25; ++r)
    for (int c = 1; c <= 25; ++c)
      if (geno(r) && geno(c)) {
        EXPECT_NEAR(apy(singlestep.ieqkk(r), singlestep.ieqkk(c)),
                    plain(plain_no[static_cast<size_t>(r)], plain_no[static_cast<size_t>(c)]), 1e-12)
            << r << "," << c;
      }
  EXPECT_TRUE(is_inverse(genotyped_block(tabular_nrm(ped)), apy));
}

TEST_F(SchurTest, ASecondCallForAnotherPedigreeGivesItsInverse) {
  Pedigree ped = fixture_pedigree();
  build(ped, fixture_types());
  aa22inv_indirect();
  EXPECT_TRUE(is_inverse(genotyped_block(tabular_nrm(ped)), a22inv()));
  ASSERT_TRUE(hhinverse.a11schur);
  ped[15 - 1] = {9, 13};  // another dam of 15
  ped[24 - 1] = {13, 18};
  build(ped, fixture_types());
  aa22inv_indirect();
  EXPECT_TRUE(is_inverse(genotyped_block(tabular_nrm(ped)), a22inv()));
}

TEST_F(SchurTest, AnIndefiniteA11StopsNamingCholmodsStatus) {
  build(fixture_pedigree(), fixture_types());
  // the diagonal element of the kept non-genotyped animal 2, damaged
  std::vector<std::vector<std::byte>> recs;
  {
    RecReader r("nrminvers1.bin");
    std::vector<std::byte> b;
    while (r.read(b)) recs.push_back(b);
  }
  for (size_t k = 3; k < recs.size(); ++k) {
    int32_t c = 0, w = 0;
    std::memcpy(&c, recs[k].data(), 4);
    std::memcpy(&w, recs[k].data() + 4, 4);
    if (c == 2 && w == 2) {
      const double v = -3.0;
      std::memcpy(recs[k].data() + 8, &v, 8);
    }
  }
  {
    RecWriter w("nrminvers1.bin");
    for (const auto& b : recs) w.write(b.data(), b.size());
    w.close();
  }
  EXPECT_STOP(aa22inv_indirect(), "Sparse Cholesky factorisation (CHOLMOD) of A^11 (non-genotyped animals): the factorisation failed");
  EXPECT_NE(screen_text().find("(matrix not positive definite)"), std::string::npos);
}

TEST_F(SchurTest, AnUnknownMethodOfTheA22OnlyRunStopsBeforeAnyWork) {
  hhinverse.a22_out = hhinverse.a22inv_out = true;
  hhinverse.how_a22 = "XYZ";
  EXPECT_STOP(get_a22(), " A22-only run: method of calculation \"XYZ\" not known\n");
  EXPECT_EQ(screen_text().find("Pedigree file"), std::string::npos);
}

}  // namespace
}  // namespace tvn::test
