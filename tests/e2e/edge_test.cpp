// A maximum at the edge of the parameter space of a multi-trait matrix: two
// traits with the direct genetic effect of the calf and the maternal genetic
// effect of its dam in one matrix ("animal+dam", order 4) and a maternal
// permanent environment. The likelihood rises towards a genetic matrix of
// rank 3, or towards no maternal permanent environment (its matrix of rank
// 0). It says so, names the matrix and its rank and marks no variance "at
// bound". At rank 3 the run holds diagonals of the factor at their floor,
// lowers the floor until log L no longer rises and ends within the criterion
// of the dense maximum along the edge itself, the held diagonals at 0, with
// no reduced-rank fit advised (the program has none for a matrix of two
// effects together). At rank 0 it holds the whole matrix at 0, the model
// without the maternal permanent environment, and ends at the dense maximum
// of that model, the matrix written as 0, its predictions 0 without error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e/edge_support.h"
#include "support/textnums.h"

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

struct edge_case {
  const char* name;
  const char* fixture;
  const char* matrix;  // its name and order
  int order;
  int first;  // position of its first component
  int held;   // diagonals at their floor
};

const edge_case cases[] = {
    {"DirectMaternal", "maternal_edge", "animal+dam", 4, 3, 1},
    {"MaternalPe", "maternal_pe_edge", "mpe", 2, 13, 2},
};

class EdgeOfMatrix : public ::testing::TestWithParam<edge_case> {};

