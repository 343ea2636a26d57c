// Small mixed models set up through the record builders of the mixed model
// equations, evaluated at a point of the parameter vector with the pieces of
// the likelihood stage (covariance inverses, the sparse or dense build, the
// factorisation and the solutions), and the same models as dense REML
// references: the gradient of the derivative stage is checked against the
// dense gradient and central differences of the dense -2 log L.
#pragma once

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "common/extlibs.h"
#include "covariance/covariance.h"
#include "covariance/covinv.h"
#include "covariance/param.h"
#include "factor_fixture.h"
#include "likelihood/likelihood.h"
#include "support/dense_reml.h"
#include "support/mme_build_fixture.h"

namespace tvn::test {

// One random effect: structure code, levels, and for the relationship
// structures the pedigree (sire, dam or maternal grandsire; 0 unknown) with
// the factor of the second parent and the Mendelian-sampling inverses
// delta, or a general inverse given whole.
struct deff_t {
  std::string code = "IDE";
  int32_t nlev = 0;
  std::vector<int32_t> sire, dam;
  double second = 0.5;
  std::vector<double> delta;
  Dense ginv;
  bool on_file = false;
  std::vector<double> cov;  // upper triangle by rows, order nq
  // "HIN": the genotyped animals and the add-on block of the H-inverse
  std::vector<int32_t> genotyped;
  Dense hadd;
};

// One record: subject, trait, observation, herd level, covariable, the
// level of each random effect.
struct drec_t {
  int32_t subj = 1, t = 1;
  double y = 0;
  int32_t herd = 1;
  double x = 0;
  std::vector<int32_t> lev;
  // weight of the residual ("RESI": its variance times w), by subject and
  // trait; the run's weighting options are the test's to set
  double w = 1.0;
};

struct dspec_t {
  int32_t nq = 1, nherd = 3;
  bool covariable = false;
  // the records of a subject's traits aligned by their rank within the
  // trait ("RPTCOV ALIGNED"); otherwise all of them covary ("INDESCR")
  bool aligned = false;
  std::vector<double> rcov;  // upper triangle by rows
  std::vector<deff_t> eff;
  std::vector<drec_t> recs;
};

// Ainv = (I - P)' Delta (I - P) of a pedigree.
inline Dense mendelian_inverse(const deff_t& e) {
  const int n = e.nlev;
  Dense T = Dense::identity(n), D(n);
  for (int i = 1; i <= n; ++i) {
    const size_t a = static_cast<size_t>(i - 1);
    if (e.sire[a] > 0) T(i, e.sire[a]) -= 0.5;
    if (e.dam[a] > 0) T(i, e.dam[a]) -= e.second;
    D(i, i) = e.delta[a];
  }
  return transpose(T) * D * T;
}

inline Dense inverse_of(const deff_t& e) {
  if (e.code == "IDE") return Dense::identity(e.nlev);
  if (!e.ginv.empty()) return e.ginv;
  Dense a = mendelian_inverse(e);
  const int g = static_cast<int>(e.genotyped.size());
  for (int i = 1; i <= g; ++i)
    for (int j = 1; j <= g; ++j)
      a(e.genotyped[static_cast<size_t>(i - 1)], e.genotyped[static_cast<size_t>(j - 1)]) += e.hadd(i, j);
  return a;
}

// A pedigree of n animals: the first `base` unrelated, the others with
// parents among the base animals (sire odd, dam even) or, past 2 base, among
// the first generation, so that no parent is inbred.
inline deff_t pedigree_effect(const std::string& code, int32_t n, int32_t base, double second = 0.5) {
  deff_t e;
  e.code = code;
  e.nlev = n;
  e.second = second;
  e.sire.assign(static_cast<size_t>(n), 0);
  e.dam.assign(static_cast<size_t>(n), 0);
  e.delta.assign(static_cast<size_t>(n), 1.0);
  const int32_t gen1 = base + (n - base) / 2;
  for (int32_t a = base + 1; a <= n; ++a) {
    int32_t s = 0, d = 0;
    if (a <= gen1) {
      s = 1 + 2 * ((a * 3) % (base / 2));
      d = 2 + 2 * ((a * 5) % (base / 2));
    } else {
      s = base + 1 + (a * 7) % (gen1 - base);
      d = base + 1 + (a * 11 + 3) % (gen1 - base);
      if (d == s) d = 0;
    }
    if (a % 5 == 0) d = 0;       // one parent unknown
    if (a % 7 == 0) s = 0;
    e.sire[static_cast<size_t>(a - 1)] = s;
    e.dam[static_cast<size_t>(a - 1)] = d;
    const double sv = s > 0 ? 0.25 : 0.0, dv = d > 0 ? e.second * e.second : 0.0;
    e.delta[static_cast<size_t>(a - 1)] = 1.0 / (1.0 - sv - dv);
  }
  return e;
}

// The relationship matrix among the levels of an effect, densely.
inline Dense relationship_matrix(const deff_t& e) { return gauss_jordan_inverse(inverse_of(e)); }

class DerivTest : public MmeBuildTest {
 protected:
  // ---------------------------------------------------------------- set-up
  void model_of(const dspec_t& s) {
    spec_ = s;
    residualvars.repeat_resids = s.aligned ? "ALIGNED" : "INDESCR";
    const int32_t nq = s.nq, kr = static_cast<int32_t>(s.eff.size());
    const int32_t lim1 = s.covariable ? nq : 0;
    traits(nq, kr, kr, nq, lim1);
    for (int32_t t = 1; t <= nq; ++t) {
      fixed(t, 1);
      covariables(t, s.covariable ? 1 : 0);
    }
    for (int32_t k = 1; k <= kr; ++k) {
      matrix(k, nq, nq);
      for (int32_t t = 1; t <= nq; ++t) random(t, k, k, t, 1, s.eff[k - 1].code, "eff" + std::to_string(k));
      model.kovrnd(k) = s.eff[k - 1].code;
    }
    int32_t most = 1;
    {
      int32_t nsubj = 0;
      for (const auto& r : s.recs) nsubj = std::max(nsubj, r.subj);
      std::vector<int32_t> per(static_cast<size_t>(nsubj) + 1, 0);
      for (const auto& r : s.recs) most = std::max(most, ++per[static_cast<size_t>(r.subj)]);
    }
    finish_model(most, 4 * (1 + kr) * nq);
    // old equations: covariables, herds by trait, then each effect level by level
    herd0_ = lim1;
    int32_t at = lim1 + nq * s.nherd;
    effect_arrays(kr);
    start_.assign(static_cast<size_t>(kr) + 1, 0);
    for (int32_t k = 1; k <= kr; ++k) {
      start_[static_cast<size_t>(k)] = at;
      effect_levels(k, s.eff[k - 1].nlev, at);
      at += s.eff[k - 1].nlev * nq;
    }
    neq_ = at;
    // random effects first, offspring before parents, fixed effects last
    std::vector<int32_t> order;
    for (int32_t k = kr; k >= 1; --k)
      for (int32_t l = s.eff[k - 1].nlev; l >= 1; --l)
        for (int32_t t = 1; t <= nq; ++t) order.push_back(start_[static_cast<size_t>(k)] + (l - 1) * nq + t);
    for (int32_t e = lim1 + 1; e <= lim1 + nq * s.nherd; ++e) order.push_back(e);
    for (int32_t e = 1; e <= lim1; ++e) order.push_back(e);
    new_of_.assign(static_cast<size_t>(neq_), 0);
    for (size_t p = 0; p < order.size(); ++p) new_of_[static_cast<size_t>(order[p] - 1)] = static_cast<int32_t>(p + 1);
    equations(new_of_);
    // relationship inverses
    for (int32_t k = 1; k <= kr; ++k) relationship(k, s.eff[k - 1]);
    // subjects
    std::vector<std::vector<HandRec>> subj;
    for (const auto& r : s.recs) {
      if (static_cast<size_t>(r.subj) > subj.size()) subj.resize(static_cast<size_t>(r.subj));
      HandRec h;
      h.t = r.t;
      h.y = r.y;
      h.eqs.push_back(herd0_ + (r.t - 1) * s.nherd + r.herd);
      for (int32_t k = 1; k <= kr; ++k)
        h.eqs.push_back(start_[static_cast<size_t>(k)] + (r.lev[static_cast<size_t>(k - 1)] - 1) * nq + r.t);
      if (s.covariable) {
        h.cov_eq = r.t;
        h.x = r.x;
      }
      subj[static_cast<size_t>(r.subj - 1)].push_back(h);
    }
    for (auto& v : subj) std::stable_sort(v.begin(), v.end(), [](const HandRec& a, const HandRec& b) { return a.t < b.t; });
    if (weighted()) {
      std::map<std::pair<int32_t, int32_t>, double> w;
      for (const auto& r : s.recs) w[{r.subj, r.t}] = r.w;
      on_subject_ = [w](int32_t i) {
        auto& wa = weightedanal;
        if (!wa.weight.allocated() || wa.weight.ubound() < numbers.mobs) wa.weight.alloc(numbers.mobs);
        for (int32_t k = 1; k <= datavecs.nobs; ++k) wa.weight(k) = w.at({i, datavecs.ynq(k)});
      };
    }
    const Dense Se = Dense::identity(nq);
    residuals(Se);
    combinations.nqcombi.alloc(nq, static_cast<int64_t>(subj.size()) + 1);
    write_subjects(subj, Se);
    combinations.nncombi.alloc(combinations.ncombi);
    combinations.nncombi.fill(1);
    numbers.mobx = numbers.mobs;
    // the parameter vector from the covariance matrices
    parameter_arrays(kr, nq);
    for (size_t p = 0; p < s.rcov.size(); ++p) model.cov(static_cast<int64_t>(p) + 1, 0) = s.rcov[p];
    for (int32_t k = 1; k <= kr; ++k)
      for (size_t p = 0; p < s.eff[k - 1].cov.size(); ++p)
        model.cov(static_cast<int64_t>(p) + 1, k) = s.eff[k - 1].cov[p];
    options.emalgorithm = false;
    covs2parvec(true);
    x_ = estimates.parvec.vec();
    theta_ = components(x_);
    pattern_of_matrix();
  }

