// Subdomain deflation shared by the single-step and hybrid solvers. Z is
// the n x ns matrix of the 0/1 indicators of the subdomains, given by the
// subdomain of every equation: dom[e - 1] for equation e, 0-based, -1 for
// an equation outside every subdomain (never stored as a matrix). The
// coarse matrices are those of a deflated_t: CS = A Z (n x ns) and SCS =
// E^-1 with E = Z'AZ (ns x ns, both triangles).
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "common/deflated.h"

namespace tvn {

// u(0..ns-1) = Z'x.
void defl_restrict(const std::vector<int32_t>& dom, int32_t ns, const double* x, double* u);
// y(1..n) = Z v.
void defl_expand(const std::vector<int32_t>& dom, const double* v, double* y);
// E = Z' CS into D.scs (both triangles) from the columns of D.cs, the
// columns on the threads; progress(c) after every block of `every` columns.
void defl_coarse(const std::vector<int32_t>& dom, deflated_t& D, int32_t every = 0,
                 const std::function<void(int32_t)>& progress = {});
// D.scs := its inverse by Cholesky (dpotrf, dpotri), both triangles; the
// LAPACK status, routine naming the routine that failed (scs is then
// overwritten in part).
int defl_invert(deflated_t& D, std::string_view& routine);
// y = P x = x - CS SCS Z'x (x, y distinct); the work vector failing stops
// with "all qvec".
void defl_project(const std::vector<int32_t>& dom, const deflated_t& D, const double* x, double* y);
// x = x + Z SCS (Z'b - CS'x): the solution of A x = b from that of the
// deflated system (A symmetric).
void defl_correct(const std::vector<int32_t>& dom, const deflated_t& D, const double* b, double* x);

}  // namespace tvn
