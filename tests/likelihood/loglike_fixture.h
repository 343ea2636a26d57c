// Small animal models for the tests of the log likelihood: a pedigree of
// three generations (some animals inbred), one or two traits with records
// missing, a sex effect per trait, the animal (NRM) and optionally a litter
// effect (IDE, trait 1 only). The same model is held twice: as recoded data
// with the structure of its equations for the builds of the mixed model
// matrix (ordered youngest animal first or by a fill-reducing ordering of
// the ordering stage, the pattern from its symbolic factorisation), and as
// an explicit dense model for the dense REML.
#pragma once

#include <cmath>
#include <random>
#include <set>
#include <vector>

#include "common/packed.h"
#include "covariance/covariance.h"
#include "likelihood/likelihood.h"
#include "ordering/ordering.h"
#include "ordering/pattern_fixture.h"
#include "support/dense_reml.h"
#include "support/mme_build_fixture.h"

namespace tvn::test {

// Covariance matrices as upper triangles by rows: residual, animal, litter.
using covset = std::vector<std::vector<double>>;

// The storages and methods of the first derivatives: the dense inverse, the
// sparse inverse on columns with a dense block, and reverse-mode
// differentiation of the factorisation on columns and on supernodes.
struct deriv_route_t {
  const char* what;
  bool dense, nodes, audiff;
  int32_t mmdense;
};
inline const std::vector<deriv_route_t> deriv_routes = {{"dense storage", true, false, false, 0},
                                                        {"inwert, columns with a dense block", false, false, false, 6},
                                                        {"audiff, columns", false, false, true, 0},
                                                        {"audiff, supernodes", false, true, true, 0}};

class LoglikeTest : public MmeBuildTest {
 protected:
  static constexpr int32_t na = 20, nfound = 6, nlit = 4;
  int32_t q_ = 1;
  bool litter_ = false;
  std::vector<int> sire_, dam_;
  dense_model dm_;
  std::vector<std::vector<HandRec>> subjects_;
  Dense ainv_;
  double logdet_a_ = 0;

  // old equation numbers: sex s of trait t, animal l trait t, litter l
  int32_t sex_eq(int32_t s, int32_t t) const { return 2 * (t - 1) + s; }
  int32_t ani_eq(int32_t l, int32_t t) const { return 2 * q_ + (l - 1) * q_ + t; }
  int32_t lit_eq(int32_t l) const { return 2 * q_ + na * q_ + l; }
  int32_t neqns() const { return 2 * q_ + na * q_ + (litter_ ? nlit : 0); }

  // The model with q traits; without_sex2: trait q has no records on even
  // animals (a level of sex without records: a singular system); order_type
  // 0 youngest animal first, else the method of find_order; every record
  // multiplied by yscale (the traits in other units).
  void make_model(int32_t q, bool litter, bool without_sex2 = false, int32_t order_type = 0, double yscale = 1.0) {
    q_ = q;
    litter_ = litter;
    order_type_ = order_type;
    yscale_ = yscale;
    pedigree();
    records(without_sex2);
    mme_side();
  }

  // Covariance matrices r, g (and the litter variance) into the parameter
  // vector of the analysis.
  std::vector<double> point(const covset& c) {
    for (int32_t k = 0; k <= numbers.krand; ++k)
      for (size_t p = 0; p < c[static_cast<size_t>(k)].size(); ++p)
        model.cov(static_cast<int64_t>(p) + 1, k) = c[static_cast<size_t>(k)][p];
    covs2parvec(!estimates.parvec.allocated());
    return estimates.parvec.vec();
  }
  covset start_covs() const {
    covset c;
    if (q_ == 1) c = {{3.0}, {2.0}};
    else c = {{3.0, 0.8, 4.0}, {2.0, 0.6, 1.5}};
    if (litter_) c.push_back({0.7});
    return c;
  }
  double dense_m2(const covset& c) const {
    const dense_reml_t r = dense_reml(dm_, c);
    EXPECT_TRUE(r.valid);
    return r.m2logl;
  }

