// Reduced-rank (principal-component) animal models under AI-REML, through
// the executable: the gradient at the start equals central differences of
// the dense -2 log L in the loadings, the search reaches the dense optimum
// of G = L L' in dense and sparse storage, and EM and PX-EM reach the same
// point.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "reml_fixture.h"
#include "reml_support.h"
#include "support/textnums.h"

namespace tvn::test {
namespace {

constexpr int nanimals = 120;

// q traits on the animals from 5 on, trait t missing on every (t+5)-th
// animal; the genetic factor lg of the simulation.
struct PcModel {
  GenPedigree ped{nanimals};
  int q;
  std::vector<GenRecord> recs;
  PcModel(int nq, const std::vector<std::vector<double>>& lg) : q(nq) {
    const auto u = ped.values(lg);
    for (int an = 5; an <= nanimals; ++an) {
      const int h = 1 + an % 2;
      double prev = 0;
      for (int t = 1; t <= q; ++t) {
        const double z = ped.gauss();
        const double e = 2.0 * z + 0.4 * prev;  // correlated residuals
        prev = z;
        if (an % (t + 5) != 0)
          recs.push_back({an, t, h, (h == 1 ? 10.0 : 14.0) * t + u[static_cast<size_t>(an - 1)][static_cast<size_t>(t - 1)] + e});
      }
    }
  }
  // R starts at 5 I (covariances 1), G at the rank-r matrix of the loadings
  // start; extra is appended to the parameter file.
  void write(const RunDir& d, int rank, const std::vector<std::vector<double>>& gstart) const {
    std::ostringstream data, par;
    data.precision(10);
    for (const auto& r : recs) data << r.trait << ' ' << r.y << ' ' << r.animal << ' ' << r.herd << '\n';
    d.write("ped.dat", ped.file());
    d.write("data.dat", data.str());
    par << "# " << q << " traits, a reduced-rank animal model\nANALYSIS MUV PC " << q
        << "\nPEDS ped.dat\nDATA data.dat\n";
    for (int t = 1; t <= q; ++t)
      par << "  TR" << t << " trait\n  TR" << t << " y" << t << "\n  TR" << t << " animal\n  TR" << t
          << " herd 2\n";
    par << "END\nMODEL\n  FIX herd\n  RAN animal NRM\n";
    for (int t = 1; t <= q; ++t) par << "  TR y" << t << ' ' << t << " -9\n";
    par << "END\nVAR residual " << q << "\n";
    for (int i = 1; i <= q; ++i) {
      par << ' ';
      for (int j = i; j <= q; ++j) par << ' ' << (i == j ? 5.0 : 1.0);
      par << '\n';
    }
    par << "VAR animal " << q << ' ' << rank << "\n";
    for (int i = 0; i < q; ++i) {
      par << ' ';
      for (int j = i; j < q; ++j) par << ' ' << gstart[static_cast<size_t>(i)][static_cast<size_t>(j)];
      par << '\n';
    }
    d.write("tavrin.par", par.str());
  }
  dense_model dense() const { return dense_of(ped, recs, q, 2); }
};

// The parameters of the program: the lower Cholesky factor of R0 and the
// loadings L of each G = L L' (q x rank, zero above the diagonal), each
// column by column from its diagonal down; theta = (R0, G1, ..), upper
// triangles by rows. ranks: of R0 (q), then of each G.
Param loadings(int q, const std::vector<int>& ranks) {
  const int nr = q * (q + 1) / 2;
  struct block_t {
    int rank, phi0, theta0;
    std::vector<std::pair<int, int>> at;  // (row, column) of each element
  };
  std::vector<block_t> blocks;
  int np = 0;
  for (int b = 0; b < static_cast<int>(ranks.size()); ++b) {
    block_t k{ranks[static_cast<size_t>(b)], np, b * nr, {}};
    for (int i = 0; i < k.rank; ++i)
      for (int j = i; j < q; ++j) k.at.emplace_back(j, i);
    np += static_cast<int>(k.at.size());
    blocks.push_back(k);
  }
  const int nc = static_cast<int>(ranks.size()) * nr;
  const auto gpos = [q](int a, int b) { return a * q - a * (a - 1) / 2 + (b - a); };  // a <= b, from 0
  const auto lmat = [=](const block_t& k, const std::vector<double>& x) {
    Dense l(q, k.rank);
    for (size_t p = 0; p < k.at.size(); ++p) l(k.at[p].first + 1, k.at[p].second + 1) = x[static_cast<size_t>(k.phi0) + p];
    return l;
  };
  Param p;
  p.theta = [=](const std::vector<double>& x) {
    std::vector<double> th;
    for (const auto& k : blocks) {
      const Dense l = lmat(k, x);
      for (int a = 0; a < q; ++a)
        for (int b = a; b < q; ++b) {
          double s = 0;
          for (int c = 0; c < k.rank; ++c) s += l(a + 1, c + 1) * l(b + 1, c + 1);
          th.push_back(s);
        }
    }
    return th;
  };
  p.jacobian = [=](const std::vector<double>& x) {
    Dense j(nc, np);
    for (const auto& k : blocks) {
      const Dense l = lmat(k, x);
      for (size_t e = 0; e < k.at.size(); ++e) {
        const int row = k.at[e].first, col = k.at[e].second;
        for (int b = 0; b < q; ++b)
          j(k.theta0 + gpos(std::min(row, b), std::max(row, b)) + 1, k.phi0 + static_cast<int>(e) + 1) +=
              b == row ? 2 * l(row + 1, col + 1) : l(b + 1, col + 1);
      }
    }
    return j;
  };
  p.hessian = [=](const std::vector<double>&, int c) {
    Dense h(np, np);
    const block_t& k = blocks[static_cast<size_t>(c / nr)];
    int a = 0, b = 0;
    for (int i = 0; i < q; ++i)
      for (int j = i; j < q; ++j)
        if (gpos(i, j) == c % nr) a = i, b = j;
    for (size_t e = 0; e < k.at.size(); ++e)
      for (size_t m = 0; m < k.at.size(); ++m) {
        if (k.at[e].second != k.at[m].second) continue;
        const int je = k.at[e].first, jm = k.at[m].first;
        h(k.phi0 + static_cast<int>(e) + 1, k.phi0 + static_cast<int>(m) + 1) = (je == a && jm == b) + (je == b && jm == a);
      }
    return h;
  };
  return p;
}

// R0 of full rank and one G of rank r.
Param loadings(int q, int r) { return loadings(q, {q, r}); }

// The lines "k devl1 devc g" of the first gradient listing of a run in
// details mode: g for k = 1..np.
std::vector<double> first_gradient(const std::string& out, int np) {
  const size_t end = out.find("Norm of gradient vector =");
  std::vector<double> g;
  if (end == std::string::npos) return g;
  size_t p = end;
  std::vector<std::string> lines;
  for (int i = 0; i <= np && p > 0; ++i) {
    const size_t b = out.rfind('\n', p - 1);
    if (b == std::string::npos) break;
    lines.insert(lines.begin(), out.substr(b + 1, p - b - 1));
    p = b;
  }
  lines.pop_back();  // the text before the norm on its own line
  for (const auto& l : lines) {
    const auto v = numbers_of_text(l);
    if (v.size() == 4) g.push_back(v[3]);
  }
  return g;
}

struct PcCase {
  const char* what;
  int q, rank;
  std::vector<std::string> args;
};

const std::vector<std::vector<double>> lg2 = {{2.0, 0.0}, {1.2, 1.5}};
const std::vector<std::vector<double>> lg3 = {{2.0, 0.0, 0.0}, {1.2, 1.5, 0.0}, {-0.8, 0.9, 1.0}};

// The loadings of the start: the leading rank columns of a lower factor.
std::vector<std::vector<double>> gstart(int q, int r, std::vector<double>& phi) {
  const std::vector<std::vector<double>> l = {{1.8, 0.0, 0.0}, {0.9, 1.3, 0.0}, {-0.5, 0.6, 0.9}};
  std::vector<std::vector<double>> g(static_cast<size_t>(q), std::vector<double>(static_cast<size_t>(q), 0.0));
  for (int a = 0; a < q; ++a)
    for (int b = 0; b < q; ++b)
      for (int c = 0; c < r; ++c) g[static_cast<size_t>(a)][static_cast<size_t>(b)] += l[a][c] * l[b][c];
  for (int i = 0; i < r; ++i)
    for (int j = i; j < q; ++j) phi.push_back(l[j][i]);
  return g;
}

// (R0 = 5 on the diagonal, 1 off it: its Cholesky factor column by column)
std::vector<double> start_phi(int q, int r, std::vector<std::vector<double>>& g) {
  Dense l(q, q);
  for (int i = 0; i < q; ++i)
    for (int j = 0; j < q; ++j) l(i + 1, j + 1) = i == j ? 5.0 : 1.0;
  double ld = 0;
  factorise(l, ld);
  std::vector<double> phi;
  for (int i = 0; i < q; ++i)
    for (int j = i; j < q; ++j) phi.push_back(l(j + 1, i + 1));
  g = gstart(q, r, phi);
  return phi;
}

class PcAiRun : public ::testing::TestWithParam<PcCase> {
 protected:
  // Writes the case's model with the start of start_phi and runs it with
  // the case's arguments and `more`; phi receives the start.
  RunResult run(const std::vector<std::string>& more, std::vector<double>& phi) {
    const PcCase& c = GetParam();
    std::vector<std::vector<double>> g;
    phi = start_phi(c.q, c.rank, g);
    model.write(dir, c.rank, g);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), more.begin(), more.end());
    return dir.run(TAVRIN_EXE, args);
  }
  RunDir dir;
  const PcModel model{GetParam().q, GetParam().q == 2 ? lg2 : lg3};
};

