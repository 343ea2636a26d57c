// Single-step BLUP by iteration on data: the product of the coefficient
// matrix with a vector, without the matrix. The data part is recomputed
// subject by subject from the recoded data in memory; the stored pieces
// (data-part diagonal, covariable and group blocks) are added; every "IDE"
// effect adds S x, every "NRM" effect S (x) A^-1 x by sweeps over its
// pedigree, and the genomic animal effect the dense block of the
// genotyped animals.
#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "common/blasthreads.h"
#include "common/canon_lambda.h"
#include "common/data_incore.h"
#include "common/ddvecs.h"
#include "common/extlibs.h"
#include "common/geneticgroups.h"
#include "common/hhinverse.h"
#include "common/levels.h"
#include "common/messages.h"
#include "common/mmequations.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/orders.h"
#include "common/passtimes.h"
#include "common/pedigreelist.h"
#include "common/px_lnklst.h"
#include "common/randomvars.h"
#include "common/residualvars.h"
#include "common/singlestep.h"
#include "common/sparse.h"
#include "common/units.h"
#include "genomic/genomic.h"
#include "mme/mme.h"
#include "s2step/s2step_internal.h"
#include "solvers/denseblock.h"
#include "s1step/s1step.h"
#include "s2step/s2step.h"
#include "solvers/solvers.h"

