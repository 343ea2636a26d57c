// Inverses and log determinants of the random-effect and residual covariance
// matrices at a parameter vector, and their derivative matrices per parameter.
//
// The results go into the record passed in: `randomvars_t` for the random
// effects, `residualvars_t` for the residual. Each routine reads the
// settings it needs (layout of repeated records, the "PEQ" effect) from that
// same record and leaves every other record but the shared bookkeeping of the
// parameter vector (estimates.mestep, penalties.ddsig and td00 in penalised
// runs) alone, so two parameter vectors can be evaluated into two records
// side by side. The forms without a record argument use the analysis'
// records `randomvars` and `residualvars`.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/randomvars.h"
#include "common/residualvars.h"

namespace tvn {

// Random-effect matrices 1..krand: re.sigs, detran and, when lder > 0, the
// derivative matrices. kcurr names the effect being processed (after a
// failure the invalid one); fail is set when a matrix is invalid.
void g_inverse(randomvars_t& re, double* x, int32_t nparm, int32_t lder, int32_t& kcurr, bool& fail);
void g_inverse(double* x, int32_t nparm, int32_t lder, int32_t& kcurr, bool& fail);

// Residual matrices: res.sige, sigr, varvecres, sige_identity and per trait
// combination eei, detres, zzdiag; with lder > 0 the derivative products.
// ifail: invalid parameters or a combination's matrix not of full rank.
void rinverse(residualvars_t& res, double* x, int32_t nparm, int32_t lder, bool& ifail);
void rinverse(double* x, int32_t nparm, int32_t lder, bool& ifail);

// Record covariance matrix of one trait combination, half-stored (upper
// triangle by rows) in v; se, sr (ld x ld) indexed by trait number. Every
// element of the leading nn x nn block is written; res.zigdiag is set.
void get_sigres(residualvars_t& res, int32_t nn, int32_t ntr, int32_t ld, const int32_t* nrec,
                const double* se, const double* sr, double* v);
void get_sigres(int32_t nn, int32_t ntr, int32_t ld, const int32_t* nrec, const double* se,
                const double* sr, double* v);

// P = A B (na x nk times nk x nb), P cleared as ldp x ldp first; zero factors
// skipped, sums not above 1e-14 in magnitude left at zero.
void acc_matmul(const double* a, const double* b, double* p, int32_t na, int32_t nb, int32_t nk,
                int32_t lda, int32_t ldb, int32_t ldp);

// In-place (generalised) inverse of the full-stored symmetric a (order n,
// leading dimension ld, lower triangle read) through djvxhf; with scale
// (n values) in the units of its rows' scales (scaled_djvxhf).
void fdjvxhf(double* a, double& logdet, double tol, int32_t& rank, int32_t n, int32_t ld,
             bool iprint, const double* scale = nullptr);

// Row of matrix k (residual step s for k = 0) that row j of its pivoted
// Cholesky factor belongs to.
int32_t cholrow(int32_t j, int32_t k, int32_t s);

// The matrix of covariance matrix k from the parameter vector, as
// parvec2covs gives it; the hosts below take it as an argument so the
// inverse and derivative steps can run on given matrices.
using covsource_t =
    std::function<void(double* x, int32_t k, int32_t& ipos, int32_t n, double* cov, bool& invalid)>;
// The residual matrix from the result for k = 0, as chol2resvar does it.
using resvarsource_t = std::function<void(int32_t n, double* s)>;

// d lambda / d theta of a canonical eigenvalue lambda on the scale form,
// by the same rule as the conversion of the parameter vector.
double canon_scale(const std::string& form, double lambda);

namespace g_inverse_detail {
void g_inverse_with(randomvars_t& re, double* x, int32_t nparm, int32_t lder, int32_t& kcurr,
                    bool& fail, const covsource_t& covs);
// Derivative matrices of effect k (matrices mfit x mfit); npar running number.
// x: the parameter vector of the call (read by the "CanonDec" form).
void td_matrix_muv(randomvars_t& re, int32_t k, int32_t& npar, int32_t q, int32_t r,
                   const double* covmat, double* covinv, bool lchol, double* x);
}  // namespace g_inverse_detail

namespace rinverse_detail {
void rinverse_with(residualvars_t& res, double* x, int32_t nparm, int32_t lder, bool& ifail,
                   const covsource_t& covs, const resvarsource_t& tores);
// Per-combination products of the derivative dR (n x n) of parameter q of
// matrix k (0 residual, krndpeq the permanent-environment effect).
void build_rdr(residualvars_t& res, int32_t k, int32_t q, int32_t n, const double* dr);
// Derivative matrices of all residual parameters; f the residual's factor
// (form "Cholesky"), n x n; x and ifail those of the rinverse call (the
// "CanonDec" form reads x and may set ifail, never clear it).
void rdr_matrices(residualvars_t& res, int32_t n, const double* f, double* x, bool& ifail);
}  // namespace rinverse_detail

}  // namespace tvn
