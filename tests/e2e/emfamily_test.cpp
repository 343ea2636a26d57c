// The EM family of searches ("--emalg", "--pxem", "--emai", "--pxai") on two
// traits with a fifth of the animals lacking trait 2, a herd effect and a
// regression on age: each reaches the maximum of the dense REML computed
// here, PX-EM stays at that maximum once there, and the iterates are the
// same whatever the unit of the traits. The end lines of a converged search
// give each measure beside its criterion; the derivative-free searches say
// on the screen, in the summary and by the exit status how they ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/reml_fixture.h"
#include "e2e/reml_support.h"
#include "support/textnums.h"

namespace {

using namespace tvn::test;

// Dense model of data lines "trait y animal herd age": herd fixed and a
// linear regression on age within trait, the animal with the relationships
// of ped; the traits of an animal share its residual.
dense_model herd_age_model(const std::string& ped, const std::string& data, int nherd) {
  dense_model m;
  m.q = 2;
  int nanim = 0;
  dense_effect ani;
  ani.a = nrm_of_file(ped, nanim);
  ani.t = 2;
  std::istringstream in(data);
  std::vector<int> herd, anim;
  std::vector<double> age;
  int t = 0, a = 0, h = 0;
  double y = 0, x = 0;
  while (in >> t >> y >> a >> h >> x) {
    m.y.push_back(y);
    m.trait.push_back(t);
    m.subject.push_back(a);
    anim.push_back(a);
    herd.push_back(h);
    age.push_back(x);
  }
  const int n = static_cast<int>(m.y.size()), per = nherd + 1;
  m.x = Dense(n, 2 * per);
  ani.z = Dense(n, 2 * nanim);
  for (int r = 0; r < n; ++r) {
    const int tr = m.trait[r] - 1;
    m.x(r + 1, tr * per + herd[r]) = 1;
    m.x(r + 1, tr * per + per) = age[r];
    ani.z(r + 1, 2 * (anim[r] - 1) + tr + 1) = 1;
  }
  drop_empty_columns(m.x);
  m.effects.push_back(ani);
  return m;
}

// The dense REML maximum of the fixture "pxem_missing" in its own unit, of
// full rank or with the genetic matrix of rank one (G = l l').
struct Reference {
  dense_model m;
  std::vector<double> theta;  // Z11 Z12 Z22 A11 A12 A22
  double m2 = 0;
  int free_records = 0;  // records less the rank of the fixed effects
};

const Reference& reference(bool rank1 = false) {
  static const auto make = [](bool r1) {
    Reference r;
    const std::string dir = std::string(TVN_FIXTURES) + "/pxem_missing/";
    r.m = herd_age_model(file_text(dir + "ped.dat"), file_text(dir + "data.dat"), 4);
    if (r1) r.theta = rank_one().theta(dense_optimum(r.m, rank_one(), {2.0, 0.4, 2.0, 1.8, 1.3}, r.m2));
    else r.theta = dense_optimum(r.m, full_rank(6), {2.0, 0.4, 2.0, 3.0, 2.3, 2.2}, r.m2);
    r.free_records = static_cast<int>(r.m.y.size()) - r.m.x.cols();
    return r;
  };
  static const Reference full = make(false), one = make(true);
  return rank1 ? one : full;
}

// The covariance components of "BestPoint" (every value after its first line).
std::vector<double> components(const RunResult& r) {
  const std::string text = r.file("BestPoint");
  return numbers_of_text(text.substr(std::min(text.size(), text.find('\n'))));
}

// The fixture with both traits in a unit 1/c as large: records times c,
// starting values times c^2; rank1: the genetic matrix fitted at rank one
// (a principal-component analysis).
std::unique_ptr<RunDir> scaled_dir(double c, bool rank1 = false) {
  auto d = std::make_unique<RunDir>(TVN_FIXTURES, "pxem_missing");
  std::istringstream in(file_text(d->path() / "data.dat"));
  std::ostringstream out;
  int t = 0, a = 0, h = 0, age = 0;
  double y = 0;
  while (in >> t >> y >> a >> h >> age) out << t << ' ' << num(c * y) << ' ' << a << ' ' << h << ' ' << age << '\n';
  d->write("data.dat", out.str());
  std::string par = file_text(d->path() / "tavrin.par");
  const auto put = [&](const std::string& from, const std::vector<double>& v) {
    const size_t at = par.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at == std::string::npos) return;
    const std::string to = "  " + num(v[0] * c * c) + " " + num(v[1] * c * c) + "\n  " + num(v[2] * c * c) + "\n";
    par.replace(at, from.size(), to);
  };
  put("  3.0 0.5\n  2.0\n", {3.0, 0.5, 2.0});
  put("  2.0 0.5\n  1.5\n", {2.0, 0.5, 1.5});
  if (rank1) {
    par.replace(par.find("ANALYSIS MUV 2"), 14, "ANALYSIS MUV PC 2");
    par.replace(par.find("VAR animal 2\n"), 13, "VAR animal 2 1\n");
  }
  d->write("tavrin.par", par);
  return d;
}

