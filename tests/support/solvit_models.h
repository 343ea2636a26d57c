// Small models of the iterative BLUP run, as the files of a working
// directory (parameter file, data, pedigree, general inverse), generated
// with fixed seeds.
#pragma once

#include <cctype>
#include <cmath>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace tvn::test {

using model_files = std::map<std::string, std::string>;

// A pedigree of 60 animals: 1 and 2 unrelated founders (with the model's
// "PSEUDOFIX" block the genetic groups), 3..12 base animals with one or
// two of them as parents, 13..60 offspring of the base animals.
inline std::string solvit_pedigree() {
  std::mt19937 g(5u);
  std::ostringstream s;
  s << "1 0 0\n2 0 0\n";
  for (int a = 3; a <= 12; ++a) s << a << " " << (a % 2 ? 1 : 0) << " " << (a % 3 == 0 ? 2 : 0) << "\n";
  for (int a = 13; a <= 60; ++a) {
    const int sire = 3 + 2 * static_cast<int>(g() % 5), dam = g() % 5 == 0 ? 0 : 4 + 2 * static_cast<int>(g() % 5);
    s << a << " " << sire << " " << dam << "\n";
  }
  return s.str();
}

// The general inverse of 8 levels: of a first-order autoregressive
// covariance matrix (correlation 0.5), tridiagonal.
inline std::string ar1_inverse(int n = 8, double rho = 0.5) {
  std::ostringstream s;
  s.precision(17);
  s << "0.0\n";
  const double f = 1 / (1 - rho * rho);
  for (int i = 1; i <= n; ++i) {
    s << i << " " << i << " " << ((i > 1 && i < n) ? (1 + rho * rho) * f : f) << "\n";
    if (i < n) s << i << " " << i + 1 << " " << -rho * f << "\n";
  }
  return s.str();
}

// Two traits (the second missing on every sixth animal), a covariable
// (age), fixed effects herd and sex (the first sex level of each trait is
// zeroed out), the animal effect ("NRM"), a litter effect ("IDE") and an
// environment effect with the general inverse of env.gin ("GIN"); with
// groups, the founders 1 and 2 are genetic groups with their own
// covariance matrix (PSEUDOFIX and SPECIAL GGROUP, iterative runs only).
inline model_files two_trait_model(bool groups) {
  std::mt19937 g(11u);
  std::normal_distribution<double> e(0, 5);
  std::ostringstream d;
  d.precision(6);
  for (int a = 13; a <= 60; ++a) {
    const int litter = 1 + (a - 13) / 3, env = 1 + a % 8, herd = 1 + a % 5, sex = 1 + (a % 7) % 2,
              age = 20 + static_cast<int>(g() % 16);
    for (int t = 1; t <= 2; ++t) {
      if (t == 2 && a % 6 == 0) continue;
      const double y = (t == 1 ? 100 : 60) + e(g) + 0.3 * age + (t == 1 ? 2.0 : -1.0) * herd;
      d << t << " " << std::fixed << y << " " << a << " " << litter << " " << env << " " << herd << " " << sex << " "
        << age << "\n";
    }
  }
  std::string par =
      "ANALYSIS MUV 2\nPEDS ped.dat\nDATA data.dat\n"
      "  TR1 trait\n  TR1 wt\n  TR1 animal\n  TR1 litter 40\n  TR1 env 20\n  TR1 herd 20\n  TR1 sex 2\n  TR1 age\n"
      "  TR2 trait\n  TR2 ht\n  TR2 animal\n  TR2 litter 40\n  TR2 env 20\n  TR2 herd 20\n  TR2 sex 2\n  TR2 age\n"
      "END\nMODEL\n  FIX herd\n  FIX sex\n  COV age(1,POL)\n  RAN animal NRM\n  RAN litter IDE\n  RAN env GIN\n"
      "  TR wt 1 -9\n  TR ht 2 -9\nEND\n"
      "VAR residual 2\n  40.0  5.0\n  30.0\nVAR animal 2\n  20.0 4.0\n  15.0\n"
      "VAR litter 2\n  5.0 1.0\n  4.0\nVAR env 2\n  3.0 0.5\n  2.0\n";
  if (groups) par += "PSEUDOFIX\n  animal 1\n  animal 2\nEND\nSPECIAL\n  GGROUP animal\n  4.0 1.0\n  3.0\nEND\n";
  return {{"tavrin.par", par}, {"data.dat", d.str()}, {"ped.dat", solvit_pedigree()}, {"env.gin", ar1_inverse()}};
}

// Random regression on age: animal ("NRM", Legendre polynomials of order
// 2) and permanent environment ("IDE", order 1), herd fixed, up to three
// records per animal.
inline model_files rr_model() {
  std::mt19937 g(17u);
  std::normal_distribution<double> e(0, 1);
  std::ostringstream d;
  d.precision(6);
  int pe = 0;
  for (int a = 13; a <= 60; ++a) {
    ++pe;
    const int n = 1 + a % 3;
    for (int r = 0; r < n; ++r) {
      const int age = 1 + (a + 3 * r) % 10, herd = 1 + (a + r) % 4;
      d << std::fixed << 10 + 0.2 * age + e(g) << " " << a << " " << pe << " " << age << " " << herd << "\n";
    }
  }
  const std::string par =
      "ANALYSIS RR\nPEDS ped.dat\nDATA data.dat\n  y\n  animal\n  pe 100\n  age 10\n  herd 5\nEND\n"
      "MODEL\n  FIX herd\n  RAN animal(2,LEG,age) NRM\n  RAN pe(1,LEG,age) IDE\n  RRC age\n  TR y -9\nEND\n"
      "VAR residual 1 HOM age\n  2.0\nVAR animal 2\n  3.0 0.5\n  1.0\nVAR pe 1\n  1.0\n";
  return {{"tavrin.par", par}, {"data.dat", d.str()}, {"ped.dat", solvit_pedigree()}};
}

