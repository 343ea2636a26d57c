// The part estimates of penalised pooling in both input forms, their
// averages as starting matrices, and the head of "PoolEstimates.out".
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/eigen.h"
#include "penpool_fixture.h"
#include "support/cases.h"

namespace tvn::test {
namespace {

// Upper triangles by row: in kR the variances are 3.0, 2.0 and 1.5 and the covariance of traits 1
// and 3 is 0.4. Parts are cut from these full matrices, so a stored element at positions i, j of a
// part can be checked against the element at the trait numbers held at those positions.
const Dense kR = sym(3, {3.0, 0.6, 0.4, 2.0, 0.5, 1.5});
const Dense kG = sym(3, {1.0, 0.3, 0.2, 0.8, 0.25, 0.6});
const std::vector<std::string> kNames = {"residual", "animal"};

class PartEsts : public PenPoolTest {
 protected:
  // The records collect_part_ests reads: three traits, the residual and "animal".
  void model3() {
    // The identities only give the model its order and its two names; the estimates come from the
    // part files.
    read_minpar({Dense::identity(3), Dense::identity(3)}, kNames, "");
    numbers.mfit = 3;
    combinations.pairs.alloc(3, 3);
    // The residual pair counts add up over the parts, so they have to start from zero.
    combinations.pairs.fill(0);
  }
  void collect() {
    // The list form needs the file names before the parts can be read; the single-file form takes
    // its one name from filenames.part_sinfile.
    if (!plpool.part_singlin) get_filenames();
    collect_part_ests();
  }
  // The stored estimates, part by part.
  std::vector<double> stored() const {
    // Each part gives 23 values: 4 of itr, two full 3 by 3 matrices and the weight. Cells beyond
    // the order of a smaller part are included, so two runs compare equal only if those agree as
    // well.
    std::vector<double> v;
    for (int32_t k = 1; k <= itsum.nfiles; ++k) {
      for (int32_t i = 0; i <= 3; ++i) v.push_back(plpool.itr(i, k));
      for (int32_t m = 0; m <= 1; ++m)
        for (int32_t i = 1; i <= 3; ++i)
          for (int32_t j = 1; j <= 3; ++j) v.push_back(plpool.pcovs(i, j, m, k));
      v.push_back(itsum.weights(k));
    }
    return v;
  }
};

// The single file of the parts cut from the matrices m (trait sets, weights
// on their first lines when given).
std::string single_file(const std::vector<std::vector<int>>& sets, const std::vector<Dense>& m,
                        const std::vector<double>& weights) {
  std::string s;
  for (size_t p = 0; p < sets.size(); ++p) {
    const auto& t = sets[p];
    // Each part starts after an empty line, and the text ends in empty lines too, so the reader
    // has to pass over them.
    s += "\n " + std::to_string(t.size());
    for (int x : t) s += " " + std::to_string(x);
    // Parts beyond the end of weights get no weight on their line: with {1.0, 2.5} and three
    // parts, the third line ends after its trait numbers.
    if (p < weights.size()) s += " " + std::to_string(weights[p]);
    s += "\n";
    for (const Dense& a : m) {
      // Only the upper triangle in the part's own trait order is written, all on one line. For
      // traits {3, 1} and kR that is 1.5 0.4 3.0. The 17 digits let a double be read back exactly,
      // which the tests for equality rely on.
      for (size_t i = 0; i < t.size(); ++i)
        for (size_t j = i; j < t.size(); ++j) s += " " + edit_g(a(t[i], t[j]), 25, 17);
      s += "  the rest of this line is passed over\n";
    }
  }
  return s + "\n\n";
}

TEST_F(PartEsts, ListAndSingleFileGiveTheSameParts) {
  model3();
  const std::vector<std::vector<int>> sets = {{1, 2}, {3, 1}, {2, 3}};
  // The part {3, 1} is in descending order on purpose: its position 1 must hold trait 3, and its
  // element (1, 2) must be kR(3, 1) = 0.4, with no sorting on the way.
  part_files(sets, {kR, kG}, kNames, {1.0, 2.5, 1.0});
  collect();
  EXPECT_TRUE(options.weighted);
  const std::vector<double> list = stored();
  EXPECT_EQ(plpool.itr(1, 2), 3);
  EXPECT_EQ(plpool.pcovs(1, 2, 0, 2), kR(3, 1));
  // residual pairs: each pair of two parts, a trait with itself in two
  EXPECT_EQ(combinations.pairs(1, 3), 1);
  EXPECT_EQ(combinations.pairs(3, 1), 1);
  // Trait 2 is in parts 1 and 3, hence a count of 2.
  EXPECT_EQ(combinations.pairs(2, 2), 2);

  restart();
  model3();
  // The third part has no weight here but 1.0 in the list form, so equality with the list also
  // shows that a weight left out is stored as 1.
  write_file("parts.txt", single_file(sets, {kR, kG}, {1.0, 2.5}));
  plpool.part_singlin = true;
  filenames.part_sinfile = "parts.txt";
  collect();
  EXPECT_EQ(itsum.nfiles, 3);
  EXPECT_EQ(stored(), list);
  // a weight of 1 written on the line counts as a weight too
  EXPECT_TRUE(options.weighted);
  EXPECT_NE(screen_text().find(" no. of part analyses            3"), std::string::npos) << screen_text();
  // With no weight on any line the option must stay off, while the stored weights are still set to
  // 1.
  restart();
  model3();
  write_file("parts.txt", single_file(sets, {kR, kG}, {}));
  plpool.part_singlin = true;
  filenames.part_sinfile = "parts.txt";
  collect();
  EXPECT_FALSE(options.weighted);
  EXPECT_EQ(itsum.weights(2), 1.0);
}

TEST_F(PartEsts, BlocksStoredUnderTheirNumbersNamesComparedAsGiven) {
  model3();
  // the animal block first, its name with trailing blanks
  std::string f = part_file({1, 2}, {kG, kR}, {"animal    ", "residual"});
  // part_file numbers blocks by their position, so animal is written as 0 and residual as 1. The
  // two replacements swap just the four-character number fields; searching with the name included
  // keeps the second from hitting the animal line, which by then also starts with 1.
  f.replace(f.find("   0   2    animal"), 4, "   1");
  f.replace(f.find("   1   2    residual"), 4, "   0");
  write_file("p.dat", f);
  write_file("SubSetsList", "p.dat\n");
  collect();
  EXPECT_EQ(plpool.pcovs(1, 2, 0, 1), kR(1, 2));
  EXPECT_EQ(plpool.pcovs(2, 2, 1, 1), kG(2, 2));

  restart();
  model3();
  // Trailing blanks are ignored in a name, but the case of its letters counts.
  write_file("p.dat", part_file({1, 2}, {kR, kG}, {"residual", "Animal"}));
  write_file("SubSetsList", "p.dat\n");
  EXPECT_STOP(collect(), " Mismatch in model/random effects names\n Random effect no.           1\n"
                         " Name in model: \"animal\"\n Name in file: \"Animal\"\n");
}

struct BadPart {
  const char* what;
  std::string text;
  const char* message;
};

// a with element (i, j) alone set to v.
Dense nonsym(Dense a, int i, int j, double v) {
  // One cell is changed, on a copy. A symmetric change off the diagonal therefore takes two nested
  // calls, with (1, 2) and (2, 1), while a variance takes one.
  a(i, j) = v;
  return a;
}

// A part file as the estimates output writes it, the first row of its
// animal matrix deleted.
std::string deleted_row() {
  return "   2  y1  y2\n   1   2\n   0   2    residual\n  3.0 0.6\n  0.6 2.0\n   1   2    animal\n"
         "  0.3 0.8\n       6       6    nrec\n       6       6       6   pairs\n";
}

std::vector<BadPart> bad_parts() {
  const std::string ok = part_file({1, 2}, {kR, kG}, kNames);
  // Changes the first occurrence of from in a fresh copy of the valid text. The string must occur,
  // since replace throws when find returns npos. The line end in "   1   2\n" ties that search to
  // the line of trait numbers, as the matrix headers go on with a name.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = ok;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Two of the numbers: a covariance of 2 with variances 1 and 0.8 is a correlation of 2.236, so
  // the smallest eigenvalue is 1 - 2.236 = -1.236. The unreadable row is cut 40 characters after
  // the start of the animal header, which takes 33 with its line end, so the text stops inside the
  // first value of row 1.
  return {
      {"a matrix number out of range", with("   1   2    animal", "   7   2    animal"),
       " Error: covariance matrix no.           7 in file \"p.dat\"\n  ... allowed are 0 to           1\n"},
      {"a matrix given twice", with("   1   2    animal", "   0   2    animal"), "  ... given twice\n"},
      {"more traits than the model", part_file({1, 2, 3, 3}, {kR, kG}, kNames),
       " Error: no. of traits out of range in file \"p.dat\"           1\n"},
      {"a trait given twice", part_file({2, 2}, {kR, kG}, kNames), " Error: trait no.           2 given twice"},
      {"a trait out of range", with("   1   2\n", "   1   4\n"), " Error: *trait no.* out of range in file \"p.dat\"\n"
       "  ... value found =           4  allowed are 1 to           3\n  ... part no.           1\n"},
      {"an order that is not the part's", with("   1   2    animal", "   1   3    animal"),
       " Order of fit & no. of traits do not agree\n"},
      {"a row that cannot be read", ok.substr(0, ok.find("   1   2    animal") + 40),
       " Error: Reading covariance matrix for \"animal\"\n File: \"p.dat\"           1\n"},
      // the matrices are covariance matrices: symmetric, positive semi-definite
      {"a matrix that is not symmetric", part_file({1, 3}, {nonsym(kR, 3, 1, 0.0), kG}, kNames),
       " Error: Covariance matrix for \"residual\" is not symmetric\n File: \"p.dat\"           1\n"
       " ... element 1,2 is 0.4, element 2,1 is 0\n"},
      {"a matrix that is not positive semi-definite", part_file({1, 2}, {kR, nonsym(nonsym(kG, 1, 2, 2.0), 2, 1, 2.0)}, kNames),
       " Error: Covariance matrix for \"animal\" is not positive semi-definite\n File: \"p.dat\"           1\n"
       " ... the smallest eigenvalue of its correlation matrix is -1.2360679774997896, below 0\n"},
      {"a negative variance", part_file({1, 2}, {kR, nonsym(kG, 2, 2, -0.8)}, kNames),
       " ... the variance of trait 2 of the part is -0.8\n"},
      {"a variance of zero with a covariance", part_file({1, 2}, {kR, nonsym(kG, 1, 1, 0.0)}, kNames),
       " ... the variance of trait 1 of the part is 0, its covariance with trait 2 is 0.3\n"},
      // a row left out: the next line is read as the row, and what it holds beyond stops the run
      {"a row deleted", deleted_row(),
       " Error: Reading covariance matrix for \"animal\"\n File: \"p.dat\"           1\n No. of traits =           2\n"
       " ... line 8: 1 value after the last of row 2 of 2, \"nrec\"\n"
       " ... each row of a matrix of order 2 holds 2 values (a row missing?)\n"},
      {"a trait number too many", with("   1   2\n", "   1   2   3\n"),
       " Error: reading trait no.s from \"p.dat\"\n ... line 2: 1 value after the last of the 2 trait numbers, \"3\"\n"},
  };
}

// PartEsts is already a test fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would add a second ::testing::Test base.
class BadPartFile : public PartEsts, public ::testing::WithParamInterface<BadPart> {};

TEST_P(BadPartFile, StopsNamingTheFile) {
  model3();
  write_file("p.dat", GetParam().text);
  // The list holds this one file, which is why the messages speak of part 1.
  write_file("SubSetsList", "p.dat\n");
  EXPECT_STOP(collect(), GetParam().message);
}

// The text in what becomes the test name, and GoogleTest needs these to be unique, so a new row
// needs wording of its own.
INSTANTIATE_TEST_SUITE_P(Table, BadPartFile, ::testing::ValuesIn(bad_parts()),
                         named_by([](const BadPart& c) { return std::string(c.what); }));

// What a covariance matrix may be is read on the scale of its variances:
// a trait in a unit 1e8 times larger or smaller, a correlation of 1, a
// variance of 0 with covariances of 0, and a symmetric matrix printed to
// rounding are taken as given, in either file form.
TEST_F(PartEsts, CovarianceMatricesAtEveryScaleAndAtTheEdgeAreTaken) {
  // Row 1 and column 1 are both scaled, so element (1, 1) is multiplied twice. With c = 1e-8 the
  // variance 3.0 becomes 3e-16 and the covariance 0.6 becomes 6e-9, while the correlations stay as
  // they were. A fixed tolerance on the raw elements would treat these cases differently from kR
  // itself.
  const auto unit = [](const Dense& a, double c) {
    Dense b = a;
    for (int i = 1; i <= 3; ++i) {
      b(1, i) *= c;
      b(i, 1) *= c;
    }
    return b;
  };
  // 0.4 / sqrt(1.0 * 0.16) = 1, so the smallest eigenvalue is zero in exact arithmetic and
  // rounding may put it on either side. Trait 3 has no correlation to compute, as its variance is
  // 0.
  const Dense edge = sym(3, {1.0, 0.4, 0.0, 0.16, 0.0, 0.0});  // correlation 1, a variance 0
  Dense rounded = kR;
  // Element (2, 1) becomes 0.6000000006 while (1, 2) stays 0.6.
  rounded(2, 1) = kR(2, 1) * (1 + 1e-9);
  const struct {
    const char* what;
    Dense r, g;
  } cases[] = {{"trait 1 in a unit 1e8 times larger", unit(kR, 1e-8), unit(kG, 1e-8)},
               {"trait 1 in a unit 1e8 times smaller", unit(kR, 1e8), unit(kG, 1e8)},
               {"a correlation of 1 and a variance of 0", kR, edge},
               {"a matrix symmetric to rounding", rounded, kG}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool single : {false, true}) {
      restart();
      model3();
      const std::vector<std::vector<int>> sets = {{1, 2, 3}};
      if (single) {
        write_file("parts.txt", single_file(sets, {c.r, c.g}, {}));
        plpool.part_singlin = true;
        filenames.part_sinfile = "parts.txt";
      } else {
        part_files(sets, {c.r, c.g}, kNames);
      }
      collect();
      // Fatal, because the loops below read part 1.
      ASSERT_EQ(itsum.nfiles, 1);
      for (int i = 1; i <= 3; ++i)
        for (int j = 1; j <= 3; ++j) {
          // The single file holds upper triangles only, so the slightly different lower element of
          // the rounded matrix cannot come back from it. The list form holds the full matrix, and
          // there both cells must be kept as read, without averaging them.
          if (!single) EXPECT_EQ(plpool.pcovs(i, j, 0, 1), c.r(i, j)) << i << j;
          EXPECT_EQ(plpool.pcovs(i, j, 1, 1), c.g(i, j)) << i << j;
        }
    }
  }
}

TEST_F(PartEsts, SingleFileFaultsStopWithThePartsReadSoFar) {
  model3();
  plpool.part_singlin = true;
  filenames.part_sinfile = "parts.txt";
  // No parts.txt has been written yet at this point, so opening it fails.
  EXPECT_STOP(collect(), " Error: cannot open the single file of part estimates \"parts.txt\"\n");
  // One complete part, for traits 1 and 2. The cases that append a second part to it fail there,
  // after one part has been read; the first of them supplies two of the three residual elements.
  const std::string two = single_file({{1, 2}}, {kR, kG}, {});
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {two + " 2 1 3\n 1.0 0.5\n", " Error: Reading covariance matrix for RE           0\n"
                                   "   Info for           1 parts read so far\n"},
      {two + " 2 1 1\n", " Error: trait no.           1 given twice"},
      {two + " 2 1 3 -1\n", " Error: weight of a part must be positive"},
      {" x\n", " Error: reading no. of traits from \"parts.txt\"\n   Info for           0 parts read so far\n"},
  };
  for (const auto& c : cases) {
    // A stopped run leaves its state behind, so each case sets up the model and the file options
    // again.
    restart();
    model3();
    plpool.part_singlin = true;
    filenames.part_sinfile = "parts.txt";
    write_file("parts.txt", c.text);
    EXPECT_STOP(collect(), c.message);
  }
}