namespace tvn {

using s2::code3;
using s2::eq_of;

// ------------------------------------------------------------ kernels

void s2_colleau(const s2_pedigree_t& p, int32_t nfit, const double* S, int32_t lds, bool identity,
                const int32_t* eqs, const double* x, double* y) {
  const int64_t n = p.n, q = nfit;
  if (n < 1 || q < 1) return;
  // work areas kept from call to call (the products run on one thread)
  static std::vector<double> M, SM;
  M.resize(static_cast<size_t>(n * q));
  // M = D^-1 (I - P) X: every animal from the gathered values of its parents
#pragma omp parallel for schedule(static)
  for (int64_t i = 1; i <= n; ++i) {
    const int32_t s = p.sire[static_cast<size_t>(i)], d = p.dam[static_cast<size_t>(i)];
    const double f = p.dinv[static_cast<size_t>(i)];
    for (int64_t t = 0; t < q; ++t) {
      double v = x[eqs[(i - 1) * q + t] - 1];
      double par = 0.0;
      if (s >= 1) par += x[eqs[(s - 1) * q + t] - 1];
      if (d >= 1) par += x[eqs[(d - 1) * q + t] - 1];
      if (s >= 1 || d >= 1) v -= 0.5 * par;
      M[static_cast<size_t>((i - 1) * q + t)] = f * v;
    }
  }
  // M = (I - P)' M in place, progeny passing half their column to each
  // parent in pedigree order: animal i's column is still its own when it
  // is passed on, its progeny coming after it
  double* m = M.data();
  for (int64_t i = 1; i <= n; ++i) {
    const int32_t s = p.sire[static_cast<size_t>(i)], d = p.dam[static_cast<size_t>(i)];
    const double* mi = m + (i - 1) * q;
    if (s >= 1)
      for (int64_t t = 0; t < q; ++t) m[(s - 1) * q + t] -= 0.5 * mi[t];
    if (d >= 1)
      for (int64_t t = 0; t < q; ++t) m[(d - 1) * q + t] -= 0.5 * mi[t];
  }
  const double* out = m;
  if (!identity) {
    // SM = S M
    SM.resize(M.size());
    blas_one_thread one;
    const int mm = nfit, nn = static_cast<int>(n), ld = lds;
    const double a = 1.0, b = 0.0;
    dsymm_("L", "L", &mm, &nn, &a, S, &ld, M.data(), &mm, &b, SM.data(), &mm, 1, 1);
    out = SM.data();
  }
#pragma omp parallel for schedule(static)
  for (int64_t i = 1; i <= n; ++i)
    for (int64_t t = 0; t < q; ++t) y[eqs[(i - 1) * q + t] - 1] += out[(i - 1) * q + t];
}

namespace {

// y += alpha S Z (identity: alpha Z) for Z, y nfit x ng.
void add_s_times(int32_t nfit, int64_t ng, const double* S, int32_t lds, bool identity, double alpha, const double* Z,
                 double* y) {
  if (identity) {
    for (int64_t i = 0; i < nfit * ng; ++i) y[i] += alpha * Z[i];
    return;
  }
  blas_one_thread one;
  const int m = nfit, nn = static_cast<int>(ng), ld = lds;
  const double b = 1.0;
  dsymm_("L", "L", &m, &nn, &alpha, S, &ld, Z, &m, &b, y, &m, 1, 1);
}

}  // namespace

void s2_h22(int32_t nfit, int32_t ng, const double* S, int32_t lds, bool identity, const double* H, const double* x,
            double* y) {
  if (ng < 1 || nfit < 1) return;
  std::vector<double> Z(static_cast<size_t>(nfit) * ng);
  // Z = X H (X: nfit x ng, column g the coefficients of genotyped animal g)
  if (nfit == 1) gemv_tiled(true, ng, ng, 1.0, H, ng, x, Z.data());
  else gemm_tiled(false, false, nfit, ng, ng, 1.0, x, nfit, H, ng, 0.0, Z.data(), nfit);
  add_s_times(nfit, ng, S, lds, identity, 1.0, Z.data(), y);
}

s2_apy_parts_t& s2_apy_parts() {
  static s2_apy_parts_t p;
  return p;
}

s2_a22inv& s2_a22inv_op() {
  static s2_a22inv op;
  return op;
}

void s2_a22inv::setup(const s2_pedigree_t& full, const std::vector<int32_t>& geno) {
  // A22 is that of the genotyped animals and their ancestors alone: the
  // pedigree of those, in the same order, has the same D and gives the same
  // A22^-1 from a smaller A^11
  std::vector<char> typed(static_cast<size_t>(full.n) + 1, 0), kept(typed.size(), 0);
  for (const int32_t a : geno) {
    if (a < 1 || a > full.n) stop_tag("S2STEP: genotyped animal outside the pedigree");
    typed[static_cast<size_t>(a)] = kept[static_cast<size_t>(a)] = 1;
  }
  for (int32_t a = full.n; a >= 1; --a)
    if (kept[static_cast<size_t>(a)]) {
      kept[static_cast<size_t>(full.sire[static_cast<size_t>(a)])] = 1;
      kept[static_cast<size_t>(full.dam[static_cast<size_t>(a)])] = 1;
    }
  std::vector<int32_t> to(static_cast<size_t>(full.n) + 1, 0);
  ped_ = s2_pedigree_t{};
  ped_.sire.push_back(0);
  ped_.dam.push_back(0);
  ped_.dinv.push_back(0.0);
  for (int32_t a = 1; a <= full.n; ++a)
    if (kept[static_cast<size_t>(a)]) {
      to[static_cast<size_t>(a)] = ++ped_.n;
      ped_.sire.push_back(to[static_cast<size_t>(full.sire[static_cast<size_t>(a)])]);
      ped_.dam.push_back(to[static_cast<size_t>(full.dam[static_cast<size_t>(a)])]);
      ped_.dinv.push_back(full.dinv[static_cast<size_t>(a)]);
    }
  const s2_pedigree_t& p = ped_;
  geno_.clear();
  for (const int32_t a : geno) geno_.push_back(to[static_cast<size_t>(a)]);
  n2_ = static_cast<int32_t>(geno.size());
  pos1_.assign(static_cast<size_t>(p.n) + 1, 0);
  n1_ = 0;
  for (int32_t a = 1; a <= full.n; ++a)
    if (kept[static_cast<size_t>(a)] && !typed[static_cast<size_t>(a)]) pos1_[static_cast<size_t>(to[static_cast<size_t>(a)])] = ++n1_;
  if (n1_ < 1) return;
  // A^11: every animal adds dinv (1, -1/2, -1/2) (1, -1/2, -1/2)' over
  // itself and its parents; the pairs of two animals without genotypes,
  // upper triangle, by rows
  struct entry {
    int32_t r, c;
    double v;
  };
  std::vector<entry> e;
  e.reserve(static_cast<size_t>(n1_) * 6);
  for (int32_t i = 1; i <= p.n; ++i) {
    const int32_t who[3] = {i, p.sire[static_cast<size_t>(i)], p.dam[static_cast<size_t>(i)]};
    const double f[3] = {1.0, -0.5, -0.5}, d = p.dinv[static_cast<size_t>(i)];
    for (int u = 0; u < 3; ++u)
      for (int v = 0; v < 3; ++v) {
        if (who[u] < 1 || who[v] < 1) continue;
        const int32_t a = pos1_[static_cast<size_t>(who[u])], b = pos1_[static_cast<size_t>(who[v])];
        if (a >= 1 && b >= 1 && a <= b) e.push_back({a, b, d * f[u] * f[v]});
      }
  }
  std::stable_sort(e.begin(), e.end(), [](const entry& x, const entry& y) { return x.r != y.r ? x.r < y.r : x.c < y.c; });
  std::vector<int64_t> start(static_cast<size_t>(n1_) + 1, 0);
  std::vector<int32_t> col;
  std::vector<double> val;
  for (size_t k = 0; k < e.size(); ++k) {
    if (!col.empty() && k > 0 && e[k].r == e[k - 1].r && e[k].c == e[k - 1].c) {
      val.back() += e[k].v;
      continue;
    }
    col.push_back(e[k].c);
    val.push_back(e[k].v);
    ++start[static_cast<size_t>(e[k].r)];
  }
  // counts to first positions, counted from 1
  int64_t at = 1;
  for (int32_t r = 0; r <= n1_; ++r) {
    const int64_t c = r < n1_ ? start[static_cast<size_t>(r + 1)] : 0;
    start[static_cast<size_t>(r)] = at;
    at += c;
  }
  const csr_view up{n1_, n1_, start.data(), col.data(), val.data()};
  chol_.analyse(up, "A^11 of the animals without genotypes");
  chol_.factorise(up);
}

void s2_a22inv::apply(int32_t q, const double* x, double* y) const {
  const s2_pedigree_t& p = ped_;
  const int64_t n = p.n, qq = q;
  // the equations of the pedigree's animals: the rows of X in order
  if (static_cast<int64_t>(eqs_.size()) != n * qq) {
    eqs_.resize(static_cast<size_t>(n * qq));
    std::iota(eqs_.begin(), eqs_.end(), 1);
  }
  const std::vector<int32_t>& eqs = eqs_;
  // X in the genotyped rows of the whole pedigree; Z = A^-1 X
  std::vector<double> X(static_cast<size_t>(n * qq), 0.0), Z(X.size(), 0.0);
  for (int32_t g = 0; g < n2_; ++g)
    std::copy(x + g * qq, x + (g + 1) * qq, X.begin() + (geno_[static_cast<size_t>(g)] - 1) * qq);
  s2_colleau(p, q, nullptr, q, true, eqs.data(), X.data(), Z.data());
  if (n1_ >= 1) {
    // U = (A^11)^-1 A^12 X, then X's rows of block 1 = -U
    std::vector<double> B(static_cast<size_t>(n1_) * qq);
    for (int64_t a = 1; a <= n; ++a)
      if (const int32_t r = pos1_[static_cast<size_t>(a)])
        for (int64_t t = 0; t < qq; ++t) B[static_cast<size_t>(t * n1_ + r - 1)] = Z[static_cast<size_t>((a - 1) * qq + t)];
    chol_.solve(B.data(), qq);
    for (int64_t a = 1; a <= n; ++a)
      if (const int32_t r = pos1_[static_cast<size_t>(a)])
        for (int64_t t = 0; t < qq; ++t) X[static_cast<size_t>((a - 1) * qq + t)] = -B[static_cast<size_t>(t * n1_ + r - 1)];
    // the genotyped rows of A^-1 [-U; X] = A^22 X - A^21 U
    std::fill(Z.begin(), Z.end(), 0.0);
    s2_colleau(p, q, nullptr, q, true, eqs.data(), X.data(), Z.data());
  }
  for (int32_t g = 0; g < n2_; ++g)
    std::copy(Z.begin() + (geno_[static_cast<size_t>(g)] - 1) * qq, Z.begin() + geno_[static_cast<size_t>(g)] * qq,
              y + g * qq);
}

void s2_h22_apy(int32_t nfit, const s2_apy_parts_t& P, const double* S, int32_t lds, bool identity, const double* x,
                double* y) {
  const int64_t q = nfit, ng = P.ng, nc = P.nc;
  if (ng < 1 || q < 1) return;
  // Xc: the columns of the core animals; Xn: X with those columns zero
  std::vector<double> Xc(static_cast<size_t>(q * nc)), Xn(x, x + q * ng), Z(static_cast<size_t>(q * ng)),
      Zc(static_cast<size_t>(q * nc));
  for (int64_t c = 0; c < nc; ++c) {
    const int64_t g = P.core[static_cast<size_t>(c)];
    std::copy(x + g * q, x + (g + 1) * q, Xc.begin() + c * q);
    std::fill(Xn.begin() + g * q, Xn.begin() + (g + 1) * q, 0.0);
  }
  // Z = Xc R: every animal its elements with the core; Zc = Xn R': every
  // core animal its elements with the non-core animals
  const double* R = P.rows.data();
  if (nc > 0) {
    if (q == 1) {
      gemv_tiled(true, nc, ng, 1.0, R, nc, Xc.data(), Z.data());
      gemv_tiled(false, nc, ng, 1.0, R, nc, Xn.data(), Zc.data());
    } else {
      gemm_tiled(false, false, q, ng, nc, 1.0, Xc.data(), q, R, nc, 0.0, Z.data(), q);
      gemm_tiled(false, true, q, nc, ng, 1.0, Xn.data(), q, R, nc, 0.0, Zc.data(), q);
    }
  }
  for (int64_t c = 0; c < nc; ++c) {
    const int64_t g = P.core[static_cast<size_t>(c)];
    for (int64_t t = 0; t < q; ++t) Z[static_cast<size_t>(g * q + t)] += Zc[static_cast<size_t>(c * q + t)];
  }
  // the non-core diagonal
  for (int64_t g = 0; g < ng; ++g) {
    const double d = P.diag[static_cast<size_t>(g)];
    if (d != 0.0)
      for (int64_t t = 0; t < q; ++t) Z[static_cast<size_t>(g * q + t)] += d * x[g * q + t];
  }
  add_s_times(nfit, ng, S, lds, identity, 1.0, Z.data(), y);
}

void s2_h22_canonical(int32_t nq, int32_t ng, const double* S, int32_t lds, const double* T, const double* A22inv,
                      const double* slices, const double* x, double* y) {
  if (ng < 1 || nq < 1) return;
  const size_t m = static_cast<size_t>(nq) * ng;
  std::vector<double> Z(m), U(m);
  // y -= S X A22^-1
  if (nq == 1) gemv_tiled(true, ng, ng, 1.0, A22inv, ng, x, Z.data());
  else gemm_tiled(false, false, nq, ng, ng, 1.0, x, nq, A22inv, ng, 0.0, Z.data(), nq);
  blas_one_thread one;
  const int q = nq, nn = ng, ld = lds;
  const double p1 = 1.0, m1 = -1.0, zero = 0.0;
  dsymm_("L", "L", &q, &nn, &m1, S, &ld, Z.data(), &q, &p1, y, &q, 1, 1);
  // U = T X, row k of U times (G22 + lambda_k A22)^-1, y += T' U
  dgemm_("N", "N", &q, &nn, &q, &p1, T, &q, x, &q, &zero, U.data(), &q, 1, 1);
  std::vector<double> u(static_cast<size_t>(ng)), v(static_cast<size_t>(ng));
  for (int32_t k = 0; k < nq; ++k) {
    for (int32_t g = 0; g < ng; ++g) u[static_cast<size_t>(g)] = U[static_cast<size_t>(g) * nq + k];
    gemv_tiled(true, ng, ng, 1.0, slices + static_cast<size_t>(k) * ng * ng, ng, u.data(), v.data());
    for (int32_t g = 0; g < ng; ++g) U[static_cast<size_t>(g) * nq + k] = v[static_cast<size_t>(g)];
  }
  dgemm_("T", "N", &q, &nn, &q, &p1, T, &q, U.data(), &q, &p1, y, &q, 1, 1);
}

// ------------------------------------------------------------ the run's product

namespace {

s2_pedigree_t pedigree_of(int32_t k) {
  const int32_t p = pedigreelist.iranno(k);
  s2_pedigree_t P;
  P.n = std::min(pedigreelist.nannew(p), levels.rn_nlev(k));
  P.sire.assign(static_cast<size_t>(P.n) + 1, 0);
  P.dam.assign(static_cast<size_t>(P.n) + 1, 0);
  P.dinv.assign(static_cast<size_t>(P.n) + 1, 0.0);
  for (int32_t i = 1; i <= P.n; ++i) {
    P.sire[static_cast<size_t>(i)] = std::max(pedigreelist.jdwec(i, p), 0);
    P.dam[static_cast<size_t>(i)] = std::max(pedigreelist.kdwec(i, p), 0);
    P.dinv[static_cast<size_t>(i)] = singlestep.nrmdia(i, p);
  }
  return P;
}

std::vector<int32_t> equations_of(int32_t k, int32_t n) {
  const int32_t q = model.krfit(k);
  std::vector<int32_t> e(static_cast<size_t>(n) * q);
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t t = 1; t <= q; ++t) e[static_cast<size_t>(i - 1) * q + (t - 1)] = eq_of(k, i, t);
  return e;
}

// The pedigrees and equation lists of the "NRM" effects, made at the first
// product of a run and kept for the later ones.
struct nrm_effect {
  int32_t k = 0;
  s2_pedigree_t ped;
  std::vector<int32_t> eqs;
};
std::vector<nrm_effect>& nrm_effects() {
  static std::vector<nrm_effect> v;
  return v;
}

// The scratch block of the subject products (the right-hand side and the
// covariable block they also form go to scratch).
sparse_t& scratch() {
  static sparse_t sp;
  return sp;
}

}  // namespace