// The factor-analytic pair variant ("--sweet1"): one trait, herd fixed,
// the pair animal and animal2 ("NRM", the same animals), an unpaired dam
// effect ("NRM") and a litter effect ("IDE").
inline model_files fa_model() {
  std::mt19937 g(23u);
  std::normal_distribution<double> e(0, 3);
  std::ostringstream d;
  d.precision(6);
  for (int a = 13; a <= 60; ++a) {
    const int dam = 4 + 2 * (a % 5), litter = 1 + (a - 13) / 3, herd = 1 + a % 5;
    d << std::fixed << 50 + e(g) + herd << " " << a << " " << a << " " << dam << " " << litter << " " << herd << "\n";
  }
  const std::string par =
      "ANALYSIS UNI\nPEDS ped.dat\nDATA data.dat\n  y\n  animal\n  animal2\n  dam\n  litter 40\n  herd 20\nEND\n"
      "MODEL\n  FIX herd\n  RAN animal NRM\n  RAN animal2 NRM\n  RAN dam NRM\n  RAN litter IDE\n  TR y\nEND\n"
      "VAR residual 1\n  10.0\nVAR animal 1\n  1.0\nVAR animal2 1\n  1.0\nVAR dam 1\n  2.0\nVAR litter 1\n  1.5\n";
  return {{"tavrin.par", par}, {"data.dat", d.str()}, {"ped.dat", solvit_pedigree()}};
}

// The generated univariate animal model of the benchmark, small: nanim
// animals in discrete generations, one record each, herd (herds levels)
// and sex fixed, the animal effect.
inline model_files bench_model(int nanim, int herds, const std::string& special = "") {
  std::mt19937 g(20261219u);
  std::normal_distribution<double> e(0, 1);
  std::ostringstream p, d;
  d.precision(5);
  const int per = nanim / 10;
  for (int a = 1; a <= nanim; ++a) {
    const int gen = (a - 1) / per;
    int s = 0, m = 0;
    if (gen > 0) {
      // sires among the first twentieth of the generation before, dams in its second half
      s = (gen - 1) * per + 1 + static_cast<int>(g() % std::max(per / 20, 1));
      m = (gen - 1) * per + per / 2 + 1 + static_cast<int>(g() % std::max(per / 2, 1));
    }
    p << a << " " << s << " " << m << "\n";
    d << std::fixed << 10 + e(g) << " " << a << " " << 1 + static_cast<int>(g() % herds) << " " << 1 + a % 2 << "\n";
  }
  std::string par =
      "ANALYSIS UNI\nPEDS ped.dat\nDATA data.dat\n  y\n  animal\n  herd " + std::to_string(herds) +
      "\n  sex 2\nEND\nMODEL\n  FIX herd\n  FIX sex\n  RAN animal NRM\n  TR y\nEND\n"
      "VAR residual 1\n  2.0\nVAR animal 1\n  1.0\n" + special;
  return {{"tavrin.par", par}, {"data.dat", d.str()}, {"ped.dat", p.str()}};
}

// The same model in another unit of its traits: column col (from 1) of
// every line of "data.dat" multiplied by c, and every covariance matrix of
// "tavrin.par" (the numbers on the lines after a "VAR" line) by c^2. The
// solutions of the mixed model equations are then c times those of the
// model as given.
inline model_files in_unit(model_files f, double c, int col) {
  const auto number = [](double v) {
    std::ostringstream s;
    s.precision(17);
    s << v;
    return s.str();
  };
  std::istringstream data(f.at("data.dat"));
  std::ostringstream d;
  for (std::string line; std::getline(data, line);) {
    std::istringstream w(line);
    std::vector<std::string> words;
    for (std::string x; w >> x;) words.push_back(x);
    if (static_cast<int>(words.size()) >= col) words[static_cast<size_t>(col - 1)] = number(c * std::stod(words[static_cast<size_t>(col - 1)]));
    for (size_t i = 0; i < words.size(); ++i) d << (i ? " " : "") << words[i];
    d << "\n";
  }
  f["data.dat"] = d.str();
  std::istringstream par(f.at("tavrin.par"));
  std::ostringstream p;
  bool matrix = false;
  for (std::string line; std::getline(par, line);) {
    std::istringstream w(line);
    std::string first;
    w >> first;
    const bool numbers = !first.empty() && (std::isdigit(static_cast<unsigned char>(first[0])) || first[0] == '-' ||
                                            first[0] == '.');
    if (matrix && numbers) {
      std::istringstream v(line);
      p << " ";
      for (double x; v >> x;) p << " " << number(c * c * x);
      p << "\n";
      continue;
    }
    matrix = first == "VAR";
    p << line << "\n";
  }
  f["tavrin.par"] = p.str();
  return f;
}

}  // namespace tvn::test