TEST_F(PartEsts, ResidualPairsCountedInBothOrdersNotANumberAmongThem) {
  model3();
  // Position 1 is trait 3 and position 2 is trait 1, so cells (1, 2) and (2, 1) of the part both
  // belong to the trait pair 1, 3.
  set_parts({{{3, 1}, {sym(2, {2.0, 0.0, 1.0}), sym(2, {1.0, 0.1, 1.0})}}});
  penpooling_detail::count_residual_pairs(1);
  EXPECT_EQ(combinations.pairs(1, 3), 0);  // a zero covariance adds nothing
  EXPECT_EQ(combinations.pairs(1, 1), 1);
  EXPECT_EQ(combinations.pairs(3, 3), 1);
  // The two cells now differ, one not a number and the other 0.7. The pair was at 0 after the
  // first count, so the 1 expected in each order comes from the second call alone: the pair counts
  // despite the NaN, and once per order rather than once per cell.
  plpool.pcovs(1, 2, 0, 1) = std::numeric_limits<double>::quiet_NaN();
  plpool.pcovs(2, 1, 0, 1) = 0.7;
  penpooling_detail::count_residual_pairs(1);
  EXPECT_EQ(combinations.pairs(1, 3), 1);
  EXPECT_EQ(combinations.pairs(3, 1), 1);
}

