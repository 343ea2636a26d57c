// Helpers of the end-to-end REML runs: the dense model of a fixture's files,
// the dense REML maximum, and the estimates a run wrote.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/dense_reml.h"
#include "support/run_tavrin.h"

namespace tvn::test {

// The text of x with all its digits, as a data or parameter file takes it.
inline std::string num(double x) {
  std::ostringstream s;
  s.precision(17);
  s << x;
  return s.str();
}

// Pedigree "animal sire dam" of animals numbered 1..n in order.
inline Dense nrm_of_file(const std::string& text, int& n) {
  std::istringstream in(text);
  std::vector<int> s, d;
  int a = 0, si = 0, di = 0;
  while (in >> a >> si >> di) {
    s.push_back(si);
    d.push_back(di);
  }
  n = static_cast<int>(s.size());
  return dense_nrm(s, d);
}

// Removes the columns of x without a non-zero.
inline void drop_empty_columns(Dense& x) {
  const Dense d = x;
  std::vector<int> kept;
  for (int j = 1; j <= d.cols(); ++j) {
    bool any = false;
    for (int i = 1; i <= d.rows(); ++i) any = any || d(i, j) != 0;
    if (any) kept.push_back(j);
  }
  x = Dense::of(d.rows(), static_cast<int>(kept.size()),
                [&](int i, int j) { return d(i, kept[static_cast<size_t>(j - 1)]); });
}

// Dense model of an animal model with herd fixed within trait: each data line
// is "[trait] y animal herd" (the trait column when q > 1).
inline dense_model animal_model_of(const std::string& ped, const std::string& data, int q,
                                   int nherd) {
  dense_model m;
  m.q = q;
  int nanim = 0;
  dense_effect e;
  e.a = nrm_of_file(ped, nanim);
  e.t = q;
  std::istringstream in(data);
  std::vector<int> herd, anim;
  for (;;) {
    int t = 1, a = 0, h = 0;
    double y = 0;
    if (q > 1 && !(in >> t)) break;
    if (!(in >> y >> a >> h)) break;
    m.y.push_back(y);
    m.trait.push_back(t);
    m.subject.push_back(a);
    anim.push_back(a);
    herd.push_back(h);
  }
  const int n = static_cast<int>(m.y.size());
  m.x = Dense(n, q * nherd);
  e.z = Dense(n, nanim * q);
  for (int r = 0; r < n; ++r) {
    m.x(r + 1, (m.trait[r] - 1) * nherd + herd[r]) = 1;
    e.z(r + 1, (anim[r] - 1) * q + m.trait[r]) = 1;
  }
  // levels without records (a herd missing for one trait) leave X
  drop_empty_columns(m.x);
  m.effects.push_back(e);
  return m;
}

// Random regression on age of data lines "y animal pe age herd": herd fixed,
// normalised Legendre polynomials of age scaled to [-1, 1] of order ka for
// the animal (relationships of ped) and kp for its permanent environment.
// Residuals independent, one variance for the ages up to each of steps and
// one for the older ones, as "traits" of the dense model (one variance when
// steps is empty).
inline dense_model rr_model(const std::string& ped, const std::string& data, int nherd, int ka = 2, int kp = 1,
                            const std::vector<double>& steps = {}) {
  dense_model m;
  m.q = static_cast<int>(steps.size()) + 1;
  int nanim = 0;
  dense_effect anim, pe;
  anim.a = nrm_of_file(ped, nanim);
  anim.t = ka;
  pe.t = kp;
  pe.a = Dense::identity(nanim);
  std::istringstream in(data);
  std::vector<int> an, herd;
  std::vector<double> age;
  double y = 0, ag = 0;
  int a = 0, p = 0, h = 0;
  while (in >> y >> a >> p >> ag >> h) {
    m.y.push_back(y);
    an.push_back(a);
    age.push_back(ag);
    herd.push_back(h);
  }
  const int n = static_cast<int>(m.y.size());
  const double lo = *std::min_element(age.begin(), age.end()), hi = *std::max_element(age.begin(), age.end());
  auto legendre = [](int j, double x) {
    double p0 = 1, p1 = x;
    for (int k = 2; k <= j; ++k) {
      const double p2 = ((2 * k - 1) * x * p1 - (k - 1) * p0) / k;
      p0 = p1;
      p1 = p2;
    }
    return std::sqrt((2 * j + 1) / 2.0) * (j == 0 ? 1.0 : p1);
  };
  m.x = Dense(n, nherd);
  anim.z = Dense(n, ka * nanim);
  pe.z = Dense(n, kp * nanim);
  for (int r = 0; r < n; ++r) {
    m.subject.push_back(r + 1);  // independent residuals
    int cls = 1;
    while (cls < m.q && age[r] > steps[static_cast<size_t>(cls - 1)]) ++cls;
    m.trait.push_back(cls);
    m.x(r + 1, herd[r]) = 1;
    const double x = -1 + 2 * (age[r] - lo) / (hi - lo);
    for (int j = 0; j < ka; ++j) anim.z(r + 1, ka * (an[r] - 1) + j + 1) = legendre(j, x);
    for (int j = 0; j < kp; ++j) pe.z(r + 1, kp * (an[r] - 1) + j + 1) = legendre(j, x);
  }
  drop_empty_columns(m.x);
  m.effects = {anim, pe};
  return m;
}

// Flat vector of the covariance components (upper triangles by rows of R0, G_1, ...).
inline std::vector<double> flat(const std::vector<std::vector<double>>& covs) {
  std::vector<double> v;
  for (const auto& c : covs) v.insert(v.end(), c.begin(), c.end());
  return v;
}

inline std::vector<std::vector<double>> unflat(const dense_model& m, const std::vector<double>& v) {
  std::vector<std::vector<double>> covs;
  size_t at = 0;
  auto take = [&](int t) {
    const size_t k = static_cast<size_t>(t) * (t + 1) / 2;
    covs.emplace_back(v.begin() + at, v.begin() + at + k);
    at += k;
  };
  take(m.q);
  for (const auto& e : m.effects) take(e.t);
  return covs;
}

// The dense REML of a model whose components are some of the dense model's
// (slot[c] the position of component c among them, the others 0): the
// results over those components alone.
inline dense_reml_t dense_reml_of_slots(const dense_model& m, const std::vector<int>& slot,
                                        const std::vector<double>& theta, bool expected = false) {
  using dense_detail::hpos;
  const int ns = static_cast<int>(slot.size()), nc = m.ncomp();
  std::vector<double> full(static_cast<size_t>(nc), 0.0);
  for (int c = 0; c < ns; ++c) full[slot[c]] = theta[c];
  const dense_reml_t d = dense_reml(m, unflat(m, full), expected);
  dense_reml_t r = d;
  if (!d.valid) return r;
  r.devl1.assign(ns, 0.0);
  r.devl2.assign(ns * (ns + 1) / 2, 0.0);
  if (expected) r.ei.assign(ns * (ns + 1) / 2, 0.0);
  for (int a = 0; a < ns; ++a) {
    r.devl1[a] = d.devl1[slot[a]];
    for (int b = a; b < ns; ++b) {
      r.devl2[hpos(a, b, ns)] = d.devl2[hpos(slot[a], slot[b], nc)];
      if (expected) r.ei[hpos(a, b, ns)] = d.ei[hpos(slot[a], slot[b], nc)];
    }
  }
  return r;
}

// Maximum of the dense REML likelihood by Newton steps on the average
// information, halved while they do not improve; theta is the start and
// receives the maximiser. The steps shrink by a constant factor (the AI is
// not the Hessian): they end once they are below 1e-9 of the parameters,
// before rounding takes over. Returns -2 log L at the maximum.
template <class Fn>
double dense_newton(Fn&& eval, std::vector<double>& theta) {
  dense_reml_t cur = eval(theta);
  EXPECT_TRUE(cur.valid);
  if (!cur.valid) return cur.m2logl;
  const int nc = static_cast<int>(theta.size());
  for (int it = 0; it < 200; ++it) {
    const Dense ai = Dense::of(nc, nc, [&](int c, int d) {
      return -cur.devl2[dense_detail::hpos(std::min(c, d) - 1, std::max(c, d) - 1, nc)];
    });
    const std::vector<double> step = dense_solve(ai, cur.devl1);
    double size = 0;
    for (int c = 0; c < nc; ++c) size = std::max(size, std::fabs(step[c]) / (1 + std::fabs(theta[c])));
    if (size < 1e-9) break;
    bool moved = false;
    for (double f = 1; f > 1e-6 && !moved; f /= 2) {
      std::vector<double> t = theta;
      for (int c = 0; c < nc; ++c) t[c] += f * step[c];
      const dense_reml_t next = eval(t);
      if (next.valid && next.m2logl <= cur.m2logl + 1e-12) {
        theta = t;
        cur = next;
        moved = true;
      }
    }
    // no step improves: every later iterate would repeat this one
    if (!moved) break;
  }
  return cur.m2logl;
}

// Minimum of -2 log L + pen(theta) by Newton steps (average information for
// the likelihood, finite differences for the penalty), halved while they do
// not improve; theta is the start and receives the minimiser.
template <class Pen>
double dense_penalised_optimum(const dense_model& m, Pen&& pen, std::vector<double>& theta) {
  const int nc = static_cast<int>(theta.size());
  double f = 0;
  for (int it = 0; it < 100; ++it) {
    const dense_reml_t cur = dense_reml(m, unflat(m, theta));
    EXPECT_TRUE(cur.valid);
    if (!cur.valid) return 1e30;
    f = cur.m2logl + pen(theta);
    std::vector<double> grad(nc);
    Dense h(nc);
    const double e = 1e-4;
    for (int c = 0; c < nc; ++c) {
      std::vector<double> tp = theta, tm = theta;
      tp[c] += e;
      tm[c] -= e;
      grad[c] = -2 * cur.devl1[c] + (pen(tp) - pen(tm)) / (2 * e);
      for (int k = 0; k < nc; ++k) {
        std::vector<double> a = theta, b = theta, cc = theta, dd = theta;
        a[c] += e, a[k] += e, b[c] += e, b[k] -= e, cc[c] -= e, cc[k] += e, dd[c] -= e, dd[k] -= e;
        h(c + 1, k + 1) = -2 * cur.devl2[dense_detail::hpos(std::min(c, k), std::max(c, k), nc)] +
                  (pen(a) - pen(b) - pen(cc) + pen(dd)) / (4 * e * e);
      }
    }
    const std::vector<double> step = dense_solve(h, grad);
    double size = 0;
    for (int c = 0; c < nc; ++c) size = std::max(size, std::fabs(step[c]) / (1 + std::fabs(theta[c])));
    double fac = 1;
    for (; fac > 1e-6; fac /= 2) {
      std::vector<double> t = theta;
      for (int c = 0; c < nc; ++c) t[c] -= fac * step[c];
      const dense_reml_t nx = dense_reml(m, unflat(m, t));
      if (nx.valid && nx.m2logl + pen(t) <= f + 1e-12) {
        theta = t;
        break;
      }
    }
    if (size < 1e-10 || fac <= 1e-6) break;
  }
  return dense_reml(m, unflat(m, theta)).m2logl + pen(theta);
}

// The covariance estimates of "SumEstimates.out": the "COVS" lines of the
// residual and random-effect blocks, in their order (their value is the
// first number with a decimal point, after the indices).
inline std::vector<double> sum_estimates(const std::string& text) {
  std::vector<double> v;
  const size_t from = text.find("***** Estimates of residual");
  std::istringstream in(from == std::string::npos ? std::string() : text.substr(from));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    int no = 0;
    std::string covs, kind, w;
    if (!(l >> no >> covs >> kind) || covs != "COVS" || kind == "T") continue;
    while (l >> w)
      if (w.find('.') != std::string::npos) {
        v.push_back(std::stod(w));
        break;
      }
  }
  return v;
}

