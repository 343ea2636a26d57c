// Builders of the shared records for the tests: a covariance model, a
// pedigree, a data-file layout, and the text of a parameter file. Each sets
// the records a stage reads as the stages before it would leave them.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "common/records.h"

namespace tvn::test {

// ------------------------------------------------------- covariance model

// Covariance matrices 0..krand (0 the residual) of order up to mfit for nq
// traits, full and in their original form, with their model entries.
inline void covariance_model(int32_t krand, int32_t mfit, int32_t nq) {
  numbers.krand = krand;
  numbers.mfit = mfit;
  numbers.nq = nq;
  model.anal_type = nq > 1 ? 2 : 1;
  model.kovrnd.alloc(std::max(krand, 1));
  model.kovrnd.fill("NRM");
  model.kkfit.alloc_b(Bounds{0, krand});
  model.krfit.alloc_b(Bounds{0, krand});
  model.diagonal.alloc_b(Bounds{0, krand});
  model.identity.alloc_b(Bounds{0, krand});
  model.kqrun.alloc_b(Bounds{1, 2 * std::max(nq, mfit)}, Bounds{0, krand});
  fixparameters.fixedrand.alloc_b(Bounds{0, krand});
  estimates.para_form.alloc_b(Bounds{0, krand});
  estimates.para_form.fill("Original");
  estimates.logdiagonals.alloc_b(Bounds{0, krand});
  estimates.index.alloc_b(Bounds{1, 4 * mfit}, Bounds{0, krand});
  for (int32_t k = 0; k <= krand; ++k)
    for (int32_t i = 1; i <= 4 * mfit; ++i) estimates.index(i, k) = (i - 1) % mfit + 1;
}
inline void matrix_order(int32_t k, int32_t n, int32_t r = -1) {
  model.kkfit(k) = n;
  model.krfit(k) = r < 0 ? n : r;
  for (int32_t i = 1; i <= n; ++i) model.kqrun(i, k) = i;
}

// ------------------------------------------------------------- pedigree

struct Animal {
  int32_t sire = 0;  // running numbers, 0 = unknown
  int32_t dam = 0;
  int32_t sex = 2;   // 1 male, 2 female
  int32_t gdam = 0;  // maternal granddam (sire model with granddam)
};
using Pedigree = std::vector<Animal>;  // animal i at position i-1

// Fills the records for one random effect on the pedigree: identity codes
// 1000 + 7 i (ascending), covariance code `code`.
inline void load_pedigree(const Pedigree& ped, const std::string& code = "NRM",
                          int neffects = 1) {
  const int n = static_cast<int>(ped.size());
  numbers.krand = neffects;
  numbers.nanim = n;
  model.krandom.alloc(neffects);
  model.kovrnd.alloc(neffects);
  pedigreelist.iranno.alloc(neffects);
  levels.rn_nlev.alloc(neffects);
  for (int k = 1; k <= neffects; ++k) {
    model.krandom(k) = k == 1 ? "animal" : "maternal";
    model.kovrnd(k) = code;
    pedigreelist.iranno(k) = 1;
    levels.rn_nlev(k) = n;
  }
  pedigreelist.nannew.alloc(1);
  pedigreelist.nannew(1) = n;
  pedigreelist.idwec.alloc(n, 1);
  pedigreelist.jdwec.alloc(n, 1);
  pedigreelist.kdwec.alloc(n, 1);
  pedigreelist.ldwec.alloc(n, 1);
  pedigreelist.jwsex.alloc(n, 1);
  for (int i = 1; i <= n; ++i) {
    pedigreelist.idwec(i, 1) = 1000 + 7 * i;
    pedigreelist.jdwec(i, 1) = ped[i - 1].sire;
    pedigreelist.kdwec(i, 1) = ped[i - 1].dam;
    pedigreelist.ldwec(i, 1) = ped[i - 1].gdam;
    pedigreelist.jwsex(i, 1) = ped[i - 1].sex;
  }
  pedigreelist.sexpredef = true;
  options.pedigrees = true;
}

// ------------------------------------------------------ data-file layout

// Trait-number layout: nq traits, each record "trait subject y [more]" of
// ncol values; trait in column 3, subject in column 2.
inline void data_layout(int32_t nq, int32_t ncol) {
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
inline void random_effects(std::initializer_list<const char*> codes) {
  numbers.krand = static_cast<int32_t>(codes.size());
  model.kovrnd.alloc(numbers.krand);
  int k = 0;
  for (const char* c : codes) model.kovrnd(++k) = c;
}

// ------------------------------------------------------- parameter file

// The text of a parameter file, block by block:
// ParFile().columns(...).model(...).vars(...).text().
class ParFile {
 public:
  // Code (and count) of the ANALYSIS line.
  ParFile& analysis(std::string a) { return set(analysis_, std::move(a)); }
  // The pedigree file; empty: no PEDS line.
  ParFile& peds(std::string f) { return set(peds_, std::move(f)); }
  // The data file; empty: no DATA block.
  ParFile& data(std::string f) { return set(data_, std::move(f)); }
  ParFile& columns(std::string lines) { return set(columns_, std::move(lines)); }
  ParFile& model(std::string lines) { return set(model_, std::move(lines)); }
  ParFile& vars(std::string blocks) { return set(vars_, std::move(blocks)); }
  // Blocks after the VAR blocks.
  ParFile& more(std::string blocks) { return set(more_, std::move(blocks)); }

  std::string text() const {
    std::string s = "ANALYSIS " + analysis_ + "\n";
    if (!peds_.empty()) s += "PEDS " + peds_ + "\n";
    if (!data_.empty()) s += "DATA " + data_ + "\n" + columns_ + "END\n";
    return s + "MODEL\n" + model_ + "END\n" + vars_ + more_;
  }

 private:
  ParFile& set(std::string& field, std::string v) {
    field = std::move(v);
    return *this;
  }
  std::string analysis_ = "UNI", peds_ = "ped.dat", data_ = "data.dat";
  std::string columns_, model_, vars_, more_;
};

}  // namespace tvn::test