TEST_P(EdgeOfMatrix, MatrixOfLowerRankIsMaximisedAlongTheEdge) {
  const edge_case& c = GetParam();
  const int rank = c.order - c.held;
  const size_t first = static_cast<size_t>(c.first), ncomp = static_cast<size_t>(c.order * (c.order + 1) / 2);
  // the dense maximum, once, from the point of the tight run (the first)
  double dense_m2 = 0;
  std::vector<double> dense_opt;
  for (const bool tight : {true, false}) {
    const char* criterion = tight ? "--aireml100,0.000000000001" : "--aireml40";
    SCOPED_TRACE(criterion);
    // along the edge of a matrix of lower rank the floor of the held
    // diagonals goes down until the maximum along the edge is reached within
    // the default criterion; 1e-12 would take a floor below the precision of
    // the likelihood: that run ends with status 2 and a WARNING naming the
    // matrix (at rank 0 the model without the effect is maximised instead)
    const bool short_of_it = tight && rank > 0;
    std::unique_ptr<RunDir> d;
    const RunResult r = run_fixture(d, c.fixture, {"--threads1", criterion, "tavrin.par"});
    ASSERT_EQ(r.status, short_of_it ? 2 : 0) << r.out << r.err;
    EXPECT_NE(r.out.find("matrix of \"" + std::string(c.matrix) + "\": at the edge of its parameter space, rank " +
                         std::to_string(rank) + " of " + std::to_string(c.order)),
              std::string::npos)
        << r.out;
    // the matrix of two effects together has no reduced-rank fit to advise
    EXPECT_EQ(r.out.find("\"PC\" analysis"), std::string::npos) << r.out;
    if (short_of_it) {
      EXPECT_NE(r.out.find("WARNING: the maximisation of log L by \"AI-REML along the edge of the matrices of \"" +
                           std::string(c.matrix) + "\"\" ended below the maximum along the edge by about"),
                std::string::npos)
          << r.out;
    } else {
      EXPECT_EQ(r.out.find("not converged"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("No convergence"), std::string::npos) << r.out;
      EXPECT_EQ(r.file("Iterates").find("not converged"), std::string::npos) << r.file("Iterates");
    }
    const std::string est = r.file("SumEstimates.out");
    char rank_line[80];
    std::snprintf(rank_line, sizeof rank_line, "At the edge of its parameter space: rank%3d of%3d", rank, c.order);
    EXPECT_NE(est.find(rank_line), std::string::npos) << est;
    if (!short_of_it) {
      EXPECT_EQ(est.find("has not been achieved"), std::string::npos) << est;
    }
    // no covariance component is at a bound
    std::istringstream lines(est);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.find(" COVS ") != std::string::npos) {
        EXPECT_EQ(line.find("at bound"), std::string::npos) << line;
      }
    }

    dense_model m = edge_model(r.file("ped.dat"), r.file("data.dat"));
    const std::vector<double> th = best_point(r);
    ASSERT_EQ(th.size(), 16u) << r.file("BestPoint");
    if (rank == 0) {
      // the matrix is 0 in "BestPoint" and the summary, without sampling errors
      for (size_t x = first; x < first + ncomp; ++x) EXPECT_EQ(th[x], 0.0) << "component " << x + 1;
      for (const char* el : {"COVS B 1 1", "COVS B 1 2", "COVS B 2 2"})
        EXPECT_NE(est.find(std::string(el) + "        0.00000                n/a"), std::string::npos) << est;
      // its predictions are 0, known without error, their accuracy has no value
      std::istringstream sol(r.file("RnSoln_mpe.dat"));
      std::string head, acc;
      std::getline(sol, head);
      int level = 0, id = 0, trait = 0, count = 0;
      double u = 0, se = 0;
      while (sol >> level >> id >> trait >> u >> se >> acc) {
        ++count;
        EXPECT_EQ(u, 0.0);
        EXPECT_EQ(se, 0.0);
        EXPECT_EQ(acc, "n/a");
      }
      EXPECT_EQ(count, 2 * 101) << r.file("RnSoln_mpe.dat");
      // log L and the other estimates are the dense maximum of the model
      // without the effect
      const std::vector<double> raw = raw_variances(m);
      m.effects.pop_back();
      std::vector<double> rest(th.begin(), th.begin() + static_cast<long>(first));
      auto eval = [&](const std::vector<double>& t) { return dense_reml(m, unflat(m, t)); };
      if (dense_opt.empty()) {
        dense_opt = rest;
        dense_m2 = dense_newton(eval, dense_opt);
      }
      EXPECT_NEAR(-2 * best_logl(r), dense_m2, 1e-9 * dense_m2);
      // to 1e-6 of the estimate, or of the raw variances of its traits near 0
      const int rows[] = {1, 2, 1, 2};  // the traits of the rows of "animal+dam"
      std::vector<double> unit;
      for (int i = 1; i <= 2; ++i)
        for (int j = i; j <= 2; ++j) unit.push_back(std::sqrt(raw[i - 1] * raw[j - 1]));
      for (int i = 0; i < 4; ++i)
        for (int j = i; j < 4; ++j) unit.push_back(std::sqrt(raw[rows[i] - 1] * raw[rows[j] - 1]));
      for (size_t x = 0; x < rest.size(); ++x)
        EXPECT_NEAR(rest[x], dense_opt[x], 1e-6 * std::max(std::fabs(dense_opt[x]), unit[x])) << "component " << x + 1;
      continue;
    }
    auto eval = [&](const std::vector<double>& t, bool ex) { return dense_reml(m, unflat(m, t), ex); };
    const dense_reml_t at = eval(th, false);
    ASSERT_TRUE(at.valid);
    EXPECT_NEAR(-2 * best_logl(r), at.m2logl, 1e-9 * at.m2logl);
    // the gradient over the parameters not held vanishes, log L rises as
    // the held diagonals fall
    const edge_fit f = edge_of(th, at.devl1, {}, {{matrix_at{c.first, c.order}, c.held}});
    EXPECT_LT(f.free_norm, 1e-3);
    for (double g : f.over_held) EXPECT_LT(g, 0);
    // log L is that of the dense maximum along the edge itself, the held
    // diagonals at 0, within the default criterion, not above it, and as far
    // below it as the run says
    if (dense_opt.empty()) {
      dense_opt = th;
      dense_m2 = dense_edge_maximum(eval, edge_parameters(th, {}, f.held).on_edge(), dense_opt);
    }
    const double below = 0.5 * (-2 * best_logl(r) - dense_m2);
    EXPECT_GT(below, -1e-9 * std::fabs(dense_m2));
    EXPECT_LT(below, 5e-4);
    expect_said_below_edge(r.out, below);
  }
}

// The records of trait t ("y1" or "y2", the first two values of the data
// lines) in the directory d times c, the missing values (-9) kept.
void trait_times(RunDir& d, int t, double c) {
  std::istringstream in(file_text(d.path() / "data.dat"));
  std::ostringstream data;
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string y[2], rest;
    if (!(f >> y[0] >> y[1])) continue;
    std::getline(f, rest);
    std::string& v = y[t - 1];
    if (v != "-9") v = text17(std::stod(v) * c);
    data << y[0] << ' ' << y[1] << rest << '\n';
  }
  d.write("data.dat", data.str());
}

