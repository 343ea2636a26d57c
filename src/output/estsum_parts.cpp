// Sections of the estimates summary: titles, convergence criteria,
// user-defined functions of covariance components and the residual classes
// of a random regression.
#include <cmath>
#include <string>

#include "common/derivs.h"
#include "common/estimates.h"
#include "common/fformat.h"
#include "common/fixparameters.h"
#include "common/freefmt.h"
#include "common/maximise.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/packed.h"
#include "common/residualvars.h"
#include "common/units.h"
#include "common/usrdefcovs.h"
#include "covariance/param.h"
#include "output/estsum.h"

namespace tvn {

namespace {

void put(std::string_view fmt, std::initializer_list<FArg> args) {
  unit(sum_unit) << fformat(fmt, args) << '\n';
}
// s.e. from a sampling variance: the variance itself when it is not positive
double serr(double v) { return v > 0 ? std::sqrt(v) : v; }
bool fixed_comp(int32_t c) {
  const auto& f = fixparameters.fixcovcomp;
  return f.allocated() && c >= 1 && c <= f.ubound() && f(c);
}

}  // namespace

void write_title(std::string_view title) {
  std::string rule(78, '*');
  // The title overwrites as many asterisks as it has characters, so the rule keeps its length of
  // 78. A title of more than 73 characters is cut to 73.
  rule.replace(5, std::min(title.size(), rule.size() - 5), title.substr(0, rule.size() - 5));
  unit(sum_unit) << '\n' << rule << '\n';
}

void wr_conv_crit() {
  const auto& c = maximise.cchanges;
  const int32_t st = maximise.search_type;
  unit(sum_unit) << '\n';
  put("(1x,a)", {"Convergence criteria for last 3 iterates"});
  put("(1x,a,t30,'=',3f12.6)", {"Change in log likelihood", c(1, 1), c(2, 1), c(3, 1)});
  if (st != 2 && st != 3 && st != 9 && st != 10)
    put("(1x,a,t30,'=',3f12.6)", {"Change in parameter vector", c(1, 2), c(2, 2), c(3, 2)});
  if (st == 1 || st == 6) {
    put("(1x,a,t30,'=',3f12.4)", {"Norm of gradient vector", c(1, 3), c(2, 3), c(3, 3)});
    put("(1x,a,t30,'=',3f12.4)", {"Newton decrement", c(1, 4), c(2, 4), c(3, 4)});
  }
  if (!maximise.converged) {
    unit(sum_unit) << ff("*** \"TAVRIN\" : Full convergence has not been achieved ") << '\n'
                   << ff("               Treat results with caution !!!  ") << '\n';
  }
}

// The sums must come before the ratios: they are stored in estimates.covvec, where a later sum or
// a ratio can refer to them by position. With options.serrors set, derivs.hess2 must already hold
// the rows and columns of the sums.
void write_usrdef() {
  const auto& ud = usrdefcovs;
  if (ud.naddsigs == 0 && ud.naddgps == 0) return;
  auto& cv = estimates.covvec;
  const auto& h = derivs.hess2;
  const bool se = options.serrors;
  write_title(" User defined functions of covariances");
  if (ud.naddsigs >= 1) {
    put("(a)", {" Linear functions of covariances "});
    for (int32_t k = 1; k <= ud.naddsigs; ++k) {
      double value = 0;
      for (int32_t l = 1; l <= ud.icovadd(0, k); ++l) value += ud.fcovadd(l, k) * cv(ud.icovadd(l, k));
      // The sums take the last naddsigs positions of the vector: with nsigz = 20 and three sums, k
      // = 1 goes to 20 - 3 + 1 = 18 and k = 3 to 20.
      const int32_t p = estimates.nsigz - ud.naddsigs + k;
      cv(p) = value;
      const std::string name = padto(ud.addcovname(k), 14);
      if (se) put("(i4,2x,a,g15.6,a)", {p, name, value, se_field(serr(h(p, p)), "(g15.6)", 15)});
      else put("(i4,2x,a,g15.6)", {p, name, value});
    }
  }
  if (ud.naddgps >= 1) {
    put("(a)", {" Variance ratios and correlations "});
    for (int32_t d = 1; d <= ud.naddgps; ++d) {
      const std::string name = padto(ud.addgpname(d), 14);
      const int32_t i2 = ud.igpadd(2, d), i3 = ud.igpadd(3, d);
      double value = 0, s = 0;
      std::string type;
      if (ud.igpadd(1, d) == 1) {
        const double D = cv(i3), N = cv(i2);
        // A denominator that is negative or below the operational zero gives a message on the
        // screen but no line in the summary. Later functions keep their own numbers d, so the list
        // can show a gap.
        if (D < numbers.zero) {
          screen() << ff(" Cannot calculate ", name, "  invalid denominator", D) << '\n';
          continue;
        }
        value = N / D;
        if (se && !fixed_comp(i2)) {
          // Sampling variance of N / D by first-order Taylor expansion, multiplied by D to the
          // fourth; its root is therefore divided by D squared. With N = 2, D = 4, variances 0.04
          // and 0.16 and covariance 0.02, B = 0.64 + 0.64 - 0.32 = 0.96 and s is about 0.98 / 16 =
          // 0.061.
          const double B = D * D * h(i2, i2) + N * N * h(i3, i3) - 2 * N * D * h(i2, i3);
          // NaN is tested first because it fails B > 0 and would otherwise become -1, the mark of
          // a failed approximation, instead of "n/a".
          s = std::isnan(B) ? not_available() : B > 0 && D * D > 0 ? std::sqrt(B) / (D * D) : -1.0;
        }
        type = "vrat";
      } else {
        const int32_t i4 = ud.igpadd(4, d);
        const double Q = cv(i2), V1 = cv(i3), V2 = cv(i4);
        if (V1 * V2 < numbers.zero) {
          screen() << ff(" Cannot calculate ", name, "  invalid denominator", V1 * V2) << '\n';
          continue;
        }
        value = Q / std::sqrt(V1 * V2);
        if (se && !fixed_comp(i2)) {
          // The same expansion for Q / sqrt(V1 * V2), multiplied through by K, four times the
          // cubes of V1 and V2, to clear the fractions. With Q = 1, V1 = V2 = 2 and a sampling
          // variance of 0.1 for Q alone, L = 6.4, K = 256 and s = sqrt(0.025), about 0.158.
          const double L = 4 * V1 * V1 * V2 * V2 * h(i2, i2) + Q * Q * V2 * V2 * h(i3, i3) +
                           Q * Q * V1 * V1 * h(i4, i4) - 4 * Q * V1 * V2 * V2 * h(i2, i3) -
                           4 * Q * V1 * V1 * V2 * h(i2, i4) + 2 * Q * Q * V1 * V2 * h(i3, i4);
          const double K = 4 * V1 * V1 * V1 * V2 * V2 * V2;
          s = std::isnan(L) ? not_available() : K > 0 && L > 0 ? std::sqrt(L / K) : -1.0;
        }
        type = "corr";
      }
      if (se) put("(i4,2x,a,g15.6,a,3x,a)", {d, name, value, se_field(s, "(g15.6)", 15), type});
      else put("(i4,2x,a,g15.6,3x,a)", {d, name, value, type});
    }
  }
}

void write_mecovs(bool& failed) {
  const bool wide = options.wide_output, wider = wide && options.wider;
  // The inner parentheses repeat when a row has more values than fit one line, so the rest
  // continues at column 7 without a new row number. With 6 values a line, row 8 puts its last two
  // on a second line.
  const FFormat row("(i4,(t7," + fmt_i(wider ? 12 : wide ? 8 : 6, 2) + "g13.5))");
  const int32_t n = comp_order(0), steps = model.rr_resteps;
  const auto& ee = residualvars.eevec;
  auto value = [&](int32_t i, int32_t j, int32_t s) {
    return ee.allocated() ? ee(ihmssf(i, j, n), s) : 0.0;
  };
  unit(sum_unit) << ff("No. of measurement error variance classes =", steps) << '\n';
  for (int32_t s = 1; s <= steps; ++s) {
    estimates.mestep = s;
    if (rtrim(model.rr_resvar) == "HET" && model.me_range.allocated())
      put("(1x,a,i4,3x,a,2i8)", {"Class no.", s, "Range", model.me_range(1, s), model.me_range(2, s)});
    else
      put("(1x,a,i4)", {"Class no.", s});
    put("(1x,a)", {"(Co)Variance components"});
    for (int32_t j = 1; j <= n; ++j) {
      std::vector<FArg> a{j};
      for (int32_t i = 1; i <= j; ++i) a.push_back(value(j, i, s));
      unit(sum_unit) << row.line(a) << '\n';
    }
  }
  failed = false;
  if (options.serrors) {
    put("(1x,a)", {"Covariance components with approximate sampling errors"});
    const auto list = covariance_components();
    int32_t counter = 0;
    // f stays the position in the whole component list, as hess2 and covnames need it, while
    // counter numbers just the printed lines: if the second of three residual components is zero,
    // positions 1 and 3 are listed as 1 and 2.
    for (size_t f = 1; f <= list.size(); ++f) {
      const component_t& c = list[f - 1];
      if (c.k != 0) continue;
      const double x = value(c.i, c.j, c.t);
      if (x == 0.0) continue;
      const double v = derivs.hess2(f, f);
      // A variance that is not available is NaN and fails this test, so it prints as "n/a" without
      // raising failed.
      if (v < 0) failed = true;
      // a variance of a class whose factor diagonal lies at its floor is an estimate at its bound
      const bool bound = c.i == c.j && pivots_are_variances(0) && variance_at_floor(0, c.i, c.t);
      put("(i4,2x,a,g15.6,a,a)",
          {++counter, padto(estimates.covnames(f), 14), x, se_field(serr(v), "(g15.6)", 15), bound ? "  at bound" : ""});
    }
  }
  if (failed) unit(sum_unit) << ff("Negative values for s.e. indicate failed approximation !") << '\n';
}

}  // namespace tvn