// The log likelihood at the best point found (first value of "BestPoint").
inline double best_logl(const RunResult& r) {
  std::istringstream in(r.file("BestPoint"));
  double v = 0;
  in >> v;
  return v;
}

// The covariance components at the best point found ("BestPoint": a line of
// the log likelihood, the number of components and more, then the components).
inline std::vector<double> best_point(const RunResult& r) {
  std::istringstream in(r.file("BestPoint"));
  std::string first;
  std::getline(in, first);
  std::istringstream head(first);
  double logl = 0;
  int n = 0;
  head >> logl >> n;
  std::vector<double> v(n);
  for (double& x : v) in >> x;
  return v;
}

// Number of AI-REML iterates logged in "Iterates".
inline int ai_iterates(const RunResult& r) {
  std::istringstream in(r.file("Iterates"));
  std::string line;
  int n = 0;
  while (std::getline(in, line))
    if (line.rfind(" AI ", 0) == 0) ++n;
  return n;
}

// Sampling covariances of the components at theta: the inverse of the dense
// AI matrix (minus devl2).
inline Dense inverse_ai(const dense_model& m, const std::vector<double>& theta) {
  const dense_reml_t r = dense_reml(m, unflat(m, theta));
  EXPECT_TRUE(r.valid);
  const int nc = static_cast<int>(theta.size());
  Dense a(nc, nc);
  for (int c = 0; c < nc; ++c)
    for (int d = 0; d < nc; ++d) a(c + 1, d + 1) = -r.devl2[dense_detail::hpos(c, d, nc)];
  return spd_inverse(a);
}

