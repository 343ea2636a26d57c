// Files of the dense genotyped-block matrices and their inversion in place.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "common/freeread.h"
#include "genomic/genomic_fixture.h"

namespace tvn::test {
namespace {

// The length takes part in the choice along with the name: "q22" with 6 gives the inverse's file
// GPYInv, with 3 the matrix's own GPY. The name "x" falls to X22, and the binary flag sets the
// extension.
TEST(X22Names, FollowTheMatrixName) {
  struct Row {
    const char* name;
    int len;
    bool binary;
    const char* file;
  };
  for (const Row& r : {Row{"a22inv", 6, true, "A22Inv.BIN"}, Row{"a22", 3, false, "A22.dat"},
                       Row{"q22", 6, false, "GPYInv.dat"}, Row{"q22", 3, true, "GPY.BIN"},
                       Row{"x", 1, false, "X22.dat"}, Row{"g22inv", 6, false, "GRMInv.dat"},
                       Row{"a33", 3, false, "A33.dat"}, Row{"h22", 3, true, "H22.BIN"},
                       Row{"p22", 3, false, "APY.dat"}})
    EXPECT_EQ(x22_filename(r.name, r.len, r.binary), r.file) << r.name;
}

// Lines of a text file as numbers.
std::vector<std::vector<double>> numbers_of(const std::string& text) {
  // A line that does not parse is reported with its text but still adds a row, so the caller's
  // comparison fails as well.
  std::vector<std::vector<double>> rows;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    std::vector<double> v;
    EXPECT_EQ(read_all(l, v), ReadStatus::ok) << l;
    rows.push_back(v);
  }
  return rows;
}

// nnz_ starts at -1, which no count can equal, so a writer that leaves it unset is noticed.
class X22Files : public GenomicTest {
 protected:
  void two_by_two() {
    singlestep.nanim22 = 2;
    set_matrix(x_, Dense{{2, 0}, {0, 2}});
  }
  Mat<double> x_;
  int64_t nnz_ = -1;
  std::string fname_;
};

TEST_F(X22Files, TextLeavesOutZerosAndReportsTheCount) {
  two_by_two();
  write_x22(x_, 3, "a22", false, nnz_, fname_);
  EXPECT_EQ(fname_, "A22.dat");
  // Half-stored: one triangle with the diagonal is counted, and the zero at (2, 1) is left out,
  // which leaves 2.
  EXPECT_EQ(nnz_, 2);
  EXPECT_EQ(numbers_of(read_file("A22.dat")), (std::vector<std::vector<double>>{{1, 1, 2.0}, {2, 2, 2.0}}));
  EXPECT_NE(log_text().find(" File \"A22.dat\" written out:           2 non-zero elements (halfstored)"),
            std::string::npos)
      << log_text();
  // No partial file may stay behind once the writer has returned.
  EXPECT_FALSE(std::filesystem::exists("A22.dat.part"));
}

TEST_F(X22Files, BinaryRecordsCarryTheAnimalNumbers) {
  two_by_two();
  singlestep.jeqkk.alloc(2);
  singlestep.jeqkk(1) = 17;
  singlestep.jeqkk(2) = 33;
  write_x22(x_, 6, "a22inv", true, nnz_, fname_);
  ASSERT_EQ(fname_, "A22Inv.BIN");
  RecReader r(fname_);
  std::vector<std::vector<double>> recs;
  while (r.next()) {
    // Two indices, the value and two animal numbers: 4 + 4 + 8 + 4 + 4 = 24 bytes. The animal
    // numbers come from jeqkk, which has to be filled before the write.
    ASSERT_EQ(r.left(), 24u);
    const int32_t i = r.get<int32_t>(), j = r.get<int32_t>();
    const double v = r.get<double>();
    const int32_t aj = r.get<int32_t>(), ai = r.get<int32_t>();
    recs.push_back({double(i), double(j), v, double(aj), double(ai)});
  }
  EXPECT_EQ(recs, (std::vector<std::vector<double>>{{1, 1, 2.0, 17, 17}, {2, 2, 2.0, 33, 33}}));
}

// The element 0.5 at (2, 1) comes out as 2 1 0.5 9 7, the larger index first and the animal
// numbers in the same order. The text file without animal numbers in the next test puts the
// smaller index first.
TEST_F(X22Files, TextWithAnimalNumbersPutsTheColumnFirst) {
  singlestep.nanim22 = 2;
  set_matrix(x_, Dense{{4, 0.5}, {0.5, 3}});
  // If the writer read this triangle, 99 would show up in the file in place of 0.5.
  x_(1, 2) = 99;  // the upper triangle is set from the lower
  singlestep.jeqkk.alloc(2);
  singlestep.jeqkk(1) = 7;
  singlestep.jeqkk(2) = 9;
  // A name such as "GRMraw" becomes the stem of the file name as it stands.
  write_xx22(x_, 6, "GRMraw", false, nnz_, fname_);
  EXPECT_EQ(fname_, "GRMraw.dat");
  EXPECT_EQ(numbers_of(read_file(fname_)),
            (std::vector<std::vector<double>>{{1, 1, 4, 7, 7}, {2, 1, 0.5, 9, 7}, {2, 2, 3, 9, 9}}));
}

// The limit applies to the magnitude: 1e-13 is dropped, while -1e-12 lies on the limit and is
// kept. Three diagonal elements and this one make 4.
TEST_F(X22Files, TheOperationalZeroIsExclusive) {
  singlestep.nanim22 = 3;
  set_matrix(x_, Dense{{1, 0, 0}, {1e-13, 1, 0}, {-1e-12, 0, 1}});
  write_x22(x_, 3, "g22", false, nnz_, fname_);
  EXPECT_EQ(nnz_, 4);
  EXPECT_EQ(numbers_of(read_file(fname_)),
            (std::vector<std::vector<double>>{{1, 1, 1}, {2, 2, 1}, {1, 3, -1e-12}, {3, 3, 1}}));
}

// The upper triangle holds -7 as a marker: were it read, the result would not be 0.5 on the
// diagonal, and were it written, the -7 would be gone.
TEST_F(X22Files, InversionGivesTheLogDeterminantAndKeepsTheUpperTriangle) {
  const int n = 4;
  Mat<double> x;
  set_matrix(x, Dense::of(n, n, [](int i, int j) { return i == j ? 2.0 : (i < j ? -7.0 : 0.0); }));
  double logdet = 0;
  invrt_x22(x, 3, "a22", logdet);
  // The value belongs to the matrix before inversion, 4 log 2 = 2.77; that of the inverse would
  // have the opposite sign.
  EXPECT_NEAR(logdet, n * std::log(2.0), 1e-14);
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= n; ++i) {
      if (i == j) EXPECT_DOUBLE_EQ(x(i, j), 0.5);
      else EXPECT_EQ(x(i, j), i < j ? -7.0 : 0.0);
    }
}

