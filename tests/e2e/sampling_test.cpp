// Sampling errors of whole runs against the dense inverse of the AI matrix
// and the delta method: every component, variance ratio and correlation of
// a two-trait animal model in both trait orders, the second order making
// the Cholesky factors pivot.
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
                         ::testing::Values(OrderCase{"given", false, "  1  2"},
                                           OrderCase{"swapped", true, "  2  1"}),
                         [](const auto& i) { return std::string(i.param.label); });

}  // namespace
