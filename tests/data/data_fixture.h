// Test set-up of the data passes: a data-file layout as the parameter-file
// reader and the model map leave it, and the records one pass hands over.
#pragma once

#include <string>
#include <vector>

#include "data/data.h"
#include "support/tvn_test.h"

namespace tvn::test {

struct PassRec {
  int32_t iq;
  std::vector<double> v;
  bool operator==(const PassRec&) const = default;
};

class DataTest : public TvnTest {
 protected:
  // Trait-number layout: nq traits, each record "trait subject y [more]" of
  // ncol values; trait in column 3, subject in column 2.
  void layout(int32_t nq, int32_t ncol) {
    numbers.nq = nq;
    const int32_t mt = parameters.maxnq;
    datafile.ndatcol.alloc_b(Bounds{-1, mt});
    datafile.iq_newno.alloc_b(Bounds{-1, mt});
    datafile.iq_newno.fill(-1);
    datafile.iq_oldno.alloc_b(Bounds{-1, mt});
    datafile.iq_oldno.fill(-1);
    datafile.missvalue.alloc(mt);
    datafile.missvalue.fill(-123456789);
    mudmap.tr_dcolno.alloc(nq);
    mudmap.subject.alloc(nq);
    mudmap.peq_dcolno.alloc(nq);
    numbers.ncov.alloc(nq);
    model.covzer.alloc(1, mt);
    model.trait.alloc(nq);
    for (int32_t t = 1; t <= nq; ++t) {
      datafile.ndatcol(t) = ncol;
      datafile.iq_newno(t) = datafile.iq_oldno(t) = t;
      mudmap.tr_dcolno(t) = 3;
      mudmap.subject(t) = 2;
      model.trait(t) = "y" + std::to_string(t);
    }
    filenames.datfile = "data.dat";
  }
  // One random effect with the given structure.
  void random_effects(std::initializer_list<const char*> codes) {
    numbers.krand = static_cast<int32_t>(codes.size());
    model.kovrnd.alloc(numbers.krand);
    int k = 0;
    for (const char* c : codes) model.kovrnd(++k) = c;
  }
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