// The (PX-)EM lines of "Iterates" up to the first AI-REML line: iterate,
// change in log L and relative change of the parameters, as written.
std::vector<std::string> em_lines(const RunResult& r) {
  std::vector<std::string> v;
  std::istringstream in(r.file("Iterates"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    std::string kind, it, logl, change, gnorm, rel;
    if (!(l >> kind)) continue;
    if (kind == "AI") break;
    if ((kind == "EM" || kind == "PX") && l >> it >> logl >> change >> gnorm >> rel)
      v.push_back(kind + " " + it + " " + change + " " + rel);
  }
  return v;
}

struct SearchCase {
  const char* label;
  const char* option;
  const char* converged;  // the line of the search that ends it
  double logl_tol;        // log L below the maximum that its stopping rule leaves
  double rel_tol;         // and the estimates
  bool rank1 = false;     // the genetic matrix at rank one
};

void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.label; }

class EmSearchUnits : public ::testing::TestWithParam<SearchCase> {};

// With both traits in a unit 1e4 times smaller (variances about 1e-7), the
// searches once stopped after one iterate ("Last change in parameters =
// -999"), log L 8.6 below the maximum; in a unit 100 times larger they run
// as in the original one. PX-EM ended 0.057 below the maximum in any unit;
// with the genetic matrix at rank one it took the new variances to a floor
// of 1e-6 and its pivots to a limit of 1e-4 whatever their unit, and at the
// small unit ended at a step that lowered log L, exit status 2.
TEST_P(EmSearchUnits, SameIteratesAtEveryScaleAndTheDenseMaximum) {
  const SearchCase& sc = GetParam();
  const Reference& ref = reference(sc.rank1);
  std::vector<std::string> at1;
  for (const double c : {1.0, 1e-4, 1e2}) {
    SCOPED_TRACE("traits times " + num(c));
    const auto d = scaled_dir(c, sc.rank1);
    const RunResult r = d->run(TAVRIN_EXE, {"--threads1", sc.option, "tavrin.par"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(sc.converged), std::string::npos) << r.out;
    for (const std::string& text : {r.out, r.file("Iterates"), r.file("SumEstimates.out")}) {
      EXPECT_EQ(text.find("not converged"), std::string::npos) << text;
      EXPECT_EQ(text.find("-999"), std::string::npos) << text;
    }
    // the dense maximum in this unit: the components times c^2, log L
    // shifted by the constant of the unit
    std::vector<double> theta = ref.theta;
    for (double& v : theta) v *= c * c;
    const double logl_max = -0.5 * ref.m2 - ref.free_records * std::log(c);
    {
      const dense_model m = herd_age_model(r.file("ped.dat"), r.file("data.dat"), 4);
      const dense_reml_t at = dense_m2logl(m, unflat(m, theta));
      ASSERT_TRUE(at.valid);
      EXPECT_NEAR(-0.5 * at.m2logl, logl_max, 1e-9 * std::fabs(logl_max));
    }
    EXPECT_LE(best_logl(r), logl_max + 1e-9 * std::fabs(logl_max)) << r.file("BestPoint");
    EXPECT_GE(best_logl(r), logl_max - sc.logl_tol) << r.file("BestPoint");
    const std::vector<double> got = components(r);
    ASSERT_EQ(got.size(), theta.size()) << r.file("BestPoint");
    // each within its tolerance of the scale of its element, sqrt(var_i var_j)
    for (size_t k = 0; k < got.size(); ++k) {
      const size_t b = k - k % 3, i = k % 3 == 2 ? b + 2 : b, j = k % 3 == 0 ? b : b + 2;
      EXPECT_NEAR(got[k], theta[k], sc.rel_tol * std::sqrt(theta[i] * theta[j])) << k + 1;
    }
    // the (PX-)EM iterates as in the original unit, none lowering log L
    const std::vector<std::string> lines = em_lines(r);
    ASSERT_GE(lines.size(), 3u) << r.file("Iterates");
    EXPECT_EQ(r.out.find("wrong step"), std::string::npos) << r.out;
    for (const std::string& line : lines) {
      std::istringstream l(line);
      std::string kind, it;
      double change = 0;
      l >> kind >> it >> change;
      EXPECT_GE(change, 0.0) << line;
    }
    if (c == 1.0) at1 = lines;
    else EXPECT_EQ(lines, at1);
  }
}

// measured: EM ends 5e-5 below the maximum in log L (estimates within
// 0.2% of their scale), PX-EM 9e-6 (0.1%), at rank one 1e-5 (0.1%); the
// AI-REML iterates that follow end within their criterion of 5e-4 in log L
INSTANTIATE_TEST_SUITE_P(Searches, EmSearchUnits,
                         ::testing::Values(SearchCase{"emalg", "--emalg", " *** (PX-) EM has converged !", 1e-4, 5e-3},
                                           SearchCase{"pxem", "--pxem", " *** (PX-) EM has converged !", 2e-5, 2e-3},
                                           SearchCase{"emai", "--emai", " *** AIREML seems to have converged", 5e-4,
                                                      2e-3},
                                           SearchCase{"pxai", "--pxai", " *** AIREML seems to have converged", 5e-4,
                                                      2e-3},
                                           SearchCase{"pxem_rank1", "--pxem", " *** (PX-) EM has converged !", 2e-5,
                                                      2e-3, true}),
                         [](const auto& i) { return std::string(i.param.label); });

// "BestPoint" at the dense maximum, for a continuation run: the header of
// the file a run wrote, the components of the dense REML.
std::string best_point_at(const RunResult& r, const std::vector<double>& theta, double logl) {
  std::istringstream head(r.file("BestPoint"));
  std::string l1;
  std::getline(head, l1);
  std::istringstream w(l1);
  std::string x, n, m;
  w >> x >> n >> m;
  return num(logl) + " " + n + " " + m + "\n" + num(theta[0]) + " " + num(theta[1]) + " " + num(theta[2]) + "\n" +
         num(theta[3]) + " " + num(theta[4]) + " " + num(theta[5]) + "\n";
}

// The maximum is a fixed point of the PX-EM iterate: continued from the
// dense maximum, its first iterate (PX-EM, and EM for comparison) stays
// there. Once, the regression of the expansion lacked the elements of the
// inverse between the genetic value of the missing trait and the fixed
// effects of the recorded one: from the maximum the PX-EM step lowered log
// L, fell back to EM and stopped at a "wrong step"; from the start it ended
// 0.057 below the maximum.
// In any unit of the traits: at the maximum a PX-EM step changes log L by
// rounding alone, and once a fall of a few units in the last place switched
// the call to plain EM, so the search there hung on the last bits of the
// data.
TEST(PxemMissingTrait, TheMaximumIsAFixedPointOfTheIterate) {
  const Reference& ref = reference();
  for (const double c : {1.0, 0.1, 3.0, 1e-3}) {
   for (const char* option : {"--pxem", "--emalg"}) {
    SCOPED_TRACE(std::string(option) + " traits times " + num(c));
    std::vector<double> theta_c = ref.theta;
    for (double& v : theta_c) v *= c * c;
    const double logl_max = -0.5 * ref.m2 - ref.free_records * std::log(c);
    const auto d = scaled_dir(c);
    const RunResult first = d->run(TAVRIN_EXE, {"--threads1", "--aireml5", "tavrin.par"});
    ASSERT_TRUE(first.has("BestPoint")) << first.out;
    d->write("BestPoint", best_point_at(first, theta_c, logl_max));
    std::filesystem::remove(d->path() / "Iterates");
    const RunResult r = d->run(TAVRIN_EXE, {"--threads1", "-c", option, "tavrin.par"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(" *** (PX-) EM has converged !"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("wrong step"), std::string::npos) << r.out;
    const std::vector<std::string> lines = em_lines(r);
    ASSERT_GE(lines.size(), 2u) << r.file("Iterates");
    std::istringstream l1(lines[1]);
    std::string kind, it;
    double change = 0;
    l1 >> kind >> it >> change;
    EXPECT_EQ(kind, option == std::string("--pxem") ? "PX" : "EM") << lines[1];
    EXPECT_GE(change, 0.0) << lines[1];
    EXPECT_NEAR(best_logl(r), logl_max, 1e-9 * std::fabs(logl_max));
    const std::vector<double> got = best_point(r);
    ASSERT_EQ(got.size(), theta_c.size());
    for (size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], theta_c[k], 1e-6 * std::fabs(theta_c[k])) << k + 1;
   }
  }
}

// PX-EM in dense storage ("--dense") takes the iterates of the sparse
// storage: the same lines in "Iterates", every one a PX-EM iterate, and the
// same maximum, which for "pxem_missing" is that of the dense REML. Once the
// dense factorisation overwrote the data part the regression reads in the
// strict upper triangle of its diagonal tiles: the left-hand side was wrong,
// the first iterate fell back to plain EM, and "pxem_missing" took 446
// iterates instead of 96.
TEST(DensePxem, TakesTheIteratesOfTheSparseStorage) {
  for (const char* fixture : {"pxem_missing", "pxem_two"}) {
    SCOPED_TRACE(fixture);
    std::unique_ptr<RunDir> ds, dd;
    const RunResult sparse = run_fixture(ds, fixture, {"--threads1", "--pxem"});
    const RunResult dense = run_fixture(dd, fixture, {"--threads1", "--pxem", "--dense"});
    for (const RunResult* r : {&sparse, &dense}) {
      ASSERT_EQ(r->status, 0) << r->out << r->err;
      EXPECT_NE(r->out.find(" *** (PX-) EM has converged !"), std::string::npos) << r->out;
    }
    const std::vector<std::string> lines = em_lines(dense);
    ASSERT_GE(lines.size(), 10u) << dense.file("Iterates");
    EXPECT_EQ(lines, em_lines(sparse));
    const auto plain = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("PX ", 0) != 0; });
    EXPECT_EQ(plain == lines.end() ? "" : *plain, "") << "the first iterate that is not one of PX-EM";
    EXPECT_EQ(dense.out.find("switch to EM"), std::string::npos) << dense.out;
    EXPECT_NEAR(best_logl(dense), best_logl(sparse), 1e-9 * std::fabs(best_logl(sparse)));
    const std::vector<double> got = best_point(dense), want = best_point(sparse);
    ASSERT_EQ(got.size(), want.size()) << dense.file("BestPoint");
    for (size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], want[k], 1e-6 * std::fabs(want[k])) << k + 1;
    if (std::string(fixture) == "pxem_missing") {
      // measured: 9e-6 below the maximum, as the sparse storage ends
      const double logl_max = -0.5 * reference().m2;
      EXPECT_LE(best_logl(dense), logl_max + 1e-9 * std::fabs(logl_max));
      EXPECT_GE(best_logl(dense), logl_max - 2e-5) << dense.file("BestPoint");
    }
  }
}

