// The structure pass and the simulated lines of a replicate: subjects kept
// in step with the data file, the layout of the lines, the values they
// carry.
#include <cmath>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "common/combinations.h"
#include "common/levels.h"
#include "common/means.h"
#include "common/numbers.h"
#include "sim_fixture.h"
#include "support/run_tavrin.h"

namespace tvn {
namespace {

using test::SimTest;

// One trait, herd fixed, an identity effect "id" whose column is the subject.
const char* const kUniPar =
    "ANALYSIS UNI\nDATA data.dat\n  y\n  id 20\n  herd 5\nEND\n"
    "MODEL\n  FIX herd\n  RAN id IDE\n  TR y -9\nEND\n"
    "VAR residual 1\n  1.5\nVAR id 1\n  4.0\n";

// Two traits of the data codes 1 and `code2` with the same model.
std::string muv_par(const std::string& code2 = "2", const std::string& more = "") {
  const std::string tr2 = code2 == "2" ? "  TR y2 2 -9\n" : "  TR y2 \"" + code2 + "\"->2 -9\n";
  return "ANALYSIS MUV 2\nDATA data.dat\n"
         "  TR1 trait\n  TR1 y1\n  TR1 id 20\n  TR1 herd 5\n"
         "  TR2 trait\n  TR2 y2\n  TR2 id 20\n  TR2 herd 5\nEND\n"
         "MODEL\n  FIX herd\n  RAN id IDE\n  TR y1 1 -9\n" + tr2 + "END\n"
         "VAR residual 2\n  2.0 0.5\n  1.0\nVAR id 2\n  3.0 1.0\n  2.0\n" + more;
}

// Records of one trait repeated: their residual covariance with records of
// the other trait follows the position within the traits.
const char* const kAligned = "SPECIAL\n  RPTCOV ALIGNED\nEND\n";

class Structure : public SimTest {
 protected:
  // Value of the identity effect (coefficient i) of the level of code id.
  double id_value(int32_t id, int32_t i = 1) const {
    for (int32_t l = 1; l <= levels.rn_nlev(1); ++l)
      if (levels.rn_codes(l, 1) == id) return run.rrvec(i, l, 1);
    ADD_FAILURE() << "no level for " << id;
    return 0;
  }
  // Every record keeps its own levels: the component of the identity effect
  // is the value of the record's own code, and the trait value is the mean
  // plus the components.
  void expect_in_step(const std::vector<std::vector<double>>& lines,
                      const std::vector<std::vector<double>>& data) const;
};

void Structure::expect_in_step(const std::vector<std::vector<double>>& lines,
                               const std::vector<std::vector<double>>& data) const {
  ASSERT_EQ(lines.size(), data.size());
  for (size_t r = 0; r < lines.size(); ++r) {
    const auto& l = lines[r];
    ASSERT_EQ(l.size(), 5u) << r;  // y id herd, residual, id
    EXPECT_EQ(l[1], data[r][1]);
    EXPECT_EQ(l[2], data[r][2]);
    EXPECT_NEAR(l[4], id_value(static_cast<int32_t>(data[r][1])), 1e-12) << r;
    EXPECT_NEAR(l[0], means.tr_xbar(1) + l[3] + l[4], 1e-9) << r;
  }
}

TEST_F(Structure, InterleavedIdentitiesGiveThreeSubjects) {
  prepare(kUniPar, "1.5 5 1\n2.5 7 1\n3.5 5 2\n", "", false);
  simulate();
  EXPECT_EQ(numbers.nsubject, 3);
  expect_in_step(numbers_of("SimData001.dat"), {{1.5, 5, 1}, {2.5, 7, 1}, {3.5, 5, 2}});
}

TEST_F(Structure, SubjectsOfIdentityZeroStayInStep) {
  // the subject column apart from the effect, whose codes must be positive
  const std::string par =
      "ANALYSIS UNI\nDATA data.dat\n  y\n  subj\n  id 20\n  herd 5\nEND\n"
      "MODEL\n  FIX herd\n  RAN id IDE\n  SUBJ subj\n  TR y -9\nEND\n"
      "VAR residual 1\n  1.5\nVAR id 1\n  4.0\n";
  prepare(par, "1.5 3 3 1\n2.5 0 5 1\n3.5 0 6 2\n4.5 4 4 2\n5.5 -2 7 1\n6.5 4 3 2\n", "", false);
  simulate();
  EXPECT_EQ(numbers.nsubject, 5);
  // y subj id herd, residual, id
  const std::vector<int32_t> id = {3, 5, 6, 4, 7, 3};
  const auto lines = numbers_of("SimData001.dat");
  ASSERT_EQ(lines.size(), id.size());
  for (size_t r = 0; r < id.size(); ++r) {
    ASSERT_EQ(lines[r].size(), 6u);
    EXPECT_EQ(lines[r][2], id[r]);
    EXPECT_NEAR(lines[r][5], id_value(id[r]), 1e-12) << r;
    EXPECT_NEAR(lines[r][0], means.tr_xbar(1) + lines[r][4] + lines[r][5], 1e-9) << r;
  }
}

// A missing trait value gives no line; one trait: all data columns, then
// the residual and the random effect (the equal-model layout records them).
TEST_F(Structure, OneTraitLineHoldsTheDataColumnsThenTheComponents) {
  prepare(kUniPar, "1.5 3 1\n-9 3 2\n3.5 4 2\n4.5 6 1\n");
  simulate();
  const auto lines = numbers_of("SimData001.dat");
  expect_in_step(lines, {{1.5, 3, 1}, {3.5, 4, 2}, {4.5, 6, 1}});
  for (const auto& l : lines) EXPECT_NE(l[4], 0.0);
}

// Several traits: the trait code of the data, data columns 2 to the last,
// then the components; a renumbered trait keeps the code of the data.
TEST_F(Structure, SeveralTraitsLeadWithTheTraitCodeOfTheData) {
  for (const std::string code : {"2", "12"}) {
    SCOPED_TRACE(code);
    restart();
    sim::SimRun sr;
    const std::string data = "1 1.5 3 1\n" + code + " 2.5 3 1\n1 3.5 4 2\n" + code + " 4.5 5 2\n";
    prepare(muv_par(code), data);
    simulate(sr, 1, 99, 98);
    const auto lines = numbers_of("SimData001.dat");
    ASSERT_EQ(lines.size(), 4u);
    const int want[] = {1, std::stoi(code), 1, std::stoi(code)};
    const double ids[] = {3, 3, 4, 5};
    for (size_t r = 0; r < 4; ++r) {
      const auto& l = lines[r];
      ASSERT_EQ(l.size(), 6u);  // code y id herd, residual, id
      EXPECT_EQ(l[0], want[r]);
      EXPECT_EQ(l[2], ids[r]);
      const int t = want[r] == 1 ? 1 : 2;
      EXPECT_NEAR(l[1], means.tr_xbar(t) + l[4] + l[5], 1e-9);
      int32_t lev = 0;
      for (int32_t k = 1; k <= levels.rn_nlev(1); ++k)
        if (levels.rn_codes(k, 1) == ids[r]) lev = k;
      EXPECT_EQ(l[5], sr.rrvec(t, lev, 1));
    }
  }
}

// Records of a subject not in the order of their traits (the sort check
// passed over) take the residual of their own trait: variance 1 for trait 1,
// 100 for trait 2. Two levels of the identity effect take the first four
// deviates; the factor of the subject's residuals pivots trait 2 first.
TEST_F(Structure, RecordsOutOfTraitOrderTakeTheirOwnResiduals) {
  std::string par = muv_par();
  par.replace(par.find("VAR residual 2\n  2.0 0.5\n  1.0\n"), 30, "VAR residual 2\n  1.0 0.0\n  100.0\n");
  prepare(par, "2 2.5 3 1\n1 1.5 3 1\n1 3.5 4 2\n2 4.5 4 2\n", "", false);
  simulate(run, 1, 31, 37);
  setall(31, 37);
  std::vector<double> z;
  for (int i = 0; i < 6; ++i) z.push_back(snorm());
  const auto lines = numbers_of("SimData001.dat");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0][0], 2);
  EXPECT_NEAR(lines[0][4], 10 * z[4], 1e-12);
  EXPECT_NEAR(lines[1][4], z[5], 1e-12);
}

