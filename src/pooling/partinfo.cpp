// The head of "PoolEstimates.out": settings, traits, the part analyses,
// the means and ranges of every covariance component over the parts and the
// eigenvalues of the averaged starting matrices.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/estimates.h"
#include "common/fformat.h"
#include "common/filenames.h"
#include "common/freefmt.h"
#include "common/itsum.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/plpool.h"
#include "common/tvnhead.h"
#include "common/units.h"
#include "output/estsum.h"
#include "pooling/pooling.h"
#include "pooling/pooltext.h"

namespace tvn {

namespace {

void put(std::string_view fmt, std::initializer_list<FArg> args) {
  unit(sum_unit) << fformat(fmt, args) << '\n';
}

std::string right(std::string_view s, size_t w) {
  const std::string t = rtrim(s);
  return t.size() >= w ? t : std::string(w - t.size(), ' ') + t;
}

// The parts with their traits, files and weights, aligned on the largest
// part and the longest name.
void part_lines() {
  const auto& p = plpool;
  size_t e = 0, c = 0;
  for (int32_t k = 1; k <= itsum.nfiles; ++k) {
    e = std::max<size_t>(e, static_cast<size_t>(p.itr(0, k)));
    c = std::max(c, rtrim(itsum.fnames(k)).size());
  }
  for (int32_t k = 1; k <= itsum.nfiles; ++k) {
    // The text before the trait numbers takes 25 + 7 + 4 + 2 = 38 characters, and each trait 3
    // more. If the largest part has 4 traits, lines are padded to 3 * 4 + 39 = 51; two blanks, two
    // quotes and the longest name c then lead to 3 * e + c + 43, where the weights begin.
    std::string t = std::string(25, ' ') + fmt_i(k, 7) + fmt_i(p.itr(0, k), 4) + "->";
    for (int32_t i = 1; i <= p.itr(0, k); ++i) t += fmt_i(p.itr(i, k), 3);
    std::string line = padto(t, 3 * e + 39) + "  \"" + rtrim(itsum.fnames(k)) + "\"";
    if (options.weighted) line = padto(line, 3 * e + c + 43) + fmt_f(itsum.weights(k), 12, 4);
    unit(sum_unit) << line << '\n';
  }
}

// One line per component of matrix E: how many parts estimate it, their
// mean, smallest and largest value.
void component_lines(int32_t E, int32_t& J) {
  // J runs on over the calls for all matrices and picks the name from estimates.covnames, so it
  // has to step for each component, estimated or not, in the order of that list: the upper
  // triangle row by row, or the diagonal alone.
  const auto& p = plpool;
  const int32_t n = model.kkfit(E);
  const bool diag = model.diagonal.allocated() && model.diagonal(E);
  for (int32_t K = 1; K <= n; ++K)
    for (int32_t c = K; c <= (diag ? K : n); ++c) {
      ++J;
      int32_t d = 0;
      double sum = 0.0, lo = 0.0, hi = 0.0;
      for (int32_t k = 1; k <= itsum.nfiles; ++k) {
        const int32_t nk = p.itr(0, k);
        for (int32_t R = 1; R <= nk; ++R)
          for (int32_t Q = R; Q <= nk; ++Q) {
            const int32_t a = p.itr(R, k), b = p.itr(Q, k);
            // A part may list its traits in any order. With traits 5 and 2 the covariance of 2 and
            // 5 sits at R = 1, Q = 2 with a = 5 and b = 2, which only the second half of the test
            // finds.
            if (!((a == K && b == c) || (a == c && b == K))) continue;
            const double v = p.pcovs(R, Q, E, k);
            // An exact zero counts as no estimate, as it does in count_residual_pairs, and stays
            // out of the mean and the range.
            if (v == 0.0) continue;
            sum += v;
            // The first value sets both ends; starting from 0 would leave hi at 0 for covariances
            // that are all negative.
            lo = d == 0 ? v : std::min(lo, v);
            hi = d == 0 ? v : std::max(hi, v);
            ++d;
          }
      }
      const std::string name = padto(estimates.covnames(J), 14);
      if (d > 1) {
        put("(i4,2x,a,i6,3g15.6)", {J, name, d, sum / d, lo, hi});
      } else if (d == 0 && E > 0) {
        const std::string line = fformat("(i4,2x,a,i6,g15.6,2x,a)", {J, name, d, 0.0, "Missing estimate???"});
        unit(sum_unit) << line << '\n';
        screen() << line << '\n';
        if (!options.batchrun) programmed_pause();
      } else {
        // Left are a single estimate, where sum is the value itself, and residual components that
        // no part estimates, which print 0 without a warning.
        put("(i4,2x,a,i6,g15.6)", {J, name, d, sum});
      }
    }
}

}  // namespace

// Needs the part estimates in plpool and the eigenvalues in p.eigall beforehand, as it only reads
// them. The unit stays open from here to the end, since the helpers above write to it.
void write_partinfo() {
  const auto& p = plpool;
  unit_open_whole(sum_unit, rtrim(filenames.partestfile), false);
  write_tvnhead(sum_unit, "Pooled estimates of covariance components");
  put("(1x,a,t25,'=',f13.8)", {"Value for \"small\"", p.part_small});
  put("(1x,a,t25,'=',f13.8)", {"Convergence criterion", p.part_deltal});
  unit(sum_unit) << '\n';
  put("(1x,a,t25,'=',i7)", {"No. of traits", numbers.nq});
  for (int32_t k = 1; k <= numbers.nq; ++k)
    put("(t26,i7,t35,a)", {k, right(model.trait.allocated() && k <= model.trait.ubound() ? model.trait(k) : "", 20)});
  unit(sum_unit) << '\n';
  put("(1x,a,t25,'=',i7)", {"No. of part analyses", itsum.nfiles});
  part_lines();

  int32_t J = 0;
  for (int32_t E = 0; E <= numbers.krand; ++E) {
    const std::string title = E == 0 ? " Means & ranges for residual covariances   "
                                     : " Means & ranges for RE" + fmt_i(E, 3) + "   \"" +
                                           rtrim(model.krandom(E)) + "\"   ";
    unit(sum_unit) << '\n' << padto(pool_text::rule_title('*', title, title.size()), 90) << '\n';
    component_lines(E, J);
    unit(sum_unit) << " Eigenvalues of averaged covariance matrix\n";
    std::vector<FArg> v;
    for (int32_t i = 1; i <= model.kkfit(E); ++i) v.emplace_back(p.eigall(i, E, 0));
    if (!v.empty()) unit(sum_unit) << FFormat("(9g14.6)").line(std::span<const FArg>(v)) << '\n';
  }
  unit_close(sum_unit);
}

}  // namespace tvn