s2_split_t& s2_split() {
  static s2_split_t t;
  return t;
}

// ---- the data part

namespace {

// The subjects' records as the products read them from memory, and where
// each subject's contributions go: subject s adds into its list positions
// at at[s-1] .. at[s]-1 of the contribution vector; equation e collects the
// positions from[e-1] .. from[e]-1 of pos (subjects ascending).
struct data_layout {
  bool built = false, fast = false;
  std::vector<int64_t> at, from, pos;
  std::vector<double> u, cv;  // contributions: list positions, covariables (lim1 per subject)
};
data_layout& layout() {
  static data_layout d;
  return d;
}

// The records allow the direct form Q' R^-1 Q x: R^-1 of every subject is
// the stored inverse of its trait combination, no genetic-group columns.
bool direct_form() {
  const auto& gg = geneticgroups;
  return (model.anal_type == 1 || model.anal_type == 2) && !options.randreg && !options.weighted &&
         !options.carry_tvar && !residualvars.res_identity && numbers.mobs <= numbers.mobx &&
         !(gg.gengroups && !gg.ggphantoms) && ddvecs.dd_all.allocated();
}

struct subject_t {
  int32_t nobs = 1, c = 1, nr = 0;
};
subject_t subject_of(int32_t s) {
  const auto& d = data_incore;
  subject_t r;
  if (!(numbers.nq == 1 && numbers.mobs == 1)) {
    r.nobs = d.cor_nos1(1, s);
    r.c = d.cor_nos1(2, s);
  }
  r.nr = d.cor_nr(s);
  return r;
}

void build_layout(int32_t n) {
  data_layout& L = layout();
  L.built = true;
  L.fast = direct_form();
  if (!L.fast) return;
  const int32_t ns = numbers.nsubject;
  const auto& d = data_incore;
  L.at.assign(static_cast<size_t>(ns) + 1, 0);
  for (int32_t s = 1; s <= ns; ++s) L.at[static_cast<size_t>(s)] = L.at[static_cast<size_t>(s - 1)] + d.cor_nr(s);
  L.from.assign(static_cast<size_t>(n) + 1, 0);
  for (int32_t s = 1; s <= ns; ++s)
    for (int32_t p = 1; p <= d.cor_nr(s); ++p) {
      const int32_t e = d.cor_jvec(p, s);
      if (e >= 1 && e <= n) ++L.from[static_cast<size_t>(e)];
    }
  for (int32_t e = 1; e <= n; ++e) L.from[static_cast<size_t>(e)] += L.from[static_cast<size_t>(e - 1)];
  L.pos.assign(static_cast<size_t>(L.from[static_cast<size_t>(n)]), 0);
  std::vector<int64_t> next(L.from.begin(), L.from.end() - 1);
  for (int32_t s = 1; s <= ns; ++s)
    for (int32_t p = 1; p <= d.cor_nr(s); ++p) {
      const int32_t e = d.cor_jvec(p, s);
      if (e >= 1 && e <= n) L.pos[static_cast<size_t>(next[static_cast<size_t>(e - 1)]++)] = L.at[static_cast<size_t>(s - 1)] + p - 1;
    }
  alloc_or_stop("S2STEP contributions", [&] {
    L.u.assign(static_cast<size_t>(L.at[static_cast<size_t>(ns)]), 0.0);
    L.cv.assign(static_cast<size_t>(ns) * std::max(numbers.lim1, 0), 0.0);
  });
}

// Q' R^-1 Q x of every subject into its own places of L.u and L.cv.
void subject_products(const double* x, data_layout& L) {
  const auto& d = data_incore;
  const auto& dv = ddvecs;
  const auto& rv = residualvars;
  const int32_t ns = numbers.nsubject, lim1 = numbers.lim1, nq = numbers.nq, cvm = mmequations.cv_minus;
  const bool covs = numbers.mcov > 0 && d.cor_xcov.allocated();
  const int32_t mobs = std::max(numbers.mobs, 1);
#pragma omp parallel
  {
    std::vector<double> v(static_cast<size_t>(mobs)), z(static_cast<size_t>(mobs));
#pragma omp for schedule(static)
    for (int32_t s = 1; s <= ns; ++s) {
      const subject_t S = subject_of(s);
      const int32_t* E = &d.cor_jvec(1, s);
      const auto trait = [&](int32_t k) { return nq >= 2 ? d.cor_ynq(k, s) : 1; };
      const auto xe = [&](int32_t p) { return p >= 1 && E[p - 1] >= 1 ? x[E[p - 1] - 1] : 0.0; };
      // v = Q x over the subject's records
      for (int32_t k = 1; k <= S.nobs; ++k) {
        const int32_t t = trait(k);
        double a = 0;
        for (int32_t e = 1; e <= numbers.neff(t); ++e)
          if (dv.lldd_all(e, k, S.c)) a += dv.dd_all(e, k, S.c) * xe(d.cor_ieqnr(e, k, s));
        if (covs)
          for (int32_t j = 1; j <= numbers.nfr(t); ++j) {
            const double w = d.cor_xcov(j, k, s);
            const int32_t q = w == 0.0 ? 0 : cov_eqnew(d.cor_icov(j, k, s) - cvm);
            if (q >= 1) a += w * x[q - 1];
          }
        v[static_cast<size_t>(k - 1)] = a;
      }
      // z = R^-1 v
      for (int32_t i = 1; i <= S.nobs; ++i) {
        double a = 0;
        for (int32_t k = 1; k <= S.nobs; ++k) a += rv.eei(i, k, S.c) * v[static_cast<size_t>(k - 1)];
        z[static_cast<size_t>(i - 1)] = a;
      }
      // Q' z into the subject's places
      double* u = L.u.data() + L.at[static_cast<size_t>(s - 1)];
      std::fill(u, u + S.nr, 0.0);
      double* cv = lim1 > 0 ? L.cv.data() + static_cast<size_t>(s - 1) * lim1 : nullptr;
      if (cv) std::fill(cv, cv + lim1, 0.0);
      for (int32_t i = 1; i <= S.nobs; ++i) {
        const int32_t t = trait(i);
        const double zi = z[static_cast<size_t>(i - 1)];
        for (int32_t e = 1; e <= numbers.neff(t); ++e) {
          const int32_t p = d.cor_ieqnr(e, i, s);
          if (p >= 1 && dv.lldd_all(e, i, S.c)) u[p - 1] += dv.dd_all(e, i, S.c) * zi;
        }
        if (covs && cv)
          for (int32_t j = 1; j <= numbers.nfr(t); ++j) {
            const double w = d.cor_xcov(j, i, s);
            const int32_t m = d.cor_icov(j, i, s) - cvm;
            if (w != 0.0 && m >= 1 && m <= lim1) cv[m - 1] += w * zi;
          }
      }
    }
  }
}

}  // namespace