// A SIMULFMT that does not fit the values of a line (I for the data values,
// which are reals) stops, and no replicate file is left.
TEST_F(Structure, FormatThatDoesNotFitTheRecordStops) {
  prepare(std::string(kUniPar) + "SPECIAL\n  SIMULFMT (5i4)\nEND\n", "1.5 3 1\n2.5 4 2\n");
  {
    sim::SimRun sr;  // the run's state ends with the stop, as in simulate_data
    EXPECT_STOP(simulate(sr, 1, 1, 2), " Output FORMAT for simulated data does not fit a simulated record: (5i4)\n    -> ");
  }
  EXPECT_FALSE(std::filesystem::exists(dir() / "SimData001.dat"));
  EXPECT_FALSE(std::filesystem::exists(dir() / "SimData001.dat.part"));
}

struct CombiCase {
  const char* name;
  const char* data;
  int32_t ncombi;
};
void PrintTo(const CombiCase& c, std::ostream* os) { *os << c.name; }


class Combinations : public SimTest, public ::testing::WithParamInterface<CombiCase> {};

TEST_P(Combinations, CountSubjectsWithOtherRecordCounts) {
  prepare(muv_par("2", kAligned), GetParam().data);
  run.setup();
  run.gather_sim();
  EXPECT_EQ(combinations.ncombi, GetParam().ncombi);
  EXPECT_EQ(numbers.nsubject, 3);
}

INSTANTIATE_TEST_SUITE_P(
    Structure, Combinations,
    ::testing::Values(CombiCase{"Same", "1 1 3 1\n2 2 3 1\n1 2 4 1\n2 3 4 2\n1 4 5 2\n2 6 5 2\n", 1},
                      CombiCase{"LastHasOneMore", "1 1 3 1\n2 2 3 1\n1 2 4 1\n2 3 4 2\n1 4 5 2\n1 3 5 1\n2 6 5 2\n", 2}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(Structure, HeaderLinesChangeNothing) {
  const std::string data = "1.5 3 1\n2.5 3 2\n3.5 4 2\n";
  prepare(kUniPar, data);
  simulate();
  const std::string plain = test::read_file(dir() / "SimData001.dat");
  restart();
  sim::SimRun sr;
  prepare(kUniPar, "# a header line\n\n# and a second one\n" + data);
  simulate(sr, 1, 1234567, 7654321);
  EXPECT_EQ(test::read_file(dir() / "SimData001.dat"), plain);
}

// The check: an effect of one level and a pair of records seen once have
// no sample covariance.
TEST_F(Structure, UndefinedSampleCovariancesPrintAsNotAvailable) {
  prepare(muv_par("2", kAligned), "1 1.5 3 1\n1 3.5 3 2\n2 2.5 3 1\n2 4.5 3 2\n");
  simulate();
  clear_screen();
  run.print_check();
  test::expect_in_order(screen_text(), {" Random effect no.           1           1\n",
                                        "   1   1     3.00000                 n/a\n",
                                        " Residuals\n", "   1   3    0.500000                 n/a       1\n"});
}

}  // namespace
}  // namespace tvn