// The gradient of the derivative pass at the start equals the dense one and
// central differences of the dense -2 log L in (R0, L).
TEST_P(PcAiRun, GradientAtTheStartEqualsCentralDifferences) {
  const PcCase& c = GetParam();
  std::vector<double> phi;
  const RunResult r = run({"-d", "--aireml1", "--threads1"}, phi);
  const int np = static_cast<int>(phi.size());
  const std::vector<double> got = first_gradient(r.out, np);
  ASSERT_EQ(static_cast<int>(got.size()), np) << r.out.substr(0, 20000);
  const dense_model dm = model.dense();
  const Param p = loadings(c.q, c.rank);
  const auto m2 = [&](const std::vector<double>& x) { return dense_reml(dm, split(p.theta(x), dm)).m2logl; };
  const dense_reml_t at = dense_reml(dm, split(p.theta(phi), dm));
  const Dense j = p.jacobian(phi);
  for (int k = 0; k < np; ++k) {
    std::vector<double> a(phi), b(phi);
    const double h = 1e-5 * (std::fabs(phi[static_cast<size_t>(k)]) + 1);
    a[static_cast<size_t>(k)] += h;
    b[static_cast<size_t>(k)] -= h;
    const double cd = -0.25 * (m2(a) - m2(b)) / h;  // d log L / d phi_k
    double dense = 0;
    for (int cc = 0; cc < j.rows(); ++cc) dense += j(cc + 1, k + 1) * at.devl1[static_cast<size_t>(cc)];
    EXPECT_NEAR(got[static_cast<size_t>(k)], cd, 1e-5 * (std::fabs(cd) + 1)) << "parameter " << k + 1;
    EXPECT_NEAR(got[static_cast<size_t>(k)], dense, 1e-7 * (std::fabs(dense) + 1)) << "parameter " << k + 1;
  }
}