  // What the parameterisation reads beyond the model arrays: the starting
  // matrices in model.cov (column k for matrix k) and the record pairs.
  static void parameter_arrays(int32_t kr, int32_t nq) {
    model.diagon1.alloc_b(Bounds{0, kr});
    model.krandom.alloc_b(Bounds{0, kr});
    model.cov.alloc_b(Bounds{1, 40}, Bounds{0, kr});
    numbers.mxobs.alloc(nq);
    numbers.mxobs.fill(1);
    combinations.pairs.alloc(nq, nq);
    combinations.pairs.fill(10);
    estimates.logdiagonals.alloc_b(Bounds{0, kr});
    estimates.change2logs.alloc_b(Bounds{0, kr});
    options.emalgorithm = false;
  }

  void relationship(int32_t k, const deff_t& e) {
    if (e.code == "IDE") return;
    const Dense ainv = inverse_of(e);
    const int32_t n = e.nlev, kr = numbers.krand;
    if (e.code == "GIN") {
      gin_incore(k, ainv, false);
      return;
    }
    if (e.code == "HIN") {
      auto& ss = singlestep;
      const int32_t g = static_cast<int32_t>(e.genotyped.size());
      ss.h22_incore = true;
      ss.nanim22 = g;
      ss.ieqkk.alloc(n);
      ss.ieqkk.fill(0);
      ss.h22add.alloc(g, g);
      for (int32_t i = 1; i <= g; ++i) {
        ss.ieqkk(e.genotyped[static_cast<size_t>(i - 1)]) = i;
        for (int32_t j = 1; j <= g; ++j) ss.h22add(i, j) = e.hadd(i, j);
      }
    }
    auto& pl = pedigreelist;
    if (!pl.jdwec.allocated()) {
      int32_t rows = 64;
      for (const auto& x : spec_.eff) rows = std::max(rows, x.nlev);
      pl.jdwec.alloc(rows, kr);
      pl.kdwec.alloc(rows, kr);
      pl.jdwec.fill(0);
      pl.kdwec.fill(0);
    }
    for (int32_t a = 1; a <= n; ++a) {
      pl.jdwec(a, k) = e.sire[static_cast<size_t>(a - 1)];
      pl.kdwec(a, k) = e.dam[static_cast<size_t>(a - 1)];
    }
    if (e.on_file) {
      const auto el = lower(e.code == "HIN" ? mendelian_inverse(e) : ainv);
      RecWriter w(nrm_filename(k));
      w.put(n, int32_t{1}, n, false, int64_t{0});
      w.put(static_cast<int32_t>(el.size()), 0.0, 0.0);
      w.put(e.delta);
      for (const auto& x : el) w.put(x.col, x.row, x.v);
      w.close();
      return;
    }
    geninverse.nrmcore(k) = true;
    auto& a = nnrminverse;
    if (!a.cor_ifirst.allocated()) {
      // one slot per effect: the in-core copies of every pedigree at once
      int64_t most = 1;
      int32_t levels = 64;
      for (const auto& f : spec_.eff) {
        most = std::max<int64_t>(most, static_cast<int64_t>(lower(inverse_of(f)).size()));
        levels = std::max(levels, f.nlev);
      }
      a.cor_ifirst.alloc(levels + 1, kr);
      a.cor_ivcol.alloc(most, kr);
      a.cor_zhz.alloc(most, kr);
      a.cor_nrmdia.alloc(levels, kr);
    }
    const auto el = lower(e.code == "HIN" ? mendelian_inverse(e) : ainv);
    int32_t p = 1, row = 0;
    for (const auto& x : el) {
      while (row < x.row) a.cor_ifirst(++row, k) = p;
      a.cor_ivcol(p, k) = x.col;
      a.cor_zhz(p, k) = x.v;
      ++p;
    }
    while (row <= n) a.cor_ifirst(++row, k) = p;
    for (int32_t i = 1; i <= n; ++i) a.cor_nrmdia(i, k) = e.delta[static_cast<size_t>(i - 1)];
  }

