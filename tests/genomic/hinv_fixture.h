// The H-inverse files for the tests: the file written by the H-inverse run
// read back through the general-inverse reader of later runs, and the dense
// H-inverse of the fixture pedigree it must equal.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/filenames.h"
#include "common/geninverse.h"
#include "common/labels.h"
#include "common/model.h"
#include "genomic/h22_fixture.h"
#include "relinv/relinv.h"

namespace tvn::test {

class HinvTest : public H22Test {
 protected:
  // The records before the genomic block for a generated pedigree of n
  // animals (seed), the animals at positions i with i % of < typed
  // genotyped for markers random counts (mseed), numbered as the driver
  // numbers them.
  void build_generated(int n, unsigned seed, size_t typed, size_t of, int markers, unsigned mseed) {
    const Pedigree ped = generated_pedigree(n, seed);
    std::vector<int32_t> types(ped.size(), 1);
    for (size_t i = 0; i < types.size(); ++i)
      if (i % of < typed) types[i] = 2;
    build(ped, types);
    set_markers(random_counts(singlestep.nanim22, markers, mseed));
    singlestep.jeqkk.clear();
    singlestep.jeqkk.alloc(singlestep.nanim22);
    for (int32_t k = 1; k <= numbers.nanim; ++k)
      if (geno(k)) singlestep.jeqkk(singlestep.ieqkk(k)) = k;
  }
  // The H-inverse file of effect "animal" in the form given ("GINFI",
  // "BIN", "BIN2"; split: "UPPER" or "LOWER").
  static void choose(const std::string& form, const std::string& split = "UPPER") {
    hhinverse.how_houtput = form;
    filenames.hinvfile2 = form.substr(0, 3) == "GIN" ? "animal.gin" : "animal.BIN";
    geninverse.how_bin4522 = split;
  }
  // The file of effect "animal" read back as a later run reads a "GIN"
  // effect: n levels; every position stored once, the smaller first.
  Dense read_back(int n, double& detl) {
    numbers.krand = 1;
    model.krandom.clear();
    model.krandom.alloc(1);
    model.krandom(1) = padto("animal", 20);
    options.s2step = false;
    geninverse.ginhead.clear();
    GinFiles f;
    open_gin45(f, 1, detl, "");
    Dense h(n);
    std::map<std::pair<int, int>, int> seen;
    auto set = [&](int a, int b, double v) {
      EXPECT_LE(a, b);
      EXPECT_GE(a, 1);
      EXPECT_LE(b, n);
      if (a < 1 || b > n || a > b) return;
      EXPECT_EQ((seen[std::make_pair(a, b)]++), 0) << "element " << a << " " << b << " written twice";
      h(a, b) = h(b, a) = v;
    };
    int32_t c = 0, r = 0;
    double v = 0;
    while (gin45_next(f, c, r, v)) set(c, r, v);
    close_gin45(f);
    if (geninverse.bin4522) {
      const int m = geninverse.nanim222;
      const bool upper = geninverse.how_bin4522 == "UPPER";
      std::vector<double> row;
      for (int k = 1; k <= m; ++k) {
        gin46_row(f, row, upper ? m - k + 1 : k);
        for (int j = upper ? k : 1; j <= (upper ? m : k); ++j) {
          const int a = geninverse.jeq22(k), b = geninverse.jeq22(j);
          set(std::min(a, b), std::max(a, b), row[static_cast<size_t>(upper ? j - k : j - 1)]);
        }
      }
      close_gin46(f);
    }
    return h;
  }
  // A-inverse of the fixture pedigree plus x (genotyped positions) in the
  // genotyped rows and columns.
  static Dense ainv_plus(const Dense& x) {
    Dense h = spd_inverse(tabular_nrm(fixture_pedigree()));
    const int n = h.rows();
    for (int r = 1; r <= n; ++r)
      for (int c = 1; c <= n; ++c)
        if (geno(r) && geno(c)) h(r, c) += x(singlestep.ieqkk(r), singlestep.ieqkk(c));
    return h;
  }
  // Delta of the settings as the genomic block holds it, the APY forms
  // with their own inverses (A22 in APY form for COLLEAU but "MISZTAL").
  Dense want_delta(const Settings& s, const Dense& g0, const Dense& a) {
    if (!is_apy_form(s.form)) return expected_delta(s, g0, a);
    const int nc = singlestep.nanim33;
    const bool a_parts = s.how_a22 == "COLLEAU" && s.form != "MISZTAL";
    return scaled(apy_inverse(g_star(s, g0, a), nc), s.tau) -
           scaled(a_parts ? apy_inverse(a, nc) : spd_inverse(a), s.omega);
  }
};

}  // namespace tvn::test
