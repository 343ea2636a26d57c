// PX-EM on small animal models with a second random effect (a permanent
// environment of repeated records, a maternal environment of two traits):
// it reaches the optimum that AI-REML, plain EM and the dense REML computed
// here reach, and no PX-EM iterate lowers log L.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/reml_fixture.h"
#include "e2e/reml_support.h"

namespace {

using namespace tvn::test;

// Dense model of the fixture's files: each data line is
// "[trait] y animal second herd" (the trait column when q > 1); herd fixed
// within trait, the animal with the relationship matrix, the second effect
// (levels numbered as the animals) with identity covariance among levels.
dense_model model_with_second(const std::string& ped, const std::string& data, int q, int nherd) {
  dense_model m;
  m.q = q;
  int nanim = 0;
  dense_effect ani, sec;
  ani.a = nrm_of_file(ped, nanim);
  ani.t = sec.t = q;
  sec.a = Dense(nanim, nanim);
  for (int i = 0; i < nanim; ++i) sec.a(i + 1, i + 1) = 1;
  std::istringstream in(data);
  std::vector<int> herd, anim, second;
  for (;;) {
    int t = 1, a = 0, s = 0, h = 0;
    double y = 0;
    if (q > 1 && !(in >> t)) break;
    if (!(in >> y >> a >> s >> h)) break;
    m.y.push_back(y);
    m.trait.push_back(t);
    // the traits of an animal share its residual; repeated records of one trait do not
    m.subject.push_back(q > 1 ? a : static_cast<int>(m.y.size()));
    anim.push_back(a);
    second.push_back(s);
    herd.push_back(h);
  }
  const int n = static_cast<int>(m.y.size());
  m.x = Dense(n, q * nherd);
  ani.z = Dense(n, nanim * q);
  sec.z = Dense(n, nanim * q);
  for (int r = 0; r < n; ++r) {
    const int t = m.trait[r] - 1;
    m.x(r + 1, t * nherd + herd[r]) = 1;
    ani.z(r + 1, (anim[r] - 1) * q + t + 1) = 1;
    sec.z(r + 1, (second[r] - 1) * q + t + 1) = 1;
  }
  drop_empty_columns(m.x);
  m.effects.push_back(ani);
  m.effects.push_back(sec);
  return m;
}

// log L of each (PX-)EM iterate in "Iterates" and its change from the
// iterate before, in order.
struct EmIterate {
  double logl, change;
};
std::vector<EmIterate> em_iterates(const RunResult& r) {
  std::vector<EmIterate> v;
  std::istringstream in(r.file("Iterates"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string kind;
    int it = 0;
    double logl = 0, change = 0;
    if (!(l >> kind) || (kind != "EM" && kind != "PX")) continue;
    if (l >> it >> logl >> change) v.push_back({logl, change});
  }
  return v;
}

// The first (PX-)EM iterate whose -2 log L, as the screen shows it (nine
// significant digits), is within tol of m2; -1 for none.
int first_within(const RunResult& r, double m2, double tol) {
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    const size_t p = line.find(" round "), l = line.find("log L =");
    if (p == std::string::npos || l == std::string::npos) continue;
    std::istringstream it(line.substr(p + 7)), ll(line.substr(l + 7));
    int k = 0;
    double logl = 0;
    if (it >> k && ll >> logl && std::fabs(-2 * logl - m2) <= tol) return k;
  }
  return -1;
}

struct PxemCase {
  const char* fixture;
  int q, nherd;
  double em_rel, em_m2;  // what the stopping rule of (PX-)EM leaves: estimates, -2 log L
};

class PxemRun : public ::testing::TestWithParam<PxemCase> {
 protected:
  RunResult run(const std::vector<std::string>& args) {
    std::vector<std::string> a(args);
    a.push_back("--threads1");
    dirs.emplace_back();
    const RunResult r = run_fixture(dirs.back(), GetParam().fixture, a);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(" \"TAVRIN\" has finished !"), std::string::npos) << r.out;
    return r;
  }
  std::vector<std::unique_ptr<RunDir>> dirs;  // the run directories, kept to the end of the test
};

