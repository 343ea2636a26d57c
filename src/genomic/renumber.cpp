// Running numbers of the genotyped animals within their groups, and the
// equation bounds of the hybrid marker model.
#include <cstdint>
#include <string>

#include "common/hhinverse.h"
#include "common/labels.h"
#include "common/levels.h"
#include "common/mems.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/named_alloc.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/pedigreelist.h"
#include "common/singlestep.h"
#include "common/units.h"
#include "genomic/genomic.h"

namespace tvn {

namespace {

// Equation offset of random effect k; an effect outside the model stops.
int32_t effect_start(int32_t k, const char* what) {
  // The start array need not cover every effect, so k is checked against its bound as well as
  // against krand. The allocation test must come before ubound() is asked.
  if (k < 1 || k > numbers.krand || !mudmap.rn_start.allocated() || k > mudmap.rn_start.ubound()) {
    errl(1, ff("Hybrid marker model: the ", what, " effect is not a random effect of the model"));
    errl(2, ff("... effect no.", k, "  random effects:", numbers.krand));
    write_errlines(1, 2, true);
  }
  return mudmap.rn_start(k);
}

// The kk values are offsets: a block's first equation is its offset plus 1, and its end is the
// offset plus nfit times the levels. With offset 50, nfit 2, nanim11 100 and nsnp 10, the animal
// part takes equations 51 to 250 and the markers 251 to 270.
void equation_bounds(int32_t nfit) {
  singlestep_t& ss = singlestep;
  mems_t& m = mems;
  m.kkmrk0 = effect_start(ss.krndmark, "marker");
  m.kkmark = m.kkmrk0 + nfit * ss.nanim11;
  if (ss.nanim22 < 1) {
    errl(1, ff(" Hybrid model chosen but no genotyped animals"));
    write_errlines(1, 1, false);
    m.neqmark = m.kkmark;
    // Zeroing nsnp here makes the summary below report an empty marker block that ends where the
    // animal part ends.
    m.nsnp = 0;
  } else {
    m.neqmark = m.kkmark + nfit * m.nsnp;
  }
  const bool poly = ss.krndpoly >= 1;
  if (poly) {
    m.kkpoly0 = effect_start(ss.krndpoly, "polygenic");
    m.kkpoly = m.kkpoly0 + nfit * m.nanpoly;
  }
  int l = 1;
  errl(l++, ff("Equation no.s for random effects"));
  for (int32_t k = 1; k <= numbers.krand; ++k) {
    const int32_t nlev = levels.rn_nlev.allocated() && k <= levels.rn_nlev.ubound() ? levels.rn_nlev(k) : 0;
    errl(l++, ff(rtrim(model.krandom(k)), " ", rtrim(model.kovrnd(k)), mudmap.rn_start(k) + 1, nlev));
    // Flushing at this limit leaves room for the lines after the loop, at most five, without
    // another check.
    if (l > errorlines_t::nlines - 6) {
      write_errlines(1, l - 1, false);
      l = 1;
    }
  }
  errl(l++, ff("start of \"marker/animal\" effect", m.kkmrk0 + 1));
  errl(l++, ff("end of \"marker/animal\" effect  ", m.kkmark, ss.nanim11));
  errl(l++, ff("end of marker effects          ", m.neqmark, m.nsnp));
  if (poly) {
    errl(l++, ff("start of add. polygenic effect", m.kkpoly0 + 1));
    errl(l++, ff("end of add. polygenic effect", m.kkpoly, m.nanpoly));
  }
  write_errlines(1, l - 1, false);
}

}  // namespace

// Each group counts from 1 in pedigree order. Types 1, 2, 3, 2, 1 give 1, 1, 2, 3, 2 without an
// APY form. With one, the core animal comes first among the genotyped: 1, 2, 1, 3, 2. Animals of
// other types keep ieqkk_none.
void renumber_genos(int32_t nfit) {
  singlestep_t& ss = singlestep;
  const int32_t n = numbers.nanim;
  if (n > 0 && (!ss.itvec.allocated() || ss.itvec.size() < n)) {
    errl(1, ff("renumber_genos: animal types missing for the", n, " animals of the pedigree list"));
    write_errlines(1, 1, true);
  }
  alloc_named(ss.ieqkk, "IEQKK", n);
  ss.ieqkk.fill(ieqkk_none);
  const bool apy = is_apy_form(hhinverse.apy_form);
  int32_t nplain = 0, ngeno = 0, ncore = 0;
  for (int32_t i = 1; i <= n; ++i) {
    const int32_t t = ss.itvec(i);
    if (t == 1 || t == 9) ss.ieqkk(i) = ++nplain;
    else if (t == 3 && apy) ss.ieqkk(i) = ++ncore;
    else if (t == 2 || t == 3) ss.ieqkk(i) = ++ngeno;
  }
  // The shift needs a second pass because the number of core animals is known only when the whole
  // list has been read. Without core animals nan22cor keeps its earlier value.
  if (apy && ncore > 0) {
    for (int32_t i = 1; i <= n; ++i)
      if (ss.itvec(i) == 2) ss.ieqkk(i) += ncore;
    ss.nan22cor = ncore;
  }
  if (options.details)
    screen() << ff("renumber genos", nplain, ngeno, ncore, ss.nanim11, ss.nanim22) << '\n';
  if (nfit >= 1) equation_bounds(nfit);
}

void refuse_group_types() {
  const singlestep_t& ss = singlestep;
  if (!ss.itvec.allocated()) return;
  const auto& ids = pedigreelist.idvec;
  // The whole list is scanned so that the message can give the total beside the first animal
  // found.
  int64_t count = 0, first = 0;
  for (int64_t i = 1; i <= ss.itvec.size(); ++i) {
    if (ss.itvec(i) != 9) continue;
    if (++count == 1) first = i;
  }
  if (count == 0) return;
  // Where the ID list is missing or too short, the running number stands in for the ID.
  const int32_t id = ids.allocated() && first <= ids.ubound() ? ids(first) : static_cast<int32_t>(first);
  errl(1, ff("Animal type code 9 (\"phantom\" genetic group) in the pedigree file"));
  errl(2, ff("... animal ID =", id, "   (running no.", static_cast<int32_t>(first), ")"));
  errl(3, f2("... animals with type code 9", count));
  errl(4, ff("... a genetic group has no row among the genotyped animals: groups enter"));
  errl(5, ff("    through their proportions in the pedigree file (GENGROUPS line)"));
  write_errlines(1, 5, true);
}

}  // namespace tvn
