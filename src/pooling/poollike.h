// The likelihood of pooling by maximum likelihood: the pooled covariance
// matrices of a parameter vector, -2 log L of the part estimates taken as
// mean squares of a pseudo pedigree, its first and expected second
// derivatives, and the penalties of penalised pooling.
//
// Scale: every evaluation returns -2 log L (penalty included) and log L =
// -0.5 x that; a point at which a pooled matrix has an eigenvalue below
// plpool.part_small on the scale of its own variances (own_eigenvalues), or
// whose penalty cannot be formed, is invalid and gives
// 1e36 and -1e36. Every evaluation that raises log L strictly above
// estimates.xbest makes it the best point (estimates.xbest, parbest).
//
// Parameter vector: one block per covariance matrix, the residual (0) first,
// then the random effects in number order; each block holds the columns of
// the matrix's lower Cholesky factor from the diagonal down (the diagonal on
// its own scale), columns 1..krfit, or only the diagonal of a diagonal
// matrix.
#pragma once

#include <cstdint>
#include <vector>

#include "common/itsum.h"
#include "common/logical.h"
#include "common/plpool.h"
#include "common/tvn_array.h"

namespace tvn {

// ---- parameter vector and pooled matrices
// Parameters of matrix k: r(2n - r + 1)/2 at order n and rank r, n when
// diagonal, none at order 0.
int32_t part_nparms(int32_t k);
// Matrix k from its parameters at parvec[pos..]: sig (mfit x mfit,
// column-major) = L L', zero outside its block, and work = L. A diagonal
// parameter smaller in size than numbers.small times the root of the sum of
// squares of the other parameters of its row becomes that with its sign (0
// counts as positive) and is written back. fail is set (never cleared) when
// one of the leading krfit eigenvalues of the matrix on the scale of its own
// variances is below plpool.part_small. pos advances by the parameters of k.
void part_parvec2covs(double* parvec, int32_t k, int32_t& pos, int32_t mfit, double* sig, double* work,
                      bool& fail);
// The whole parameter vector (estimates.nparm) from the half-stored
// matrices of model.cov.
void part_covs2parvec(double* parvec);
// The parameters of matrix k of model.cov at parvec[pos..] (a pivot of its
// factor below numbers.small times its variance raised to that); pos
// advances.
void ptransform_covs(int32_t k, int32_t& pos, double* parvec);
// dSigma/dtheta of every parameter theta of matrix k (factor L, mfit x mfit)
// into the slices counter + 1, ... of der1sig (both triangles); counter
// advances by the parameters of k.
void get_der1sig(int32_t k, int32_t& counter, int32_t mfit, const double* L, Array<double, 3>& der1sig);

// ---- the matrices on the scale of their own variances
// The floors of the pooled matrices hold there, so that they are the same
// in any unit of the traits.
// The scales of the variances of the symmetric a (order n, leading
// dimension lda): each positive variance, one that is not positive the
// mean of the positive ones (1 when there are none).
std::vector<double> own_scales(const double* a, int32_t n, int32_t lda);
// The powers of 4 nearest the positive scales s: a matrix whose rows and
// columns are divided by their roots is rounded as the matrix itself, so a
// tolerance taken on that scale is free of the units while the arithmetic
// stays that of the matrix.
std::vector<double> power4_scales(std::vector<double> s);
// The eigenvalues (decreasing) of a with its rows and columns divided by
// the square roots of own_scales, to working precision; with v (n x n) its
// eigenvectors.
std::vector<double> own_eigenvalues(const double* a, int32_t n, int32_t lda, std::vector<double>* v = nullptr);
// When one of the leading r eigenvalues of a on that scale lies below
// trigger, raises each of them to at least floor / (1 - floor) and rebuilds
// a (floor below 1): its variances grow, each by at most that proportion of
// itself, and the leading r eigenvalues of the result on the scale of its
// new variances are at least floor. True when a changed.
bool raise_own_eigenvalues(double* a, int32_t n, int32_t lda, int32_t r, double trigger, double floor);

// ---- dense pieces
// a (n x n, leading dimension lda) = V diag(eig) V' for the n eigenvectors
// in the columns of v (leading dimension n) and their values eig.
void eigen_rebuild(int32_t n, const double* v, const double* eig, double* a, int32_t lda);
// tr(A B) for A half-stored of order n and B full (leading dimension ld),
// of which only the diagonal and the lower triangle are read; 0 for n < 1.
double trace_ahb(int32_t ld, int32_t n, const double* a, const double* b);
// W (mfit x mfit) = D^-1/2 V Lambda^-1/2 for P = sum of the pooled matrices
// of sigall = D^1/2 V Lambda V' D^1/2, D its variances (own_scales), the
// eigenvalues Lambda of its correlation matrix raised to numbers.small:
// W' Sigma_k W has the canonical eigenvalues of Sigma_k, in any unit of the
// traits.
void get_sqroot_sigp(const Array<double, 3>& sigall, double* w);
// Minus the log density of the n values lambda under a Beta distribution
// whose mode is their mean and whose parameters add up to nu; the values
// are first clamped in place into [eps, 1 - eps].
double eig_betapen(int32_t n, double nu, double eps, double* lambda);
// Adds the penalty of penalties.penchoice at the pooled matrices sigall to
// the -2 log L acc. False when the point is invalid for the penalty (a
// correlation matrix of a variance not above zero): acc is then
// unchanged. Kinds the pooling does not take stop the run.
bool addpen_likep(double& acc, const Array<double, 3>& sigall);
// Stops the run for a penalty that pooling cannot apply to this model:
// "PACPAC" and "KORREL" (not implemented), an unknown kind, and the penalties
// on canonical eigenvalues ("CANEIG", "KANEIG") without a random effect.
void check_pool_penalty();

// Parameter i (1..nparm) is estimated (estimates.notfixed; all are when it
// is not set).
bool estimated_parameter(int32_t i);
// The covariance matrices in V of a family design, each once: the residual
// (slot 0), then those that plpool.kqvec names in its slots 1, 2, ...
std::vector<int32_t> pool_members(const plpool_t& pl);

// ---- one evaluation
// Where an evaluation leaves what it forms: the pooled matrices at the
// point, and with derivatives the derivative matrices of Sigma by
// parameter, V^-1 dV of the current part (at the order of the largest
// part's level matrices), and the first and expected second derivatives of
// -2 log L (der2 half-stored, upper triangle by rows).
struct poolout_t {
  Array<double, 3>& sigall;   // (mfit, mfit, 0:krand)
  Array<double, 3>& der1sig;  // (mfit, mfit, nparm)
  Array<double, 4>& qqall;    // (L, L, nparm, levels)
  Vec<logical>& qqall0;       // (nparm)
  Vec<double>& der1;          // (nparm)
  Vec<double>& der2;          // (nparm(nparm+1)/2)
};
// The shared records: plpool.sigall, der1sig, qqall, qqall0, derivs.der1, der2.
poolout_t shared_poolout();
// Arrays of its own, for an evaluation beside one on the shared records.
struct poolstore_t {
  Array<double, 3> sigall, der1sig;
  Array<double, 4> qqall;
  Vec<logical> qqall0;
  Vec<double> der1, der2;
  poolout_t view() { return {sigall, der1sig, qqall, qqall0, der1, der2}; }
};

// The pooling likelihood of the design and part estimates of pl and the
// parts of list (nfiles, weights), evaluated into out; holds the scratch
// matrices of its evaluations. The arrays of out are sized when they do not
// fit. Reads numbers (krand, mfit, zero, small), model (kkfit, krfit,
// diagonal), estimates.notfixed, options.penalize and penalties.
class PartLike {
 public:
  PartLike(plpool_t& pl, const itsum_t& list, poolout_t out);
  // -2 log L and log L at x (nparm parameters; diagonal parameters may be
  // moved, see part_parvec2covs); with pl.part_derivs also the derivatives.
  void operator()(int32_t nparm, double* x, double& m2logl, double& logl);
  const poolout_t& out() const { return out_; }
  // The design and part estimates; its part_derivs asks for derivatives.
  plpool_t& pool() { return pl_; }
  // Covariance matrix of each parameter (1..nparm).
  int32_t matrix_of(int32_t theta) const { return kpar_[static_cast<size_t>(theta - 1)]; }

