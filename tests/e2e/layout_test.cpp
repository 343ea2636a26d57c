// Several traits of a subject on one data line ("MODEL EQ") and the same
// records written one line per trait observation are one analysis: the same
// -2 log L, estimates, solutions, residuals and average-information matrix,
// equal to the dense REML of the records, for two and three traits with
// traits missing, with repeated records, in random regression and with the
// means of the traits as their only fixed effects.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/reml_support.h"
#include "reml_fixture.h"

namespace tvn::test {
namespace {

constexpr int first_recorded = 13, nherd = 3;
constexpr double missing = -9;

// Lower Cholesky factor of a matrix given as its upper triangle by rows.
Dense factor_rows(const std::vector<double>& upper, int n) { return cholesky(Dense::from_upper(n, upper)); }

std::string upper_lines(const std::vector<double>& upper, int n) {
  std::ostringstream s;
  size_t p = 0;
  for (int i = 0; i < n; ++i) {
    s << ' ';
    for (int j = i; j < n; ++j) s << ' ' << upper[p++];
    s << '\n';
  }
  return s.str();
}

struct LayoutCase {
  const char* name;
  int q;          // traits
  bool repeated;  // two lines on most animals, a permanent environmental effect
  bool rr;        // random regression on age (three ages an animal)
  bool nofix = false;  // no fixed effects: the mean of each trait fitted
};

// Records simulated from a pedigree: per data line an animal, its herd, its
// age and one value per trait (`missing` where the trait is not recorded).
struct Simulated {
  LayoutCase c;
  int nanimals;  // in the pedigree: fewer with three ages an animal
  GenPedigree ped;
  struct Line {
    int animal, herd, age;
    std::vector<double> y;
  };
  std::vector<Line> lines;
  std::vector<double> r0, g0, p0;  // starting matrices (upper triangles)

  int q() const { return c.q; }
  bool has_pe() const { return c.repeated || c.rr; }
  int ng() const { return c.rr ? 2 * c.q : c.q; }  // order of the genetic matrix
  static double phi(int c, double x) { return c == 0 ? std::sqrt(0.5) : std::sqrt(1.5) * x; }
  static double scaled_age(int age) { return -1 + 2 * (age - 10) / 20.0; }

  explicit Simulated(const LayoutCase& lc) : c(lc), nanimals(lc.rr ? 80 : 150), ped(nanimals) {
    const int nq = c.q;
    const std::vector<double> g = c.rr ? std::vector<double>{4, 0.5, 1.5, 0.2, 1, 0.2, 0.4, 3, 0.3, 0.8}
                                  : nq == 2 ? std::vector<double>{4, 1.5, 3}
                                            : std::vector<double>{4, 1.5, 1, 3, 0.5, 2};
    const std::vector<double> r = nq == 2 ? std::vector<double>{6, 2, 5} : std::vector<double>{6, 2, 1, 5, 1, 4};
    const auto lr = factor_rows(r, nq), lp = factor_rows({3.0, 1.0, 2.0}, 2);
    const auto u = ped.values(factor_rows(g, ng()));
    g0 = c.rr ? std::vector<double>{3, 0.3, 1, 0.1, 1.5, 0.1, 0.2, 2, 0.2, 1}
        : nq == 2 ? std::vector<double>{3, 1, 2}
                  : std::vector<double>{3, 1, 0.5, 2, 0.3, 1.5};
    r0 = nq == 2 ? std::vector<double>{5, 1, 4} : std::vector<double>{5, 1, 0.5, 4, 0.5, 3};
    p0 = {1.0, 0.2, 0.8};
    for (int a = first_recorded; a <= nanimals; ++a) {
      const int herd = 1 + a % nherd;
      std::vector<double> pe(2, 0.0);
      if (has_pe()) {
        const double z1 = ped.gauss(), z2 = ped.gauss();
        pe = {lp(1, 1) * z1, lp(2, 1) * z1 + lp(2, 2) * z2};
      }
      const int nline = c.rr ? 3 : c.repeated && a % 4 != 0 ? 3 : 1;
      for (int l = 0; l < nline; ++l) {
        Line line{a, herd, c.rr ? 10 * (l + 1) : 10, std::vector<double>(nq, missing)};
        std::vector<double> z(nq);
        for (auto& v : z) v = ped.gauss();
        for (int t = 0; t < nq; ++t) {
          double e = 0;
          for (int k = 0; k <= t; ++k) e += lr(t + 1, k + 1) * z[k];
          double gv = u[a - 1][t];
          if (c.rr) {
            const double x = scaled_age(line.age);
            gv = phi(0, x) * u[a - 1][2 * t] + phi(1, x) * u[a - 1][2 * t + 1];
          }
          line.y[t] = 10.0 * (t + 1) + 2.0 * herd + gv + e + (has_pe() ? pe[t] : 0.0);
        }
        // traits missing: trait 1 on every 7th line, trait t > 1 on others
        const int key = a + 5 * l;
        if (nq > 1 && key % 7 == 0) line.y[0] = missing;
        for (int t = 1; t < nq; ++t)
          if (key % (3 + t) == 0 && line.y[0] != missing) line.y[t] = missing;
        lines.push_back(line);
      }
    }
  }

