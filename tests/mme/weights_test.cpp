// Record weights of weighted analyses, one table of the schemes and one of
// the weights they refuse.
#include <cmath>
#include <functional>

#include "common/packed.h"
#include "support/mme_builders.h"

namespace tvn::test {
namespace {

const Dense Z = {{4.0, 1.0, 0.5}, {1.0, 3.0, 0.2}, {0.5, 0.2, 2.0}};  // R^-1 of three records
const double e0 = 2.0, G = 0.5, F = 0.25;  // residual, sire and dam variances; trait mean 10

class WeightsTest : public MmeTest {
 protected:
  // One trait, a fixed effect and a covariable; matrices 1 and 2 are the
  // sire and dam effects; three records with inverse residual matrix Z.
  void SetUp() override {
    MmeTest::SetUp();
    prepare();
  }
  void prepare() {
    // records that covary (by a "PEQ" effect, which the model map flags)
    residualvars.peq_model = true;
    traits(1, 2, 1, 1, 1);
    fixed(1, 1);
    covariables(1, 1);
    matrix(1, 1, 1);
    matrix(2, 1, 1);
    random(1, 1, 1, 1);
    finish_model(3, 4);
    model.cov.alloc_b(Bounds{1, 1}, Bounds{0, 2});
    model.cov(1, 0) = e0;
    model.cov(1, 1) = G;
    model.cov(1, 2) = F;
    auto& wa = weightedanal;
    wa.iwtsir = 1;
    wa.iwtdam = 2;
    wa.imace = 1;
    wa.weight.alloc(3);
    wa.weight2.alloc(3);
    means.tr_xbar.alloc(1);
    means.tr_xbar(1) = 10.0;
    options.weighted = true;
    subject({{1, 1.0, {1, 2}, {{1, 2.0}}}, {1, 2.0, {1, 2}, {{1, 3.0}}}, {1, 3.0, {1, 2}, {{1, 4.0}}}}, 2);
    for (int32_t i = 1; i <= 3; ++i)
      for (int32_t j = 1; j <= 3; ++j) {
        ddvecs.zig(i, j) = Z(i, j);
        ddvecs.llzig(i, j) = true;
      }
    for (int32_t k = 1; k <= 3; ++k) {
      ddvecs.dd(1, k) = 1.0;
      ddvecs.l1dd(1, k) = ddvecs.lldd(1, k) = true;
      ddvecs.dd(2, k) = 0.5;
      ddvecs.lldd(2, k) = true;
      ddvecs.l1dd(2, k) = false;
    }
  }
  // The same set-up for the next case of a table.
  void fresh() {
    reset_records();
    options.batchrun = true;
    clear_screen();
    prepare();
  }
  void weights(const std::string& type, std::vector<double> w, std::vector<double> w2 = {0, 0, 0}) {
    weightedanal.weigh_type = type;
    for (int32_t k = 1; k <= 3; ++k) {
      weightedanal.weight(k) = w[k - 1];
      weightedanal.weight2(k) = w2[k - 1];
    }
  }
};

TEST_F(WeightsTest, SchemesChangeTheSubjectsData) {
  struct Case {
    const char* type;
    std::vector<double> w, w2;
    Dense zig;           // R^-1 afterwards
    double detwts;       // log determinant of the weights
    std::vector<double> y;
    double dd1, dd2;     // incidence values of record 2 afterwards
    double x2;           // covariable of record 2 afterwards
  };
  const double a1 = 1 - G / (G + F + e0), a3 = 1 - (0.5 * G + 0.5 * F) / (G + F + e0);
  const double s1 = std::sqrt(1 / a1), s3 = std::sqrt(1 / a3);
  const double m1 = 2.0 / G, m2 = 4.0 / G, m3 = 1.0 / G;  // "macewt": weight over the variance
  const std::vector<double> y0 = {1, 2, 3};
  const std::vector<Case> cases = {
      {"covres", {1, 4, 1}, {0, 0, 0}, {{4, 0.5, 0.5}, {0.5, 0.75, 0.1}, {0.5, 0.1, 2}}, std::log(4.0), y0, 1, 0.5, 3},
      {"covres", {1, 1, 1}, {0, 0, 0}, Z, 0.0, y0, 1, 0.5, 3},
      // the second record without weights takes no part
      {"sirdam",
       {1, 0, 0.5},
       {0, 0, 0.5},
       {{4 / a1, 1.0, 0.5 * s1 * s3}, {1.0, 3.0, 0.2 * s3}, {0.5 * s1 * s3, 0.2 * s3, 2 / a3}},
       std::log(a1) + std::log(a3),
       y0, 1, 0.5, 3},
      {"macewt",
       {2, 4, 1},
       {0, 0, 0},
       {{4 * m1, std::sqrt(m1 * m2), 0.5 * std::sqrt(m1 * m3)},
        {std::sqrt(m1 * m2), 3 * m2, 0.2 * std::sqrt(m2 * m3)},
        {0.5 * std::sqrt(m1 * m3), 0.2 * std::sqrt(m2 * m3), 2 * m3}},
       std::log(m1 * m2 * m3),
       y0, 1, 0.5, 3},
      // a design weight replaces an incidence of 1 and scales the others
      {"design", {2, 3, 1}, {0, 0, 0}, Z, 0.0, {11, 12, 13}, 3, 1.5, 9},
      {"observ", {2, 3, 1}, {0, 0, 0}, Z, std::log(6.0), {11 * std::sqrt(2.0), 12 * std::sqrt(3.0), 13}, 1, 0.5, 3},
      {"presca", {2, 3, 1}, {0, 0, 0}, Z, 0.0, y0, 1, 0.5, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    fresh();
    weights(c.type, c.w, c.w2);
    weightedanal.detwts = 0.0;
    scale_obs(0, 7);
    EXPECT_TRUE(same_elements(
        3, 3, [](int i, int j) { return ddvecs.zig(i, j); }, [&](int i, int j) { return c.zig(i, j); }));
    EXPECT_NEAR(weightedanal.detwts, c.detwts, 1e-12);
    for (int32_t k = 1; k <= 3; ++k) EXPECT_NEAR(datavecs.yvec(k), c.y[k - 1], 1e-12) << k;
    EXPECT_EQ(ddvecs.dd(1, 2), c.dd1);
    EXPECT_EQ(ddvecs.l1dd(1, 2), c.dd1 == 1.0);
    EXPECT_EQ(ddvecs.dd(2, 2), c.dd2);
    EXPECT_EQ(datavecs.xcov(1, 2), c.x2);
  }
}

TEST_F(WeightsTest, WeightsWithoutLogarithmStopNamingTheRecord) {
  struct Case {
    const char* type;
    std::vector<double> w;
    const char* what;
  };
  const std::vector<Case> cases = {
      {"covres", {1, 0, 1}, "\"covres\": weight not positive"},
      {"observ", {1, -1, 1}, "\"observ\": weight not positive"},
      {"macewt", {1, 0, 1}, "\"macewt\": weight relative to its variance not positive"},
      // the sire's share exceeds the whole variance
      {"sirdam", {1, 6, 1}, "\"sirdam\": sire and dam weighting factor not positive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    fresh();
    weights(c.type, c.w);
    EXPECT_STOP(scale_obs(0, 7), c.what);
    EXPECT_NE(screen_text().find("Subject no.  =           7"), std::string::npos) << screen_text();
    EXPECT_NE(screen_text().find("Record       =           2"), std::string::npos);
    EXPECT_NE(log_text().find(c.what), std::string::npos);
  }
  fresh();
  weights("xxxxxx", {1, 1, 1});
  EXPECT_STOP(scale_obs(0), "error mmm_data");
}

TEST_F(WeightsTest, ObservationWeightsEchoOnlyInDetailsMode) {
  weights("observ", {2, 3, 1});
  scale_obs(0);
  EXPECT_EQ(screen_text(), "");
  options.details = true;
  scale_obs(0);
  EXPECT_NE(screen_text().find("iobs, trait, record, in-weight, variance,  weight, new record"), std::string::npos);
  EXPECT_NE(screen_text().find("log det(weights) ="), std::string::npos);
}

}  // namespace
}  // namespace tvn::test
