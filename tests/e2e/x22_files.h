// The dense genotyped-block files of the H-inverse runs (G, A22 and their
// inverses), read back as dense matrices for the end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

#include "support/dense_reml.h"
#include "support/run_tavrin.h"

namespace tvn::test {

// The upper triangle (i <= j, 1-based) of a text or binary file of the run.
inline Dense read_upper(const RunResult& r, const std::string& name, bool binary, int n) {
  Dense m(n, n);
  const std::string s = r.file(name);
  EXPECT_FALSE(s.empty()) << name;
  auto put = [&](int i, int j, double v) {
    EXPECT_LE(i, j) << name;
    if (i >= 1 && j <= n && i <= j) m(i, j) = m(j, i) = v;
  };
  if (!binary) {
    std::istringstream in(s);
    int i = 0, j = 0;
    double v = 0;
    while (in >> i >> j >> v) put(i, j, v);
    return m;
  }
  // records of (i, j, value) between their length words
  size_t at = 0;
  while (at + 8 + 16 <= s.size()) {
    int32_t len = 0, i = 0, j = 0;
    double v = 0;
    std::memcpy(&len, s.data() + at, 4);
    EXPECT_EQ(len, 16) << name;
    std::memcpy(&i, s.data() + at + 4, 4);
    std::memcpy(&j, s.data() + at + 8, 4);
    std::memcpy(&v, s.data() + at + 12, 8);
    put(i, j, v);
    at += static_cast<size_t>(len) + 8;
  }
  EXPECT_EQ(at, s.size()) << name;
  return m;
}

// a = b element by element to tol.
inline void expect_near(const Dense& a, const Dense& b, const std::string& what, double tol = 1e-12) {
  for (int j = 0; j < a.cols(); ++j)
    for (int i = 0; i < a.rows(); ++i) EXPECT_NEAR(a(i + 1, j + 1), b(i + 1, j + 1), tol) << what << " " << i + 1 << "," << j + 1;
}

}  // namespace tvn::test
