// Derivative terms of a reduced-rank model: dM and dr from the pass with
// derivative incidence values equal the central difference of the mixed
// model matrix in the loadings (exact: M is quadratic in them), and the
// derivative of y'Py equals its finite difference.
#include <cmath>
#include <vector>

#include "avinf_fixture.h"
#include "common/derivs.h"

namespace tvn::test {
namespace {

// Parents by animal, 0 for unknown, with parents numbered before their progeny. Animal 5 comes
// from half sibs (3 and 4 share sire 1) and animal 6 from mating 3 with its own dam 2, so both are
// inbred, with coefficients 0.125 and 0.25.
const std::vector<int> sire = {0, 0, 1, 1, 3, 3, 0, 5};
const std::vector<int> dam = {0, 0, 2, 0, 4, 2, 0, 7};
const Dense Lambda = {{1.1}, {0.6}};  // two traits on one component

class PrincTest : public AvInfoTest {
 protected:
  void SetUp() override {
    AvInfoTest::SetUp();
    options.principal = true;
    nq_ = 2;
    nherd_ = 2;
    na_ = 8;
    per_level_ = 1;
    G_ = {{1.0, 0.0}, {0.0, 1.0}};
    traits(2, 1, 1, 2, 0);
    for (int32_t t = 1; t <= 2; ++t) fixed(t, 1);
    matrix(1, 2, 1);
    for (int32_t t = 1; t <= 2; ++t) random(t, 1, 1, t, 1, "NRM", "animal");
    finish_model(2, 6);
    residuals({{2.0, 0.4}, {0.4, 1.5}});
    residualvars.repeat_resids = "INDESCR";
    common_effect(sire, dam, 2);
    loadings(Lambda);
    std::vector<std::vector<HandRec>> subjects(8);
    const double y1[] = {10.2, 11.5, 9.8, 12.1, 10.9, 11.7, 9.4, 10.0};
    const double y2[] = {5.1, 4.3, 6.2, 5.5, 4.9, 5.8, 6.4, 4.1};
    for (int a = 1; a <= 8; ++a) {
      const int herd = a % 2 + 1;
      // Trait 1 lacks animal 4 and trait 2 lacks animals 3 and 6, which gives 7 and 6 records; no
      // animal loses both traits.
      if (a != 4) recs_.push_back({a, 1, herd, y1[a - 1]});
      if (a % 3 != 0) recs_.push_back({a, 2, herd, y2[a - 1]});
    }
    for (const auto& r : recs_) {
      HandRec h;
      h.t = r.trait;
      h.y = r.y;
      // Both traits of an animal point to its single component equation; only the loading tells
      // their incidence values apart.
      h.eqs = {herd_eq(r.trait, r.herd), animal_eq(r.animal, 1)};
      subjects[static_cast<size_t>(r.animal - 1)].push_back(h);
    }
    write_all(subjects, recs_, {{2.0, 0.4}, {0.4, 1.5}});
    derivs.devcc.alloc(4);
    randomvars.td0.alloc(2, 2, 4);
    randomvars.td0.fill(0.0);
    randomvars.td0(1, 1, 2) = 1.0;  // parameter 2: loading of trait 1
    randomvars.td0(2, 1, 3) = 1.0;  // parameter 3: loading of trait 2
    full_pattern(sparse, numbers.nsrow);
  }
  // Writes the loadings into the shared randomvars only; a matrix or factor already stored stays
  // at the old point until the next build.
  static void loadings(const Dense& L) {
    for (int32_t t = 1; t <= 2; ++t) randomvars.sigs(t, 1, 1) = L(t, 1);
  }
  // M and the right-hand side at loadings L, as stored after the build
  std::vector<double> built(const Dense& L) {
    // The loadings stay at L on return, so a caller that needs another point afterwards must set
    // it again.
    loadings(L);
    // Both flags start true, so the check below passes only if the build clears them.
    bool redo = true, invalid = true;
    build_mmm(redo, invalid);
    EXPECT_FALSE(redo || invalid);
    std::vector<double> v;
    const int32_t n = numbers.nsrow;
    // Lower triangle by rows with the diagonal, then the right-hand side from row n. The corner
    // element (n, n) is left out. The tests step through the vector in this same order.
    for (int32_t i = 1; i < n; ++i)
      for (int32_t j = 1; j <= i; ++j) v.push_back(stored(sparse, i, j));
    for (int32_t j = 1; j < n; ++j) v.push_back(stored(sparse, n, j));
    return v;
  }
  double ypy_at(const Dense& L) {
    loadings(L);
    factorise();
    // The last pivot belongs to the right-hand side row of the augmented matrix, so its square is
    // y'Py.
    return sparse.dia(numbers.nsrow) * sparse.dia(numbers.nsrow);
  }
};

TEST_F(PrincTest, MatrixDerivativeEqualsTheCentralDifference) {
  for (const int32_t p : {2, 3}) {
    SCOPED_TRACE(p);
    const int32_t t = p - 1;
    // A wide step costs no accuracy for a quadratic and keeps rounding small. For the square of
    // loading 1.1: (1.35^2 - 0.85^2) / 0.5 = 2.2 = 2 * 1.1.
    const double h = 0.25;
    Dense up = Lambda, dn = Lambda;
    up(t, 1) += h;
    dn(t, 1) -= h;
    const std::vector<double> a = built(up), b = built(dn);
    built(Lambda);  // the pass follows an evaluation at the point
    // The storage still holds M at Lambda; clearing it ensures that what is compared below comes
    // from the derivative pass alone.
    sparse.dia.fill(0.0);
    sparse.xspars.fill(0.0);
    sparse.xrhs.fill(0.0);
    mmm_princ_der1(p, 1, 2, 1);
    const int32_t n = numbers.nsrow;
    size_t at = 0;
    double scale = 0;
    // Many derivatives are zero, so the tolerance is relative to the largest one, not to each
    // element.
    for (size_t q = 0; q < a.size(); ++q) scale = std::max(scale, std::fabs(a[q] - b[q]) / (2 * h));
    for (int32_t i = 1; i < n; ++i)
      for (int32_t j = 1; j <= i; ++j, ++at)
        EXPECT_NEAR(stored(sparse, i, j), (a[at] - b[at]) / (2 * h), 1e-12 * scale) << i << "," << j;
    // The index runs on from the triangle into the right-hand side part. The pass leaves dr in
    // xrhs, whereas the build left r in row n.
    for (int32_t j = 1; j < n; ++j, ++at) EXPECT_NEAR(sparse.xrhs(j), (a[at] - b[at]) / (2 * h), 1e-12 * scale) << j;
  }
}

TEST_F(PrincTest, YpyDerivativeEqualsItsFiniteDifference) {
  for (const int32_t p : {2, 3}) {
    SCOPED_TRACE(p);
    const int32_t t = p - 1;
    // y'Py is not quadratic in the loadings, so the step must be small here; the looser tolerance
    // below allows for truncation and rounding.
    const double h = 1e-5;
    Dense up = Lambda, dn = Lambda;
    up(t, 1) += h;
    dn(t, 1) -= h;
    // The two calls may run in either order, which is harmless because each sets its own loadings
    // before factorising.
    const double fd = (ypy_at(up) - ypy_at(dn)) / (2 * h);
    ypy_at(Lambda);  // factor and solutions at the point
    // Kept as a copy because solns is allocated anew for the dense storage below.
    const Vec<double> s = solutions.solns;
    full_pattern(sparse, numbers.nsrow);
    sparse.xrhs.fill(0.0);
    mmm_princ_der1(p, 1, 2, 1);
    // With solutions s, the derivative of y'Py is s'dM s - 2 dr's, so the derivative pass must
    // come first and s must belong to Lambda.
    ypy_princ_der1(p);
    EXPECT_NEAR(derivs.devcc(p), fd, 1e-6 * (1 + std::fabs(fd)));
    // dense storage gives the same
    options.dense_mme = true;
    dense_storage("dpotrf");
    sparse.xrhs.fill(0.0);
    solutions.solns.alloc_b(Bounds{0, numbers.nsrow});
    for (int32_t i = 1; i < numbers.nsrow; ++i) solutions.solns(i) = s(i);
    // Saved before the second pass writes its result to the same element of devcc.
    const double sparse_value = derivs.devcc(p);
    mmm_princ_der1(p, 1, 2, 1);
    ypy_princ_der1(p);
    EXPECT_NEAR(derivs.devcc(p), sparse_value, 1e-10 * (1 + std::fabs(fd)));
    // The next parameter starts with ypy_at, which reads its pivot from the sparse storage.
    options.dense_mme = false;
  }
}

}  // namespace
}  // namespace tvn::test

