// Builders for the tests of the builds of the mixed model matrix: patterns
// of the compressed factor storage made by hand (a full lower triangle, the
// same without some entries, or just the entries given), reading an element
// back through the addressing rule, subjects written through the
// recoded-data writer together with their explicit design, and the
// relationship inputs in memory or in their files.
#pragma once

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/recfile.h"
#include "common/mudmap.h"
#include "common/ssplines.h"
#include "recode/recode.h"
#include "relinv/relinv.h"
#include "support/mme_builders.h"

namespace tvn::test {

using entry = std::pair<int32_t, int32_t>;  // (row, column), row > column

// Structure of order n from the rows of each column (ascending, below the
// diagonal); columns listed in `shared` take their rows from one subscript
// list of rows 2..n, the others from lists of their own.
inline void make_pattern(factor_t& f, int32_t n, const std::vector<std::vector<int32_t>>& rows,
                         const std::vector<bool>& shared) {
  f = factor_t{};
  f.nrows = n;
  f.ixvec1.alloc(n + 1);
  f.ixvec2.alloc(n + 1);
  std::vector<int32_t> sub;
  for (int32_t r = 2; r <= n; ++r) sub.push_back(r);
  int64_t pos = 1;
  for (int32_t c = 1; c <= n; ++c) {
    const auto& rc = rows[static_cast<size_t>(c)];
    f.ixvec1(c) = pos;
    if (shared[static_cast<size_t>(c)]) {
      f.ixvec2(c) = c;  // row c+1 stands at subscript c
    } else {
      f.ixvec2(c) = static_cast<int64_t>(sub.size()) + 1;
      sub.insert(sub.end(), rc.begin(), rc.end());
    }
    pos += static_cast<int64_t>(rc.size());
  }
  f.ixvec1(n + 1) = pos;
  f.ixvec2(n + 1) = f.ixvec2(n);
  f.maxlnz = pos - 1;
  f.maxsub = static_cast<int64_t>(sub.size());
  f.ixsub.alloc(std::max<int64_t>(f.maxsub, 1));
  for (size_t k = 0; k < sub.size(); ++k) f.ixsub(static_cast<int64_t>(k + 1)) = sub[k];
  f.dia.alloc(n);
  f.xspars.alloc(std::max<int64_t>(f.maxlnz, 1));
}

// Every row below the diagonal in every column, except the entries dropped.
inline void full_pattern(factor_t& f, int32_t n, const std::vector<entry>& drop = {}) {
  std::vector<std::vector<int32_t>> rows(static_cast<size_t>(n) + 1);
  std::vector<bool> shared(static_cast<size_t>(n) + 1, true);
  for (int32_t c = 1; c <= n; ++c)
    for (int32_t r = c + 1; r <= n; ++r) rows[static_cast<size_t>(c)].push_back(r);
  for (const auto& [r, c] : drop) {
    auto& v = rows[static_cast<size_t>(std::min(r, c))];
    v.erase(std::remove(v.begin(), v.end(), std::max(r, c)), v.end());
    shared[static_cast<size_t>(std::min(r, c))] = false;
  }
  make_pattern(f, n, rows, shared);
}

// Only the entries given.
inline void pattern_of(factor_t& f, int32_t n, const std::set<entry>& entries) {
  std::vector<std::vector<int32_t>> rows(static_cast<size_t>(n) + 1);
  for (const auto& [r, c] : entries) rows[static_cast<size_t>(std::min(r, c))].push_back(std::max(r, c));
  for (auto& v : rows) std::sort(v.begin(), v.end());
  make_pattern(f, n, rows, std::vector<bool>(static_cast<size_t>(n) + 1, false));
}

// Element (i, j) by the addressing rule: column min(i, j) walked until its
// first subscript not below max(i, j); 0 (found false) outside the pattern.
inline double stored(const factor_t& f, int32_t i, int32_t j, bool* found = nullptr) {
  if (found) *found = true;
  if (i == j) return f.dia(i);
  const int32_t c = std::min(i, j), r = std::max(i, j);
  int64_t s = f.ixvec2(c);
  for (int64_t p = f.ixvec1(c); p < f.ixvec1(c + 1); ++p, ++s) {
    if (f.ixsub(s) < r) continue;
    if (f.ixsub(s) == r) return f.xspars(p);
    break;
  }
  if (found) *found = false;
  return 0.0;
}

// One record of a subject in the old equation numbers: trait, observation,
// the equation of each design column (0: none), its covariable, and in
// random regression the level of the control variable with the value of
// each design column (none given: 1).
struct HandRec {
  int32_t t = 1;
  double y = 0.0;
  std::vector<int32_t> eqs;
  int32_t cov_eq = 0;
  double x = 0.0;
  int32_t level = 1;
  std::vector<double> w;
};

class MmeBuildTest : public MmeTest {
 protected:
  // ------------------------------------------------------------ equations
  // neqns old equations; new numbers new_of(1..neqns) (0: outside the
  // system), nsrow = the largest new number + 1.
  void equations(const std::vector<int32_t>& new_of) {
    neqns_ = static_cast<int32_t>(new_of.size());
    int32_t top = 0;
    orders.ieqnew.alloc(neqns_);
    for (int32_t e = 1; e <= neqns_; ++e) {
      orders.ieqnew(e) = new_of[static_cast<size_t>(e - 1)];
      top = std::max(top, orders.ieqnew(e));
    }
    numbers.nsrow = top + 1;
    orders.ivperm.alloc(top);
    for (int32_t e = 1; e <= neqns_; ++e)
      if (orders.ieqnew(e) > 0) orders.ivperm(orders.ieqnew(e)) = e;
    sparse.xrhs.alloc(top);
    sparse.xhx.alloc(std::max(numbers.lim1, 1), std::max(numbers.lim1, 1));
    C_ = Dense(neqns_ + 1);
  }
  int32_t nnew(int32_t e) const { return orders.ieqnew(e); }

