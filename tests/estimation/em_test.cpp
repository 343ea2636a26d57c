// EM iterates on models whose REML optimum is known: a small animal model
// against the optimum of the dense REML, and the balanced one-way model with
// its closed form. The likelihood is the dense REML; the EM step works on
// the dense mixed model matrix, the in-core relationship inverse and the
// recoded data as an analysis leaves them.
#include "estimation/em.h"

#include <cmath>
#include <fstream>
#include <sstream>

#include "em_fixture.h"
#include "estimation/estimation.h"
#include "pxem/pxem.h"

namespace tvn::test {
namespace {

std::string slurp(const std::string& name) {
  std::ifstream f(name);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class EmTest : public EmFixture {
 protected:
  double start_logl() {
    double m2 = 0, l = 0;
    call_loglike(&estimates.parvec(1), estimates.nparm, m2, l, 1);
    return l;
  }
  void expect_rising() {
    for (size_t i = 1; i < trace.size(); ++i) EXPECT_GE(trace[i], trace[i - 1] - 1e-9) << "evaluation " << i;
  }
  // EM alone (search type 5) from the parameter vector: at most maxits
  // iterates, log L rising throughout; returns the iterates run.
  int32_t run_em(int32_t maxits) {
    maximise.search_type = 5;
    double logl = start_logl();
    int32_t iter = 0;
    em_algorithm(maxits, iter, logl, 0.0);
    expect_rising();
    return iter;
  }
};

TEST_F(EmTest, IteratesRaiseLogLAndReachTheDenseOptimum) {
  make(70, 13, 2.0, 3.0, 4.5, 1.0);
  double m2 = 0;
  const std::vector<double> opt = optimum(m2);
  maximise.emconv_like = 1e-9;
  const int32_t iter = run_em(2000);
  EXPECT_TRUE(maximise.converged);
  EXPECT_GT(iter, 5);
  const auto c = components();
  EXPECT_NEAR(c[0], opt[0], 2e-3 * opt[0]);
  EXPECT_NEAR(c[1], opt[1], 2e-3 * opt[1]);
  EXPECT_NEAR(estimates.xbest, -0.5 * m2, 1e-4);
  // the iterate-0 line, one line per iterate and the end message
  const std::string it = slurp("Iterates");
  EXPECT_NE(it.find("*** (PX-) EM has converged"), std::string::npos);
  EXPECT_NE(it.find("Last change in log L"), std::string::npos);
  EXPECT_TRUE(solutions.solserrors);
}

// PX-EM reaches the same optimum in fewer iterates than plain EM, with the
// dense and with the compressed storage (the M-step reads the data part the
// build keeps beside the inverse).
TEST_F(EmTest, PxemReachesTheOptimumFaster) {
  bool sparse = false;
  const auto run = [&](bool px) {
    options.pxem = px;
    sparse_mode = sparse;
    make(70, 13, 2.0, 3.0, 4.5, 1.0);
    set_f4px();
    maximise.emconv_like = 1e-9;
    const int32_t iter = run_em(3000);
    EXPECT_TRUE(maximise.converged);
    const auto c = components();
    restart();
    trace.clear();
    return std::make_pair(iter, c);
  };
  const auto [nem, em] = run(false);
  for (const bool s : {false, true}) {
    SCOPED_TRACE(s ? "compressed" : "dense");
    sparse = s;
    const auto [npx, px] = run(true);
    EXPECT_LT(npx, nem / 2);
    EXPECT_NEAR(px[0], em[0], 2e-3 * em[0]);
    EXPECT_NEAR(px[1], em[1], 2e-3 * em[1]);
  }
}

// The relationship inverse given as a general inverse (its elements, no
// pedigree) takes the steps of the NRM pass through the pedigree; so does
// the matrix declared diagonal, whose quadratic form uses every element.
// The Mendelian-sampling weights read from the file of the relationship
// inverse: one EM round is the dense EM step, sigma2 + 2 sigma4 / m dlogL /
// dsigma2 (m the records, or the animals); a diagonal record shorter than
// the animals stops the run naming the file.
TEST_F(EmTest, MendelianWeightsFromTheFileOfTheInverse) {
  make(40, 13, 2.0, 3.0, 4.5, 1.0);
  geninverse.nrmcore(1) = false;
  const auto write = [&](size_t weights) {
    const auto el = lower(ainv_);
    RecWriter w(nrm_filename(1));
    w.put(nanim, int32_t{1}, nanim, false, int64_t{0});
    w.put(static_cast<int32_t>(el.size()), 0.0, 0.0);
    w.put(std::vector<double>(dinv_.begin(), dinv_.begin() + static_cast<std::ptrdiff_t>(weights)));
    for (const auto& x : el) w.put(x.col, x.row, x.v);
    w.close();
  };
  write(40);
  const dense_reml_t d = dense_reml(dm, {{4.5}, {1.0}});
  run_em(1);
  const auto c = components();
  EXPECT_NEAR(c[0], 4.5 + 2 * 4.5 * 4.5 / 28 * d.devl1[0], 1e-9);
  EXPECT_NEAR(c[1], 1.0 + 2 * 1.0 * 1.0 / 40 * d.devl1[1], 1e-9);
  write(39);
  EXPECT_STOP(run_em(1), "   ... the diagonal record of file \"nrminvers1.bin\" holds          39 weights for          40 levels");
}

TEST_F(EmTest, GeneralInverseTakesTheStepsOfTheNrm) {
  const auto steps = [&](const std::string& kov, bool diag) {
    make(70, 13, 2.0, 3.0, 4.5, 1.0);
    if (kov == "GIN") {
      model.kovrnd(1) = "GIN";
      gin_incore(1, ainv_, false);
      pedigreelist.jdwec.fill(0);
      pedigreelist.kdwec.fill(0);
    }
    model.diagonal(1) = diag;
    EXPECT_EQ(run_em(6), 6);
    std::vector<double> p = {estimates.parvec(1), estimates.parvec(2)};
    restart();
    trace.clear();
    return p;
  };
  const std::vector<double> nrm = steps("NRM", false);
  for (const bool diag : {false, true}) {
    SCOPED_TRACE(diag ? "diagonal" : "full");
    const std::vector<double> gin = steps("GIN", diag);
    EXPECT_NEAR(gin[0], nrm[0], 1e-10 * nrm[0]);
    EXPECT_NEAR(gin[1], nrm[1], 1e-10 * nrm[1]);
  }
}

// The compressed factor storage, with the sparse inverse within the
// factor's pattern by columns and by supernodes, takes the same EM steps as
// the dense storage.
TEST_F(EmTest, SparseStorageTakesTheStepsOfTheDenseOne) {
  const auto steps = [&](bool sparse, bool nodes) {
    sparse_mode = sparse;
    options.supernode = nodes;
    make(70, 13, 2.0, 3.0, 4.5, 1.0);
    EXPECT_EQ(run_em(6), 6);
    std::vector<double> p = {estimates.parvec(1), estimates.parvec(2)};
    restart();
    trace.clear();
    return p;
  };
  const std::vector<double> dense = steps(false, false);
  for (const bool nodes : {false, true}) {
    SCOPED_TRACE(nodes ? "supernodes" : "columns");
    const std::vector<double> sp = steps(true, nodes);
    EXPECT_NEAR(sp[0], dense[0], 1e-10 * dense[0]);
    EXPECT_NEAR(sp[1], dense[1], 1e-10 * dense[1]);
  }
  EXPECT_NE(dense[0], 4.5);
}

// The closed form of the balanced one-way model: sigma2_e = MSW,
// sigma2_a = (MSB - MSW) / n.
TEST_F(EmTest, BalancedOneWayReachesTheClosedForm) {
  const int32_t a = 8, n = 5;
  std::vector<double> y;
  for (int32_t g = 0; g < a; ++g) {
    const double u = 2.0 * gauss();
    for (int32_t j = 0; j < n; ++j) y.push_back(20.0 + u + 1.5 * gauss());
  }
  double grand = 0;
  for (double v : y) grand += v / (a * n);
  double ssb = 0, ssw = 0;
  for (int32_t g = 0; g < a; ++g) {
    double m = 0;
    for (int32_t j = 0; j < n; ++j) m += y[g * n + j] / n;
    ssb += n * (m - grand) * (m - grand);
    for (int32_t j = 0; j < n; ++j) ssw += (y[g * n + j] - m) * (y[g * n + j] - m);
  }
  const double msb = ssb / (a - 1), msw = ssw / (a * (n - 1));
  ASSERT_GT(msb, msw);
  make_oneway(a, n, y, 1.0, 1.0);
  maximise.emconv_like = 1e-10;
  run_em(5000);
  const auto c = components();
  EXPECT_NEAR(c[0], msw, 1e-4 * msw);
  EXPECT_NEAR(c[1], (msb - msw) / n, 1e-3 * (msb - msw) / n);
}

// MSB < MSW: the optimum lies at sigma2_a = 0, which EM approaches from
// above while log L keeps rising.
TEST_F(EmTest, OneWayWithMsbBelowMswDrivesTheGroupVarianceToZero) {
  const int32_t a = 6, n = 4;
  std::vector<double> y;
  for (int32_t g = 0; g < a; ++g)
    for (int32_t j = 0; j < n; ++j) y.push_back(5.0 + (j % 2 ? 1.0 : -1.0) * (1 + 0.1 * g) + 0.01 * g);
  make_oneway(a, n, y, 1.0, 1.0);
  run_em(300);
  const auto c = components();
  EXPECT_GT(c[1], 0.0);
  EXPECT_LT(c[1], 1e-2);
  // sigma2_e tends to the pooled mean square of the boundary, SS / (N - 1)
  double mean = 0, ss = 0;
  for (double v : y) mean += v / (a * n);
  for (double v : y) ss += (v - mean) * (v - mean);
  EXPECT_NEAR(c[0], ss / (a * n - 1), 2e-2 * c[0]);
}

// A plain-EM iterate that lowers log L is a wrong step: the previous
// parameters come back and the call ends not converged.
TEST_F(EmTest, WrongStepRestoresTheParameters) {
  make(60, 13, 2.0, 3.0, 4.0, 1.0);
  maximise.search_type = 5;
  double logl = start_logl();
  const std::vector<double> before = {estimates.parvec(1), estimates.parvec(2)};
  // the likelihood of every point after the first is lower
  auto inner = likefns.loglike;
  int calls = 0;
  likefns.loglike = [&, inner](double* x, int32_t np, double& m2, double& l, int32_t iopt) {
    inner(x, np, m2, l, iopt);
    if (++calls > 1) {
      l -= 10.0;
      m2 += 20.0;
    }
  };
  int32_t iter = 0;
  em_algorithm(10, iter, logl, 0.0);
  EXPECT_FALSE(maximise.converged);
  EXPECT_EQ(iter, 1);
  EXPECT_EQ(estimates.parvec(1), before[0]);
  EXPECT_EQ(estimates.parvec(2), before[1]);
  EXPECT_NE(slurp("TAVRIN.log").find("(PX-)EM iterate produced wrong step - aborted"), std::string::npos);
  EXPECT_FALSE(solutions.solserrors);
}

// Fewer than one iterate: no evaluation, no line; a later call (counter
// above 0) writes no iterate-0 line.
TEST_F(EmTest, NoIterateAndLaterCalls) {
  make(40, 13, 2.0, 3.0, 4.0, 1.0);
  maximise.search_type = 5;
  double logl = start_logl();
  const int before = evaluations;
  int32_t iter = 0;
  em_algorithm(0, iter, logl, 0.0);
  EXPECT_EQ(evaluations, before);
  EXPECT_EQ(iter, 0);
  EXPECT_FALSE(solutions.solserrors);
  iter = 7;
  em_algorithm(1, iter, logl, 0.0);
  EXPECT_EQ(iter, 8);
  const std::string it = slurp("Iterates");
  EXPECT_EQ(it.find(" EM    0"), std::string::npos) << it;
  EXPECT_NE(it.find(" EM    8"), std::string::npos) << it;
}

// A residual component held fixed keeps its value through the update; the
// random-effect component moves.
TEST_F(EmTest, FixedResidualComponentKeepsItsValue) {
  make(60, 13, 2.0, 3.0, 4.0, 1.0);
  fixparameters.fixcovparm.alloc(estimates.nparm);
  fixparameters.fixcovparm.fill(logical(false));
  fixparameters.fixcovparm(1) = true;
  EXPECT_EQ(run_em(5), 5);
  EXPECT_EQ(estimates.parvec(1), 4.0);
  EXPECT_NE(estimates.parvec(2), 1.0);
}

TEST(EmSymTrace, CountsTheLowerTriangleOnly) {
  // A and B symmetric of order 3 in a leading dimension of 4; the strict
  // upper triangles hold garbage that must not be read
  const int32_t ld = 4;
  std::vector<double> a(16, 99.0), b(16, -77.0);
  const double av[3][3] = {{2, 1, 0.5}, {1, 3, -1}, {0.5, -1, 4}};
  const double bv[3][3] = {{1, 0, 2}, {0, 5, 0.25}, {2, 0.25, -1}};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j <= i; ++j) {
      a[j * ld + i] = av[i][j];
      b[j * ld + i] = bv[i][j];
    }
  double want = 0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) want += av[i][j] * bv[j][i];
  EXPECT_DOUBLE_EQ(em_detail::calc_symtrace(3, ld, a.data(), b.data()), want);
  // a zero of B hides whatever A holds there
  a[0 * ld + 1] = 1e300;
  EXPECT_DOUBLE_EQ(em_detail::calc_symtrace(3, ld, a.data(), b.data()), want);
}

// M of the residual system sums tr(R^-1 dR R^-1 dR) over the records of
// each combination: with repeated records (three records of one trait) it
// takes all three, not one per trait.
TEST(EmTraceQr, RepeatedRecordsCountEveryRecord) {
  reset_records();
  numbers.nq = 1;
  numbers.mobx = 3;
  estimates.nrparm = 1;
  auto& cb = combinations;
  cb.ncombi = 2;
  cb.nqcombi.alloc(1, 2);
  cb.nqcombi(1, 1) = 3;  // five subjects with three records
  cb.nqcombi(1, 2) = 1;  // two with one
  cb.nncombi.alloc(2);
  cb.nncombi(1) = 5;
  cb.nncombi(2) = 2;
  auto& rv = residualvars;
  rv.rd.alloc(3, 3, 1, 2);
  rv.rd.fill(0.0);
  rv.llrd.alloc(3, 3, 1, 2);
  rv.llrd.fill(logical(false));
  rv.llrd2.alloc(1, 2);
  rv.llrd2.fill(logical(true));
  const double s2 = 4.0;  // R = s2 I: R^-1 dR = I / s2
  for (int32_t c = 1; c <= 2; ++c)
    for (int32_t i = 1; i <= cb.nqcombi(1, c); ++i) {
      rv.rd(i, i, 1, c) = 1.0 / s2;
      rv.llrd(i, i, 1, c) = true;
    }
  em_detail::emstate_t st;
  st.mres.alloc(1, 1);
  em_detail::trace_qr(st);
  EXPECT_DOUBLE_EQ(st.mres(1, 1), (5 * 3 + 2 * 1) / (s2 * s2));
  reset_records();
}

// Two traits with records missing (three trait combinations): the MME
// solutions are the dense BLUP, and one EM step is the dense EM update,
// G = sum a^ij (u_i u_j' + PEV_ij) / levels with PEV = G* - G* Z'PZ G*, and
// the residual components solving M theta = v from the expected residual
// cross-products e e' + R - R P R of every subject.
TEST_F(EmTest, TwoTraitStepIsTheDenseEmUpdate) {
  options.emalgorithm = true;
  make_two_traits(30, 13, {6, 2, 5}, {4, 1.5, 3});
  double m2 = 0, l = 0;
  call_loglike(&estimates.parvec(1), estimates.nparm, m2, l, 1);
  const int n = numbers.nsrow, ld = densemme.zhzfull.extent(1), one = 1;
  int info = 0;
  std::vector<double> s(n);
  for (int i = 0; i < n; ++i) s[i] = sparse.xrhs(i + 1);
  dpotrs_("L", &n, &one, densemme.zhzfull.data(), &ld, s.data(), &n, &info, 1);
  // dense BLUP: u = (A x G) Z' P y
  const int nr = dm.y.size();
  // V
  std::vector<double> V(nr * nr, 0.0);
  const double R[2][2] = {{6, 2}, {2, 5}}, G[2][2] = {{4, 1.5}, {1.5, 3}};
  const auto& z = dm.effects[0].z;
  const auto& A = dm.effects[0].a;
  auto colof = [&](int r) {
    for (int c = 0; c < z.cols(); ++c)
      if (z(r + 1, c + 1) != 0) return c;
    return -1;
  };
  for (int a = 0; a < nr; ++a)
    for (int b = 0; b < nr; ++b) {
      double v = dm.subject[a] == dm.subject[b] ? R[dm.trait[a] - 1][dm.trait[b] - 1] : 0.0;
      const int ca = colof(a), cb = colof(b);
      v += A(ca / 2 + 1, cb / 2 + 1) * G[ca % 2][cb % 2];
      V[b * nr + a] = v;
    }
  Dense Vm(nr);
  for (int a = 0; a < nr; ++a)
    for (int b = 0; b < nr; ++b) Vm(a + 1, b + 1) = V[b * nr + a];
  const Dense Vi = gauss_jordan_inverse(Vm);
  const int p = dm.x.cols();
  Dense X(nr, p);
  for (int a = 0; a < nr; ++a)
    for (int j = 0; j < p; ++j) X(a + 1, j + 1) = dm.x(a + 1, j + 1);
  const Dense XtVi = transpose(X) * Vi;
  const Dense P = [&] {
    const Dense M = gauss_jordan_inverse(XtVi * X);
    const Dense Q = transpose(XtVi) * M * XtVi;
    Dense Pm = Vi;
    for (int a = 0; a < nr; ++a)
      for (int b = 0; b < nr; ++b) Pm(a + 1, b + 1) -= Q(a + 1, b + 1);
    return Pm;
  }();
  std::vector<double> py(nr, 0.0);
  for (int a = 0; a < nr; ++a)
    for (int b = 0; b < nr; ++b) py[a] += P(a + 1, b + 1) * dm.y[b];
  for (int l = 0; l < 30; ++l)
    for (int t = 0; t < 2; ++t) {
      double u = 0;
      for (int r = 0; r < nr; ++r) {
        const int c = colof(r);
        u += A(l + 1, c / 2 + 1) * G[t][c % 2] * py[r];
      }
      const double mme = s[4 + 2 * l + t];
      EXPECT_NEAR(mme, u, 1e-9 * (1 + std::fabs(u))) << "level " << l + 1 << " trait " << t + 1;
    }
  // dense EM update of G: (1/n) sum a^ij (u_is u_jt + PEV(is,jt)), PEV = G* - G* Z'PZ G*
  const int na = 30, nu = 60;
  Dense Gs(nu);
  for (int i = 0; i < nu; ++i)
    for (int j = 0; j < nu; ++j) Gs(i + 1, j + 1) = A(i / 2 + 1, j / 2 + 1) * G[i % 2][j % 2];
  Dense Z(nr, nu);
  for (int r = 0; r < nr; ++r) Z(r + 1, colof(r) + 1) = 1;
  const Dense GZ = Gs * transpose(Z);
  const Dense PEVm = GZ * P * transpose(GZ);
  std::vector<double> u(nu, 0.0);
  for (int i = 0; i < nu; ++i)
    for (int r = 0; r < nr; ++r) u[i] += GZ(i + 1, r + 1) * py[r];
  const Dense Ainv = gauss_jordan_inverse(A);
  double gnew[2][2] = {{0, 0}, {0, 0}};
  for (int i = 0; i < na; ++i)
    for (int j = 0; j < na; ++j)
      for (int s2 = 0; s2 < 2; ++s2)
        for (int t2 = 0; t2 < 2; ++t2)
          gnew[s2][t2] +=
              Ainv(i + 1, j + 1) *
              (u[2 * i + s2] * u[2 * j + t2] + Gs(2 * i + s2 + 1, 2 * j + t2 + 1) -
               PEVm(2 * i + s2 + 1, 2 * j + t2 + 1)) /
              na;
  run_em(1);
  const auto c = components();
  EXPECT_NEAR(c[3], gnew[0][0], 1e-10 * gnew[0][0]);
  EXPECT_NEAR(c[4], gnew[0][1], 1e-10 * std::fabs(gnew[0][1]));
  EXPECT_NEAR(c[5], gnew[1][1], 1e-10 * gnew[1][1]);
  // dense residual update: M theta = v over the subjects
  Dense Rb(nr);
  for (int a = 0; a < nr; ++a)
    for (int b = 0; b < nr; ++b)
      if (dm.subject[a] == dm.subject[b]) Rb(a + 1, b + 1) = R[dm.trait[a] - 1][dm.trait[b] - 1];
  const Dense RPR = Rb * P * Rb;
  std::vector<double> eh(nr, 0.0);
  for (int a = 0; a < nr; ++a)
    for (int b = 0; b < nr; ++b) eh[a] += Rb(a + 1, b + 1) * py[b];
  double M[3][3] = {}, v[3] = {};
  const int pi[3] = {0, 0, 1}, pj[3] = {0, 1, 1};
  for (int a0 = 0; a0 < nr;) {
    int a1 = a0;
    while (a1 < nr && dm.subject[a1] == dm.subject[a0]) ++a1;
    const int m = a1 - a0;
    Dense Rn(m), Sn(m);
    for (int i = 0; i < m; ++i)
      for (int j = 0; j < m; ++j) {
        Rn(i + 1, j + 1) = Rb(a0 + i + 1, a0 + j + 1);
        Sn(i + 1, j + 1) = eh[a0 + i] * eh[a0 + j] + Rn(i + 1, j + 1) - RPR(a0 + i + 1, a0 + j + 1);
      }
    const Dense Ri = gauss_jordan_inverse(Rn);
    std::vector<Dense> D(3, Dense(m));
    for (int q = 0; q < 3; ++q)
      for (int i = 0; i < m; ++i)
        for (int j = 0; j < m; ++j) {
          const int ti = dm.trait[a0 + i] - 1, tj = dm.trait[a0 + j] - 1;
          if ((ti == pi[q] && tj == pj[q]) || (ti == pj[q] && tj == pi[q])) D[q](i + 1, j + 1) = 1;
        }
    for (int q = 0; q < 3; ++q) {
      const Dense RDR = Ri * D[q] * Ri;
      for (int i = 0; i < m; ++i)
        for (int j = 0; j < m; ++j) v[q] += RDR(i + 1, j + 1) * Sn(j + 1, i + 1);
      for (int q2 = 0; q2 < 3; ++q2)
        for (int i = 0; i < m; ++i)
          for (int j = 0; j < m; ++j) M[q][q2] += RDR(i + 1, j + 1) * D[q2](j + 1, i + 1);
    }
    a0 = a1;
  }
  Dense Mm(3);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) Mm(i + 1, j + 1) = M[i][j];
  const Dense Mi = gauss_jordan_inverse(Mm);
  double th[3] = {};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) th[i] += Mi(i + 1, j + 1) * v[j];
  for (int q = 0; q < 3; ++q) EXPECT_NEAR(c[q], th[q], 1e-10 * (std::fabs(th[q]) + 1)) << "residual " << q;
}

}  // namespace
}  // namespace tvn::test
