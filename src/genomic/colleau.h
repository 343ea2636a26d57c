// Colleau's passes over the pedigree (internal to the genomic stage): the
// column of the numerator relationship matrix A = T D T' that belongs to one
// animal, by one pass backwards and one forwards over the animals that are
// genotyped or ancestors of genotyped animals, with the Gamma block of the
// metafounders between the passes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tvn::colleau {

struct pedigree_t {
  int32_t n = 0;                  // animals 1..n, parents numbered before their offspring
  std::vector<int32_t> sire, dam; // (n+1) parents of animal k, 0 unknown (entry 0: a dummy)
  std::vector<double> d;          // (n+1) Mendelian-sampling variance of k, 1 for a metafounder
  int32_t nmfou = 0;              // metafounders 1..nmfou
  double gamma1 = 0;              // Gamma of one metafounder (used when positive)
  const double* gamma = nullptr;  // Gamma (nmfou x nmfou, column-major) of several, or null
  std::vector<int32_t> geno;      // (n+1) running number of a genotyped animal, 0 for the others
  std::vector<int32_t> needed;    // the genotyped animals and their ancestors, ascending
  std::vector<int32_t> genotyped; // the genotyped animals, ascending
};

// The needed animals of p from geno: every genotyped animal and every
// ancestor of one (one backward pass, parents being numbered first).
inline void mark_needed(pedigree_t& p) {
  std::vector<char> need(static_cast<size_t>(p.n) + 1, 0);
  for (int32_t k = p.n; k >= 1; --k) {
    if (p.geno[static_cast<size_t>(k)] > 0) need[static_cast<size_t>(k)] = 1;
    if (!need[static_cast<size_t>(k)]) continue;
    need[static_cast<size_t>(p.sire[k])] = 1;
    need[static_cast<size_t>(p.dam[k])] = 1;
  }
  need[0] = 0;
  p.needed.clear();
  p.genotyped.clear();
  for (int32_t k = 1; k <= p.n; ++k) {
    if (need[static_cast<size_t>(k)]) p.needed.push_back(k);
    if (p.geno[static_cast<size_t>(k)] > 0) p.genotyped.push_back(k);
  }
}

// w[1..nmfou] <- Gamma w[1..nmfou]: the relationships among the metafounders
// between the backward and the forward pass.
inline void apply_gamma(const pedigree_t& p, double* w) {
  const int32_t m = p.nmfou;
  if (m == 1 && p.gamma1 > 0) {
    w[1] *= p.gamma1;
  } else if (m > 1 && p.gamma) {
    double g[64];
    std::vector<double> big;
    double* t = g;
    if (m > 64) {
      big.assign(static_cast<size_t>(m), 0.0);
      t = big.data();
    }
    for (int32_t i = 1; i <= m; ++i) {
      double s = 0;
      for (int32_t j = 1; j <= m; ++j) s += p.gamma[(i - 1) + static_cast<int64_t>(j - 1) * m] * w[j];
      t[i - 1] = s;
    }
    for (int32_t i = 1; i <= m; ++i) w[i] = t[i - 1];
  }
}

// w <- Gamma T' w over the first top needed animals (from the last down):
// each passes half of its value to either parent; the dummy 0 is left 0.
inline void backward(const pedigree_t& p, int64_t top, double* w) {
  const int32_t* nd = p.needed.data();
  const int32_t* sire = p.sire.data();
  const int32_t* dam = p.dam.data();
  for (int64_t q = top - 1; q >= 0; --q) {
    const int32_t k = nd[q];
    const double x = 0.5 * w[k];
    w[sire[k]] += x;
    w[dam[k]] += x;
  }
  w[0] = 0.0;
  apply_gamma(p, w);
}

// w <- A w for a w (n+1 entries) that is zero outside the needed animals:
// T' by one pass backwards, D with Gamma, T by one pass forwards, over the
// needed animals only (the product of Colleau's method, its cost one pass
// each way whatever the number of genotyped animals).
inline void product(const pedigree_t& p, double* w) {
  const int32_t* nd = p.needed.data();
  const int64_t top = static_cast<int64_t>(p.needed.size());
  const int32_t* sire = p.sire.data();
  const int32_t* dam = p.dam.data();
  w[0] = 0.0;
  backward(p, top, w);
  const double* dv = p.d.data();
  for (int64_t q = 0; q < top; ++q) {
    const int32_t k = nd[q];
    w[k] = w[k] * dv[k] + 0.5 * w[sire[k]] + 0.5 * w[dam[k]];
  }
}

// The column of genotyped animal a: put(c, A(k, a)) for every genotyped
// animal k <= a (c its running number) whose relationship with a is not
// zero, k ascending. w and v: work vectors of n+1 entries, w all zero on
// entry and on return, v of any content but v[0] = 0. The passes run over
// the needed animals without tests: an unknown parent is the dummy 0.
template <class Put>
void column(const pedigree_t& p, int32_t a, double* w, double* v, Put&& put) {
  const int32_t* nd = p.needed.data();
  const int64_t top = std::upper_bound(p.needed.begin(), p.needed.end(), a) - p.needed.begin();
  // backward: w = T' e_a over the ancestors of a
  const int32_t* sire = p.sire.data();
  const int32_t* dam = p.dam.data();
  w[a] = 1.0;
  backward(p, top, w);
  const int32_t m = p.nmfou;
  // forward: A e_a = T D w; v keeps half of each relationship for the offspring
  const double* dv = p.d.data();
  for (int64_t q = 0; q < top; ++q) {
    const int32_t k = nd[q];
    const double x = w[k] * dv[k] + v[sire[k]] + v[dam[k]];
    w[k] = 0.0;
    const int32_t c = p.geno[static_cast<size_t>(k)];
    if (c > 0 && x != 0.0) put(c, x);
    v[k] = 0.5 * x;
  }
  for (int32_t i = 1; i <= m; ++i) w[i] = 0.0;  // a metafounder without genotyped descendants
}

}  // namespace tvn::colleau