namespace {
bool s2_direct_data() { return layout().built && layout().fast; }
}  // namespace

void s2step_product_reset() {
  nrm_effects().clear();
  scratch() = sparse_t{};
  layout() = data_layout{};
  s2_apy_parts() = s2_apy_parts_t{};
  s2_a22inv_op() = s2_a22inv{};
}


void s2_data_product(int32_t n, const double* x, double* y) {
  data_layout& L = layout();
  if (!L.built) build_layout(n);
  if (L.fast) {
    subject_products(x, L);
    // every equation its subjects' contributions in subject order
#pragma omp parallel for schedule(static)
    for (int32_t e = 1; e <= n; ++e) {
      double a = 0;
      for (int64_t k = L.from[static_cast<size_t>(e - 1)]; k < L.from[static_cast<size_t>(e)]; ++k)
        a += L.u[static_cast<size_t>(L.pos[static_cast<size_t>(k)])];
      y[e - 1] += a;
    }
    const int32_t lim1 = numbers.lim1, ns = numbers.nsubject;
    if (lim1 < 1) return;
    constexpr int32_t tile = 4096;
    const int32_t nt = (ns + tile - 1) / tile;
    std::vector<double> part(static_cast<size_t>(nt) * lim1, 0.0);
#pragma omp parallel for schedule(static)
    for (int32_t t = 0; t < nt; ++t)
      for (int32_t s = t * tile + 1; s <= std::min(ns, (t + 1) * tile); ++s)
        for (int32_t m = 0; m < lim1; ++m)
          part[static_cast<size_t>(t) * lim1 + m] += L.cv[static_cast<size_t>(s - 1) * lim1 + m];
    for (int32_t m = 1; m <= lim1; ++m) {
      double a = 0;
      for (int32_t t = 0; t < nt; ++t) a += part[static_cast<size_t>(t) * lim1 + m - 1];
      const int32_t q = cov_eqnew(m);
      if (q >= 1) y[q - 1] += a;
    }
    return;
  }
  // the subject blocks of the assembly kernels, one subject after another
  sparse_t& sp = scratch();
  if (!sp.qhq.allocated()) {
    alloc_qhq(numbers.maxnr, sp);
    alloc_or_stop("S2STEP scratch", [&] {
      sp.xrhs.alloc(std::max(n, 1));
      sp.xhx.alloc(std::max(numbers.lim1, 1), std::max(numbers.lim1, 1));
    });
  }
  const Vec<int32_t>& drow = singlestep.dense_row;
  bool invalid = false;
  subject_blocks(false, sp, randomvars, residualvars, ddvecs, invalid, [&] {
    s2::subject_scatter(sp, drow, [](int32_t, double) {}, [](int32_t, double) {}, [](int32_t, int32_t, double) {},
                        [&](int32_t e, int32_t w, double v) {
                          y[e - 1] += v * x[w - 1];
                          y[w - 1] += v * x[e - 1];
                        });
    return true;
  });
  if (invalid) stop_tag("S2STEP: residual matrix");
}

