// Test set-up of the first data scan: a model of a few terms mapped onto the
// columns of a trait-number layout, as the model map leaves it.
#pragma once

#include <string>
#include <vector>

#include "data/scan.h"
#include "data_fixture.h"

namespace tvn::test {

class ScanTest : public DataTest {
 protected:
  // nq traits, records "trait subject y ..." of ncol values, no terms yet.
  void model_of(int32_t nq, int32_t ncol) {
    data_layout(nq, ncol);
    numbers.nfix.alloc(nq);
    numbers.nrand.alloc(nq);
    numbers.next.alloc(nq);
    numbers.nmeta.alloc(nq);
    numbers.nfr.alloc(nq);
    const int32_t mt = 4;
    numbers.mfix = numbers.mcov = numbers.mext = numbers.mrand = numbers.mmeta = mt;
    mudmap.fx_dcolno.alloc(mt, nq);
    mudmap.fx_dcolno2.alloc(mt, nq);
    mudmap.fx_trno.alloc(mt, nq);
    mudmap.fx_interact.alloc(mt, nq);
    mudmap.ex_dcolno.alloc(mt, nq);
    mudmap.cv_dcolno.alloc(mt, nq);
    mudmap.cv_nesteffno.alloc(mt, nq);
    mudmap.rn_dcolno.alloc(mt, nq);
    mudmap.mm_dcolno.alloc(mt, nq);
    model.fixed.alloc(mt, nq);
    model.extra.alloc(mt, nq);
    model.covar.alloc(mt, nq);
    model.random.alloc(mt, nq);
    model.covrand.alloc(mt, nq);
    model.rricontrol.alloc(mt, nq);
    model.nranno.alloc(mt, nq);
    model.kranno.alloc(mt, nq);
    model.covzer.alloc(mt, nq);
    datafile.mlevels.alloc(ncol, nq);
    datafile.mlevels.fill(100);
    weightedanal.wt_dcolno.alloc(nq);
    levels.fx_maxlev = levels.rn_maxlev = levels.ex_maxlev = levels.mm_maxlev = levels.tv_maxlev = 50;
    random_effects({});
  }
  void fixed(int32_t t, const char* name, int32_t col) {
    const int32_t f = ++numbers.nfix(t);
    model.fixed(f, t) = name;
    mudmap.fx_dcolno(f, t) = col;
    mudmap.fx_trno(f, t) = t;
  }
  void covariable(int32_t t, const char* name, int32_t col, const char* covzer = "") {
    const int32_t k = ++numbers.ncov(t);
    model.covar(k, t) = name;
    mudmap.cv_dcolno(k, t) = col;
    model.covzer(k, t) = covzer;
  }
  void extra(int32_t t, const char* name, int32_t col) {
    const int32_t e = ++numbers.next(t);
    model.extra(e, t) = name;
    mudmap.ex_dcolno(e, t) = col;
  }
  // Random effect of trait t on covariance matrix k (created when new).
  void random(int32_t t, const char* name, int32_t col, int32_t k, const char* cov = "IDE") {
    const int32_t r = ++numbers.nrand(t);
    model.random(r, t) = name;
    model.covrand(r, t) = cov;
    mudmap.rn_dcolno(r, t) = col;
    model.nranno(r, t) = k;
    if (k > numbers.krand) {
      Vec<std::string> old = model.kovrnd;
      numbers.krand = k;
      model.kovrnd.alloc(k);
      model.krandom.alloc_b(Bounds{0, k});
      for (int32_t i = 1; i < k && i <= old.ubound(); ++i) model.kovrnd(i) = old(i);
      model.semiprnd.alloc(k);
    }
    model.kovrnd(k) = cov;
    model.krandom(k) = name;
  }
  // Pruned pedigree 1 with the given sorted identities for matrix k.
  void pedigree(int32_t k, const std::vector<int32_t>& ids) {
    pedigreelist.iranno.alloc(numbers.krand);
    pedigreelist.iranno(k) = 1;
    pedigreelist.nannew.alloc(1);
    pedigreelist.nannew(1) = static_cast<int32_t>(ids.size());
    pedigreelist.idwec.alloc(static_cast<int32_t>(ids.size()), 1);
    for (size_t i = 0; i < ids.size(); ++i) pedigreelist.idwec(static_cast<int64_t>(i) + 1, 1) = ids[i];
  }
  // The codes of a list as a vector.
  static std::vector<int32_t> codes(const int32_t* c, int32_t n) { return {c, c + n}; }
  std::vector<int32_t> fx_list(int32_t f, int32_t t) const {
    return codes(&levels.fx_codes(1, f, t), levels.fx_nlev(f, t));
  }
  std::vector<int32_t> rn_list(int32_t k) const { return codes(&levels.rn_codes(1, k), levels.rn_nlev(k)); }
};

}  // namespace tvn::test
