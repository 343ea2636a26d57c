// The random-effect solution files against files laid out by hand from the
// line layouts: identity, pedigree and general-inverse effects with and
// without standard errors, principal components and their back-transformed
// file, random-regression covariances, phantom groups split off the animals.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "output/output.h"
#include "solfiles.h"
#include "support/cases.h"

namespace tvn::test {
namespace {

namespace fs = std::filesystem;

// One case of the table. The setup is a stored function, so the global model state is filled when
// the test runs, not when the table is built. The expected texts are built with the table, before
// any setup has run, so they cannot depend on what a setup loads.
struct Golden {
  const char* label;
  std::function<void()> setup;
  std::vector<std::pair<std::string, std::string>> files;  // name, contents
  // Left empty, the screen is not checked. The first case loads 1.5, -1.234e-5 and 0 and expects a
  // zero count of 1: a tiny solution still counts as non-zero.
  std::string screen = "";                                 // a line the screen must hold
};

// GoogleTest picks this overload up by its name and shows the label instead of the bytes of the
// struct.
void PrintTo(const Golden& g, std::ostream* os) { *os << g.label; }

// principal components: order 3 of rank 2, L = (1 0 / 0.5 2 / -1 1)
void pc_model(bool se) {
  // The six covariances are the upper triangle of LL' by rows, for example (2,2) = 0.5*0.5 + 2*2 =
  // 4.25 and (2,3) = 0.5*(-1) + 2*1 = 1.5. They must change together with L below, because the
  // accuracies in the back-transformed file rest on them. The solutions 1 and 2 belong to the two
  // components, not to the three traits.
  Eff e{"pcs", "IDE", 1, 3, 2, {1, 0.5, -1, 4.25, 1.5, 2}, {7}, {1, 2}, {0.04, 0.09}};
  load_effects({e});
  options.principal = true;
  estimates.para_form.fill("Cholesky");
  estimates.nparm = 5;
  estimates.nrparm = 0;
  estimates.parvec.alloc(5);
  estimates.parlogs.alloc(5);
  estimates.change2logs.alloc_b(Bounds{0, 1});
  // The zero of L above the diagonal is not stored, which leaves 3 + 2 = 5 parameters. With them
  // the solutions transform to 1, 0.5*1 + 2*2 = 4.5 and -1 + 2 = 1.
  const double l[5] = {1, 0.5, -1, 2, 1};  // column 1, then column 2 from the diagonal
  for (int i = 0; i < 5; ++i) estimates.parvec(i + 1) = l[i];
  solutions.solserrors = se;
  // The covariance 0.01 between the components enters the back-transformed errors: trait 2 has
  // 0.25*0.04 + 4*0.09 + 2*0.5*2*0.01 = 0.39, so its standard error is 0.6245 and its accuracy
  // sqrt(1 - 0.39/4.25) = 0.953.
  if (se) hold_inverse(2, {{1, 1, 0.04}, {2, 2, 0.09}, {1, 2, 0.01}});
}

const std::vector<Golden>& golden_cases() {
  static const std::vector<Golden> cases = {
      {"identity effect without standard errors",
       [] { load_effects({{"herd", "IDE", 3, 1, 1, {4}, {11, 22, 33}, {1.5, -1.234e-5, 0}}}); },
       {{"RnSoln_herd.dat",
         lines({header(head_plain()),
                lead(1, 11, 1) + g18("1.5000000") + " " + "   ",
                lead(2, 22, 1) + e18("-0.12340000E-004") + " " + "   ",
                lead(3, 33, 1) + g18("0.0000000") + " " + "   "})}},
       "   1  herd                       3  zero soln.s       1"},
      {"identity effect with standard errors",
       [] {
         // The last list holds the error variances. Level 1 gives the standard error sqrt(1) and
         // the accuracy sqrt(1 - 1/4) = 0.866. Level 2 has 5 against a variance of 4, so 1 - 5/4 =
         // -0.25 is expected as it stands, without a root.
         load_effects({{"herd", "IDE", 2, 1, 1, {4}, {11, 22}, {2.5, -3}, {1, 5}}});
         solutions.solserrors = true;
       },
       {{"RnSoln_herd.dat",
         lines({header(head_se()),
                lead(1, 11, 1) + g18("2.5000000") + g18("1.0000000") + "   0.866",
                lead(2, 22, 1) + g18("-3.0000000") + g18("2.2360680") + "  -0.250"})}}},
      {"pedigree effect with standard errors",
       [] {
         // The last error variance exceeds the variance 4 by rounding alone: 1 - ratio is about
         // -1e-13 and must print as 0.000, without a minus sign.
         load_effects({{"animal", "NRM", 4, 1, 1, {4}, {1007, 1014, 1021, 1028}, {0.5, 1.25, -2, 0},
                        {0.25, 1, 5, 4 * (1 + 1e-13)}}});
         solutions.solserrors = true;
         // Inbreeding raises the variance of level 1 to 4*1.0625 = 4.25, hence the accuracy sqrt(1
         // - 0.25/4.25) = 0.970. Without it the file would show 0.968.
         nnrminverse.inbreed(1, 1) = 0.0625;
         randasfix.psfixrand.alloc(1);
         randasfix.psfixrand(1) = true;
         randasfix.npsfix = 1;
         randasfix.psfixname.alloc(1);
         randasfix.psfixname(1) = "animal";
         randasfix.psfixcode.alloc(1);
         // The code is the original ID, not the running number, so the mark "fix" is expected on
         // the line of level 2.
         randasfix.psfixcode(1) = 1014;
       },
       {{"RnSoln_animal.dat",
         lines({[] {
                  auto h = head_se();
                  // With standard errors the inbreeding heading starts at column 66; without them
                  // it starts at column 42.
                  h.push_back({66, "  Inbr_%"});
                  return header(h);
                }(),
                lead(1, 1007, 1) + g18("0.50000000") + g18("0.50000000") + "   0.970" + "   6.250" +
                    " " + "   ",
                lead(2, 1014, 1) + g18("1.2500000") + g18("1.0000000") + "   0.866" + "   0.000" +
                    " " + "fix",
                lead(3, 1021, 1) + g18("-2.0000000") + g18("2.2360680") + "  -0.250" + "   0.000" +
                    " " + "   ",
                lead(4, 1028, 1) + g18("0.0000000") + g18("2.0000000") + "   0.000" + "   0.000" +
                    " " + "   "})}}},
      {"pedigree effect without standard errors",
       [] {
         // The negative ID is expected in the file without its sign, as 5, and the large solution
         // in exponent form.
         load_effects({{"animal", "NRM", 2, 1, 1, {4}, {1007, -5}, {0.5, 123456789}}});
         nnrminverse.inbreed(1, 1) = 0.0625;
       },
       {{"RnSoln_animal.dat",
         lines({header({{1, " Run_No."}, {9, "   Original_ID"}, {23, " Tr"},
                        {26, "     Solution   "}, {42, "  Inbr_%"}}),
                lead(1, 1007, 1) + g18("0.50000000") + "   6.250" + " " + "   ",
                lead(2, 5, 1) + e18("0.12345679E+009") + "   0.000" + " " + "   "})}}},
      {"general inverse with its diagonal, standard errors",
       [] {
         load_effects({{"gmat", "GIN", 3, 1, 1, {2}, {101, 102, 103}, {1, 2, -0.5}, {0.5, 1, 0.64}}});
         solutions.solserrors = true;
         write_file("gmat.gdiags", "1 101 1.25\n2 999 1.1\n3 103 0.8 T extra\n");
       },
       {{"RnSoln_gmat.dat",
         lines({header_with(head_se(), 66, "   Diag_ii"),
                lead(1, 101, 1) + g18("1.0000000") + g18("0.70710678") + "   0.894" + g18("1.2500000"),
                lead(2, 102, 1) + g18("2.0000000") + g18("1.0000000") + "     n/a",
                lead(3, 103, 1) + g18("-0.50000000") + g18("0.80000000") + "   0.775" +
                    g18("0.80000000")})}},
       " mismatch ID gmat.gdiags         102         999           2"},
      {"general inverse without standard errors",
       [] {
         load_effects({{"gmat", "GIN", 2, 1, 1, {2}, {101, 102}, {1, 2}}});
         // The diagonals are there to be read, yet without standard errors the expected file has
         // no column for them.
         write_file("gmat.gdiags", "1 101 1.25\n2 102 1.1\n");
       },
       {{"RnSoln_gmat.dat",
         lines({header(head_plain()), lead(1, 101, 1) + g18("1.0000000") + " " + "   ",
                lead(2, 102, 1) + g18("2.0000000") + " " + "   "})}}},
      {"principal components with standard errors",
       [] { pc_model(true); },
       {{"RnSoln_pcs.dat",
         lines({header(head_se()), lead(1, 7, 1) + g18("1.0000000") + g18("0.20000000") + "   0.980",
                lead(1, 7, 2) + g18("2.0000000") + g18("0.30000000") + "   0.954"})},
        {"RnSoln_pcs-tr.dat",
         lines({header(head_se()), lead(1, 7, 1) + g18("1.0000000") + g18("0.20000000") + "   0.980",
                lead(1, 7, 2) + g18("4.5000000") + g18("0.62449980") + "   0.953",
                lead(1, 7, 3) + g18("1.0000000") + g18("0.33166248") + "   0.972"})}}},
      {"principal components without standard errors",
       [] { pc_model(false); },
       {{"RnSoln_pcs.dat",
         lines({header(head_plain()), lead(1, 7, 1) + g18("1.0000000") + " " + "   ",
                lead(1, 7, 2) + g18("2.0000000") + " " + "   "})},
        {"RnSoln_pcs-tr.dat",
         lines({header(head_plain()), lead(1, 7, 1) + g18("1.0000000") + " " + "   ",
                lead(1, 7, 2) + g18("4.5000000") + " " + "   ",
                lead(1, 7, 3) + g18("1.0000000") + " " + "   "})}}},
      {"random regression covariances of 5 coefficients",
       [] {
         // The 15 values are the upper triangle by rows of a 5 x 5 identity matrix.
         load_effects({{"rrherd", "IDE", 2, 5, 5,
                        {1, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 1, 0, 1}, {31, 32}}});
         options.randreg = true;
         options.rnsol_head = false;
         solutions.solserrors = true;
         std::vector<Elem> inv;
         for (int a = 1; a <= 5; ++a)
           for (int b = a; b <= 5; ++b) {
             // The value spells its own position, 23 for row 2 and column 3, so a misplaced
             // element shows at once. Level 2 uses equations 6 to 10 and the same values over 100.
             // The 15 covariances of a level fill one line of ten and a second of five.
             inv.push_back({a, b, 10.0 * a + b});
             inv.push_back({5 + a, 5 + b, (10.0 * a + b) / 100});
           }
         hold_inverse(10, inv);
       },
       {{"RRCovars_rrherd.dat",
         lines({ra(15, "31") + ra(9, "1") + g16("11.000000") + g16("12.000000") + g16("13.000000") +
                    g16("14.000000") + g16("15.000000") + g16("22.000000") + g16("23.000000") +
                    g16("24.000000") + g16("25.000000") + g16("33.000000"),
                g16("34.000000") + g16("35.000000") + g16("44.000000") + g16("45.000000") +
                    g16("55.000000"),
                ra(15, "32") + ra(9, "2") + g16("0.11000000") + g16("0.12000000") +
                    g16("0.13000000") + g16("0.14000000") + g16("0.15000000") + g16("0.22000000") +
                    g16("0.23000000") + g16("0.24000000") + g16("0.25000000") + g16("0.33000000"),
                g16("0.34000000") + g16("0.35000000") + g16("0.44000000") + g16("0.45000000") +
                    g16("0.55000000")})}}},
  };
  return cases;
}

class GoldenFiles : public CaseTest<TvnTest, Golden> {};

TEST_P(GoldenFiles, MatchByteForByte) {
  const Golden& c = GetParam();
  c.setup();
  write_randsolns();
  for (const auto& [name, text] : c.files) {
    // Stops here if the file was not written, so that a missing file is not reported as a
    // difference in contents.
    ASSERT_TRUE(fs::exists(name)) << name;
    EXPECT_EQ(read_file(name), text) << name;
  }
  if (!c.screen.empty()) {
    // A search and not a comparison, since the screen may hold other lines as well.
    EXPECT_NE(screen_text().find(c.screen), std::string::npos) << screen_text();
  }
}

// The labels become test names, which GoogleTest needs to be distinct within the suite.
INSTANTIATE_TEST_SUITE_P(Cases, GoldenFiles, ::testing::ValuesIn(golden_cases()),
                         named_by([](const Golden& g) { return g.label; }));

// The lines of a large effect are formatted by the threads: the file and
// the count of zero solutions are those of one thread.
TEST_F(TvnTest, LargeEffectSameFileAtAnyThreadCount) {
  const int before = omp_get_max_threads();
  // No multiple of 2, 4 or 7, so the levels never divide evenly among several threads.
  const int32_t nlev = 9001;
  Eff e{"animal", "NRM", nlev, 1, 1, {2.5}};
  for (int32_t h = 1; h <= nlev; ++h) {
    e.ids.push_back(1000 + 3 * h);
    // Every 11th solution is zero, 9001/11 rounded down = 818 of them. The others cannot be zero,
    // as h % 97 - 48.5 is always a half. Scaling by powers of two spreads their sizes from 48.5
    // down to about 0.00012.
    e.sol.push_back(h % 11 == 0 ? 0.0 : std::ldexp(static_cast<double>(h % 97) - 48.5, -(h % 13)));
  }
  std::string first;
  // One thread must stay first in the list: its file becomes the reference for the other counts.
  for (int threads : {1, 2, 4, 7}) {
    omp_set_num_threads(threads);
    restart();
    load_effects({e});
    for (int32_t h = 1; h <= nlev; ++h) nnrminverse.inbreed(h, 1) = (h % 5) * 0.0625;
    write_randsolns();
    const std::string text = read_file("RnSoln_animal.dat");
    // One line for each level and the header.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), nlev + 1);
    if (first.empty()) first = text;
    else EXPECT_EQ(text, first) << threads << " threads";
    EXPECT_NE(screen_text().find("zero soln.s     818"), std::string::npos) << screen_text();
  }
  // The thread count would otherwise carry over into later tests. The checks in the loop are
  // EXPECTs, which do not return early, so a failed one still gets here.
  omp_set_num_threads(before);
}

}  // namespace
}  // namespace tvn::test