  // The pattern of the factor: the built matrix (in a full lower triangle)
  // through the symbolic factorisation in the equations' order.
  void pattern_of_matrix() {
    full_pattern(sparse, numbers.nsrow);
    bool redo = false, invalid = false;
    point_inverses();
    build_mmm(redo, invalid);
    ASSERT_FALSE(redo || invalid);
    Dense a(numbers.nsrow);
    const factor_t& f = sparse;
    for (int32_t c = 1; c <= f.nrows; ++c) {
      a(c, c) = f.dia(c);
      for (int64_t p = f.ixvec1(c); p < f.ixvec1(c + 1); ++p)
        a.sym(f.ixsub(f.ixvec2(c) + p - f.ixvec1(c)), c, f.xspars(p));
    }
    factor_t g;
    symbolic_factor(to_sparse(a), {}, g, true);
    count_nodes(g, g.nrows);
    structure_ = g;
  }

  void point_inverses() {
    bool ifail = true, fail = true;
    int32_t kc = 0;
    rinverse(x_.data(), estimates.nparm, 1, ifail);
    g_inverse(x_.data(), estimates.nparm, 1, kc, fail);
    ASSERT_FALSE(ifail || fail);
  }

  // ------------------------------------------------------------ evaluation
  // The likelihood's work at x_ with the factor kept: sparse (column or
  // supernodal factor, dense trailing block mmdense) or dense storage.
  void evaluate(bool dense, bool nodes, int32_t mmdense = 0) {
    options.dense_mme = dense;
    options.supernode = nodes;
    point_inverses();
    likelihoods.current.alloc(estimates.nparm);
    likelihoods.current.fill(1.0);
    const int32_t neq = neq_;
    if (dense) {
      numbers.nsrow = neq;
      densemme = densemme_t{};
      densemme.zhzfull.alloc(neq, neq);
      densemme.zhzdia.alloc(neq);
      sparse.xrhs.alloc(neq);
      sparse.dia.alloc(neq);
      bool invalid = false;
      build_dense(invalid);
      ASSERT_FALSE(invalid);
      int info = 0;
      const int n = neq, one = 1;
      dpotrf_("L", &n, densemme.zhzfull.data(), &n, &info, 1);
      ASSERT_EQ(info, 0);
      solutions.solns.alloc_b(Bounds{0, neq});
      solutions.solns(0) = 0;
      for (int32_t i = 1; i <= neq; ++i) solutions.solns(i) = sparse.xrhs(i);
      dpotrs_("L", &n, &one, densemme.zhzfull.data(), &n, &solutions.solns(1), &n, &info, 1);
      ASSERT_EQ(info, 0);
      return;
    }
    numbers.nsrow = neq + 1;
    const int32_t n = numbers.nsrow;
    static_cast<factor_t&>(sparse) = structure_;
    sparse.mmdense = mmdense;
    sparse.xrhs.alloc(neq);
    bool redo = false, invalid = false;
    build_mmm(redo, invalid);
    ASSERT_FALSE(redo || invalid);
    int32_t iflag = 0;
    if (nodes) jvgsfct_right_nodes(n, sparse);
    else ggsfct(mmdense, n, sparse, iflag, 1e-10, false);
    ASSERT_EQ(iflag, 0);
    ASSERT_TRUE(options.supernode == nodes);
    // solutions: the last row of the factor holds z with L11 z = r
    solutions.solns.alloc_b(Bounds{0, n - 1});
    solutions.solns.fill(0.0);
    const factor_t& f = sparse;
    std::vector<double> z(static_cast<size_t>(n) + 1, 0.0);
    for (int32_t c = 1; c < n; ++c)
      for (int64_t p = f.ixvec1(c); p < f.ixvec1(c + 1); ++p)
        if (f.ixsub(f.ixvec2(c) + p - f.ixvec1(c)) == n) z[c] = f.xspars(p);
    for (int32_t j = n - 1; j >= 1; --j) {
      double s = z[j];
      for (int64_t p = f.ixvec1(j); p < f.ixvec1(j + 1); ++p) {
        const int32_t r = f.ixsub(f.ixvec2(j) + p - f.ixvec1(j));
        if (r < n) s -= f.xspars(p) * solutions.solns(r);
      }
      solutions.solns(j) = s / f.dia(j);
    }
  }

