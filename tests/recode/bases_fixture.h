// Test set-up of the covariable bases and the model summary: a parameter
// file and a data file go through the reader, the model map and the first
// data scan as in a run, and the data file is left open on unit 1 as the
// recoding pass has it.
#pragma once

#include <string>

#include "data/data.h"
#include "parfile/parfile.h"
#include "support/tvn_test.h"

namespace tvn::test {

class BasesTest : public TvnTest {
 protected:
  void TearDown() override {
    close_datfile(1);
    TvnTest::TearDown();
  }
  // Reads, maps and scans; the screen is cleared afterwards.
  void prepare(const std::string& par, const std::string& data) {
    write_file(dir() / "tavrin.par", par);
    write_file(dir() / "data.dat", data);
    try {
      read_parfile();
      if (!options.minpar) model2mudmap();
      data_scan1st();
    } catch (const tavrin_exit&) {
      ADD_FAILURE() << "set-up stopped:\n" << screen_text();
      throw;
    }
    open_datfile(1);
    clear_screen();
  }
  bool shown(const std::string& s) const { return screen_text().find(s) != std::string::npos; }
};

// A single-trait model: y, herd (10 levels), x (a covariable), the terms given.
inline std::string uni_par(const std::string& terms, const std::string& vars = "",
                           const std::string& cols = " y\n herd 10\n x\n") {
  return "ANALYSIS UNI\nDATA data.dat\n" + cols + "END\nMODEL\n" + terms +
         " TR y\nEND\nVAR residual 1\n 1.0\n" + vars;
}

}  // namespace tvn::test