// Delta-method standard error of f(theta) with sampling covariances v: the
// gradient by central differences.
template <class F>
double delta_se(F&& f, const std::vector<double>& theta, const Dense& v) {
  const int nc = static_cast<int>(theta.size());
  std::vector<double> g(static_cast<size_t>(nc));
  for (int c = 0; c < nc; ++c) {
    const double h = 1e-6 * std::max(1.0, std::fabs(theta[c]));
    std::vector<double> up = theta, dn = theta;
    up[c] += h;
    dn[c] -= h;
    g[c] = (f(up) - f(dn)) / (2 * h);
  }
  double s = 0;
  for (int c = 0; c < nc; ++c)
    for (int d = 0; d < nc; ++d) s += g[c] * v(c + 1, d + 1) * g[d];
  return std::sqrt(s);
}

// The records "i j value s.e. ratio s.e." of "BestExtended", in the order written.
inline std::vector<std::vector<double>> extended_records(const std::string& text) {
  std::vector<std::vector<double>> recs;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    if (line.find_first_of("abcdefghijklmnopqrstuvwxyz") != std::string::npos) continue;
    std::istringstream l(line);
    std::vector<double> v;
    double x = 0;
    while (l >> x) v.push_back(x);
    if (v.size() == 6) recs.push_back(v);
  }
  return recs;
}

