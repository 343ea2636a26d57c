// The Newton step of an AI-REML iterate: the AI matrix of the free
// parameters made usable (maximise.modify_chol: 0 none, 1 eigenvalues raised,
// 2 ridge, 3 modified Cholesky, 4 partial Cholesky), the step, the new
// estimates (equal parameters, repairs) and log L there.
#pragma once

#include <cstdint>

#include "common/tvn_array.h"
#include "estimation/likefns.h"

namespace tvn {

// nparm parameters; tau in/out (the ridge or amount added, see the modes);
// alpha = 1; aireml_terms.cut the fraction of the Newton step that the limits on
// a log-scale change and on the predicted gain left; slope = -step'gradient; xnew = xold + step, repaired; logl =
// log L at xnew. A step or slope that is not a finite number is a failed
// step: xnew = xold, slope not a number and logl the invalid value, without
// an evaluation. Evaluates through lf; the step from the derivatives of its
// object (derivs_of).
void eztimates(int32_t nparm, double& tau, double& alpha, double& slope, const Vec<double>& xold,
               Vec<double>& xnew, double& logl, const likefns_t& lf = likefns);

// The modified Cholesky factorisation of Schnabel and Eskow of the
// symmetric matrix A (ndim x n by columns, lower triangle read): A(P,P) + E
// = L L', L in the lower triangle; P(i) (1-based) the row of the given
// matrix at row i; t in: the exponent of the tolerance, out: the amount
// added to the last diagonal (the largest; 0 when none was needed).
void modchl(int32_t ndim, int32_t n, double* a, int32_t* p, double& t);

// The step of modes 3 and 4 from derivs.hess and derivs.grad of the free
// parameters into derivs.newtsteps; tau: the amount added to the last
// diagonal (mode 3), 0 (mode 4). The forms with d work on its arrays.
void eskow_modchol(double& tau);
void forsgren_parchol(double& tau);
void eskow_modchol(double& tau, derivs_t& d);
void forsgren_parchol(double& tau, derivs_t& d);

namespace newton_detail {
// Largest change of a log-scale factor diagonal in one Newton step: ln 10.
constexpr double log_step_limit = 2.302585092994046;
// Ridge factor for the extreme eigenvalues of the AI matrix.
double set_tau(double lmax, double lmin);
// derivs.hess and derivs.grad of the free parameters from der2 and der1 (of
// d, at e.parvec).
void get_hessian();
void get_hessian(const estimates_t& e, derivs_t& d);
// Repair of new estimates in place: a residual matrix in the "Original"
// form made positive definite, canonical eigenvalues kept in their bounds.
void damage_control(Vec<double>& xnew);
}  // namespace newton_detail

}  // namespace tvn
