// Pedigrees with genotyped animals for the tests of A22 and its inverse: the
// NRM inverse built as a run builds it (in its file or in core), the animal
// types counted and numbered, the tabular A and its genotyped block.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "common/extlibs.h"
#include "common/filenames.h"
#include "common/hhinverse.h"
#include "common/mems.h"
#include "common/singlestep.h"
#include "genomic/genomic_fixture.h"
#include "relinv/relinv_fixture.h"

namespace tvn::test {

// 25 animals: founders (1-6, 1 genotyped), the full sibs 7 (genotyped) and
// 8, the genotyped 9 and 10 = 7 x 9, the inbred 11 = 7 x 8 (a full-sib
// mating), 12 = 10 selfed, the non-genotyped offspring 13 of the genotyped
// 11 (a parent of 16 only), 14 of the unrelated founder 6, and genotyped
// descendants down to 22.
inline Pedigree fixture_pedigree() {
  return {{0, 0},  {0, 0},   {0, 0},  {0, 0},   {0, 0},   {0, 0},   {1, 2},  {1, 2},  {3, 4},
          {7, 9},  {7, 8},   {10, 10}, {11, 5}, {6, 0},   {9, 8},   {15, 13}, {16, 11}, {2, 4},
          {18, 3}, {12, 19}, {20, 0},  {21, 17}, {0, 22}, {13, 0}, {14, 24}};
}
inline std::vector<int32_t> fixture_types() {
  //        1  2  3  4  5  6  7  8  9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25
  return {2, 1, 1, 1, 1, 1, 2, 1, 2, 2, 2, 2, 1, 1, 2, 1, 2, 1, 2, 2, 1, 2, 1, 1, 1};
}

// A compressed block as a dense matrix; every row's columns ascending.
inline Dense block(int rows, int cols, const Vec<int64_t>& first, const Vec<int32_t>& col, const Vec<double>& val) {
  Dense d(rows, cols);
  for (int i = 1; i <= rows; ++i)
    for (int64_t p = first(i); p < first(i + 1); ++p) {
      if (p > first(i)) {
        EXPECT_LT(col(p - 1), col(p)) << "row " << i;
      }
      d(i, col(p)) = val(p);
    }
  return d;
}

class A22Test : public GenomicTest {
 protected:
  // The NRM inverse of ped as gen_inverses builds it in an H-inverse run (in
  // core when incore), then the animal types counted and numbered.
  void build(const Pedigree& ped, const std::vector<int32_t>& types, bool incore = false) {
    const int32_t n = static_cast<int32_t>(ped.size());
    load_pedigree(ped);
    options.hinvonly = true;
    options.selfing = options.meuwissen = true;
    options.nrm_incore = incore;
    filenames.pedfile = "ped.dat";
    ASSERT_EQ(run_gen_inverses(), 0);
    set_types(types);
    ASSERT_EQ(numbers.nanim, n);
  }
  static void set_types(const std::vector<int32_t>& types) {
    const int32_t n = static_cast<int32_t>(types.size());
    singlestep.itvec.clear();
    singlestep.itvec.alloc(n);
    for (int32_t i = 1; i <= n; ++i) singlestep.itvec(i) = types[static_cast<size_t>(i - 1)];
    count_genos();
    renumber_genos(0);
  }
  // One metafounder (m = 1, gamma) or two with Gamma from "MFGamma.dat".
  void metafounders(int32_t m, const Dense& gamma) {
    options.metafounder = options.meuwissen = options.noprune = true;
    pedigreelist.nmfou = m;
    if (m == 1) {
      pedigreelist.mf_gamma1 = gamma(1, 1);
      return;
    }
    pedigreelist.mf_gamma1 = 0;
    std::string s;
    for (int i = 1; i <= m; ++i)
      for (int j = i; j <= m; ++j) s += std::to_string(gamma(i, j)) + "\n";
    write_file("MFGamma.dat", s);
  }
  // ped with animal 1 a metafounder of Gamma gamma, the parent of every
  // unknown parent, the animals renumbered after it.
  void with_metafounder(Pedigree& ped, double gamma) {
    for (Animal& a : ped) {
      a.sire = a.sire > 0 ? a.sire + 1 : 1;
      a.dam = a.dam > 0 ? a.dam + 1 : 1;
    }
    ped.insert(ped.begin(), Animal{});
    metafounders(1, Dense{{gamma}});
  }
  // The details lines of A22's means and APY parts on the screen s: the
  // corner (" a ..."), the sums (after the order nanim22), the non-core
  // triangle left out (" transfer apy").
  static std::string a22_detail_lines(const std::string& s) {
    std::istringstream in(s);
    std::string out, l;
    const std::string order = std::to_string(singlestep.nanim22);
    while (std::getline(in, l)) {
      std::istringstream w(l);
      std::string first;
      w >> first;
      if (l.starts_with(" a ") || l.starts_with(" transfer apy") || first == order) out += l + "\n";
    }
    return out;
  }
  // The block of the genotyped animals of a, rows and columns in the order
  // of their running numbers.
  static Dense genotyped_block(const Dense& a) {
    const int32_t n22 = singlestep.nanim22;
    Dense b(n22);
    for (int r = 1; r <= a.rows(); ++r)
      for (int c = 1; c <= a.cols(); ++c)
        if (geno(r) && geno(c)) b(singlestep.ieqkk(r), singlestep.ieqkk(c)) = a(r, c);
    return b;
  }
  static bool geno(int k) { return singlestep.itvec(k) == 2 || singlestep.itvec(k) == 3; }
  // c = a b by BLAS (the large products of the tests).
  static Mat<double> product(const Mat<double>& a, const Mat<double>& b) {
    const int m = static_cast<int>(a.extent(1)), k = static_cast<int>(a.extent(2)),
              n = static_cast<int>(b.extent(2));
    Mat<double> c(m, n);
    const double one = 1, zero = 0;
    dgemm_("N", "N", &m, &n, &k, &one, a.data(), &m, b.data(), &k, &zero, c.data(), &m, 1, 1);
    return c;
  }
  // The largest |a b - I|.
  static double off_identity(const Mat<double>& a, const Mat<double>& b) {
    const Mat<double> c = product(a, b);
    double e = 0;
    for (int64_t j = 1; j <= c.extent(2); ++j)
      for (int64_t i = 1; i <= c.extent(1); ++i) e = std::max(e, std::abs(c(i, j) - (i == j ? 1.0 : 0.0)));
    return e;
  }
};

}  // namespace tvn::test
