// Helpers shared by the penalty routines: the kinds and forms of penalty,
// the scales of the canonical eigenvalues, small dense matrices and the
// sizing of the state arrays.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/penalties.h"
#include "common/tvn_array.h"
#include "penalty/penalty.h"

namespace tvn::pen {

// The kind of penalty, compared on its six characters.
std::string kind(const penalties_t& pn);
// Weighted by ptune * penscale ("CANEIG", "COVARM", "CORREL").
bool weighted(const std::string& kind);
// Beta-type, added as it stands ("KANEIG", "PACPAC", "KORREL").
bool beta_type(const std::string& kind);

// The scale of the canonical eigenvalues in the parameter vector
// ("ORIGINAL" when blank); an unknown one stops the run.
std::string can_scale(const penalties_t& pn);
// The form of the "CANEIG" penalty; an unknown one stops the run.
std::string caneig_form(const penalties_t& pn);
// d lambda / d t and d2 lambda / d t2 of an eigenvalue on the scale of t.
double dlambda(const std::string& scale, double lambda);
double d2lambda(const std::string& scale, double lambda);

// The stop for a kind or form of penalty the program does not know.
[[noreturn]] void unknown(const std::string& what, const std::string& value);
// The stop for "CANEIG" derivatives without the canonical parameterisation.
[[noreturn]] void no_canon_derivatives();

// Eigenvalues clamped into [small, 1 - small] (below first, then above), with
// 1 for the eigenvalues left as they were and 0 for the clamped ones: the
// derivatives are those of the clamped value.
void clamp_eigenvalues(const std::vector<double>& lambda, std::vector<double>& c, std::vector<double>& free);

// The m eigenvalue parameters' derivatives of a function of the eigenvalues:
// g and h (m x m, column-major) with respect to the clamped eigenvalues in,
// with respect to the parameters t out (chain rule through lambda(t) and
// the clamp).
void to_parameter_scale(const std::string& scale, const std::vector<double>& lambda,
                        const std::vector<double>& free, std::vector<double>& g, std::vector<double>& h);

// Derivatives of the raw "CANEIG" value of pn.caneig with respect to the m
// eigenvalue parameters: g (m) and h (m x m, column-major). Stops without the
// canonical parameterisation.
void caneig_derivatives(const penalties_t& pn, std::vector<double>& g, std::vector<double>& h);

// Column-major n x n work matrix.
struct dmat {
  int32_t n = 0;
  std::vector<double> v;
  explicit dmat(int32_t order) : n(order), v(static_cast<size_t>(order) * order, 0.0) {}
  double& operator()(int32_t i, int32_t j) { return v[(i - 1) + static_cast<size_t>(j - 1) * n]; }
  double operator()(int32_t i, int32_t j) const { return v[(i - 1) + static_cast<size_t>(j - 1) * n]; }
};
// a b of two matrices of one order.
dmat product(const dmat& a, const dmat& b);
// The trace of the leading q x q block.
double trace_q(const dmat& a, int32_t q);
// Slice s of a stack, and a matrix into slice s.
dmat slice(const Array<double, 3>& a, int64_t s, int32_t n);
void put_slice(Array<double, 3>& a, int64_t s, const dmat& m);

// A stack (n, n, lo:hi) allocated at exactly those bounds unless it has them.
void ensure_stack(Array<double, 3>& a, const char* tag, int32_t n, int64_t lo, int64_t hi);
void ensure_vec(Vec<double>& a, const char* tag, int64_t n);
// The first slot of the stacks over covariance matrices: -1 with a
// phenotypic target, else 0.
int64_t first_slot(const penpac_t& pp);
// The arrays of the chain of the correlation penalties ("PACPAC",
// "KORREL"), and their derivatives of the penalty, at the extents of the
// analysis.
void ensure_chain(penalties_t& pn, penpac_t& pp);

}  // namespace tvn::pen