// The fixture with trait 1 in the unit c times its own: the data lines'
// first value and the starting values of its rows (those of trait 1 in the
// residual, "animal+dam" and "mpe" matrices).
std::unique_ptr<RunDir> trait1_in_unit(const edge_case& ec, double c) {
  auto d = std::make_unique<RunDir>(TVN_FIXTURES, ec.fixture);
  trait_times(*d, 1, c);
  std::string par = file_text(d->path() / "tavrin.par");
  const struct {
    const char* head;
    std::vector<int> traits;  // of the rows
  } mats[] = {{"VAR residual 2\n", {1, 2}}, {"VAR animal+dam 4\n", {1, 2, 1, 2}}, {"VAR mpe 2\n", {1, 2}}};
  for (const auto& m : mats) {
    const size_t at = par.find(m.head);
    EXPECT_NE(at, std::string::npos) << m.head;
    if (at == std::string::npos) continue;
    // the lines of the upper triangle after the heading, replaced row by row
    const int t = static_cast<int>(m.traits.size());
    const size_t from = at + std::string(m.head).size();
    size_t to = from;
    std::vector<double> v;
    while (static_cast<int>(v.size()) < t * (t + 1) / 2 && to < par.size()) {
      const size_t end = par.find('\n', to);
      std::istringstream l(par.substr(to, end - to));
      for (double x = 0; l >> x;) v.push_back(x);
      to = end + 1;
    }
    std::string block;
    size_t p = 0;
    for (int i = 0; i < t; ++i) {
      block += " ";
      for (int j = i; j < t; ++j) {
        const double f =
            (m.traits[static_cast<size_t>(i)] == 1 ? c : 1) * (m.traits[static_cast<size_t>(j)] == 1 ? c : 1);
        block += " " + text17(v[p++] * f);
      }
      block += "\n";
    }
    par.replace(from, to - from, block);
  }
  d->write("tavrin.par", par);
  return d;
}

// The lines of a text that carry one of the words.
std::string lines_with(const std::string& text, const std::vector<std::string>& words) {
  std::istringstream in(text);
  std::string out;
  for (std::string line; std::getline(in, line);)
    for (const std::string& w : words)
      if (line.find(w) != std::string::npos) {
        out += line + "\n";
        break;
      }
  return out;
}

// What a run says of the edge: its lines on the edge of the parameter
// space, the parameters at their bound by name (their values on the log
// scale move with the unit), whether it warns and whether it says it did
// not converge.
std::string edge_report(const RunResult& r) {
  const std::string out = r.out + r.file("SumEstimates.out");
  std::string bound;
  std::istringstream lines(lines_with(out, {"at bound"}));
  for (std::string l; std::getline(lines, l);) {
    std::istringstream w(l);
    std::string word;
    for (int i = 0; i < 5 && w >> word; ++i) bound += word + " ";  // "no. CHOL letter i j"
    bound += "\n";
  }
  return lines_with(out, {"edge of its parameter space"}) + bound +
         (out.find("WARNING") != std::string::npos ? "WARNING\n" : "") +
         (out.find("not converged") != std::string::npos ? "not converged\n" : "");
}

