// Test set-up of the full-rank system of principal-component models: the
// parameter and data files read, mapped, scanned, numbered and recoded as
// in a whole run, then the full-rank numbering, "recoded4.bin" and the data
// part; the dense W'R^-1W and W'R^-1y of hand-made designs to compare with.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "common/records.h"
#include "covariance/covariance.h"
#include "pxem/pxem.h"
#include "recode/recode_fixture.h"
#include "support/mme_builders.h"

namespace tvn::test {

// One record of the hand design: its observation, its coefficient on every
// full-rank equation (index 0 unused) and its residual covariances with the
// other records of its subject.
struct DesignRec {
  int32_t t = 1;
  double y = 0.0;
  std::vector<double> w;
};

// The dense data part: C(a, b) = sum over subjects of W'R^-1W, r(a) = W'R^-1y.
// Equations a, b = 1..n (r(0) unused).
struct DenseData {
  Dense C;
  std::vector<double> r;
  explicit DenseData(int32_t n) : C(n), r(static_cast<size_t>(n) + 1, 0.0) {}
  void subject(const std::vector<DesignRec>& recs, const Dense& Rinv) {
    const size_t m = recs.size(), n = r.size();
    for (size_t a = 1; a < n; ++a)
      for (size_t k = 0; k < m; ++k) {
        if (recs[k].w[a] == 0.0) continue;
        for (size_t l = 0; l < m; ++l) {
          const double s = recs[k].w[a] * Rinv(static_cast<int>(k) + 1, static_cast<int>(l) + 1);
          r[a] += s * recs[l].y;
          for (size_t b = 1; b < n; ++b) C(static_cast<int>(a), static_cast<int>(b)) += s * recs[l].w[b];
        }
      }
  }
};

class FullRankTest : public RecodeTest {
 protected:
  // Read, numbered, recoded; the parameter vector of the starting values.
  void ordinary(const std::string& par, const std::string& data, bool incore = false) {
    prepare(par, data);
    options.dat_incore = incore;
    number_and_recode();
    covs2parvec(true);
  }
  // The set-up of the full-rank system: numbering and recoding only.
  int32_t numbering() {
    alloc_start2();
    int32_t n = 0;
    equation_nos_full(n);
    pxempc.nsrow2 = n;
    return n;
  }
  // The whole set-up in sparse (or dense) storage.
  void setup(bool dense = false, int64_t maxlnz = 50) {
    options.dense_mme = dense;
    options.pxem = true;
    numbers.nsrow = mmequations.neqns + 1;
    sparse.maxlnz = maxlnz;
    if (dense) {
      densemme.how_factor = "dpotrf";
      densemme.zhzfull.alloc(numbers.nsrow, numbers.nsrow);
    }
    pxem_setup();
  }
  // Every stored element of the data part against the dense one: the
  // non-covariable equations with each other and with the covariables.
  void expect_data_part(const DenseData& D) const {
    const int32_t n = pxempc.nsrow2, lim1 = numbers.lim1;
    double scale = 0.0;
    for (double v : D.C.data()) scale = std::max(scale, std::fabs(v));
    const double tol = 1e-12 * std::max(scale, 1.0) * n;
    for (int32_t a = lim1 + 1; a <= n; ++a) {
      EXPECT_NEAR(px_lnklst.zrhs(a), D.r[a], tol) << "rhs " << a;
      for (int32_t b = 1; b <= n; ++b)
        EXPECT_NEAR(get_zhzelm(a, b), D.C(a, b), tol) << "element " << a << "," << b;
    }
  }
};

}  // namespace tvn::test
