// The results of one tuning factor of a penalised series: a summary on the
// screen, a line of "PenCanEigvalues.dat", a block of "PenBestPoints.dat"
// (read back by validation runs), a copy of the best point for the factor
// and a block of "PenEstimates.dat" with the estimated matrices. Every
// block goes to its file whole, so an interrupted series leaves complete
// blocks.
#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "common/estimates.h"
#include "common/fformat.h"
#include "common/filenames.h"
#include "common/freefmt.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/packed.h"
#include "common/penalties.h"
#include "common/units.h"
#include "common/wholefile.h"
#include "covariance/param.h"
#include "output/estsum.h"
#include "penalty/penalty.h"
#include "penruns/penruns.h"

namespace tvn {

namespace {

std::string kind6() { return penalties.penchoice.substr(0, 6); }

std::string label_f(const char* label, double v) { return std::string(label) + fmt_f(v, 20, 10); }

// values in fields of width w with d decimals, per to a line, each line
// starting with lead
std::string value_lines(const std::vector<double>& v, int w, int d, size_t per, const std::string& lead) {
  std::string out, l = lead;
  for (size_t i = 0; i < v.size(); ++i) {
    l += fmt_f(v[i], w, d);
    if ((i + 1) % per == 0 || i + 1 == v.size()) {
      out += l + '\n';
      l = lead;
    }
  }
  return out;
}

std::string heading78(const std::string& text) { return padto(text, 78) + '\n'; }

// Rows of matrix S (order n, leading dimension m): covariances left of the
// diagonal, the variance, correlations to the right (0 for a product of
// variances that is not positive).
std::string matrix_rows(const FFormat& f, const Array<double, 3>& sig, int32_t r, int32_t n) {
  std::string out;
  for (int32_t i = 1; i <= n; ++i) {
    std::vector<FArg> a{FArg(i)};
    for (int32_t j = 1; j <= n; ++j) {
      const double s = sig(i, j, r);
      if (j <= i) {
        a.emplace_back(s);
      } else {
        const double p = sig(i, i, r) * sig(j, j, r);
        a.emplace_back(p > 0.0 ? s / std::sqrt(p) : 0.0);
      }
    }
    out += f.line(a) + '\n';
  }
  return out;
}

// The residual of a random regression analysis, step by step: the lower
// triangle of each, no correlations.
std::string resstep_rows(const FFormat& f) {
  const int32_t n = model.kkfit(0), steps = std::max(1, model.rr_resteps);
  const bool diag = model.diagonal.allocated() && model.diagonal(0);
  const int64_t per = diag ? n : static_cast<int64_t>(n) * (n + 1) / 2;
  std::string out;
  for (int32_t s = 1; s <= steps; ++s) {
    std::string cl = " Class no." + fmt_i(s, 4) + "   ";
    if (rtrim(model.rr_resvar) == "HET" && model.me_range.allocated())
      cl += "Range" + fmt_i(model.me_range(1, s), 8) + fmt_i(model.me_range(2, s), 8);
    out += cl + '\n';
    for (int32_t i = 1; i <= n; ++i) {
      std::vector<FArg> a{FArg(i)};
      for (int32_t j = 1; j <= i; ++j) {
        double v = 0.0;
        if (!diag) v = model.cov((s - 1) * per + ihmssf(j, i, n), 0);
        else if (i == j) v = model.cov((s - 1) * per + i, 0);
        a.emplace_back(v);
      }
      out += f.line(a) + '\n';
    }
  }
  return out;
}

}  // namespace

std::vector<double> estimate_caneigs(bool from_parvec) {
  const int32_t n = model.kkfit(1), m = numbers.mfit;
  std::vector<double> vals(static_cast<size_t>(std::max(m, 1)), -1.0);
  if (from_parvec) {
    std::vector<double> lam(static_cast<size_t>(m) * m), iml(lam.size()), t(lam.size());
    bool invalid = false;
    parvec2canon(penalties.can_form, &estimates.parbest(1), vals.data(), lam.data(), iml.data(), t.data(),
                 invalid);
  } else {
    const int32_t k2 = options.randreg ? 2 : 0;
    // matrices of two orders have no canonical eigenvalues: an empty list,
    // so that no range of them is taken from placeholders
    if (k2 > numbers.krand || model.kkfit(k2) != n) return {};
    std::vector<double> g(static_cast<size_t>(n) * n), r(g.size()), gh, rh, t(g.size());
    full_cov(1, n, g.data(), n);
    full_cov(k2, n, r.data(), n);
    for (int32_t i = 1; i <= n; ++i)
      for (int32_t j = i; j <= n; ++j) {
        gh.push_back(g[(i - 1) + static_cast<size_t>(j - 1) * n]);
        rh.push_back(r[(i - 1) + static_cast<size_t>(j - 1) * n]);
      }
    get_caneig(n, gh.data(), rh.data(), t.data(), vals.data());
  }
  vals.resize(static_cast<size_t>(n));
  return vals;
}

void write_bend(int32_t k, double tf, double penl, double unpenl) {
  const auto& pn = penalties;
  const bool caneig = kind6() == "CANEIG";
  const bool known = pn.xlikup0_set;
  // the best point back into model.cov (and "BestPoint") before anything
  // is derived from the matrices
  writebestpoint(0, 0);
  const std::vector<double> vals = estimate_caneigs(estimates.para_form(1) == "CanonDec");
  std::ostringstream groups;
  write_bestgroups(groups, true);  // one record per matrix

  auto& s = screen();
  s << ' ' << label_f("Tuning factor     = ", tf) << '\n';
  // the scale weights the penalties of a tuning factor; a Beta penalty
  // ("KANEIG") is added as it stands, its strength the sample size above
  if (caneig || kind6() == "COVARM" || kind6() == "CORREL")
    s << ' ' << label_f("Scaling factor    = ", pn.penscale) << '\n';
  s << ' ' << label_f("Penalized log L   = ", penl) << '\n'
    << ' ' << label_f("Unpenalized log L = ", unpenl) << (known ? fmt_f(unpenl - pn.xlikup0, 20, 10) : "") << '\n';
  if (caneig) {
    s << ff("Estimates of canonical eigenvalues") << '\n';
    s << value_lines(vals, 10, 6, 8, " ");
  }

  // "PenCanEigvalues.dat"
  {
    std::vector<FArg> a{FArg(k), FArg(tf), FArg(penl), FArg(unpenl)};
    std::string f = "(i3,f9.3,2f16.3";
    if (caneig) {
      for (double v : vals) a.emplace_back(v);
      f += vals.empty() ? ")" : ",(10f8.4))";
    } else if (known) {
      a.emplace_back(unpenl - pn.xlikup0);
      f += ",f16.3)";
    } else {
      f += ")";
    }
    append_text_file(rtrim(filenames.bendfile1), fformat(f, std::span<const FArg>(a)) + '\n');
  }

  // "PenBestPoints.dat" and the copy of the best point
  append_text_file(rtrim(filenames.bendfile3), ff(tf, penl, unpenl, pn.penscale) + '\n' + groups.str());
  if (tf < 1000.0) {
    std::string num = fmt_f(tf, 10, 3);
    num.erase(0, num.find_first_not_of(' '));
    replace_text_file(rtrim(filenames.bestfile) + ".tau=" + num, ff(tf, penl, unpenl) + '\n' + groups.str());
  }

  // "PenEstimates.dat"
  std::string b = "\n" + std::string(78, '*') + '\n';
  b += label_f("Tuning factor     = ", tf) + fmt_f(pn.penscale, 20, 10);
  if (caneig) b += "    " + padto(pn.pen_form, 8);
  b += '\n';
  if (caneig && rtrim(pn.pen_form) == "BETAORDS")
    b += label_f("Range for lambdas = ", pn.lambda_upp) + fmt_f(pn.lambda_low, 20, 10) + '\n';
  b += label_f("Penalized log L   = ", penl) + '\n';
  b += label_f("Unpenalized log L = ", unpenl) + fmt_f(known ? unpenl - pn.xlikup0 : unpenl, 20, 10) + '\n';
  if (known) b += label_f("Maximum log L     = ", pn.xlikup0) + '\n';
  b += "Estimates of canonical eigenvalues \n";
  b += value_lines(vals, 10, 6, 8, "");

  const int32_t m = numbers.mfit, kr = numbers.krand;
  Array<double, 3> sig;
  sig.alloc_b(Bounds{1, m}, Bounds{1, m}, Bounds{0, kr});
  covvec2sig(sig);
  const int per = options.wide_output ? (options.wider ? 14 : 8) : 6;
  const FFormat f("(i4,(t7, " + std::to_string(per) + "g13.5))");
  b += heading78("Estimates of residual covariances & correlations ");
  b += options.randreg ? resstep_rows(f) : matrix_rows(f, sig, 0, model.kkfit(0));
  for (int32_t r = 1; r <= kr; ++r) {
    b += heading78("Estimates for RE" + fmt_i(r, 3) + "   \"" + rtrim(model.krandom(r)) + "\"  ");
    b += matrix_rows(f, sig, r, model.kkfit(r));
  }
  append_text_file(rtrim(filenames.bendfile2), b);
}

}  // namespace tvn