// Trait 1 in units 100 times smaller or larger: the factors keep their pivot
// order (chosen on their diagonals relative to the raw variances), the
// search the same iterates, and the run ends at the same point transformed,
// with the same report: exit status, the matrix at the edge and its rank,
// log L lower by (N1 - rank X1) log c over the N1 records of trait 1 and
// its herds, the components of trait 1's rows times c, the dense log L at
// the estimates that of the run. So at the default criterion, where the
// maximum along the edge is reached (exit status 0), and at 1e-12, where
// a matrix of lower rank ends short of it (status 2 and its WARNING, as
// MatrixOfLowerRankIsMaximisedAlongTheEdge has it; rank 0 status 0).
TEST_P(EdgeOfMatrix, SameEdgeAndEstimatesInAnotherUnitOfATrait) {
  const edge_case& c = GetParam();
  const std::vector<int> traits = {1, 2, 1, 2, 1, 2, 1, 2};  // of the rows: residual, animal+dam, mpe
  const std::vector<std::pair<size_t, int>> mats = {{0, 2}, {3, 4}, {13, 2}};  // first component, order
  for (const bool tight : {false, true}) {
    const char* criterion = tight ? "--aireml100,0.000000000001" : "--aireml40";
    SCOPED_TRACE(criterion);
    const int status = tight && c.order > c.held ? 2 : 0;
    // the estimates agree to 1e-5 of their scale: at the default criterion
    // the search ends with its gradient within the criterion, where trait 1
    // changed at the rounding of its digits (times 1 +- 1e-12) moves them by
    // 4e-6; at 1e-12, below the precision of log L, whether the search at
    // the first lowered floor takes its last step (1e-10 in log L) hangs on
    // the last bits of the data and moves them by up to 4e-6 along the edge
    const double precision = 1e-5;
    std::vector<double> base;
    double base_logl = 0;
    std::string base_report, base_order;
    int base_status = -1;
    for (const double unit : {1.0, 0.01, 100.0}) {
      SCOPED_TRACE("trait 1 times " + std::to_string(unit));
      const auto d = trait1_in_unit(c, unit);
      const RunResult r = d->run(TAVRIN_EXE, {"--threads1", criterion, "tavrin.par"});
      const std::string report = edge_report(r);
      const std::string order = lines_with(r.file("AvInfoParms"), {"Variance", "Cholesky", "Original"});
      dense_model m = edge_model(r.file("ped.dat"), r.file("data.dat"));
      const std::vector<double> th = best_point(r);
      ASSERT_EQ(th.size(), 16u) << r.out << r.file("BestPoint");
      // trait 1's records less the herds they are in
      int free1 = 0;
      std::vector<bool> herd(5, false);
      for (size_t i = 0; i < m.y.size(); ++i)
        if (m.trait[i] == 1) {
          ++free1;
          for (int h = 1; h <= 4; ++h)
            if (m.x(static_cast<int>(i) + 1, h) != 0) herd[static_cast<size_t>(h)] = true;
        }
      for (int h = 1; h <= 4; ++h) free1 -= herd[static_cast<size_t>(h)] ? 1 : 0;
      const dense_reml_t at = dense_reml(m, unflat(m, th));
      ASSERT_TRUE(at.valid);
      EXPECT_NEAR(-2 * best_logl(r), at.m2logl, 1e-9 * std::fabs(at.m2logl));
      if (base.empty()) {
        ASSERT_EQ(r.status, status) << r.out;
        base = th;
        base_logl = best_logl(r);
        base_report = report;
        base_order = order;
        base_status = r.status;
        continue;
      }
      EXPECT_EQ(r.status, base_status) << r.out;
      EXPECT_EQ(report, base_report);
      EXPECT_EQ(order, base_order);
      EXPECT_NEAR(best_logl(r), base_logl - free1 * std::log(unit), 1e-9 * std::fabs(base_logl));
      size_t row = 0;
      for (const auto& [first, t] : mats) {
        size_t x = first;
        for (int i = 0; i < t; ++i)
          for (int j = i; j < t; ++j, ++x) {
            const int ti = traits[row + static_cast<size_t>(i)], tj = traits[row + static_cast<size_t>(j)];
            const double f = (ti == 1 ? unit : 1) * (tj == 1 ? unit : 1);
            // relative to the variances of the two rows at the base
            const size_t ii = first + static_cast<size_t>(i * t - i * (i - 1) / 2),
                         jj = first + static_cast<size_t>(j * t - j * (j - 1) / 2);
            const double scale = std::sqrt(std::fabs(base[ii] * base[jj]));
            EXPECT_NEAR(th[x] / f, base[x], precision * scale) << "component " << x + 1;
          }
        row += static_cast<size_t>(t);
      }
    }
  }
}

// The records of a trait changed in their last digits (times 1 +- 2e-12)
// end the run as the records themselves do at the tight criterion: the same
// exit status and report, the matrix at the edge at rank 3 and the WARNING
// of the search along the edge, log L within 1e-9 of that of the fixture.
// Once, y2 times 1 - 2e-12 left the search at the first lowered floor
// without a better point just short of the criterion, below the precision
// of log L: the floors stayed there, the rank went unsaid ("at their floor
// was not reached") and the run ended 0.0023 lower in log L.
TEST(EdgeOfMatrixDigits, LastDigitsOfATraitKeepTheEndOfTheSearchAlongTheEdge) {
  const edge_case& c = cases[0];
  const std::vector<std::string> args = {"--threads1", "--aireml100,0.000000000001", "tavrin.par"};
  std::unique_ptr<RunDir> base_dir;
  const RunResult base = run_fixture(base_dir, c.fixture, args);
  ASSERT_EQ(base.status, 2) << base.out;
  const std::string base_report = edge_report(base);
  EXPECT_NE(base_report.find("\"animal+dam\": at the edge of its parameter space, rank 3 of 4"), std::string::npos)
      << base_report;
  const struct {
    int trait;
    double factor;
  } rows[] = {{2, 1 - 2e-12}, {2, 1 + 2e-12}, {1, 1 - 1e-12}};
  for (const auto& row : rows) {
    SCOPED_TRACE("y" + std::to_string(row.trait) + " times " + text17(row.factor));
    RunDir d(TVN_FIXTURES, c.fixture);
    trait_times(d, row.trait, row.factor);
    const RunResult r = d.run(TAVRIN_EXE, args);
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_EQ(edge_report(r), base_report);
    EXPECT_NE(r.out.find("WARNING: the maximisation of log L by \"AI-REML along the edge of the matrices of "
                         "\"animal+dam\"\" ended below the maximum along the edge by about"),
              std::string::npos)
        << r.out;
    EXPECT_NEAR(best_logl(r), best_logl(base), 1e-9 * std::fabs(best_logl(base)));
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, EdgeOfMatrix, ::testing::ValuesIn(cases),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tvn::test