TEST_P(PxemRun, ReachesTheOptimumOfAiRemlEmAndDenseReml) {
  const PxemCase& c = GetParam();
  const RunResult px = run({"--pxem"});
  const RunResult em = run({"--emalg"});
  const RunResult ai = run({"--aireml30,0.00000001"});
  ASSERT_TRUE(px.has("SumEstimates.out") && em.has("SumEstimates.out") && ai.has("SumEstimates.out"));

  const dense_model m = model_with_second(px.file("ped.dat"), px.file("data.dat"), c.q, c.nherd);
  const int nc = m.ncomp();
  double m2 = 0;
  std::vector<double> start;
  for (double v : best_point(ai)) start.push_back(v);
  ASSERT_EQ(static_cast<int>(start.size()), nc) << ai.file("BestPoint");
  const std::vector<double> opt = dense_optimum(m, full_rank(nc), start, m2);

  {
    SCOPED_TRACE("AI-REML against the dense REML");
    expect_same_estimates(sum_estimates(ai.file("SumEstimates.out")), opt);
    EXPECT_NEAR(-2 * best_logl(ai), m2, 1e-4);
  }
  // (PX-)EM stops once log L changes by less than 1e-6 from one iterate to
  // the next; no run option tightens that
  struct {
    const char* what;
    const RunResult& r;
  } ems[] = {{"PX-EM", px}, {"EM", em}};
  for (const auto& e : ems) {
    SCOPED_TRACE(e.what);
    const std::vector<double> got = best_point(e.r);
    ASSERT_EQ(got.size(), opt.size()) << e.r.file("BestPoint");
    double worst = 0;
    for (size_t k = 0; k < opt.size(); ++k) {
      EXPECT_NEAR(got[k], opt[k], c.em_rel * std::fabs(opt[k])) << "component " << k + 1;
      worst = std::max(worst, std::fabs(got[k] - opt[k]) / std::fabs(opt[k]));
    }
    EXPECT_NEAR(-2 * best_logl(e.r), m2, c.em_m2);
    std::cout << "[ (PX-)EM  ] " << c.fixture << " " << e.what << ": " << em_iterates(e.r).size() - 1
              << " iterates, largest relative error of the estimates " << worst << ", -2 log L off by "
              << -2 * best_logl(e.r) - m2 << "; within 1e-3 of it from iterate " << first_within(e.r, m2, 1e-3)
              << "\n";
  }

  // no PX-EM iterate lowers log L (its change is written with six decimals
  // when negative), and none fell back
  const std::vector<EmIterate> l = em_iterates(px);
  ASSERT_GE(l.size(), 2u) << px.file("Iterates");
  for (size_t k = 1; k < l.size(); ++k) {
    EXPECT_GE(l[k].change, 0.0) << "iterate " << k + 1;
    EXPECT_GE(l[k].logl, l[k - 1].logl) << "iterate " << k + 1;
  }
  EXPECT_EQ(px.out.find("wrong step"), std::string::npos) << px.out;
  EXPECT_EQ(px.file("Iterates").find("wrong step"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(SecondEffect, PxemRun,
                         ::testing::Values(// measured: the estimates within 0.18% (one trait) and 4% (two traits) of
                                           // the optimum, -2 log L within 1.3e-5 and 3.1e-4
                                           PxemCase{"pxem_uni", 1, 3, 3e-3, 1e-4},
                                           PxemCase{"pxem_two", 2, 2, 6e-2, 5e-4}),
                         [](const auto& i) { return std::string(i.param.fixture); });

// A diagonal matrix ("VAR dam 2 DIAG") in a full-rank model: PX-EM, which
// expands a matrix by a full matrix of regressions, refuses it before it
// iterates, naming the matrix and the searches to use; AI-REML, one of them,
// ends at the dense REML optimum of the model with one maternal variance a
// trait.
TEST(PxemDiagonal, RefusedWithTheSearchesToUseOneOfWhichEndsAtTheDenseOptimum) {
  const auto diagonal = [](RunDir& d) {
    std::string par = file_text(d.path() / "tavrin.par");
    const std::string from = "VAR dam 2\n  1.0 0.2\n  1.0";
    ASSERT_NE(par.find(from), std::string::npos);
    par.replace(par.find(from), from.size(), "VAR dam 2 DIAG\n  1.0 1.0");
    d.write("tavrin.par", par);
  };
  for (const char* option : {"--pxem", "--pxai"}) {
    SCOPED_TRACE(option);
    auto d = std::make_unique<RunDir>(TVN_FIXTURES, "pxem_two");
    diagonal(*d);
    const RunResult r = d->run(TAVRIN_EXE, {"--threads1", option, "tavrin.par"});
    EXPECT_EQ(r.status, 1) << r.out;
    expect_in_order(r.out, {"PX-EM (\"--pxem\", \"--pxai\") does not take a diagonal covariance matrix:",
                            "    the matrix of random effect 2 \"dam\" is declared \"DIAG\"",
                            " --> use EM (\"--emalg\", \"--emai\") or AI-REML (\"--aireml\", the default) for this model"});
    EXPECT_EQ(r.out.find("ijndex"), std::string::npos) << r.out;
    EXPECT_FALSE(r.has("BestPoint") || r.has("SumEstimates.out"));
  }
  auto d = std::make_unique<RunDir>(TVN_FIXTURES, "pxem_two");
  diagonal(*d);
  const RunResult r = d->run(TAVRIN_EXE, {"--threads1", "--aireml100,1e-12", "tavrin.par"});
  // the maternal effect of each trait on its own
  dense_model m = model_with_second(r.file("ped.dat"), r.file("data.dat"), 2, 2);
  const dense_effect both = m.effects[1];
  m.effects.pop_back();
  for (int t = 1; t <= 2; ++t) {
    dense_effect e;
    e.a = Dense::of(both.a.rows(), both.a.rows(), [](int i, int j) { return i == j ? 1.0 : 0.0; });
    e.z = Dense::of(both.z.rows(), both.a.rows(), [&](int i, int a) { return both.z(i, 2 * (a - 1) + t); });
    m.effects.push_back(e);
  }
  double m2 = 0;
  const std::vector<double> theta = dense_optimum(m, full_rank(8), {3.0, 0.5, 2.0, 2.0, 0.5, 1.5, 1.0, 1.0}, m2);
  expect_dense_optimum(r, m, theta, m2, {"Z 1 1", "Z 1 2", "Z 2 2", "A 1 1", "A 1 2", "A 2 2", "B 1 1", "B 2 2"});
}

// Two traits with a maternal genetic effect of the dam and a covariance
// between the direct and the maternal effects ("animal+dam", order 4) on
// the principal-component scale at full rank: the full-rank equations of
// the M-step carry both terms of the joint matrix, and PX-EM (past the
// refusal of reduced-rank models with joint matrices that "--dare" lifts)
// reaches the optimum of the ordinary AI-REML analysis without a fall of
// log L.
TEST(PcPxemRun, DirectMaternalCovarianceReachesTheAiRemlOptimum) {
  std::unique_ptr<RunDir> da, dp;
  RunResult ai = run_fixture(da, "pxem_two", {"--setup"});
  std::string par = ai.file("tavrin.par");
  par.replace(par.find("  RAN dam IDE"), 13, "  RAN dam NRM");
  par.erase(par.find("VAR animal 2"));
  par += "VAR animal+dam 4\n  2.0 0.5 0.3 0.1\n  1.5 0.1 0.2\n  1.0 0.2\n  1.0\n";
  da->write("tavrin.par", par);
  ai = da->run(TAVRIN_EXE, {"--aireml30,0.00000001", "--threads1", "tavrin.par"});
  ASSERT_EQ(ai.status, 0) << ai.out << ai.err;
  RunResult px = run_fixture(dp, "pxem_two", {"--setup"});
  par.replace(par.find("ANALYSIS MUV 2"), 14, "ANALYSIS MUV PC 2");
  par.replace(par.find("VAR animal+dam 4"), 16, "VAR animal+dam 4 4");
  dp->write("tavrin.par", par);
  px = dp->run(TAVRIN_EXE, {"--pxem", "--dare", "--threads1"});
  ASSERT_EQ(px.status, 0) << px.out << px.err;
  EXPECT_NE(px.out.find("(PX-) EM has converged"), std::string::npos);
  const std::vector<double> want = best_point(ai), got = best_point(px);
  ASSERT_EQ(want.size(), 13u) << ai.file("BestPoint");
  ASSERT_EQ(got.size(), want.size()) << px.file("BestPoint");
  // PX-EM stops on a change in log L below 1e-6: -2 log L within 3e-4 of
  // the optimum there. The likelihood of these few dams is flat along the
  // maternal terms (plain PX-EM of the full-rank model ends as far from
  // AI-REML there); the residual and direct components are within 3%.
  EXPECT_NEAR(-2 * best_logl(px), -2 * best_logl(ai), 5e-4);
  for (size_t k : {0, 1, 2, 3, 4, 7})
    EXPECT_NEAR(got[k], want[k], 3e-2 * std::fabs(want[k])) << "component " << k + 1;
  const std::vector<EmIterate> l = em_iterates(px);
  ASSERT_GE(l.size(), 10u) << px.file("Iterates");
  for (size_t k = 1; k < l.size(); ++k) EXPECT_GE(l[k].logl, l[k - 1].logl) << "iterate " << k + 1;
}

}  // namespace

namespace {

// Two traits on the animals 13..150 of a generated pedigree, herds within
// traits fixed, the animal effect with the relationship matrix and six
// explicit genetic groups (an "IDE" effect whose records carry the group
// proportions of their animal, read with the pedigree: founder a belongs to
// group a % 6 + 1, an offspring takes the mean of its parents'; the
// proportions sum to 1, so the fixed effects take the groups' mean).
struct GroupedAnimals {
  static constexpr int na = 150, ng = 6;
  GenPedigree ped{na};
  std::vector<std::array<double, ng>> props;
  std::vector<GenRecord> recs;
  GroupedAnimals() {
    props.resize(na + 1);
    for (int a = 1; a <= na; ++a) {
      const int s = ped.sire[a - 1], d = ped.dam[a - 1];
      for (int g = 0; g < ng; ++g)
        props[a][g] = s ? 0.5 * (props[s][g] + props[d][g]) : (a % ng == g ? 1.0 : 0.0);
    }
    const auto u = ped.values(cholesky(Dense::from_upper(2, {3.0, 1.5, 2.0})));
    const double group[ng][2] = {{3.0, -1.0}, {-2.0, 1.5}, {0.5, 2.5}, {-3.0, -2.0}, {1.0, 0.0}, {2.0, 3.0}};
    for (int a = 13; a <= na; ++a) {
      const int h = 1 + a % 2;
      for (int t = 1; t <= 2; ++t) {
        if (a % (t + 5) == 0) continue;
        double y = 10.0 * t + h + u[a - 1][t - 1] + 2.0 * ped.gauss();
        for (int g = 0; g < ng; ++g) y += props[a][g] * group[g][t - 1];
        recs.push_back({a, t, h, y});
      }
    }
  }
  void write(const RunDir& d, const std::vector<std::vector<double>>& covs, int rank, bool incore) const {
    std::ostringstream ped_file, data, par;
    ped_file.precision(17);
    for (int a = 1; a <= na; ++a)
    {
      ped_file << a << ' ' << ped.sire[a - 1] << ' ' << ped.dam[a - 1] << " 1";
      for (double p : props[a]) ped_file << ' ' << p;
      ped_file << '\n';
    }
    data.precision(12);
    for (const auto& r : recs) data << r.trait << ' ' << r.y << ' ' << r.animal << ' ' << r.herd << '\n';
    par.precision(17);
    par << "ANALYSIS MUV PC 2\nPEDS ped.dat\nDATA data.dat\n";
    for (int t = 1; t <= 2; ++t)
      par << "  TR" << t << " trait\n  TR" << t << " y" << t << "\n  TR" << t << " animal\n  TR" << t << " herd 2\n";
    par << "END\nMODEL\n  FIX herd\n  RAN animal NRM\n  RAN ggroup IDE\n  SUBJ animal\n  TR y1 1 -9\n  TR y2 2 -9\n"
        << "END\n";
    const char* names[] = {"residual 2", "animal 2 ", "ggroup 2 2"};
    for (int k = 0; k < 3; ++k) {
      par << "VAR " << names[k] << (k == 1 ? std::to_string(rank) : "") << '\n';
      par << "  " << covs[k][0] << ' ' << covs[k][1] << "\n  " << covs[k][2] << '\n';
    }
    par << "SPECIAL\n  GENGROUPS ggroup " << ng << " 1.0 animal\n" << (incore ? "  INCORE DAT\n" : "") << "END\n";
    d.write("ped.dat", ped_file.str());
    d.write("data.dat", data.str());
    d.write("tavrin.par", par.str());
  }
  dense_model dense() const {
    dense_model m = dense_of(ped, recs, 2, 2);
    dense_effect grp;
    grp.t = 2;
    grp.a = Dense::of(ng, ng, [](int i, int j) { return i == j ? 1.0 : 0.0; });
    grp.z = Dense(static_cast<int>(recs.size()), 2 * ng);
    for (size_t r = 0; r < recs.size(); ++r)
      for (int g = 0; g < ng; ++g) grp.z(static_cast<int>(r) + 1, 2 * g + recs[r].trait) = props[recs[r].animal][g];
    m.effects.push_back(grp);
    return m;
  }
};

// Components R0, G (lambda lambda' of rank one), the group matrix:
// phi = (r11, r12, r22, l1, l2, g11, g12, g22).
Param rank_one_animal() {
  const Param r1 = rank_one();
  Param p;
  p.theta = [r1](const std::vector<double>& x) {
    std::vector<double> th = r1.theta(std::vector<double>(x.begin(), x.begin() + 5));
    th.insert(th.end(), x.begin() + 5, x.end());
    return th;
  };
  p.jacobian = [r1](const std::vector<double>& x) {
    const Dense a = r1.jacobian(std::vector<double>(x.begin(), x.begin() + 5));
    Dense j(9, 8);
    for (int c = 1; c <= 6; ++c)
      for (int b = 1; b <= 5; ++b) j(c, b) = a(c, b);
    for (int c = 7; c <= 9; ++c) j(c, c - 1) = 1;
    return j;
  };
  p.hessian = [r1](const std::vector<double>& x, int c) {
    Dense h(8, 8);
    if (c >= 6) return h;
    const Dense a = r1.hessian(std::vector<double>(x.begin(), x.begin() + 5), c);
    for (int i = 1; i <= 5; ++i)
      for (int k = 1; k <= 5; ++k) h(i, k) = a(i, k);
    return h;
  };
  return p;
}

// Principal-component PX-EM with explicit genetic groups (their run needs
// "--dare": explicit groups ask for AI-REML), at full rank and with the
// animal matrix of rank one, started at the dense REML optimum (a
// fixed point of the EM map of the right likelihood and the right
// full-rank equations, which wrong ones leave): -2 log L and the estimates
// stay those of the dense optimum.
TEST(PcPxemRun, ExplicitGroupsStayAtTheDenseOptimum) {
  const GroupedAnimals g;
  const dense_model m = g.dense();
  std::vector<double> full = {6.0, 1.0, 5.0, 3.0, 1.5, 2.0, 4.0, 0.0, 2.0};
  const double m2full =
      dense_newton([&](const std::vector<double>& t) { return dense_reml(m, unflat(m, t)); }, full);
  for (const int rank : {2, 1}) {
    SCOPED_TRACE(rank == 2 ? "full rank" : "the animal matrix of rank one");
    std::vector<double> opt = full;
    double m2 = m2full;
    if (rank == 1) {
      // from the leading principal component of the full-rank optimum
      const double a = full[3], b = full[4], c = full[5];
      const double ev = 0.5 * (a + c) + std::sqrt(0.25 * (a - c) * (a - c) + b * b);
      const double n = std::hypot(b, ev - a);
      const Param p = rank_one_animal();
      const std::vector<double> phi = dense_optimum(
          m, p, {full[0], full[1], full[2], std::sqrt(ev) * b / n, std::sqrt(ev) * (ev - a) / n, full[6], full[7], full[8]},
          m2);
      opt = p.theta(phi);
    }
    ASSERT_GT(std::fabs(opt[6] - opt[8]) + std::fabs(opt[7]), 0.1);
    // the recoded data in files, and (rank one) in memory
    for (const bool incore : {false, true}) {
      if (incore && rank != 1) break;
      SCOPED_TRACE(incore ? "recoded data in memory" : "recoded data in files");
      RunDir d;
      g.write(d, unflat(m, opt), rank, incore);
      const RunResult r = d.run(TAVRIN_EXE, {"--threads1", "--pxem", "--dare", "tavrin.par"});
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(std::filesystem::exists(d.path() / "recoded4.bin"), !incore);
      EXPECT_NEAR(-2 * best_logl(r), m2, 1e-9 * std::fabs(m2));
      // the matrices of "BestPoint" (all their elements, whatever the rank)
      std::vector<double> got;
      std::istringstream in(r.file("BestPoint"));
      std::string head;
      std::getline(in, head);
      for (double v; in >> v;) got.push_back(v);
      ASSERT_EQ(got.size(), opt.size()) << r.file("BestPoint");
      for (size_t k = 0; k < opt.size(); ++k)
        EXPECT_NEAR(got[k], opt[k], 1e-6 * std::fabs(opt[0])) << "component " << k + 1;
    }
  }
}

}  // namespace