  // The likelihood arrays, the bookkeeping in its starting state.
  void likelihood_storage() {
    const int32_t n = estimates.nparm;
    likelihoods = likelihoods_t{};
    likelihoods.likesav.alloc_b(Bounds{0, n}, Bounds{1, 200});
    likelihoods.current.alloc(n);
    likelihoods.current.fill(0.0);
    likelihoods.xlast = -5e35;
    estimates.xbest = -5e35;
    solutions.solns.clear();
    solutions.solns.alloc_b(Bounds{0, numbers.nsrow});
    solutions.solsave.clear();
    if (!residualvars.varvecres.allocated()) residualvars.varvecres.alloc(estimates.nrparm);
    residualvars.varvecres.fill(-1.0);
  }

  // Sparse storage: the pattern of the factor; mmdense trailing columns
  // dense; supernodes or columns.
  void sparse_storage(bool supernodes, int32_t mmdense = 0) {
    options.dense_mme = false;
    numbers.nsrow = neqns() + 1;
    pattern_of_model();
    sparse.mmdense = mmdense;
    options.supernode = supernodes;
    if (supernodes) count_nodes(sparse, numbers.nsrow);
    likelihood_storage();
  }
  // Dense storage: the equations alone, the right-hand side in xrhs.
  void dense_equations() {
    options.dense_mme = true;
    numbers.nsrow = neqns();
    dense_storage("dpotrf");
    sparse.dia.clear();
    sparse.dia.alloc(numbers.nsrow);
    likelihood_storage();
  }

  // The pedigree and the inverse Mendelian-sampling variances that the
  // quadratic forms of the animal's solutions take from the relationship
  // inverse in core.
  void pedigree_arrays() {
    const Dense A = dense_nrm(sire_, dam_);
    auto& pl = pedigreelist;
    pl.jdwec.alloc(na, 1);
    pl.kdwec.alloc(na, 1);
    nnrminverse.cor_nrmdia.alloc(na, 1);
    for (int32_t a = 1; a <= na; ++a) {
      const int s = sire_[a - 1], d = dam_[a - 1];
      pl.jdwec(a, 1) = s;
      pl.kdwec(a, 1) = d;
      double m = A(a, a);
      if (s > 0) m -= 0.25 * A(s, s);
      if (d > 0) m -= 0.25 * A(d, d);
      if (s > 0 && d > 0) m -= 0.5 * A(s, d);
      nnrminverse.cor_nrmdia(a, 1) = 1.0 / m;
    }
  }

  // The storage and derivative method of route r.
  void route_storage(const deriv_route_t& r) {
    if (r.dense) dense_equations();
    else sparse_storage(r.nodes, r.mmdense);
    options.supernode2 = r.audiff;
  }

  double eval(std::vector<double>& x, int32_t iopt, double* m2 = nullptr) {
    double m = 0, l = 0;
    loglike(x.data(), static_cast<int32_t>(x.size()), m, l, iopt);
    if (m2) *m2 = m;
    return l;
  }

  // The graph of the equations (old numbers, or new with the right-hand
  // side as the last node): the data part and the relationship inverses.
  graph equation_graph(bool ordered) const {
    const int32_t n = neqns() + 1;
    graph g;
    g.n = ordered ? n : n - 1;
    const auto node = [&](int32_t e) { return !ordered ? e : e == n ? n : orders.ieqnew(e); };
    for (const auto& recs : subjects_) {
      std::vector<int32_t> eqs;
      if (ordered) eqs.push_back(n);
      for (const auto& r : recs)
        for (int32_t e : r.eqs) eqs.push_back(e);
      for (int32_t a : eqs)
        for (int32_t b : eqs) g.add(node(a), node(b));
    }
    for (int32_t a = 1; a <= na; ++a)
      for (int32_t b = 1; b <= na; ++b)
        if (ainv_(a, b) != 0.0)
          for (int32_t t = 1; t <= q_; ++t)
            for (int32_t s = 1; s <= q_; ++s) g.add(node(ani_eq(a, t)), node(ani_eq(b, s)));
    return g;
  }

  // The pattern of the ordered equations into sparse, by the symbolic
  // factorisation of the ordering stage; the values allocated.
  void pattern_of_model() {
    const graph g = equation_graph(true);
    Vec<int32_t> perm, invp;
    natural(g.n, perm, invp);
    static_cast<factor_t&>(sparse) = factor_t{};
    symbolic(g, perm, invp, sparse);
    sparse.nrows = g.n;
    sparse.dia.alloc(g.n);
    sparse.xspars.alloc(std::max<int64_t>(sparse.maxlnz, 1));
  }

