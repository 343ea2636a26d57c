// The traces of the gradient taken in the data pass and in the passes over
// the plan of a relationship inverse or the levels of an identity structure,
// without the derivative matrices formed: against the traces of the
// matrices built into the storage (the residual data part with its
// covariable block, D (x) A^-1 of an animal effect, D (x) I of a litter
// effect) under the same partner, on one and two traits with records
// missing; the same sums bit for bit at 1, 2 and 4 threads, the plan
// recorded anew at each. And the residual trace of one variance from the
// data part the assembly kept.
#include <omp.h>

#include <cstring>
#include <random>

#include "common/runoptions.h"
#include "common/tiledsum.h"
#include "deriv_fixture.h"
#include "likelihood/deriv.h"
#include "likelihood/likelihood.h"
#include "recode/recode.h"

namespace tvn::test {
namespace {

struct traces_t {
  std::vector<double> residual, relationship;
};

class MergedTracesTest : public DerivTest {
 protected:
  // A partner on the pattern of the factor, from a fixed seed.
  static void partner(factor_t& f, int32_t n) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    f.fdia.alloc(n);
    f.foff.alloc(std::max<int64_t>(f.maxlnz, 1));
    for (int32_t i = 1; i <= n; ++i) f.fdia(i) = u(rng);
    for (int64_t p = 1; p <= f.maxlnz; ++p) f.foff(p) = u(rng);
  }
  static void clear_storage() {
    parallel_zero(sparse.xspars.data(), sparse.xspars.size());
    sparse.dia.fill(0.0);
    sparse.xrhs.fill(0.0);
    if (sparse.xhx.allocated()) sparse.xhx.fill(0.0);
  }
  std::vector<int32_t> residual_parameters() const {
    std::vector<int32_t> ks;
    for (int32_t k = 1; k <= estimates.nrderivs; ++k) ks.push_back(k);
    return ks;
  }
  // The parameters of random effect k.
  static std::vector<int32_t> parameters_of(int32_t k) {
    int32_t o = estimates.ngdstrt;
    for (int32_t i = 1; i < k; ++i) o += estimates.nnparm(i);
    std::vector<int32_t> ps;
    for (int32_t p = o + 1; p <= o + estimates.nnparm(k); ++p) ps.push_back(p);
    return ps;
  }
  // The factor of the model at x_ with t threads, its plans recorded anew,
  // and the partner.
  void factor_with(int t) {
    apply_threads(t);
    structure_.keep_plans = true;
    evaluate(false, true);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(sparse.plans.size(), 1u);
    partner(sparse, numbers.nsrow);
    alloc_qhq(numbers.maxnrgg);
    setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil3);
  }
  // The traces without the matrices.
  traces_t merged() {
    traces_t r;
    bool redo = false, invalid = false;
    r.residual = mme::residual_traces(residual_parameters(), sparse, randomvars, residualvars, ddvecs, redo, invalid);
    EXPECT_FALSE(redo || invalid);
    Mat<double> S(numbers.mfit, numbers.mfit), D(numbers.mfit, numbers.mfit);
    Mat<logical> L(numbers.mfit, numbers.mfit);
    for (const int32_t k : {1, 2}) {
      // the animal effect by its plan, the litters by their levels
      EXPECT_TRUE(k == 1 ? nrm_block_traces(k, analysis_relsources(), sparse, S) : ide_block_traces(k, sparse, S));
      for (const int32_t p : parameters_of(k)) {
        deriv::sigma_derivative(randomvars, k, p, D, L);
        double tr = 0;
        for (int32_t j = 1; j <= numbers.mfit; ++j)
          for (int32_t i = 1; i <= numbers.mfit; ++i) tr += D(i, j) * S(i, j);
        r.relationship.push_back(tr);
      }
    }
    return r;
  }
  // The traces of the derivative matrices built into the storage.
  traces_t built() {
    traces_t r;
    const int32_t n = numbers.nsrow;
    for (const int32_t k : residual_parameters()) {
      clear_storage();
      deall_recdata(52, 53);
      setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil3);
      bool redo = false, invalid = false;
      mmm_data_muv(k, redo, invalid);
      xrhs2spar(numbers.lim1, redo);
      EXPECT_FALSE(redo || invalid);
      r.residual.push_back(deriv::spar_trace(sparse, n, false));
    }
    for (const int32_t k : {1, 2})
      for (const int32_t p : parameters_of(k)) {
        clear_storage();
        mmm_peds_der1(k, p);
        r.relationship.push_back(deriv::spar_trace(sparse, n, false));
      }
    return r;
  }
};

