// The gradient of the REML log likelihood from the derivative stage against
// the dense REML of the same model (its gradient, and central differences of
// its -2 log L), for every way the stage forms it: dense storage, the sparse
// inverse and reverse-mode differentiation of the column and the supernodal
// factor; animal (NRM, in core and on file), sire-model, X-linked (SEX),
// identity (IDE) and general-inverse (GIN) effects, one and two traits with
// records missing, residual inverses stored per combination or formed per
// subject.
#include <algorithm>
#include <cmath>

#include "common/derivs.h"
#include "common/records.h"
#include "common/weightedanal.h"
#include "likelihood/avinf.h"
#include "recode/recode.h"
#include "deriv_fixture.h"

namespace tvn::test {
namespace {

struct route_t {
  const char* name;
  bool dense, nodes, audiff;
  int32_t mmdense;
  bool plans = false;  // the storage keeps the plans of the relationship inverses
};
const std::vector<route_t> routes = {{"dense", true, false, false, 0},
                                     {"inwert, columns", false, false, false, 0},
                                     {"inwert, supernodes", false, true, false, 0},
                                     {"audiff, columns", false, false, true, 0},
                                     {"audiff, columns and dense block", false, false, true, 7},
                                     {"audiff, supernodes (last block kept)", false, true, true, 5},
                                     {"inwert, supernodes, plans kept", false, true, false, 0, true}};

// One-trait animal model with litters and a covariable.
dspec_t animal_litter(uint32_t seed) {
  dspec_t s;
  s.covariable = true;
  s.rcov = {2.0};
  deff_t animal = pedigree_effect("NRM", 16, 6);
  animal.cov = {1.2};
  deff_t litter;
  litter.nlev = 4;
  litter.cov = {0.5};
  s.eff = {animal, litter};
  s.recs = records(1, 3, 16, 4, seed);
  return s;
}

class DerivativesTest : public DerivTest {
 protected:
  // The gradient by every route against the dense REML.
  void check_routes(const std::vector<route_t>& which, double tol = 1e-7, const std::vector<int32_t>& none = {}) {
    const dense_model m = reference();
    const dense_reml_t ref = dense_reml(m, covs(theta_));
    ASSERT_TRUE(ref.valid);
    const int32_t np = estimates.nparm;
    ASSERT_EQ(static_cast<int32_t>(ref.devl1.size()), np);
    // the reference against central differences of its -2 log L
    for (int32_t p = 0; p < np; ++p) {
      const double h = 1e-5 * std::max(1.0, std::fabs(theta_[p]));
      std::vector<double> up = theta_, dn = theta_;
      up[p] += h;
      dn[p] -= h;
      const double fd = -0.5 * (dense_reml(m, covs(up)).m2logl - dense_reml(m, covs(dn)).m2logl) / (2 * h);
      EXPECT_NEAR(fd, ref.devl1[p], 1e-6 * (1 + std::fabs(fd))) << "parameter " << p + 1;
    }
    double norm = 0;
    for (double g : ref.devl1) norm += g * g;
    norm = std::sqrt(norm);
    for (const route_t& r : which) {
      SCOPED_TRACE(r.name);
      options.supernode2 = r.audiff;
      structure_.keep_plans = r.plans;
      evaluate(r.dense, r.nodes, r.mmdense);
      if (::testing::Test::HasFatalFailure()) return;
      derivatives_mmm();
      double n2 = 0;
      for (int32_t p = 1; p <= np; ++p) {
        const bool zero = std::find(none.begin(), none.end(), p) != none.end();
        const double want = zero ? 0.0 : ref.devl1[static_cast<size_t>(p - 1)];
        n2 += want * want;
        EXPECT_NEAR(derivs.devl1(p), want, tol * (1 + norm)) << "parameter " << p;
      }
      EXPECT_NEAR(derivs.lnorm, std::sqrt(n2), tol * (1 + norm));
      for (double c : likelihoods.current) EXPECT_EQ(c, 0.0);
      EXPECT_FALSE(sparse.fdia.allocated() || sparse.foff.allocated());
    }
  }

