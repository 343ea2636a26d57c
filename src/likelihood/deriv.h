// The pieces of the first derivatives of the log likelihood on the objects
// they work on: the derivative of the relationship part into a block store,
// the trace of a derivative matrix against its partner, the quadratic forms
// of the random-effect solutions.
#pragma once

#include <cstdint>
#include <string>

#include "common/densemme.h"
#include "common/factor.h"
#include "common/randomvars.h"
#include "common/solutions.h"
#include "common/tvn_array.h"
#include "mme/mme.h"

namespace tvn {

// D (x) K^-1 of random effect k and parameter p added into st.
void mmm_peds_der1(int32_t k, int32_t p, blockstore_t& st, randomvars_t& gv, const relsources_t& src);

namespace deriv {

// The three-letter structure code of random effect k.
std::string structure_code(int32_t k);
// D = -Sigma_k^-1 (dSigma/dtheta_p) Sigma_k^-1 (mfit x mfit) with its
// non-zero flags.
void sigma_derivative(const randomvars_t& gv, int32_t k, int32_t p, Mat<double>& D, Mat<logical>& L);

// Trace terms over the stored elements: the derivative matrix in f.dia /
// f.xspars against the partner in f.fdia / f.foff. audiff: all n rows, the
// off-diagonal adjoints counted once (D + O); else rows 1..n-1, the
// right-hand side row left out (D + 2 O). The sums do not depend on the
// thread count nor on `wide`, the positions of a tile of columns above
// which the team shares its elements.
double spar_trace(const factor_t& f, int32_t n, bool audiff, int64_t wide = int64_t{1} << 23);
// The same sum, f.xspars left all zero: each non-zero element set to zero
// once read, and those the sum leaves out (the right-hand-side row, the
// columns after the last), so that the storage takes the next derivative
// matrix without being cleared whole.
double spar_trace_clear(factor_t& f, int32_t n, bool audiff, int64_t wide = int64_t{1} << 23);
// Reduced-rank form under the sparse inverse: the trace (returned) and in
// ypy the y'Py term s'(dC)s - 2 s'(dr) of the solutions s (1..n-1) and the
// derivative of the right-hand side dr.
double spar_trace2(const factor_t& f, int32_t n, const Vec<double>& s, const Vec<double>& dr, double& ypy);
// Dense: the derivative in the lower triangle and diagonal of z, the
// inverse in its strict upper triangle and in zdia.
double dense_trace(const Mat<double>& z, const Vec<double>& zdia, int32_t n);

// The y'Py term of the solutions U (in sol.solns) of random effect i: for
// every parameter p = o+1 .. o+nnparm(i), -tr(dSigma_p Sigma^-1 U K^-1 U'
// Sigma^-1) is added to devc(p).
void uu_quads(int32_t i, int32_t o, const randomvars_t& gv, const solutions_t& sol, const relsources_t& src,
              Vec<double>& devc);

// The covariance matrix of random effect v is fixed as a whole; shared as
// a whole with another effect (it then takes no derivative terms at all,
// in every storage and method).
bool fixed_whole(int32_t v);
bool shared_whole(int32_t v);

}  // namespace deriv

}  // namespace tvn
