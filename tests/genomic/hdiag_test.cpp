// The diagonal of H in its file against the dense H = A + A_.2 A22^-1 (G* -
// A22) A22^-1 A_2. of the fixture pedigree (with a selfed animal), in the
// settings "AFTER" and "TLIKE"; with tau, omega, the Woodbury form and
// metafounders against the inverse of the dense H-inverse; the marks of
// relatives; the file's name and layout; the diagonal of G22 against its
// operator; the refused settings.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/hdiagonals.h"
#include "common/hhinverse.h"
#include "common/pedigreelist.h"
#include "genomic/hinv_fixture.h"

namespace tvn::test {
namespace {

// One record of the diagonals file. The mark keeps its leading blank, so it is compared with " T"
// or " F", not with a single letter.
struct HdiagLine {
  int run, id, type;
  double value;
  std::string mark;
};

// Cuts each line at fixed columns: 7 for the running number, 15 for the ID, 18 for the value and 3
// for the type, then one column skipped and 2 for the mark, 46 in all. A wrong length is only
// reported and the parse goes on, so a line shorter than that may end the test with an exception
// from substr or stoi.
std::vector<HdiagLine> read_hdiags(const std::string& file) {
  std::vector<HdiagLine> v;
  std::istringstream in(read_file(file));
  std::string line;
  while (std::getline(in, line)) {
    EXPECT_EQ(line.size(), 46u) << line;
    HdiagLine h;
    h.run = std::stoi(line.substr(0, 7));
    h.id = std::stoi(line.substr(7, 15));
    h.value = std::stod(line.substr(22, 18));
    h.type = std::stoi(line.substr(40, 3));
    h.mark = line.substr(44, 2);
    v.push_back(h);
  }
  return v;
}

// Adds to the H-inverse fixture a dense reference for the diagonal of H and a comparison of the
// written file with such a reference. Both work by running number; dense_h() needs G* in the order
// of the genotyped positions.
class HdiagTest : public HinvTest {
 protected:
  // The dense diagonal of H by animals for G* of the settings.
  Dense dense_h(const Dense& gstar) const {
    const Dense a = tabular_nrm(fixture_pedigree());
    const int n = a.rows(), n2 = n22();
    const Dense a22i = spd_inverse(a22());
    // For two genotyped animals the sum below turns into A22 K A22 = G* - A22, so their block of H
    // is G* itself; the other animals get the change through their relationships to the genotyped
    // ones.
    const Dense k = a22i * (gstar - a22()) * a22i;
    Dense h = a;
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= n; ++j) {
        double s = 0;
        // p and q are genotyped positions while the rows of A are running numbers, hence animal()
        // on both sides of K.
        for (int p = 1; p <= n2; ++p)
          for (int q = 1; q <= n2; ++q) s += a(i, animal(p)) * k(p, q) * a(animal(q), j);
        h(i, j) += s;
      }
    return h;
  }
  // f(), its stop reported with the screen.
  template <class F>
  void reported(F f) {
    // A stop with status 0 is a normal end of the run and passes without a failure. Any stop is
    // thrown on, so that the caller can still look at the status and nothing after f() runs on an
    // unfinished state.
    try {
      f();
    } catch (const tavrin_exit& e) {
      if (e.status != 0) ADD_FAILURE() << screen_text();
      throw;
    }
  }
  // The reverse of ieqkk, found by a search over the animals. It gives 0 for a position that no
  // genotyped animal has; since numbering starts at 1, such a result is no valid index.
  static int animal(int pos) {
    for (int i = 1; i <= numbers.nanim; ++i)
      if (geno(i) && singlestep.ieqkk(i) == pos) return i;
    return 0;
  }
  void expect_file_matches(const Dense& h) {
    const auto lines = read_hdiags("Hinverse.hdiags");
    ASSERT_EQ(static_cast<int>(lines.size()), 25);
    for (const HdiagLine& l : lines) {
      SCOPED_TRACE(l.run);
      EXPECT_EQ(l.id, pedigreelist.idwec(l.run, 1));
      EXPECT_EQ(l.type, singlestep.itvec(l.run));
      // The file holds 8 significant digits, so rounding alone can move a value such as 1.0000000
      // by 5e-8. The relative limit of 1e-7 leaves room for that and for little else.
      EXPECT_NEAR(l.value, h(l.run, l.run), 1e-7 * std::abs(h(l.run, l.run)));
    }
  }
};

TEST_F(HdiagTest, AfterEqualsTheDenseDiagonalOfH) {
  // The defaults, then a blend with lambda 0.6 and alpha 0.05, then the other way to A22. In all
  // three tau and omega keep their defaults, so dense_h() with G* as the genotyped block applies.
  for (const Settings& s : {Settings{}, with([](Settings& x) {
                              x.lam = 0.6;
                              x.alpha = 0.05;
                            }),
                            with([](Settings& x) { x.how_a22 = "INDIREC"; })}) {
    restart();
    prepare(s);
    const Dense gs = g_star(s, raw_g(), a22());
    hhinverse.need_hdiag = true;
    hhinverse.how_hdiag = "AFTER";
    filenames.hinvfile2 = "Hinverse.gin";
    reported([] { h22_arithm(); });
    expect_file_matches(dense_h(gs));
    // Delta is that of the run all the same
    EXPECT_TRUE(near(dense(hhinverse.g22), expected_delta(s, raw_g(), a22()), 1e-9));
  }
}

// H is the inverse of the H-inverse A^-1 + [0 0; 0 tau G*^-1 - omega
// A22^-1]: its genotyped block is (tau G*^-1 + (1 - omega) A22^-1)^-1, not G*.
// The Woodbury form holds G* only as its inverse.
TEST_F(HdiagTest, AfterEqualsTheDiagonalOfTheInverseOfTheDenseHInverse) {
  struct Case {
    const char* what;
    Settings s;
  };
  // After the name, form() takes epsilon, lambda, tau, omega and the method for A22: the first
  // case has epsilon 0.01, lambda 1, tau 1.3 and omega 0.8.
  const std::vector<Case> cases = {
      {"tau omega", form("FULLINV", 0.01, 1, 1.3, 0.8)},
      {"tau omega INDIREC lambda", form("FULLINV", 0.01, 0.7, 0.9, 0.6, "INDIREC")},
      {"Woodbury", form("WOODBUR", 0.05)},
      {"Woodbury INDIREC tau", form("WOODBUR", 0.05, 1, 1.2, 1, "INDIREC")},
      {"Woodbury blended omega", form("WOODBUR", 0, 0.5, 1, 0.9)},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    prepare(c.s);
    // The reference is built from the inverse side: Delta is added to the genotyped rows and
    // columns of A-inverse, and the whole matrix is inverted below. This also holds where tau or
    // omega differ from 1 and dense_h() would not.
    const Dense hinv = ainv_plus(expected_delta(c.s, raw_g(), a22()));
    hhinverse.need_hdiag = true;
    hhinverse.how_hdiag = "AFTER";
    filenames.hinvfile2 = "Hinverse.gin";
    reported([] { h22_arithm(); });
    expect_file_matches(spd_inverse(hinv));
    EXPECT_TRUE(near(dense(hhinverse.g22), expected_delta(c.s, raw_g(), a22()), 1e-9));
  }
}

// Two metafounders: A with Gamma, its inverse scaled by k in the file when
// asked for, the diagonal of H then divided by k.
TEST_F(HdiagTest, WithMetafoundersTheDiagonalIsThatOfHWithGamma) {
  // Records 1 and 2 have no parents and take the place of the two metafounders; {1, 1}, {2, 2} and
  // {6, 6} name one parent twice. Genotyped are records 3, 5, 6, 8, 9 and 11.
  const Pedigree ped = {{0, 0}, {0, 0}, {1, 2}, {1, 1}, {2, 2}, {3, 4}, {5, 6}, {6, 6}, {7, 3}, {4, 7}, {8, 9}};
  const std::vector<int32_t> types = {1, 1, 2, 1, 2, 2, 1, 2, 2, 1, 2};
  const Dense gamma{{0.6, 0.2}, {0.2, 0.8}};
  for (const bool scale : {false, true}) {
    SCOPED_TRACE(scale ? "scaled" : "not scaled");
    restart();
    metafounders(2, gamma);
    build(ped, types);
    const int32_t n = numbers.nanim, n2 = singlestep.nanim22;
    set_markers(random_counts(n2, 100, 3u));
    // jeqkk leads from a genotyped position back to the running number. It can be filled only
    // after build(), which settles nanim22 and ieqkk.
    singlestep.jeqkk.clear();
    singlestep.jeqkk.alloc(n2);
    for (int32_t k = 1; k <= n; ++k)
      if (geno(k)) singlestep.jeqkk(singlestep.ieqkk(k)) = k;
    hhinverse_t& h = hhinverse;
    h.scale_agamma = scale;
    h.hepsil = 0.02;
    h.hlambda = 1;
    h.htau = 1.1;
    calc_a22(2);
    calc_g22();
    // The copy of G must be taken here: h22_arithm() later leaves Delta in the same array. With
    // lambda 1 the blend adds nothing of A22, so G* is G + 0.02 I.
    const Dense g = dense(h.g22) + scaled(Dense::identity(n2), 0.02);
    const Dense a = tabular_agamma(ped, gamma, 2), a2 = genotyped_block(a);
    Dense hinv = spd_inverse(a);
    const Dense d = scaled(spd_inverse(g), 1.1) - spd_inverse(a2);
    for (int r = 1; r <= n; ++r)
      for (int c = 1; c <= n; ++c)
        if (geno(r) && geno(c)) hinv(r, c) += d(singlestep.ieqkk(r), singlestep.ieqkk(c));
    // With a scale of exactly 1 the scaled and the unscaled pass would expect the same values, and
    // a missing division by k would go unnoticed.
    ASSERT_NE(h.meta_scale, 1.0);
    const double k = scale ? h.meta_scale : 1.0;
    h.need_hdiag = true;
    h.how_hdiag = "AFTER";
    filenames.hinvfile2 = "Hinverse.gin";
    reported([] { h22_arithm(); });
    const Dense hh = spd_inverse(hinv);
    const auto lines = read_hdiags("Hinverse.hdiags");
    ASSERT_EQ(static_cast<int>(lines.size()), n);
    for (const HdiagLine& l : lines) EXPECT_NEAR(l.value, hh(l.run, l.run) / k, 1e-7 * hh(l.run, l.run)) << l.run;
  }
}

// G* is worked out from a prepared run first; then the state is reset and built again by hand for
// get_hdiag_leg(), which takes the place of h22_arithm(). The marker counts must come from the
// same seed and number of markers as those behind gs, or the two sides would describe different
// animals.
TEST_F(HdiagTest, TlikeEqualsTheDenseDiagonalAndAfter) {
  Settings s;
  s.lam = 0.8;
  s.alpha = 0.02;
  prepare(s);
  const Dense gs = g_star(s, raw_g(), a22());
  restart();
  build(fixture_pedigree(), fixture_types());
  set_markers(random_counts(singlestep.nanim22, 100, 7u));
  singlestep.jeqkk.clear();
  singlestep.jeqkk.alloc(singlestep.nanim22);
  for (int32_t k = 1; k <= numbers.nanim; ++k)
    if (geno(k)) singlestep.jeqkk(singlestep.ieqkk(k)) = k;
  hhinverse.hepsil = s.eps;
  hhinverse.hlambda = s.lam;
  hhinverse.halpha = s.alpha;
  hhinverse.need_hdiag = true;
  hhinverse.how_hdiag = "TLIKE";
  filenames.hinvfile2 = "Hinverse.BIN";
  // The value -1 stays if get_hdiag_leg() returns without a stop, so the check for 0 below proves
  // both that it ended the run itself and that it did so normally.
  int status = -1;
  try {
    reported([] { get_hdiag_leg(); });
  } catch (const tavrin_exit& e) {
    status = e.status;
  }
  EXPECT_EQ(status, 0);
  expect_file_matches(dense_h(gs));
}

// The lines are in running order, so lines[5] belongs to animal 6. The 23 related animals are the
// 25 of the pedigree less 6 and 14.
TEST_F(HdiagTest, RelativesAreMarkedAndAnUnrelatedAnimalHasOnePlusF) {
  prepare(Settings{});
  hhinverse.need_hdiag = true;
  filenames.hinvfile2 = "Hinverse.gin";
  h22_arithm();
  const auto lines = read_hdiags("Hinverse.hdiags");
  // 14 = offspring of the unrelated founder 6; 6, 14, 25 (14 x 24, 24 of
  // 13) : 13 is a child of the genotyped 11
  EXPECT_EQ(lines[5].mark, " F");   // founder 6: no relative genotyped
  EXPECT_EQ(lines[5].value, 1.0);
  EXPECT_EQ(lines[13].mark, " F");  // 14 = 6 x unknown
  EXPECT_EQ(lines[1].mark, " T");   // 2, the dam of the genotyped 7
  EXPECT_EQ(lines[17].mark, " T");  // 18 = 2 x 4: a relative through 2
  EXPECT_EQ(hhinverse.nrelated, 23);
  // the count of A^11 keeps its own field
  EXPECT_NE(hhinverse.nanim11r, hhinverse.nrelated);
}

// The extension gives way to ".hdiags" but its trailing digits stay, and a name without one gets
// it appended. Values follow the Fortran G edit: from 0.1 to below 1e8 they show 8 significant
// digits with four blanks in place of the exponent, so 12345678 has no decimals left; 0.05 and 1e9
// fall outside and take the E form.
TEST_F(HdiagTest, TheFileNameAndTheValueLayout) {
  EXPECT_EQ(hdiags_filename("Hinverse.gin"), "Hinverse.hdiags");
  EXPECT_EQ(hdiags_filename("Hinverse.BIN"), "Hinverse.hdiags");
  EXPECT_EQ(hdiags_filename("animal.binary22"), "animal.hdiags22");
  EXPECT_EQ(hdiags_filename("Hinv"), "Hinv.hdiags");
  const FFormat f("(g18.8)");
  EXPECT_EQ(f.line({1.5}), "     1.5000000    ");
  EXPECT_EQ(f.line({0.25}), "    0.25000000    ");
  EXPECT_EQ(f.line({12345678.0}), "     12345678.    ");
  EXPECT_EQ(f.line({0.0}), "     0.0000000    ");
  EXPECT_EQ(f.line({0.05}), "    0.50000000E-01");
  EXPECT_EQ(f.line({1e9}), "    0.10000000E+10");
}

TEST_F(HdiagTest, TheDiagonalOfG22IsThatOfItsOperatorForAnySignOfEpsilonAndAlpha) {
  struct Case {
    double eps, alpha, lam;
  };
  for (const Case c : {Case{0.01, 0.0, 1}, Case{-0.02, 0.05, 1}, Case{0.03, -0.2, 0.7}, Case{-0.01, -0.01, 0.5}}) {
    SCOPED_TRACE(std::to_string(c.eps) + " " + std::to_string(c.alpha) + " " + std::to_string(c.lam));
    restart();
    build(fixture_pedigree(), fixture_types());
    set_markers(random_counts(singlestep.nanim22, 100, 7u));
    hhinverse.how_center = "FREQ";
    center_marks();
    // Inverts the denominator left by center_marks(), so it must follow that call and be done once
    // only; a second inversion would bring the old value back.
    hhinverse.ss_denom = 1 / hhinverse.ss_denom;
    hhinverse.hepsil = c.eps;
    hhinverse.halpha = c.alpha;
    hhinverse.hlambda = c.lam;
    setup_a22indirect();
    const int n = n22();
    std::vector<double> d(static_cast<size_t>(n));
    get_g22dia(0, d);
    for (int j = 1; j <= n; ++j) {
      std::vector<double> x(static_cast<size_t>(n), 0.0);
      // The operator works in place on a unit vector, so x becomes column j of G22 and its element
      // j is the diagonal element wanted.
      x[static_cast<size_t>(j - 1)] = 1;
      proc_g22x(x);
      EXPECT_NEAR(d[static_cast<size_t>(j - 1)], x[static_cast<size_t>(j - 1)], 1e-12);
    }
  }
}

// Four settings are refused at once. A check that stopped at its first finding would leave out
// some of the messages looked for below.
TEST_F(HdiagTest, RefusedSettingsPrintAllTheirMessagesBeforeOneStop) {
  prepare(Settings{});
  hhinverse.how_hdiag = "TLIKE";
  hhinverse.how_grm = "YANG";
  hhinverse.halpha = -9;
  hhinverse.htau = 1.2;
  options.metafounder = true;
  EXPECT_THROW(get_hdiag_leg(), tavrin_exit);
  const std::string s = screen_text();
  for (const char* m : {"Calculation of HDIAG not yet available for Yang form of GRM",
                        "Calculation of HDIAG needs \"alpha\" to be specified or zero",
                        "Calculation of HDIAG: not tested for metafounders",
                        "Calculation of HDIAG (TLIKE) not available for tau or omega other than 1"})
    EXPECT_NE(s.find(m), std::string::npos) << m;
}

}  // namespace
}  // namespace tvn::test

