// How the M-step reaches its numbers: the equations of each random effect
// in the data part and in the factorised system, the stored elements of the
// data part, and the elements of the inverse coefficient matrix.
//
// Work stays proportional to the stored data part: the regressions visit,
// for each equation they need, the elements stored under it (its column of
// the factor layout, its upper-triangle row of the dense matrix, its row of
// the full-rank lists). Every stored pair lies under exactly one of its two
// equations, so visiting a set of equations meets each pair with both ends
// in the set once.
#pragma once

#include <cstdint>
#include <vector>

#include "pxem/pxem.h"

namespace tvn::px {

// The effect has equations of its own (not the effect within the residual).
bool has_equations(int32_t i);

// Data-part equation of row t of level l of effect i, 0 when zeroed out:
// full rank the current number of coefficient t (natural trait order);
// principal components the full-rank number of trait index(t, i).
int32_t d_eq(const pxinput_t& in, const pxempc_t& px, int32_t i, int32_t l, int32_t t);
// Factorised equation of component c of level l of effect i (0: zeroed out).
int32_t e_eq(int32_t i, int32_t l, int32_t c);

double w_diag(const pxinput_t& in, int32_t a);
// Right-hand side of data-part equation a.
double w_rhs(const pxinput_t& in, int32_t a);

// f(b, w) for every off-diagonal element (a, b) of the data part stored
// under equation a (the right-hand side excluded); zeros of the dense
// stores are passed over, the list forms pass what they hold.
template <class F>
void for_stored(const pxinput_t& in, int32_t a, F&& f) {
  if (in.principal && !in.full->dense_mme2) {
    const auto& s = *in.full;
    for (int64_t p = s.jfirst(a); p < s.jfirst(a + 1); ++p) f(s.jvcol(p), s.zhz(p));
    return;
  }
  if (in.principal || in.dense) {
    const auto& z = in.dm->zhzfull;
    // dense storage holds the equations only (the right-hand side apart)
    const int32_t top = in.principal ? in.ndata : in.nsrow;
    for (int32_t b = a + 1; b <= top; ++b) {
      const double w = z(a, b);
      if (w != 0.0) f(b, w);
    }
    return;
  }
  const factor_t& sp = *in.sp;
  const int64_t p0 = sp.ixvec1(a), p1 = sp.ixvec1(a + 1), shift = sp.ixvec2(a) - p0;
  for (int64_t p = p0; p < p1; ++p) {
    const int32_t b = sp.ixsub(shift + p);
    if (b >= in.nsrow) break;
    f(b, sp.foff(p));
  }
}

// Element (g, h) of the inverse of the coefficient matrix; missing is set
// when the pair lies outside the stored pattern.
double p_elem(const pxinput_t& in, int32_t g, int32_t h, bool& missing);

// Which random effect, level and row each data-part equation belongs to,
// and which fixed-effect equation (its factorised number, how often listed).
struct eqmap_t {
  std::vector<int32_t> eff, lev, row;  // (0:ndata), 0 none
  std::vector<int32_t> fixeq;          // (0:ndata): factorised number, 0 none
  std::vector<int32_t> fixmult;
  std::vector<int32_t> fixlist;        // the distinct fixed-effect equations
  // the equations of effect only (0: of every effect with equations; nlev
  // levels of it, levels.rn_nlev when negative); with fixed, the
  // fixed-effect list of px
  void build(const pxinput_t& in, const pxempc_t& px, int32_t only, int32_t nlev, bool fixed);
};

// The coefficients of row t of effect i with the factorised equations and
// solutions of their components at one level.
struct coefs_t {
  std::vector<int32_t> num, eq;
  std::vector<double> u;
  void gather(const pxinput_t& in, const pxempc_t& px, int32_t i, int32_t l, int32_t t);
};

}  // namespace tvn::px
