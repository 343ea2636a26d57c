// One pedigree per relationship matrix: the slots, the records of every
// animal for the random effect that uses the matrix, pruning and the
// statistics of each slot.
#include <cmath>

#include "common/codes.h"
#include "common/filenames.h"
#include "common/idindex.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/pedigreelist.h"
#include "common/units.h"
#include "data/data.h"
#include "pedigree/ped_internal.h"
#include "pedigree/pedigree.h"
#include "pedigree/pedlist.h"

namespace tvn {

namespace {

// Records per animal of slot p for random effect k: the identities in the
// effect's column of every used record, looked up in the index of the
// list; one not in it takes find_anim's stop.
void count_records(int k, ped::PruneWork& w, Vec<double>& dvec, const IdIndex& index) {
  rewind_datfile(1);
  w.nrecs.fill(0);
  int64_t last = -1;
  int32_t irun = 0, iq = 0;
  for (;;) {
    const DatRec st = read_datrec(1, dvec, iq);
    if (st == DatRec::end) break;
    if (st == DatRec::skip) continue;
    const auto& kr = model.kranno;
    if (!kr.allocated() || iq < 1 || iq > kr.ubound(2)) continue;
    const int32_t r = kr(k, iq);
    if (r < 1) continue;
    const int32_t col = mudmap.rn_dcolno(r, iq);
    if (col < 1 || col > dvec.ubound()) continue;
    const int64_t id = data_identity(dvec(col), model.krandom(k));
    if (id != last) {
      // an identity outside the 4-byte range is not in the list either
      const bool fits = id >= 0 && id <= numbers.ibig;
      irun = fits ? index.find(static_cast<int32_t>(id)) : 0;
      if (irun == 0) find_anim(fits ? static_cast<int32_t>(id) : 0, irun, -1);
      last = id;
    }
    ++w.nrecs(irun);
  }
}

}  // namespace

void secateurs() {
  if (options.pedpreproc) return;
  auto& pl = pedigreelist;
  // the slots are as many as the relationship-matrix numbers in use
  set_iranno();
  const int32_t np = ped::slot_count();
  ped::copy_slots(np);
  if (options.siremodel || options.solvitonly || options.hinvonly) return;

  if (unit_isopen(9)) unit_close(9);
  unit_open(9, filenames.sumpedfile, true);

  ped::PruneWork w;
  for (int k = 1; k <= numbers.krand; ++k) {
    const std::string c = rtrim(model.kovrnd(k));
    if (c != "NRM" && c != "SEX") continue;
    w.minrecs.clear();
    if (options.randreg) {
      const int32_t o = model.kkfit(k);
      w.minrecs = {o - 1, o, o + 1};
    }
  }
  const int nminrec = static_cast<int>(w.minrecs.size());

  open_datfile(1);
  Vec<double> dvec(std::max(datrec_width(), 1));
  w.alloc(numbers.nanim);
  const IdIndex index(numbers.nanim > 0 ? &pl.idvec(1) : nullptr, numbers.nanim);
  const bool prune = !options.sigam && !options.bluponly && !options.noprune;
  std::vector<char> treated(static_cast<size_t>(np) + 1, 0);
  for (int k = 1; k <= numbers.krand; ++k) {
    const int32_t p = pl.iranno(k);
    if (p <= 0 || treated[static_cast<size_t>(p)]) continue;
    treated[static_cast<size_t>(p)] = 1;
    count_records(k, w, dvec, index);
    ped::count_progeny(p, w);
    if (prune) {
      const int32_t m = ped::prune_slot(p, w);
      if (options.verbose) {
        screen() << ff("Pruned pedigree for random effect no.", k) << '\n'
                 << ff("Original no. of animals =", numbers.nanim) << '\n'
                 << ff("New no. of animals      =", m) << '\n';
      }
    }
    ped::ped_counts(nminrec, k, p, w);
  }
  close_datfile(1);
  unit_close(9);
  if (!options.s2step) pl.idvec.clear();
}

}  // namespace tvn