  bool weighted() const {
    return std::any_of(spec_.recs.begin(), spec_.recs.end(), [](const drec_t& r) { return r.w != 1.0; });
  }

  // ------------------------------------------------------ dense reference
  dense_model reference() const {
    const dspec_t& s = spec_;
    dense_model m;
    m.q = s.nq;
    const int32_t nrec = static_cast<int32_t>(s.recs.size());
    const int32_t p = s.nq * s.nherd + (s.covariable ? s.nq : 0);
    m.x = Dense(nrec, p);
    std::map<std::pair<int32_t, int32_t>, int32_t> rank;  // records so far of (subject, trait)
    for (int32_t i = 0; i < nrec; ++i) {
      const drec_t& r = s.recs[static_cast<size_t>(i)];
      m.y.push_back(r.y);
      // aligned: one residual block per rank within the traits
      m.subject.push_back(s.aligned ? r.subj * 100000 + ++rank[{r.subj, r.t}] : r.subj);
      m.trait.push_back(r.t);
      if (weighted()) m.rweight.push_back(r.w);
      m.x(i + 1, (r.t - 1) * s.nherd + r.herd) = 1.0;
      if (s.covariable) m.x(i + 1, s.nq * s.nherd + r.t) = r.x;
    }
    for (size_t k = 0; k < s.eff.size(); ++k) {
      const deff_t& e = s.eff[k];
      dense_effect d;
      d.t = s.nq;
      d.z = Dense(nrec, e.nlev * s.nq);
      for (int32_t i = 0; i < nrec; ++i) {
        const drec_t& r = s.recs[static_cast<size_t>(i)];
        d.z(i + 1, (r.lev[k] - 1) * s.nq + r.t) = 1.0;
      }
      d.a = relationship_matrix(e);
      m.effects.push_back(d);
    }
    return m;
  }
  // The covariance components (upper triangles by rows of R and the G_k)
  // that the parameter vector x stands for: the scale of the gradient.
  std::vector<double> components(std::vector<double> x) const {
    std::vector<double> th;
    const int32_t m = numbers.mfit, nq = spec_.nq;
    int32_t ipos = 0;
    for (int32_t k = 0; k <= numbers.krand; ++k) {
      std::vector<double> c(static_cast<size_t>(m) * m, 0.0);
      bool invalid = false;
      parvec2covs(x.data(), k, ipos, m, c.data(), invalid);
      if (k == 0) {
        chol2resvar(m, c.data());
      } else {
        const std::vector<double> l = c;
        for (int32_t i = 0; i < m; ++i)
          for (int32_t j = 0; j < m; ++j) {
            double z = 0;
            for (int32_t t = 0; t < m; ++t) z += l[t * m + i] * l[t * m + j];
            c[j * m + i] = z;
          }
      }
      for (int32_t i = 0; i < nq; ++i)
        for (int32_t j = i; j < nq; ++j) th.push_back(c[static_cast<size_t>(j) * m + i]);
    }
    return th;
  }
  std::vector<std::vector<double>> covs(const std::vector<double>& x) const {
    std::vector<std::vector<double>> c;
    size_t at = 0;
    const size_t nr = spec_.rcov.size();
    c.emplace_back(x.begin(), x.begin() + static_cast<long>(nr));
    at = nr;
    for (const auto& e : spec_.eff) {
      c.emplace_back(x.begin() + static_cast<long>(at), x.begin() + static_cast<long>(at + e.cov.size()));
      at += e.cov.size();
    }
    return c;
  }