  // --------------------------------------------------------------- subjects
  // The subjects' records through the recoded-data writer ("recoded1.bin"
  // with the records, "recoded3.bin" with the equation lists in the new
  // order), and W'R^-1W of their explicit design (residual matrix Se of the
  // traits) added into the hand matrix.
  void write_subjects(const std::vector<std::vector<HandRec>>& subjects, const Dense& Se) {
    open_recwrite(52, filenames.recdatfil1);
    open_recwrite(53, filenames.recdatfil3);
    int32_t i = 0;
    for (const auto& recs : subjects) {
      std::set<int32_t> eq;
      for (const auto& r : recs)
        for (int32_t e : r.eqs)
          if (e > 0) eq.insert(e);
      const std::vector<int32_t> list(eq.begin(), eq.end());
      const auto pos = [&](int32_t e) {
        return e > 0 ? static_cast<int32_t>(std::find(list.begin(), list.end(), e) - list.begin()) + 1 : 0;
      };
      std::vector<Rec> brecs;
      std::vector<std::vector<double>> rows;
      for (const auto& r : recs) {
        Rec b{r.t, r.y, {}, {}, r.level};
        std::vector<double> w(static_cast<size_t>(neqns_) + 1, 0.0);
        w[0] = r.y;
        for (size_t c = 0; c < r.eqs.size(); ++c) {
          const int32_t e = r.eqs[c];
          b.pos.push_back(pos(e));
          if (e > 0) w[static_cast<size_t>(e)] += r.w.empty() ? 1.0 : r.w[c];
        }
        if (r.cov_eq > 0) {
          b.cov.push_back({r.cov_eq, r.x});
          w[static_cast<size_t>(r.cov_eq)] += r.x;
        }
        brecs.push_back(b);
        rows.push_back(w);
      }
      const Dense W = rows;
      const int nr = static_cast<int>(recs.size());
      const Dense R = Dense::of(nr, nr, [&](int a, int b) {
        const HandRec &ra = recs[static_cast<size_t>(a - 1)], &rb = recs[static_cast<size_t>(b - 1)];
        return resid_ ? resid_(ra, rb) : Se(ra.t, rb.t);
      });
      subject(brecs, static_cast<int32_t>(list.size()));
      for (size_t p = 0; p < list.size(); ++p) datavecs.jvec(static_cast<int32_t>(p + 1)) = nnew(list[p]);
      if (on_subject_) on_subject_(i + 1);
      write_recdata(52, 53, datavecs.nobs, ++i);
      const Dense A = transpose(W) * gauss_jordan_inverse(R) * W;
      for (int r = 1; r <= A.rows(); ++r)
        for (int c = 1; c <= A.cols(); ++c) C_(r, c) += A(r, c);
    }
    deall_recdata(52, 53);
    numbers.nsubject = i;
  }

