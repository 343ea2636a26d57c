// Fingerprint of the problem an ordering belongs to: the equation numbering
// (the zeroed equations included), the layout of the model and what the
// pattern of the equations is made of (the recoded data, the inverse
// covariance structures, which starting parameters are zero). The saved
// ordering, symbolic factorisation and adjacency structure carry it and are
// taken only by a run with the same fingerprint.
#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/data_incore.h"
#include "common/denseadjac.h"
#include "common/estimates.h"
#include "common/filenames.h"
#include "common/levels.h"
#include "common/mmequations.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/orders.h"
#include "common/residualvars.h"
#include "common/tryme.h"
#include "mme/mme.h"
#include "ordering/adjacstore.h"
#include "ordering/ordering.h"
#include "recode/recode.h"

namespace tvn {

namespace {

struct hasher {
  uint64_t h = 0x9e3779b97f4a7c15ull;
  void word(uint64_t w) {
    h ^= w + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
  }
  void bytes(const void* p, size_t n) {
    const auto* c = static_cast<const unsigned char*>(p);
    size_t k = 0;
    for (; k + 8 <= n; k += 8) {
      uint64_t w;
      std::memcpy(&w, c + k, 8);
      word(w);
    }
    uint64_t w = n;
    for (; k < n; ++k) w = (w << 8) | c[k];
    word(w);
  }
  void text(const std::string& s) { bytes(s.data(), s.size()); }
  template <class T>
  void array(const T& a) {
    word(static_cast<uint64_t>(a.allocated() ? a.size() : -1));
    if (a.allocated() && a.size() > 0) bytes(a.data(), static_cast<size_t>(a.size()) * sizeof(*a.data()));
  }
  void file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
      word(0xdeadull);
      return;
    }
    std::vector<char> buf(size_t{1} << 20);
    while (f) {
      f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      const auto got = f.gcount();
      if (got > 0) bytes(buf.data(), static_cast<size_t>(got));
    }
  }
};

}  // namespace

uint64_t problem_fingerprint(bool true_res, bool true_ran) {
  hasher x;
  const auto& m = mmequations;
  // numbering and layout
  for (const int64_t v : {int64_t{m.neqns}, int64_t{m.neq_cov}, int64_t{m.neq_fix}, int64_t{m.neq_rnd},
                          int64_t{m.cv_minus}, int64_t{numbers.nq}, int64_t{numbers.lim1},
                          int64_t{numbers.krand}, int64_t{numbers.nsubject}, int64_t{numbers.maxnr},
                          int64_t{model.anal_type}})
    x.word(static_cast<uint64_t>(v));
  x.array(orders.jeq);
  x.array(m.neq_mean);
  x.array(mudmap.rn_start);
  x.array(mudmap.fx_start);
  x.array(mudmap.cv_start);
  x.array(levels.rn_nlev);
  x.array(model.krfit);
  x.array(model.diagonal);
  for (int32_t k = 1; k <= numbers.krand && k <= model.kovrnd.ubound(); ++k) x.text(model.kovrnd(k));
  for (const bool b : {true_res, true_ran, options.principal, options.pxem, options.randreg, options.fa_model,
                       options.carry_tvar, options.equal_model, options.semipar, residualvars.peq_model,
                       tryme.ggg_trynew, denseadjac.dense_adjacency})
    x.word(b ? 1 : 2);
  x.text(denseadjac.dense_name);
  // which starting parameters are zero: structural zeros of the inverses
  for (int32_t i = 1; i <= estimates.nparm && i <= estimates.parvec.ubound(); ++i)
    x.word(estimates.parvec(i) == 0.0 ? 3 : 4);
  // the data
  if (options.dat_incore) {
    const auto& c = data_incore;
    x.array(c.cor_nos1);
    x.array(c.cor_ynq);
    x.array(c.cor_xcov);
    x.array(c.cor_icov);
    x.array(c.cor_ieqnr);
    x.array(c.cor_nr);
    x.array(c.cor1_jvec);
    x.array(c.cor_ngg1);
    x.array(c.cor_ieqgen);
  } else {
    x.file(filenames.recdatfil1);
    x.file(filenames.recdatfil2);
  }
  // the covariance structures, element by element as the assembly reads them
  const relsources_t src = analysis_relsources();
  for (int32_t k = 1; k <= numbers.krand; ++k) {
    const std::string code = model.kovrnd(k).substr(0, 3);
    x.word(static_cast<uint64_t>(k) << 32);
    auto put = [&](int32_t a, int32_t b, double) { x.word((static_cast<uint64_t>(static_cast<uint32_t>(a)) << 32) | static_cast<uint32_t>(b)); };
    if (code == "NRM" || code == "SEX" || code == "HIN") ordering_detail::nrm44_in_order(k, put);
    if (code == "HIN") hinv47(k, src, put);
    if (code == "GIN") gin45(k, src, put);
    if (model.semiprnd.allocated() && model.semiprnd(k)) x.file(bsplcovar_name(model.semipno(k)));
  }
  return x.h;
}

}  // namespace tvn
