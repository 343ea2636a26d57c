// The block of one covariance matrix in the estimates summary: the matrix,
// its eigenvalues, correlations and variance ratios, and every component
// with its approximate sampling error and that of its correlation or ratio.
#include <cmath>
#include <string>
#include <vector>

#include "common/derivs.h"
#include "common/eigen.h"
#include "common/eigendec.h"
#include "common/estimates.h"
#include "common/fformat.h"
#include "common/fixparameters.h"
#include "common/freefmt.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/packed.h"
#include "common/penalties.h"
#include "common/residualvars.h"
#include "common/units.h"
#include "covariance/param.h"
#include "output/estsum.h"

namespace tvn {

namespace {

// Marker of an element of W that is not formed.
constexpr double not_formed = -9.0;

std::string count2(int c) { return fmt_i(c, 2); }

void put(std::string_view fmt, std::initializer_list<FArg> args) {
  unit(sum_unit) << fformat(fmt, args) << '\n';
}
void put_lines(const FFormat& f, const std::vector<FArg>& args) {
  unit(sum_unit) << f.line(args) << '\n';
}
void heading(std::string_view text) { put("(1x,a)", {text}); }

}  // namespace

// Writes the block for matrix k of order n, where k = kr + 1 is the phenotypic matrix. Only the
// first r eigenvalues are shown, and R asks for ratios to the phenotypic variances. Each line of
// the error table is also kept in covlines at the position of its component.
void write_covmat(int32_t k, int32_t n, int32_t r, const double* S_, const double* Ph_, bool R,
                  Vec<std::string>& covlines, Mat<double>& texvals) {
  const int32_t m = numbers.mfit, kr = numbers.krand, nq = numbers.nq;
  // Both input matrices are stored by columns with mfit rows, not n. With m = 4, element (2,3) is
  // at offset 2 * 4 + 1 = 9.
  auto S = [&](int32_t i, int32_t j) { return S_[static_cast<size_t>(j - 1) * m + (i - 1)]; };
  auto Ph = [&](int32_t i, int32_t j) { return Ph_[static_cast<size_t>(j - 1) * m + (i - 1)]; };
  const bool wide = options.wide_output, wider = wide && options.wider;
  // The inner group repeats when a row has more values than fit, so continuation lines start at
  // column 7 without a row number.
  const FFormat F1("(i4,(t7," + count2(wider ? 12 : wide ? 8 : 6) + "g13.5))");
  const FFormat F2("(i4,(t7," + count2(wider ? 16 : wide ? 12 : 8) + "f10.4))");
  // F2 of pre-edited fields, for rows that may hold "n/a"
  const FFormat F2a("(i4,(t7," + count2(wider ? 16 : wide ? 12 : 8) + "a10))");
  // the rows of eigenvalues: F13.2, or the E form where F would lose the
  // value (edit_fe), as the fields of the units of the traits want
  const FFormat F3a("(1x,a5,(t7," + count2(wider ? 12 : wide ? 8 : 6) + "a13))");
  auto f13 = [](double v, int d = 2) -> FArg { return edit_fe(v, 13, d); };
  alloc_eig(m);

  const bool is_peq = residualvars.peq_model && k == residualvars.krndpeq;
  // Only the first nq_repeats rows of this matrix have components, although its columns run to n.
  const int32_t O = is_peq ? std::min(numbers.nq_repeats, n) : n;
  const bool diag_layout = k <= kr && comp_diagonal(k);
  // The trait is looked up only when a ratio is formed, because row_trait stops the run on a row
  // it cannot place.
  auto trait = [&](int32_t i) { return row_trait(k, i); };

  // W: ratios on the diagonal, correlations below; na: the value has none
  std::vector<double> w(static_cast<size_t>(m) * m, not_formed);
  std::vector<bool> na(static_cast<size_t>(m) * m, false);
  auto W = [&](int32_t i, int32_t j) -> double& { return w[static_cast<size_t>(j - 1) * m + (i - 1)]; };
  auto NA = [&](int32_t i, int32_t j) { return na[static_cast<size_t>(j - 1) * m + (i - 1)]; };
  // ratio of variance i to the phenotypic variance of its trait; no value
  // when that variance is not positive
  auto ratio = [&](int32_t i) {
    // A phenotypic variance that is NaN also fails this test and leads to "n/a".
    const double p = Ph(trait(i), trait(i));
    if (p > 0) W(i, i) = S(i, i) / p;
    else na[static_cast<size_t>(i - 1) * m + (i - 1)] = true;
  };
  auto cell = [&](int32_t i, int32_t j) -> FArg {
    if (NA(i, j)) return std::string("n/a");
    return edit_f(W(i, j), 10, 4);
  };
  auto w_row = [&](int32_t i, int32_t last, bool diag_only) {
    std::vector<FArg> a{i};
    for (int32_t j = diag_only ? i : 1; j <= last; ++j) a.push_back(cell(i, j));
    put_lines(F2a, a);
  };

  if (diag_layout) {
    heading("Variance components");
    for (int32_t i = 1; i <= n; ++i) put_lines(F1, {i, S(i, i)});
    if (R) {
      heading("Variance ratios");
      for (int32_t i = 1; i <= n; ++i) {
        ratio(i);
        w_row(i, i, true);
      }
    }
  } else {
    heading("Covariance matrix");
    for (int32_t i = 1; i <= n; ++i) {
      std::vector<FArg> a{i};
      // For the matrix with fewer rows than columns, the lower triangle is cut after column O, the
      // last with components.
      for (int32_t j = 1; j <= std::min(i, O); ++j) a.push_back(S(i, j));
      put_lines(F1, a);
    }
    if (n >= 2 && !is_peq) {
      // Repacks the upper triangle in half-stored form for the eigenvalue routine.
      std::vector<double> half(static_cast<size_t>(n) * (n + 1) / 2);
      for (int32_t i = 1; i <= n; ++i)
        for (int32_t j = i; j <= n; ++j) half[ihmssf(i, j, n) - 1] = S(i, j);
      auto& eig = eigendec.eig;
      auto& vv = eigendec.vv;
      double es = 0;
      int32_t ineg = 0;
      eigem(half.data(), eig.data(), numbers.zero, numbers.eigzer, es, m, vv.data(), n, ineg);
      eigendec.es = es;
      eigendec.ineg = ineg;
      heading("Eigenvalues of covariance matrix");
      std::vector<FArg> val{"Value"}, pct{"  (%)"};
      double trace = 0;
      for (int32_t i = 1; i <= r; ++i) {
        val.push_back(f13(eig(i)));
        // shares of a matrix of trace 0 (held at 0) have no value
        if (es > 0) pct.push_back(f13(100.0 * eig(i) / es));
        else pct.push_back(std::string(10, ' ') + "n/a");
        trace += eig(i);
      }
      put_lines(F3a, val);
      put_lines(F3a, pct);
      put_lines(F3a, {"Trace", f13(trace)});
      // a factor with diagonals at their floor: a matrix of lower rank when
      // its eigenvalues say so, in the units of its rows
      if (k <= kr && !pivots_are_variances(k))
        if (const int32_t held = pivots_at_floor(k, std::max(estimates.mestep, 1)); held > 0) {
          // Eigenvalues below the tolerance after scaling are counted as lost rank: with n = 4 and
          // one such value the line reads rank 3 of 4.
          const int32_t low = count_scaled_below(half.data(), row_scales(k, n).data(), n, numbers.eigzer);
          if (low > 0)
            put("(1x,a,i3,a,i3,a)", {"At the edge of its parameter space: rank", n - low, " of", n,
                                     " (diagonals of its Cholesky factor at their floor)"});
          else
            put("(1x,a,i3,a)", {"Diagonals of its Cholesky factor at their floor:", held,
                                ", of full rank to the eigenvalue tolerance"});
        }
      // Replaces the eigenvalues in eigendec.eig by their deviations from the mean, so it has to
      // follow the rows printed above. Values 6, 3 and 0 have mean 3 and deviations 3, 0 and -3,
      // and give a variance of 18 / 2 = 9.
      if (options.penalize && !options.poolcovs) {
        const double mean = trace / r;
        double ss = 0;
        std::vector<FArg> dev{"DevMu"};
        for (int32_t i = 1; i <= r; ++i) {
          eig(i) -= mean;
          ss += eig(i) * eig(i);
          dev.push_back(f13(eig(i), 4));
        }
        put_lines(FFormat("(1x,a5,(t7,8a13))"), dev);
        // one eigenvalue has no spread
        put("(1x,a,a13)", {"Variance(eigenvalues) =", f13(r > 1 ? ss / (r - 1) : 0.0, 3)});
        if (k <= kr) {
          const std::string pen = penalties.penchoice;
          // A sample size that was not set, or an index outside the vector, prints as 0.
          auto xness = [](int32_t j) {
            const auto& x = penpac.xness;
            return x.allocated() && j >= x.lbound() && j <= x.ubound() ? x(j) : 0.0;
          };
          // The two correlation penalties are reported only for matrices marked here; an unmarked
          // matrix gets no penalty lines under them.
          const bool penalised = penalties.iirndpen.allocated() && k <= penalties.iirndpen.ubound() &&
                                 penalties.iirndpen(k) != 0;
          if (pen == "KANEIG") {
            heading("Penalty on canonical eigenvalues ");
            put("(1x,a,f13.3)", {"Effective sample size =", xness(1)});
          } else if ((pen == "PACPAC" || pen == "KORREL") && penalised) {
            put("(1x,2a)", {"Penalty on correlations ", pen});
            heading(penpac.make_target ? "Shrinkage towards phenotypic" : "Shrinkage towards zero");
            put("(1x,a,f13.3)", {"Effective sample size =", xness(k)});
          } else if (pen != "PACPAC" && pen != "KORREL") {
            put("(1x,a,f13.3)", {"Penalty tuning factor =", penalties.ptune});
          }
        }
      }
      if (options.principal) {
        heading("Eigenvectors of covariance matrix");
        for (int32_t i = 1; i <= n; ++i) {
          std::vector<FArg> a{i};
          for (int32_t j = 1; j <= r; ++j) a.push_back(vv(i, j));
          put_lines(F2, a);
        }
      }
    }
    // Without R the diagonal is 1 and a matrix of order 1 has nothing to show, so the table is
    // left out.
    if (R) heading("Matrix of correlations and variance ratios");
    else if (n >= 2) heading("Correlation matrix");
    if (R || n >= 2)
      for (int32_t i = 1; i <= O; ++i) {
        if (R) ratio(i);
        else W(i, i) = 1.0;
        for (int32_t j = 1; j < i; ++j) {
          // a correlation needs two positive variances
          if (S(j, j) > 0 && S(i, i) > 0) W(i, j) = W(j, i) = S(i, j) / std::sqrt(S(j, j) * S(i, i));
          else na[static_cast<size_t>(j - 1) * m + (i - 1)] = na[static_cast<size_t>(i - 1) * m + (j - 1)] = true;
        }
        w_row(i, i, false);
      }
  }

  // Needs derivs.cov2vec and derivs.hess2 filled for all functions, including the phenotypic ones,
  // since the errors of ratios use their variances.
  if (options.serrors && k <= kr + 1) {
    heading("Covariances & correlations with approximate sampling errors");
    const auto& h = derivs.hess2;
    const auto& map = derivs.cov2vec;
    auto fixed = [](int32_t c) {
      const auto& f = fixparameters.fixcovcomp;
      return f.allocated() && c <= f.ubound() && f(c);
    };
    bool note = false;
    for (int32_t i = 1; i <= O; ++i)
      for (int32_t j = i; j <= (diag_layout ? i : n); ++j) {
        const double x = S(j, i);
        // Position 0 marks an element without a component of its own, as for the residual steps of
        // a random regression.
        const int32_t c = map(j, i, k);
        if (c <= 0) continue;
        const std::string name = padto(estimates.covnames(c), 14);
        const double v = h(c, c);
        // A negative variance is passed on unchanged in place of an error, which marks the
        // approximation as failed. A NaN is not above 0 either and is passed on as it is.
        const double e = v > 0 ? std::sqrt(v) : v;
        if (v < 0) note = true;
        const std::string se = se_field(e, "(g15.6)", 15);
        const std::string shortl = fformat("(i4,2x,a,g15.6,a)", {c, name, x, se});
        // A component without sampling variance keeps its short line in covlines, but when its
        // estimate is 0 as well nothing is printed for it.
        if (v == 0) {
          covlines(c) = shortl;
          if (x == 0) continue;
        }
        // Elements that were never formed still hold not_formed = -9, which the test q < -2 below
        // recognises; a correlation cannot get there.
        double q = W(j, i), f = 0;
        std::string label;
        if (j == i || (is_peq && j > numbers.nq_repeats)) {
          label = "vrat";
          if (R && !fixed(c)) {
            const double P = Ph(trait(i), trait(i));
            const int32_t pp = map(trait(i), trait(i), kr + 1);
            // First-order approximation for the ratio S/P, scaled by P to the fourth power. With S
            // = 2, P = 4, var(S) = 0.25, cov(S,P) = 0.25 and var(P) = 1, g is 4 - 4 + 4 = 4 and
            // the error is 2 / 16 = 0.125.
            const double g = pp > 0 ? P * P * h(c, c) - 2 * S(i, i) * P * h(c, pp) + S(i, i) * S(i, i) * h(pp, pp)
                                    : -1.0;
            // NaN is caught first, so it is reported as not available and not as a failed
            // approximation, which is marked by -1.
            f = std::isnan(g) ? not_available() : g > 0 && P * P > 0 ? std::sqrt(g) / (P * P) : -1.0;
          }
        } else {
          label = "corr";
          if (!fixed(c)) {
            const double a = S(i, i), b = S(j, j), wv = S(i, j);
            const int32_t pa = map(i, i, k), pb = map(j, j, k);
            const double va = h(pa, pa), vb = h(pb, pb), vw = h(c, c);
            const double cwb = h(c, pb), cwa = h(c, pa), cab = h(pa, pb);
            // The same approximation for wv / sqrt(a b), multiplied out so that nothing is divided
            // by the covariance and a value of 0 works. With a = 4, b = 1, wv = 0 and vw = 0.04, N
            // is 2.56, Dn is 256 and the error is 0.1.
            const double N = wv * wv * (a * a * vb + b * b * va) +
                             4 * (a * a * (b * b * vw - wv * b * cwb) - b * b * wv * a * cwa) +
                             2 * wv * wv * a * b * cab;
            const double Dn = 4 * a * a * a * b * b * b;
            f = std::isnan(N) ? not_available() : Dn > 0 && N > 0 ? std::sqrt(N / Dn) : -1.0;
          }
        }
        // a ratio or correlation that has no value is not shown, nor its error
        const bool shown = !((j == i && !R) || q < -2);
        // A value held fixed keeps f = 0 and does not set off the note. An error of 1 or more is
        // printed as "failed" but does not set it off either.
        if (shown && f < 0) note = true;
        std::string line;
        if (!shown) line = shortl;
        else if (f >= 1) line = fformat("(i4,2x,a,g15.6,a,3x,a,2x,f8.3,a)", {c, name, x, se, label, q, "  failed"});
        else line = fformat("(i4,2x,a,g15.6,a,3x,a,2x,f8.3,a)", {c, name, x, se, label, q, se_field(f, "(f8.3)", 8)});
        // a variance whose factor diagonal lies at its floor is an estimate at its bound
        if (j == i && k <= kr && pivots_are_variances(k) && variance_at_floor(k, i)) line += "  at bound";
        unit(sum_unit) << line << '\n';
        covlines(c) = line;
        // Column k takes the estimate, its error, the ratio or correlation and the error of that,
        // in rows 1 to 4. There is one column per matrix, so this is done for a single trait only.
        if (options.texfile && nq < 2) {
          texvals(1, k) = x;
          texvals(2, k) = e;
          texvals(3, k) = q;
          texvals(4, k) = f;
        }
        // only into a file that is open: the summary opens it in estimation runs
        if (options.extend_best && unit_isopen(ext_unit)) unit(ext_unit) << ff(i, j, x, e, q, f) << '\n';
      }
    if (note) unit(sum_unit) << ff("Negative values for s.e. indicate failed approximation !") << '\n';
  }

  if (k <= kr) {
    const auto& fr = fixparameters.fixedrand;
    const auto& iv = fixparameters.fix_ivarno;
    // Each bound is tested before the element it guards is read, and k may lie beyond either
    // array. The first element of the column in fix_ivarno must also be negative for the line to
    // appear.
    if (fr.allocated() && k <= fr.ubound() && fr(k) && iv.allocated() && k <= iv.ubound(2) &&
        iv(iv.lbound(1), k) < 0)
      put("(6x,a)", {"Covariance matrix held constant !"});
  }
}

}  // namespace tvn
