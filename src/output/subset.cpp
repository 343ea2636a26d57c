// Part estimates of an analysis of a subset of the traits of the data file:
// the covariance matrices spread over the traits of the part, with the
// counts of records, pairs and levels that weight the part when the parts
// are pooled into full matrices; each part file is listed in the list file
// from which the pooling run finds them.
#include <algorithm>
#include <string>
#include <vector>

#include "common/combinations.h"
#include "common/datafile.h"
#include "common/estimates.h"
#include "common/fformat.h"
#include "common/filenames.h"
#include "common/freefmt.h"
#include "common/levels.h"
#include "common/means.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/packed.h"
#include "common/residualvars.h"
#include "common/units.h"
#include "output/sidefiles.h"

namespace tvn {

namespace {

template <class T>
T at(const Vec<T>& v, int64_t i, T none) {
  return v.allocated() && i >= v.lbound() && i <= v.ubound() ? v(i) : none;
}

// trait of row i of matrix k; 0 none
int32_t trait_of(int32_t i, int32_t k) {
  const auto& q = model.kqrun;
  return q.allocated() && i >= q.lbound(1) && i <= q.ubound(1) && k >= q.lbound(2) && k <= q.ubound(2) ? q(i, k) : 0;
}

}  // namespace

std::string subset_file_name() {
  std::string name = "EstimSubSet";
  for (int32_t i = 1; i <= numbers.nq; ++i) {
    // a data-file number in full: two of 100 or more must not share a name
    name += std::to_string(at(datafile.iq_oldno, i, 0));
    if (i < numbers.nq) name += "+";
  }
  return name + ".dat";
}

void write_subset_ests(const Array<double, 3>& sig, const Vec<std::string>& covlines) {
  const int32_t nq = numbers.nq, kr = numbers.krand;
  if (residualvars.peq_model || options.bestonly || (options.sigam && !options.pexil) || nq == 1) return;
  const std::string name = subset_file_name();

  if (open_sidefile(subsets_unit, filenames.subsetfile, true)) {
    unit(subsets_unit) << name << fmt_f(1.0, 16, 4) << "     " << '\n';
    close_sidefile(subsets_unit, filenames.subsetfile);
  }
  screen() << name << fmt_f(1.0, 16, 4) << '\n';

  if (!open_sidefile(subset_unit, name, false)) return;
  std::ostream& out = unit(subset_unit);
  int32_t f = nq;
  for (int32_t k = 0; k <= kr; ++k) f = std::max(f, model.kkfit(k));
  std::vector<double> work;
  alloc_or_stop("alloc work", [&] { work.assign(static_cast<size_t>(f) * f, 0.0); });
  auto W = [&](int32_t i, int32_t j) -> double& { return work[static_cast<size_t>(j - 1) * f + (i - 1)]; };

  {
    std::vector<FArg> a{nq};
    for (int32_t i = 1; i <= nq; ++i) a.emplace_back(rtrim(model.trait(i)));
    out << fformat("(i4,(30(2x,a)))", a) << '\n';
    std::vector<FArg> b;
    for (int32_t i = 1; i <= nq; ++i) b.emplace_back(at(datafile.iq_oldno, i, 0));
    out << fformat("(30i4)", b) << '\n';
  }
  int32_t k0 = 0;
  if (options.randreg) {
    const int32_t n = model.kkfit(0), steps = model.rr_resteps;
    out << fformat("(2i4,4x,a,i5)", {0, n, padto(model.krandom(0), 20), steps}) << '\n';
    const auto& ee = residualvars.eevec;
    for (int32_t s = 1; s <= steps; ++s) {
      std::string l = " ";
      for (int32_t m = 1; m <= n * (n + 1) / 2; ++m)
        l += ff_item(ee.allocated() && m <= ee.ubound(1) && s <= ee.ubound(2) ? ee(m, s) : 0.0);
      out << l << '\n';
    }
    k0 = 1;
  }
  for (int32_t k = k0; k <= kr; ++k) {
    const int32_t n = model.kkfit(k);
    out << fformat("(2i4,4x,a)", {k, n, padto(model.krandom(k), 20)}) << '\n';
    std::fill(work.begin(), work.end(), 0.0);
    int32_t rows = n, cols = f;
    if (n < nq) {
      // spread over the traits of the part; rows without a trait stay out
      for (int32_t i = 1; i <= n; ++i)
        for (int32_t j = 1; j <= n; ++j) {
          const int32_t p = trait_of(i, k), q = trait_of(j, k);
          if (p < 1 || p > nq || q < 1 || q > nq) continue;
          W(p, q) = W(q, p) = sig(i, j, k);
        }
      rows = cols = nq;
    } else {
      for (int32_t i = 1; i <= n; ++i)
        for (int32_t j = 1; j <= n; ++j) W(i, j) = sig(i, j, k);
    }
    for (int32_t i = 1; i <= rows; ++i) {
      std::string l = " ";
      for (int32_t j = 1; j <= cols; ++j) l += ff_item(W(i, j));
      out << l << '\n';
    }
  }
  out << '\n';
  std::string l = " ";
  for (int32_t i = 1; i <= nq; ++i) l += ff_item(at(means.nrec, i, 0));
  out << l << "    nrec" << '\n';
  l = " ";
  const auto& pr = combinations.pairs;
  for (int32_t i = 1; i <= nq; ++i)
    for (int32_t j = i; j <= nq; ++j) l += ff_item(pr.allocated() && j <= pr.ubound(2) && i <= pr.ubound(1) ? pr(i, j) : 0);
  out << l << "   pairs" << '\n';
  l = " ";
  for (int32_t k = 1; k <= kr; ++k) l += ff_item(at(levels.rn_nlev, k, 0));
  out << l << "   nlev" << '\n';
  if (options.pexil) {
    out << '\n';
    for (int32_t c = 1; c <= estimates.nsigz && c <= covlines.ubound(); ++c) out << rtrim(covlines(c)) << '\n';
  }
  close_sidefile(subset_unit, name);
}

}  // namespace tvn
