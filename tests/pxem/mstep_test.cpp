// One M-step of PX-EM against the regression formed densely from C^-1, the
// solutions and the data part: per effect and jointly, in sparse and dense
// storage, for a univariate, a two-trait, a direct-maternal and a
// principal-component model.
#include <cmath>
#include <functional>

#include "common/aireml_terms.h"

#include "pxem/mstep_fixture.h"

namespace tvn::test {
namespace {

struct ModelCase {
  const char* name;
  std::function<PxModel()> make;
  bool principal;
};
const std::vector<ModelCase> models = {{"univariate", univariate_model, false},
                                       {"two traits", two_trait_model, false},
                                       {"direct-maternal", direct_maternal_model, false},
                                       {"principal components", principal_model, true}};

class MstepTest : public PxTest {
 protected:
  // The PX arrays as the driver allocates them for n coefficients.
  static void px_arrays(int32_t n) {
    const int32_t mf = numbers.mfit;
    pxempc.pxlhs.alloc(n, n);
    pxempc.pxrhs.alloc(n);
    pxempc.alpha.alloc(mf, mf);
    pxempc.hh.alloc(mf, mf);
  }
  // What the driver puts into hh (full rank) or alpha (principal components).
  void var_into_px(int32_t i) {
    const Dense V = var_u(i);
    Mat<double>& to = pc_ ? pxempc.alpha : pxempc.hh;
    to.fill(0.0);
    for (int a = 1; a <= V.rows(); ++a)
      for (int b = 1; b <= V.rows(); ++b) to(a, b) = V(a, b);
  }
  // The new parameters of effect i against the reference, to 1e-10 relative.
  void expect_params(int32_t i, const PxRef& ref) {
    const auto& want = ref.params[static_cast<size_t>(i)];
    const int32_t p0 = first_param(i);
    for (size_t p = 0; p < want.size(); ++p)
      EXPECT_NEAR(estimates.parvec(p0 + int32_t(p) + 1), want[p], 1e-10 * (1.0 + std::fabs(want[p])))
          << "effect " << i << " parameter " << p + 1;
  }
  void expect_alpha(int32_t i, const PxRef& ref) {
    const Dense& E = ref.coef[static_cast<size_t>(i)];
    for (int t = 1; t <= E.rows(); ++t)
      for (int c = 1; c <= E.cols(); ++c)
        EXPECT_NEAR(pxempc.alpha(t, c), E(t, c), 1e-10 * (1.0 + std::fabs(E(t, c))))
            << "alpha(" << t << "," << c << ") of effect " << i;
  }
  // Squared distance from the identity of what the check of effect i sees.
  double deviation(int32_t i, const PxRef& ref) const {
    const Dense E = pc_ ? var_u(i) : ref.coef[static_cast<size_t>(i)];
    return std::pow(rms_identity(E), 2) * static_cast<double>(E.rows() * E.rows());
  }
  void joint_step(const pxinput_t& in, bool& near, Vec<double>* solns = nullptr) {
    const int32_t n = set_ijndx(true, pxempc);
    px_arrays(n);
    collect_fxnos();
    for (int32_t i = 1; i <= numbers.krand; ++i)
      if (pxem_takes_part(i)) pxem_rhs(i, model.krfit(i), model.kkfit(i), levels.rn_nlev(i), in, pxempc);
    pxem_lhs_all(in, pxempc);
    Mat<double> S1, S2;
    var_arrays(S1, S2);
    int32_t iparm = estimates.nrparm;
    pxem_solve_all(n, numbers.mfit, numbers.krand, iparm, S1, S2, near, false, pxempc, solns);
    EXPECT_EQ(iparm, estimates.nparm);
  }
};

TEST_F(MstepTest, OneEffectAgreesWithTheDenseRegression) {
  for (const auto& mc : models)
    for (const std::string storage : {"sparse", "dense"})
      for (int32_t i = 1; i <= 2; ++i) {
        SCOPED_TRACE(std::string(mc.name) + ", " + storage + ", effect " + std::to_string(i));
        restart();
        setup(mc.make(), mc.principal);
        const pxinput_t in = input(storage);
        const PxRef ref = reference({i}, false);
        const Dense& E = ref.coef[static_cast<size_t>(i)];
        ASSERT_LT(rms_identity(mc.principal ? var_u(i) : E), 1.5) << "the expansion would be reset";
        px_arrays(set_ijndx(false, pxempc));
        collect_fxnos();
        pxem_lhs(i, model.krfit(i), model.kkfit(i), levels.rn_nlev(i), in, pxempc);
        pxem_rhs(i, model.krfit(i), model.kkfit(i), levels.rn_nlev(i), in, pxempc);
        var_into_px(i);
        const std::vector<double> before(estimates.parvec.begin(), estimates.parvec.end());
        int32_t iparm = first_param(i);
        pxem_solve(i, iparm, model.krfit(i), model.kkfit(i), false, pxempc);
        EXPECT_EQ(iparm, first_param(i) + estimates.nnparm(i));
        if (!mc.principal) expect_alpha(i, ref);
        expect_params(i, ref);
        // the other parameters stay; only an inverse element outside the
        // pattern marks the step approximate, not a level without records
        for (int32_t p = 1; p <= estimates.nparm; ++p)
          if (p <= first_param(i) || p > iparm) {
            EXPECT_EQ(estimates.parvec(p), before[p - 1]) << p;
          }
        EXPECT_EQ(options.approx_px, missing_);
      }
}

TEST_F(MstepTest, JointRegressionAgreesWithTheDenseRegression) {
  for (const auto& mc : models)
    for (const std::string storage : {"sparse", "dense"}) {
      SCOPED_TRACE(std::string(mc.name) + ", " + storage);
      restart();
      setup(mc.make(), mc.principal);
      const pxinput_t in = input(storage);
      const PxRef ref = reference({1, 2}, true);
      for (int32_t i = 1; i <= 2; ++i)
        ASSERT_LT(rms_identity(mc.principal ? var_u(i) : ref.coef[i]), 1.5) << "effect " << i;
      bool near = false;
      aireml_terms.alpha = 0.0;
      joint_step(in, near);
      for (int32_t i = 1; i <= 2; ++i) expect_params(i, ref);
      // the mean squared deviation over the effects, and the switch
      const double dev = (deviation(1, ref) + deviation(2, ref)) / 2;
      EXPECT_NEAR(aireml_terms.alpha, dev, 1e-10 * dev);
      EXPECT_EQ(near, dev < 1e-4);
      if (!mc.principal) expect_alpha(2, ref);  // alpha holds the last effect
      EXPECT_EQ(options.approx_px, missing_);
    }
}

TEST_F(MstepTest, SkippedEffectAndFixedParameterKeepTheirValues) {
  for (const std::string storage : {"sparse", "dense"}) {
    SCOPED_TRACE(storage);
    restart();
    setup(two_trait_model(), false);
    // the animal matrix wholly fixed; one element of the environment held
    fixparameters.fixedrand(1) = true;
    fixparameters.fix_ivarno(0, 1) = -99;
    const int32_t held = first_param(2) + 2;  // element (1,2) of the environment
    fixparameters.fixcovparm(held) = true;
    options.verbose = true;
    const pxinput_t in = input(storage);
    const PxRef ref = reference({2}, true);
    const std::vector<double> before(estimates.parvec.begin(), estimates.parvec.end());
    bool near = false;
    aireml_terms.alpha = 0.0;
    joint_step(in, near);
    for (int32_t p = 1; p <= first_param(2); ++p) EXPECT_EQ(estimates.parvec(p), before[p - 1]) << p;
    EXPECT_NEAR(aireml_terms.alpha, deviation(2, ref), 1e-10 * deviation(2, ref));  // the one effect checked
    EXPECT_EQ(estimates.parvec(held), before[held - 1]);
    const auto& want = ref.params[2];
    for (int32_t p : {1, 3})
      EXPECT_NEAR(estimates.parvec(first_param(2) + p), want[p - 1], 1e-10 * std::fabs(want[p - 1])) << p;
    EXPECT_NE(screen_text().find("constant"), std::string::npos) << screen_text();
    // the matrix held enters the regression at its current value: without
    // it the others' regression would differ
    EXPECT_GT(std::fabs(reference({2}, false).params[2][0] - want[0]), 1e-6);
  }
}

TEST_F(MstepTest, InverseElementOutsideThePatternIsLeftOutAndMarked) {
  // uncorrelated residuals: no record links the two traits of an animal,
  // yet the regression needs the inverse element between them; it is
  // dropped from the pattern
  PxModel m = two_trait_model();
  m.se = {{4.0, 0.0}, {0.0, 3.0}};
  setup(m, false);
  const int32_t g = e_of(1, 3, 1), h = e_of(1, 3, 2);
  fill_sparse(f_, {{g, h}});
  pxinput_t in;
  in.sp = &f_;
  in.dm = &dm_;
  in.solns = &solutions.solns;
  in.nsrow = in.ndata = numbers.nsrow;
  const PxRef ref = reference({1}, false);
  ASSERT_TRUE(missing_);
  px_arrays(set_ijndx(false, pxempc));
  collect_fxnos();
  pxem_lhs(1, 2, 2, 6, in, pxempc);
  pxem_rhs(1, 2, 2, 6, in, pxempc);
  EXPECT_TRUE(options.approx_px);
  var_into_px(1);
  int32_t iparm = first_param(1);
  pxem_solve(1, iparm, 2, 2, false, pxempc);
  expect_params(1, ref);
}

TEST_F(MstepTest, ExpansionIsInNaturalTraitOrder) {
  // a pivot order other than the identity changes nothing of a full-rank
  // effect: alpha, the matrix and the back-transformed solutions, each
  // effect's with its own expansion
  setup(two_trait_model(), false);
  const pxinput_t in = input("sparse");
  const PxRef ref = reference({1, 2}, true);
  estimates.index(1, 1) = 2;
  estimates.index(2, 1) = 1;
  bool near = false;
  Vec<double> sol = solutions.solns;
  joint_step(in, near, &sol);
  for (int32_t i = 1; i <= 2; ++i) expect_params(i, ref);
  expect_alpha(2, ref);
  for (int32_t i = 1; i <= 2; ++i) {
    const Dense& A = ref.coef[i];
    for (int32_t l = 1; l <= m_.eff[i - 1].nlev; ++l)
      for (int32_t s = 1; s <= 2; ++s) {
        const double want = A(s, 1) * u_[e_of(i, l, 1)] + A(s, 2) * u_[e_of(i, l, 2)];
        EXPECT_NEAR(sol(e_of(i, l, s)), want, 1e-10 * (1 + std::fabs(want))) << i << ": " << l << "," << s;
      }
  }
  // one effect on its own
  sol = solutions.solns;
  px_backtransform(2, pxempc.alpha, sol);
  EXPECT_EQ(sol(e_of(1, 1, 1)), solutions.solns(e_of(1, 1, 1)));
  EXPECT_NEAR(sol(e_of(2, 1, 2)), ref.coef[2](2, 1) * u_[e_of(2, 1, 1)] + ref.coef[2](2, 2) * u_[e_of(2, 1, 2)],
              1e-10);
}

TEST_F(MstepTest, RegressionWithoutDataStops) {
  // a coefficient numbered for which the data hold nothing: a zero row
  setup(univariate_model(), false);
  const int32_t n = set_ijndx(true, pxempc);
  px_arrays(n);
  int32_t iparm = estimates.nrparm;
  EXPECT_STOP(pxem_solve(1, iparm, 1, 1, false, pxempc), "Subroutine PXEST: Matrix of LHS is singular");
  Mat<double> S1, S2;
  var_arrays(S1, S2);
  bool near = false;
  EXPECT_STOP(pxem_solve_all(n, 1, 2, iparm, S1, S2, near, false, pxempc),
              "Subroutine PXEM_SOLVE_ALL: Matrix of LHS is singular");
}

}  // namespace
}  // namespace tvn::test