  // Every trait of a line on one line: "y1 .. yq animal [pe] [age] herd".
  std::string one_line() const {
    std::ostringstream s;
    s.precision(12);
    for (const Line& l : lines) {
      for (double y : l.y) s << y << ' ';
      s << l.animal << ' ' << (has_pe() ? std::to_string(l.animal) + " " : "")
        << (c.rr ? std::to_string(l.age) + " " : "") << l.herd << '\n';
    }
    return s.str();
  }
  // One line per trait observation, by animal, then trait, then line:
  // "t y animal [pe] [age] herd".
  std::string per_trait() const {
    std::ostringstream s;
    s.precision(12);
    for (size_t i = 0; i < lines.size();) {
      size_t j = i;
      while (j < lines.size() && lines[j].animal == lines[i].animal) ++j;
      for (int t = 0; t < q(); ++t)
        for (size_t k = i; k < j; ++k) {
          const Line& l = lines[k];
          if (l.y[t] == missing) continue;
          s << t + 1 << ' ' << l.y[t] << ' ' << l.animal << ' '
            << (has_pe() ? std::to_string(l.animal) + " " : "") << (c.rr ? std::to_string(l.age) + " " : "")
            << l.herd << '\n';
        }
      i = j;
    }
    return s.str();
  }

  std::string par(bool one) const {
    const int nq = q();
    std::ostringstream s;
    s << "# " << c.name << (one ? ": all traits on one line\n" : ": one line per trait\n");
    s << "ANALYSIS " << (c.rr ? "MRR " : "MUV ") << nq << "\nPEDS ped.dat\nDATA data.dat\n";
    const auto columns = [&](const std::string& pre) {
      s << pre << "animal\n";
      if (has_pe()) s << pre << "pe " << nanimals << '\n';
      if (c.rr) s << pre << "age 10\n";
      s << pre << "herd " << nherd << '\n';
    };
    if (one) {
      for (int t = 1; t <= nq; ++t) s << "  y" << t << '\n';
      columns("  ");
    } else {
      for (int t = 1; t <= nq; ++t) {
        const std::string pre = "  TR" + std::to_string(t) + " ";
        s << pre << "trait\n" << pre << 'y' << t << '\n';
        columns(pre);
      }
    }
    s << "END\nMODEL" << (one ? " EQ" : "") << '\n' << (c.nofix ? "" : "  FIX herd\n");
    if (c.rr) s << "  RAN animal(2,LEG,age) NRM\n  RAN pe(1,LEG,age) IDE\n  RRC age\n";
    else s << "  RAN animal NRM\n" << (c.repeated ? "  RAN pe IDE\n" : "");
    for (int t = 1; t <= nq; ++t) s << "  TR y" << t << ' ' << t << ' ' << missing << '\n';
    s << "END\nVAR residual " << nq << (c.rr ? " HOM age" : "") << '\n' << upper_lines(r0, nq);
    s << "VAR animal " << ng() << '\n' << upper_lines(g0, ng());
    if (has_pe()) s << "VAR pe 2\n" << upper_lines(p0, 2);
    if (c.repeated && !c.rr) s << "SPECIAL\n  RPTCOV ALIGNED\nEND\n";
    return s.str();
  }