// ---------------------------------------------------------------- averages

class Averages : public PenPoolTest {
 protected:
  // matrices of order 3 (diag: the random effect diagonal), the eigenvalue
  // store of the runs
  void two_matrices(const std::vector<bool>& diag = {}) {
    model_of({Dense::identity(3), Dense::identity(3)}, {}, diag);
    // average_covs stores the eigenvalues of its averages here, so the array has to exist before
    // the call: three values for each of matrices 0 and 1, for run 0.
    plpool.eigall.alloc_b(Bounds{1, 3}, Bounds{0, 1}, Bounds{0, 0});
    plpool.eigall.fill(0.0);
  }
  Dense start(int32_t k) const {
    Dense a(3);
    int p = 0;
    const bool d = model.diagonal(k);
    // Unpacks model.cov, where a full matrix is its upper triangle by row, (1,1) (1,2) (1,3) (2,2)
    // (2,3) (3,3) at places 1 to 6, and a diagonal one is just its variances at places 1 to 3.
    for (int i = 1; i <= 3; ++i)
      for (int j = i; j <= (d ? i : 3); ++j) a(i, j) = a(j, i) = model.cov(++p, k);
    return a;
  }
};

TEST_F(Averages, UnweightedAveragesWhateverTheTraitOrder) {
  two_matrices();
  const Dense r = sym(2, {10, 1, 10}), s = sym(2, {10, 2, 10}), t = sym(2, {10, 6, 10});
  // The covariances 1, 2 and 6 average to 3. The weights 1, 5 and 10 would give 71 / 16 = 4.4375
  // instead, so a weighted mean cannot pass. The third part lists its traits as {2, 1}; its two
  // variances are equal, so the same matrix describes either order.
  set_parts({{{1, 2}, {r, r}, 1.0}, {{1, 2}, {s, s}, 5.0}, {{2, 1}, {t, t}, 10.0}, {{3}, {Dense{{4}}, Dense{{2}}}}});
  average_covs();
  const Dense a = start(0);
  EXPECT_DOUBLE_EQ(a(1, 2), 3.0);
  EXPECT_DOUBLE_EQ(a(1, 1), 10.0);
  // a pair in no part averages to zero; one part keeps its value
  EXPECT_EQ(a(1, 3), 0.0);
  EXPECT_EQ(a(3, 3), 4.0);
  EXPECT_EQ(start(1)(3, 3), 2.0);
  // the eigenvalues of the averages, for the head of the file
  EXPECT_NEAR(plpool.eigall(1, 0, 0), 13.0, 1e-12);
  EXPECT_NEAR(plpool.eigall(3, 0, 0), 4.0, 1e-12);

  // descending trait numbers give the same starting matrices as ascending
  const std::vector<double> before(model.cov.begin(), model.cov.end());
  set_parts({{{1, 2}, {r, r}, 1.0}, {{1, 2}, {s, s}, 5.0}, {{1, 2}, {t, t}, 10.0}, {{3}, {Dense{{4}}, Dense{{2}}}}});
  average_covs();
  EXPECT_EQ(std::vector<double>(model.cov.begin(), model.cov.end()), before);
}

