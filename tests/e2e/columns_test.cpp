// Result columns hold what their headers say: the record counts and raw
// means of the fixed-effect levels in "FixSolutions.out" by every route that
// solves (the direct solve and the iterative ones), counted from the data
// file in the test; "n/a" where they are not formed; the accuracy of a
// breeding value with a general inverse, with and without the diagonal of
// its relationship matrix, against the accuracy of the pedigree's inverse
// and a dense solve.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/dense.h"
#include "support/dense_reml.h"
#include "support/run_tavrin.h"
#include "support/textnums.h"

namespace tvn::test {
namespace {

const std::string examples = std::string(TVN_SOURCE_DIR) + "/examples";

std::vector<std::string> words_of(const std::string& line) {
  std::istringstream w(line);
  std::vector<std::string> v;
  for (std::string x; w >> x;) v.push_back(x);
  return v;
}

// The levels of the fixed effect of "FixSolutions.out" by trait and code:
// the texts of their last two columns (records, raw mean).
using Columns = std::map<std::pair<int, int>, std::pair<std::string, std::string>>;

Columns fixed_levels(const std::string& text, const std::string& effect) {
  Columns c;
  std::istringstream in(text);
  int trait = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("Fixed effects for trait no.") != std::string::npos) {
      trait = static_cast<int>(numbers_of_text(line).at(0));
      continue;
    }
    std::vector<std::string> w = words_of(line);
    if (!w.empty() && w.back() == "**") w.pop_back();
    if (w.size() < 8 || w[1] != effect || trait < 1) continue;
    c[{trait, std::stoi(w[2])}] = {w[w.size() - 2], w.back()};
  }
  return c;
}

// Counts and means of the records of a data file by trait and level: the
// record's trait in column tcol (-1: one trait), its value in ycol, its
// level in lcol; -9 is no record.
std::map<std::pair<int, int>, std::pair<int, double>> counted(const std::string& data, int tcol, int ycol, int lcol) {
  std::map<std::pair<int, int>, std::pair<int, double>> m;
  std::istringstream in(data);
  for (std::string line; std::getline(in, line);) {
    const std::vector<double> v = numbers_of_text(line);
    if (v.empty() || v[static_cast<size_t>(ycol)] == -9) continue;
    auto& s = m[{tcol < 0 ? 1 : static_cast<int>(v[static_cast<size_t>(tcol)]), static_cast<int>(v[static_cast<size_t>(lcol)])}];
    ++s.first;
    s.second += v[static_cast<size_t>(ycol)];
  }
  for (auto& [k, s] : m) s.second /= s.first;
  return m;
}

struct RouteCase {
  const char* label;
  const char* example;  // inputs from examples/<example>, else the fixture
  const char* fixture;
  std::vector<std::string> args;
  const char* effect;
  int tcol, ycol, lcol;
  std::vector<std::vector<std::string>> before = {};  // runs that make its inputs
};
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.label; }

class FixedLevelColumns : public ::testing::TestWithParam<RouteCase> {};