 private:
  int32_t order_type_ = 0;
  double yscale_ = 1.0;
  // Founders 1..6, then animals with parents among the earlier ones (full
  // sibs mated in the last generation: inbreeding).
  void pedigree() {
    sire_.assign(na, 0);
    dam_.assign(na, 0);
    std::mt19937 rng(11);
    for (int32_t i = nfound + 1; i <= na; ++i) {
      const int32_t lo = i <= 12 ? 1 : nfound + 1, hi = i <= 12 ? nfound : 12;
      std::uniform_int_distribution<int32_t> u(lo, hi);
      int32_t s = u(rng), d = u(rng);
      while (d == s) d = u(rng);
      sire_[i - 1] = s;
      dam_[i - 1] = d;
    }
    // the inverse by the rules of the Mendelian sampling variances, from
    // the inbreeding of the parents
    const Dense A = dense_nrm(sire_, dam_);
    Dense T = Dense::identity(na), Dinv(na);
    logdet_a_ = 0;
    for (int32_t i = 1; i <= na; ++i) {
      const int32_t s = sire_[static_cast<size_t>(i - 1)], d = dam_[static_cast<size_t>(i - 1)];
      double di = 1.0;
      if (s > 0) {
        T(i, s) -= 0.5;
        di -= 0.25 * A(s, s);
      }
      if (d > 0) {
        T(i, d) -= 0.5;
        di -= 0.25 * A(d, d);
      }
      Dinv(i, i) = 1.0 / di;
      logdet_a_ += std::log(di);
    }
    ainv_ = transpose(T) * Dinv * T;
  }

  // Records on animals 7..20: trait 1 missing on every 5th, trait 2 on
  // every 3rd; a litter per animal.
  void records(bool without_sex2) {
    std::mt19937 rng(5);
    std::normal_distribution<double> z(0.0, 1.0);
    subjects_.clear();
    struct rec {
      int32_t a, t;
      double y;
    };
    std::vector<rec> all;
    for (int32_t a = nfound + 1; a <= na; ++a) {
      std::vector<HandRec> recs;
      for (int32_t t = 1; t <= q_; ++t) {
        if (q_ > 1 && ((t == 1 && a % 5 == 0) || (t == 2 && a % 3 == 0))) continue;
        if (without_sex2 && t == q_ && a % 2 == 0) continue;
        const double y = yscale_ * (10.0 * t + (a % 2 ? 1.5 : 0.0) + 2.0 * z(rng));
        std::vector<int32_t> eqs{sex_eq(a % 2 ? 1 : 2, t), ani_eq(a, t)};
        if (litter_ && t == 1) eqs.push_back(lit_eq(1 + a % nlit));
        recs.push_back(HandRec{t, y, eqs, 0, 0.0, 1, {}});
        all.push_back({a, t, y});
      }
      if (!recs.empty()) subjects_.push_back(recs);
    }
    // the dense model
    dm_ = dense_model{};
    dm_.q = q_;
    const int n = static_cast<int>(all.size());
    dm_.x = Dense(n, 2 * q_);
    dense_effect ani;
    ani.t = q_;
    ani.a = dense_nrm(sire_, dam_);
    ani.z = Dense(n, na * q_);
    dense_effect lit;
    lit.t = 1;
    lit.a = Dense(nlit, nlit);
    for (int i = 0; i < nlit; ++i) lit.a(i + 1, i + 1) = 1.0;
    lit.z = Dense(n, nlit);
    for (int i = 0; i < n; ++i) {
      const rec& r = all[static_cast<size_t>(i)];
      dm_.y.push_back(r.y);
      dm_.subject.push_back(r.a);
      dm_.trait.push_back(r.t);
      dm_.x(i + 1, sex_eq(r.a % 2 ? 1 : 2, r.t)) = 1.0;
      ani.z(i + 1, (r.a - 1) * q_ + r.t) = 1.0;
      if (r.t == 1) lit.z(i + 1, r.a % nlit + 1) = 1.0;
    }
    dm_.effects.push_back(ani);
    if (litter_) dm_.effects.push_back(lit);
  }

