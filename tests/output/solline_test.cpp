// Single solution lines: the layouts with outlier statistics, the header
// columns, the back-transformed file's own variances, and the records of the
// "AllSolutions" export files.
#include <filesystem>
#include <string>
#include <vector>

#include "common/recfile.h"
#include "output/allsolns.h"
#include "output/randsoln.h"
#include "solfiles.h"
#include "support/cases.h"

namespace tvn::test {
namespace {

class SolutionLines : public TvnTest {
 protected:
  // effect 1 "animal" (NRM), effect 2 "herd" (IDE), variances 1; one
  // equation each with the diagonal of the inverse 0.25
  void SetUp() override {
    TvnTest::SetUp();
    load_effects({{"animal", "NRM", 1, 1, 1, {1}, {1007}, {1}, {0.25}},
                  {"herd", "IDE", 1, 1, 1, {1}, {3}, {1}, {0.25}}});
  }
  std::string line(int32_t effect) {
    return sol_line(rnsoln_unit, 1, 1007, 1, effect, effect, 1.0, 0.0, 2.5, -1.0, 0.5, "   ");
  }
};

TEST_F(SolutionLines, OutlierStatisticsInEveryLayout) {
  options.aomran = true;
  solutions.solserrors = true;
  const std::string stats = g18("2.5000000") + g18("-1.0000000") + "     0.50000";
  // pedigree effect: solution, s.e., accuracy, inbreeding, label, statistics
  EXPECT_EQ(line(1), lead(1, 1007, 1) + g18("1.0000000") + g18("0.50000000") + "   0.866" +
                         "   0.000" + " " + "   " + stats);
  EXPECT_EQ(line(1).size(), 129u);
  // other effect: solution, s.e., accuracy, statistics
  EXPECT_EQ(line(2), lead(1, 1007, 1) + g18("1.0000000") + g18("0.50000000") + "   0.866" + stats);
  EXPECT_EQ(line(2).size(), 117u);

  solutions.solserrors = false;
  EXPECT_EQ(line(1), lead(1, 1007, 1) + g18("1.0000000") + "   0.000" + " " + "   " + stats);
  EXPECT_EQ(line(1).size(), 103u);
  // the statistic itself in G18.8E3: no value is left for the F12.5
  EXPECT_EQ(line(2), lead(1, 1007, 1) + g18("1.0000000") + g18("2.5000000") + g18("-1.0000000") +
                         g18("0.50000000"));
  // the marker effect is laid out as a genetic one
  singlestep.krndmark = 2;
  EXPECT_EQ(line(2), lead(1, 1007, 1) + g18("1.0000000") + "   0.000" + " " + "   " + stats);
}

TEST_F(SolutionLines, HeaderColumnsOfTheStatistics) {
  options.aomran = true;
  int32_t iped = 0;
  auto h = head_plain();
  h.insert(h.end(), {{46, "    T_ii"}, {62, "(G{-1}u)_i"}, {78, " AOMstat"}});
  EXPECT_EQ(get_wline(2, iped), header(h));
  EXPECT_EQ(iped, 0);

  solutions.solserrors = true;
  h = head_se();
  h.insert(h.end(), {{66, "  Inbr_%"}, {82, "    T_ii"}, {98, "(G{-1}u)_i"}, {114, " AOMstat"}});
  EXPECT_EQ(get_wline(1, iped), header(h));
  EXPECT_EQ(iped, 1);
}

// In a principal-component analysis the main file's accuracies are on the
// scale of unit variances; the back-transformed file takes the trait's
// variance and the prediction error variance handed over.
TEST_F(SolutionLines, BackTransformedLinesTakeTheTraitVariance) {
  options.principal = true;
  solutions.solserrors = true;
  model.cov(1, 2) = 4.25;
  solutions.solerrs(2) = 0.39;
  solutions.serrpc = 0.39;
  EXPECT_EQ(sol_line(rnsoln_unit, 1, 3, 1, 2, 2, 4.5, 0.0, 0, 0, 0, "   "),
            lead(1, 3, 1) + g18("4.5000000") + g18("0.62449980") + "   0.781");
  EXPECT_EQ(sol_line(rnsoln_tr_unit, 1, 3, 1, 0, 2, 4.5, 0.0, 0, 0, 0, "   "),
            lead(1, 3, 1) + g18("4.5000000") + g18("0.62449980") + "   0.953");
}

TEST_F(SolutionLines, ExportRecordsOfTheMainFileOnly) {
  load_effects({{"pe", "IDE", 3, 2, 2, {1, 0, 1}, {75, 76, 77}, {}, {0, 0, 0, 0, 0, 0.25}}});
  numbers.nq = 2;
  model.trait.alloc(2);
  model.trait(1) = "milk";
  model.trait(2) = "fat";
  options.pymix_out = solutions.solserrors = true;
  unit_open(rnsoln_unit, "RnSoln_pe.dat", false);
  unit_open(rnsoln_tr_unit, "RnSoln_pe-tr.dat", false);
  open_allsolns();
  write_sol(rnsoln_unit, 3, 77, 2, 6, 1, 1.5, 0.0, 0, 0, 0, "   ");
  write_sol(rnsoln_tr_unit, 3, 77, 2, 0, 1, 1.5, 0.0, 0, 0, 0, "   ");
  close_allsolns();
  unit_close(rnsoln_unit);
  unit_close(rnsoln_tr_unit);

  EXPECT_EQ(read_file("AllSolutions.dat"),
            "RND" + ra(4, "2") + ra(4, "1") + ra(4, "2") + ra(8, "3") + ra(12, "77") +
                ra(12, "1.50000") + "     " + ra(12, "0.500000") + "     " + "  " +
                "fat                 " + "  " + "pe                  " + "\n");
  RecReader r("AllSolutions.BIN");
  ASSERT_TRUE(r.next());
  EXPECT_EQ(r.left(), 39u);
  EXPECT_EQ(r.get_chars(3), "RND");
  for (int32_t v : {2, 1, 2, 3, 77}) EXPECT_EQ(r.get<int32_t>(), v);
  EXPECT_EQ(r.get<double>(), 1.5);
  EXPECT_EQ(r.get<double>(), 0.5);
  EXPECT_FALSE(r.next());
}

// The trait of the analysis that an export record names.
struct TraitCase {
  const char* label;
  bool randreg;
  bool joint;      // covariances between random-regression effects
  int32_t trait;   // within the effect
  int32_t m;       // 0: no record
};

void PrintTo(const TraitCase& c, std::ostream* os) { *os << c.label; }

class ExportTraits : public CaseTest<TvnTest, TraitCase> {};

TEST_P(ExportTraits, RecordNamesTheTraitOfTheAnalysis) {
  const TraitCase& c = GetParam();
  load_effects({{"pe", "IDE", 1, 5, 5, {1, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 1, 0, 1}, {9}}});
  numbers.nq = 2;
  model.trait.alloc(2);
  model.trait(1) = "milk";
  model.trait(2) = "fat";
  options.randreg = c.randreg;
  model.ksfit.alloc(1, 2);
  model.ksfit(1, 1) = 2;  // coefficients 1-2 on trait 1, 3-5 on trait 2
  model.ksfit(1, 2) = 3;
  model.ksigam.alloc(3);
  model.ksigam(1) = c.joint;
  model.kqrun(4, 1) = 0;  // no trait for the fourth equation of a multi-trait effect
  options.pymix_out = true;
  unit_open(rnsoln_unit, "RnSoln_pe.dat", false);
  open_allsolns();
  write_sol(rnsoln_unit, 1, 9, c.trait, 1, 1, 0.0, 0.0, 0, 0, 0, "   ");
  close_allsolns();
  unit_close(rnsoln_unit);
  const std::string dat = read_file("AllSolutions.dat");
  if (c.m == 0) {
    EXPECT_EQ(dat, "");
  } else {
    ASSERT_GE(dat.size(), 7u);
    EXPECT_EQ(dat.substr(3, 4), ra(4, std::to_string(c.m)));
    EXPECT_EQ(dat.substr(71, 20), c.m == 1 ? "milk                " : "fat                 ");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ExportTraits,
                         ::testing::ValuesIn(std::vector<TraitCase>{
                             {"multi-trait, its trait", false, false, 2, 2},
                             {"random regression, first coefficient", true, false, 1, 1},
                             {"random regression, last of trait 1", true, false, 2, 1},
                             {"random regression, first of trait 2", true, false, 3, 2},
                             {"random regression, last of trait 2", true, false, 5, 2},
                             {"random regression, beyond", true, false, 6, 0},
                             {"random regression, joint matrix", true, true, 1, 0},
                             {"multi-trait, no trait", false, false, 4, 0},
                         }),
                         named_by([](const TraitCase& c) { return c.label; }));

}  // namespace
}  // namespace tvn::test