// Two traits, records of either missing, a covariable; or one trait.
dspec_t litter_model(int32_t nq) {
  dspec_t s;
  s.nq = nq;
  s.covariable = true;
  s.rcov = nq == 1 ? std::vector<double>{2.0} : std::vector<double>{2.0, 0.4, 1.5};
  const int32_t nanim = 420;
  deff_t animal = pedigree_effect("NRM", nanim, 60);
  animal.cov = nq == 1 ? std::vector<double>{1.2} : std::vector<double>{1.2, 0.3, 0.8};
  deff_t litter;
  litter.nlev = 40;
  litter.cov = nq == 1 ? std::vector<double>{0.5} : std::vector<double>{0.5, 0.1, 0.4};
  s.eff = {animal, litter};
  s.recs = records(nq, 20, nanim, 40, 29);
  return s;
}

bool same_bytes(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

class MergedTracesModels : public MergedTracesTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(MergedTracesModels, EqualTheTracesOfTheBuiltMatricesAtAnyThreadCount) {
  const int before = omp_get_max_threads();
  model_of(litter_model(GetParam()));
  // several tiles of subjects and of plan entries
  ASSERT_GT(numbers.nsubject, mme::subject_tile);
  std::vector<traces_t> at;
  for (const int t : {1, 2, 4}) {
    SCOPED_TRACE(t);
    factor_with(t);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_GT(sparse.plans[0].target.size(), 1024u);
    at.push_back(merged());
    const traces_t want = built();
    deall_recdata(52, 53);
    ASSERT_EQ(at.back().residual.size(), want.residual.size());
    ASSERT_EQ(at.back().relationship.size(), want.relationship.size());
    for (size_t q = 0; q < want.residual.size(); ++q)
      EXPECT_NEAR(at.back().residual[q], want.residual[q], 1e-12 * (1 + std::fabs(want.residual[q]))) << q;
    for (size_t q = 0; q < want.relationship.size(); ++q)
      EXPECT_NEAR(at.back().relationship[q], want.relationship[q], 1e-12 * (1 + std::fabs(want.relationship[q])))
          << q;
  }
  apply_threads(before);
  for (const traces_t& r : at) {
    EXPECT_TRUE(same_bytes(r.residual, at[0].residual));
    EXPECT_TRUE(same_bytes(r.relationship, at[0].relationship));
  }
}

INSTANTIATE_TEST_SUITE_P(Traits, MergedTracesModels, ::testing::Values(1, 2));

// One trait, one record a subject: the residual is one variance, and the
// trace of its derivative matrix comes from the data part the assembly
// kept, once the traces want it: the trace of the built derivative matrix
// (right-hand-side row and y'R^-1y left out), the bits of the pass' trace
// but for rounding, and the same bits at 1, 2 and 4 threads. The copy of an
// assembly before the last is never taken; two traits take the pass.
TEST_F(MergedTracesTest, OfAScalarResidualComeFromTheDataPartTheAssemblyKept) {
  const int before = omp_get_max_threads();
  model_of(litter_model(1));
  ASSERT_EQ(numbers.mobs, 1);
  double ratio = 0, rinv = 0;
  std::vector<double> at;
  for (const int t : {1, 2, 4}) {
    SCOPED_TRACE(t);
    sparse.want_data = false;
    factor_with(t);
    ASSERT_FALSE(HasFatalFailure());
    // R = 2 at the point: R^-1 = 1/2 and dR^-1/dR = -1/4
    ASSERT_TRUE(mme::scalar_residual(residualvars, ratio, rinv));
    EXPECT_NEAR(ratio, -0.5, 1e-14);
    EXPECT_NEAR(rinv, 0.5, 1e-15);
    std::vector<double> tr;
    EXPECT_FALSE(mme::residual_traces_kept({1}, sparse, residualvars, tr));
    EXPECT_TRUE(sparse.want_data);
    deall_recdata(52, 53);
    factor_with(t);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(mme::residual_traces_kept({1}, sparse, residualvars, tr));
    ASSERT_EQ(tr.size(), 1u);
    const double pass = merged().residual.at(0);
    const double want = built().residual.at(0);
    deall_recdata(52, 53);
    EXPECT_NEAR(tr[0], want, 1e-12 * (1 + std::fabs(want)));
    EXPECT_NEAR(tr[0], pass, 1e-12 * (1 + std::fabs(pass)));
    at.push_back(tr[0]);
  }
  for (const double x : at) EXPECT_EQ(std::memcmp(&x, &at[0], sizeof x), 0);
  // an assembly that keeps none: the copy of the one before is not taken
  std::vector<double> tr;
  sparse.want_data = false;
  factor_with(1);
  deall_recdata(52, 53);
  EXPECT_EQ(sparse.data_of, 0);
  EXPECT_FALSE(mme::residual_traces_kept({1}, sparse, residualvars, tr));
  apply_threads(before);
}

// An assembly at another residual variance scales the data part kept of
// an earlier one instead of passing over the records: the storage a pass
// gives there, but for rounding. On another pattern it passes over them.
TEST_F(MergedTracesTest, AnAssemblyAtAnotherResidualScalesTheKeptDataPart) {
  const int before = omp_get_max_threads();
  model_of(litter_model(1));
  apply_threads(2);
  const auto build_at = [&](double r, bool want, int64_t pattern) {
    x_[0] = r;
    point_inverses();
    static_cast<factor_t&>(sparse) = structure_;
    sparse.pattern_id = pattern;
    sparse.want_data = want;
    sparse.xrhs.alloc(neq_);
    bool redo = false, invalid = false;
    build_mmm(redo, invalid);
    EXPECT_FALSE(redo || invalid);
    std::vector<double> v(sparse.dia.data(), sparse.dia.data() + sparse.dia.size());
    v.insert(v.end(), sparse.xspars.data(), sparse.xspars.data() + sparse.xspars.size());
    return v;
  };
  const int64_t pattern = structure_.pattern_id;
  ASSERT_GT(pattern, 0);
  // the first parameter is the residual's: two points of it
  double ratio = 0, rinv = 0, rinv1 = 0;
  build_at(2.0, true, pattern);  // a pass, its data part kept
  ASSERT_TRUE(mme::scalar_residual(residualvars, ratio, rinv1));
  EXPECT_EQ(sparse.data_of, sparse.builds);
  EXPECT_EQ(sparse.data_rinv, rinv1);
  const std::vector<double> scaled = build_at(3.0, true, pattern);
  ASSERT_TRUE(mme::scalar_residual(residualvars, ratio, rinv));
  ASSERT_NE(rinv, rinv1);
  EXPECT_EQ(sparse.data_of, sparse.builds);
  EXPECT_EQ(sparse.data_rinv, rinv1);  // the copy made at the first point, scaled
  const std::vector<double> pass = build_at(3.0, false, pattern);
  EXPECT_EQ(sparse.data_of, 0);
  ASSERT_EQ(scaled.size(), pass.size());
  int64_t nonzero = 0, differ = 0;
  for (size_t i = 0; i < pass.size(); ++i) {
    nonzero += pass[i] != 0.0;
    differ += std::fabs(scaled[i] - pass[i]) > 1e-13 * (1 + std::fabs(pass[i]));
  }
  EXPECT_GT(nonzero, 1000);
  EXPECT_EQ(differ, 0);
  // another pattern: a pass, and its data part kept in place of the other
  build_at(3.0, true, pattern + 1000);
  EXPECT_EQ(sparse.data_of, sparse.builds);
  EXPECT_EQ(sparse.data_rinv, rinv);
  apply_threads(before);
}

// The AI matrix of one residual variance from the data part kept: W'R^-1B
// and B'R^-1B without a pass over the records, the AI matrix of the pass
// (which the dense AI checks elsewhere) but for rounding, the same bits at
// 1 and 4 threads.
TEST_F(MergedTracesTest, TheAiMatrixOfAScalarResidualFromTheKeptDataPartIsThatOfThePass) {
  const int before = omp_get_max_threads();
  model_of(litter_model(1));
  std::vector<Vec<double>> kept;
  for (const int t : {1, 4}) {
    SCOPED_TRACE(t);
    sparse.want_data = true;
    factor_with(t);
    ASSERT_FALSE(HasFatalFailure());
    deall_recdata(52, 53);
    ASSERT_EQ(sparse.data_of, sparse.builds);
    int32_t n = 0;
    average_info(n);
    kept.push_back(derivs.devl2);
    const int64_t of = sparse.data_of;
    sparse.data_of = 0;  // the pass
    average_info(n);
    sparse.data_of = of;
    const Vec<double>& pass = derivs.devl2;
    ASSERT_EQ(pass.size(), kept.back().size());
    ASSERT_GE(pass.size(), 6);  // the residual and the two effects' variances
    double scale = 0;
    for (int64_t p = 1; p <= pass.size(); ++p) scale = std::max(scale, std::fabs(pass(p)));
    for (int64_t p = 1; p <= pass.size(); ++p) EXPECT_NEAR(kept.back()(p), pass(p), 1e-10 * scale) << p;
  }
  EXPECT_EQ(std::memcmp(kept[0].data(), kept[1].data(), static_cast<size_t>(kept[0].size()) * sizeof(double)), 0);
  apply_threads(before);
}

TEST_F(MergedTracesTest, OfTwoTraitsAreNotThoseOfAScalarResidual) {
  const int before = omp_get_max_threads();
  model_of(litter_model(2));
  factor_with(1);
  ASSERT_FALSE(HasFatalFailure());
  deall_recdata(52, 53);
  double ratio = 0, rinv = 0;
  std::vector<double> tr;
  EXPECT_FALSE(mme::scalar_residual(residualvars, ratio, rinv));
  EXPECT_FALSE(mme::residual_traces_kept({1}, sparse, residualvars, tr));
  EXPECT_FALSE(sparse.want_data);
  apply_threads(before);
}

}  // namespace
}  // namespace tvn::test
