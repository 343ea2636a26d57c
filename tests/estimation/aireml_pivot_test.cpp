// The pivot check of the AI matrix: which parameters the Newton step moves.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/records.h"
#include "estimation/aireml.h"
#include "support/tvn_test.h"

namespace tvn {
namespace {

// Sets up a small AI matrix and parameter vector by hand and runs the pivot check on them alone,
// without a likelihood.
class PivotTest : public test::TvnTest {
 protected:
  // h is the upper triangle packed by rows, n(n+1)/2 values: for n = 3 the order is 11, 12, 13,
  // 22, 23, 33. held is a 1-based parameter number, 0 for none.
  void check(const std::vector<double>& h, const std::vector<double>& x, int held = 0) {
    const int32_t n = static_cast<int32_t>(x.size());
    alloc_aireml(n);
    Vec<double> xv(n);
    fixparameters.fixcovparm.alloc(n);
    if (held) fixparameters.fixcovparm(held) = true;
    for (int32_t i = 1; i <= n; ++i) xv(i) = x[i - 1];
    for (size_t i = 0; i < h.size(); ++i) derivs.der2(static_cast<int64_t>(i) + 1) = h[i];
    check_hmatrix(n, derivs.der2, xv);
  }
};

TEST_F(PivotTest, FreeParametersOfTheStep) {
  struct Row {
    std::vector<double> h, x;
    int held;
    int32_t nparm2;
    // fixpos gives each parameter's place among the free ones, 0 if left out; vixpos is the
    // reverse. With parameter 2 out of three left out they are {1, 0, 2} and {1, 3}; with all
    // pivots accepted fixpos stays 0.
    std::vector<int32_t> fixpos, vixpos;
    bool message;
  } rows[] = {
      {{4, 1, 3}, {1, 1}, 0, 2, {0, 0}, {1, 2}, false},                         // all pivots accepted
      {{4, 0, 0, 0, 0, 1}, {1, 0.5, 1}, 0, 3, {1, 2, 3}, {1, 2, 3}, false},     // pivot 0, value not 0: free
      {{4, 0, 0, 0, 0, 1}, {1, 0, 1}, 0, 2, {1, 0, 2}, {1, 3}, false},          // value 0: left out
      {{4, 0, 0, 0, 0, 1}, {1, 0.5, 1}, 2, 2, {1, 0, 2}, {1, 3}, false},        // held fixed: left out
      {{4, 0, 0, -0.5, 0, 1}, {1, 0, 1}, 0, 2, {1, 0, 2}, {1, 3}, true},        // negative pivot: reported
  };
  for (const Row& r : rows) {
    clear_screen();
    check(r.h, r.x, r.held);
    EXPECT_EQ(derivs.nparm2, r.nparm2);
    for (size_t i = 0; i < r.fixpos.size(); ++i) EXPECT_EQ(derivs.fixpos(static_cast<int64_t>(i) + 1), r.fixpos[i]);
    for (size_t i = 0; i < r.vixpos.size(); ++i) EXPECT_EQ(derivs.vixpos(static_cast<int64_t>(i) + 1), r.vixpos[i]);
    EXPECT_EQ(screen_text().find("AI matrix: Found pivot less than \"zero\" ...") != std::string::npos, r.message);
  }
  // The screen still holds the last row only: diagonals 4 and 1 are taken first, so -0.5 of
  // parameter 2 comes up as the third pivot.
  EXPECT_NE(screen_text().find("-0.500000        3 of    3"), std::string::npos) << screen_text();
}

TEST_F(PivotTest, OfEqualDiagonalsTheLaterAndNeverANumberThatIsNot) {
  options.details = true;
  // Diagonals 1 and 2 tie at 4; after pivot 2 the first is 4 - 2*2/4 = 3, still accepted.
  // Parameter 3 has pivot and value 0 and drops out, leaving two.
  check({4, 2, 0, 4, 0, 0}, {1, 1, 0});
  // the recount lists the pivot order: parameter 2 came first
  EXPECT_NE(screen_text().find(ff("", 1, 2)), std::string::npos) << screen_text();
  EXPECT_EQ(derivs.nparm2, 2);
  options.details = false;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Comparisons with NaN are false, so a search for the largest diagonal must stop here rather
  // than pick one.
  EXPECT_STOP(check({nan, 0, nan}, {1, 1}), "Routine CHECK_HMATRIX: no suitable pivot");
  EXPECT_NE(log_text().find("Routine CHECK_HMATRIX: no suitable pivot"), std::string::npos);
}

}  // namespace
}  // namespace tvn