  // The AI matrix at the point, from the supernodal factor, against the
  // dense REML's (ref, or that of the model's reference).
  void check_average_info(dense_reml_t ref = {}) {
    if (!ref.valid) ref = dense_reml(reference(), covs(theta_));
    ASSERT_TRUE(ref.valid);
    evaluate(false, true);
    int32_t n = 0;
    average_info(n);
    double scale = 0;
    for (double v : ref.devl2) scale = std::max(scale, std::fabs(v));
    ASSERT_EQ(derivs.devl2.size(), static_cast<int64_t>(ref.devl2.size()));
    for (size_t p = 0; p < ref.devl2.size(); ++p)
      EXPECT_NEAR(derivs.devl2(static_cast<int64_t>(p) + 1), ref.devl2[p], 1e-9 * scale) << "AI element " << p + 1;
  }
};

TEST_F(DerivativesTest, OneTraitAnimalAndLitterWithACovariable) {
  model_of(animal_litter(11));
  check_routes(routes);
}

TEST_F(DerivativesTest, TwoTraitsWithMissingRecordsAnimalOnFileAndAGeneralInverse) {
  dspec_t s;
  s.nq = 2;
  s.rcov = {2.0, 0.4, 1.5};
  deff_t animal = pedigree_effect("NRM", 16, 6);
  animal.on_file = true;
  animal.cov = {1.0, 0.3, 0.8};
  deff_t env;
  env.code = "GIN";
  env.nlev = 5;
  env.ginv = Dense(5);
  for (int32_t i = 1; i <= 5; ++i) {
    env.ginv(i, i) = 2.0 + 0.1 * (i - 1);
    if (i < 5) env.ginv.sym(i, i + 1, -0.6);
  }
  env.ginv.sym(1, 5, 0.2);
  env.cov = {0.6, 0.1, 0.4};
  s.eff = {animal, env};
  s.recs = records(2, 1, 16, 5, 5);
  model_of(s);
  check_routes(routes);
  // residual inverses formed subject by subject: the log-determinant terms
  // come from the one pass that accumulates them
  SCOPED_TRACE("residual inverses per subject");
  numbers.mobx = 0;
  check_routes(routes);
}

// Two correlated traits with repeated records aligned by their rank within
// the trait and a permanent environment: the residual matrix among a
// subject's records is held by its blocks, stored per combination, formed
// per subject for all but the smallest, or for every subject. The gradient
// and the AI matrix are the dense REML's.
TEST_F(DerivativesTest, AlignedRepeatsOfCorrelatedTraitsHeldByTheirBlocks) {
  model_of(aligned_model(14, 5, 16));
  ASSERT_TRUE(ddvecs.rblock);
  EXPECT_FALSE(ddvecs.zig.allocated());
  ASSERT_GT(numbers.mobs, 6);
  const dense_reml_t ref = dense_reml(reference(), covs(theta_));
  ASSERT_TRUE(ref.valid);
  for (const int32_t mobx : {numbers.mobs, 3, 0}) {
    SCOPED_TRACE(testing::Message() << "combinations stored up to " << mobx << " records");
    numbers.mobx = mobx;
    check_routes(routes);
    check_average_info(ref);
  }
}

TEST_F(DerivativesTest, SireModelAndAnXLinkedEffectFromItsFile) {
  options.siremodel = true;
  dspec_t s;
  s.rcov = {1.5};
  deff_t sires = pedigree_effect("NRM", 14, 6, 0.25);
  sires.cov = {0.7};
  deff_t xlinked = pedigree_effect("SEX", 14, 6);
  xlinked.on_file = true;
  xlinked.cov = {0.4};
  s.eff = {sires, xlinked};
  s.recs = records(1, 1, 14, 0, 3);
  // two records per sire
  auto more = records(1, 1, 14, 0, 9);
  for (auto& r : more) r.subj += 14;
  s.recs.insert(s.recs.end(), more.begin(), more.end());
  model_of(s);
  check_routes(routes);
}

// Residuals weighted by record ("RESI": the residual covariances of records
// a and b times sqrt(w_a w_b)): the gradient by every route and the AI
// matrix are the dense REML's of the weighted model, for one trait and for
// two correlated traits with records missing.
TEST_F(DerivativesTest, WeightedResidualsByRecord) {
  for (const int32_t nq : {1, 2}) {
    SCOPED_TRACE(testing::Message() << nq << " trait(s)");
    restart();
    options.weighted = weightedanal.useweights = true;
    weightedanal.weigh_type = "covres";
    dspec_t s = nq == 1 ? animal_litter(7) : dspec_t{};
    if (nq == 2) {
      s.nq = 2;
      s.rcov = {2.0, 0.6, 1.5};
      deff_t animal = pedigree_effect("NRM", 16, 6);
      animal.cov = {1.0, 0.3, 0.8};
      s.eff = {animal};
      s.recs = records(2, 1, 16, 0, 5);
    }
    // weights from 0.3 to 3, the traits of a subject apart
    for (drec_t& r : s.recs) r.w = 0.3 + 2.7 * ((r.subj * 7 + r.t * 3) % 11) / 10.0;
    model_of(s);
    check_routes(routes);
    check_average_info();
  }
}

// A sex-linked effect beside the animal effect, as the set-up leaves it: its
// structure code reads "NRM" while its term is "SEX" and its inverse that of
// the sex-linked rules (sires odd, dams even). The gradient by every route
// and the AI matrix are the dense REML's with the sex-linked relationships.
TEST_F(DerivativesTest, SexLinkedEffectBesideTheAnimalEffect) {
  dspec_t s;
  s.rcov = {1.5};
  const int32_t n = 18;
  deff_t animal = pedigree_effect("NRM", n, 6);
  animal.cov = {0.9};
  deff_t x;
  x.code = "NRM";
  x.nlev = n;
  x.sire.assign(n, 0);
  x.dam.assign(n, 0);
  std::vector<bool> female(n);
  for (int32_t a = 1; a <= n; ++a) {
    female[static_cast<size_t>(a - 1)] = a % 2 == 0;
    if (a <= 4) continue;
    // a sire (odd) and a dam (even) among the earlier animals, some unknown
    x.sire[static_cast<size_t>(a - 1)] = a % 5 == 0 ? 0 : 1 + 2 * ((a * 3) % ((a - 1) / 2));
    x.dam[static_cast<size_t>(a - 1)] = a % 7 == 0 ? 0 : 2 + 2 * ((a * 5) % ((a - 2) / 2));
  }
  const Dense ax = dense_xnrm({x.sire.begin(), x.sire.end()}, {x.dam.begin(), x.dam.end()}, female);
  x.ginv = gauss_jordan_inverse(ax);
  // what the autosomal rules would take from the parents: not this inverse
  x.delta.assign(n, 1.0);
  for (int32_t a = 1; a <= n; ++a) x.delta[static_cast<size_t>(a - 1)] = x.ginv(a, a);
  x.cov = {0.7};
  for (const bool on_file : {false, true}) {
    SCOPED_TRACE(on_file ? "inverse on file" : "inverse in core");
    restart();
    x.on_file = on_file;
    s.eff = {animal, x};
    s.recs = records(1, 1, n, 0, 3);
    auto more = records(1, 1, n, 0, 9);
    for (auto& r : more) r.subj += n;
    s.recs.insert(s.recs.end(), more.begin(), more.end());
    model_of(s);
    model.covrand(2, 1) = "SEX";
    check_routes(routes);
    check_average_info();
  }
}

// The single-step H-inverse: the derivative blocks and the quadratic forms
// take the add-on block of the genotyped animals as the build does.
TEST_F(DerivativesTest, HInverseEffectIncludesTheGenotypedBlock) {
  dspec_t s;
  s.rcov = {1.8};
  deff_t animal = pedigree_effect("HIN", 16, 6);
  animal.genotyped = {9, 12, 14, 15};
  animal.hadd = {{0.6, 0.1, -0.05, 0.0}, {0.1, 0.5, 0.1, 0.05}, {-0.05, 0.1, 0.7, 0.0}, {0.0, 0.05, 0.0, 0.4}};
  animal.cov = {0.9};
  deff_t litter;
  litter.nlev = 3;
  litter.cov = {0.3};
  s.eff = {animal, litter};
  s.recs = records(1, 2, 16, 3, 17);
  model_of(s);
  check_routes({routes.begin() + 1, routes.end()});
}

// A covariance matrix that takes the values of another's has no terms of its
// own, whatever the storage and the method; the others are unchanged.
TEST_F(DerivativesTest, MatrixSharedWithAnotherEffectTakesNoTermsInAnyStorage) {
  model_of(animal_litter(23));
  estimates.allsame = true;
  auto& fp = fixparameters;
  fp.samerand.alloc_b(Bounds{0, 2});
  fp.samerand.fill(false);
  fp.samerand(2) = true;
  fp.same_ivarno.alloc_b(Bounds{0, 1}, Bounds{0, 2});
  fp.same_ivarno.fill(0);
  fp.same_ivarno(0, 2) = -1;
  check_routes(routes, 1e-7, {3});
}

// An element of a derivative matrix outside the factor's pattern: the run
// stops, the gradient is never formed from an incomplete matrix.
TEST_F(DerivativesTest, DerivativeElementOutsideThePatternStops) {
  model_of(animal_litter(31));
  for (bool audiff : {false, true}) {
    SCOPED_TRACE(audiff ? "audiff" : "inwert");
    options.supernode2 = audiff;
    evaluate(false, false);
    // the coupling of the first record's herd and animal taken out
    const drec_t& r = spec_.recs[0];
    const int32_t h = nnew(herd0_ + r.herd), a = nnew(start_[1] + r.lev[0]);
    const factor_t& f = sparse;
    std::set<entry> keep;
    for (int32_t c = 1; c <= f.nrows; ++c)
      for (int64_t p = f.ixvec1(c); p < f.ixvec1(c + 1); ++p) {
        const int32_t row = f.ixsub(f.ixvec2(c) + p - f.ixvec1(c));
        if (!(row == std::max(h, a) && c == std::min(h, a))) keep.insert({row, c});
      }
    ASSERT_GT(factor_pos(f, h, a), 0);
    factor_t g;
    pattern_of(g, f.nrows, keep);
    g.dia = f.dia;
    for (const auto& [row, c] : keep) g.xspars(factor_pos(g, row, c)) = f.xspars(factor_pos(f, row, c));
    static_cast<factor_t&>(sparse) = g;
    clear_screen();
    EXPECT_STOP(derivatives_mmm(), "Internal error: the derivative matrix of the coefficient matrix is incomplete");
  }
}

// Residuals of a subject: with the fixed-only flag the fixed effects and the
// covariable are taken off, otherwise the random effects too.
TEST_F(DerivativesTest, ResidualsOfTheCurrentSubject) {
  model_of(animal_litter(37));
  evaluate(false, true);
  const auto sol = [&](int32_t old) { return solutions.solns(nnew(old)); };
  alloc_qhq(numbers.maxnrgg);
  setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil3);
  for (int32_t q = 1; q <= numbers.nsubject; ++q) {
    get_recdata(q, 52, 53);
    get_dvec_muv(0, datavecs.icombi);
    const drec_t& r = spec_.recs[static_cast<size_t>(q - 1)];
    ASSERT_EQ(datavecs.nobs, 1);
    const double fixed = sol(herd0_ + r.herd) + r.x * sol(1);
    const double zu = sol(start_[1] + r.lev[0]) + sol(start_[2] + r.lev[1]);
    calc_residuals(true);
    EXPECT_NEAR(datavecs.yvec(1), r.y - fixed, 1e-12 * (1 + std::fabs(r.y)));
    datavecs.yvec(1) = r.y;
    calc_residuals(false);
    EXPECT_NEAR(datavecs.yvec(1), r.y - fixed - zu, 1e-12 * (1 + std::fabs(r.y)));
  }
  deall_recdata(52, 53);
}

// A fixed residual parameter takes neither its trace nor its log-determinant
// term: under the inverses only the y'Py term (the same in dense and sparse
// storage), under reverse-mode differentiation nothing; the free parameters
// keep their gradient.
TEST_F(DerivativesTest, FixedResidualParameterKeepsOnlyItsYPyTerm) {
  model_of(animal_litter(43));
  const dense_reml_t ref = dense_reml(reference(), covs(theta_));
  fixparameters.fixcovparm.alloc(estimates.nparm);
  fixparameters.fixcovparm.fill(false);
  fixparameters.fixcovparm(1) = true;
  std::vector<double> first;
  for (const route_t& r : routes) {
    SCOPED_TRACE(r.name);
    options.supernode2 = r.audiff;
    evaluate(r.dense, r.nodes, r.mmdense);
    derivatives_mmm();
    for (int32_t p = 2; p <= estimates.nparm; ++p)
      EXPECT_NEAR(derivs.devl1(p), ref.devl1[static_cast<size_t>(p - 1)], 1e-7 * (1 + std::fabs(ref.devl1[p - 1])));
    if (r.audiff) {
      EXPECT_EQ(derivs.devl1(1), 0.0);
    } else {
      first.push_back(derivs.devl1(1));
      EXPECT_NEAR(first.back(), first.front(), 1e-9 * (1 + std::fabs(first.front())));
      EXPECT_GT(std::fabs(first.back() - ref.devl1[0]), 1e-3);
    }
  }
}

// The diagonal record of an NRM-inverse file that ends early is an error of
// the file, not a short sum.
TEST_F(DerivativesTest, ShortDiagonalRecordOfTheRelationshipFileStops) {
  dspec_t s = animal_litter(47);
  s.eff[0].on_file = true;
  model_of(s);
  evaluate(false, false);
  // the same file with a diagonal record of fewer values
  const deff_t& e = spec_.eff[0];
  const auto el = lower(inverse_of(e));
  RecWriter w(nrm_filename(1));
  w.put(e.nlev, int32_t{1}, e.nlev, false, int64_t{0});
  w.put(static_cast<int32_t>(el.size()), 0.0, 0.0);
  w.put(std::vector<double>(e.delta.begin(), e.delta.end() - 3));
  for (const auto& x : el) w.put(x.col, x.row, x.v);
  w.close();
  EXPECT_STOP(derivatives_mmm(), "its diagonal record holds fewer than the");
}

// Penalised REML: the derivatives of the penalty join the log-determinant
// terms before the gradient is put together.
TEST_F(DerivativesTest, PenaltyDerivativesEnterTheGradient) {
  model_of(animal_litter(53));
  const int32_t np = estimates.nparm;
  evaluate(false, true);
  derivatives_mmm();
  const std::vector<double> plain(derivs.devl1.begin(), derivs.devl1.end());
  options.penalize = true;
  penalties.penchoice = "PACPAC";
  penpac.pacpac = true;
  penpac.d1pen.alloc(np);
  double n2 = 0;
  for (int32_t p = 1; p <= np; ++p) {
    penpac.d1pen(p) = 0.3 * p;
    n2 += std::pow(plain[p - 1] - 0.15 * p, 2);
  }
  evaluate(false, true);
  derivatives_mmm();
  for (int32_t p = 1; p <= np; ++p) EXPECT_NEAR(derivs.devl1(p), plain[p - 1] - 0.15 * p, 1e-10);
  EXPECT_NEAR(derivs.lnorm, std::sqrt(n2), 1e-10);
}

TEST_F(DerivativesTest, CanonicalRandomRegressionWithPhantomGroupsStopsFirst) {
  options.canrreg = true;
  geneticgroups.ggphantoms = true;
  EXPECT_STOP(derivatives_mmm(), "canrreg with ggphantoms");
  EXPECT_FALSE(derivs.devc.allocated());
}

}  // namespace
}  // namespace tvn::test