  void write(const RunDir& d, bool one) const {
    d.write("ped.dat", ped.file());
    d.write("data.dat", one ? one_line() : per_trait());
    d.write("tavrin.par", par(one));
  }

  // The dense model: herds within traits fixed, the animal with the
  // relationship matrix (values per trait, or Legendre coefficients of age
  // per trait), the permanent environment without relationships. Residuals
  // covary between the traits of one line: of its age in random regression,
  // of the same rank among the animal's records of each trait with repeated
  // records (they are aligned by occasion).
  dense_model dense() const {
    const int nq = q(), na = nanimals;
    dense_model m;
    m.q = nq;
    dense_effect ani, pe;
    ani.a = dense_nrm(ped.sire, ped.dam);
    ani.t = ng();
    pe.a = Dense(na, na);
    for (int i = 0; i < na; ++i) pe.a(i + 1, i + 1) = 1;
    pe.t = 2;
    struct rec {
      int line, trait;
    };
    std::vector<rec> recs;
    for (size_t l = 0; l < lines.size(); ++l)
      for (int t = 0; t < nq; ++t)
        if (lines[l].y[t] != missing) recs.push_back({static_cast<int>(l), t});
    const int n = static_cast<int>(recs.size());
    const int nx = c.nofix ? 1 : nherd;
    m.x = Dense(n, nq * nx);
    ani.z = Dense(n, na * ani.t);
    pe.z = Dense(n, na * 2);
    std::map<std::pair<int, int>, int> rank;  // records so far of (animal, trait)
    for (int i = 0; i < n; ++i) {
      const Line& l = lines[static_cast<size_t>(recs[i].line)];
      const int t = recs[i].trait, a = l.animal;
      m.y.push_back(l.y[t]);
      m.trait.push_back(t + 1);
      const int occasion = c.rr ? l.age : ++rank[{a, t}];
      m.subject.push_back(a * 100 + occasion);
      m.x(i + 1, t * nx + (c.nofix ? 1 : l.herd)) = 1;
      if (c.rr) {
        const double x = scaled_age(l.age);
        for (int k = 0; k < 2; ++k) ani.z(i + 1, (a - 1) * ani.t + 2 * t + k + 1) = phi(k, x);
        pe.z(i + 1, (a - 1) * 2 + t + 1) = phi(0, x);
      } else {
        ani.z(i + 1, (a - 1) * nq + t + 1) = 1;
        if (c.repeated) pe.z(i + 1, (a - 1) * 2 + t + 1) = 1;
      }
    }
    drop_empty_columns(m.x);
    m.effects.push_back(ani);
    if (has_pe()) m.effects.push_back(pe);
    return m;
  }
  std::vector<double> start() const {
    std::vector<double> v = r0;
    v.insert(v.end(), g0.begin(), g0.end());
    if (has_pe()) v.insert(v.end(), p0.begin(), p0.end());
    return v;
  }
};

// The texts a and b are the same words, their numbers equal to rel
// (relative to the larger, or absolutely below 1e-12).
void expect_same_numbers(const std::string& what, const std::string& a, const std::string& b, double rel) {
  // the dated trailer and timing lines left out
  const auto dateless = [](const std::string& t) {
    std::istringstream in(t);
    std::string out, line;
    while (std::getline(in, line))
      if (line.find("end of file") == std::string::npos && line.find("time used") == std::string::npos)
        out += line + '\n';
    return out;
  };
  std::istringstream ia(dateless(a)), ib(dateless(b));
  std::string x, y;
  int word = 0;
  while (true) {
    const bool ha = static_cast<bool>(ia >> x), hb = static_cast<bool>(ib >> y);
    if (!ha || !hb) {
      EXPECT_EQ(ha, hb) << what << ": one file ends first at word " << word;
      return;
    }
    ++word;
    char* ea = nullptr;
    char* eb = nullptr;
    const double u = std::strtod(x.c_str(), &ea), v = std::strtod(y.c_str(), &eb);
    if (*ea != '\0' || *eb != '\0' || x.empty()) {
      ASSERT_EQ(x, y) << what << ", word " << word;
      continue;
    }
    const double tol = std::max(rel * std::max(std::fabs(u), std::fabs(v)), 1e-12);
    EXPECT_NEAR(u, v, tol) << what << ", word " << word;
  }
}

class LayoutRun : public ::testing::TestWithParam<LayoutCase> {
 protected:
  // The run of args in fresh directories of both layouts.
  // status: 0, or 2 for a search held to fewer iterates than it needs
  void run_both(const std::vector<std::string>& args, int status = 0) {
    for (int k = 0; k < 2; ++k) {
      dirs[k] = std::make_unique<RunDir>();
      sim.write(*dirs[k], k == 0);
      std::vector<std::string> a = {"--threads1"};
      a.insert(a.end(), args.begin(), args.end());
      runs[k] = dirs[k]->run(TAVRIN_EXE, a);
      ASSERT_EQ(runs[k].status, status) << (k == 0 ? "one line: " : "per trait: ") << runs[k].out << runs[k].err;
    }
  }
  void expect_same_files(const std::vector<std::string>& files) {
    for (const auto& f : files) {
      ASSERT_TRUE(runs[0].has(f) && runs[1].has(f)) << f;
      expect_same_numbers(f, runs[0].file(f), runs[1].file(f), 1e-10);
    }
  }
  Simulated sim{GetParam()};
  std::unique_ptr<RunDir> dirs[2];
  RunResult runs[2];
};

// -2 log L at the starting values: the dense REML in either layout.
TEST_P(LayoutRun, StartingLogLIsTheDenseOne) {
  run_both({"--like1", "tavrin.par"});
  const dense_model m = sim.dense();
  const dense_reml_t d = dense_reml(m, unflat(m, sim.start()));
  ASSERT_TRUE(d.valid);
  double logl[2];
  for (int k = 0; k < 2; ++k) {
    std::istringstream in(runs[k].file("LogLikeOnly"));
    ASSERT_TRUE(in >> logl[k]) << runs[k].out;
    EXPECT_NEAR(-2 * logl[k], d.m2logl, 1e-9 * std::fabs(d.m2logl)) << (k == 0 ? "one line" : "per trait");
  }
  EXPECT_NEAR(logl[0], logl[1], 1e-10 * std::fabs(logl[1]));
  if (sim.has_pe()) expect_same_files({"RepeatedRecordCounts"});
}

// The average-information matrix of "AvInfoCovs" (upper triangle by rows).
std::vector<double> ai_matrix(const RunResult& r, int nc) {
  std::istringstream in(r.file("AvInfoCovs"));
  double logl = 0, v = 0;
  int i = 0, j = 0;
  std::vector<double> ai(static_cast<size_t>(nc) * (nc + 1) / 2, 0.0);
  in >> logl;
  while (in >> i >> j >> v)
    if (i >= 1 && j >= i && j <= nc) ai[static_cast<size_t>(dense_detail::hpos(i - 1, j - 1, nc))] = v;
  return ai;
}

// AI-REML to convergence: the same estimates, AI matrix, solutions and
// residuals in both layouts. At the best point -2 log L and the AI matrix
// are those of the dense REML, and the dense Newton step vanishes: the
// point is the dense REML maximum.
TEST_P(LayoutRun, AiRemlRunsAreOneAndTheDenseMaximum) {
  // the genetic matrix of the small random regression ends on the edge of
  // its parameter space, whose maximum no floor reaches within 1e-10:
  // status 2, the WARNING naming the search along the edge
  run_both({"--aireml30,0.0000000001", "tavrin.par"}, sim.c.rr ? 2 : 0);
  if (sim.c.rr) {
    for (const RunResult& r : runs) {
      EXPECT_NE(r.out.find("WARNING: the maximisation of log L by \"AI-REML along the edge of the matrices of \"animal\"\""),
                std::string::npos)
          << r.out;
    }
  }
  std::vector<std::string> files = {"BestPoint",        "SumEstimates.out", "AvInfoCovs",  "AvInfoParms",
                                    "FixSolutions.out", "RnSoln_animal.dat", "Residuals.dat"};
  if (sim.has_pe()) files.push_back("RnSoln_pe.dat");
  expect_same_files(files);
  const dense_model m = sim.dense();
  const int nc = m.ncomp();
  const std::vector<double> best = best_point(runs[0]);
  ASSERT_EQ(static_cast<int>(best.size()), nc);
  const dense_reml_t d = dense_reml(m, unflat(m, best));
  ASSERT_TRUE(d.valid);
  EXPECT_NEAR(-2 * best_logl(runs[0]), d.m2logl, 1e-9 * d.m2logl);
  const std::vector<double> ai = ai_matrix(runs[0], nc);
  double top = 0;
  for (double v : d.devl2) top = std::max(top, std::fabs(v));
  for (size_t k = 0; k < ai.size(); ++k) EXPECT_NEAR(ai[k], -d.devl2[k], 1e-6 * top) << "AI element " << k + 1;
  const Dense h = Dense::of(nc, nc, [&](int a, int b) {
    return -d.devl2[dense_detail::hpos(std::min(a, b) - 1, std::max(a, b) - 1, nc)];
  });
  // (the genetic matrix of the small random regression ends on the boundary
  // of the parameter space, where the gradient does not vanish)
  if (sim.c.rr) return;
  const std::vector<double> step = dense_solve(h, d.devl1);
  for (int a = 0; a < nc; ++a) EXPECT_LT(std::fabs(step[a]), 1e-4 * (1 + std::fabs(best[a]))) << "component " << a + 1;
}

// A few EM rounds: the same point, solutions and residuals in both layouts,
// and log L of the point the dense one; held to 4 rounds, status 2.
TEST_P(LayoutRun, EmRoundsAreOne) {
  run_both({"--emalg4", "tavrin.par"}, 2);
  for (const RunResult& r : runs) EXPECT_NE(r.out.find(" *** EM round       4"), std::string::npos) << r.out;
  expect_same_files({"BestPoint", "SumEstimates.out", "FixSolutions.out", "RnSoln_animal.dat", "Residuals.dat"});
  // log L of the point reached is the dense one
  const dense_model m = sim.dense();
  const dense_reml_t d = dense_reml(m, unflat(m, best_point(runs[0])));
  ASSERT_TRUE(d.valid);
  EXPECT_NEAR(-2 * best_logl(runs[0]), d.m2logl, 1e-9 * d.m2logl);
}

INSTANTIATE_TEST_SUITE_P(Models, LayoutRun,
                         ::testing::Values(LayoutCase{"TwoTraits", 2, false, false},
                                           LayoutCase{"ThreeTraits", 3, false, false},
                                           LayoutCase{"TwoTraitsRepeated", 2, true, false},
                                           LayoutCase{"TwoTraitsRandomRegression", 2, false, true},
                                           LayoutCase{"TwoTraitsWithoutFixedEffects", 2, false, false, true}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tvn::test
