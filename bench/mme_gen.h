// Generated animal-model mixed model equations, for the benchmarks of the
// ordering, factorisation and inverse stages and for tests that need a
// realistic pattern: a pedigree in discrete generations with herds, one
// record per animal with all traits, fixed effects herd and a male
// indicator, and an animal effect with the inverse relationship matrix
// (Henderson's rules, inbreeding ignored). With t traits every effect has t
// equations; records carry R^-1 (t x t) and the animal block A^-1 (x) G^-1.
//
// Equations: herds 1..nherd (t each), the male indicator (t), animals
// 1..nanim (t each); 0-based in the result. The matrix is positive
// definite.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <vector>

#include "common/symsparse.h"

namespace tvn::bench {

struct mme_shape {
  int32_t nanim = 100000;
  int32_t ngen = 10;
  int32_t nherd = 500;
  int32_t ntrait = 1;
  double unknown_sire = 0.1;  // share of non-founders with an unknown sire
  double unknown_dam = 0.2;
  uint32_t seed = 20261219u;
};

struct mme_pedigree {
  std::vector<int32_t> sire, dam, herd;  // 1-based animals, 0 = unknown; herd 1..nherd
  std::vector<uint8_t> male;
};

inline mme_pedigree make_pedigree(const mme_shape& s) {
  std::mt19937 rng(s.seed);
  std::uniform_real_distribution<double> u(0, 1);
  mme_pedigree p;
  p.sire.assign(s.nanim + 1, 0);
  p.dam.assign(s.nanim + 1, 0);
  p.herd.assign(s.nanim + 1, 0);
  p.male.assign(s.nanim + 1, 0);
  const int32_t per = std::max(1, s.nanim / s.ngen);
  std::vector<int32_t> males, females, nextm, nextf;
  for (int32_t i = 1; i <= s.nanim; ++i) {
    const int32_t g = std::min((i - 1) / per, s.ngen - 1);
    if (g > 0 && (i - 1) % per == 0 && (i - 1) / per < s.ngen) {
      males.swap(nextm);
      females.swap(nextf);
      nextm.clear();
      nextf.clear();
      // a few sires per generation serve many herds
      if (males.size() > 50) males.resize(std::max<size_t>(50, males.size() / 20));
    }
    p.herd[i] = 1 + std::uniform_int_distribution<int32_t>(0, s.nherd - 1)(rng);
    p.male[i] = u(rng) < 0.5;
    if (g > 0) {
      if (!males.empty() && u(rng) >= s.unknown_sire)
        p.sire[i] = males[std::uniform_int_distribution<size_t>(0, males.size() - 1)(rng)];
      if (!females.empty() && u(rng) >= s.unknown_dam)
        p.dam[i] = females[std::uniform_int_distribution<size_t>(0, females.size() - 1)(rng)];
    }
    (p.male[i] ? nextm : nextf).push_back(i);
  }
  return p;
}

// The pedigree as a file of lines "animal sire dam".
inline void write_pedigree(const std::filesystem::path& file, const mme_pedigree& p) {
  std::ofstream f(file);
  for (size_t a = 1; a < p.sire.size(); ++a) f << a << ' ' << p.sire[a] << ' ' << p.dam[a] << '\n';
}

// A small positive definite t x t matrix: variances 1 + k/2 on the
// diagonal, correlations rho^|k-l|; column-major.
inline std::vector<double> make_covariance(int32_t t, double scale, double rho) {
  std::vector<double> m(static_cast<size_t>(t) * t);
  for (int32_t k = 0; k < t; ++k)
    for (int32_t l = 0; l < t; ++l) {
      double r = 1.0;
      for (int32_t e = 0; e < std::abs(k - l); ++e) r *= rho;
      m[k + l * t] = scale * r * std::sqrt((1.0 + 0.5 * k) * (1.0 + 0.5 * l));
    }
  return m;
}

// Inverse of a small symmetric positive definite matrix by Gauss-Jordan.
inline std::vector<double> small_inverse(std::vector<double> a, int32_t t) {
  std::vector<double> inv(static_cast<size_t>(t) * t, 0.0);
  for (int32_t k = 0; k < t; ++k) inv[k + k * t] = 1.0;
  for (int32_t c = 0; c < t; ++c) {
    const double piv = a[c + c * t];
    for (int32_t j = 0; j < t; ++j) {
      a[c + j * t] /= piv;
      inv[c + j * t] /= piv;
    }
    for (int32_t r = 0; r < t; ++r) {
      if (r == c) continue;
      const double f = a[r + c * t];
      for (int32_t j = 0; j < t; ++j) {
        a[r + j * t] -= f * a[c + j * t];
        inv[r + j * t] -= f * inv[c + j * t];
      }
    }
  }
  return inv;
}

// The coefficient matrix, lower triangle, 0-based compressed columns.
inline symsparse_t make_mme(const mme_shape& s) {
  const mme_pedigree p = make_pedigree(s);
  const int32_t t = s.ntrait;
  const int32_t nfix = (s.nherd + 1) * t;
  const int32_t n = nfix + s.nanim * t;
  const std::vector<double> rinv = small_inverse(make_covariance(t, 2.0, 0.3), t);
  const std::vector<double> ginv = small_inverse(make_covariance(t, 1.0, 0.5), t);
  // columns as ordered maps from row to value: simple and exact
  std::vector<std::map<int32_t, double>> col(n);
  auto add = [&](int32_t i, int32_t j, double v) {  // 0-based, any triangle
    if (i < j) std::swap(i, j);
    col[j][i] += v;
  };
  auto herd_eq = [&](int32_t h, int32_t k) { return (h - 1) * t + k; };
  auto male_eq = [&](int32_t k) { return s.nherd * t + k; };
  auto anim_eq = [&](int32_t a, int32_t k) { return nfix + (a - 1) * t + k; };
  std::vector<int32_t> eq;
  for (int32_t a = 1; a <= s.nanim; ++a) {
    // record: incidences herd, male indicator (males only), animal; all traits
    for (int32_t k = 0; k < t; ++k)
      for (int32_t l = 0; l < t; ++l) {
        const double r = rinv[k + l * t];
        const int32_t ek[3] = {herd_eq(p.herd[a], k), p.male[a] ? male_eq(k) : -1, anim_eq(a, k)};
        const int32_t el[3] = {herd_eq(p.herd[a], l), p.male[a] ? male_eq(l) : -1, anim_eq(a, l)};
        for (int32_t x = 0; x < 3; ++x)
          for (int32_t y = 0; y < 3; ++y)
            if (ek[x] >= 0 && el[y] >= 0 && ek[x] >= el[y]) add(ek[x], el[y], r);
      }
    // A^-1 contributions (x) G^-1
    const int32_t par[3] = {a, p.sire[a], p.dam[a]};
    const int32_t nknown = (par[1] > 0) + (par[2] > 0);
    const double delta = 4.0 / (4.0 - nknown);  // 1/(1 - known/4)
    const double w[3] = {1.0, -0.5, -0.5};
    for (int32_t x = 0; x < 3; ++x)
      for (int32_t y = 0; y < 3; ++y) {
        if (par[x] == 0 || par[y] == 0) continue;
        for (int32_t k = 0; k < t; ++k)
          for (int32_t l = 0; l < t; ++l) {
            const int32_t i = anim_eq(par[x], k), j = anim_eq(par[y], l);
            if (i >= j) add(i, j, delta * w[x] * w[y] * ginv[k + l * t]);
          }
      }
  }
  symsparse_t m;
  m.n = n;
  m.colptr.assign(n + 1, 0);
  for (int32_t j = 0; j < n; ++j) m.colptr[j + 1] = m.colptr[j] + static_cast<int64_t>(col[j].size());
  m.rowind.reserve(m.colptr[n]);
  m.val.reserve(m.colptr[n]);
  for (int32_t j = 0; j < n; ++j) {
    for (const auto& [i, v] : col[j]) {
      m.rowind.push_back(i);
      m.val.push_back(v);
    }
    std::map<int32_t, double>().swap(col[j]);
  }
  return m;
}

}  // namespace tvn::bench
