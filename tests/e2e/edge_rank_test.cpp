// Multi-trait matrices whose maximum lies at the edge of their parameter
// space, of lower rank: three traits whose genetic values are of rank two,
// and two traits with an animal and a sex-linked effect, each with a
// genetic correlation of one. The run ends within the criterion of the
// maximum along the edge itself, which the dense REML of the same model
// gives with the held diagonals of the factors at 0, says how far below it
// it lies, and names each matrix with its rank only where its eigenvalues
// (in the units of its rows) are of that rank; the reduced-rank fit it
// advises runs and has the same maximum. A continuation starts at the
// point of "BestPoint" and replaces it only by a better one: from the point
// of PX-EM, whose diagonals lie below the floors of AI-REML, and from the
// run's own point at the edge.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e/edge_support.h"

namespace tvn::test {
namespace {

struct rank_case {
  const char* name;
  const char* fixture;
  int q;           // traits
  bool sexlinked;  // a sex-linked effect ("xani") after the animal
  bool advised;    // the run advises the reduced-rank fit of the model
};

const rank_case cases[] = {
    {"ThreeTraitsOfRankTwo", "edge_three", 3, false, true},
    {"AnimalAndSexLinked", "edge_sexlinked", 2, true, true},
};

// Pedigree lines "animal sire dam [sex]" (2 female), the animals numbered
// from 1 in order.
struct pedigree {
  std::vector<int> sire, dam;
  std::vector<bool> female;
};

pedigree pedigree_of(const std::string& ped) {
  pedigree g;
  std::istringstream p(ped);
  for (std::string line; std::getline(p, line);) {
    std::istringstream l(line);
    int a = 0, s = 0, d = 0, sex = 0;
    if (!(l >> a >> s >> d)) continue;
    l >> sex;
    g.sire.push_back(s);
    g.dam.push_back(d);
    g.female.push_back(sex == 2);
  }
  return g;
}

// Data lines "y1 .. yq animal [xani] herd" and the pedigree: herds within
// traits fixed, the animal with the relationships of the pedigree and the
// sex-linked effect with those of the alleles each parent passes on.
dense_model model_of(const rank_case& c, const std::string& ped, const std::string& data) {
  const auto [sire, dam, female] = pedigree_of(ped);
  const int na = static_cast<int>(sire.size()), q = c.q;
  dense_model m;
  m.q = q;
  dense_effect anim, x;
  anim.a = dense_nrm(sire, dam);
  anim.t = x.t = q;
  if (c.sexlinked) x.a = dense_xnrm(sire, dam, female);
  struct line_t {
    std::vector<double> y;
    int animal, herd;
  };
  std::vector<line_t> lines;
  int nherd = 0;
  std::istringstream in(data);
  for (std::string text; std::getline(in, text);) {
    std::istringstream l(text);
    line_t r{std::vector<double>(static_cast<size_t>(q)), 0, 0};
    for (double& y : r.y) l >> y;
    int xani = 0;
    l >> r.animal;
    if (c.sexlinked) l >> xani;
    if (!(l >> r.herd)) continue;
    nherd = std::max(nherd, r.herd);
    lines.push_back(r);
  }
  const int n = q * static_cast<int>(lines.size());
  m.x = Dense(n, q * nherd);
  anim.z = Dense(n, q * na);
  x.z = Dense(n, q * na);
  int r = 0;
  for (const line_t& l : lines)
    for (int t = 1; t <= q; ++t) {
      ++r;
      m.y.push_back(l.y[static_cast<size_t>(t - 1)]);
      m.trait.push_back(t);
      m.subject.push_back(l.animal);
      m.x(r, (t - 1) * nherd + l.herd) = 1;
      anim.z(r, (l.animal - 1) * q + t) = 1;
      x.z(r, (l.animal - 1) * q + t) = 1;
    }
  drop_empty_columns(m.x);
  m.effects.push_back(anim);
  if (c.sexlinked) m.effects.push_back(x);
  return m;
}

// Eigenvalues of a symmetric matrix by cyclic Jacobi rotations, ascending.
std::vector<double> eigenvalues(Dense a) {
  const int n = a.rows();
  for (int sweep = 0; sweep < 100; ++sweep) {
    double off = 0;
    for (int i = 1; i <= n; ++i)
      for (int j = i + 1; j <= n; ++j) off += a(i, j) * a(i, j);
    if (off < 1e-30 * std::max(1.0, norm(a) * norm(a))) break;
    for (int p = 1; p <= n; ++p)
      for (int r = p + 1; r <= n; ++r) {
        if (a(p, r) == 0) continue;
        const double theta = (a(r, r) - a(p, p)) / (2 * a(p, r));
        const double t = (theta >= 0 ? 1 : -1) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
        const double co = 1 / std::sqrt(t * t + 1), si = t * co;
        for (int k = 1; k <= n; ++k) {
          const double akp = a(k, p), akr = a(k, r);
          a(k, p) = co * akp - si * akr;
          a(k, r) = si * akp + co * akr;
        }
        for (int k = 1; k <= n; ++k) {
          const double apk = a(p, k), ark = a(r, k);
          a(p, k) = co * apk - si * ark;
          a(r, k) = si * apk + co * ark;
        }
      }
  }
  std::vector<double> e;
  for (int i = 1; i <= n; ++i) e.push_back(a(i, i));
  std::sort(e.begin(), e.end());
  return e;
}

// The names of the random matrices of case c, all at the edge at rank q - 1.
std::vector<std::string> matrices(const rank_case& c) {
  if (c.sexlinked) return {"animal", "xani"};
  return {"animal"};
}

// The matrices of m after the residual, in the layout of the components.
std::vector<matrix_at> layout(const dense_model& m) {
  std::vector<matrix_at> at;
  int first = m.q * (m.q + 1) / 2;
  for (const dense_effect& e : m.effects) {
    at.push_back({first, e.t});
    first += e.t * (e.t + 1) / 2;
  }
  return at;
}

// -2 log L of the dense maximum along the edge itself, from the point of
// run r: the diagonal of each matrix that the gradient says is held, at 0.
double edge_maximum(const dense_model& m, const RunResult& r, std::vector<double>& opt) {
  auto eval = [&](const std::vector<double>& t, bool ex) { return dense_reml(m, unflat(m, t), ex); };
  const std::vector<double> th = best_point(r);
  const dense_reml_t at = eval(th, false);
  EXPECT_TRUE(at.valid);
  std::vector<std::pair<matrix_at, int>> held;
  for (const matrix_at& g : layout(m)) held.push_back({g, 1});
  const edge_fit f = edge_of(th, at.devl1, {}, held);
  // log L rises as the held diagonals fall
  for (double g : f.over_held) EXPECT_LT(g, 0);
  opt = th;
  return dense_edge_maximum(eval, edge_parameters(th, {}, f.held).on_edge(), opt);
}

class EdgeRank : public ::testing::TestWithParam<rank_case> {};

TEST_P(EdgeRank, RunEndsAtTheMaximumAlongTheEdgeAndNamesTheRankOfItsEstimates) {
  const rank_case& c = GetParam();
  const std::string rank = std::to_string(c.q - 1), order = std::to_string(c.q);
  std::unique_ptr<RunDir> d;
  const RunResult r = run_fixture(d, c.fixture, {"--threads1", "tavrin.par"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string est = r.file("SumEstimates.out");
  for (const std::string& text : {r.out, r.file("Iterates"), est}) EXPECT_EQ(text.find("not converged"), std::string::npos) << text;
  for (const std::string& name : matrices(c)) {
    EXPECT_NE(r.out.find("matrix of \"" + name + "\": at the edge of its parameter space, rank " + rank + " of " + order),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("... a fit of it at reduced rank has the same maximum with fewer parameters (a \"PC\" analysis, "
                         "\"VAR " + name + " " + order + " " + rank + "\")") != std::string::npos,
              c.advised)
        << r.out;
    // the block of the matrix in the summary says so too
    const size_t block = est.find("\"" + name + "\"");
    ASSERT_NE(block, std::string::npos) << est;
    const size_t next = est.find("***** Estimates for RE", block);
    const size_t line = est.find("At the edge of its parameter space: rank  " + rank + " of  " + order, block);
    EXPECT_LT(line, next) << est;
  }

  const dense_model m = model_of(c, r.file("ped.dat"), r.file("data.dat"));
  const std::vector<double> th = best_point(r);
  ASSERT_EQ(static_cast<int>(th.size()), m.ncomp()) << r.file("BestPoint");
  // log L is that of the run's point, to the rounding of its covariances as
  // written: a conditional variance held at the floor f of its row's
  // variance keeps in them its digits to about 2 eps / f of itself, and -2
  // log L carries its logarithm once for each level of the effect (at f =
  // 1e-7 and 520 levels, its last bits move -2 log L by up to 2e-6)
  const std::string lowered_to = "Floors of the diagonals at the edge lowered to";
  const size_t lowered = r.out.rfind(lowered_to);
  ASSERT_NE(lowered, std::string::npos) << r.out;
  const double f = std::stod(r.out.substr(lowered + lowered_to.size(), 12));
  ASSERT_GT(f, 0);
  double rounding = 0;
  for (const dense_effect& e : m.effects) rounding += e.a.rows() * 2 * std::numeric_limits<double>::epsilon() / f;
  const dense_reml_t at = dense_reml(m, unflat(m, th));
  ASSERT_TRUE(at.valid);
  EXPECT_NEAR(-2 * best_logl(r), at.m2logl, 1e-9 * at.m2logl + rounding);
  // each matrix is of rank q - 1 to the eigenvalue tolerance, its rows in
  // the units of the raw variances of their traits
  const std::vector<double> raw = raw_variances(m);
  for (const matrix_at& g : layout(m)) {
    const Dense s = g.of(th);
    const std::vector<double> ev =
        eigenvalues(Dense::of(c.q, c.q, [&](int i, int j) { return s(i, j) / std::sqrt(raw[i - 1] * raw[j - 1]); }));
    EXPECT_LT(ev[0], 1e-6);
    EXPECT_GT(ev[1], 1e-6);
  }
  // within the criterion of the dense maximum along the edge, not above it,
  // and as far below it as the run says
  std::vector<double> opt;
  const double m2 = edge_maximum(m, r, opt);
  const double below = 0.5 * (-2 * best_logl(r) - m2);
  EXPECT_GT(below, -1e-9 * std::fabs(m2));
  EXPECT_LT(below, 5e-4);
  expect_said_below_edge(r.out, below);
  // the estimates are those of that maximum, to 2e-5 of the raw variances
  // of their traits
  std::vector<std::pair<size_t, size_t>> traits;  // of the elements of each matrix
  for (size_t i = 0; i < raw.size(); ++i)
    for (size_t j = i; j < raw.size(); ++j) traits.push_back({i, j});
  for (size_t x = 0; x < th.size(); ++x) {
    const auto [i, j] = traits[x % traits.size()];
    EXPECT_NEAR(th[x], opt[x], 2e-5 * std::sqrt(raw[i] * raw[j])) << "component " << x + 1;
  }
  if (!c.advised) {
    EXPECT_EQ(r.out.find("\"PC\" analysis"), std::string::npos) << r.out;
    return;
  }
  // the reduced-rank fit the run advises runs and has the same maximum
  // (to its own criterion; at the default one it stops short of it)
  std::string par = r.file("tavrin.par");
  const auto swap = [&](const std::string& from, const std::string& to) {
    const size_t p = par.find(from);
    ASSERT_NE(p, std::string::npos) << from;
    par.replace(p, from.size(), to);
  };
  swap("ANALYSIS MUV " + order, "ANALYSIS MUV PC " + order);
  for (const std::string& name : matrices(c)) swap("VAR " + name + " " + order + "\n", "VAR " + name + " " + order + " " + rank + "\n");
  RunDir pc(TVN_FIXTURES, c.fixture);
  pc.write("tavrin.par", par);
  const RunResult rp = pc.run(TAVRIN_EXE, {"--threads1", "--aireml100,0.00000001", "tavrin.par"});
  ASSERT_EQ(rp.status, 0) << rp.out << rp.err;
  EXPECT_NEAR(best_logl(rp), -0.5 * m2, 1e-6);
}

TEST_P(EdgeRank, ContinuationStartsAtTheBestPointAndReplacesItOnlyByABetterOne) {
  const rank_case& c = GetParam();
  std::unique_ptr<RunDir> d;
  // PX-EM, whose diagonals come closer to the edge than the floors of AI-REML
  // (it ends there not converged: exit 2)
  const RunResult px = run_fixture(d, c.fixture, {"--threads1", "--pxem", "tavrin.par"});
  ASSERT_EQ(px.status, 2) << px.out << px.err;
  EXPECT_NE(px.out.find("at the edge of the parameter space, where its changes are no sign of the maximum"),
            std::string::npos) << px.out;
  const double lpx = best_logl(px);
  const dense_model m = model_of(c, px.file("ped.dat"), px.file("data.dat"));
  std::vector<double> opt;
  double m2 = 0;
  double own = 0;
  for (const bool from_pxem : {true, false}) {
    SCOPED_TRACE(from_pxem ? "from PX-EM" : "from its own point");
    // the log L of "BestPoint" as the run finds it (px ran in d)
    const double before = best_logl(px);
    const RunResult r = d->run(TAVRIN_EXE, {"--threads1", "-c", "tavrin.par"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("not converged"), std::string::npos) << r.out;
    // it starts at the point of the file
    EXPECT_NEAR(figure_after(r.out, "*** AI iterate     0  log L"), before, 1e-6) << r.out;
    const double after = best_logl(r);
    EXPECT_GE(after, before - 1e-12 * std::fabs(before)) << r.out;
    if (from_pxem) {
      m2 = edge_maximum(m, r, opt);
      own = after;
    } else {
      EXPECT_NEAR(after, own, 1e-9 * std::fabs(own));
    }
    EXPECT_LT(0.5 * (-2 * after - m2), 5e-4);
    EXPECT_GT(0.5 * (-2 * after - m2), -1e-9 * std::fabs(m2));
  }
  EXPECT_GT(own, lpx);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, EdgeRank, ::testing::ValuesIn(cases),
                         [](const auto& i) { return std::string(i.param.name); });

// The three traits of rank two with the floor of the factor's diagonals
// lowered to 1e-6 of the variances of their rows ("--pivot1e-6"), with the
// relationships of the pedigree or the same as a general inverse ("GIN").
// Far above that floor the iterates approach the edge slowly, each change
// in log L small while the Newton decrement of the step stays large: the
// search once stopped on its changes with exit status 0 and "converged",
// 5.8e-4 (pedigree) and 1.4e-3 (general inverse) below the maximum along
// the edge, decrements -1.4e-3 and -3.3e-3. The changes now end it only
// when the decrement is within the criterion too (3e-5 and 4e-5 below).
// A run ends within the criterion of the dense maximum along the edge, or
// with status 2 and the WARNING of a search short of convergence; with the
// default floor the search along the edge reaches it.
struct pivot_case {
  const char* name;
  const char* pivot;  // the run option of the floor, or none
  bool gin;           // the animal's relationships as a general inverse
};

const pivot_case pivot_cases[] = {
    {"LoweredFloor", "--pivot1e-6", false},
    {"LoweredFloorGeneralInverse", "--pivot1e-6", true},
    {"GeneralInverse", nullptr, true},
};

class EdgeFloor : public ::testing::TestWithParam<pivot_case> {};

TEST_P(EdgeFloor, RunEndsWithinTheCriterionOfTheMaximumAlongTheEdgeOrSaysItHasNot) {
  const pivot_case& c = GetParam();
  const rank_case& rc = cases[0];
  RunDir d(TVN_FIXTURES, rc.fixture);
  if (c.gin) {
    std::string par = file_text(d.path() / "tavrin.par");
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"RAN animal NRM", "RAN animal GIN"},
                                   {"PEDS ped.dat\n", ""}, {"  animal\n", "  animal 200\n"}}) {
      const size_t at = par.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      par.replace(at, from.size(), to);
    }
    d.write("tavrin.par", par);
    const pedigree g = pedigree_of(file_text(d.path() / "ped.dat"));
    const Dense ainv = spd_inverse(dense_nrm(g.sire, g.dam));
    ASSERT_EQ(ainv.rows(), 200);
    std::ostringstream gin, codes;
    gin.precision(17);
    gin << "0\n";
    for (int i = 1; i <= ainv.rows(); ++i) {
      codes << i << ' ' << i << '\n';
      for (int j = i; j <= ainv.rows(); ++j)
        if (std::fabs(ainv(i, j)) > 1e-12) gin << i << ' ' << j << ' ' << ainv(i, j) << '\n';
    }
    d.write("animal.gin", gin.str());
    d.write("animal.codes", codes.str());
  }
  std::vector<std::string> args = {"--threads1", "tavrin.par"};
  if (c.pivot) args.insert(args.begin(), c.pivot);
  const RunResult r = d.run(TAVRIN_EXE, args);
  ASSERT_TRUE(r.status == 0 || r.status == 2) << r.out << r.err;
  const dense_model m = model_of(rc, r.file("ped.dat"), r.file("data.dat"));
  const std::vector<double> th = best_point(r);
  ASSERT_EQ(static_cast<int>(th.size()), m.ncomp()) << r.file("BestPoint");
  const dense_reml_t at = dense_reml(m, unflat(m, th));
  ASSERT_TRUE(at.valid);
  // log L is that of the run's point (with the pedigree; a general inverse
  // adds a constant), to the rounding of covariances whose conditional
  // variances lie down to the floor f of their rows' variances
  if (!c.gin) {
    const double f = c.pivot ? 1e-6 : 1e-7;
    EXPECT_NEAR(-2 * best_logl(r), at.m2logl, 1e-9 * at.m2logl + 200 * 2 * std::numeric_limits<double>::epsilon() / f);
  }
  std::vector<double> opt;
  const double m2 = edge_maximum(m, r, opt);
  // the dense maximum along the edge, whichever point the search starts from
  EXPECT_NEAR(-0.5 * m2, -407.757674, 1e-6);
  const double below = 0.5 * (at.m2logl - m2);
  EXPECT_GT(below, -1e-9 * std::fabs(m2));
  if (r.status == 2) {
    EXPECT_NE(r.out.find("WARNING: the maximisation of log L by"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("did not converge: exit status 2"), std::string::npos) << r.out;
    return;
  }
  EXPECT_EQ(r.out.find("not converged"), std::string::npos) << r.out;
  EXPECT_LT(below, 5e-4) << r.out;
  // a search ended by its changes in log L ends with its decrement within the criterion
  for (size_t end = r.out.find("seems to have converged"); end != std::string::npos;
       end = r.out.find("seems to have converged", end + 1)) {
    const size_t line = r.out.find("Newton decrement", end);
    ASSERT_NE(line, std::string::npos) << r.out;
    const std::string text = r.out.substr(line, r.out.find('\n', line) - line);
    EXPECT_EQ(text.substr(text.size() - 5), ": met") << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Options, EdgeFloor, ::testing::ValuesIn(pivot_cases),
                         [](const auto& i) { return std::string(i.param.name); });

// EM and PX-EM on the animal and sex-linked fixture, as it stands and as a
// reduced-rank ("PC") analysis with the animal's matrix at rank one: EM
// approaches the edge so slowly (or holds a diagonal at its floor) that
// neither a small change in log L nor one in the parameters shows the
// maximum. Once they ended 6.2e-4 (PX-EM) and 0.0166 (both, PC) below the
// maximum along the edge with exit status 0 and "converged". A search that
// ends with a matrix at the edge now says it has not converged, exit 2,
// naming the matrices; none of them ends above the dense maximum.
struct em_edge_case {
  const char* name;
  const char* option;
  bool pc;              // "ANALYSIS MUV PC 2", "VAR animal 2 1"
  const char* warning;  // the end of a search short of convergence
};

const em_edge_case em_cases[] = {
    {"PxemFullRank", "--pxem", false,
     "WARNING: the maximisation of log L by \"PX-EM\" ended with the matrices of \"animal\" and \"xani\" at the edge"},
    {"EmPc", "--emalg", true,
     "WARNING: the maximisation of log L by \"EM\" ended with the matrix of \"xani\" at the edge of the parameter space"},
    {"PxemPc", "--pxem", true,
     "WARNING: the maximisation of log L by \"PX-EM\" ended with the matrix of \"xani\" at the edge of the parameter space"},
};

class EmAtEdge : public ::testing::TestWithParam<em_edge_case> {};

TEST_P(EmAtEdge, SaysItHasNotConvergedAndNamesTheMatrices) {
  const em_edge_case& c = GetParam();
  auto d = std::make_unique<RunDir>(TVN_FIXTURES, "edge_sexlinked");
  if (c.pc) {
    std::string par = file_text(d->path() / "tavrin.par");
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"ANALYSIS MUV 2", "ANALYSIS MUV PC 2"},
                                   {"VAR animal 2\n", "VAR animal 2 1\n"}, {"VAR xani 2\n", "VAR xani 2 2\n"}}) {
      const size_t at = par.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      par.replace(at, from.size(), to);
    }
    d->write("tavrin.par", par);
  }
  const RunResult r = d->run(TAVRIN_EXE, {"--threads1", c.option, "tavrin.par"});
  // the dense maximum along the edge: both matrices at rank one, from the
  // starting values with the conditional variance of trait 2 at 0
  const rank_case& rc = cases[1];
  const dense_model m = model_of(rc, r.file("ped.dat"), r.file("data.dat"));
  const std::vector<double> start = {3.0, 0.5, 2.0, 1.5, 0.5, 1.0, 1.0, 0.3, 1.0};
  std::vector<double> opt;
  std::vector<edge_parameters::held_rows> held;
  for (const matrix_at& g : layout(m)) held.push_back({g, {2}});
  const double m2 = dense_edge_maximum([&](const std::vector<double>& t, bool ex) { return dense_reml(m, unflat(m, t), ex); },
                                       edge_parameters(start, {}, held).on_edge(), opt);
  const double logl_max = -0.5 * m2;
  EXPECT_NEAR(logl_max, -445.585758, 1e-6);
  EXPECT_LE(best_logl(r), logl_max + 1e-9 * std::fabs(logl_max)) << r.file("BestPoint");
  // every case ends at the edge: exit 2, the WARNING, "not converged"
  ASSERT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE(r.out.find(c.warning), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" *** (PX-) EM has not converged !"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("WARNING: results written, but the maximisation by"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("(PX-) EM has converged"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Searches, EmAtEdge, ::testing::ValuesIn(em_cases),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tvn::test