TEST_F(X22Files, InverseTimesMatrixIsTheIdentity) {
  const Dense a = Dense::of(5, 5, [](int i, int j) { return (i == j ? 3.0 : 0.0) + 1.0 / (i + j); });
  Mat<double> x;
  set_matrix(x, a);
  double logdet = 0;
  invrt_x22(x, 6, "g22inv", logdet);
  // The inversion fills the lower triangle alone, so the upper one is copied from it before the
  // full product is formed.
  mirror_lower(x);
  EXPECT_TRUE(is_inverse(a, dense(x)));
  EXPECT_NEAR(logdet, test::logdet(a), 1e-12);
}

// The first pivot is 1 and the second 1 - 2 * 2 = -3, so DPOTRF reports order 2 as the first
// leading minor that is not positive.
TEST_F(X22Files, AMatrixNotPositiveDefiniteStopsWithTheLapackReport) {
  Mat<double> x;
  set_matrix(x, Dense{{1, 2}, {2, 1}});
  double logdet = 0;
  EXPECT_STOP(invrt_x22(x, 3, "a22", logdet), "\"invrt_x22: a22\": Routine DPOTRF returned error code    2");
  EXPECT_NE(screen_text().find("matrix must be positive definite"), std::string::npos);
}

// Factorisations that succeed with a pivot of roundings (the singular G of
// epsilon 0) stop naming the matrix; pivots of well-conditioned matrices,
// and of the APY core block, pass.
TEST_F(X22Files, APivotAtRoundingLevelStopsNamingTheMatrix) {
  struct Case {
    Dense a;
    const char* name;
    bool stops;
    const char* line;
  };
  // The second pivot is about 1e-15 in the first case and 1e-12 in the third, so the limit lies
  // between them for elements near 1. In the A22 case a sound row follows the bad pivot, so
  // looking at the last pivot alone would miss it.
  const Case cases[] = {
      {Dense{{1, 1}, {1, 1 + 1e-15}}, "g22", true, " G (the genomic relationship matrix, after its modifications)"},
      {Dense{{2, 2, 0}, {2, 2 + 4e-16, 0}, {0, 0, 1}}, "a22", true, " A22 (the pedigree relationships of the genotyped animals)"},
      {Dense{{1, 1}, {1, 1 + 1e-12}}, "g22", false, ""},
      {Dense{{1, 0.5}, {0.5, 1}}, "a22", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mat<double> x;
    set_matrix(x, c.a);
    double logdet = 0;
    if (!c.stops) {
      invrt_x22(x, 3, c.name, logdet);
      EXPECT_NEAR(logdet, test::logdet(c.a), 1e-9);
      continue;
    }
    // Empties the screen so that the matrix description found below comes from this case and not
    // from an earlier one.
    clear_screen();
    EXPECT_STOP(invrt_x22(x, 3, c.name, logdet), "is singular to working precision: pivot");
    EXPECT_NE(screen_text().find(c.line), std::string::npos) << screen_text();
  }
}

}  // namespace
}  // namespace tvn::test
