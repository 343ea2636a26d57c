// Fingerprints of relationship inverses: a 64-bit digest of everything an
// inverse depends on, stored with it so that a later run reuses a file only
// when it was built from the same input.
#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/pedigreelist.h"
#include "common/randasfix.h"
#include "relinv/relinv.h"
#include "relinv/relinv_internal.h"

namespace tvn {

namespace {

class Digest {
 public:
  void add(uint64_t v) {
    h_ ^= v + 0x9E3779B97F4A7C15ULL + (h_ << 6) + (h_ >> 2);
    h_ = mix(h_);
  }
  void add_int(int64_t v) { add(static_cast<uint64_t>(v)); }
  void add_real(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    add(b);
  }
  void add_text(std::string_view s) {
    add(s.size());
    for (unsigned char c : s) add(c);
  }
  uint64_t value() const { return h_; }

 private:
  static uint64_t mix(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  uint64_t h_ = 0x243F6A8885A308D3ULL;
};

bool has(const Mat<int32_t>& a, int32_t n, int32_t p) {
  return a.allocated() && a.ubound(1) >= n && a.ubound(2) >= p;
}

// identities, parents (and granddams in the sire-maternal-granddam model)
void add_pedigree(Digest& h, int32_t p, int32_t n) {
  const pedigreelist_t& pl = pedigreelist;
  h.add_int(n);
  const bool gd = options.siremodel && options.siremgd && has(pl.ldwec, n, p);
  for (int32_t i = 1; i <= n; ++i) {
    h.add_int(pl.idwec(i, p));
    h.add_int(pl.jdwec(i, p));
    h.add_int(pl.kdwec(i, p));
    if (gd) h.add_int(pl.ldwec(i, p));
  }
}

// where the inbreeding coefficients (and so the Mendelian-sampling
// variances) of pedigree p come from for an effect of code `code`
void add_inbreeding_source(Digest& h, std::string_view code, int32_t p, int32_t n) {
  const pedigreelist_t& pl = pedigreelist;
  // the animals without parents as phantom groups: parents unknown to the coefficients
  if (!relinv::phantom_group_mask(p, n).empty()) h.add_text("phantom groups");
  if (options.siremodel) {
    h.add_text(options.siremgd ? "sire+mgd" : "sire");
    return;
  }
  if (code == "SEX") {
    h.add_text("x-linked");
    for (int32_t i = 1; i <= n; ++i) h.add_int(has(pl.jwsex, n, p) ? pl.jwsex(i, p) : 0);
    return;
  }
  if (options.metafounder) {
    h.add_text("metafounders");
    h.add_int(pl.nmfou);
    h.add_real(pl.mf_gamma1);
    return;
  }
  if (code == "NRM" && pl.inbrpredef) {
    h.add_text("predefined");
    const bool ok = pl.jwinbr.allocated() && pl.jwinbr.ubound(1) >= n && pl.jwinbr.ubound(2) >= p;
    for (int32_t i = 1; i <= n; ++i) h.add_real(ok ? pl.jwinbr(i, p) : 0.0);
    return;
  }
  if (code == "HIN" || options.quaasnrm) h.add_text("quaas");
  else if (options.meuwissen) h.add_text("meuwissen-luo");
  else h.add_text("tier");
}

}  // namespace

uint64_t nrm_fingerprint(int32_t ieff) {
  const pedigreelist_t& pl = pedigreelist;
  const int32_t p = pl.iranno(ieff), n = pl.nannew(p);
  const std::string code = rtrim(model.kovrnd(ieff));
  Digest h;
  h.add_text("relationship inverse 1");
  add_pedigree(h, p, n);
  h.add_text(code);
  add_inbreeding_source(h, code, p, n);
  h.add_int(options.siremodel);
  h.add_int(options.siremgd);
  // dosage compensation: the factor and the sex codes it applies by
  const bool dose = (code == "NRM" && pl.dose_ainv && !options.siremodel) ||
                    (code == "SEX" && pl.dosage && !options.siremodel);
  h.add_real(dose ? pl.dc_gamma : 0.0);
  if (dose)
    for (int32_t i = 1; i <= n; ++i) h.add_int(has(pl.jwsex, n, p) ? pl.jwsex(i, p) : 0);
  // levels treated as fixed: the animals marked and the value they get
  std::vector<int32_t> marked;
  const randasfix_t& rf = randasfix;
  if (options.pseudofix && rf.psfixrand.allocated() && ieff <= rf.psfixrand.ubound() &&
      rf.psfixrand(ieff)) {
    const std::string name = rtrim(model.krandom(ieff));
    for (int32_t e = 1; e <= rf.npsfix; ++e) {
      if (rtrim(rf.psfixname(e)) != name) continue;
      for (int32_t j = 1; j <= n; ++j)
        if (pl.idwec(j, p) == rf.psfixcode(e)) {
          marked.push_back(j);
          break;
        }
    }
    std::sort(marked.begin(), marked.end());
    marked.erase(std::unique(marked.begin(), marked.end()), marked.end());
  }
  h.add_int(static_cast<int64_t>(marked.size()));
  for (int32_t j : marked) h.add_int(j);
  if (!marked.empty()) h.add_real(rf.psfixfact);
  return h.value();
}

uint64_t inbreed_fingerprint() {
  const pedigreelist_t& pl = pedigreelist;
  Digest h;
  h.add_text("inbreeding 1");
  int32_t npeds = 0;
  if (pl.iranno.allocated())
    for (int32_t v : pl.iranno) npeds = std::max(npeds, v);
  h.add_int(npeds);
  for (int32_t p = 1; p <= npeds; ++p) {
    const int32_t n = pl.nannew(p);
    add_pedigree(h, p, n);
    // the code of the first effect on the pedigree decides the coefficients
    std::string code = "NRM";
    for (int32_t k = 1; k <= numbers.krand; ++k)
      if (pl.iranno(k) == p) {
        code = rtrim(model.kovrnd(k));
        break;
      }
    add_inbreeding_source(h, code, p, n);
  }
  return h.value();
}

uint64_t codes_fingerprint(const int32_t* ids, int64_t n) {
  Digest h;
  h.add_text("codes");
  h.add_int(n);
  for (int64_t i = 0; i < n; ++i) h.add_int(ids[i]);
  return h.value();
}

}  // namespace tvn
