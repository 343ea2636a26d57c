// The residuals file of models of many subjects, written over tiles of
// subjects by the team: the same bytes (and sums of squares) at one, three
// and eight threads as subject by subject, every residual the observation
// less the fitted value of its record's equations, for one trait and for
// two with either missing.
#include <omp.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "common/runoptions.h"
#include "likelihood/deriv_fixture.h"
#include "mme/mme.h"
#include "output/residuals.h"

namespace tvn::test {
namespace {

class ResidualTiles : public DerivTest, public ::testing::WithParamInterface<int32_t> {
 protected:
  // The file and the screen of the residuals with t threads.
  std::string written(bool adjusted, int t) {
    const int omp = omp_get_max_threads();
    apply_threads(t);
    clear_screen();
    write_file("SumEstimates.out", " summary\n");
    write_residuals(adjusted, cfactor_t{});
    apply_threads(omp);
    return read_file("Residuals.dat") + "--- screen\n" + screen_text() + "--- summary\n" +
           read_file("SumEstimates.out");
  }
  // The solution of old equation e.
  double sol(int32_t e) const { return solutions.solsave(nnew(e)); }
};

TEST_P(ResidualTiles, SameFileAtAnyThreadCountAsSubjectBySubject) {
  const int32_t nq = GetParam();
  const dspec_t s = tiled_model(nq, 1100, 90, 5, 4);
  model_of(s);
  ASSERT_TRUE(mme::tiled_subjects());
  ASSERT_GT(numbers.nsubject, 4 * mme::subject_tile);
  // solutions of no pattern
  solutions.solsave.alloc_b(Bounds{0, numbers.nsrow});
  for (int32_t e = 0; e <= numbers.nsrow; ++e) solutions.solsave(e) = 0.01 * ((e * 37) % 101) - 0.4;
  solutions.solns.alloc_b(Bounds{0, numbers.nsrow});
  options.ycenter = false;
  means.tr_xbar.alloc(nq);
  means.tr_xbar.fill(0.0);
  for (const bool adjusted : {false, true}) {
    SCOPED_TRACE(adjusted ? "adjusted" : "plain");
    const std::string one = written(adjusted, 1);
    EXPECT_EQ(written(adjusted, 3), one);
    EXPECT_EQ(written(adjusted, 8), one);
    {
      const mme::subject_by_subject serial;
      EXPECT_EQ(written(adjusted, 4), one);
    }
    // the known answer, record by record in subject order
    std::istringstream in(read_file("Residuals.dat"));
    std::string line;
    std::getline(in, line);
    std::vector<double> ss(static_cast<size_t>(nq), 0.0);
    for (const drec_t& r : s.recs) {
      ASSERT_TRUE(std::getline(in, line));
      std::istringstream l(line);
      double e = 0, f = 0, o = 0, a = 0;
      l >> e >> f >> o;
      double fixed = sol(herd0_ + (r.t - 1) * s.nherd + r.herd) + r.x * sol(r.t), fit = fixed;
      for (int32_t k = 1; k <= 2; ++k)
        fit += sol(start_[static_cast<size_t>(k)] + (r.lev[static_cast<size_t>(k - 1)] - 1) * nq + r.t);
      EXPECT_NEAR(o, r.y, 1e-5 * std::fabs(r.y));
      EXPECT_NEAR(e, r.y - fit, 5e-6 * (1 + std::fabs(r.y - fit))) << line;
      EXPECT_NEAR(f, fit, 5e-6 * (1 + std::fabs(fit))) << line;
      if (adjusted) {
        l >> a;
        EXPECT_NEAR(a, r.y - fixed, 5e-6 * (1 + std::fabs(r.y - fixed))) << line;
      }
      ss[static_cast<size_t>(r.t - 1)] += (r.y - fit) * (r.y - fit);
    }
    EXPECT_FALSE(std::getline(in, line)) << "a line past the records: " << line;
    // the sums of squares on the screen
    const size_t at = one.find(" SS residuals", one.find("--- screen"));
    ASSERT_NE(at, std::string::npos) << one.substr(one.find("--- screen"));
    std::istringstream sums(one.substr(at + 13, one.find('\n', at) - at - 13));
    for (const double want : ss) {
      double got = 0;
      ASSERT_TRUE(sums >> got);
      EXPECT_NEAR(got, want, 1e-5 * want);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Traits, ResidualTiles, ::testing::Values(1, 2));

}  // namespace
}  // namespace tvn::test
