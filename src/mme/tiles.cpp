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
  // waves of a few tiles per thread. The records of a wave in memory are
  // loaded by each thread into its own record state; from the files the
  // first thread reads the next wave, in subject order, each subject into a
  // record state of its own, while the others work the current one. The
  // additions of a wave are applied in tile order while the next is worked,
  // by the second thread (the first with one).
  const bool incore = options.dat_incore;
  // (from memory large waves, few barriers; from the files small ones, so
  // that the reading of the next wave overlaps the work of this one)
  const int32_t per_wave = subject_tile * (incore ? 32 : 4) * nthr;
  const int32_t nwave = (ns - 1) / per_wave + 1;
  const int32_t wave_tiles = (std::min(per_wave, ns) - 1) / subject_tile + 1;
  // the additions of each tile and how its work ended, a cache line apart
  // so that the threads do not write into each other's lines
  struct alignas(64) tile_t {
    ordered_adds adds;
    int code = 0;
    int32_t upto = 0;  // the last subject loaded
    std::exception_ptr error;
  };
  struct alignas(64) counter_t {
    std::atomic<int32_t> next{0};
  };
  // two of each: the wave being worked and the one read or applied beside it
  const auto nrecs = static_cast<size_t>(incore ? nthr : std::min(per_wave, ns));
  std::vector<datavecs_t> recs[2] = {std::vector<datavecs_t>(nrecs, datavecs),
                                     std::vector<datavecs_t>(incore ? 0 : nrecs, datavecs)};
  std::vector<tile_t> tiles[2] = {std::vector<tile_t>(static_cast<size_t>(wave_tiles)),
                                  std::vector<tile_t>(static_cast<size_t>(wave_tiles))};
  counter_t claimed[2];
  const auto first_of = [&](int32_t w) { return 1 + w * per_wave; };
  const auto last_of = [&](int32_t w) { return std::min(ns, (w + 1) * per_wave); };
  const auto progress = [](int32_t s) {
    if (options.verbose && datavecs.ndprint > 0 && s % datavecs.ndprint == 0)
      screen() << ff("   subject at:", s) << '\n';
  };
  // reads wave w (files only)
  const auto read_wave = [&](int32_t w) {
    auto& r = recs[w % 2];
    for (int32_t s = first_of(w); s <= last_of(w); ++s) {
      progress(s);
      get_recdata(r[static_cast<size_t>(s - first_of(w))], s, 52, 53);
    }
  };
  int code = 0;                   // the code of the tile that ended the pass
  std::exception_ptr error;       // or its exception, or the reader's
  std::atomic<bool> ended{false};  // no later tile is worked
  // applies wave w in tile order, up to the tile that ended the pass
  const auto apply_wave = [&](int32_t w) {
    const int32_t w0 = first_of(w), ntile = (last_of(w) - w0) / subject_tile + 1;
    for (int32_t t = 0; t < ntile && code == 0 && !error; ++t) {
      const tile_t& tile = tiles[w % 2][static_cast<size_t>(t)];
      if (incore)
        for (int32_t s = w0 + t * subject_tile; s <= tile.upto; ++s) progress(s);
      tile.adds.apply();
      code = tile.code;
      error = tile.error;
    }
    if (code != 0 || error) ended = true;
  };
  // a wave whose records could not be read is not worked; the waves
  // before it are, and their additions applied, as in a serial pass
  std::exception_ptr read_error;
  std::atomic<int32_t> unread{nwave};
  const auto read_next = [&](int32_t w) {
    try {
      read_wave(w);
    } catch (...) {
      read_error = std::current_exception();
      unread = w;
    }
  };
  if (!incore) read_next(0);
#pragma omp parallel num_threads(nthr) if (team && nthr >= 2)
  {
    const int thr = team ? omp_get_thread_num() : 0;
    const int applier = team && omp_get_num_threads() >= 2 ? 1 : 0;
    for (int32_t w = 0; w < nwave; ++w) {
      // beside the work of wave w: the additions of w-1, the records of w+1
      if (thr == applier && !ended && w >= 1 && w - 1 < unread) apply_wave(w - 1);
      if (thr == 0 && !ended && !incore && w + 1 < nwave && w + 1 < unread) read_next(w + 1);
      const int32_t w0 = first_of(w), w1 = last_of(w);
      // unread is written by the first thread before the barrier of wave w-1
      const int32_t ntile = w < unread ? (w1 - w0) / subject_tile + 1 : 0;
      auto& mine = tiles[w % 2];
      for (int32_t t; (t = claimed[w % 2].next.fetch_add(1)) < ntile;) {
        tile_t& tile = mine[static_cast<size_t>(t)];
        const int32_t s0 = w0 + t * subject_tile, s1 = std::min(w1, s0 + subject_tile - 1);
        int c = 0;
        int32_t upto = s0 - 1;
        tile.error = nullptr;
        tile.adds.clear();
        if (!ended.load(std::memory_order_relaxed)) {
          try {
            for (int32_t s = s0; s <= s1 && c == 0; ++s) {
              datavecs_t& d = incore ? recs[0][static_cast<size_t>(thr)] : recs[w % 2][static_cast<size_t>(s - w0)];
              upto = s;
              if (incore) get_recdata(d, s, 52, 53);
              c = body(d, s, thr, tile.adds);
            }
          } catch (...) {
            tile.error = std::current_exception();
          }
        }
        tile.code = c;
        tile.upto = upto;
      }
#pragma omp barrier
      // the counter of this wave's buffers is set again for wave w+2
      if (thr == 0) claimed[w % 2].next = 0;
    }
  }
  if (!ended && unread == nwave) apply_wave(nwave - 1);
  if (error) std::rethrow_exception(error);
  if (code == 0 && read_error) std::rethrow_exception(read_error);
  return code;
}

}  // namespace tvn::mme