// Every route writes the counts and raw means of the records, as the
// direct solve does; with the raw means switched off the columns say "n/a".
TEST_P(FixedLevelColumns, HoldTheRecordsOfEachLevel) {
  const RouteCase& c = GetParam();
  for (const bool raw : {true, false}) {
    SCOPED_TRACE(raw ? "raw means" : "--noraw");
    std::unique_ptr<RunDir> d = c.example ? std::make_unique<RunDir>(examples, c.example)
                                          : std::make_unique<RunDir>(TVN_FIXTURES, c.fixture);
    for (const auto& b : c.before) ASSERT_EQ(d->run(TAVRIN_EXE, b).status, 0);
    std::vector<std::string> args = c.args;
    if (!raw) args.insert(args.begin(), "--noraw");
    const RunResult r = d->run(TAVRIN_EXE, args);
    ASSERT_LE(r.status, 2) << r.out;
    ASSERT_GE(r.status, 0) << r.out;
    const std::string fix = r.file("FixSolutions.out");
    const Columns got = fixed_levels(fix, c.effect);
    const auto want = counted(r.file("data.dat"), c.tcol, c.ycol, c.lcol);
    ASSERT_EQ(got.size(), want.size()) << fix;
    for (const auto& [key, w] : want) {
      SCOPED_TRACE("trait " + std::to_string(key.first) + " level " + std::to_string(key.second));
      ASSERT_EQ(got.count(key), 1u) << fix;
      const auto& [recs, mean] = got.at(key);
      if (!raw) {
        EXPECT_EQ(recs, "n/a");
        EXPECT_EQ(mean, "n/a");
        continue;
      }
      EXPECT_EQ(std::stoi(recs), w.first);
      EXPECT_NEAR(std::stod(mean), w.second, 5e-5 * std::fabs(w.second));  // five digits
    }
    EXPECT_EQ(fix.find(" Raw means & no.s of records not calculated") != std::string::npos, !raw) << fix;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Routes, FixedLevelColumns,
    ::testing::Values(
        RouteCase{"DirectSolve", nullptr, "reml_two", {"--blup", "--threads1", "tavrin.par"}, "herd", 0, 1, 3},
        RouteCase{"Iterative", nullptr, "reml_two", {"--solvit", "--threads1", "tavrin.par"}, "herd", 0, 1, 3},
        RouteCase{"IterativeDiagonal", nullptr, "reml_two", {"--solvita", "--threads1", "tavrin.par"}, "herd", 0, 1, 3},
        RouteCase{"SingleStep", nullptr, "s1step_small", {"--s1step", "--threads1", "tavrin.par"}, "sex", -1, 0, 2},
        RouteCase{"SingleStepBlocks", nullptr, "s1step_small", {"--s1stepc", "--threads1", "tavrin.par"}, "sex", -1, 0, 2},
        RouteCase{"SingleStepOnTheData",
                  "apy",
                  nullptr,
                  {"--s2step", "--threads1", "s2step.par"},
                  "herd",
                  -1,
                  0,
                  2,
                  {{"--hinv", "--threads1", "hinv_delta.par"}}}),
    [](const auto& i) { return std::string(i.param.label); });

// The textbook animal model (five calves, eight animals, variances 40 and
// 20) solved with the pedigree's inverse and with the same inverse given as
// a general inverse ("GIN"): the standard errors agree with the dense
// solve; the accuracy of the general inverse is "n/a" without the diagonal
// of its relationship matrix and that of the pedigree's inverse with it.
TEST(AccuracyColumn, OfAGeneralInverseIsKnownWithItsDiagonalOnly) {
  const std::vector<int> sire = {0, 0, 0, 1, 3, 1, 4, 3}, dam = {0, 0, 0, 0, 2, 2, 5, 6};
  const Dense a = dense_nrm(sire, dam), ainv = spd_inverse(a);
  std::ostringstream gin, codes, diags;
  gin.precision(17);
  gin << "0\n";
  for (int i = 1; i <= 8; ++i) {
    codes << i << ' ' << i << '\n';
    diags << i << ' ' << i << ' ' << a(i, i) << '\n';
    for (int j = i; j <= 8; ++j)
      if (ainv(i, j) != 0) gin << i << ' ' << j << ' ' << ainv(i, j) << '\n';
  }
  // the accuracy column of the solution lines, by animal, and its header
  auto accuracies = [](const RunResult& r, std::map<int, std::pair<double, std::string>>& out) {
    std::istringstream in(r.file("RnSoln_animal.dat"));
    std::string head;
    std::getline(in, head);
    EXPECT_EQ(head.substr(41, 24), "     St.Error   Accuracy") << head;
    for (std::string line; std::getline(in, line);) {
      const std::vector<std::string> w = words_of(line);
      if (w.size() >= 6) out[std::stoi(w[1])] = {std::stod(w[4]), w[5]};
    }
  };
  RunDir nrm(TVN_FIXTURES, "blup_textbook");
  const RunResult rn = nrm.run(TAVRIN_EXE, {"--blup", "--threads1"});
  ASSERT_EQ(rn.status, 0) << rn.out;
  std::map<int, std::pair<double, std::string>> by_nrm;
  accuracies(rn, by_nrm);
  ASSERT_EQ(by_nrm.size(), 8u) << rn.file("RnSoln_animal.dat");

  for (const bool with_diagonal : {false, true}) {
    SCOPED_TRACE(with_diagonal ? "with animal.gdiags" : "without a diagonal");
    RunDir d(TVN_FIXTURES, "blup_textbook");
    std::string par = file_text(d.path() / "tavrin.par");
    par.replace(par.find("RAN animal NRM"), 14, "RAN animal GIN");
    par.replace(par.find("PEDS ped.dat\n"), 13, "");
    par.replace(par.find("  animal\n"), 9, "  animal 8\n");
    d.write("tavrin.par", par);
    d.write("animal.gin", gin.str());
    d.write("animal.codes", codes.str());
    if (with_diagonal) d.write("animal.gdiags", diags.str());
    const RunResult r = d.run(TAVRIN_EXE, {"--blup", "--threads1"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::map<int, std::pair<double, std::string>> got;
    accuracies(r, got);
    ASSERT_EQ(got.size(), 8u) << r.file("RnSoln_animal.dat");
    for (int id = 1; id <= 8; ++id) {
      SCOPED_TRACE("animal " + std::to_string(id));
      const auto& [se, acc] = got.at(id);
      EXPECT_NEAR(se, by_nrm.at(id).first, 1e-6);
      if (!with_diagonal) {
        EXPECT_EQ(acc, "n/a");
        continue;
      }
      EXPECT_EQ(acc, by_nrm.at(id).second);
      // 1 - PEV / (A_ii sigma2_a) from the standard error
      EXPECT_NEAR(std::stod(acc), std::sqrt(1 - se * se / (a(id, id) * 20.0)), 5e-4);
    }
  }
}

}  // namespace
}  // namespace tvn::test