namespace tvn::test {
namespace {

TEST_F(HdiagTest, TheFileHasTheSameBitsOnAnyThreadCount) {
  const int old = omp_get_max_threads();
  for (const Settings& s : {form("FULLINV", 0.01, 0.7), form("FULLINV", 0.01, 1, 1.3, 0.8), form("WOODBUR", 0.05)}) {
    std::string first;
    // The first pass, on one thread, gives the reference; 3 threads come twice, so a result that
    // varies between runs of the same count can show up too.
    for (const int nt : {1, 3, 2, 3}) {
      omp_set_num_threads(nt);
      restart();
      prepare(s);
      hhinverse.need_hdiag = true;
      filenames.hinvfile2 = "Hinverse.gin";
      h22_arithm();
      if (first.empty()) first = read_file("Hinverse.hdiags");
      else EXPECT_EQ(read_file("Hinverse.hdiags"), first) << nt << " threads";
    }
  }
  // The thread count belongs to the whole process and would otherwise carry over into later tests.
  omp_set_num_threads(old);
}


// The same many times at 2, 4, 8 and 15 threads: every file has the bits
// of one thread.
using HdiagStress = HdiagTest;

// Sixteen runs, four for each thread count, are compared with the one-thread file. They are
// counted rather than checked singly, so a failure tells how often the files differ, which helps
// with a fault that shows only now and then.
TEST_F(HdiagStress, EveryRunWritesTheFileOfOneThread) {
  const int old = omp_get_max_threads();
  const auto file = [&](int nt) {
    omp_set_num_threads(nt);
    restart();
    Settings s;
    s.lam = 0.7;
    prepare(s);
    hhinverse.need_hdiag = true;
    filenames.hinvfile2 = "Hinverse.gin";
    h22_arithm();
    omp_set_num_threads(old);
    return read_file("Hinverse.hdiags");
  };
  const std::string first = file(1);
  // Empty files would be equal to each other, and the comparison would prove nothing.
  ASSERT_FALSE(first.empty());
  int differ = 0;
  for (const int nt : {2, 4, 8, 15})
    for (int r = 0; r < 4; ++r) differ += file(nt) != first;
  EXPECT_EQ(differ, 0) << "files unlike the one-thread file";
}

}  // namespace
}  // namespace tvn::test
