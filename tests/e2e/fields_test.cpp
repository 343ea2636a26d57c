// The result tables of a run at other units and signs of the traits: every
// line splits on blanks into the fields of the run in the original units,
// and the statistics of the traits and the eigenvalues of the covariance
// matrices are those of the original run times c and c^2, to their digits. The two traits of the
// two-trait fixture times c (and moved by o), or its second trait alone.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_tavrin.h"
#include "support/textnums.h"

namespace tvn::test {
namespace {

struct UnitCase {
  const char* label;
  double c, o;  // records c y + o
  bool both;    // both traits, else trait 2 alone
};
void PrintTo(const UnitCase& c, std::ostream* os) { *os << c.label; }

std::unique_ptr<RunDir> run_at(double c, double o, bool both, RunResult& r) {
  auto d = std::make_unique<RunDir>(TVN_FIXTURES, "reml_two");
  std::istringstream in(file_text(d->path() / "data.dat"));
  std::ostringstream out;
  for (std::string line; std::getline(in, line);) {
    std::istringstream w(line);
    std::string t, y, rest;
    w >> t >> y;
    std::getline(w, rest);
    const bool scaled = both || t == "2";
    out << t << ' ' << (scaled && y != "-9" ? text17(std::stod(y) * c + o) : y) << rest << '\n';
  }
  d->write("data.dat", out.str());
  const double a = both ? c : 1.0;
  std::string par = file_text(d->path() / "tavrin.par");
  auto put = [&](const std::string& from, const std::string& to) { par.replace(par.find(from), from.size(), to); };
  // the starting matrices in the same units
  auto matrix = [&](double v11, double v12, double v22) {
    return "  " + text17(v11 * a * a) + " " + text17(v12 * a * c) + "\n  " + text17(v22 * c * c) + "\n";
  };
  put("  3.0 0.5\n  1.5\n", matrix(3.0, 0.5, 1.5));
  put("  2.0 0.5\n  1.0\n", matrix(2.0, 0.5, 1.0));
  d->write("tavrin.par", par);
  r = d->run(TAVRIN_EXE, {"--threads1", "--aireml30,0.0000000001", "tavrin.par"});
  return d;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> v;
  std::istringstream in(line);
  for (std::string w; in >> w;) v.push_back(w);
  return v;
}

// The numbers of the first line of text that begins with the given words.
std::vector<double> row(const std::string& text, const std::string& head, size_t from = 0) {
  const size_t at = text.find(head, from);
  if (at == std::string::npos) return {};
  return numbers_of_text(text.substr(at + head.size(), text.find('\n', at) - at - head.size()));
}

class TraitUnits : public ::testing::TestWithParam<UnitCase> {};

TEST_P(TraitUnits, SplitIntoTheFieldsOfTheOriginalUnits) {
  const UnitCase& u = GetParam();
  RunResult r1, rc;
  const auto d1 = run_at(1.0, 0.0, u.both, r1), dc = run_at(u.c, u.o, u.both, rc);
  ASSERT_EQ(r1.status, 0) << r1.out;
  ASSERT_EQ(rc.status, 0) << rc.out;
  int tables = 0;
  for (const auto& e : std::filesystem::directory_iterator(d1->path())) {
    const std::string name = e.path().filename().string();
    if (name[0] == '.' || name.ends_with(".bin") || name == "TAVRIN.log" || name == "data.dat" ||
        name == "ped.dat" || name == "tavrin.par")
      continue;
    SCOPED_TRACE(name);
    ASSERT_TRUE(rc.has(name));
    const std::vector<std::string> a = lines_of(r1.file(name)), b = lines_of(rc.file(name));
    ASSERT_EQ(a.size(), b.size());
    ++tables;
    for (size_t i = 0; i < a.size(); ++i) {
      const std::vector<std::string> fa = fields(a[i]), fb = fields(b[i]);
      ASSERT_EQ(fa.size(), fb.size()) << "line " << i + 1 << "\n" << a[i] << "\n" << b[i];
    }
  }
  EXPECT_GE(tables, 8);

  // mean, s.d., min. and max. of each trait: c times those of the
  // original units, plus o (the least and the largest change places when
  // c < 0)
  for (const char* file : {"SumModel.out", "ShortModel.dat"}) {
    SCOPED_TRACE(file);
    for (const char* trait : {"y1", "y2"}) {
      const std::string head = std::string(file) == "SumModel.out" ? "\"" + std::string(trait) + "\"" : trait;
      const std::vector<double> s1 = row(r1.file(file), head), sc = row(rc.file(file), head);
      ASSERT_EQ(s1.size(), sc.size());
      ASSERT_GE(s1.size(), 5u);
      const bool scaled = u.both || std::string(trait) == "y2";
      const double f = scaled ? u.c : 1.0, o = scaled ? u.o : 0.0;
      const size_t n = s1.size();
      const double want[4] = {s1[n - 4] * f + o, s1[n - 3] * std::fabs(f), (f > 0 ? s1[n - 2] : s1[n - 1]) * f + o,
                              (f > 0 ? s1[n - 1] : s1[n - 2]) * f + o};
      // to the six digits of each, the s.d. of records moved far from 0 too
      for (int k = 0; k < 4; ++k) {
        EXPECT_NEAR(sc[n - 4 + k], want[k], 1e-5 * std::fabs(want[k]) + 1e-5 * std::fabs(s1[n - 4 + k] * f))
            << trait << " " << k;
      }
    }
  }
  // the eigenvalues and trace of each covariance matrix
  const std::string s1 = r1.file("SumEstimates.out"), sc = rc.file("SumEstimates.out");
  int matrices = 0;
  for (size_t a1 = s1.find("Eigenvalues of covariance matrix"), ac = sc.find("Eigenvalues of covariance matrix");
       a1 != std::string::npos && ac != std::string::npos;
       a1 = s1.find("Eigenvalues of covariance matrix", a1 + 1), ac = sc.find("Eigenvalues of covariance matrix", ac + 1)) {
    ++matrices;
    for (const char* head : {" Value", " Trace"}) {
      const std::vector<double> v1 = row(s1, head, a1), vc = row(sc, head, ac);
      ASSERT_EQ(v1.size(), vc.size()) << head;
      if (!u.both) continue;  // the eigenvalues of the matrix of two units are no multiples
      // to the two decimals of the original units and the four digits of the E form
      const double c2 = u.c * u.c;
      for (size_t k = 0; k < v1.size(); ++k)
        EXPECT_NEAR(vc[k], v1[k] * c2, 0.005 * c2 + 1e-3 * std::fabs(v1[k] * c2)) << head << " " << k;
    }
  }
  EXPECT_EQ(matrices, 3);
}

INSTANTIATE_TEST_SUITE_P(Units, TraitUnits,
                         ::testing::Values(UnitCase{"BothTimes1em3", 1e-3, 0, true},
                                           UnitCase{"BothTimesMinus1em3", -1e-3, 0, true},
                                           UnitCase{"BothTimes1e2", 1e2, 0, true},
                                           UnitCase{"BothTimesMinus1e2", -1e2, 0, true},
                                           UnitCase{"SecondTimesMinus1em3", -1e-3, 0, false},
                                           UnitCase{"BothLessTwoMillion", 1, -2e6, true},
                                           UnitCase{"SecondTimesMinus1Less2Million", -1, -2e6, false}),
                         [](const auto& i) { return std::string(i.param.label); });

}  // namespace
}  // namespace tvn::test
