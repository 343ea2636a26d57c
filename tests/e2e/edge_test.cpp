// A maximum at the edge of the parameter space of a multi-trait matrix: two
// traits with the direct genetic effect of the calf and the maternal genetic
// effect of its dam in one matrix ("animal+dam", order 4) and a maternal
// permanent environment. The likelihood rises towards a genetic matrix of
// rank 3: the run holds the diagonal of its factor at the floor and
// maximises the other parameters there. It says so, names the matrix and
// its rank, marks no variance "at bound", and ends where the dense REML
// gradient along the edge vanishes.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/edge_support.h"

namespace tvn::test {
namespace {

// Lines "y1 y2 animal dam mpe herd": herds within traits fixed, the direct
// values of the calf and the maternal values of its dam as one effect of
// four values per animal, the dam's permanent environment (two values).
dense_model edge_model(const std::string& ped, const std::string& data) {
  dense_model m;
  m.q = 2;
  int nanim = 0;
  dense_effect g, pe;
  g.a = nrm_of_file(ped, nanim);
  g.t = 4;
  pe.t = 2;
  struct Line {
    double y[2];
    int animal, dam, herd;
  };
  std::vector<Line> lines;
  std::map<int, int> dams;
  std::istringstream in(data);
  Line l{};
  int mpe = 0;
  while (in >> l.y[0] >> l.y[1] >> l.animal >> l.dam >> mpe >> l.herd) {
    lines.push_back(l);
    dams.emplace(l.dam, 0);
  }
  int next = 0;
  for (auto& d : dams) d.second = ++next;
  const int n = 2 * static_cast<int>(lines.size()), nd = static_cast<int>(dams.size());
  pe.a = Dense::identity(nd);
  m.x = Dense(n, 8);
  g.z = Dense(n, 4 * nanim);
  pe.z = Dense(n, 2 * nd);
  int r = 0;
  for (const Line& x : lines)
    for (int t = 1; t <= 2; ++t) {
      ++r;
      m.y.push_back(x.y[t - 1]);
      m.trait.push_back(t);
      m.subject.push_back(x.animal);
      m.x(r, (t - 1) * 4 + x.herd) = 1;
      g.z(r, (x.animal - 1) * 4 + t) = 1;
      g.z(r, (x.dam - 1) * 4 + 2 + t) = 1;
      pe.z(r, (dams.at(x.dam) - 1) * 2 + t) = 1;
    }
  m.effects = {g, pe};
  return m;
}

TEST(EdgeOfMatrix, DirectMaternalMatrixOfLowerRankIsMaximisedAlongTheEdge) {
  for (const char* criterion : {"--aireml40", "--aireml100,0.000000000001"}) {
    SCOPED_TRACE(criterion);
    std::unique_ptr<RunDir> d;
    const RunResult r = run_fixture(d, "maternal_edge", {"--threads1", criterion, "tavrin.par"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("matrix of \"animal+dam\": at the edge of its parameter space, rank 3 of 4"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("not converged"), std::string::npos) << r.out;
    const std::string est = r.file("SumEstimates.out");
    EXPECT_NE(est.find("At the edge of its parameter space: rank  3 of  4"), std::string::npos) << est;
    EXPECT_EQ(est.find("has not been achieved"), std::string::npos) << est;
    // no covariance component is at a bound
    std::istringstream lines(est);
    std::string line;
    while (std::getline(lines, line))
      if (line.find(" COVS ") != std::string::npos) EXPECT_EQ(line.find("at bound"), std::string::npos) << line;

    const dense_model m = edge_model(r.file("ped.dat"), r.file("data.dat"));
    const std::vector<double> th = best_point(r);
    ASSERT_EQ(th.size(), 16u) << r.file("BestPoint");
    const dense_reml_t at = dense_reml(m, unflat(m, th));
    ASSERT_TRUE(at.valid);
    EXPECT_NEAR(-2 * best_logl(r), at.m2logl, 1e-9 * at.m2logl);
    // the residual and permanent-environment gradients vanish
    for (int c : {0, 1, 2, 13, 14, 15}) EXPECT_NEAR(at.devl1[c], 0, 1e-4) << "component " << c + 1;
    // the genetic matrix: its gradient is normal to the edge where the
    // conditional variance of one row is held, and log L rises as it falls
    const matrix_at g{3, 4};
    const edge_fit f = edge_normal(g, th, at.devl1);
    EXPECT_LT(f.residual, 1e-4);
    EXPECT_LT(f.lambda, 0);
    // log L is the dense maximum along that edge, from the run's point
    std::vector<double> best = th;
    auto eval = [&](const std::vector<double>& t, bool ex) { return dense_reml(m, unflat(m, t), ex); };
    const double m2 = dense_edge_maximum(eval, edge_parameters(th, {}, {{g, f.row}}), best);
    EXPECT_NEAR(-2 * best_logl(r), m2, 1e-9 * m2);
  }
}

}  // namespace
}  // namespace tvn::test
