// Random effects with their solutions as the solving stages leave them, for
// the tests of the solution files, and the pieces of hand-made expected lines.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "common/records.h"
#include "support/builders.h"
#include "support/tvn_test.h"

namespace tvn::test {

struct Eff {
  std::string name;
  std::string code = "IDE";
  int32_t nlev = 1;
  int32_t order = 1;             // model.kkfit
  int32_t rank = 1;              // model.krfit: equations per level
  std::vector<double> cov{1.0};  // upper triangle by rows
  std::vector<int32_t> ids{};    // codes of the levels; identities of an "NRM" effect
  std::vector<double> sol{};     // per equation, level by level (missing: 0)
  std::vector<double> pev{};     // diagonal of the inverse per equation (missing: 0)
};

// The effects as random effects 1.. with their equations numbered one after
// another and kept in that order; "NRM" effects share pedigree 1, whose
// inbreeding coefficients are zero and in place.
inline void load_effects(const std::vector<Eff>& effs) {
  const int32_t kr = static_cast<int32_t>(effs.size());
  int32_t mfit = 1, neq = 0, nanim = 0;
  for (const Eff& e : effs) {
    mfit = std::max(mfit, e.order);
    neq += e.nlev * e.rank;
    if (e.code == "NRM") nanim = std::max(nanim, e.nlev);
  }
  covariance_model(kr, mfit, 1);
  model.krandom.alloc_b(Bounds{0, kr});
  model.krandom(0) = "residual";
  model.cov.alloc_b(Bounds{1, mfit * (mfit + 1) / 2}, Bounds{0, kr});
  levels.rn_nlev.alloc(kr);
  int32_t maxlev = 1;
  for (const Eff& e : effs) maxlev = std::max(maxlev, e.nlev);
  levels.rn_codes.alloc(maxlev, kr);
  mudmap.rn_start.alloc(kr);
  pedigreelist.iranno.alloc(kr);
  orders.ieqnew.alloc(std::max(neq, 1));
  for (int32_t i = 1; i <= neq; ++i) orders.ieqnew(i) = i;
  solutions.solsave.alloc_b(Bounds{0, neq});
  solutions.solerrs.alloc(std::max(neq, 1));
  if (nanim > 0) {
    options.pedigrees = true;
    pedigreelist.nannew.alloc(1);
    pedigreelist.nannew(1) = nanim;
    pedigreelist.idwec.alloc(nanim, 1);
    nnrminverse.inbreed.alloc(nanim, 1);
    nnrminverse.inbrset.alloc(1);
    nnrminverse.inbrset(1) = true;
  }
  int32_t start = 0;
  for (int32_t t = 1; t <= kr; ++t) {
    const Eff& e = effs[t - 1];
    model.krandom(t) = e.name;
    model.kovrnd(t) = e.code;
    matrix_order(t, e.order, e.rank);
    for (size_t p = 0; p < e.cov.size(); ++p) model.cov(static_cast<int64_t>(p) + 1, t) = e.cov[p];
    levels.rn_nlev(t) = e.nlev;
    mudmap.rn_start(t) = start;
    for (int32_t h = 1; h <= e.nlev; ++h) {
      const int32_t id = h <= static_cast<int32_t>(e.ids.size()) ? e.ids[h - 1] : h;
      levels.rn_codes(h, t) = id;
      if (e.code == "NRM") pedigreelist.idwec(h, 1) = id;
    }
    if (e.code == "NRM") pedigreelist.iranno(t) = 1;
    for (int32_t q = 0; q < e.nlev * e.rank; ++q) {
      if (q < static_cast<int32_t>(e.sol.size())) solutions.solsave(start + q + 1) = e.sol[q];
      if (q < static_cast<int32_t>(e.pev.size())) solutions.solerrs(start + q + 1) = e.pev[q];
    }
    start += e.nlev * e.rank;
  }
}

struct Elem {
  int32_t i, j;
  double v;
};

// The inverse of the coefficient matrix of order n held in the full lower
// pattern, with the given elements (the others 0), and its mark.
inline void hold_inverse(int32_t n, const std::vector<Elem>& elems) {
  factor_t& f = sparse;
  f.nrows = n;
  f.ixvec1.alloc(n + 1);
  f.ixvec2.alloc(n + 1);
  f.ixsub.alloc(std::max<int64_t>(int64_t{n} * (n - 1) / 2, 1));
  f.dia.alloc(n);
  f.xspars.alloc(std::max<int64_t>(int64_t{n} * (n - 1) / 2, 1));
  int64_t pos = 1;
  for (int32_t c = 1; c <= n; ++c) {
    f.ixvec1(c) = f.ixvec2(c) = pos;
    for (int32_t r = c + 1; r <= n; ++r) f.ixsub(pos++) = r;
  }
  f.ixvec1(n + 1) = f.ixvec2(n + 1) = pos;
  for (const Elem& e : elems) {
    if (e.i == e.j) f.dia(e.i) = e.v;
    else f.xspars(factor_pos(f, e.i, e.j)) = e.v;
  }
  likelihoods.current.alloc(std::max(estimates.nparm, 1));
  likelihoods.current.fill(likelihoods_t::inverse_mark);
}

// ---- pieces of expected lines, the digits written out by hand
// a text right-aligned in w columns
inline std::string ra(int w, const std::string& s) {
  return std::string(static_cast<size_t>(std::max(0, w - static_cast<int>(s.size()))), ' ') + s;
}
// G18.8E3 in its fixed form: 13 columns and the 5 blanks of the exponent
inline std::string g18(const std::string& s) { return ra(13, s) + "     "; }
// G18.8E3 in its exponent form
inline std::string e18(const std::string& s) { return ra(18, s); }
// G16.8 in its fixed form: 12 columns and 4 blanks
inline std::string g16(const std::string& s) { return ra(12, s) + "    "; }
// The three leading columns of a solution line: I8, I14, I3
inline std::string lead(int level, int id, int trait) {
  return ra(8, std::to_string(level)) + ra(14, std::to_string(id)) + ra(3, std::to_string(trait));
}
// A header line: the pieces at their columns, blank to 121 characters
inline std::string header(const std::vector<std::pair<int, std::string>>& pieces) {
  std::string w(121, ' ');
  for (const auto& [col, s] : pieces) w.replace(static_cast<size_t>(col - 1), s.size(), s);
  return w;
}
// The header of those pieces and one more name at column col.
inline std::string header_with(std::vector<std::pair<int, std::string>> pieces, int col, const std::string& name) {
  pieces.push_back({col, name});
  return header(pieces);
}
inline std::vector<std::pair<int, std::string>> head_plain() {
  return {{1, " Run_No."}, {9, "   Original_ID"}, {23, " Tr"}, {26, "     Solution   "}};
}
inline std::vector<std::pair<int, std::string>> head_se() {
  auto h = head_plain();
  h.push_back({42, "     St.Error   "});
  h.push_back({58, "Accuracy"});
  return h;
}
inline std::string lines(const std::vector<std::string>& l) {
  std::string s;
  for (const std::string& x : l) s += x + "\n";
  return s;
}

}  // namespace tvn::test
