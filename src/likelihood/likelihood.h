// Likelihood set-up, factorisation, log likelihood and derivatives.
#pragma once

#include <cstdint>

#include "common/factor.h"

namespace tvn {

void checkraw();
void tweak_more();

// Work storage of the likelihood (once per run); alloc_resids allocates the
// residual inverses per trait combination where missing and presets the
// residual components to -1.
void setup4like();
void alloc_resids();

// Storage of the mixed model matrix. Dense: setupdense numbers the equations
// kept (set_jeq4snap in SNP-by-SNP runs, the SNP equations last), maps them
// (set_ieqnew0), renumbers the recoded data and allocates the storage
// (setupdense_storage). Sparse: setup4mmm allocates the value arrays and
// fixes the order of the dense trailing block of the factor.
void setupdense();
void set_jeq4snap();
void set_ieqnew0(int32_t n);
void setupdense_storage();
void setup4mmm();
// Order of the trailing block of the n columns of f whose columns are at
// least denseprop per cent full, at most maxdense.
int32_t dense_tail(int32_t n, const factor_t& f, double denseprop, int32_t maxdense);

// Reverse-mode differentiation of the Cholesky factor held in f (the n
// columns, f.dia and f.xspars): on entry f.fdia holds the seed dF/dL(j,j)
// of a function F of the factor and f.foff zeros; on return f.fdia and
// f.foff hold dF/da(i,j) for every element of the lower triangle of A =
// LL' on the pattern, each element one variable. autodiff_1 undoes the
// column factorisation (ggsfct; its dense trailing block of order
// f.mmdense first, f.ttt2 released on return), autodiff_2 the supernodal
// one (partition f.inode/f.nnode; a block the factorisation kept in f.ttt2
// is released first). With seeds 1/L(j,j) (F = 1/2 log|A|) the adjoints
// are the elements of A^-1 on the pattern, the diagonal halved.
void autodiff_1(int32_t n, factor_t& f);
void autodiff_2(int32_t n, factor_t& f);

// Gradient of log L on the covariance scale at the point of the last
// evaluation that kept its factor (sparse: the factor of the augmented
// matrix in sparse, dense: the factor of C in densemme.zhzfull; solutions
// and the covariance inverses and derivative matrices of that point):
// derivs.devl1 and its norm derivs.lnorm, from derivs.devc (traces and
// y'Py terms) and the log-determinant and penalty terms. By the dense
// inverse, the sparse inverse ("inwert") or reverse-mode differentiation
// of the factorisation (options.supernode2, "audiff"). The factor is gone
// afterwards (likelihoods.current cleared).
void derivatives_mmm();
// Adds d(y'Py)/dtheta of every parameter to derivs.devc: the residual terms
// in one pass over the recoded data (set up by the caller), the
// random-effect terms from the solutions.
void der1_ypy();
// The observations of the subject in the record buffers become residuals:
// all fitted effects subtracted, or with fixed_only the fixed effects and
// covariables only.
void calc_residuals(bool fixed_only);
// D (x) K^-1 of random effect k and parameter p, D = dSigma_k^-1/dtheta_p,
// added into the analysis' storage of the mixed model matrix.
void mmm_peds_der1(int32_t k, int32_t p);

}  // namespace tvn
