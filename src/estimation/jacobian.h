// Gradient and average-information matrix carried from the covariance scale
// (derivs.devl1, devl2) to the scale of the estimated parameters (derivs.der1,
// der2): matrices in the "Variance" form are estimated through the pivoted
// Cholesky factor of the matrix, diagonals optionally on the log scale.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/derivs.h"
#include "common/estimates.h"
#include "common/tvn_array.h"

namespace tvn {

// second: add the gradient-weighted second derivatives of the covariance
// elements (method "spsjacob" only). method: "newjacob" (from the list of
// parameters) or "spsjacob" (from the structure of each matrix); any other
// stops the run. estimates.parvec is left on its entry scale. The form with
// e and d works on those records (devl1, devl2 to der1, der2 at e.parvec).
void jacob_var2chol(bool second, const std::string& method);
void jacob_var2chol(bool second, const std::string& method, estimates_t& e, derivs_t& d);

// The parameter slots in the order of the parameter vector: on_matrix(k) as
// matrix k begins (the residual once per residual step), then on_slot(k, p,
// diagonal) for every slot p that holds a parameter. rr_filter leaves out the
// residual covariances of a random regression whose residual steps hold
// variances only.
void walk_param_slots(bool rr_filter, const std::function<void(int32_t k)>& on_matrix,
                      const std::function<void(int32_t k, int32_t p, bool diagonal)>& on_slot);

namespace jacob_detail {
// "EXP": every log-scale diagonal parameter of estimates.parvec to its
// exponential; "LOG": to its logarithm; other modes change nothing. Returns
// the slots transformed. The forms with e work on that parameter vector.
std::vector<int32_t> trans_logdia(const std::string& mode);
std::vector<int32_t> trans_logdia(const std::string& mode, estimates_t& e);
// Rows and columns of matrix k (residual step s) of the Jacobian jmat
// (parameter x covariance element) from the parameter list; c: slots used
// before this matrix, advanced past it.
void get_newjacob(int32_t k, int32_t s, int32_t& c, Mat<double>& jmat, Vec<double>& dvec);
void get_newjacob(int32_t k, int32_t s, int32_t& c, Mat<double>& jmat, Vec<double>& dvec,
                  const estimates_t& e);
}  // namespace jacob_detail

}  // namespace tvn