// The end lines of a converged search: every measure beside its criterion,
// the one that decided met; none "should be close to 0". Once a run that
// converged on its change in log L printed "Norm of gradient vector =
// 0.211581 (should be close to 0)" and a negative Newton decrement alone.
TEST(ConvergedSearch, EndLinesGiveEachMeasureBesideItsCriterion) {
  const Reference& ref = reference();
  const double logl_max = -0.5 * ref.m2;
  const struct {
    const char* option;
    double logl_tol;
    std::vector<std::string> lines;  // in order
  } cases[] = {
      {"--aireml",
       5e-4,
       {" *** AIREML seems to have converged: Change in log L <",
        "     Last change in log L                          =", "criterion < 0.5000E-03: met",
        "     Norm of gradient vector                       =", "criterion < 0.1000E-03: not met (not needed)",
        "     Newton decrement                              =", "criterion |.| < 0.5000E-03: met"}},
      {"--aireml30,1e-12",
       1e-9,
       {" *** AIREML has converged: Norm gradients <", "     Last change in log L                          =",
        "criterion < 0.1000E-11: not met (not needed)", "     Norm of gradient vector                       =",
        "criterion < 0.1000E-03: met", "     Newton decrement                              ="}},
      {"--emalg",
       1e-4,
       {" *** (PX-) EM has converged !", "     Last change in log L                          =",
        "criterion < 0.1000E-05: met", "     Last change in parameters                     =",
        "criterion < 0.1000E-07: not met (not needed)"}},
      {"--powell",
       1e-4,
       {" CONVERGENCE : CHANGE IN FUNCTION VALUE", "     Change in -2 log L in the round               =",
        "criterion |.| < 0.1000E-03: met", "     Largest change of a parameter (%)             ="}},
  };
  // the simplex's measure on the screen
  {
    const auto d = scaled_dir(1.0);
    const RunResult r = d->run(TAVRIN_EXE, {"--threads1", "--simplex", "tavrin.par"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    expect_in_order(r.out, {" Simplex: no. of iterates", "     Variance of the values at the vertices        =",
                            "criterion < 0.1000E-06: met"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    const auto d = scaled_dir(1.0);
    const RunResult r = d->run(TAVRIN_EXE, {"--threads1", c.option, "tavrin.par"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    expect_in_order(r.out, c.lines);
    // "Iterates" has the lines after the first (Powell's in other letters)
    expect_in_order(r.file("Iterates"), std::vector<std::string>(c.lines.begin() + 1, c.lines.end()));
    for (const std::string& text : {r.out, r.file("Iterates")}) {
      EXPECT_EQ(text.find("should be close to 0"), std::string::npos) << text;
      EXPECT_EQ(text.find("not converged"), std::string::npos) << text;
    }
    EXPECT_EQ(r.file("SumEstimates.out").find("Full convergence has not been achieved"), std::string::npos);
    EXPECT_LE(best_logl(r), logl_max + 1e-9 * std::fabs(logl_max));
    EXPECT_GE(best_logl(r), logl_max - c.logl_tol) << r.file("BestPoint");
  }
}

// The derivative-free searches say one thing on the screen, in the summary
// and by the exit status: converged (exit 0, the summary without its line
// of caution), or stopped at the limit of iterates (exit 2, a WARNING, the
// line of caution). Once Powell's search converged with exit 0 and a summary
// saying "Full convergence has not been achieved", the simplex stopped at
// its limit with exit 0, and "--powell2" ran the 10 rounds to convergence
// that its automatic limit (parameters + 10) allows, exit 0.
TEST(DerivativeFreeSearch, SummaryScreenAndExitStatusAgree) {
  const Reference& ref = reference();
  const double logl_max = -0.5 * ref.m2;
  const struct {
    const char* option;
    int status;
    const char* screen;
    double logl_tol;  // of a converged search: log L below the maximum that its criterion leaves
    int rounds = 0;   // Powell's limit of rounds: the last round on the screen
  } cases[] = {
      {"--powell", 0, " CONVERGENCE : CHANGE IN FUNCTION VALUE", 1e-4},
      {"--simplex", 0, " Simplex: no. of iterates", 1e-3},
      {"--simplex5", 2, "WARNING: the maximisation of log L by \"simplex\" stopped at its limit of           5 iterates", 0},
      {"--powell2", 2, "WARNING: the maximisation of log L by \"Powell\" stopped at its limit of           2 iterates", 0,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    const auto d = scaled_dir(1.0);
    const RunResult r = d->run(TAVRIN_EXE, {"--threads1", c.option, "tavrin.par"});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.out.find(c.screen), std::string::npos) << r.out;
    const std::string sum = r.file("SumEstimates.out");
    ASSERT_FALSE(sum.empty());
    const bool caution = sum.find("Full convergence has not been achieved") != std::string::npos;
    EXPECT_EQ(caution, c.status == 2) << sum;
    EXPECT_EQ(r.out.find("exit status 2") != std::string::npos, c.status == 2) << r.out;
    if (c.rounds > 0) {
      const auto round = [](int k) { return " IT=   " + std::to_string(k) + "   F="; };  // k < 10
      EXPECT_NE(r.out.find(round(c.rounds)), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find(round(c.rounds + 1)), std::string::npos) << r.out;
    }
    if (c.status == 0) {
      EXPECT_NEAR(best_logl(r), logl_max, c.logl_tol) << r.file("BestPoint");
    }
    EXPECT_LE(best_logl(r), logl_max + 1e-9 * std::fabs(logl_max));
  }
}


// The lengths of the runs of AI-REML iterates in "Iterates", the searches
// between them (Powell's rounds, its "DF" lines) apart.
std::vector<int> ai_passes(const RunResult& r) {
  std::vector<int> runs;
  bool open = false;
  std::istringstream in(r.file("Iterates"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    std::string kind;
    int it = -1;
    l >> kind >> it;
    if (kind == "AI" && it >= 1) {
      if (!open) runs.push_back(0);
      ++runs.back();
      open = true;
    } else if (kind == "DF" || kind == "IT=") {
      open = false;
    }
  }
  return runs;
}

// The forced check of convergence by Powell's search ("--force", or "FOR"
// among the options of a "KANEIG" penalty) runs its AI-REML passes with the
// limit given ("--aireml1"): each pass ends at it, and the run ends as the
// last search did (Powell's confirming the maximum: exit 0; AI-REML at its
// limit: exit 2 with the WARNING). Once the passes took max(20, 5 x
// parameters) iterates whatever the limit.
TEST(ForcedCheck, ItsAiRemlPassesHoldTheLimitGiven) {
  const Reference& ref = reference();
  const struct {
    const char* fixture;
    std::vector<std::string> options;
    bool kaneig;  // the penalty "KANEIG 10 FOR" in place of the fixture's
    int status;
    const char* screen;
  } cases[] = {
      {"pxem_missing", {"--aireml1", "--force"}, false, 0, " CONVERGENCE : CHANGE IN FUNCTION VALUE"},
      {"pen_caneig",
       {"--aireml1"},
       true,
       2,
       " WARNING: the maximisation of log L by \"AI-REML\" stopped at its limit of           1 iterates without "
       "converging"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    auto d = std::make_unique<RunDir>(TVN_FIXTURES, c.fixture);
    if (c.kaneig) {
      std::string par = file_text(d->path() / "tavrin.par");
      const std::string from = "  PENALTY CANEIG 0.3\n";
      ASSERT_NE(par.find(from), std::string::npos) << par;
      par.replace(par.find(from), from.size(), "  PENALTY KANEIG 10 FOR\n");
      d->write("tavrin.par", par);
    }
    std::vector<std::string> args = {"--threads1"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("tavrin.par");
    const RunResult r = d->run(TAVRIN_EXE, args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    expect_in_order(r.out, {"Forced/automatic check of convergence using DF algorithm", c.screen});
    const std::vector<int> passes = ai_passes(r);
    ASSERT_GE(passes.size(), 2u) << r.file("Iterates");
    for (size_t k = 0; k < passes.size(); ++k) EXPECT_EQ(passes[k], 1) << "pass " << k + 1 << "\n" << r.file("Iterates");
    const std::string sum = r.file("SumEstimates.out");
    EXPECT_EQ(sum.find("Full convergence has not been achieved") != std::string::npos, c.status == 2) << sum;
    // measured: 1e-5 below the maximum of the dense REML
    if (c.status == 0) EXPECT_NEAR(best_logl(r), -0.5 * ref.m2, 5e-4) << r.file("BestPoint");
  }
}

}  // namespace