namespace tvn::test {
namespace {

// Reduced-rank random regression: two basis functions of the animal's
// regression mapped to one component by the loadings.
class PrincRregTest : public PrincTest {
 protected:
  void SetUp() override {
    // Calls the grandparent's SetUp, skipping PrincTest's two-trait model; only the helpers
    // loadings, built and ypy_at are reused.
    AvInfoTest::SetUp();
    options.principal = true;
    nq_ = 1;
    nherd_ = 2;
    na_ = 8;
    per_level_ = 1;
    G_ = {{1.0, 0.0}, {0.0, 1.0}};
    rreg_traits(1, 1, 1, 2, 0);
    fixed(1, 1);
    matrix(1, 2, 1);
    random(1, 1, 1, 1, 1);
    model.ksfit(1, 1) = 2;
    model.kkmeta(0) = model.kkmeta(1) = 1;
    finish_model(8, 4);
    // One row per level, one column per coefficient. With Lambda the component's incidence value
    // is 1.1 - 0.6 = 0.5 at level 1, 1.1 at level 2 and 1.7 at level 3.
    basis_values({{1.0, -1.0}, {1.0, 0.0}, {1.0, 1.0}});
    model.rr_resvar = "HOM";
    auto& rv = residualvars;
    rv.eevec.alloc(1, 1);
    rv.eevec(1, 1) = 1.5;
    rv.detres.alloc(1);
    rv.trres1.alloc(1, 1);
    estimates.para_form.alloc_b(Bounds{0, 1});
    estimates.para_form(0) = estimates.para_form(1) = "Variance";
    common_effect(sire, dam, 2);
    loadings(Lambda);
    const double y[] = {10.2, 11.5, 9.8, 12.1, 10.9, 11.7, 9.4, 10.0, 11.1, 10.4, 9.9, 12.6, 10.3, 11.8};
    std::vector<std::vector<HandRec>> subjects(8);
    int i = 0;
    for (int a = 1; a <= 8; ++a)
      for (int v = 1; v <= 3; ++v)
        if ((a + v) % 3 != 0 && i < 14) {
          recs_.push_back({a, 1, a % 2 + 1, y[i++], 0, v});
          HandRec h;
          h.y = recs_.back().y;
          h.level = v;
          h.eqs = {herd_eq(1, a % 2 + 1), animal_eq(a, 1)};
          subjects[static_cast<size_t>(a - 1)].push_back(h);
        }
    write_all(subjects, recs_, {{1.5}});
    derivs.devcc.alloc(4);
    randomvars.td0.alloc(2, 2, 4);
    randomvars.td0.fill(0.0);
    randomvars.td0(1, 1, 2) = 1.0;  // parameter 2: loading of coefficient 1
    randomvars.td0(2, 1, 3) = 1.0;  // parameter 3: loading of coefficient 2
    full_pattern(sparse, numbers.nsrow);
  }
};

TEST_F(PrincRregTest, MatrixAndYpyDerivativesEqualTheirDifferences) {
  for (const int32_t p : {2, 3}) {
    SCOPED_TRACE(p);
    const int32_t c = p - 1;
    const double h = 0.25;
    Dense up = Lambda, dn = Lambda;
    up(c, 1) += h;
    dn(c, 1) -= h;
    const std::vector<double> a = built(up), b = built(dn);
    built(Lambda);
    sparse.dia.fill(0.0);
    sparse.xspars.fill(0.0);
    sparse.xrhs.fill(0.0);
    mmm_princ_der1(p, 1, 2, 1);
    const int32_t n = numbers.nsrow;
    size_t at = 0;
    double scale = 0;
    for (size_t q = 0; q < a.size(); ++q) scale = std::max(scale, std::fabs(a[q] - b[q]) / (2 * h));
    // If all differences were zero, the checks below would hold for a pass that does nothing.
    ASSERT_GT(scale, 0.0);
    for (int32_t i = 1; i < n; ++i)
      for (int32_t j = 1; j <= i; ++j, ++at)
        EXPECT_NEAR(stored(sparse, i, j), (a[at] - b[at]) / (2 * h), 1e-12 * scale) << i << "," << j;
    for (int32_t j = 1; j < n; ++j, ++at) EXPECT_NEAR(sparse.xrhs(j), (a[at] - b[at]) / (2 * h), 1e-12 * scale) << j;
    // y'Py
    const double e = 1e-5;
    Dense u2 = Lambda, d2 = Lambda;
    u2(c, 1) += e;
    d2(c, 1) -= e;
    const double fd = (ypy_at(u2) - ypy_at(d2)) / (2 * e);
    // The differences left the loadings and solutions at a shifted point; this brings both back to
    // Lambda.
    ypy_at(Lambda);
    full_pattern(sparse, numbers.nsrow);
    sparse.xrhs.fill(0.0);
    mmm_princ_der1(p, 1, 2, 1);
    ypy_princ_der1(p);
    EXPECT_NEAR(derivs.devcc(p), fd, 1e-6 * (1 + std::fabs(fd)));
  }
}

}  // namespace
}  // namespace tvn::test