// AI-REML ends at the dense optimum of the reduced-rank model.
TEST_P(PcAiRun, AiRemlReachesTheDenseOptimum) {
  const PcCase& c = GetParam();
  std::vector<double> phi;
  const RunResult r = run({"--aireml80,0.000000000001", "--threads1", "tavrin.par"}, phi);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  double m2 = 0;
  const Param p = loadings(c.q, c.rank);
  const std::vector<double> th = p.theta(dense_optimum(model.dense(), p, phi, m2));
  EXPECT_NEAR(-2 * best_logl(r), m2, 1e-4) << r.file("BestPoint");
  // "BestPoint": log L, the number of parameters and more, then R0 and G
  std::vector<double> best = numbers_of_text(r.file("BestPoint"));
  ASSERT_EQ(best.size(), th.size() + 3) << r.file("BestPoint");
  best.erase(best.begin(), best.begin() + 3);
  for (size_t i = 0; i < th.size(); ++i)
    EXPECT_NEAR(best[i], th[i], 1e-5 * (std::fabs(th[i]) + 1)) << "component " << i;
}

// The AI matrix at the end of the search ("AvInfoParms", parameters in
// their own order) equals J' AI J of the dense model at the parameters of
// the summary, J the Jacobian of the components in the Cholesky factor of
// R0 and the loadings.
TEST_P(PcAiRun, AiMatrixEqualsTheDenseOneInTheLoadings) {
  const PcCase& c = GetParam();
  std::vector<double> start;
  const RunResult r = run({"--aireml80,0.000000000001", "--noreord", "--threads1", "tavrin.par"}, start);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const int np = static_cast<int>(start.size());
  // "Parameter estimates ...": number, "CHOL", kind, row, column, value
  std::vector<double> phi;
  {
    const std::string s = r.file("SumEstimates.out");
    std::istringstream in(s.substr(s.find("Parameter estimates")));
    std::string line;
    std::getline(in, line);
    while (static_cast<int>(phi.size()) < np && std::getline(in, line)) {
      std::istringstream l(line);
      int no = 0, i = 0, j = 0;
      std::string kind, what;
      double v = 0;
      if (l >> no >> kind >> what >> i >> j >> v) phi.push_back(v);
    }
  }
  ASSERT_EQ(static_cast<int>(phi.size()), np) << r.file("SumEstimates.out");
  // the AI matrix, then per matrix "Cholesky T" when its diagonals are on
  // the log scale (the summary shows the logs too)
  std::istringstream ai(r.file("AvInfoParms"));
  double logl = 0;
  int n = 0;
  ai >> logl >> n;
  ASSERT_EQ(n, np);
  std::vector<std::vector<double>> got(static_cast<size_t>(np), std::vector<double>(static_cast<size_t>(np), 0.0));
  int a = 0, b = 0, count = 0;
  double v = 0;
  while (ai >> a >> b >> v) {
    got[static_cast<size_t>(a - 1)][static_cast<size_t>(b - 1)] = v;
    ++count;
  }
  EXPECT_EQ(count, np * (np + 1) / 2);
  ai.clear();
  std::vector<bool> logs;
  for (std::string line; std::getline(ai, line);) {
    std::istringstream l(line);
    std::string word, flag;
    if (l >> word >> flag) logs.push_back(flag == "T");
  }
  ASSERT_EQ(logs.size(), 2u) << r.file("AvInfoParms");
  // scale of each parameter: d l / d phi (exp(phi) for a log diagonal)
  std::vector<double> scale(static_cast<size_t>(np), 1.0);
  {
    int at = 0;
    for (int blk = 0; blk < 2; ++blk)
      for (int i = 0; i < (blk == 0 ? c.q : c.rank); ++i)
        for (int jj = i; jj < c.q; ++jj, ++at)
          if (jj == i && logs[static_cast<size_t>(blk)]) {
            phi[static_cast<size_t>(at)] = std::exp(phi[static_cast<size_t>(at)]);
            scale[static_cast<size_t>(at)] = phi[static_cast<size_t>(at)];
          }
  }
  const dense_model dm = model.dense();
  const Param p = loadings(c.q, c.rank);
  const dense_reml_t at = dense_reml(dm, split(p.theta(phi), dm), true);
  const Dense j = p.jacobian(phi);
  const int nc = j.rows();
  for (int x = 0; x < np; ++x)
    for (int y = x; y < np; ++y) {
      double want = 0;
      for (int e = 0; e < nc; ++e)
        for (int f = 0; f < nc; ++f)
          want -= j(e + 1, x + 1) * at.devl2[static_cast<size_t>(e <= f ? hpos(e, f, nc) : hpos(f, e, nc))] * j(f + 1, y + 1);
      want *= scale[static_cast<size_t>(x)] * scale[static_cast<size_t>(y)];
      // (the summary gives the parameters to six digits)
      EXPECT_NEAR(got[static_cast<size_t>(x)][static_cast<size_t>(y)], want, 1e-4 * (std::fabs(want) + 1)) << x + 1 << ' ' << y + 1;
    }

}

