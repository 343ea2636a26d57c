// Sampling errors of whole runs against the dense inverse of the AI matrix
// and the delta method: every component, variance ratio and correlation of
// a two-trait animal model in both trait orders, the first order making
// the Cholesky factors pivot (its trait 2 has the larger variances relative
// to the raw variances).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/reml_support.h"
#include "support/textnums.h"

namespace {

using namespace tvn::test;

struct OrderCase {
  const char* label;
  bool swap;          // trait 2 of the fixture becomes trait 1
  const char* index;  // pivot order of both matrices in "AvInfoParms"
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.label; }

class TraitOrder : public ::testing::TestWithParam<OrderCase> {};

// The fixture "reml_two" with the traits in the order of the case and the
// full-precision records of "BestExtended" asked for.
std::unique_ptr<RunDir> two_traits(bool swap) {
  auto d = std::make_unique<RunDir>(TVN_FIXTURES, "reml_two");
  std::istringstream in(file_text(d->path() / "data.dat"));
  struct rec {
    int t;
    std::string y;
    int a, h;
  };
  std::vector<rec> recs;
  rec r;
  while (in >> r.t >> r.y >> r.a >> r.h) {
    if (swap) r.t = 3 - r.t;
    recs.push_back(r);
  }
  std::stable_sort(recs.begin(), recs.end(), [](const rec& x, const rec& y) {
    return x.a != y.a ? x.a < y.a : x.t < y.t;
  });
  std::ostringstream data;
  for (const rec& x : recs) data << x.t << ' ' << x.y << ' ' << x.a << ' ' << x.h << '\n';
  d->write("data.dat", data.str());
  std::string text = file_text(d->path() / "tavrin.par");
  if (swap) {
    auto put = [&](const std::string& from, const std::string& to) { text.replace(text.find(from), from.size(), to); };
    put("  3.0 0.5\n  1.5\n", "  1.5 0.5\n  3.0\n");
    put("  2.0 0.5\n  1.0\n", "  1.0 0.5\n  2.0\n");
  }
  d->write("tavrin.par", text + "SPECIAL\n  EXTRA_BEST\nEND\n");
  return d;
}

TEST_P(TraitOrder, ErrorsOfComponentsRatiosAndCorrelationsAreTheDeltaMethod) {
  const OrderCase& c = GetParam();
  const auto d = two_traits(c.swap);
  const RunResult r = d->run(TAVRIN_EXE, {"--threads1", "--aireml30,0.00000001", "tavrin.par"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.file("AvInfoParms").find(std::string("Variance F") + c.index), std::string::npos)
      << r.file("AvInfoParms");
  const dense_model m = animal_model_of(r.file("ped.dat"), r.file("data.dat"), 2, 4);
  const std::vector<double> th = best_point(r);
  ASSERT_EQ(th.size(), 6u);
  const Dense v = inverse_ai(m, th);
  // components R11 R12 R22 G11 G12 G22 (theta 0..5); the phenotypic P = R + G
  using fn = std::function<double(const std::vector<double>&)>;
  auto comp = [](int c) { return fn([c](const std::vector<double>& t) { return t[c]; }); };
  auto ph = [](int c) { return fn([c](const std::vector<double>& t) { return t[c] + t[c + 3]; }); };
  auto corr = [](int a, int w, int b) {
    return fn([=](const std::vector<double>& t) { return t[w] / std::sqrt(t[a] * t[b]); });
  };
  auto pcorr = fn([](const std::vector<double>& t) { return (t[1] + t[4]) / std::sqrt((t[0] + t[3]) * (t[2] + t[5])); });
  auto ratio = [](int c) { return fn([c](const std::vector<double>& t) { return t[c] / (t[c % 3] + t[c % 3 + 3]); }); };
  struct Want {
    fn value, second;  // the component and its ratio or correlation (none for a phenotypic variance)
  };
  const std::vector<Want> want = {
      {comp(0), ratio(0)}, {comp(1), corr(0, 1, 2)}, {comp(2), ratio(2)},
      {comp(3), ratio(3)}, {comp(4), corr(3, 4, 5)}, {comp(5), ratio(5)},
      {ph(0), nullptr},    {ph(1), pcorr},           {ph(2), nullptr},
  };
  const auto rec = extended_records(r.file("BestExtended"));
  ASSERT_EQ(rec.size(), want.size()) << r.file("BestExtended");
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i + 1));
    EXPECT_NEAR(rec[i][2], want[i].value(th), 1e-9 * std::fabs(rec[i][2]));
    const double se = delta_se(want[i].value, th, v);
    EXPECT_NEAR(rec[i][3], se, 2e-4 * se);
    if (!want[i].second) continue;
    EXPECT_NEAR(rec[i][4], want[i].second(th), 1e-9);
    const double se2 = delta_se(want[i].second, th, v);
    EXPECT_NEAR(rec[i][5], se2, 2e-4 * se2);
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, TraitOrder,
                         ::testing::Values(OrderCase{"given", false, "  2  1"},
                                           OrderCase{"swapped", true, "  1  2"}),
                         [](const auto& i) { return std::string(i.param.label); });

// The sampling guide with trait 1 in the unit c times its own (its records
// and starting values), estimated with a tight criterion and sampled with
// the guide's seeds.
struct unit_run {
  std::unique_ptr<RunDir> d;
  RunResult est, sample;
};

