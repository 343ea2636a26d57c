// Test set-up of the auxiliary run modes: a parameter file taken through
// the front end of a run (reader, option adjustments, model map), the files
// of a finished analysis written by hand, and a run mode called in the
// test's directory with its normal or error end caught.
#pragma once

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/estimates.h"
#include "common/freefmt.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/options.h"
#include "common/runoptions.h"
#include "common/ssimulation.h"
#include "data/data.h"
#include "parfile/parfile.h"
#include "runmodes/runmodes.h"
#include "support/dense.h"
#include "support/textnums.h"
#include "support/tvn_test.h"

namespace tvn::test {

// Two traits, residual and animal matrices of order 2.
inline const std::string kTwoTraits =
    "ANALYSIS MUV 2\n"
    "DATA data.dat\n"
    "  TR1 trait\n"
    "  TR1 y1\n"
    "  TR1 animal 100\n"
    "  TR2 trait\n"
    "  TR2 y2\n"
    "  TR2 animal 100\n"
    "END\n"
    "MODEL\n"
    "  RAN animal IDE\n"
    "  TR y1 1 -9\n"
    "  TR y2 2 -9\n"
    "END\n"
    "VAR residual 2\n"
    "  3.0 0.9 2.0\n"
    "VAR animal 2\n"
    "  2.0 0.6 1.5\n";

// One trait, residual and animal variances.
inline const std::string kOneTrait =
    "ANALYSIS UNI\n"
    "DATA data.dat\n"
    "  TR1 y\n"
    "  TR1 animal 100\n"
    "END\n"
    "MODEL\n"
    "  RAN animal IDE\n"
    "  TR y\n"
    "END\n"
    "VAR residual 1\n"
    "  3.0\n"
    "VAR animal 1\n"
    "  0.001\n";

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

class RunModeTest : public TvnTest {
 protected:
  // The parameter file through the front end of a run.
  void front(const std::string& par, const std::function<void()>& adjust = {}) {
    write_file(dir() / "tavrin.par", par);
    if (!std::filesystem::exists(dir() / "data.dat")) write_file(dir() / "data.dat", "1 1.0 1\n");
    try {
      read_parfile();
      tweak_options();
      if (adjust) adjust();
      model2mudmap();
    } catch (const tavrin_exit&) {
      ADD_FAILURE() << "the front end stopped:\n" << screen_text();
      throw;
    }
  }
  // Runs the run mode; its exit status (0 normal end, 1 error stop).
  int run(const std::function<void()>& mode) {
    try {
      mode();
    } catch (const tavrin_exit& e) {
      return e.status;
    }
    ADD_FAILURE() << "the run mode returned";
    return -1;
  }
  bool shown(const std::string& s) const { return screen_text().find(s) != std::string::npos; }
  bool logged(const std::string& s) const { return log_text().find(s) != std::string::npos; }

  // "BestPoint": log L, the number of parameters, one line per matrix.
  void best_point(double logl, int32_t nparm, const std::vector<std::vector<double>>& mats) {
    std::string t = ff(logl, nparm) + "\n";
    for (const auto& m : mats) {
      std::string l;
      for (double v : m) l += ff(v);
      t += l + "\n";
    }
    write_file(dir() / "BestPoint", t);
  }
  // An AI file: a first line, then the element lines of the inverse of V
  // (upper triangle by rows), then the lines after.
  static std::string ai_text(const std::string& first, const Dense& V, const std::string& after = "") {
    const Dense A = spd_inverse(V);
    std::string t = first + "\n";
    for (int i = 1; i <= A.rows(); ++i)
      for (int j = i; j <= A.rows(); ++j) t += ff(i, j, A(i, j)) + "\n";
    return t + after;
  }
  // Parameterisation lines of "AvInfoParms", after the skipped line.
  static std::string para_lines(const std::vector<std::string>& forms, int order) {
    std::string t = "  \n";
    for (const auto& f : forms) {
      std::string l = padto(f, 8) + " F";
      for (int i = 1; i <= order; ++i) l += fmt_i(i, 3);
      t += l + "\n";
    }
    return t;
  }
};

}  // namespace tvn::test
