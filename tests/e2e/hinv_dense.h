// A small single-step fixture (pedigree, genotyped animals, marker counts)
// and the dense H-inverse computed from it in plain loops, for the
// end-to-end tests of the H-inverse run: A by the tabular method, G of
// VanRaden from the counts centred by observed or base-population
// frequencies, the modifications of G (epsilon, the blend with A22), the
// full or APY inverses, and the H-inverse read back from the run's files.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/dense_reml.h"
#include "support/run_tavrin.h"

namespace tvn::test {

struct GenoFixture {
  std::vector<int> sire, dam;          // parents of animal i+1 (0 unknown)
  std::vector<int> genotyped;          // IDs, in the order of the marker file
  std::vector<int> core;               // IDs of the APY core animals (type 3)
  std::vector<std::vector<int>> m;     // counts, one row per genotyped animal
  int nanim() const { return static_cast<int>(sire.size()); }
  int n2() const { return static_cast<int>(genotyped.size()); }
  int nsnp() const { return m.empty() ? 0 : static_cast<int>(m.front().size()); }
};

// nanim animals (the first eight founders; sires odd, dams even), every third from the fifth
// genotyped and the first ncore of them in the APY core; counts drawn from
// frequencies between 0.15 and 0.85, a fixed generator.
inline GenoFixture geno_fixture(int nanim = 40, int nsnp = 60, int ncore = 5, unsigned seed = 20261) {
  GenoFixture f;
  unsigned x = seed;
  auto next = [&x](unsigned k) {
    x = x * 1103515245u + 12345u;
    return (x >> 8) % k;
  };
  for (int i = 1; i <= nanim; ++i) {
    int s = 0, d = 0;
    if (i > 8) {
      // sires odd, dams even, both earlier
      s = 1 + 2 * static_cast<int>(next(static_cast<unsigned>(i - 1) / 2));
      d = 2 + 2 * static_cast<int>(next(static_cast<unsigned>(i - 2) / 2));
      if (i % 7 == 0) d = 0;
    }
    f.sire.push_back(s);
    f.dam.push_back(d);
  }
  for (int i = 2; i <= nanim; i += 3) f.genotyped.push_back(i);
  for (int k = 0; k < ncore && k < f.n2(); ++k) f.core.push_back(f.genotyped[static_cast<size_t>(k)]);
  std::vector<double> q(static_cast<size_t>(nsnp));
  for (double& v : q) v = 0.15 + 0.7 * static_cast<double>(next(1000)) / 1000.0;
  for (int i = 0; i < f.n2(); ++i) {
    std::vector<int> r;
    for (int j = 0; j < nsnp; ++j) {
      int c = 0;
      for (int a = 0; a < 2; ++a) c += static_cast<double>(next(1000)) / 1000.0 < q[static_cast<size_t>(j)] ? 1 : 0;
      r.push_back(c);
    }
    f.m.push_back(r);
  }
  return f;
}

// "ped.dat" (ID, sire, dam, type: 1 not genotyped, 2 genotyped, 3 core when
// with_core) and "MarkerCounts.dat".
inline void write_geno_inputs(const RunDir& d, const GenoFixture& f, bool with_core = false) {
  std::string ped, marks;
  for (int i = 1; i <= f.nanim(); ++i) {
    const bool g = std::find(f.genotyped.begin(), f.genotyped.end(), i) != f.genotyped.end();
    const bool c = with_core && std::find(f.core.begin(), f.core.end(), i) != f.core.end();
    ped += std::to_string(i) + " " + std::to_string(f.sire[static_cast<size_t>(i - 1)]) + " " +
           std::to_string(f.dam[static_cast<size_t>(i - 1)]) + (c ? " 3\n" : g ? " 2\n" : " 1\n");
  }
  for (int i = 0; i < f.n2(); ++i) {
    marks += std::to_string(f.genotyped[static_cast<size_t>(i)]);
    for (int v : f.m[static_cast<size_t>(i)]) marks += " " + std::to_string(v);
    marks += "\n";
  }
  d.write("ped.dat", ped);
  d.write("MarkerCounts.dat", marks);
}

// How the genomic block is formed.
struct HinvForm {
  bool base = false;      // base-population frequencies (GLS with A22-inverse), else observed
  double lambda = 1.0;    // G <- lambda G + (1 - lambda) A22
  double eps = 0.01;      // added to the diagonal of G before the blend
  bool apy_g = false;     // G-inverse in APY form
  bool apy_a22 = false;   // A22-inverse in APY form too
};

inline Dense a22_of(const GenoFixture& f, const Dense& a) {
  Dense a22(f.n2(), f.n2());
  for (int i = 0; i < f.n2(); ++i)
    for (int k = 0; k < f.n2(); ++k) a22(i + 1, k + 1) = a(f.genotyped[static_cast<size_t>(i)], f.genotyped[static_cast<size_t>(k)]);
  return a22;
}

// The frequencies used to centre the counts: observed, or the generalised
// least-squares base estimates 1'A22^-1 m_j / (2 1'A22^-1 1), set to 0 or 1
// just outside the range (limit 0.05).
inline std::vector<double> centring_freqs(const GenoFixture& f, const Dense& a22, bool base) {
  const int n2 = f.n2(), p = f.nsnp();
  std::vector<double> freq(static_cast<size_t>(p), 0.0), r(static_cast<size_t>(n2), 0.0);
  double s = 0;
  if (base) {
    const Dense ai = spd_inverse(a22);
    for (int i = 0; i < n2; ++i) {
      for (int k = 0; k < n2; ++k) r[static_cast<size_t>(i)] += ai(i + 1, k + 1);
      s += r[static_cast<size_t>(i)];
    }
  }
  for (int j = 0; j < p; ++j) {
    double t = 0;
    for (int i = 0; i < n2; ++i)
      t += (base ? r[static_cast<size_t>(i)] : 1.0) * f.m[static_cast<size_t>(i)][static_cast<size_t>(j)];
    double v = t / (2.0 * (base ? s : n2));
    EXPECT_TRUE(v > -0.05 && v < 1.05) << "fixture: base frequency beyond the limit, marker " << j + 1;
    v = std::clamp(v, 0.0, 1.0);
    freq[static_cast<size_t>(j)] = v;
  }
  return freq;
}

// G = Z Z' / sum 2p(1-p) with Z the centred counts (order of f.genotyped).
inline Dense vanraden_g(const GenoFixture& f, const std::vector<double>& freq) {
  const int n2 = f.n2(), p = f.nsnp();
  double d = 0;
  for (double v : freq) d += 2 * v * (1 - v);
  Dense g(n2, n2);
  for (int i = 0; i < n2; ++i)
    for (int k = 0; k < n2; ++k) {
      double s = 0;
      for (int j = 0; j < p; ++j)
        s += (f.m[static_cast<size_t>(i)][static_cast<size_t>(j)] - 2 * freq[static_cast<size_t>(j)]) *
             (f.m[static_cast<size_t>(k)][static_cast<size_t>(j)] - 2 * freq[static_cast<size_t>(j)]);
      g(i + 1, k + 1) = s / d;
    }
  return g;
}

// The APY inverse of x with the core at the positions (0-based, order of
// f.genotyped) of the core animals: [Xcc^-1 0; 0 0] + [-Xcc^-1 Xcn; I]
// M^-1 [-Xnc Xcc^-1, I], M the diagonal of x_ii - x_ic Xcc^-1 x_ci.
inline Dense apy_inverse(const GenoFixture& f, const Dense& x) {
  std::vector<int> c, nc;
  for (int i = 0; i < f.n2(); ++i)
    (std::find(f.core.begin(), f.core.end(), f.genotyped[static_cast<size_t>(i)]) != f.core.end() ? c : nc).push_back(i + 1);
  const int k = static_cast<int>(c.size());
  Dense xcc(k, k);
  for (int a = 0; a < k; ++a)
    for (int b = 0; b < k; ++b) xcc(a + 1, b + 1) = x(c[static_cast<size_t>(a)], c[static_cast<size_t>(b)]);
  const Dense ci = spd_inverse(xcc);
  Dense r(f.n2(), f.n2());
  for (int a = 0; a < k; ++a)
    for (int b = 0; b < k; ++b) r(c[static_cast<size_t>(a)], c[static_cast<size_t>(b)]) = ci(a + 1, b + 1);
  for (const int i : nc) {
    std::vector<double> w(static_cast<size_t>(k), 0.0);  // Xcc^-1 x_ci
    for (int a = 0; a < k; ++a)
      for (int b = 0; b < k; ++b) w[static_cast<size_t>(a)] += ci(a + 1, b + 1) * x(c[static_cast<size_t>(b)], i);
    double m = x(i, i);
    for (int a = 0; a < k; ++a) m -= x(i, c[static_cast<size_t>(a)]) * w[static_cast<size_t>(a)];
    // the rank-one term of this non-core animal: v v' / m with v = [-w; e_i]
    std::vector<std::pair<int, double>> v;
    for (int a = 0; a < k; ++a) v.emplace_back(c[static_cast<size_t>(a)], -w[static_cast<size_t>(a)]);
    v.emplace_back(i, 1.0);
    for (const auto& [p, vp] : v)
      for (const auto& [q, vq] : v) r(p, q) += vp * vq / m;
  }
  return r;
}

// G as the H-inverse run modifies it: (G + eps I) blended with A22.
inline Dense modified_g(const GenoFixture& f, const HinvForm& h) {
  const Dense a22 = a22_of(f, dense_nrm(f.sire, f.dam));
  Dense g = vanraden_g(f, centring_freqs(f, a22, h.base));
  for (int i = 1; i <= f.n2(); ++i) g(i, i) += h.eps;
  for (int i = 1; i <= f.n2(); ++i)
    for (int k = 1; k <= f.n2(); ++k) g(i, k) = h.lambda * g(i, k) + (1 - h.lambda) * a22(i, k);
  return g;
}

// H-inverse = A-inverse + [0 0; 0 G^-1 - A22^-1], by animal ID.
inline Dense dense_hinverse(const GenoFixture& f, const HinvForm& h) {
  const Dense a = dense_nrm(f.sire, f.dam);
  const Dense a22 = a22_of(f, a);
  const Dense g = modified_g(f, h);
  const Dense gi = h.apy_g ? apy_inverse(f, g) : spd_inverse(g);
  const Dense ai = h.apy_a22 ? apy_inverse(f, a22) : spd_inverse(a22);
  Dense hi = spd_inverse(a);
  for (int i = 0; i < f.n2(); ++i)
    for (int k = 0; k < f.n2(); ++k)
      hi(f.genotyped[static_cast<size_t>(i)], f.genotyped[static_cast<size_t>(k)]) += gi(i + 1, k + 1) - ai(i + 1, k + 1);
  return hi;
}

// The running number -> ID map of a "<name>.codes" file.
inline std::map<int, int> read_codes(const RunResult& r, const std::string& codes) {
  std::map<int, int> id;
  std::istringstream in(r.file(codes));
  for (std::string line; std::getline(in, line);) {
    std::istringstream w(line);
    int run = 0, a = 0;
    if (w >> run >> a) id[run] = a;
  }
  return id;
}

// The text H-inverse file "<stem>.gin" (header line, then "i j value" by
// running number) as a dense matrix by animal ID, through "<stem>.codes";
// head takes the first number of the header.
inline Dense read_gin(const RunResult& r, const std::string& stem, int nanim, double* head = nullptr) {
  const std::map<int, int> id = read_codes(r, stem + ".codes");
  EXPECT_EQ(static_cast<int>(id.size()), nanim) << stem << ".codes";
  Dense h(nanim, nanim);
  std::istringstream in(r.file(stem + ".gin"));
  std::string line;
  std::getline(in, line);
  if (head) *head = std::stod(line);
  int i = 0, j = 0;
  double v = 0;
  while (in >> i >> j >> v) {
    const auto a = id.find(i), b = id.find(j);
    if (a == id.end() || b == id.end()) {
      ADD_FAILURE() << stem << ".gin: running number without a code " << i << " " << j;
      continue;
    }
    h(a->second, b->second) += v;
    if (a->second != b->second) h(b->second, a->second) += v;
  }
  return h;
}

// A text matrix file of the genotyped animals ("i j value", with the
// animals' running numbers after them when the run knew them), one
// triangle by genotyped running number, as a dense symmetric matrix.
inline Dense read_x22_text(const RunResult& r, const std::string& name, int n) {
  Dense m(n, n);
  const std::string s = r.file(name);
  EXPECT_FALSE(s.empty()) << name;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) {
    std::istringstream w(line);
    int i = 0, j = 0;
    double v = 0;
    if (!(w >> i >> j >> v)) continue;
    EXPECT_TRUE(i >= 1 && j >= 1 && i <= n && j <= n) << name << ": " << line;
    if (i >= 1 && j >= 1 && i <= n && j <= n) m(i, j) = m(j, i) = v;
  }
  return m;
}

// The largest absolute difference of two matrices of one order.
inline double max_abs_diff(const Dense& a, const Dense& b) {
  double d = 0;
  for (int j = 1; j <= a.cols(); ++j)
    for (int i = 1; i <= a.rows(); ++i) d = std::max(d, std::abs(a(i, j) - b(i, j)));
  return d;
}

}  // namespace tvn::test
