// Derivative-free maximisation of log L by the Nelder-Mead downhill simplex,
// minimising f = -2 log L through the loglike of a likefns_t.
#pragma once

#include <cstdint>
#include <functional>

#include "common/tvn_array.h"
#include "estimation/likefns.h"

namespace tvn {

// fbest: on return f at the vertex returned in x. x (nparm): the starting
// point on entry, the best vertex on return. Parameters held fixed
// (fixparameters.fixcovparm) or copied from another (estimates.kparnos) take
// no part; the copies are restored before every evaluation. Sets
// maximise.converged (only when the variance of the vertex values fell below
// maximise.simplx_conv), maximise.cchanges and options.verbose. Evaluates
// through lf.
void simplex(double& fbest, double* x, int32_t nparm, const likefns_t& lf = likefns);

// The moves of the downhill simplex, shared with the pooling simplex.
namespace simplex_detail {

// n + 1 vertices of nparm elements (column j vertex j) with their values;
// vertex n + 1 is the starting point.
struct polytope_t {
  int32_t nparm = 0, n = 0;
  Mat<double> v;   // (nparm, n + 1)
  Vec<double> fv;  // (n + 1)
};

// f = -2 log L at x (nparm); it may first change x (tied parameters), and
// the changed point is the one kept.
using point_fn = std::function<double(double* x)>;

// Highest and lowest vertex (vertex n + 1 first, then a strictly larger or
// smaller value; ties go to the starting point, then the lowest number) and
// the next-highest: the largest value strictly above the lowest among the
// others, 0 when there is none (the polytope is degenerate).
void rank_vertices(const polytope_t& p, int32_t& ihi, int32_t& ilo, int32_t& inhi);
// The lowest vertex, found as in rank_vertices.
int32_t lowest(const polytope_t& p);
// One iterate on the highest vertex ihi: reflection through the centroid of
// the others; expansion (factor 2) when the reflected point beats the
// lowest; outside or inside contraction (0.5) when it does not beat the
// next-highest inhi; shrinking every vertex towards the lowest ilo when the
// contraction fails. x, cen and xe are work vectors of nparm elements.
void step(polytope_t& p, int32_t ihi, int32_t ilo, int32_t inhi, double* x, Vec<double>& cen, Vec<double>& xe,
          const point_fn& f);
// Variance of the vertex values, each taken less flo.
double variance(const polytope_t& p, double flo);

}  // namespace simplex_detail

}  // namespace tvn
