// Whole analyses through the executable, checked against the dense REML of
// the same records computed here: an EM analysis, a single evaluation of
// log L, and principal-component models under EM and PX-EM.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "reml_fixture.h"
#include "support/textnums.h"

namespace tvn::test {
namespace {

using tvn::test::RunDir;
using tvn::test::RunResult;

constexpr int nanimals = 120;

std::string join(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// A univariate animal model: animals from 5 on with `reps` records each,
// two herds; with repeated records a permanent environmental effect of the
// animal as well. Repeated records make the animal effects well determined,
// so that EM, whose stopping rule is on the change in log L, ends within a
// few units of the sixth digit of the optimum.
struct UniModel {
  GenPedigree ped{nanimals};
  std::vector<GenRecord> recs;
  int reps;
  explicit UniModel(int n = 1) : reps(n) {
    const auto u = ped.values({{2.4}});  // sigma2_a = 5.76
    for (int an = 5; an <= nanimals; ++an)
      for (int k = 0; k < reps; ++k) {
        const int h = 1 + (an + k) % 2;
        recs.push_back({an, 1, h, (h == 1 ? 10.0 : 14.0) + u[static_cast<size_t>(an - 1)][0] + 2.0 * ped.gauss()});
      }
    if (reps > 1)  // permanent environment, variance 1
      for (auto& r : recs) r.y += std::sin(13.0 * r.animal);
  }
  // starting values: residual, animal, permanent environment
  std::vector<double> start() const { return reps > 1 ? std::vector<double>{5.0, 3.0, 1.5} : std::vector<double>{5.0, 3.0}; }
  void write(const RunDir& d) const {
    std::ostringstream data;
    data.precision(10);
    for (const auto& r : recs) data << r.y << ' ' << r.animal << ' ' << r.animal << ' ' << r.herd << '\n';
    d.write("ped.dat", ped.file());
    d.write("data.dat", data.str());
    const auto s = start();
    std::ostringstream par;
    par << "# one trait, an animal model\nANALYSIS UNI\nPEDS ped.dat\nDATA data.dat\n  y\n  animal\n  pe "
        << nanimals << "\n  herd 2\nEND\n"
        << "MODEL\n  FIX herd\n  RAN animal NRM\n" << (reps > 1 ? "  RAN pe IDE\n" : "") << "  TR y\nEND\n"
        << "VAR residual 1\n  " << s[0] << "\nVAR animal 1\n  " << s[1] << "\n";
    if (reps > 1) par << "VAR pe 1\n  " << s[2] << "\n";
    d.write("tavrin.par", par.str());
  }
  dense_model dense() const {
    dense_model d = dense_of(ped, recs, 1, 2);
    for (size_t r = 0; r < d.subject.size(); ++r) d.subject[r] = static_cast<int>(r) + 1;  // one record a subject
    if (reps > 1) {
      dense_effect pe = d.effects[0];
      pe.a = Dense(nanimals, nanimals);
      for (int i = 0; i < nanimals; ++i) pe.a(i + 1, i + 1) = 1;
      d.effects.push_back(pe);
    }
    return d;
  }
};

// Two traits on every animal from 5 on: trait 1 missing on every 7th, trait 2
// on every 4th animal.
struct TwoTraitModel {
  GenPedigree ped{nanimals};
  std::vector<GenRecord> recs;
  explicit TwoTraitModel(const std::vector<std::vector<double>>& lg) {
    const auto u = ped.values(lg);
    for (int an = 5; an <= nanimals; ++an) {
      const int h = 1 + an % 2;
      const double z1 = ped.gauss(), z2 = ped.gauss();
      const double e1 = std::sqrt(6.0) * z1, e2 = 0.8 * z1 + 2.0 * z2;
      const auto& ua = u[static_cast<size_t>(an - 1)];
      if (an % 7 != 0) recs.push_back({an, 1, h, (h == 1 ? 10.0 : 14.0) + ua[0] + e1});
      if (an % 4 != 0) recs.push_back({an, 2, h, (h == 1 ? 20.0 : 17.0) + ua[1] + e2});
    }
  }
  // analysis: "MUV 2" or "MUV PC 2"; the animal's VAR line ("2" or "2 1").
  void write(const RunDir& d, const std::string& analysis, const std::string& order,
             const std::vector<std::string>& gstart) const {
    std::ostringstream data;
    data.precision(10);
    for (const auto& r : recs) data << r.trait << ' ' << r.y << ' ' << r.animal << ' ' << r.herd << '\n';
    d.write("ped.dat", ped.file());
    d.write("data.dat", data.str());
    d.write("tavrin.par",
            join({"# two traits, an animal model", "ANALYSIS " + analysis, "PEDS ped.dat", "DATA data.dat",
                  "  TR1 trait", "  TR1 a", "  TR1 animal", "  TR1 herd 2", "  TR2 trait", "  TR2 b",
                  "  TR2 animal", "  TR2 herd 2", "END", "MODEL", "  FIX herd", "  RAN animal NRM",
                  "  TR a 1 -9", "  TR b 2 -9", "END", "VAR residual 2", "  5.0 1.0", "  5.0",
                  "VAR animal " + order}) +
                join(gstart));
  }
  dense_model dense() const { return dense_of(ped, recs, 2, 2); }
};

// The numbers after `label` on its line in text s.
std::vector<double> numbers_after(const std::string& s, const std::string& label, size_t from = 0) {
  const size_t p = s.find(label, from);
  if (p == std::string::npos) return {};
  const size_t e = s.find('\n', p);
  return numbers_of_text(s.substr(p + label.size(), e - p - label.size()));
}

// got, printed to six significant digits, equals want.
::testing::AssertionResult digits6(double got, double want) {
  if (std::fabs(got - want) <= 6e-6 * std::fabs(want)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << got << " vs " << want;
}

// The numbers of a file of numbers (BestPoint, LogLikeOnly).
std::vector<double> all_numbers(const std::string& s) {
  std::vector<double> v;
  std::istringstream in(s);
  double x = 0;
  while (in >> x) v.push_back(x);
  return v;
}

// log L of every EM round shown on the screen, in order.
std::vector<double> em_rounds(const std::string& out) {
  std::vector<double> v;
  for (size_t p = out.find(" round "); p != std::string::npos; p = out.find(" round ", p + 1)) {
    const size_t e = out.find('\n', p);
    if (out.compare(p - 2, 2, "EM") != 0 && out.compare(p - 2, 2, "PX") != 0) continue;
    if (out.substr(p, e - p).find("log L =") == std::string::npos) continue;
    const auto l = numbers_after(out, "log L =", p);
    if (!l.empty()) v.push_back(l[0]);
  }
  return v;
}

class RemlRun : public ::testing::Test {
 protected:
  // status: 0, or 2 for a search held to fewer iterates than it needs
  RunResult run(const std::vector<std::string>& args, int status = 0) {
    RunResult r = dir.run(TAVRIN_EXE, args);
    EXPECT_EQ(r.status, status) << r.out << r.err;
    EXPECT_NE(r.out.find(" \"TAVRIN\" has finished !"), std::string::npos) << r.out;
    return r;
  }
  RunDir dir;
};

// An EM analysis ends normally. Its iterates are those of the dense EM
// (sigma2 += 2 sigma4 / m dlogL/dsigma2, m the records or the animals) from
// the same start, round by round, and the estimates in the summary those of
// the dense EM after as many rounds, to six digits. EM stops on a change in
// log L below 1e-6, which leaves the estimates of this model within a few
// tenths of a percent of the dense optimum and log L within 1e-4 of it.
TEST_F(RemlRun, EmAnalysisTakesTheDenseEmStepsToTheOptimum) {
  const UniModel m;
  m.write(dir);
  const RunResult r = run({"--emalg", "--threads1"});
  const dense_model dm = m.dense();
  const auto rounds = em_rounds(r.out);
  ASSERT_GT(rounds.size(), 10u) << r.out;
  std::vector<double> th = m.start();
  const double count[2] = {static_cast<double>(dm.y.size()), static_cast<double>(nanimals)};
  for (size_t k = 0; k < rounds.size(); ++k) {
    const dense_reml_t d = dense_reml(dm, {{th[0]}, {th[1]}});
    ASSERT_TRUE(d.valid);
    EXPECT_NEAR(rounds[k], -0.5 * d.m2logl, 2e-6) << "round " << k;
    if (k > 0) { EXPECT_GE(rounds[k], rounds[k - 1]) << "round " << k; }
    if (k + 1 == rounds.size()) break;
    for (size_t c = 0; c < 2; ++c) th[c] += 2 * th[c] * th[c] / count[c] * d.devl1[c];
  }
  const std::string sum = r.file("SumEstimates.out");
  const char* names[] = {"COVS Z 1 1", "COVS A 1 1"};
  double m2 = 0;
  const std::vector<double> opt = dense_optimum(dm, full_rank(2), m.start(), m2);
  for (size_t i = 0; i < 2; ++i) {
    const auto e = numbers_after(sum, names[i]);
    ASSERT_EQ(e.size(), 1u) << sum;
    EXPECT_TRUE(digits6(e[0], th[i])) << names[i];
    EXPECT_NEAR(e[0], opt[i], 5e-3 * opt[i]) << names[i];
  }
  const auto best = all_numbers(r.file("BestPoint"));
  ASSERT_GE(best.size(), 5u);
  EXPECT_NEAR(best[0], -0.5 * m2, 1e-4);
  const auto ml = numbers_after(sum, "Maximum log L          =");
  ASSERT_EQ(ml.size(), 1u) << sum;
  EXPECT_NEAR(ml[0], -0.5 * m2, 1e-3);
}

// Repeated records with a permanent environmental effect: the EM rounds
// are those of the dense EM, whose residual update counts every record of
// an animal, not one per trait.
TEST_F(RemlRun, EmOnRepeatedRecordsTakesTheDenseEmSteps) {
  const UniModel m(4);
  m.write(dir);
  const RunResult r = run({"--emalg", "--threads1"});
  const dense_model dm = m.dense();
  const auto rounds = em_rounds(r.out);
  ASSERT_GT(rounds.size(), 10u) << r.out;
  std::vector<double> th = m.start();
  // records; animals in the pedigree; animals with records
  const double count[3] = {static_cast<double>(dm.y.size()), static_cast<double>(nanimals),
                           static_cast<double>(nanimals - 4)};
  for (size_t k = 0; k < 10; ++k) {
    const dense_reml_t d = dense_reml(dm, {{th[0]}, {th[1]}, {th[2]}});
    ASSERT_TRUE(d.valid);
    EXPECT_NEAR(rounds[k], -0.5 * d.m2logl, 2e-6) << "round " << k;
    for (size_t c = 0; c < 3; ++c) th[c] += 2 * th[c] * th[c] / count[c] * d.devl1[c];
  }
  for (size_t i = 1; i < rounds.size(); ++i) EXPECT_GE(rounds[i], rounds[i - 1]) << "round " << i;
}

// A single evaluation writes log L at the starting values, as the dense
// REML gives it, with the matrices of the point.
TEST_F(RemlRun, SingleEvaluationWritesTheDenseLogL) {
  const UniModel m;
  m.write(dir);
  const RunResult r = run({"--like1", "--threads1"});
  const dense_reml_t d = dense_reml(m.dense(), {{5.0}, {3.0}});
  ASSERT_TRUE(d.valid);
  const auto v = all_numbers(r.file("LogLikeOnly"));
  ASSERT_EQ(v.size(), 5u) << r.file("LogLikeOnly");
  EXPECT_NEAR(v[0], -0.5 * d.m2logl, 1e-9 * d.m2logl);
  EXPECT_EQ(v[1], 2);
  EXPECT_DOUBLE_EQ(v[3], 5.0);
  EXPECT_DOUBLE_EQ(v[4], 3.0);
  EXPECT_NE(r.out.find(" Single log L evaluation:"), std::string::npos) << r.out;
  EXPECT_FALSE(r.has("SumEstimates.out"));
}

// Explicit genetic groups: the founders of the pedigree belong to three
// groups, every animal carries the proportions of its parents' groups
// (pedigree columns 5 to 7, after the animal type), and the groups are a
// random effect of their own beside the animal, whose data column the
// proportions take. Two records on every animal.
struct GroupModel {
  GenPedigree ped{nanimals};
  std::vector<std::vector<double>> q;  // group proportions of every animal
  std::vector<GenRecord> recs;
  GroupModel() : q(nanimals, std::vector<double>(3, 0.0)) {
    for (int a = 1; a <= nanimals; ++a) {
      const int s = ped.sire[a - 1], d = ped.dam[a - 1];
      for (int g = 0; g < 3; ++g)
        q[a - 1][g] = s == 0 && d == 0 ? (a - 1) % 3 == g : 0.5 * (q[s - 1][g] + q[d - 1][g]);
    }
    const auto u = ped.values({{1.5}});
    const double gm[3] = {3.0, -2.0, 1.0};
    for (int a = 1; a <= nanimals; ++a)
      for (int k = 0; k < 2; ++k) {
        const int h = 1 + (a + k) % 2;
        double y = 10.0 + 2.0 * h + u[a - 1][0] + 1.5 * ped.gauss();
        for (int g = 0; g < 3; ++g) y += gm[g] * q[a - 1][g];
        recs.push_back({a, 1, h, y});
      }
  }
  std::vector<double> start() const { return {4.0, 2.0, 1.0}; }  // residual, animal, groups
  void write(const RunDir& d) const {
    std::ostringstream ped_file, data;
    ped_file.precision(17);
    data.precision(12);
    for (int a = 1; a <= nanimals; ++a)
      ped_file << a << ' ' << ped.sire[a - 1] << ' ' << ped.dam[a - 1] << " 1 " << q[a - 1][0] << ' ' << q[a - 1][1]
               << ' ' << q[a - 1][2] << '\n';
    for (const auto& r : recs) data << r.y << ' ' << r.animal << ' ' << r.herd << '\n';
    d.write("ped.dat", ped_file.str());
    d.write("data.dat", data.str());
    d.write("tavrin.par",
            join({"# one trait, an animal model with explicit genetic groups", "ANALYSIS UNI", "PEDS ped.dat",
                  "DATA data.dat", "  y", "  animal", "  herd 2", "END", "MODEL", "  FIX herd", "  RAN animal NRM",
                  "  RAN ggroup IDE", "  TR y", "END", "VAR residual 1", "  4.0", "VAR animal 1", "  2.0",
                  "VAR ggroup 1", "  1.0", "SPECIAL", "  GENGROUPS ggroup 3 1.0 animal", "END"}));
  }
  // y = X b + Z a + Z Q g + e
  dense_model dense() const {
    dense_model d = dense_of(ped, recs, 1, 2);
    for (size_t r = 0; r < d.subject.size(); ++r) d.subject[r] = static_cast<int>(r) + 1;
    dense_effect groups;
    groups.a = Dense(3, 3);
    for (int g = 0; g < 3; ++g) groups.a(g + 1, g + 1) = 1;
    groups.z = Dense(static_cast<int>(recs.size()), 3);
    for (size_t r = 0; r < recs.size(); ++r)
      for (int g = 0; g < 3; ++g) groups.z(static_cast<int>(r) + 1, g + 1) = q[recs[r].animal - 1][g];
    d.effects.push_back(groups);
    return d;
  }
};

// EM with explicit genetic groups: the rounds are those of the dense EM
// (sigma2 += 2 sigma4 / m dlogL/dsigma2), whose residual update takes the
// residuals and W C^-1 W' of every column of the records, the groups'
// included.
TEST_F(RemlRun, EmWithExplicitGeneticGroupsTakesTheDenseEmSteps) {
  const GroupModel m;
  m.write(dir);
  // (EM with explicit groups is replaced by AI-REML unless asked for with
  // "--dare"); held to 8 iterates it ends with status 2
  const RunResult r = run({"--dare", "--emalg8", "--threads1"}, 2);
  const dense_model dm = m.dense();
  const auto rounds = em_rounds(r.out);
  ASSERT_GE(rounds.size(), 8u) << r.out;
  std::vector<double> th = m.start();
  // records; animals in the pedigree; groups
  const double count[3] = {static_cast<double>(dm.y.size()), static_cast<double>(nanimals), 3.0};
  for (size_t k = 0; k < rounds.size(); ++k) {
    const dense_reml_t d = dense_reml(dm, {{th[0]}, {th[1]}, {th[2]}});
    ASSERT_TRUE(d.valid);
    EXPECT_NEAR(rounds[k], -0.5 * d.m2logl, 2e-6) << "round " << k;
    for (size_t c = 0; c < 3; ++c) th[c] += 2 * th[c] * th[c] / count[c] * d.devl1[c];
  }
}

// Principal-component models: rank equal to the order under EM and PX-EM
// reach the full-rank optimum; rank one reaches the optimum with G = l l'.
struct PcCase {
  const char* what;
  std::vector<std::string> args;
  bool rank_one;
  double logl_tol, cov_tol;  // what the stopping rule of (PX-)EM leaves
};

class PcRun : public RemlRun, public ::testing::WithParamInterface<PcCase> {};

TEST_P(PcRun, ReachesTheDenseOptimum) {
  const PcCase& c = GetParam();
  const bool r1 = c.rank_one;
  // a genetic correlation of about 0.3 for the full-rank cases: an optimum
  // well inside the parameter space
  const TwoTraitModel m(r1 ? std::vector<std::vector<double>>{{2.0, 0.0}, {1.2, 1.5}}
                           : std::vector<std::vector<double>>{{2.0, 0.0}, {0.6, 1.8}});
  m.write(dir, "MUV PC 2", r1 ? "2 1" : "2 2", {"  3.0 1.0", "  3.0"});
  const RunResult r = run(c.args);
  double m2 = 0;
  const std::vector<double> opt =
      r1 ? dense_optimum(m.dense(), rank_one(), {5.0, 1.0, 5.0, 1.5, 1.0}, m2)
         : dense_optimum(m.dense(), full_rank(6), {5.0, 1.0, 5.0, 3.0, 1.0, 3.0}, m2);
  const std::vector<double> th = r1 ? rank_one().theta(opt) : opt;
  // "BestPoint": log L, the number of parameters, then R and G (upper triangles)
  const auto best = all_numbers(r.file("BestPoint"));
  ASSERT_EQ(best.size(), 9u) << r.file("BestPoint");
  EXPECT_NEAR(best[0], -0.5 * m2, c.logl_tol);
  for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(best[3 + i], th[i], c.cov_tol * (std::fabs(th[i]) + 1)) << "component " << i;
  const auto rounds = em_rounds(r.out);
  ASSERT_GT(rounds.size(), 3u) << r.out;
  for (size_t i = 1; i < rounds.size(); ++i) EXPECT_GE(rounds[i], rounds[i - 1]) << "round " << i;
}

INSTANTIATE_TEST_SUITE_P(Searches, PcRun,
                         ::testing::Values(// plain EM on the loadings moves slowly along the ridge of G: at its
                                           // stop log L is at the optimum, G within a few percent
                                           PcCase{"FullEm", {"--emalg", "--threads1"}, false, 1e-3, 5e-2},
                                           PcCase{"FullPxem", {"--pxem", "--threads1"}, false, 1e-3, 1e-2},
                                           PcCase{"RankOneEm", {"--emalg", "--threads1"}, true, 1e-3, 1e-2},
                                           PcCase{"RankOnePxem", {"--pxem", "--threads1"}, true, 1e-3, 1e-2}),
                         [](const auto& i) { return std::string(i.param.what); });

}  // namespace
}  // namespace tvn::test
