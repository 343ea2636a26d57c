// Passes over the subjects in tiles: records loaded into record states of
// the pass's own (by each thread from memory, or read from the files in
// subject order), tiles worked in parallel, their additions to shared sums
// applied in tile order, so that every sum takes its terms in the order of
// a serial pass whatever the thread count.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <vector>

#include "common/datavecs.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/units.h"
#include "common/weightedanal.h"
#include "mme/mme.h"
#include "recode/recode.h"

namespace tvn::mme {

bool tiled_subjects() {
  const int32_t type = model.anal_type;
  return (type == 1 || type == 2) && !options.randreg && !options.weighted && !weightedanal.useweights &&
         !options.carry_tvar && !options.s5step && numbers.mobs <= numbers.mobx;
}

int subject_tiles(const std::function<int(datavecs_t& d, int32_t s, int thread, ordered_adds& adds)>& body) {
  const int32_t ns = numbers.nsubject;
  if (ns < 1) return 0;
  const bool team = !omp_in_parallel();
  const int nthr = team ? std::max(1, omp_get_max_threads()) : 1;
  // records in memory: each thread loads its subjects into its own record
  // state; from the files: a wave of a few tiles per thread is read first,
  // in subject order, each subject into a record state of its own
  const bool incore = options.dat_incore;
  const int32_t per_wave = incore ? ns : subject_tile * 4 * nthr;
  std::vector<datavecs_t> recs(static_cast<size_t>(incore ? nthr : std::min(per_wave, ns)), datavecs);
  std::vector<ordered_adds> adds(static_cast<size_t>(nthr));
  const auto progress = [](int32_t s) {
    if (options.verbose && datavecs.ndprint > 0 && s % datavecs.ndprint == 0)
      screen() << ff("   subject at:", s) << '\n';
  };
  int code = 0;
  std::exception_ptr error;
  std::atomic<bool> over{false};  // the pass has ended: later tiles are not worked
  for (int32_t w0 = 1; w0 <= ns && code == 0 && !error; w0 += per_wave) {
    const int32_t w1 = std::min(ns, w0 + per_wave - 1);
    if (!incore)
      for (int32_t s = w0; s <= w1; ++s) {
        progress(s);
        get_recdata(recs[static_cast<size_t>(s - w0)], s, 52, 53);
      }
    const int32_t ntile = (w1 - w0) / subject_tile + 1;
#pragma omp parallel for ordered schedule(dynamic, 1) num_threads(nthr) if (team && ntile >= 2)
    for (int32_t t = 0; t < ntile; ++t) {
      const int thr = team ? omp_get_thread_num() : 0;
      ordered_adds& a = adds[static_cast<size_t>(thr)];
      const int32_t s0 = w0 + t * subject_tile, s1 = std::min(w1, s0 + subject_tile - 1);
      int tcode = 0;
      int32_t upto = s0 - 1;  // the last subject loaded
      std::exception_ptr terr;
      if (!over.load(std::memory_order_relaxed)) {
        try {
          for (int32_t s = s0; s <= s1 && tcode == 0; ++s) {
            datavecs_t& d = recs[static_cast<size_t>(incore ? thr : s - w0)];
            upto = s;
            if (incore) get_recdata(d, s, 52, 53);
            tcode = body(d, s, thr, a);
          }
        } catch (...) {
          terr = std::current_exception();
        }
      }
#pragma omp ordered
      {
        if (code == 0 && !error) {
          if (incore)
            for (int32_t s = s0; s <= upto; ++s) progress(s);
          a.apply();
          code = tcode;
          error = terr;
          if (code != 0 || error) over.store(true, std::memory_order_relaxed);
        }
      }
      a.clear();
    }
  }
  if (error) std::rethrow_exception(error);
  return code;
}

}  // namespace tvn::mme
