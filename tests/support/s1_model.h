// The single-step model of the solver tests: the files of a univariate
// animal model whose animal effect carries an H-inverse-like general
// inverse, with 8 of its 30 animals genotyped.
#pragma once

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/dense.h"
#include "support/solvit_models.h"

namespace tvn::test {

// A univariate model of 30 animals with 8 genotyped (herd fixed, the
// animal effect "GIN"): its inverse relationship matrix the inverse NRM by
// the rules for parents (without inbreeding) plus a dense positive
// definite block on the genotyped animals, as an H-inverse is.
inline model_files s1_model(const std::string& extra = "") {
  std::mt19937 g(7u);
  std::normal_distribution<double> e(0, 1);
  const int na = 30;
  std::vector<int> sire(na + 1, 0), dam(na + 1, 0), type(na + 1, 1);
  for (int a = 7; a <= na; ++a) {
    sire[a] = 1 + static_cast<int>(g() % 3);
    dam[a] = a % 4 == 0 ? 0 : 4 + static_cast<int>(g() % 3);
  }
  for (int a : {2, 5, 8, 11, 17, 20, 26, 29}) type[a] = 2;
  Dense H(na);
  for (int a = 1; a <= na; ++a) {
    const int s = sire[a], d = dam[a];
    const double k = 4.0 / (2.0 + (s > 0) + (d > 0));
    H(a, a) += k;
    for (int p : {s, d})
      if (p > 0) {
        H(a, p) -= k / 2;
        H(p, a) -= k / 2;
        H(p, p) += k / 4;
      }
    if (s > 0 && d > 0) {
      H(s, d) += k / 4;
      H(d, s) += k / 4;
    }
  }
  std::vector<int> geno;
  for (int a = 1; a <= na; ++a)
    if (type[a] == 2) geno.push_back(a);
  std::vector<double> u(geno.size());
  for (auto& x : u) x = e(g);
  for (size_t i = 0; i < geno.size(); ++i)
    for (size_t j = 0; j < geno.size(); ++j) H(geno[i], geno[j]) += 0.2 * u[i] * u[j] + (i == j ? 0.5 : 0.0);
  std::ostringstream gin, codes, d;
  gin.precision(17);
  gin << "0.0\n";
  for (int i = 1; i <= na; ++i)
    for (int j = i; j <= na; ++j)
      if (H(i, j) != 0.0) gin << i << " " << j << " " << H(i, j) << "\n";
  for (int a = 1; a <= na; ++a) codes << a << " " << 1000 + a << " " << type[a] << "\n";
  d.precision(6);
  for (int a = 1; a <= na; ++a)
    if (a % 7 != 3) d << std::fixed << 10 + e(g) << " " << 1000 + a << " " << 1 + a % 3 << "\n";
  const std::string par =
      "ANALYSIS UNI\nDATA data.dat\n  y\n  animal 30\n  herd 3\nEND\nMODEL\n  FIX herd\n  RAN animal GIN\n  TR y\nEND\n"
      "VAR residual 1\n  2.0\nVAR animal 1\n  1.0\n" + extra;
  return {{"tavrin.par", par}, {"data.dat", d.str()}, {"animal.gin", gin.str()}, {"animal.codes", codes.str()}};
}

}  // namespace tvn::test