  // ------------------------------------------------------- relationship part
  // Ainv (levels x levels) times Sinv (q x q) into the equations start +
  // q (l - 1) + t of a random effect.
  void hand_kron(const Dense& Ainv, const Dense& Sinv, int32_t start, int32_t q) {
    const auto e = [&](int l, int t) { return start + q * (l - 1) + t; };
    for (int l1 = 1; l1 <= Ainv.rows(); ++l1)
      for (int l2 = 1; l2 <= Ainv.cols(); ++l2)
        for (int t = 1; t <= q; ++t)
          for (int s = 1; s <= q; ++s) hand(e(l1, t), e(l2, s)) += Ainv(l1, l2) * Sinv(t, s);
  }
  // The arrays over random effects that the relationship part reads, for
  // krand effects; effect k with nlev levels, its equations after start and
  // relationship matrix k of nlev animals.
  static void effect_arrays(int32_t krand) {
    levels.rn_nlev.alloc(krand);
    mudmap.rn_start.alloc(krand);
    pedigreelist.iranno.alloc(krand);
    pedigreelist.nannew.alloc(krand);
    geninverse.nrmcore.alloc(krand);
    geninverse.gincore.alloc(krand);
  }
  static void effect_levels(int32_t k, int32_t nlev, int32_t start) {
    levels.rn_nlev(k) = nlev;
    mudmap.rn_start(k) = start;
    pedigreelist.iranno(k) = k;
    pedigreelist.nannew(k) = nlev;
  }
  // Sigma^-1 of covariance matrix k into randomvars.sigs.
  static void sigma_inverse(int32_t k, const Dense& sigma) {
    const Dense s = gauss_jordan_inverse(sigma);
    for (int t = 1; t <= s.rows(); ++t)
      for (int u = 1; u <= s.cols(); ++u) randomvars.sigs(t, u, k) = s(t, u);
  }

  // Lower-triangle non-zero elements (row, column, value) of a matrix.
  struct elem {
    int32_t row, col;
    double v;
  };
  static std::vector<elem> lower(const Dense& A, bool zeros = false) {
    std::vector<elem> out;
    for (int r = 1; r <= A.rows(); ++r)
      for (int c = 1; c <= r; ++c)
        if (zeros || A(r, c) != 0.0) out.push_back({r, c, A(r, c)});
    return out;
  }
  // The NRM-inverse file of relationship matrix iped: header, diagonal, then
  // one record (column, row, value) per element.
  static void write_nrm_file(int32_t iped, const Dense& Ainv, int32_t extra = 0, int32_t fewer = 0) {
    const auto el = lower(Ainv);
    const int32_t n = Ainv.rows();
    RecWriter w(nrm_filename(iped));
    w.put(n, int32_t{1}, n, false, int64_t{0});
    w.put(static_cast<int32_t>(el.size()), 0.0, 0.0);
    std::vector<double> d;
    for (int i = 1; i <= n; ++i) d.push_back(Ainv(i, i));
    w.put(d);
    for (size_t k = 0; k + fewer < el.size(); ++k) w.put(el[k].col, el[k].row, el[k].v);
    for (int32_t k = 0; k < extra; ++k) w.put(el[0].col, el[0].row, el[0].v);
    w.close();
  }
  // The in-core copy of matrix m (rows of the lower triangle).
  static void nrm_incore(int32_t m, const Dense& Ainv) {
    const int32_t n = Ainv.rows();
    const auto el = lower(Ainv);
    auto& a = nnrminverse;
    a.cor_ifirst.alloc(n + 1, m);
    a.cor_ivcol.alloc(static_cast<int64_t>(el.size()), m);
    a.cor_zhz.alloc(static_cast<int64_t>(el.size()), m);
    int32_t p = 1, row = 0;
    for (const auto& x : el) {
      while (row < x.row) a.cor_ifirst(++row, m) = p;
      a.cor_ivcol(p, m) = x.col;
      a.cor_zhz(p, m) = x.v;
      ++p;
    }
    while (row <= n) a.cor_ifirst(++row, m) = p;
  }

