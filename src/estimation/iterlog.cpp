#include "estimation/iterlog.h"

#include <cmath>
#include <string>

#include "common/aireml_terms.h"
#include "common/errorlines.h"
#include "common/estimates.h"
#include "common/fformat.h"
#include "common/filenames.h"
#include "common/fixparameters.h"
#include "common/freefmt.h"
#include "common/likelihoods.h"
#include "common/maximise.h"
#include "common/messages.h"
#include "common/options.h"
#include "common/times.h"
#include "common/units.h"
#include "common/wholefile.h"

namespace tvn {

namespace {

// decimals of a fixed-point field by the size of its value: the first bound
// exceeded gives its digits, none of them the last
int decimals(double v, std::initializer_list<double> bounds, int first) {
  // With bounds 1000, 100, 10, 1 and first 2, a value of 50 fails two bounds and gets 4 decimals,
  // while 0.5 fails all four and gets 6.
  int d = first;
  for (double b : bounds) {
    if (v > b) return d;
    ++d;
  }
  return d;
}

}  // namespace

void append_iterates(const std::string& line) { append_text_file(rtrim(filenames.iterates), line + '\n'); }

std::string measure_line(const std::string& label, double value, double criterion, bool absolute, bool needed) {
  // The comparison is strict, so a value equal to the criterion is not met, and neither is a NaN.
  // Without absolute, any negative value meets a positive criterion.
  const bool met = (absolute ? std::fabs(value) : value) < criterion;
  const char* verdict = met ? ": met" : needed ? ": not met" : ": not met (not needed)";
  return fformat("(1x,a,t52,'=',g13.6,a,g11.4,a)",
                 {label, value, absolute ? "  criterion |.| <" : "  criterion <", criterion, verdict});
}

void print_iterate(int32_t iter, double logl, double logl0, double gnorm, double pnorm, double prox,
                   const std::array<double, 3>& tt0, int32_t) {
  tvntimes(0, 0, 0, "");
  const double change = logl - logl0;
  const int64_t cpu = static_cast<int64_t>(times.prev - tt0[1]);
  // Clock counts become seconds through times.rate; the fraction is cut off, not rounded.
  const int64_t wall = static_cast<int64_t>((static_cast<double>(times.iprev) - tt0[2]) / static_cast<double>(times.rate));
  std::string label;
  if (options.emalgorithm) label = options.pxem ? "***PX round  " : "***EM round  ";
  else label = options.aireml ? "***AI iterate" : "***DF steps  ";
  // on the screen (unless terse) and in the log as the iterate ends, so
  // that a run in the background shows how far it has come
  errl(1, fformat("(1x,a3,1x,a10,i6,2x,'log L =',g17.9,2x,'D =',2g13.5,2x,'Time',2i9)",
                  {label.substr(0, 3), label.substr(3), iter, logl, change, pnorm, cpu, wall}));
  write_errlines(options.terse ? -1 : 1, 1, false);
  // decimals by the size of the values (the bounds 0.1 and 0.01 in single precision)
  const int dchange = change < 0 ? 6 : decimals(change, {1000, 100, 10, 1, double(0.1f), double(0.01f)}, 0);
  const int dnorm = decimals(gnorm, {1000, 100, 10, 1}, 0);
  const int dpnorm = decimals(pnorm, {1000, 100, 10, 1}, 2);
  int dprox = decimals(std::abs(prox), {1000, 100, 10, 1}, 0);
  if (likelihoods.ncall > 9999) dprox = 6;
  const std::string fmt = "(a3,i5,f14.3,f10." + std::to_string(dchange) + ",f9." + std::to_string(dnorm) +
                          ",f11." + std::to_string(dpnorm) + ",f9." + std::to_string(dprox) +
                          ",f8.4,2i7,i5,g12.5,i2)";
  // One of " AI", " EM", " PX" or " DF"; the test for " DF" below relies on the leading blank.
  const std::string type = " " + label.substr(3, 2);
  std::string rec;
  if (type == " DF") rec = fformat(fmt, {type, iter, logl, change});
  else
    rec = fformat(fmt, {type, iter, logl, change, gnorm, pnorm, prox, aireml_terms.alpha, cpu, wall,
                        likelihoods.ncall, aireml_terms.tau, maximise.modify_chol});
  rec = padto(rec, errorlines_t::width);
  errl(1, rec);
  append_iterates(rec);
  if (options.pexil) write_errlines(1, 1, false);
}

void print_estimate_line(int32_t i, double xold, double xnew) {
  if (!options.verbose || (xold == 0 && xnew == 0)) return;
  const auto& e = estimates;
  const bool lg = options.aireml && e.parlogs.allocated() && e.parlogs(i);
  const auto& fx = fixparameters.fixcovparm;
  // An index beyond the table's upper bound counts as not held, which also keeps fx(i) from
  // reading past its end.
  const bool held = fx.allocated() && i <= fx.ubound() && fx(i);
  const std::string name = e.parnames.allocated() ? e.parnames(i) : std::string();
  screen() << fformat("(i4,3x,a14,3x,'Old =',g16.7,' New =',g16.7,2x,a3,2x,a8)",
                      {i, padto(name, 14), xold, xnew, lg ? "log" : "   ", held ? "constant" : "        "})
           << '\n';
}

void print_estimates(const Vec<double>& xold, const Vec<double>& xnew) {
  // xold sets the number of lines, so xnew needs at least as many elements.
  for (int32_t i = 1; i <= static_cast<int32_t>(xold.size()); ++i) print_estimate_line(i, xold(i), xnew(i));
}

}  // namespace tvn