  dspec_t spec_;
  std::vector<int32_t> new_of_, start_;
  int32_t herd0_ = 0, neq_ = 0;
  std::vector<double> x_, theta_;
  factor_t structure_;
};

// Observations from a fixed seed.
inline double pseudo(uint32_t& s) {
  s = s * 1664525u + 1013904223u;
  return static_cast<double>(s >> 8) / 16777216.0;
}

// Animals 1..n with records on `from`..n; litters, herds, a covariable.
inline std::vector<drec_t> records(int32_t nq, int32_t from, int32_t n, int32_t nlitter, uint32_t seed) {
  std::vector<drec_t> r;
  int32_t subj = 0;
  for (int32_t a = from; a <= n; ++a) {
    ++subj;
    for (int32_t t = 1; t <= nq; ++t) {
      if (nq > 1 && t == 1 && a % 5 == 0) continue;  // trait 1 missing
      if (nq > 1 && t == 2 && a % 4 == 0) continue;  // trait 2 missing
      drec_t x;
      x.subj = subj;
      x.t = t;
      x.herd = 1 + a % 3;
      x.x = 1 + 2 * pseudo(seed);
      x.y = 10 * t + 3 * pseudo(seed) + 0.5 * x.herd + 0.3 * (a % 4);
      x.lev = {a, nlitter > 0 ? 1 + (a * 3) % nlitter : a};
      r.push_back(x);
    }
  }
  return r;
}

// n subjects with one record per trait (for two traits the first missing
// in every miss1-th subject, the second in every miss2-th), each of an
// animal (pedigree of 200) and of a litter (nlitter levels, no
// relationship): more tiles than four threads, and more than a wave of one
// thread.
inline dspec_t tiled_model(int32_t nq, int32_t n, int32_t nlitter, int32_t miss1, int32_t miss2) {
  dspec_t s;
  s.nq = nq;
  s.nherd = 7;
  s.covariable = true;
  s.rcov = nq == 1 ? std::vector<double>{2.0} : std::vector<double>{2.0, 0.4, 1.5};
  deff_t animal = pedigree_effect("NRM", 200, 40);
  animal.cov = nq == 1 ? std::vector<double>{1.2} : std::vector<double>{1.2, 0.3, 0.8};
  deff_t litter;
  litter.nlev = nlitter;
  litter.cov = nq == 1 ? std::vector<double>{0.5} : std::vector<double>{0.5, 0.1, 0.4};
  s.eff = {animal, litter};
  uint32_t seed = 71;
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t t = 1; t <= nq; ++t) {
      if (nq > 1 && ((t == 1 && i % miss1 == 0) || (t == 2 && i % miss2 == 0))) continue;
      drec_t r;
      r.subj = i;
      r.t = t;
      r.herd = 1 + (i * 13) % s.nherd;
      r.x = 1 + 2 * pseudo(seed);
      r.y = 10 * t + 3 * pseudo(seed) + 0.5 * r.herd + 0.3 * (i % 4);
      r.lev = {1 + (i * 7) % 200, 1 + (i * 3) % nlitter};
      s.recs.push_back(r);
    }
  return s;
}

