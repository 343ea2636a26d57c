// The shrinkage target of the pooling penalties "COVARM" and "CORREL": the
// pooled phenotypic covariance (or correlation) matrix of the unpenalised
// run, or the matrix of "PenTargetMatrix".
#include <string>
#include <vector>

#include "common/fformat.h"
#include "common/freefmt.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/packed.h"
#include "common/penalties.h"
#include "common/plpool.h"
#include "penalty/penalty.h"
#include "pooling/pooling.h"

namespace tvn {

void get_ppentarget() {
  const int32_t m = numbers.mfit, kr = numbers.krand;
  if (!plpool.make_pentarget) {
    read_pentarget_file();
    return;
  }
  std::string orders;
  for (int32_t k = 0; k <= kr; ++k) orders += fmt_i(model.kkfit(k), 4);
  for (int32_t k = 0; k <= kr; ++k)
    if (model.kkfit(k) != model.kkfit(0)) {
      errl(1, ff("To make shrinkage target all RE matrices must ", "be the same size"));
      errl(2, orders);
      write_errlines(1, 2, true);
    }
  // the sum of the pooled matrices of the unpenalised run
  std::vector<double> full(static_cast<size_t>(m) * m, 0.0), h(static_cast<size_t>(m) * (m + 1) / 2);
  for (int32_t k = 0; k <= kr; ++k)
    for (int32_t j = 1; j <= m; ++j)
      for (int32_t i = 1; i <= m; ++i) full[(i - 1) + static_cast<size_t>(j - 1) * m] += plpool.sig(i, j, k);
  if (penalties.penchoice.substr(0, 6) == "CORREL") cov2cor_checked(full.data(), m, m);
  for (int32_t i = 1; i <= m; ++i)
    for (int32_t j = i; j <= m; ++j) h[static_cast<size_t>(ihmssf(i, j, m) - 1)] = full[(i - 1) + static_cast<size_t>(j - 1) * m];
  check_pentarget(h.data());
  expand_pentarget(h.data(), m);
}

}  // namespace tvn
