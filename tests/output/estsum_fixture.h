// Records as the estimation leaves them for the summary of estimates: a
// model with its parameter vector and best point (through the
// parameterisation), the AI matrices on both scales, the convergence history.
#pragma once

#include <cmath>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/extlibs.h"
#include "common/records.h"
#include "covariance/param_fixture.h"
#include "output/estsum.h"
#include "output/output.h"
#include "support/dense.h"
#include "support/textnums.h"

namespace tvn::test {

// Moore-Penrose inverse of a symmetric matrix through its eigen-decomposition:
// eigenvalues at or below tol (relative to the largest) are dropped.
inline Dense eigen_ginverse(const Dense& a, double tol = 1e-12) {
  const int n = a.rows();
  std::vector<double> m = a.colmajor(n), w(static_cast<size_t>(n));
  int lwork = -1, info = 0;
  double q = 0;
  dsyev_("V", "U", &n, m.data(), &n, w.data(), &q, &lwork, &info, 1, 1);
  lwork = static_cast<int>(q);
  std::vector<double> work(static_cast<size_t>(lwork));
  dsyev_("V", "U", &n, m.data(), &n, w.data(), work.data(), &lwork, &info, 1, 1);
  EXPECT_EQ(info, 0);
  const double big = std::max(std::abs(w[0]), std::abs(w[n - 1]));
  Dense g(n);
  for (int t = 0; t < n; ++t) {
    if (w[t] <= tol * big) continue;
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= n; ++j) g(i, j) += m[(i - 1) + t * n] * m[(j - 1) + t * n] / w[t];
  }
  return g;
}

// A half-stored vector (upper triangle by rows) of a symmetric matrix.
inline std::vector<double> half(const Dense& a, double sign = 1) {
  std::vector<double> h;
  for (int i = 1; i <= a.rows(); ++i)
    for (int j = i; j <= a.rows(); ++j) h.push_back(sign * a(i, j));
  return h;
}

