// General-inverse tests: random effects with covariance structure "GIN", the
// files of such an effect, and the in-core copy read back as a dense matrix.
#pragma once

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "common/geninverse.h"
#include "common/levels.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/packed.h"
#include "common/pedigreelist.h"
#include "common/recfile.h"
#include "relinv/ginverse.h"
#include "support/dense.h"
#include "support/tvn_test.h"

namespace tvn::test::gint {

using Elem = std::tuple<int32_t, int32_t, double>;  // column, row, value
// Random effects named `names` with covariance codes `codes`; nlev levels
// each in the data; the per-effect vectors the driver allocates.
inline void setup_effects(const std::vector<std::string>& names,
                          const std::vector<std::string>& codes, int32_t nlev) {
  const int k = static_cast<int>(names.size());
  numbers.krand = k;
  model.krandom.alloc(k);
  model.kovrnd.alloc(k);
  levels.rn_nlev.alloc(k);
  levels.rn_maxlev = 1000;
  levels.rn_codes.alloc(levels.rn_maxlev, k);
  for (int e = 1; e <= k; ++e) {
    model.krandom(e) = names[e - 1];
    model.kovrnd(e) = codes[e - 1];
    levels.rn_nlev(e) = nlev;
  }
  geninverse.detginv.alloc(k);
  geninverse.nnginv.alloc(k);
  geninverse.gincore.alloc(k);
  geninverse.nrmcore.alloc(k);
  pedigreelist.nnmf.alloc(k);
}

inline void write_gin_text(const std::string& name, const std::string& header,
                           const std::vector<Elem>& el) {
  std::ofstream o(name + ".gin");
  o << header << '\n';
  for (auto [i, j, v] : el) o << i << ' ' << j << ' ' << v << '\n';
}

inline void write_gin_bin(const std::string& name, double detl, const std::vector<Elem>& el) {
  RecWriter w(name + ".BIN");
  w.put(detl);
  for (auto [i, j, v] : el) w.put(i, j, v);
  w.close();
}

// The dense block name.BIN22 beside a binary file: storage form how ("LOWER",
// "UPPER"), its level numbers, then one record per row.
inline void write_gin_block(const std::string& name, const char* how,
                            const std::vector<int32_t>& levels,
                            const std::vector<std::vector<double>>& rows) {
  RecWriter w(name + ".BIN22");
  w.put(Chars{how, 5}, true);
  w.put(static_cast<int32_t>(levels.size()));
  w.put(levels);
  for (const auto& r : rows) w.put(r);
  w.close();
}

// "FullGRMInv.BIN": log determinant, order and epsilon, then the rows of the
// upper triangle.
inline void write_full_grm(double detl, double epsilon,
                           const std::vector<std::vector<double>>& rows) {
  RecWriter w("FullGRMInv.BIN");
  w.put(detl, static_cast<int32_t>(rows.size()), epsilon);
  for (const auto& r : rows) w.put(r);
  w.close();
}

inline void write_codes(const std::string& name, const std::vector<int32_t>& ids) {
  std::ofstream o(name + ".codes");
  for (size_t i = 0; i < ids.size(); ++i) o << i + 1 << ' ' << ids[i] << '\n';
}

// The in-core general inverse of effect k (order n), dense or sparse slot.
inline Dense incore_gin(int32_t k, int n) {
  Dense m(n);
  const geninverse_t& g = geninverse;
  if (g.ginno_den(k) >= 1) {
    const int s = g.ginno_den(k);
    for (int i = 1; i <= n; ++i)
      for (int j = i; j <= n; ++j) m(i, j) = m(j, i) = g.ggincore(ihmssf(i, j, n), s);
  } else {
    const int s = g.ginno_spa(k);
    for (int i = 1; i <= n; ++i)
      for (int e = g.cor_jfirst(i, s); e < g.cor_jfirst(i + 1, s); ++e) {
        const int j = g.cor_jvcol(e, s);
        m(i, j) = m(j, i) = g.cor_gzhz(e, s);
      }
  }
  return m;
}

// Dense matrix of a list of lower-triangle elements.
inline Dense from_elements(const std::vector<Elem>& el, int n) {
  Dense m(n);
  for (auto [i, j, v] : el) m(i, j) = m(j, i) = v;
  return m;
}



}  // namespace tvn::test::gint