// Each estimate equals its reference to 5 significant digits.
inline void expect_same_estimates(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t c = 0; c < got.size(); ++c)
    EXPECT_NEAR(got[c], want[c], 5e-5 * std::fabs(want[c]) + 1e-9) << "component " << c + 1;
}

// A search that ended at the dense REML optimum theta (-2 log L m2, the
// model m) and says so: exit status 0 and no "not converged" line, log L of
// "BestPoint" to 1e-9 relative and its components to 1e-6, and in
// "SumEstimates.out" the "COVS" line of each label in turn (e.g. "Z 1 1")
// with the estimate and its sampling error, the root of the diagonal of the
// inverse dense AI matrix at theta, to the digits written.
// A run in a fresh directory of the files "ped.dat", "data.dat" and
// "tavrin.par", on one thread, with the search option given ("" for the
// default search).
inline RunResult run_search(std::unique_ptr<RunDir>& d, const std::string& ped, const std::string& data,
                            const std::string& par, const std::string& search) {
  d = std::make_unique<RunDir>();
  d->write("ped.dat", ped);
  d->write("data.dat", data);
  d->write("tavrin.par", par);
  std::vector<std::string> args = {"--threads1"};
  if (!search.empty()) args.push_back(search);
  args.push_back("tavrin.par");
  return d->run(TAVRIN_EXE, args);
}

// The default criterion, a change in log L below 5e-4, ends a search with
// log L that close to the maximum m2 and the exit status of a converged run.
inline void expect_default_convergence(const RunResult& r, double m2) {
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const std::string& text : {r.out, r.file("Iterates"), r.file("SumEstimates.out")})
    EXPECT_EQ(text.find("not converged"), std::string::npos) << text;
  EXPECT_NEAR(best_logl(r), -0.5 * m2, 5e-4) << r.file("BestPoint");
}

inline void expect_dense_optimum(const RunResult& r, const dense_model& m, const std::vector<double>& theta,
                                 double m2, const std::vector<std::string>& labels) {
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(" \"TAVRIN\" has finished !"), std::string::npos) << r.out;
  const std::string sum = r.file("SumEstimates.out");
  for (const std::string& text : {r.out, r.file("Iterates"), sum})
    EXPECT_EQ(text.find("not converged"), std::string::npos) << text;
  EXPECT_NEAR(-2 * best_logl(r), m2, 1e-9 * std::fabs(m2)) << r.file("BestPoint");
  const std::vector<double> got = best_point(r);
  ASSERT_EQ(got.size(), theta.size()) << r.file("BestPoint");
  for (size_t c = 0; c < got.size(); ++c)
    EXPECT_NEAR(got[c], theta[c], 1e-6 * std::fabs(theta[c]) + 1e-9) << "component " << c + 1;
  const Dense v = inverse_ai(m, theta);
  ASSERT_EQ(labels.size(), theta.size());
  size_t at = sum.find("***** Estimates of residual");
  ASSERT_NE(at, std::string::npos) << sum;
  for (size_t c = 0; c < labels.size(); ++c) {
    at = sum.find("COVS " + labels[c], at);
    ASSERT_NE(at, std::string::npos) << labels[c] << "\n" << sum;
    std::istringstream l(sum.substr(at + 5 + labels[c].size(), 40));
    double est = 0, se = 0;
    ASSERT_TRUE(l >> est >> se) << sum.substr(at, 80);
    const double want = std::sqrt(v(static_cast<int>(c) + 1, static_cast<int>(c) + 1));
    EXPECT_NEAR(est, theta[c], 1e-5 * std::fabs(theta[c]) + 1e-6) << labels[c];
    EXPECT_NEAR(se, want, 1e-5 * want + 1e-6) << labels[c];
  }
}

}  // namespace tvn::test
