// The H-inverse run ("--hinv"): so far its set-up up to the counts of the
// genotyped animals; what follows stops as work in progress.
#include "common/hhinverse.h"
#include "common/levels.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/pedigreelist.h"
#include "data/data.h"
#include "genomic/genomic.h"
#include "pedigree/pedigree.h"
#include "relinv/relinv.h"

namespace tvn {

void hinverse() {
  const hhinverse_t& h = hhinverse;
  options.s2step = true;
  pedigreelist.pheadset = false;
  if (numbers.krand < 1) {
    numbers.krand = 1;
    model.kovrnd.alloc(1);
    model.kovrnd(1) = "NRM";
    model.krandom.alloc_b(Bounds{0, 1});
    model.krandom(1) = padto("X", 20);
  } else {
    model2mudmap();
  }
  levels.rn_nlev.alloc(numbers.krand);
  // the single-matrix modes and the metafounder estimate are not built yet
  if (h.agamma_only || h.grm_only || h.a22_only) tvn_notyet();
  if (options.metafounder && pedigreelist.mf_gamma1 < 0) tvn_notyet();
  pedigree_list();
  levels.rn_nlev.fill(numbers.nanim);
  secateurs();
  count_genos();
  refuse_group_types();
  tvn_notyet();
}

}  // namespace tvn
