// Random regression on age with one residual variance in each of three
// classes of age ("HET 3"): coefficients of order 2 for the animal and 1 for
// its permanent environment (a maximum inside the parameter space), or of
// order 3 for both (the likelihood rises towards matrices of rank 2 and a
// residual variance of the youngest class at its floor). Each run ends where
// the dense REML of the same model says: at its maximum inside, or at the
// edge within the criterion of the dense maximum along the edge itself, the
// matrices named with their rank.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e/edge_support.h"

namespace tvn::test {
namespace {

struct rr_case {
  const char* name;
  int ka, kp;         // orders of fit of the animal and the permanent environment
  const char* start;  // starting matrices of the animal and the permanent environment
  const char* criterion;
  bool tight;  // the criterion on the change in log L is 1e-12
  bool edge;   // the maximum lies at the edge of both matrices
};

const rr_case cases[] = {
    {"InsideTight", 2, 1, "VAR animal 2\n  3.0 0.5\n  1.0\nVAR pe 1\n  1.0\n", "--aireml100,0.000000000001", true,
     false},
    {"InsideDefault", 2, 1, "VAR animal 2\n  3.0 0.5\n  1.0\nVAR pe 1\n  1.0\n", "--aireml", false, false},
    {"EdgeTight", 3, 3, "VAR animal 3\n  10 0 0\n  2 0\n  0.1\nVAR pe 3\n  0.5 0 0\n  0.2 0\n  0.2\n",
     "--aireml100,0.000000000001", true, true},
    {"EdgeDefault", 3, 3, "VAR animal 3\n  10 0 0\n  2 0\n  0.1\nVAR pe 3\n  0.5 0 0\n  0.2 0\n  0.2\n", "--aireml",
     false, true},
};

std::string parfile(const rr_case& c) {
  std::ostringstream p;
  p << "ANALYSIS RR\nPEDS ped.dat\nDATA data.dat\n  y\n  animal\n  pe 100\n  age 10\n  herd 5\nEND\n"
    << "MODEL\n  FIX herd\n  RAN animal(" << c.ka << ",LEG,age) NRM\n  RAN pe(" << c.kp
    << ",LEG,age) IDE\n  RRC age\n  TR y -9\nEND\n"
    << "VAR residual 1 HET 3 age\n  1 15 1.0\n  16 25 1.0\n  26 100 1.0\n"
    << c.start;
  return p.str();
}

// The lines "no. COVS ... value s.e. ..." of the covariance blocks of
// "SumEstimates.out": the text after the value, whose first field is the
// sampling error.
std::vector<std::string> covs_tails(const std::string& text) {
  std::vector<std::string> tails;
  std::istringstream in(text.substr(std::min(text.size(), text.find("***** Estimates of residual"))));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    int no = 0;
    std::string covs, w;
    if (!(l >> no >> covs) || covs != "COVS") continue;
    while (l >> w && w.find('.') == std::string::npos) {
    }
    std::string rest;
    std::getline(l, rest);
    tails.push_back(rest);
  }
  return tails;
}

class RrEdge : public ::testing::TestWithParam<rr_case> {};

TEST_P(RrEdge, RunEndsAtTheDenseMaximumInsideOrAlongTheEdge) {
  const rr_case& c = GetParam();
  RunDir d(TVN_FIXTURES, "rr_animal");
  d.write("tavrin.par", parfile(c));
  const RunResult r = d.run(TAVRIN_EXE, {"--threads1", c.criterion, "tavrin.par"});
  // along the edge the floors go down until the maximum along it is reached
  // within the default criterion; 1e-12 would take them below the precision
  // of the likelihood: status 2 and a WARNING naming the matrices
  const bool short_of_it = c.edge && c.tight;
  ASSERT_EQ(r.status, short_of_it ? 2 : 0) << r.out << r.err;
  const std::string est = r.file("SumEstimates.out");
  if (short_of_it) {
    EXPECT_NE(r.out.find("WARNING: the maximisation of log L by \"AI-REML along the edge of the matrices of \"animal\", "
                         "\"pe\"\" ended below the maximum along the edge by about"),
              std::string::npos)
        << r.out;
  } else {
    EXPECT_EQ(r.out.find("not converged"), std::string::npos) << r.out;
    EXPECT_EQ(est.find("has not been achieved"), std::string::npos) << est;
  }

  const dense_model m = rr_model(r.file("ped.dat"), r.file("data.dat"), 5, c.ka, c.kp, {15, 25});
  // the residual variances of the classes, then the two matrices
  std::vector<int> slots = {0, 3, 5};
  for (int s = 6; s < m.ncomp(); ++s) slots.push_back(s);
  auto eval = [&](const std::vector<double>& t, bool expected) { return dense_reml_of_slots(m, slots, t, expected); };
  const std::vector<double> th = best_point(r);
  ASSERT_EQ(th.size(), slots.size()) << r.file("BestPoint");
  const dense_reml_t at = eval(th, false);
  ASSERT_TRUE(at.valid);
  EXPECT_NEAR(-2 * best_logl(r), at.m2logl, 1e-9 * at.m2logl);
  const int nc = static_cast<int>(th.size());
  const matrix_at anim{3, c.ka}, pe{3 + c.ka * (c.ka + 1) / 2, c.kp};

  // sampling errors: the dense inverse AI at the run's point, none for a
  // variance at its floor
  const Dense ai = Dense::of(nc, nc, [&](int a, int b) { return -at.devl2[dense_detail::hpos(a - 1, b - 1, nc)]; });
  const Dense v = spd_inverse(ai);
  const std::vector<std::string> tails = covs_tails(est);
  ASSERT_EQ(static_cast<int>(tails.size()), nc) << est;
  std::vector<int> bound;
  if (c.edge) bound = {1, anim.first + anim.t * (anim.t + 1) / 2, pe.first + pe.t * (pe.t + 1) / 2};
  for (int a = 1; a <= nc; ++a) {
    SCOPED_TRACE("component " + std::to_string(a) + ":" + tails[a - 1]);
    const bool at_bound = std::find(bound.begin(), bound.end(), a) != bound.end();
    // the residual variance at its floor is marked, the variances of a matrix at its edge are not
    EXPECT_EQ(tails[a - 1].find("at bound") != std::string::npos, a == 1 && at_bound);
    std::istringstream l(tails[a - 1]);
    std::string se;
    l >> se;
    if (at_bound) EXPECT_EQ(se, "n/a");
    else EXPECT_NEAR(std::stod(se), std::sqrt(v(a, a)), 1e-4 * std::sqrt(v(a, a)));
  }

  if (!c.edge) {
    EXPECT_EQ(est.find("At the edge"), std::string::npos) << est;
    std::vector<double> best = th;
    const double m2 = dense_newton([&](const std::vector<double>& t) { return eval(t, false); }, best);
    // the run stops once the gradient norm is below 1e-4: the flat variance
    // of the permanent environment within 2e-5 (5e-12 in log L), the others
    // within 1e-6
    if (c.tight) {
      for (int a = 0; a < nc; ++a)
        EXPECT_NEAR(th[a], best[a], (a == nc - 1 ? 2e-5 : 1e-6) * std::fabs(best[a])) << "component " << a + 1;
    }
    EXPECT_NEAR(-2 * best_logl(r), m2, c.tight ? 1e-9 * m2 : 2 * 5e-4);
    return;
  }
  for (const char* name : {"animal", "pe"})
    EXPECT_NE(r.out.find("matrix of \"" + std::string(name) + "\": at the edge of its parameter space, rank 2 of 3"),
              std::string::npos)
        << r.out;
  const size_t first = est.find("At the edge of its parameter space: rank  2 of  3");
  EXPECT_NE(first, std::string::npos) << est;
  EXPECT_NE(est.find("At the edge of its parameter space: rank  2 of  3", first + 1), std::string::npos) << est;
  // the residual variance of the youngest class and the last diagonal of
  // the factor of each matrix are held: log L rises as the held ones fall
  const edge_fit f = edge_of(th, at.devl1, {0}, {{anim, 1}, {pe, 1}});
  EXPECT_LT(at.devl1[0], 0);
  for (double g : f.over_held) EXPECT_LT(g, 0);
  // log L is that of the maximum along the edge itself (the held diagonals
  // at 0, the residual variance at its floor) within the default criterion,
  // not above it, and as far below it as the run says; the estimates are
  // those of that maximum, to 2e-5 of the largest variance
  std::vector<double> best = th;
  const double m2 = dense_edge_maximum(eval, edge_parameters(th, {0}, f.held).on_edge(), best);
  const double below = 0.5 * (-2 * best_logl(r) - m2);
  EXPECT_GT(below, -1e-9 * m2);
  EXPECT_LT(below, 5e-4);
  expect_said_below_edge(r.out, below);
  const double unit = *std::max_element(th.begin(), th.end());
  for (int a = 0; a < nc; ++a) EXPECT_NEAR(th[a], best[a], 2e-5 * unit) << "component " << a + 1;
  if (!c.tight) return;
  // the run names the reduced-rank form of each matrix, whose fit at rank 2
  // has that maximum
  for (const char* name : {"animal", "pe"})
    EXPECT_NE(r.out.find("... a fit of it at reduced rank has the same maximum with fewer parameters (a \"PC\" analysis, "
                         "\"VAR " + std::string(name) + " 3 2\")"),
              std::string::npos)
        << r.out;
  std::string par = parfile(c);
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"ANALYSIS RR\n", "ANALYSIS RR PC\n"},
                                 {"VAR animal 3\n", "VAR animal 3 2\n"}, {"VAR pe 3\n", "VAR pe 3 2\n"}})
    par.replace(par.find(from), from.size(), to);
  RunDir pc(TVN_FIXTURES, "rr_animal");
  pc.write("tavrin.par", par);
  const RunResult rp = pc.run(TAVRIN_EXE, {"--threads1", c.criterion, "tavrin.par"});
  ASSERT_EQ(rp.status, 0) << rp.out << rp.err;
  EXPECT_NEAR(best_logl(rp), -0.5 * m2, 1e-6) << rp.out;
}

INSTANTIATE_TEST_SUITE_P(HetResiduals, RrEdge, ::testing::ValuesIn(cases),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tvn::test
