// User-defined basis functions: ".baf" files read back, one function per
// name across traits with its rows found by value, and the stops.
#include <string>

#include "recode/covbases.h"
#include "bases_fixture.h"
#include "support/cases.h"

namespace tvn {
namespace {

using test::BasesTest;
using test::CaseTest;
using test::named_by;
using test::write_file;

const std::string kTwoTraits =
    "ANALYSIS MUV 2\nDATA data.dat\n TR1 trait\n TR1 y1\n TR1 dim\n TR2 trait\n TR2 y2\n TR2 dim\n"
    "END\nMODEL\n COV dim(3,USR) 1\n COV dim(5,USR) 2\n TR y1 1\n TR y2 2\nEND\n"
    "VAR residual 2\n 1.0 0.0 1.0\n";

class Usrfuncs : public BasesTest {};

// One trait: a row over two lines, commas, values beyond the order on a
// row's last line and rows beyond the last value are passed over.
TEST_F(Usrfuncs, BasisFileReadBack) {
  EXPECT_EQ(usrfunc_file(padto("x", 20), 9), "x_USR9.baf");
  EXPECT_EQ(usrfunc_file(padto("x", 20), 10), "x_USR10.baf");
  prepare(test::uni_par(" COV x(3,USR)\n"), "1.0 1 7\n2.0 1 1\n3.0 2 3\n4.0 2 7\n5.0 1 3\n");
  write_file(dir() / "x_USR3.baf",
             "1.0 0.5 0.25\n"
             "2.0, 1.5\n 1.25 99\n"
             "3 2.5 2.25 777\n"
             "9 9 9\n");
  options.verbose = true;
  setup_usrfuncs();
  EXPECT_TRUE(shown(" Read USR function from: \"x_USR3.baf\"\n"));
  EXPECT_TRUE(shown(" ... successfully finished reading \"x_USR3.baf\"\n"));
  EXPECT_EQ(usrfuncs.nusrf, 1);
  EXPECT_EQ(usrfuncs.usrfno(1, 1), 1);
  EXPECT_EQ(usrfuncs.usrfreg(1), 3);
  ASSERT_EQ(usrfuncs.usrf_nlev(1), 3);
  const double want[3][3] = {{1.0, 0.5, 0.25}, {2.0, 1.5, 1.25}, {3, 2.5, 2.25}};
  for (int v = 1; v <= 3; ++v)
    for (int k = 1; k <= 3; ++k) EXPECT_EQ(usrfuncs.usrfmat(k, v, 1), want[v - 1][k - 1]);
  // rows by value: 1, 3, 7
  EXPECT_EQ(usrfunc_level(1, 1.0), 1);
  EXPECT_EQ(usrfunc_level(1, 2.6), 2);
  EXPECT_EQ(usrfunc_level(1, 7.0), 3);
  EXPECT_EQ(usrfunc_level(1, 5.0), 0);
}

// The same name in two traits with orders 3 and 5 and different values
// (1, 2, 3 and 2, 3, 4): one function of 5 basis functions whose rows are
// the values of both traits, so that value 4 of trait 2 finds its own row.
TEST_F(Usrfuncs, OneFunctionAcrossTraitsRowsByValue) {
  prepare(kTwoTraits, "1 5.0 1\n1 6.0 2\n1 5.5 3\n2 3.0 2\n2 4.0 3\n2 4.5 4\n");
  write_file(dir() / "dim_USR5.baf", "11 12 13 14 15\n21 22 23 24 25\n31 32 33 34 35\n41 42 43 44 45\n");
  setup_usrfuncs();
  EXPECT_EQ(usrfuncs.nusrf, 1);
  EXPECT_EQ(usrfuncs.usrfno(1, 2), 1);
  EXPECT_EQ(usrfuncs.usrfreg(1), 5);
  ASSERT_EQ(usrfuncs.usrf_nlev(1), 4);
  for (int v = 1; v <= 4; ++v) EXPECT_EQ(usrfuncs.usrf_codes(v, 1), v);
  const int32_t row = usrfunc_level(1, 4.0);
  ASSERT_EQ(row, 4);
  EXPECT_EQ(usrfuncs.usrfmat(1, row, 1), 41.0);
  EXPECT_EQ(usrfuncs.usrfmat(5, usrfunc_level(1, 2.0), 1), 25.0);
}

// Type mismatch across traits, a missing file, a short file and a bad value stop.
const std::string kUsrData = "1 5.0 1\n1 6.0 2\n1 5.5 3\n2 3.0 2\n2 4.0 3\n2 4.5 4\n";

TEST_F(Usrfuncs, TypeMismatchAcrossTraitsStops) {
  std::string par = kTwoTraits;
  par.replace(par.find("dim(5,USR)"), 10, "dim(2,POL)");
  prepare(par, kUsrData);
  EXPECT_STOP(setup_usrfuncs(), " Error : mismatch in covariable type across traits\n " +
                                    padto("dim", 20) + " USRPOL\n");
}

TEST_F(Usrfuncs, MissingFileStops) {
  prepare(kTwoTraits, kUsrData);
  EXPECT_STOP(setup_usrfuncs(), " Error opening file with user-defined basis function\n"
                                " ... check file : \"dim_USR5.baf\"\n");
}

struct BasisFileCase {
  const char* file;
  const char* row;
};

const BasisFileCase kBasisFileCases[] = {
    {"1 2 3 4 5\n2 3 4 5 6\n3 4 5 6 7\n", "4"},
    {"1 2 3 4 5\n2 3 4 5\n", "2"},  // the row runs into the end of the file
    {"1 2 3 4 5\n2 3 x 5 6\n3 4 5 6 7\n4 5 6 7 8\n", "2"},
    {"1 2 3 4 5\n2 3,,5 6\n3 4 5 6 7\n4 5 6 7 8\n", "2"},
};

using BasisFile = CaseTest<Usrfuncs, BasisFileCase>;

TEST_P(BasisFile, ShortOrBadStops) {
  prepare(kTwoTraits, kUsrData);
  write_file(dir() / "dim_USR5.baf", GetParam().file);
  EXPECT_STOP(setup_usrfuncs(), std::string(" Error reading user-defined basis function from \"dim_USR5.baf\"\n"
                                            " ... occurred at record no, ") +
                                    std::string(12 - std::string(GetParam().row).size(), ' ') + GetParam().row + "\n");
}

INSTANTIATE_TEST_SUITE_P(Usrfuncs, BasisFile, ::testing::ValuesIn(kBasisFileCases),
                         named_by([](const BasisFileCase& c) { return std::string(c.file); }));

}  // namespace
}  // namespace tvn
