// A penalised pooling run as the driver makes it: a minimal parameter file
// with its POOL block read, part files cut from known matrices, and the run.
#pragma once

#include <string>
#include <vector>

#include "parfile/parfile.h"
#include "part_files.h"
#include "pool_fixture.h"

namespace tvn::test {

class PenPoolTest : public PoolTest {
 protected:
  // The parameter file of nq traits with the matrices start (residual
  // first, named names; diagonal ones given by their variances) and the
  // lines of the POOL block, read as in a run with "--pool".
  void read_minpar(const std::vector<Dense>& start, const std::vector<std::string>& names, const std::string& block,
                   const std::vector<bool>& diag = {}) {
    const int nq = start[0].rows();
    std::string s = nq == 1 ? "ANALYSIS UNI\n" : "ANALYSIS MUV " + std::to_string(nq) + "\n";
    for (size_t k = 0; k < start.size(); ++k) {
      const bool d = k < diag.size() && diag[k];
      s += "VAR " + names[k] + " " + std::to_string(start[k].rows()) + (d ? " DIAG" : "") + "\n ";
      for (int i = 1; i <= start[k].rows(); ++i)
        for (int j = i; j <= (d ? i : start[k].rows()); ++j) s += " " + std::to_string(start[k](i, j));
      s += "\n";
    }
    write_file("tavrin.par", s + "POOL\n MINPAR\n" + block + "END\n");
    options.poolcovs = options.penpool = true;
    plpool.pseuped_set = options.emalgorithm = options.aireml = false;
    plpool.part_small = numbers.small;
    read_parfile();
  }
  // One part file per set of traits, cut from the matrices m, and their list
  // (with the weights given).
  void part_files(const std::vector<std::vector<int>>& sets, const std::vector<Dense>& m,
                  const std::vector<std::string>& names, const std::vector<double>& weights = {}) {
    std::string list;
    for (size_t p = 0; p < sets.size(); ++p) {
      const std::string name = "part" + std::to_string(p + 1) + ".dat";
      write_file(name, part_file(sets[p], m, names));
      list += name + (p < weights.size() ? " " + std::to_string(weights[p]) : std::string()) + "\n";
    }
    write_file("SubSetsList", list);
  }
  // The run; with stop, the stop and its text on the screen.
  void run(const char* stop = nullptr) {
    bool stopped = false;
    try {
      penpooling();
    } catch (const tavrin_exit& e) {
      stopped = true;
      EXPECT_EQ(e.status, 1);
    }
    EXPECT_EQ(stopped, stop != nullptr) << screen_text();
    if (stop) {
      EXPECT_NE(screen_text().find(stop), std::string::npos) << screen_text();
    }
  }
  // The estimated matrix k of run r.
  static Dense run_matrix(int32_t k, int32_t r, int n) {
    return Dense::of(n, n, [&](int i, int j) { return plpool.zig(i, j, k, r); });
  }
};

}  // namespace tvn::test