// n subjects, each with 1 + s % lines records of two traits on as many
// occasions (the first trait missing on every fourth occasion of some, the
// second on every third of others), aligned by their rank within the trait:
// herds, a covariable, the animal (a pedigree of `animals`) and a permanent
// environment of each subject (no relationship), residual covariances
// between the traits of one occasion alone.
inline dspec_t aligned_model(int32_t n, int32_t lines, int32_t animals) {
  dspec_t s;
  s.nq = 2;
  s.nherd = 5;
  s.covariable = true;
  s.aligned = true;
  s.rcov = {2.0, 0.7, 1.5};
  deff_t animal = pedigree_effect("NRM", animals, std::max(6, animals / 5));
  animal.cov = {1.2, 0.3, 0.8};
  deff_t pe;
  pe.nlev = n;
  pe.cov = {0.5, 0.2, 0.4};
  s.eff = {animal, pe};
  uint32_t seed = 29;
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t o = 1; o <= 1 + i % lines; ++o)
      for (int32_t t = 1; t <= 2; ++t) {
        if ((t == 1 && i % 3 == 0 && o % 4 == 0) || (t == 2 && i % 5 == 1 && o % 3 == 0)) continue;
        drec_t r;
        r.subj = i;
        r.t = t;
        r.herd = 1 + (i * 13 + o) % s.nherd;
        r.x = 1 + 2 * pseudo(seed);
        r.y = 10 * t + 3 * pseudo(seed) + 0.5 * r.herd + 0.3 * (i % 4);
        r.lev = {1 + (i * 7) % animals, i};
        s.recs.push_back(r);
      }
  return s;
}

}  // namespace tvn::test
