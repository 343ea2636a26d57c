// Invert-only runs in a test: the matrix file written from a dense matrix,
// the run started from its command-line options, the result files read
// back.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/freeread.h"
#include "common/runoptions.h"
#include "common/singlestep.h"
#include "runmodes/inv_internal.h"
#include "runmodes/runmodes.h"
#include "support/cases.h"
#include "support/dense.h"
#include "support/tvn_test.h"

namespace tvn::test {

class InvTest : public TvnTest {
 protected:
  // The run with these command-line words; the status of its end.
  int run(const std::vector<std::string>& args) {
    try {
      command_args = args;
      singlestep.nthread = 2;  // unless the words say otherwise
      runoptions();
      options.batchrun = true;
      set_threads(singlestep.nthread);  // as the driver: the chains of the sampler
      inverse_only();
    } catch (const tavrin_exit& e) {
      return e.status;
    }
    return -1;
  }

  // Element lines (i, j, a(i,j)) of the non-zero elements of the lower
  // triangle (upper: of the upper one), row by row.
  static std::string matrix_text(const Dense& a, bool upper = false, const std::string& head = "") {
    std::ostringstream s;
    s.precision(17);
    if (!head.empty()) s << head << '\n';
    for (int i = 1; i <= a.rows(); ++i)
      for (int j = 1; j <= i; ++j)
        if (a(i, j) != 0.0) {
          if (upper) s << j << ' ' << i << ' ' << a(i, j) << '\n';
          else s << i << ' ' << j << ' ' << a(i, j) << '\n';
        }
    return s.str();
  }

  // The numbers of each line of a result file.
  static std::vector<std::vector<double>> rows_of(const std::string& name) {
    std::vector<std::vector<double>> rows;
    std::istringstream in(read_file(name));
    std::string line;
    while (std::getline(in, line)) {
      std::vector<double> v;
      FreeReader r(line);
      double x = 0;
      while (r.next(x) == ReadStatus::ok) v.push_back(x);
      rows.push_back(v);
    }
    return rows;
  }

  // The symmetric matrix of order n of the element lines of a result file
  // (each element once, in either triangle).
  static Dense matrix_of(const std::string& name, int n) {
    Dense m(n);
    for (const auto& r : rows_of(name)) {
      EXPECT_GE(r.size(), 3u);
      if (r.size() < 3) continue;
      const int i = static_cast<int>(r[0]), j = static_cast<int>(r[1]);
      m(i, j) = m(j, i) = r[2];
    }
    return m;
  }

  // The value on the first line of a ".det" file.
  static double det_of(const std::string& name) {
    const auto r = rows_of(name);
    EXPECT_FALSE(r.empty()) << name << " is empty";
    return r.empty() || r[0].empty() ? NAN : r[0][0];
  }

  bool shown(const std::string& text) const { return screen_text().find(text) != std::string::npos; }
};

// A random symmetric positive definite matrix of order n: B B' / n + I/2
// with normal B.
inline Dense random_spd(int n, unsigned seed) {
  std::mt19937 g(seed);
  std::normal_distribution<double> z;
  Dense b(n);
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= n; ++i) b(i, j) = z(g);
  Dense a = b * transpose(b);
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= n; ++i) a(i, j) = a(i, j) / n + (i == j ? 0.5 : 0.0);
  return a;
}

// A small pedigree with inbred animals: its numerator relationship matrix
// A (tabular method), the inverse by Henderson's rules and sum of log d_i.
struct InbredPedigree {
  Dense A, Ainv;
  double sumlogd = 0;
  InbredPedigree() {
    // animal: sire, dam (0 unknown); 4, 5 and 6 are inbred
    const int ped[7][2] = {{0, 0}, {0, 0}, {1, 2}, {1, 3}, {3, 4}, {4, 5}, {2, 0}};
    const int n = 7;
    A = Dense(n);
    for (int i = 1; i <= n; ++i) {
      const int s = ped[i - 1][0], d = ped[i - 1][1];
      for (int j = 1; j < i; ++j) A(i, j) = A(j, i) = 0.5 * ((s ? A(j, s) : 0) + (d ? A(j, d) : 0));
      A(i, i) = 1 + (s && d ? 0.5 * A(s, d) : 0);
    }
    Ainv = Dense(n);
    for (int i = 1; i <= n; ++i) {
      const int p[3] = {i, ped[i - 1][0], ped[i - 1][1]};
      const double w[3] = {1, -0.5, -0.5};
      double di = 1;
      for (int k = 1; k <= 2; ++k)
        if (p[k]) di -= 0.25 * A(p[k], p[k]);
      sumlogd += std::log(di);
      for (int x = 0; x < 3; ++x)
        for (int y = 0; y < 3; ++y)
          if (p[x] && p[y]) Ainv(p[x], p[y]) += w[x] * w[y] / di;
    }
  }
};

}  // namespace tvn::test