TEST_F(Averages, FloorRaisesSmallEigenvaluesOfCorrelationsNeverVariances) {
  two_matrices();
  // correlations 0.9, 0.9 and -0.9: not positive definite
  const Dense a = sym(2, {4.0, 1.8, 1.0}), b = sym(2, {1.0, 0.9, 1.0}), c = sym(2, {4.0, -1.8, 1.0});
  set_parts({{{1, 2}, {a, a}}, {{2, 3}, {b, b}}, {{1, 3}, {c, c}}});
  average_covs();
  const Dense s = start(0);
  EXPECT_EQ(s(1, 1), 4.0);
  EXPECT_EQ(s(2, 2), 1.0);
  EXPECT_EQ(s(3, 3), 1.0);
  EXPECT_NE(s(1, 2), 1.8);
  EXPECT_GT(eigenvalues_of(Dense::of(3, 3, [&](int i, int j) { return s(i, j) / std::sqrt(s(i, i) * s(j, j)); }))[2],
            0.0);
  // the averaged matrix before the floor
  EXPECT_LT(plpool.eigall(3, 0, 0), 0.0);
}

TEST_F(Averages, DiagonalMatrixStoredAsItsVariances) {
  two_matrices({false, true});
  set_parts({{{1, 2, 3}, {sym(3, {3, 0.5, 0.2, 2, 0.1, 1}), sym(3, {0.7, 0, 0, 0.8, 0, 0.9})}}});
  average_covs();
  EXPECT_EQ(model.cov(1, 1), 0.7);
  // In a full matrix place 2 would be the covariance of traits 1 and 2, which is 0 here, so 0.8
  // shows that the packing for diagonal matrices was used.
  EXPECT_EQ(model.cov(2, 1), 0.8);
  EXPECT_EQ(model.cov(3, 1), 0.9);
}

