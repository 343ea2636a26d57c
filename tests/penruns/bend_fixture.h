// Penalised series on a small animal model whose likelihood is the dense
// REML plus the penalty of the run (the penalised objective), maximised by
// the simplex on -2 log L: the driver's steps, files and results can be
// checked against known answers without the sparse likelihood stage.
#pragma once

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "common/records.h"
#include "estimation/dense_fixture.h"
#include "estimation/likefns.h"
#include "estimation/simplex.h"
#include "penalty/penalty.h"
#include "penruns/penruns.h"
#include "support/textnums.h"

namespace tvn::test {

// The records of animals 17..last of a model (fewer records, same pedigree).
inline dense_model first_records(const dense_model& m, int last) {
  dense_model s;
  s.q = m.q;
  dense_effect e = m.effects[0];
  std::vector<int> keep;
  for (int i = 0; i < static_cast<int>(m.y.size()); ++i)
    if (m.subject[i] <= last) keep.push_back(i);
  const int n = static_cast<int>(keep.size());
  s.x = Dense(n, m.x.cols());
  e.z = Dense(n, m.effects[0].z.cols());
  for (int r = 0; r < n; ++r) {
    const int i = keep[r];
    s.y.push_back(m.y[i]);
    s.subject.push_back(m.subject[i]);
    s.trait.push_back(m.trait[i]);
    for (int c = 0; c < m.x.cols(); ++c) s.x(r + 1, c + 1) = m.x(i + 1, c + 1);
    for (int c = 0; c < e.z.cols(); ++c) e.z(r + 1, c + 1) = m.effects[0].z(i + 1, c + 1);
  }
  s.effects.push_back(e);
  return s;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> l;
  std::istringstream in(text);
  for (std::string s; std::getline(in, s);) l.push_back(s);
  return l;
}
inline std::vector<double> numbers_of(const std::string& text) { return numbers_of_text(text); }

class BendFixture : public DenseRemlFixture {
 protected:
  void TearDown() override {
    pen_maximise = nullptr;
    likefns = likefns_t{};
    DenseRemlFixture::TearDown();
  }

  // The model (q traits, records of animals up to `last`) from the starting
  // matrices r0 and g0, with every record the files need.
  void make_model(int q, const std::vector<double>& g, const std::vector<double>& r, const std::vector<double>& r0,
             const std::vector<double>& g0, int last = 56) {
    dm = first_records(animal_model(q, g, r), last);
    target = [this](const std::vector<std::vector<double>>& covs) { return dense_m2logl(dm, covs); };
    start(q, r0, g0);
    model.krandom(0) = "residual";
    model.krandom(1) = "animal";
    model.trait.alloc(q);
    means.nrec.alloc(q);
    for (int t = 1; t <= q; ++t) {
      model.trait(t) = "trait" + std::to_string(t);
      means.nrec(t) = 0;
      for (int tr : dm.trait) means.nrec(t) += tr == t;
    }
    model.analysis = q > 1 ? "MUV" : "UNI";
    filenames.datfile = "data.dat";
    filenames.pedfile = "ped.dat";
    options.pedigrees = true;
    maximise.search_type = 8;
    maximise.simplx_its = 3000;
    maximise.simplx_conv = 1e-10;
    penalties.iirndpen.alloc_b(Bounds{0, 1});
    // -2 log L of the dense REML, plus the penalty of the evaluation
    const auto plain = likefns.loglike;
    likefns.loglike = [this, plain](double* x, int32_t n, double& m2, double& l, int32_t iopt) {
      evals.push_back({options.penalize, penalties.ptune, iopt});
      // a validation evaluation leaves the best point as it is
      if (iopt == -2) {
        const double xb = estimates.xbest;
        const Vec<double> pb = estimates.parbest;
        penalised(plain, x, n, m2, l, iopt);
        fresh.push_back(l);
        estimates.xbest = xb;
        estimates.parbest = pb;
        return;
      }
      penalised(plain, x, n, m2, l, iopt);
    };
    pen_maximise = [this] {
      ++analyses;
      starts.push_back(flat(covs_of(&estimates.parvec(1), invalid_)));
      double m2 = 0, l = 0;
      call_loglike(&estimates.parvec(1), estimates.nparm, m2, l, 0);
      double f = 0;
      simplex(f, &estimates.parvec(1), estimates.nparm);
    };
  }
  template <class F>
  void penalised(const F& plain, double* x, int32_t n, double& m2, double& l, int32_t iopt) {
      if (!(options.penalize && penalties.ptune > 0)) return plain(x, n, m2, l, iopt);
      const auto keep = target;
      target = [this, keep, x](const std::vector<std::vector<double>>& covs) {
        dense_reml_t r = keep(covs);
        bool invalid = false;
        add_penalty(x, 0, model.kkfit(1), r.m2logl, invalid);
        if (invalid) r.valid = false;
        return r;
      };
      plain(x, n, m2, l, iopt);
      target = keep;
  }
  // The penalty and its tuning factors, as the parameter file gives them.
  void penalty(const char* kind, const std::vector<double>& tunes, const char* form = "ORIGINAL") {
    options.penalize = true;
    auto& p = penalties;
    p.penchoice = kind;
    p.pen_form = form;
    p.can_form = "ORIGINAL";
    p.npenal = static_cast<int32_t>(tunes.size());
    p.singlepen = p.npenal == 1;
    p.ptvec.alloc_b(Bounds{0, p.npenal});
    p.ptvec(0) = -111;
    for (int32_t k = 1; k <= p.npenal; ++k) p.ptvec(k) = tunes[k - 1];
    p.iirndpen(1) = p.nmatpen = 1;
    // the covariance matrices themselves are the parameters ("Variance"):
    // "NO-CANON" for the penalty on canonical eigenvalues
    p.no_canon = true;
    if (p.penchoice == "CANEIG") p.can_form = "NO-CANON";
  }
  // The run ends through the normal end.
  void run_series() {
    try {
      bending();
    } catch (const tavrin_exit& e) {
      ASSERT_EQ(e.status, 0) << screen_text();
      return;
    }
  }
  // The covariance matrices at the best point (upper triangles).
  std::vector<std::vector<double>> best_covs() {
    bool invalid = false;
    return covs_of(&estimates.parbest(1), invalid);
  }

  struct eval_t {
    bool penalize;
    double ptune;
    int32_t iopt;
  };
  std::vector<eval_t> evals;
  int analyses = 0;
  std::vector<std::vector<double>> starts;  // the matrices each analysis starts from
  bool invalid_ = false;
  std::vector<double> fresh;  // log L of every fresh evaluation (option -2)
};

}  // namespace tvn::test