INSTANTIATE_TEST_SUITE_P(Models, PcAiRun,
                         ::testing::Values(PcCase{"TwoTraitsRankOneSparse", 2, 1, {}},
                                           PcCase{"TwoTraitsRankOneDense", 2, 1, {"--dense"}},
                                           PcCase{"ThreeTraitsRankOneSparse", 3, 1, {}},
                                           PcCase{"ThreeTraitsRankTwoSparse", 3, 2, {}},
                                           PcCase{"ThreeTraitsRankTwoDense", 3, 2, {"--dense"}}),
                         [](const auto& i) { return std::string(i.param.what); });

// Reverse-mode differentiation of the factorisation has no reduced-rank
// form: such a run stops at its first derivatives, naming it.
TEST(PcAuDiff, ReducedRankDerivativesByReverseModeStop) {
  RunDir dir;
  const PcModel m(2, lg2);
  std::vector<std::vector<double>> g;
  start_phi(2, 1, g);
  m.write(dir, 1, g);
  const RunResult r = dir.run(TAVRIN_EXE, {"--deraud", "--aireml", "--threads1", "tavrin.par"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("audiff spartrace2 not implemented"), std::string::npos) << r.out;
  EXPECT_FALSE(r.has("SumEstimates.out"));
}


// A reduced-rank analysis whose AI-REML iterates converge slowly (fixture
// "pc_rank_one": three traits, the genetic matrix at rank one): each change
// in log L is two thirds of the one before, so the rise still to come is
// twice the last change. The default search ends within its criterion in
// log L (5e-4) of the dense REML maximum, and says so beside the last
// change. Once it stopped at the first change below 5e-4, 9.3e-4 below the
// maximum, "seems to have converged", exit 0.
TEST(PcSlowSearch, DefaultCriterionEndsWithinItOfTheDenseMaximum) {
  const std::string dir = std::string(TVN_FIXTURES) + "/pc_rank_one/";
  const dense_model m = animal_model_of(file_text(dir + "ped.dat"), file_text(dir + "data.dat"), 3, 3);
  // the start: R0 with variances 2, covariances 0.2 (its factor), loadings of 1
  std::vector<std::vector<double>> g;
  std::vector<double> phi;
  {
    Dense r0 = Dense::from_upper(3, {2.0, 0.2, 0.2, 2.0, 0.2, 2.0});
    double ld = 0;
    ASSERT_TRUE(factorise(r0, ld));
    for (int i = 1; i <= 3; ++i)
      for (int j = i; j <= 3; ++j) phi.push_back(r0(j, i));
    phi.insert(phi.end(), {1.0, 1.0, 1.0});
  }
  double m2 = 0;
  dense_optimum(m, loadings(3, 1), phi, m2);
  const double logl_max = -0.5 * m2;
  for (const char* search : {"", "--aireml100"}) {
    SCOPED_TRACE(*search ? search : "default search");
    auto d = std::make_unique<RunDir>(TVN_FIXTURES, "pc_rank_one");
    std::vector<std::string> args = {"--threads1"};
    if (*search) args.push_back(search);
    args.push_back("tavrin.par");
    const RunResult r = d->run(TAVRIN_EXE, args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    expect_in_order(r.out, {" *** AIREML seems to have converged: Change in log L <", "     Last change in log L",
                            "criterion < 0.5000E-03: met", "     ... rise to come at its rate of decrease",
                            "criterion < 0.5000E-03: met"});
    for (const std::string& text : {r.out, r.file("SumEstimates.out")})
      EXPECT_EQ(text.find("not converged"), std::string::npos) << text;
    EXPECT_LE(best_logl(r), logl_max + 1e-9 * std::fabs(logl_max)) << r.file("BestPoint");
    EXPECT_GE(best_logl(r), logl_max - 5e-4) << r.file("BestPoint");
  }
}

// Two traits with a reduced-rank animal effect beside a sex-linked effect
// ("RAN xani SEX"): the records of PcModel with sex-linked values added
// (odd animals are males, even ones females), covariance matrix K.
struct PcSexLinked {
  PcModel base{2, lg2};
  std::vector<bool> female;
  PcSexLinked() {
    for (int a = 1; a <= nanimals; ++a) female.push_back(a % 2 == 0);
    const Dense lx = cholesky(dense_xnrm(base.ped.sire, base.ped.dam, female));
    const Dense lk = cholesky(Dense::from_upper(2, {1.5, 0.6, 1.0}));
    std::vector<std::vector<double>> z(nanimals, std::vector<double>(2));
    for (auto& v : z)
      for (double& x : v) x = base.ped.gauss();
    for (GenRecord& r : base.recs)
      for (int b = 1; b <= r.animal; ++b)
        for (int c = 1; c <= r.trait; ++c) r.y += lx(r.animal, b) * lk(r.trait, c) * z[static_cast<size_t>(b - 1)][static_cast<size_t>(c - 1)];
  }
  // Starts: R0 5 I (covariances 1), G of the loadings of gstart at rank
  // rank, K0 of rank xrank from the factor of (1.2, 0.3, 0.9).
  void write(const RunDir& d, int rank, int xrank, std::vector<double>& phi) const {
    std::vector<std::vector<double>> g;
    phi = start_phi(2, rank, g);
    const Dense lx = cholesky(Dense::from_upper(2, {1.2, 0.3, 0.9}));
    Dense k0(2, 2);
    for (int i = 1; i <= 2; ++i)
      for (int j = 1; j <= 2; ++j)
        for (int c = 1; c <= xrank; ++c) k0(i, j) += lx(i, c) * lx(j, c);
    for (int c = 1; c <= xrank; ++c)
      for (int i = c; i <= 2; ++i) phi.push_back(lx(i, c));
    std::ostringstream ped, data, par;
    data.precision(12);
    for (int a = 1; a <= nanimals; ++a)
      ped << a << ' ' << base.ped.sire[static_cast<size_t>(a - 1)] << ' ' << base.ped.dam[static_cast<size_t>(a - 1)] << ' '
          << (female[static_cast<size_t>(a - 1)] ? 2 : 1) << '\n';
    for (const GenRecord& r : base.recs) data << r.trait << ' ' << r.y << ' ' << r.animal << ' ' << r.animal << ' ' << r.herd << '\n';
    par << "ANALYSIS MUV PC 2\nPEDS ped.dat +SEX\nDATA data.dat\n";
    for (int t = 1; t <= 2; ++t)
      par << "  TR" << t << " trait\n  TR" << t << " y" << t << "\n  TR" << t << " animal\n  TR" << t << " xani\n  TR" << t
          << " herd 2\n";
    par << "END\nMODEL\n  FIX herd\n  RAN animal NRM\n  RAN xani SEX\n  TR y1 1 -9\n  TR y2 2 -9\nEND\n"
        << "VAR residual 2\n  5.0 1.0\n  5.0\nVAR animal 2 " << rank << "\n  " << g[0][0] << ' ' << g[0][1] << "\n  "
        << g[1][1] << "\nVAR xani 2 " << xrank << "\n  " << k0(1, 1) << ' ' << k0(1, 2) << "\n  " << k0(2, 2) << '\n';
    d.write("ped.dat", ped.str());
    d.write("data.dat", data.str());
    d.write("tavrin.par", par.str());
  }
  // the dense model: PcModel's, with the sex-linked effect of the alleles
  // each parent passes on (a female takes her sire's X, a male none)
  dense_model dense() const {
    dense_model m = base.dense();
    dense_effect x = m.effects[0];
    x.a = dense_xnrm(base.ped.sire, base.ped.dam, female);
    m.effects.push_back(x);
    return m;
  }
};

struct PcSexCase {
  const char* what;
  int rank, xrank;  // of the animal's and the sex-linked matrix
  bool again;       // a second run in the directory of the first, on its kept files
};

class PcSexLinkedRun : public ::testing::TestWithParam<PcSexCase> {};

// Once the run stopped at the average information of its first iterate,
// "Internal error: array index 260 outside 1:0 in dimension 1" (the sex
// codes were gone), exit 1; run again in its directory it went on. Both
// runs end at the dense optimum of the reduced-rank model, exit 0.
TEST_P(PcSexLinkedRun, EndsAtTheDenseOptimum) {
  const PcSexCase& c = GetParam();
  const PcSexLinked model;
  RunDir dir;
  std::vector<double> phi;
  model.write(dir, c.rank, c.xrank, phi);
  const std::vector<std::string> args = {"--aireml80,0.000000000001", "--threads1", "tavrin.par"};
  RunResult r = dir.run(TAVRIN_EXE, args);
  if (c.again) {
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = dir.run(TAVRIN_EXE, args);
  }
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("Internal error"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" *** AIREML has converged: Norm gradients <"), std::string::npos) << r.out;
  for (const std::string& text : {r.out, r.file("SumEstimates.out")}) EXPECT_EQ(text.find("not converged"), std::string::npos) << text;
  const dense_model dm = model.dense();
  const Param p = loadings(2, {2, c.rank, c.xrank});
  double m2 = 0;
  const std::vector<double> th = p.theta(dense_optimum(dm, p, phi, m2));
  EXPECT_NEAR(-2 * best_logl(r), m2, 1e-9 * std::fabs(m2)) << r.file("BestPoint");
  // "BestPoint": log L, the number of parameters and more, then R0, G and K
  std::vector<double> best = numbers_of_text(r.file("BestPoint"));
  ASSERT_EQ(best.size(), th.size() + 3) << r.file("BestPoint");
  best.erase(best.begin(), best.begin() + 3);
  // log L of the run is the dense one at its point: the sex-linked
  // relationships are those of the alleles passed on
  EXPECT_NEAR(-2 * best_logl(r), dense_reml(dm, split(best, dm)).m2logl, 1e-9 * std::fabs(m2));
  // (the maximum is flat along the loadings: 1e-10 in log L leaves 3e-5)
  for (size_t i = 0; i < th.size(); ++i) EXPECT_NEAR(best[i], th[i], 1e-4 * (std::fabs(th[i]) + 1)) << "component " << i + 1;
}

INSTANTIATE_TEST_SUITE_P(Ranks, PcSexLinkedRun,
                         ::testing::Values(PcSexCase{"AnimalRankOneSexLinkedFull", 1, 2, false},
                                           PcSexCase{"AnimalRankOneSexLinkedFullAgain", 1, 2, true},
                                           PcSexCase{"BothRankOne", 1, 1, false}),
                         [](const auto& i) { return std::string(i.param.what); });

}  // namespace
}  // namespace tvn::test