void s2mult_zhz(int32_t n, const double* x, double* y) {
  auto& ss = singlestep;
  auto& gg = geneticgroups;
  const int32_t lim1 = numbers.lim1;
  s2_split_t& T = s2_split();
  int64_t t0 = clock_count();
  std::fill(y, y + n, 0.0);
  s2_data_product(n, x, y);
  if (!s2_direct_data()) {
    // the stored diagonal and covariable block of the data part
    const auto& zd = px_lnklst.zdia;
#pragma omp parallel for schedule(static)
    for (int32_t e = lim1 + 1; e <= n; ++e) y[e - 1] += zd(e) * x[e - 1];
    if (lim1 >= 1) dense_block_product(1, lim1, sparse.xhx.data(), ss.zdia4.data(), ss.zdia4c.data(), x, y);
  }
  if (gg.ghg.allocated() && gg.kghg2 >= gg.kghg1)
    dense_block_product(gg.kghg1, gg.kghg2 - gg.kghg1 + 1, gg.ghg.data(), ss.zdia3.data(), ss.zdia3c.data(), x, y);
  int64_t t1 = clock_count();
  T.data += t1 - t0;
  if (nrm_effects().empty())
    for (int32_t k = 1; k <= numbers.krand; ++k)
      if (code3(k) == "NRM") {
        nrm_effect e;
        e.k = k;
        e.ped = pedigree_of(k);
        e.eqs = equations_of(k, e.ped.n);
        nrm_effects().push_back(std::move(e));
      }
  const int32_t mfit = numbers.mfit;
  for (int32_t k = 1; k <= numbers.krand; ++k) {
    if (k == gg.krndggrp) continue;
    const int32_t nfit = model.krfit(k);
    const double* S = &randomvars.sigs(1, 1, k);
    const std::string c = code3(k);
    if (c == "IDE") {
      t0 = clock_count();
      const int32_t nl = levels.rn_nlev(k);
      std::vector<double> X(static_cast<size_t>(nfit) * nl), Y(X.size(), 0.0);
      for (int32_t l = 1; l <= nl; ++l)
        for (int32_t t = 1; t <= nfit; ++t) {
          const int32_t e = eq_of(k, l, t);
          X[static_cast<size_t>(l - 1) * nfit + (t - 1)] = e >= 1 ? x[e - 1] : 0.0;
        }
      if (options.principal) {
        Y = X;
      } else {
        blas_one_thread one;
        const int m = nfit, nn = nl, ld = mfit;
        const double a = 1.0, b = 0.0;
        dsymm_("L", "L", &m, &nn, &a, S, &ld, X.data(), &m, &b, Y.data(), &m, 1, 1);
      }
      for (int32_t l = 1; l <= nl; ++l)
        for (int32_t t = 1; t <= nfit; ++t) {
          const int32_t e = eq_of(k, l, t);
          if (e >= 1) y[e - 1] += Y[static_cast<size_t>(l - 1) * nfit + (t - 1)];
        }
      T.data += clock_count() - t0;
    } else if (c == "NRM") {
      t0 = clock_count();
      for (const nrm_effect& e : nrm_effects())
        if (e.k == k) s2_colleau(e.ped, nfit, S, mfit, options.principal, e.eqs.data(), x, y);
      t1 = clock_count();
      T.colleau += t1 - t0;
      if (k == ss.krndgin && ss.nanim22 >= 1) {
        const int64_t g0 = ss.kkstart;
        if (canon_lambda.mvlambda)
          s2_h22_canonical(nfit, ss.nanim22, S, mfit, canon_lambda.qmat.data(), hhinverse.a22inv.data(),
                           ss.zhzddd.data(), x + g0, y + g0);
        else if (s2_apy_parts().nc > 0) {
          s2_h22_apy(nfit, s2_apy_parts(), S, mfit, options.principal, x + g0, y + g0);
          if (s2_apy_parts().omega != 0) {
            // - omega S X A22^-1
            s2_a22inv& op = s2_a22inv_op();
            if (!op.ready())
              for (const nrm_effect& e : nrm_effects())
                if (e.k == k) op.setup(e.ped, std::vector<int32_t>(&ss.jangeno(1), &ss.jangeno(1) + ss.nanim22));
            std::vector<double> T(static_cast<size_t>(nfit) * ss.nanim22);
            op.apply(nfit, x + g0, T.data());
            add_s_times(nfit, ss.nanim22, S, mfit, options.principal, -s2_apy_parts().omega, T.data(), y + g0);
          }
        }
        else
          s2_h22(nfit, ss.nanim22, S, mfit, options.principal, ss.h22add.data(), x + g0, y + g0);
        T.genomic += clock_count() - t1;
      }
    } else {
      screen() << ff("MMMPEDS: invalid cov structure option ", padto(c, 3), k) << '\n';
      stoptavrin();
    }
  }
  if (gg.ggphantoms && gg.gkrand >= 1 && gg.krndggrp >= 1) {
    screen() << ff("phantom groups") << '\n';
    tvn_notyet();
  }
  ++T.products;
}

}  // namespace tvn
