// Inverse residual matrices of multivariate subjects and their derivatives:
// the stored and the computed paths against each other and against finite
// differences, the record layouts of repeated records, invalid points.
#include <cmath>
#include <vector>

#include "covariance/covinv.h"
#include "common/means.h"
#include "covariance/param.h"
#include "mme/mme_internal.h"
#include "recode/recode.h"
#include "support/mme_builders.h"

namespace tvn::test {
namespace {

const Dense Se = {{4.0, 1.2}, {1.2, 9.0}};
const Dense Sr = {{1.5, 0.3}, {0.3, 0.0}};

class RinvMuvTest : public MmeTest {
 protected:
  // Two traits, trait 1 with repeated records and a "PEQ" effect (matrix 1
  // on both traits); residual parameters in the element form: the three of
  // Se, then (1,1) and (1,2) of the repeated-records matrix.
  void model_and_parameters(int32_t mobs) {
    traits(2, 1, 2, 2, 0);
    for (int32_t t = 1; t <= 2; ++t) fixed(t, 1);
    matrix(1, 2, 2);
    random(1, 1, 1, 1, 1, "PEQ", "pe");
    random(2, 1, 1, 2, 1, "PEQ", "pe");
    model.kovrnd(1) = "PEQ";
    finish_model(mobs, 4);
    auto& rv = residualvars;
    rv.peq_model = true;
    rv.krndpeq = 1;
    numbers.nq_repeats = 1;
    model.kqrun.alloc_b(Bounds{1, 4}, Bounds{0, 3});
    for (int32_t k = 0; k <= 1; ++k)
      for (int32_t i = 1; i <= 2; ++i) model.kqrun(i, k) = i;
    auto& e = estimates;
    e.para_form.alloc_b(Bounds{0, 1});
    e.para_form.fill("Original");
    e.logdiagonals.alloc_b(Bounds{0, 1});
    e.nrparm1 = 3;
    e.nrparm = e.nrdend = e.nrderivs = e.nparm = 5;
    e.iparnos.alloc(4, 5);
    const int32_t maps[5][3] = {{0, 1, 1}, {0, 1, 2}, {0, 2, 2}, {1, 1, 1}, {1, 1, 2}};
    for (int32_t p = 1; p <= 5; ++p) {
      for (int32_t i = 1; i <= 3; ++i) e.iparnos(i, p) = maps[p - 1][i - 1];
      e.iparnos(4, p) = 1;
    }
    residuals(Se, Sr);
  }
  // The covariance stage at these matrices: R and its derivative products
  // for every combination of at most `mobx` records, and dR/dtheta.
  void stored(int32_t mobx) {
    auto& rv = residualvars;
    auto& c = combinations;
    const int32_t nc = c.ncombi, nd = estimates.nrparm, mf = numbers.mfit;
    numbers.mobx = mobx;
    c.nncombi.alloc(nc);
    c.nncombi.fill(1);
    rv.eei.alloc(mobx, mobx, nc);
    rv.zzdiag.alloc(nc);
    rv.rd0.alloc(mf, mf, nd);
    rv.rd.alloc(mobx, mobx, nd, nc);
    rv.rdr.alloc(mobx, mobx, nc, nd);
    rv.llrd.alloc(mobx, mobx, nd, nc);
    rv.llrd2.alloc(nd, nc);
    rv.llrdr.alloc(nc, nd);
    rv.trres1.alloc(nd, nc);
    const covsource_t source = [](double*, int32_t k, int32_t& ipos, int32_t n, double* cov, bool& invalid) {
      (k == 0 ? Se : Sr).colmajor(cov, 2);
      ipos += k == 0 ? 3 : 2;
      invalid = false;
    };
    bool ifail = true;
    double x[1] = {0};
    rinverse_detail::rinverse_with(residualvars, x, nd, 1, ifail, source, [](int32_t, double*) {});
    ASSERT_FALSE(ifail);
  }
  // zig of the subject's leading block
  Dense inverse_at(int32_t& status) {
    get_rinv_muv(0, datavecs.icombi, datavecs.nobs, status);
    return zig_block();
  }
  // dR^-1/dtheta_p by central differences of the computed inverse.
  // dlogdet: the same for log |R| of the subject.
  Dense finite_difference(int32_t p, double* dlogdet = nullptr) {
    const double h = 1e-6;
    const int32_t slot = options.carry_tvar ? 1 : datavecs.icombi;
    // the element of Se or of the repeated-records matrix that p is
    auto& m = estimates.iparnos(1, p) == 0 ? residualvars.sige : residualvars.sigr;
    const int32_t i = estimates.iparnos(2, p), j = estimates.iparnos(3, p);
    const auto shift = [&](double d) {
      m(i, j) += d;
      if (i != j) m(j, i) += d;
    };
    int32_t st = 0;
    auto& det = residualvars.detres(slot);
    shift(h);
    det = 0.0;
    const Dense up = inverse_at(st);
    const double lup = det;
    shift(-2 * h);
    det = 0.0;
    const Dense dn = inverse_at(st);
    if (dlogdet) *dlogdet = (lup - det) / (2 * h);
    shift(h);
    return Dense::of(up.rows(), up.cols(), [&](int a, int b) { return (up(a, b) - dn(a, b)) / (2 * h); });
  }
  // nparm parameters, the first nres of them the residual's (the rest of
  // another matrix), with the derivatives dR/dtheta all zero and the traces
  // of R^-1 dR summed.
  static void residual_parameters(int32_t nparm, int32_t nres) {
    auto& e = estimates;
    e.nrparm = e.nrdend = e.nrderivs = e.nparm = nparm;
    e.iparnos.alloc(4, nparm);
    e.iparnos.fill(1);
    for (int32_t p = 1; p <= nres; ++p) e.iparnos(1, p) = 0;
    auto& rv = residualvars;
    rv.rd0.alloc(numbers.nq, numbers.nq, nparm);
    rv.rd0.fill(0.0);
    rv.trres1.alloc(nparm, 1);
    rv.llrd2.alloc(nparm, 1);
    rv.llrdr.alloc(1, nparm);
    rv.accum_trres1 = true;
  }
  // For k = 0..nparm the status of the subject's R^-1 (combination 1, nobs
  // records) and its derivative, the matrix, and R^-1 dR where it is formed;
  // then the log determinant and the traces.
  static std::vector<double> inverses_of(int32_t nparm, int32_t nobs) {
    std::vector<double> got;
    for (int32_t k = 0; k <= nparm; ++k) {
      int32_t status = 9;
      get_rinv_muv(k, 1, nobs, status);
      got.push_back(status);
      const Dense z = zig_block();  // column by column
      got.insert(got.end(), z.data().begin(), z.data().end());
      if (k >= 1 && status == 0)
        for (int32_t i = 1; i <= nobs; ++i) got.push_back(rdnow_ii(ddvecs, i));
    }
    got.push_back(residualvars.detres(1));
    for (int32_t k = 1; k <= nparm; ++k) got.push_back(residualvars.trres1(k, 1));
    return got;
  }
  static void expect_near(const Dense& a, const Dense& b, double tol) {
    ASSERT_EQ(a.rows(), b.rows());
    for (int i = 1; i <= a.rows(); ++i)
      for (int j = 1; j <= a.rows(); ++j) EXPECT_NEAR(a(i, j), b(i, j), tol) << i << "," << j;
  }
};

// Two records of trait 1 and one of trait 2, at times 5, 7 and 5.
std::vector<MmeRec> three_records() {
  return {{1, 10.0, {1, 0}, {}}, {1, 12.0, {1, 0}, {}}, {2, 20.0, {2, 0}, {}}};
}

TEST_F(RinvMuvTest, DerivativesOfTheInverseEqualFiniteDifferencesForEveryLayout) {
  for (const char* layout : {"XXXXXXX", "INDESCR", "ALIGNED", "TSELECT", "ZEROALL"}) {
    SCOPED_TRACE(layout);
    reset_records();
    options.batchrun = true;
    model_and_parameters(3);
    residualvars.repeat_resids = layout;
    subject(three_records(), 2);
    residualvars.iitime.alloc(3);
    residualvars.iitime(1) = 5;
    residualvars.iitime(2) = 7;
    residualvars.iitime(3) = 5;
    stored(3);
    numbers.mobx = 0;  // every subject computed here
    for (int32_t p = 1; p <= estimates.nrparm; ++p) {
      SCOPED_TRACE(testing::Message() << "parameter " << p);
      const Dense fd = finite_difference(p);
      int32_t status = 9;
      get_rinv_muv(p, datavecs.icombi, datavecs.nobs, status);
      double big = 0;
      for (double v : fd.data()) big = std::max(big, std::fabs(v));
      if (big == 0.0) {
        // R does not depend on it: R^-1 stays, and the subject is passed over
        EXPECT_EQ(status, -1);
        continue;
      }
      EXPECT_EQ(status, 0);
      expect_near(zig_block(), fd, 1e-6);
    }
  }
}

TEST_F(RinvMuvTest, SmallSubjectsWithRecordTimesEqualFiniteDifferences) {
  model_and_parameters(3);
  options.carry_tvar = true;
  residualvars.repeat_resids = "TSELECT";
  subject(three_records(), 2);
  residualvars.iitime.alloc(3);
  residualvars.iitime(1) = residualvars.iitime(3) = 5;
  residualvars.iitime(2) = 7;
  stored(3);
  residualvars.accum_trres1 = true;
  for (int32_t p = 1; p <= estimates.nrparm; ++p) {
    SCOPED_TRACE(testing::Message() << "parameter " << p);
    double dlogdet = 0;
    const Dense fd = finite_difference(p, &dlogdet);
    int32_t status = 9;
    residualvars.trres1.fill(0.0);
    get_rinv_muv(p, datavecs.icombi, datavecs.nobs, status);
    if (status == -1) continue;
    expect_near(zig_block(), fd, 1e-6);
    // tr(R^-1 dR/dtheta) = d log|R| / dtheta, in the first column with record times
    EXPECT_NEAR(residualvars.trres1(p, 1), dlogdet, 1e-6);
  }
}

// A diagonal residual matrix in the original form (EM runs): its parameter
// is mapped to the residual, so repeated records do not covary by it.
TEST_F(RinvMuvTest, DiagonalOriginalResidualParameterBelongsToTheResidual) {
  traits(1, 1, 1, 1, 0);
  fixed(1, 1);
  matrix(1, 1, 1);
  random(1, 1, 1, 1, 1, "PEQ", "pe");
  residualvars.peq_model = true;  // as the model map sets it for a "PEQ" effect
  finish_model(2, 1);
  residuals({{2.0}}, {{1.5}});
  model.diagonal(0) = true;
  model.cov.alloc_b(Bounds{1, 1}, Bounds{0, 1});
  model.cov(1, 0) = 2.0;
  auto& e = estimates;
  e.para_form.alloc_b(Bounds{0, 1});
  e.para_form.fill("Original");
  e.nparm = e.nrparm = 2;
  e.parvec.alloc(2);
  e.parnames.alloc(2);
  e.iparnos.alloc(4, 2);
  e.iparnos.fill(1);  // the start values of the maps
  e.jparnos.alloc_b(Bounds{1, 1}, Bounds{1, 1}, Bounds{0, 1}, Bounds{1, 1});
  int32_t npar = 0;
  covs2parvec_detail::transform_covs(0, npar, true);
  ASSERT_EQ(npar, 1);
  EXPECT_EQ(e.iparnos(1, 1), 0);
  EXPECT_EQ(e.jparnos(1, 1, 0, 1), 1);
  // the repeated-records parameter, as the "PEQ" matrix maps it
  e.iparnos(1, 2) = 1;
  residualvars.rd0.alloc(1, 1, 2);
  residualvars.rd0.fill(1.0);
  subject({{1, 10.0, {1, 0}, {}}, {1, 12.0, {1, 0}, {}}}, 1);
  for (int32_t p = 1; p <= 2; ++p) {
    SCOPED_TRACE(testing::Message() << "parameter " << p);
    const Dense fd = finite_difference(p);
    int32_t status = 9;
    get_rinv_muv(p, datavecs.icombi, 2, status);
    EXPECT_EQ(status, 0);
    expect_near(zig_block(), fd, 1e-6);
  }
}

// One trait without covariances among repeated records: R^-1 of a subject
// and its derivative held by their diagonals, with the values, status, log
// determinant and trace the full matrices give.
TEST_F(RinvMuvTest, OneTraitSubjectHeldByItsDiagonal) {
  traits(1, 1, 1, 1, 0);
  fixed(1, 1);
  matrix(1, 1, 1);
  random(1, 1, 1, 1);
  finish_model(4, 1);
  ASSERT_TRUE(ddvecs.rdiag);
  EXPECT_FALSE(ddvecs.zig.allocated());
  residuals({{2.5}});
  residual_parameters(2, 1);  // parameter 1: the residual variance; 2: not of the residual
  auto& rv = residualvars;
  rv.rd0(1, 1, 1) = 1.0;
  subject({{1, 10.0, {1, 0}, {}}, {1, 12.0, {1, 0}, {}}, {1, 11.0, {1, 0}, {}}, {1, 9.0, {1, 0}, {}}}, 1);
  const auto run = [] { return inverses_of(2, 4); };
  const std::vector<double> diagonal = run();
  // the full matrices among the records
  ddvecs.rdiag = false;
  size_zig(4, 0);
  rv.trres1.fill(0.0);
  EXPECT_EQ(run(), diagonal);
  EXPECT_DOUBLE_EQ(diagonal[1], 1 / 2.5);
  EXPECT_DOUBLE_EQ(diagonal[18], -1 / (2.5 * 2.5));  // dR^-1/dtheta_1, element (1,1)
  EXPECT_EQ(diagonal[38], -1);                        // R does not depend on parameter 2
}

// Several traits with a diagonal residual matrix, in any layout of the
// repeats: R^-1 of a subject and its derivatives held by their diagonals,
// with the bits the whole matrix inverted in the units of the traits' scales
// gives (values, status, log determinant summed in the order of the pivots,
// traces). The scaled variances put the traits in the order 2, 3, 1.
TEST_F(RinvMuvTest, SeveralTraitsWithADiagonalResidualHeldByTheirDiagonals) {
  for (const char* layout : {"XXXXXXX", "ALIGNED", "ZEROALL"}) {
    SCOPED_TRACE(layout);
    reset_records();
    traits(3, 1, 1, 3, 0);
    for (int32_t t = 1; t <= 3; ++t) {
      fixed(t, 1);
      random(t, 1, 1, t);
    }
    matrix(1, 3, 3);
    model.diagonal(0) = true;
    finish_model(9, 1);
    ASSERT_TRUE(ddvecs.rdiag);
    EXPECT_FALSE(ddvecs.zig.allocated());
    residualvars.repeat_resids = layout;
    const std::vector<double> var = {2.0, 0.9, 2.7};
    residuals(Dense::of(3, 3, [&](int i, int j) { return i == j ? var[static_cast<size_t>(i - 1)] : 0.0; }));
    means.tr_var.alloc(3);
    means.nrec.alloc(3);
    const std::vector<double> sd = {1.0, 0.5, 1.0};  // scales 1, 0.25, 1
    for (int32_t t = 1; t <= 3; ++t) {
      means.tr_var(t) = sd[static_cast<size_t>(t - 1)];
      means.nrec(t) = 10;
    }
    residual_parameters(4, 3);  // 1..3: the residual variances; 4: another matrix's
    auto& rv = residualvars;
    rv.rd0(1, 1, 1) = 0.7;
    rv.rd0(2, 2, 2) = 1.9;
    rv.rd0(3, 3, 3) = 1.0;
    std::vector<MmeRec> recs;
    for (const int32_t t : {1, 1, 1, 2, 2, 3, 3, 3, 3}) recs.push_back({t, 10.0 * t, {1, 0}, {}});
    subject(recs, 1);
    const auto run = [] { return inverses_of(4, 9); };
    const std::vector<double> diagonal = run();
    EXPECT_NEAR(diagonal[1], 1 / 2.0, 1e-15);
    EXPECT_NEAR(diagonal[1 + 3 * 9 + 3], 1 / 0.9, 1e-14);  // element (4, 4): trait 2
    EXPECT_NEAR(rv.detres(1), 3 * std::log(2.0) + 2 * std::log(0.9) + 4 * std::log(2.7), 1e-13);
    EXPECT_NEAR(rv.trres1(2, 1), 2 * 1.9 / 0.9, 1e-13);
    // the whole matrices among the records
    ddvecs.rdiag = false;
    size_zig(9, 0);
    rv.trres1.fill(0.0);
    EXPECT_EQ(run(), diagonal);
  }
}

// Three correlated traits with aligned repeats and no covariances among
// repeated records: R among a subject's records is block diagonal, one block
// per set of aligned records, and is held by its blocks. R^-1, log |R| and,
// for each residual parameter, dR^-1/dtheta, R^-1 dR/dtheta and its trace
// against the dense matrices among all the records; a parameter R does not
// depend on leaves R^-1; a block not positive definite makes the point
// invalid.
TEST_F(RinvMuvTest, AlignedRecordsOfCorrelatedTraitsHeldByTheirBlocks) {
  traits(3, 1, 1, 3, 0);
  for (int32_t t = 1; t <= 3; ++t) {
    fixed(t, 1);
    random(t, 1, 1, t);
  }
  matrix(1, 3, 3);
  residualvars.repeat_resids = "ALIGNED";
  finish_model(6, 1);
  ASSERT_TRUE(ddvecs.rblock);
  EXPECT_FALSE(ddvecs.rdiag);
  EXPECT_FALSE(ddvecs.zig.allocated());
  const Dense se = {{2.0, 0.6, -0.9}, {0.6, 1.1, 0.4}, {-0.9, 0.4, 3.2}};
  residuals(se);  // every subject computed
  means.tr_var.alloc(3);
  means.nrec.alloc(3);
  const std::vector<double> sd = {1.0, 0.5, 2.0};
  for (int32_t t = 1; t <= 3; ++t) {
    means.tr_var(t) = sd[static_cast<size_t>(t - 1)];
    means.nrec(t) = 10;
  }
  // parameters 1..6: the elements (1,1), (1,2), (1,3), (2,2), (2,3), (3,3)
  // of the residual matrix; 7: another matrix's
  residual_parameters(7, 6);
  const int32_t el[6][2] = {{1, 1}, {1, 2}, {1, 3}, {2, 2}, {2, 3}, {3, 3}};
  for (int32_t p = 1; p <= 6; ++p) {
    const int32_t i = el[p - 1][0], j = el[p - 1][1];
    residualvars.rd0(i, j, p) = residualvars.rd0(j, i, p) = 1.0;
  }
  // three records of trait 1, one of trait 2, two of trait 3: the blocks
  // are records (1, 4, 5), (2, 6) and (3)
  const std::vector<int32_t> trait = {1, 1, 1, 2, 3, 3}, rank = {1, 2, 3, 1, 1, 2};
  std::vector<MmeRec> recs;
  for (const int32_t t : trait) recs.push_back({t, 10.0 * t, {1, 0}, {}});
  subject(recs, 1);
  const int32_t c = datavecs.icombi;
  const auto among_records = [&](const Dense& s) {
    return Dense::of(6, 6, [&](int a, int b) {
      const auto u = static_cast<size_t>(a - 1), v = static_cast<size_t>(b - 1);
      return rank[u] == rank[v] ? s(trait[u], trait[v]) : 0.0;
    });
  };
  const Dense R = among_records(se), Ri = gauss_jordan_inverse(R);
  int32_t status = 9;
  get_rinv_muv(0, c, 6, status);
  EXPECT_EQ(status, 0);
  expect_near(zig_block(), Ri, 1e-14);
  EXPECT_NEAR(residualvars.detres(c), logdet(R), 1e-13);
  EXPECT_EQ(ddvecs.zlen(5), 3);
  EXPECT_EQ(ddvecs.zlen(6), 2);
  EXPECT_EQ(ddvecs.zlen(3), 1);
  for (int32_t p = 1; p <= 6; ++p) {
    SCOPED_TRACE(testing::Message() << "parameter " << p);
    const int32_t i = el[p - 1][0], j = el[p - 1][1];
    const Dense dR = among_records(Dense::of(3, 3, [&](int a, int b) { return (a == i && b == j) || (a == j && b == i) ? 1.0 : 0.0; }));
    residualvars.trres1.fill(0.0);
    status = 9;
    get_rinv_muv(p, c, 6, status);
    EXPECT_EQ(status, 0);
    const Dense P = Ri * dR;
    expect_near(zig_block(), Dense(6) - P * Ri, 1e-13);
    const Dense rdnow = Dense::of(6, 6, [](int a, int b) {
      const int32_t s = block_slot(ddvecs, a, b);
      return s > 0 ? ddvecs.rdblk(s, b) : 0.0;
    });
    expect_near(rdnow, P, 1e-13);
    EXPECT_NEAR(residualvars.trres1(p, 1), dense_trace(P), 1e-13);
  }
  status = 9;
  get_rinv_muv(7, c, 6, status);
  EXPECT_EQ(status, -1);
  expect_near(zig_block(), Ri, 1e-14);
  // traits 1 and 3 correlated beyond 1: the point is invalid
  clear_screen();
  residualvars.sige(1, 3) = residualvars.sige(3, 1) = 3.0;
  get_rinv_muv(0, c, 6, status);
  EXPECT_EQ(status, 2);
  EXPECT_NE(screen_text().find("Residual cov. matrix not positive definite"), std::string::npos) << screen_text();
}

// A subject of more records than the whole matrices among a subject's
// records hold (made for the subjects before it): R^-1 grows them and is,
// with its derivatives, log |R| and the traces, what matrices made for the
// subject give.
TEST_F(RinvMuvTest, WholeMatricesGrowToALargerSubject) {
  options.batchrun = true;
  model_and_parameters(5);
  ASSERT_FALSE(ddvecs.rdiag || ddvecs.rblock);
  residualvars.repeat_resids = "ALIGNED";
  subject({{1, 10.0, {1, 0}, {}}, {1, 12.0, {1, 0}, {}}, {1, 11.0, {1, 0}, {}}, {2, 20.0, {2, 0}, {}},
           {2, 21.0, {2, 0}, {}}},
          2);
  stored(5);
  numbers.mobx = 0;  // the subject computed
  const int32_t np = estimates.nrparm;
  ASSERT_GE(ddvecs.zig.extent(1), 5);
  residualvars.trres1.fill(0.0);
  const std::vector<double> want = inverses_of(np, 5);
  ddvecs.zig.clear();
  ddvecs.llzig.clear();
  size_zig(2, 0);
  residualvars.trres1.fill(0.0);
  const std::vector<double> got = inverses_of(np, 5);
  EXPECT_EQ(ddvecs.zig.extent(1), 5);
  EXPECT_EQ(got, want);
}

// The work matrices of the whole inverse among the records of the largest
// subject: their size said with the reason they are held whole, and a size
// beyond the machine a stop before they are made.
TEST_F(RinvMuvTest, WorkMatricesOfALargeSubjectAreReportedBeforeTheyAreMade) {
  model_and_parameters(3);
  ASSERT_FALSE(ddvecs.rdiag);
  numbers.mobs = 1 << 20;
  EXPECT_STOP(mme::ensure_scratch(ddvecs),
              " Residual matrices among a subject's records held whole (by their diagonals only for one trait, a\n"
              " diagonal residual matrix or \"RPTCOV ZEROALL\", by their blocks for \"RPTCOV ALIGNED\"; neither with\n"
              " random regression or covariances of repeats):\n"
              " Work matrices among the 1048576 records of the largest subject: 21990236749824 bytes\n"
              " Work matrices among the 1048576 records of the largest subject: more memory needed than this machine has\n");
  EXPECT_FALSE(ddvecs.ww1.allocated());
}

TEST_F(RinvMuvTest, StoredAndComputedPathsAgreeAtTheStoredSize) {
  for (const char* layout : {"XXXXXXX", "INDESCR", "ALIGNED"}) {
    SCOPED_TRACE(layout);
    reset_records();
    options.batchrun = true;
    model_and_parameters(3);
    residualvars.repeat_resids = layout;
    subject({{1, 10.0, {1, 0}, {}}}, 1);  // a combination that parameter 3 does not touch
    subject(three_records(), 2);
    stored(3);
    const int32_t c = datavecs.icombi;
    const double det = residualvars.detres(c);
    for (int32_t k = 0; k <= estimates.nrparm; ++k) {
      SCOPED_TRACE(testing::Message() << "parameter " << k);
      int32_t s1 = 9, s2 = 9;
      numbers.mobx = 3;  // the subject's 3 records are stored
      get_rinv_muv(k, c, 3, s1);
      const Dense a = zig_block();
      numbers.mobx = 2;  // one record more than stored
      get_rinv_muv(k, c, 3, s2);
      EXPECT_EQ(s1, s2);
      // a subject passed over keeps R^-1 on the computed path only
      if (s1 == 0) expect_near(zig_block(), a, 1e-12);
    }
    EXPECT_NEAR(residualvars.detres(c), det, 1e-12);
    // the single record: no dependence on the variance of trait 2
    int32_t s = 9;
    numbers.mobx = 3;
    get_rinv_muv(3, 1, 1, s);
    EXPECT_EQ(s, -1);
    EXPECT_EQ(ddvecs.zig(1, 1), 0.0);
    numbers.mobx = 0;
    get_rinv_muv(3, 1, 1, s);
    EXPECT_EQ(s, -1);
    EXPECT_NEAR(ddvecs.zig(1, 1), 1 / 5.5, 1e-12);  // R^-1 kept
  }
}

TEST_F(RinvMuvTest, ARankDeficientSubjectMakesThePointInvalid) {
  for (bool timed : {false, true}) {
    SCOPED_TRACE(timed ? "record times" : "computed");
    reset_records();
    options.batchrun = true;
    clear_screen();
    model_and_parameters(3);
    options.carry_tvar = timed;
    residualvars.iitime.alloc(3);
    residualvars.iitime.fill(1);
    residualvars.repeat_resids = "INDESCR";
    // R = Sr + Se with Se(1,1) = 0: the two records of trait 1 are one
    residualvars.sige(1, 1) = 0.0;
    residualvars.sige(1, 2) = residualvars.sige(2, 1) = 0.0;
    subject(three_records(), 2);
    int32_t status = 9;
    get_rinv_muv(0, datavecs.icombi, 3, status);
    EXPECT_EQ(status, 2);
    EXPECT_NE(screen_text().find(timed ? "Residual covar. matrix not of full rank" : "Residual cov. matrix not of full rank"),
              std::string::npos);
    EXPECT_NE(screen_text().find("Rank        =           2"), std::string::npos) << screen_text();
  }
}

TEST_F(RinvMuvTest, SubjectInversesAndLogDeterminants) {
  model_and_parameters(3);
  residualvars.repeat_resids = "ZEROALL";
  subject(three_records(), 2);
  int32_t status = 9;
  // records of different traits uncorrelated: block-diagonal by trait
  const Dense z = inverse_at(status);
  const Dense b1 = gauss_jordan_inverse({{5.5, 1.5}, {1.5, 5.5}});
  expect_near(z, {{b1(1, 1), b1(1, 2), 0}, {b1(2, 1), b1(2, 2), 0}, {0, 0, 1 / 9.0}}, 1e-12);
  EXPECT_FALSE(ddvecs.llzig(1, 3));
  EXPECT_NEAR(residualvars.detres(datavecs.icombi), std::log((5.5 * 5.5 - 1.5 * 1.5) * 9.0), 1e-12);

  // a smaller subject after it: nothing left outside its block
  subject({{1, 10.0, {1, 0}, {}}}, 1);
  inverse_at(status);
  EXPECT_NEAR(ddvecs.zig(1, 1), 1 / 5.5, 1e-12);
  for (int32_t i = 1; i <= 3; ++i)
    for (int32_t j = 1; j <= 3; ++j)
      if (i + j > 2) {
        EXPECT_EQ(ddvecs.zig(i, j), 0.0) << i << "," << j;
      }

  // record times carried: subjects of one combination differ; their log
  // determinants are summed in the first element
  options.carry_tvar = true;
  residualvars.repeat_resids = "TSELECT";
  residualvars.iitime.alloc(3);
  residualvars.detres.fill(0.0);
  subject({{1, 10.0, {1, 0}, {}}, {2, 20.0, {2, 0}, {}}}, 2);
  double sum = 0;
  for (int32_t t2 : {1, 2}) {
    residualvars.iitime(1) = 1;
    residualvars.iitime(2) = t2;
    inverse_at(status);
    const double c12 = t2 == 1 ? 1.5 : 0.3;  // same time: Se + Sr
    sum += std::log(5.5 * 9.0 - c12 * c12);
    EXPECT_NEAR(residualvars.detres(1), sum, 1e-12);
  }
  EXPECT_EQ(residualvars.detres(2), 0.0);
}

}  // namespace
}  // namespace tvn::test
