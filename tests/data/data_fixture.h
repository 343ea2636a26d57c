// Test set-up of the data passes: a data-file layout as the parameter-file
// reader and the model map leave it, and the records one pass hands over.
#pragma once

#include <string>
#include <vector>

#include "data/data.h"
#include "support/builders.h"
#include "support/tvn_test.h"

namespace tvn::test {

struct PassRec {
  int32_t iq;
  std::vector<double> v;
  bool operator==(const PassRec&) const = default;
};

class DataTest : public TvnTest {
 protected:
  void data(const std::string& text) { write_file(dir() / "data.dat", text); }

  // The used records of one pass on a unit already positioned, ending at the
  // record limit as the passes do.
  std::vector<PassRec> pass_from(int unit) {
    std::vector<PassRec> out;
    Vec<double> dvec(datrec_width());
    int32_t iq = 0;
    for (;;) {
      const DatRec r = read_datrec(unit, dvec, iq);
      if (r == DatRec::end) break;
      if (r == DatRec::skip) continue;
      out.push_back({iq, dvec.vec()});
      if (options.nreconly && datafile.ndatsub >= datafile.nr_only) break;
    }
    return out;
  }
  std::vector<PassRec> pass(int unit = 1) {
    open_datfile(unit);
    auto r = pass_from(unit);
    close_datfile(unit);
    return r;
  }
  static std::string file(const std::string& name) { return read_file(name); }
  int count(const std::string& text, const std::string& what) const {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }
};

}  // namespace tvn::test