TEST_F(Averages, VarianceThatIsNotPositiveStopsNamingMatrixAndTrait) {
  two_matrices();
  // Trait 3 is in no part. A covariance without estimates may start at zero, but a variance may
  // not, and the residual, matrix 0, is the one reported.
  set_parts({{{1, 2}, {sym(2, {3, 0.5, 2}), sym(2, {1, 0.2, 1})}}});
  EXPECT_STOP(average_covs(), " POOL: average of the part estimates of a variance is not positive\n"
                              "  ... covariance matrix           0  \"residual\"  trait           3");
}

// ---------------------------------------------------------------- head

TEST_F(PartEsts, HeadListsPartsComponentsAndMissingEstimates) {
  read_minpar({Dense::identity(3), Dense::identity(3)}, kNames, " PSEUPED PHS\n  DIRADD animal\n");
  // the animal covariance of traits 1 and 3 is zero in the only part holding both
  Dense g = kG;
  // Only the part {1, 2, 3} holds traits 1 and 3 together. An estimate of exactly zero is counted
  // as absent, so the animal line for 1 3 shows 0 estimates and the warning, while the residual
  // line for the same pair shows 1.
  g(1, 3) = g(3, 1) = 0.0;
  part_files({{1, 2, 3}, {1, 2}, {2, 3}}, {kR, g}, kNames, {1.0, 2.0, 1.0});
  // The screen is searched for the warning below, so earlier output is dropped first.
  clear_screen();
  run();
  const std::string f = read_file("PoolEstimates.out");
  // The excerpts are looked up one by one, so their order in the file is not checked. Components
  // are numbered on through the matrices: 1 to 6 are residual, which makes animal 1 3 number 9. A
  // component with a single estimate, such as residual 1 3, is printed without a range.
  for (const char* want : {
           " Value for \"small\"      =   0.00010000\n Convergence criterion  =   0.00500000\n\n"
           " No. of traits          =      3\n                               1                trait1\n",
           " No. of part analyses   =      3\n"
           "                               1   3->  1  2  3   \"part1.dat\"      1.0000\n",
           "                               2   2->  1  2      \"part2.dat\"      2.0000\n",
           "***** Means & ranges for residual covariances   ******************************",
           "   1  COVS Z 1 1         2    3.00000        3.00000        3.00000    \n"
           "   2  COVS Z 1 2         2   0.600000       0.600000       0.600000    \n"
           "   3  COVS Z 1 3         1   0.400000    \n",
           "***** Means & ranges for RE  1   \"animal\"   **********************************",
           "   9  COVS A 1 3         0    0.00000      Missing estimate???\n",
           " Eigenvalues of averaged covariance matrix\n",
       })
    EXPECT_NE(f.find(want), std::string::npos) << want << "\n" << f;
  // the warning on the screen too; a batch run does not pause
  EXPECT_NE(screen_text().find("Missing estimate???"), std::string::npos);
}

}  // namespace
}  // namespace tvn::test