  // Random effect 1 as penalised spline isp (option code) of covariable 1,
  // fitted for traits 1 and 2 (its coefficients after equations 1 and 5),
  // with the covariance file of penalty K (non-zero elements, log
  // determinant logdet). The option sets the rank of the penalty.
  static void two_trait_spline(int32_t isp, double logdet, const Dense& K, const char* code = "DD2") {
    model.semiprnd(1) = true;
    model.semipno(1) = isp;
    auto& sp = ssplines;
    sp.bsplcov.alloc(isp);
    sp.bsplcov(isp) = code;
    sp.bsplnn.alloc(isp);
    sp.bsplnn(isp) = 2;
    sp.bsplreg.alloc(isp);
    const int32_t n = K.rows();
    sp.bsplreg(isp) = n;
    sp.bsplmap.alloc(2, std::max(n, 2), isp);
    for (int32_t t = 1; t <= 2; ++t) {
      sp.bsplmap(1, t, isp) = 1;
      sp.bsplmap(2, t, isp) = t;
    }
    mudmap.cv_start.alloc(1, 2);
    mudmap.cv_start(1, 1) = 1;
    mudmap.cv_start(1, 2) = 5;
    RecWriter w;
    open_semip88(w, isp);
    w.put(logdet);
    for (int32_t i = 1; i <= n; ++i)
      for (int32_t j = i; j <= n; ++j)
        if (K(i, j) != 0.0) w.put(i, j, K(i, j));
    w.close();
  }

  // The general inverse A of random effect k in core, the zero elements of
  // its lower triangle included: rows of the lower triangle, or packed dense.
  static void gin_incore(int32_t k, const Dense& A, bool dense) {
    auto& g = geninverse;
    const int32_t kr = std::max(numbers.krand, k), n = A.rows();
    if (!g.gincore.allocated()) g.gincore.alloc(kr);
    g.gincore(k) = true;
    g.ginno_den.alloc(kr);
    g.ginno_spa.alloc(kr);
    g.ginno_den.fill(-1);
    g.ginno_spa.fill(-1);
    if (dense) {
      g.ginno_den(k) = 1;
      g.ggincore.alloc(static_cast<int64_t>(n) * (n + 1) / 2, 1);
      int64_t at = 1;
      for (int32_t i = 1; i <= n; ++i)
        for (int32_t j = i; j <= n; ++j) g.ggincore(at++, 1) = A(i, j);
      return;
    }
    const auto el = lower(A, true);
    g.ginno_spa(k) = 1;
    g.cor_jfirst.alloc(n + 1, 1);
    g.cor_jvcol.alloc(static_cast<int64_t>(el.size()), 1);
    g.cor_gzhz.alloc(static_cast<int64_t>(el.size()), 1);
    int32_t p = 1, row = 0;
    for (const auto& x : el) {
      while (row < x.row) g.cor_jfirst(++row, 1) = p;
      g.cor_jvcol(p, 1) = x.col;
      g.cor_gzhz(p++, 1) = x.v;
    }
    while (row <= n) g.cor_jfirst(++row, 1) = p;
  }