class EstSum : public ParamFixture {
 protected:
  // nq traits; covariance matrices (residual first) as upper triangles by
  // rows; random effects named after `names`.
  void model_of(int32_t nq, const std::vector<std::vector<double>>& mats, const std::vector<int32_t>& orders,
                const std::vector<std::string>& names = {"animal"}, const std::vector<bool>& diag = {}) {
    setup(nq, mats, orders, diag);
    const int32_t kr = numbers.krand;
    int32_t mf = nq;
    for (int32_t o : orders) mf = std::max(mf, o);
    model.kqrun.alloc_b(Bounds{1, 2 * mf}, Bounds{0, kr + 2});
    for (int32_t k = 0; k <= kr; ++k)
      for (int32_t i = 1; i <= orders[k]; ++i) model.kqrun(i, k) = i;
    for (int32_t i = 1; i <= nq; ++i) model.kqrun(i, kr + 1) = model.kqrun(i, kr + 2) = i;
    model.krandom(0) = "residual";
    for (int32_t k = 1; k <= kr; ++k) model.krandom(k) = k <= static_cast<int32_t>(names.size()) ? names[k - 1] : "re" + std::to_string(k);
    model.trait.alloc(nq);
    means.nrec.alloc(nq);
    for (int32_t t = 1; t <= nq; ++t) {
      model.trait(t) = "trait" + std::to_string(t);
      means.nrec(t) = 100;
    }
    levels.rn_nlev.alloc(std::max(kr, 1));
    levels.rn_nlev.fill(500);
    model.analysis = nq > 1 ? "MUV" : "UNI";
    filenames.datfile = "data.dat";
    filenames.pedfile = "ped.dat";
    options.pedigrees = true;
    options.estimate = false;
    numbers.nrankx = 3;
    maximise.search_type = 6;
    maximise.converged = true;
  }
  // User-defined functions, as the parameter file declares them: a weighted
  // sum of components, a variance ratio (numerator, denominator) and a
  // correlation (covariance, variances).
  void add_sum(const std::string& name, const std::vector<std::pair<int32_t, double>>& terms) {
    auto& u = usrdefcovs;
    if (!u.icovadd.allocated()) {
      u.addcovname.alloc(40);
      u.icovadd.alloc_b(Bounds{0, 33}, Bounds{1, 40});
      u.fcovadd.alloc(40, 40);
    }
    const int32_t k = ++u.naddsigs;
    u.addcovname(k) = name;
    u.icovadd(0, k) = static_cast<int32_t>(terms.size());
    for (size_t m = 0; m < terms.size(); ++m) {
      u.icovadd(static_cast<int64_t>(m) + 1, k) = terms[m].first;
      u.fcovadd(static_cast<int64_t>(m) + 1, k) = terms[m].second;
    }
  }
  void add_ratio(const std::string& name, int32_t num, int32_t den) { add_gp(name, {1, num, den, 0}); }
  void add_corr(const std::string& name, int32_t cov, int32_t v1, int32_t v2) { add_gp(name, {2, cov, v1, v2}); }
  void add_gp(const std::string& name, const std::vector<int32_t>& def) {
    auto& u = usrdefcovs;
    if (!u.igpadd.allocated()) {
      u.addgpname.alloc(120);
      u.igpadd.alloc(4, 120);
    }
    const int32_t d = ++u.naddgps;
    u.addgpname(d) = name;
    for (int r = 1; r <= 4; ++r) u.igpadd(r, d) = def[r - 1];
  }
  // Parameter vector from the matrices, best point at log L logl.
  void best_point(double logl) {
    covs2parvec(true);
    for (int32_t p = 1; p <= estimates.nparm; ++p) estimates.parbest(p) = estimates.parvec(p);
    estimates.xbest = logl;
    writebestpoint(0, 0);
    derivs.nparm2 = estimates.nparm;
  }
  // The AI matrix on the parameter scale (information, positive) and the
  // sampling covariances V of the components, whose inverse is the AI
  // matrix on the covariance scale; sampling errors wanted.
  void ai(const Dense& der2, const Dense& V) {
    set_vec(derivs.der2, half(der2));
    set_vec(derivs.devl2, half(eigen_ginverse(V), -1.0));
    options.serrors = true;
  }
  void ai_cov_scale(const Dense& A) {
    set_vec(derivs.der2, half(A));
    set_vec(derivs.devl2, half(A, -1.0));
    options.serrors = true;
  }
  // Records for the block of one matrix alone: n traits, random effect 1
  // and the phenotypic matrix of order n, their components numbered matrix
  // by matrix (only the variances of a diagonal effect), sampling variance
  // 0.01 c of component c, sampling errors on.
  void block_records(int32_t n, bool diag = false) {
    numbers.nq = numbers.mfit = n;
    numbers.krand = 1;
    model.kkfit.alloc_b(Bounds{0, 1});
    model.kkfit(0) = model.kkfit(1) = n;
    model.diagonal.alloc_b(Bounds{0, 1});
    model.diagonal(1) = diag;
    model.kqrun.alloc_b(Bounds{1, 2 * n}, Bounds{0, 3});
    for (int32_t k = 0; k <= 3; ++k)
      for (int32_t i = 1; i <= n; ++i) model.kqrun(i, k) = i;
    derivs.cov2vec.alloc_b(Bounds{1, n}, Bounds{1, n}, Bounds{0, 2});
    int32_t p = 0;
    for (int32_t k : {1, 2})
      for (int32_t i = 1; i <= n; ++i)
        for (int32_t j = i; j <= (k == 1 && diag ? i : n); ++j) derivs.cov2vec(i, j, k) = derivs.cov2vec(j, i, k) = ++p;
    estimates.covnames.alloc(p);
    derivs.hess2.alloc(p, p);
    for (int32_t c = 1; c <= p; ++c) {
      estimates.covnames(c) = "COMP " + std::to_string(c);
      derivs.hess2(c, c) = 0.01 * c;
    }
    covlines.alloc(p);
    texvals.alloc_b(Bounds{1, 4}, Bounds{0, 2});
    options.serrors = true;
  }
  // The lines write_covmat gives for matrix k of order n; S and Ph full,
  // column by column.
  std::vector<std::string> block(int32_t k, int32_t n, const std::vector<double>& S, const std::vector<double>& Ph,
                                 bool R) {
    unit_open(sum_unit, "block.out", false);
    write_covmat(k, n, n, S.data(), Ph.data(), R, covlines, texvals);
    unit_close(sum_unit);
    return lines_of(read_file(dir() / "block.out"));
  }
  Vec<std::string> covlines;
  Mat<double> texvals;

  static void set_vec(Vec<double>& v, const std::vector<double>& x) {
    v.alloc(static_cast<int64_t>(x.size()));
    for (size_t i = 0; i < x.size(); ++i) v(static_cast<int64_t>(i) + 1) = x[i];
  }
  static std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> l;
    std::istringstream in(text);
    for (std::string s; std::getline(in, s);) l.push_back(s);
    return l;
  }
  std::vector<std::string> summary() const { return lines_of(read_file(dir() / "SumEstimates.out")); }
  // The line that begins with `start` (after leading blanks are cut), or "".
  static std::string line_with(const std::vector<std::string>& lines, const std::string& start) {
    for (const std::string& l : lines) {
      const size_t b = l.find_first_not_of(' ');
      if (b != std::string::npos && l.compare(b, start.size(), start) == 0) return l;
    }
    return "";
  }
  // Numbers of a line read free-format from column `from` (1-based).
  static std::vector<double> numbers_in(const std::string& l, size_t from = 1) {
    return numbers_of_text(from <= l.size() ? l.substr(from - 1) : "");
  }
  // The sampling-error line of component c in the summary: numbers after
  // the 14-character name (value, s.e., then correlation or ratio and its
  // s.e.).
  std::vector<double> comp_line(int32_t c) const {
    const std::string l = summary_line(c);
    return l.empty() ? std::vector<double>{} : numbers_in(l, 21);
  }
  // That line as written; empty when there is none.
  std::string summary_line(int32_t c) const {
    const std::string key = fmt_i(c, 4) + "  " + padto(estimates.covnames(c), 14);
    for (const std::string& l : summary())
      if (l.compare(0, key.size(), key) == 0) return l;
    return "";
  }
};

}  // namespace tvn::test