unit_run sampling_in_unit(double c) {
  unit_run u;
  u.d = std::make_unique<RunDir>(std::string(TVN_SOURCE_DIR) + "/examples", "sampling");
  std::istringstream in(file_text(u.d->path() / "data.dat"));
  std::ostringstream data;
  int t = 0, a = 0, h = 0;
  double y = 0;
  while (in >> t >> y >> a >> h) data << t << ' ' << text17(t == 1 ? y * c : y) << ' ' << a << ' ' << h << '\n';
  u.d->write("data.dat", data.str());
  std::string par = file_text(u.d->path() / "tavrin.par");
  auto put = [&](const std::string& from, const std::string& to) {
    const size_t at = par.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) par.replace(at, from.size(), to);
  };
  put("  3.0 0.5\n  1.5\n", "  " + text17(3.0 * c * c) + " " + text17(0.5 * c) + "\n  1.5\n");
  put("  2.0 0.5\n  1.0\n", "  " + text17(2.0 * c * c) + " " + text17(0.5 * c) + "\n  1.0\n");
  u.d->write("tavrin.par", par);
  u.est = u.d->run(TAVRIN_EXE, {"--threads1", "--aireml100,0.000000000001", "tavrin.par"});
  u.sample = u.d->run(TAVRIN_EXE, {"--threads1", "--sample20", "tavrin.par"});
  return u;
}

// The values of the lines of a "SumSampleAI.out" table (after its heading)
// that start with the label: i, j, no., A, B, C, D, E each.
std::vector<std::vector<double>> table_rows(const std::string& sum, const std::string& heading,
                                            const std::string& label) {
  std::vector<std::vector<double>> rows;
  const size_t at = sum.find(heading);
  if (at == std::string::npos) return rows;
  std::istringstream in(sum.substr(at));
  std::string line;
  std::getline(in, line);
  std::getline(in, line);
  while (std::getline(in, line) && line.rfind(label, 0) == 0)
    rows.push_back(numbers_of_text(line.substr(label.size() + 2)));
  return rows;
}

// Trait 1 times 10, 1/1000 and 30: every run estimates, samples and exits 0;
// each draw is the draw of the guide's unit transformed (the components of
// trait 1 times c^2, its covariances times c), from a parameterisation the
// sampling run takes from the estimation's own files. The estimates are the
// dense REML maximum and the sampling variances of the components those of
// the inverse of its dense AI matrix, in each unit.
TEST(SamplingUnit, DrawsTransformWithTheUnitOfATrait) {
  const unit_run base = sampling_in_unit(1.0);
  ASSERT_EQ(base.est.status, 0) << base.est.out;
  ASSERT_EQ(base.sample.status, 0) << base.sample.out;
  const std::vector<std::vector<double>> draws = rows_of(base.sample.file("CovSamples_ALL.dat"));
  ASSERT_EQ(draws.size(), 20u);
  const dense_model m1 = animal_model_of(base.est.file("ped.dat"), base.est.file("data.dat"), 2, 5);
  std::vector<double> opt = best_point(base.est);
  ASSERT_EQ(opt.size(), 6u);
  dense_newton([&](const std::vector<double>& t) { return dense_reml(m1, unflat(m1, t)); }, opt);
  const int power[] = {2, 1, 0, 2, 1, 0};  // of c in R11 R12 R22 G11 G12 G22
  for (const double c : {1.0, 10.0, 0.001, 30.0}) {
    SCOPED_TRACE("trait 1 times " + text17(c));
    const unit_run u = c == 1.0 ? unit_run{} : sampling_in_unit(c);
    const RunResult& est = c == 1.0 ? base.est : u.est;
    const RunResult& sample = c == 1.0 ? base.sample : u.sample;
    ASSERT_EQ(est.status, 0) << est.out;
    ASSERT_EQ(sample.status, 0) << sample.out;
    EXPECT_EQ(sample.out.find("differs from that in"), std::string::npos) << sample.out;
    EXPECT_EQ(sample.out.find("not of full rank"), std::string::npos) << sample.out;
    std::vector<double> f(6), want(6);
    for (size_t i = 0; i < 6; ++i) {
      f[i] = std::pow(c, power[i]);
      want[i] = opt[i] * f[i];
    }
    // the units of the components: the geometric means of their variances
    const std::vector<double> unit = {want[0], std::sqrt(want[0] * want[2]), want[2],
                                      want[3], std::sqrt(want[3] * want[5]), want[5]};
    const std::vector<double> got = best_point(est);
    ASSERT_EQ(got.size(), 6u);
    // (the search stops once the norm of the gradient is below 1e-4)
    for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(got[i], want[i], 1e-5 * unit[i]) << "component " << i + 1;
    const std::vector<std::vector<double>> mine = rows_of(sample.file("CovSamples_ALL.dat"));
    ASSERT_EQ(mine.size(), draws.size()) << sample.file("CovSamples_ALL.dat");
    for (size_t s = 0; s < mine.size(); ++s) {
      ASSERT_EQ(mine[s].size(), 6u);
      for (size_t i = 0; i < 6; ++i)
        EXPECT_NEAR(mine[s][i], draws[s][i] * f[i], 1e-6 * unit[i]) << "draw " << s + 1 << ", component " << i + 1;
    }
    // column C of the covariance scale: the sampling variances of the dense AI matrix
    const dense_model m = animal_model_of(est.file("ped.dat"), est.file("data.dat"), 2, 5);
    const Dense v = inverse_ai(m, want);
    const std::string sum = sample.file("SumSampleAI.out");
    const auto rows = table_rows(sum, "\"Covariance\" scale", " COVS");
    ASSERT_EQ(rows.size(), 6u) << sum;
    for (size_t i = 0; i < 6; ++i) {
      ASSERT_GE(rows[i].size(), 6u) << sum;
      const double var = v(static_cast<int>(i) + 1, static_cast<int>(i) + 1);
      EXPECT_NEAR(rows[i][5], var, 1e-5 * var) << "component " << i + 1;
    }
  }
}

}  // namespace