  // The model for the builds and the covariance parameterisation.
  void mme_side() {
    const int32_t kr = litter_ ? 2 : 1;
    traits(q_, kr, litter_ ? 2 : 1, q_, 0);
    for (int32_t t = 1; t <= q_; ++t) {
      fixed(t, 1);
      random(t, 1, 1, t, 1, "NRM", "animal");
    }
    matrix(1, q_, q_);
    if (litter_) {
      matrix(2, 1, 1);
      random(1, 2, 2, 1, 1, "IDE", "litter");
    }
    finish_model(q_, 2 * q_ + 1);
    const Dense se = Dense::identity(q_);
    residuals(se);
    auto& m = model;
    m.kovrnd(1) = "NRM";
    if (litter_) m.kovrnd(2) = "IDE";
    m.krandom.alloc_b(Bounds{0, kr});
    m.krandom(0) = "residual";
    m.krandom(1) = "animal";
    if (litter_) m.krandom(2) = "litter";
    m.trait.alloc(q_);
    for (int32_t t = 1; t <= q_; ++t) m.trait(t) = "y" + std::to_string(t);
    effect_arrays(kr);
    effect_levels(1, na, 2 * q_);
    if (litter_) effect_levels(2, nlit, 2 * q_ + na * q_);
    auto& g = geninverse;
    g.nrmcore(1) = true;
    nrm_incore(1, ainv_);
    g.detginv.alloc(kr);
    g.detginv.fill(0.0);
    g.detginv(1) = logdet_a_;
    // fixed effects for the messages of a failed factorisation
    mudmap.fx_start.alloc(1, q_);
    levels.fx_nlev.alloc(1, q_);
    model.fixed.alloc(1, q_);
    for (int32_t t = 1; t <= q_; ++t) {
      mudmap.fx_start(1, t) = 2 * (t - 1);
      levels.fx_nlev(1, t) = 2;
      model.fixed(1, t) = "sex";
    }
    levels.fx_codes.alloc(2, 1, q_);
    for (int32_t t = 1; t <= q_; ++t) {
      levels.fx_codes(1, 1, t) = 1;
      levels.fx_codes(2, 1, t) = 2;
    }

    std::vector<int32_t> new_of(static_cast<size_t>(neqns()));
    if (order_type_ == 0) {
      // youngest animal first, then litters, then the sex equations
      int32_t k = 0;
      for (int32_t l = na; l >= 1; --l)
        for (int32_t t = 1; t <= q_; ++t) new_of[static_cast<size_t>(ani_eq(l, t) - 1)] = ++k;
      if (litter_)
        for (int32_t l = 1; l <= nlit; ++l) new_of[static_cast<size_t>(lit_eq(l) - 1)] = ++k;
      for (int32_t e = 1; e <= 2 * q_; ++e) new_of[static_cast<size_t>(e - 1)] = ++k;
    } else {
      const graph g = equation_graph(false);
      adjacency_rows_t a = to_rows(g, 2 * static_cast<int64_t>(g.n));
      orders_t o;
      o.order_type = order_type_;
      o.ivperm.alloc(g.n + 1);
      o.invprm.alloc(g.n + 1);
      o.ieqnew.alloc(g.n);
      int64_t nofsub = -1;
      find_order(g.n, a.xadj, a.adjncy, o, nofsub);
      for (int32_t e = 1; e <= g.n; ++e) new_of[static_cast<size_t>(e - 1)] = o.invprm(e);
    }
    equations(new_of);
    write_subjects(subjects_, se);
    auto& c = combinations;
    c.nncombi.alloc(c.ncombi);
    c.nncombi.fill(1);
    parameters.maxcombi = c.ncombi;
    numbers.mobs = numbers.mobx = q_;
    numbers.nq_repeats = q_;
    auto& rv = residualvars;
    rv.eei.alloc(q_, q_, c.ncombi);
    rv.detres.clear();
    rv.detres.alloc(c.ncombi);
    rv.zzdiag.alloc(c.ncombi);

    // the covariance parameterisation
    m.diagon1.alloc_b(Bounds{0, kr});
    m.cov.alloc_b(Bounds{1, 40}, Bounds{0, kr});
    numbers.mxobs.alloc(q_);
    numbers.mxobs.fill(1);
    c.pairs.alloc(q_, q_);
    c.pairs.fill(10);
    estimates.logdiagonals.alloc_b(Bounds{0, kr});
    estimates.change2logs.alloc_b(Bounds{0, kr});
    options.emalgorithm = false;
  }
};

}  // namespace tvn::test
