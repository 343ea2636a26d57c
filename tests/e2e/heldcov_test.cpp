// A residual covariance started at exactly 0 is held there: AI-REML alone
// and the default search (EM iterates, then AI-REML) reach the dense REML
// maximum over the other components, and the sampling errors are those of
// the free components, the held one marked "constant". Two traits hold their
// factor in the natural order; with three traits a covariance held in the
// second row makes the residual matrix take its elements as parameters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/reml_fixture.h"
#include "e2e/reml_support.h"
#include "support/textnums.h"

namespace {

using namespace tvn::test;

struct HeldCase {
  const char* label;
  int q;                           // traits
  int held;                        // the held component (0-based, upper triangle of R0 by rows)
  std::vector<std::string> args;   // the search
};

void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.label; }

// Three traits on 120 animals, each missing on every (t+4)th animal, three
// herds; residual and genetic covariances all non-zero.
void write_three_traits(const RunDir& d) {
  GenPedigree ped(120);
  const Dense lg = Dense::of(3, 3, [](int i, int j) {
    const double l[3][3] = {{2.0, 0, 0}, {0.8, 1.4, 0}, {0.6, 0.4, 1.2}};
    return l[i - 1][j - 1];
  });
  const auto u = ped.values(lg);
  std::ostringstream data;
  data.precision(10);
  for (int an = 13; an <= 120; ++an) {
    const int h = 1 + an % 3;
    const double z1 = ped.gauss(), z2 = ped.gauss(), z3 = ped.gauss();
    const double e[3] = {1.5 * z1, 0.5 * z1 + 1.2 * z2, 0.4 * z1 + 0.3 * z2 + 1.0 * z3};
    for (int t = 1; t <= 3; ++t)
      if (an % (t + 4) != 0)
        data << t << ' ' << 10.0 * t + h + u[static_cast<size_t>(an - 1)][static_cast<size_t>(t - 1)] + e[t - 1]
             << ' ' << an << ' ' << h << '\n';
  }
  d.write("ped.dat", ped.file());
  d.write("data.dat", data.str());
  std::string par = "ANALYSIS MUV 3\nPEDS ped.dat\nDATA data.dat\n";
  for (int t = 1; t <= 3; ++t) {
    const std::string tr = "  TR" + std::to_string(t);
    par += tr + " trait\n" + tr + " y" + std::to_string(t) + "\n" + tr + " animal\n" + tr + " herd 3\n";
  }
  par += "END\nMODEL\n  FIX herd\n  RAN animal NRM\n  TR y1 1 -9\n  TR y2 2 -9\n  TR y3 3 -9\nEND\n"
         "VAR residual 3\n  4.0 1.0 0.5\n  3.0 0.0\n  2.0\nVAR animal 3\n  2.0 0.5 0.3\n  1.5 0.2\n  1.0\n";
  d.write("tavrin.par", par);
}

// The run directory of the case: "reml_two" with its residual covariance
// started at 0, or the three traits above; the full-precision records of
// "BestExtended" asked for.
std::unique_ptr<RunDir> held_dir(const HeldCase& c) {
  std::unique_ptr<RunDir> d;
  if (c.q == 2) {
    d = std::make_unique<RunDir>(TVN_FIXTURES, "reml_two");
    std::string par = file_text(d->path() / "tavrin.par");
    par.replace(par.find("  3.0 0.5\n"), 10, "  3.0 0.0\n");
    d->write("tavrin.par", par);
  } else {
    d = std::make_unique<RunDir>();
    write_three_traits(*d);
  }
  d->write("tavrin.par", file_text(d->path() / "tavrin.par") + "SPECIAL\n  EXTRA_BEST\nEND\n");
  return d;
}

// The components with the held one at 0 from the free ones.
Param held_at_zero(int nc, int held) {
  Param p;
  p.theta = [held](const std::vector<double>& x) {
    std::vector<double> t(x);
    t.insert(t.begin() + held, 0.0);
    return t;
  };
  p.jacobian = [nc, held](const std::vector<double>&) {
    Dense j(nc, nc - 1);
    for (int a = 1; a < nc; ++a) j(a < held + 1 ? a : a + 1, a) = 1;
    return j;
  };
  return p;
}

class HeldResidualCovariance : public ::testing::TestWithParam<HeldCase> {};