 private:
  enum class Design { pathalf, fullsib, family };
  void build_vfam(double* v, bool sig, int32_t p, int32_t n);
  void add_family(double* v, int32_t j, const double* x, int32_t n) const;
  void block(double* x, bool sig, int32_t k, int32_t p, int32_t n) const;
  void get_phsmat(const double* r, const double* g, double* w, double* b) const;
  void get_hfsmat(const double* r, const double* g, const double* f, double* w, double* d, double* s) const;
  void add_likep(int32_t p, int32_t n, int32_t ld, double& m2logl, double df, double* m, double* v);
  void add_der1(int32_t p, int32_t n, int32_t ld, int32_t theta, int32_t l, double df, const double* vinvm,
                const double* vinv, const double* dv);
  void add_der2(int32_t p, int32_t n, int32_t l, double df);
  void part_derivatives(int32_t p, int32_t n);
  void ensure_derivs();
  double weight(int32_t p, double df) const;
  double level_df(int32_t l) const;

  plpool_t& pl_;
  const itsum_t& list_;
  poolout_t out_;
  Design design_ = Design::family;
  int32_t mfit_ = 0, kr_ = 0, nparm_ = 0, ld_ = 0, levels_ = 1;
  std::vector<int32_t> kpar_;     // matrix of each parameter
  std::vector<int32_t> members_;  // family designs: the matrices in V, each once
  std::vector<double> fac_, rr_, gg_, cc_, dd_, packed_, prod_;
  std::vector<double> v_[3], m_[3], dv_[3];
};

// One evaluation on the shared records (plpool, itsum, shared_poolout()).
void part_like(int32_t nparm, double* x, double& m2logl, double& logl);

}  // namespace tvn