  // Spline 3 ("DD2") of covariable 1, fitted for traits 1 and 2: its three
  // coefficients at equations 2..4 and 6..8; the inverse covariance matrix
  // K among them in its file, with log determinant 1.75.
  // Spline 3 of that kind, penalty K, log determinant 1.75.
  static void spline_three(const Dense& K) { two_trait_spline(3, 1.75, K); }

  // --------------------------------------------------------------- checks
  // Every element of the hand matrix (old numbers) against the compressed
  // storage (new numbers), the right-hand side against row nsrow and
  // y'R^-1y against the last diagonal.
  void expect_sparse(const factor_t& f, const Dense& C) const {
    const int32_t n = numbers.nsrow;
    double scale = 0, worst = 0;
    for (double v : C.data()) scale = std::max(scale, std::fabs(v));
    const auto check = [&](int32_t i, int32_t j, double want, const char* what) {
      bool found = true;
      const double got = stored(f, i, j, &found);
      worst = std::max(worst, std::fabs(got - want));
      EXPECT_NEAR(got, want, 1e-11 * scale) << what << " (" << i << "," << j << ")";
      if (!found) {
        EXPECT_EQ(want, 0.0) << what << " outside the pattern (" << i << "," << j << ")";
      }
    };
    for (int32_t a = 1; a <= neqns_; ++a) {
      if (nnew(a) == 0) continue;
      check(n, nnew(a), hand(C, 0, a), "right-hand side");
      for (int32_t b = 1; b <= a; ++b)
        if (nnew(b) > 0) check(nnew(a), nnew(b), hand(C, a, b), "coefficient");
    }
    check(n, n, hand(C, 0, 0), "y'R^-1y");
    EXPECT_LT(roundings(worst, scale, C.rows()), 100.0);
  }
  // The same for the dense storage, right-hand side in sparse.xrhs, y'R^-1y
  // in sparse.dia(nsrow).
  void expect_dense(const densemme_t& dm, const Dense& C) const {
    const int32_t n = numbers.nsrow;
    double scale = 0;
    for (double v : C.data()) scale = std::max(scale, std::fabs(v));
    for (int32_t a = 1; a <= neqns_; ++a) {
      if (nnew(a) == 0) continue;
      EXPECT_NEAR(sparse.xrhs(nnew(a)), hand(C, 0, a), 1e-11 * scale) << "rhs " << a;
      for (int32_t b = 1; b <= neqns_; ++b) {
        if (nnew(b) == 0) continue;
        EXPECT_NEAR(get4_densemme(nnew(a), nnew(b), n, dm), hand(C, a, b), 1e-11 * scale)
            << "coefficient " << a << "," << b;
      }
    }
    EXPECT_NEAR(sparse.dia(n), hand(C, 0, 0), 1e-11 * scale) << "y'R^-1y";
  }

  // Dense storage of the current order in mode how.
  void dense_storage(const std::string& how) {
    const int32_t n = numbers.nsrow;
    densemme = densemme_t{};
    densemme.how_factor = how;
    densemme.dense_pack = how != "dpotrf";
    if (densemme.dense_pack) densemme.zdense.alloc(static_cast<int64_t>(n) * (n + 1) / 2);
    else densemme.zhzfull.alloc(n, n);
  }

  // Called with the subject's number before it is written (levels of the
  // random effects and the like into datavecs).
  std::function<void(int32_t)> on_subject_;
  // Residual covariance of two records of a subject, when not Se by traits.
  std::function<double(const HandRec&, const HandRec&)> resid_;
  int32_t neqns_ = 0;
  // The hand matrix: order neqns + 1, its first row and column the
  // observations, then the old equations; element (a, b) of old equations
  // a, b (0 the observations) is hand(a, b).
  Dense C_;
  double& hand(int32_t a, int32_t b) { return C_(a + 1, b + 1); }
  double hand(int32_t a, int32_t b) const { return C_(a + 1, b + 1); }
  static double hand(const Dense& C, int32_t a, int32_t b) { return C(a + 1, b + 1); }
};

}  // namespace tvn::test