TEST_P(HeldResidualCovariance, SearchesReachTheDenseMaximumOfTheFreeComponents) {
  const HeldCase& c = GetParam();
  const auto d = held_dir(c);
  std::vector<std::string> args = {"--threads1"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  args.push_back("tavrin.par");
  const RunResult r = d->run(TAVRIN_EXE, args);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(" -> Fixing cov. component at zero!"), std::string::npos) << r.out;
  // the element is reported once, on the screen and in the log (once it was
  // two or three times, as the search rebuilt its parameters)
  const auto count_of = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count_of(r.out, "Residual covariance specified as zero"), 1u) << r.out;
  EXPECT_EQ(count_of(r.log(), "Residual covariance specified as zero"), 1u) << r.log();
  EXPECT_EQ(r.out.find("not converged"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << r.out;

  const dense_model m = animal_model_of(r.file("ped.dat"), r.file("data.dat"), c.q, 5);
  const int nc = m.ncomp();
  std::vector<double> start;
  if (c.q == 2) start = {3.0, 0.0, 1.5, 2.0, 0.5, 1.0};
  else start = {4.0, 1.0, 0.5, 3.0, 0.0, 2.0, 2.0, 0.5, 0.3, 1.5, 0.2, 1.0};
  start.erase(start.begin() + c.held);
  const Param p = held_at_zero(nc, c.held);
  double m2 = 0;
  const std::vector<double> opt = p.theta(dense_optimum(m, p, start, m2));

  EXPECT_NEAR(-2 * best_logl(r), m2, 1e-9 * std::fabs(m2)) << r.file("BestPoint");
  const std::vector<double> got = best_point(r);
  ASSERT_EQ(got.size(), static_cast<size_t>(nc)) << r.file("BestPoint");
  EXPECT_EQ(got[static_cast<size_t>(c.held)], 0.0);
  // the search stops once the gradient's norm is below 1e-4: the estimates
  // are within 1e-5 of the maximum, log L within rounding
  const auto close = [](double x) { return 1e-5 * std::max(1.0, std::fabs(x)); };
  for (int k = 0; k < nc; ++k) EXPECT_NEAR(got[k], opt[k], close(opt[k])) << k + 1;

  // sampling errors: the inverse of the dense AI matrix of the free components
  const dense_reml_t at = dense_reml(m, unflat(m, opt));
  Dense ai(nc - 1, nc - 1);
  const auto fr = [&](int a) { return a < c.held ? a : a + 1; };
  for (int a = 0; a < nc - 1; ++a)
    for (int b = 0; b < nc - 1; ++b)
      ai(a + 1, b + 1) = -at.devl2[hpos(std::min(fr(a), fr(b)), std::max(fr(a), fr(b)), nc)];
  const Dense v = spd_inverse(ai);
  const auto rec = extended_records(r.file("BestExtended"));
  // the records of R0 and G (the held element has none), then the phenotypic ones
  ASSERT_EQ(rec.size(), static_cast<size_t>(2 * nc - 1 - c.q * (c.q + 1) / 2)) << r.file("BestExtended");
  for (int a = 0; a < nc - 1; ++a) {
    SCOPED_TRACE("component " + std::to_string(fr(a) + 1));
    EXPECT_NEAR(rec[static_cast<size_t>(a)][2], opt[static_cast<size_t>(fr(a))], close(opt[fr(a)]));
    const double se = std::sqrt(v(a + 1, a + 1));
    EXPECT_NEAR(rec[static_cast<size_t>(a)][3], se, 1e-5 * se);
  }

  // the parameter list: the held one "constant" with no error, the others free
  const std::string sum = r.file("SumEstimates.out");
  std::istringstream in(sum.substr(sum.find(" Parameter estimates with approx. sampling erors")));
  std::string line;
  std::getline(in, line);
  for (int k = 1; k <= nc && std::getline(in, line); ++k) {
    SCOPED_TRACE(line);
    const bool held = k == c.held + 1;
    EXPECT_EQ(line.find("constant") != std::string::npos, held);
    EXPECT_EQ(line.find("n/a"), std::string::npos);
    if (held) {
      EXPECT_EQ(numbers_of_text(line.substr(24)), (std::vector<double>{0.0, 0.0}));
    }
  }
  // beside them the element held and what that does to the sampling errors,
  // as the screen says (once the summary marked it "constant" alone)
  int i = 1, j = 1;
  for (int k = 0; k < c.held; ++k)
    if (++j > c.q) j = ++i;
  std::ostringstream held_line;
  held_line << " Residual covariance specified as zero" << std::setw(4) << i << std::setw(4) << j << ": held at zero";
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, held_line.str());
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "  -> Standard errors derived from the AI-matrix are not correct");
  EXPECT_NE(r.out.find(" -> Standard errors derived from the AI-matrix are not correct"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Searches, HeldResidualCovariance,
    ::testing::Values(HeldCase{"TwoTraitsAireml", 2, 1, {"--aireml100,1e-12"}},
                      HeldCase{"TwoTraitsDefault", 2, 1, {"--emai3,100,1e-12"}},
                      HeldCase{"ThreeTraitsAireml", 3, 4, {"--aireml100,1e-12"}},
                      HeldCase{"ThreeTraitsDefault", 3, 4, {"--emai3,100,1e-12"}},
                      HeldCase{"TwoTraitsPxai", 2, 1, {"--pxai3,100,1e-12"}}),
    [](const auto& i) { return std::string(i.param.label); });

}  // namespace
