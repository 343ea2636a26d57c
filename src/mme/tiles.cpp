// Passes over the subjects in tiles: each thread loads its subjects into a
// record state of its own (from memory, or from the records of the files
// read in subject order beforehand, or kept from an earlier pass over the
// same files), tiles worked in parallel, their
// additions to shared sums applied in tile order, so that every sum takes
// its terms in the order of a serial pass whatever the thread count.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "common/datavecs.h"
#include "common/keptwork.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/units.h"
#include "common/weightedanal.h"
#include "mme/mme.h"
#include "recode/recode.h"

namespace tvn {

namespace mme {

namespace {
bool serial_only = false;

// The records of the last pass that read the files whole, wave by wave:
// the passes that follow on the same contents take them from here instead
// of reading the files again (one thread, in subject order) for every pass.
struct kept_waves_t {
  recpass_key key;
  int32_t per_wave = 0;
  bool complete = false;
  std::vector<recbytes_t> waves;
};
kept_waves_t kept;
// files of more bytes than this are read again by every pass
constexpr uint64_t keep_limit = uint64_t{1} << 30;

// The record state of every subject as a pass over the kept records took
// it apart, one slot of fixed size a subject: the scalars and arrays the
// reader sets, whole. Once every subject has its slot, the passes over the
// same contents copy a subject's slot into its record state instead of
// taking its records apart, and the kept records are let go; the slots
// serve only record states whose arrays have the sizes they had.
struct record_images_t {
  recpass_key key;             // the contents of the files they come from
  std::vector<int64_t> sizes;  // the bytes of every array of the record state
  size_t slot = 0;
  bool complete = false;
  // left unset when taken: every slot is written before it is read, and its
  // pages are first touched by the thread that writes it
  std::unique_ptr<std::byte[]> slots;
  size_t bytes = 0;
};
record_images_t images;
// the slots of all subjects may take this many times the bytes of the files
// (and at most keep_limit)
constexpr uint64_t image_ratio = 4;

// f(a) for every array of the record state a reader may set; g(x) for its
// scalars.
template <class D, class F, class G>
void record_state(D& d, F&& f, G&& g) {
  f(d.igroup);
  f(d.ynq);
  f(d.yvec);
  f(d.imeta);
  f(d.xcov);
  f(d.icov);
  f(d.ieqnr);
  f(d.iraand);
  f(d.jvec);
  f(d.ieqgen);
  f(d.genprops);
  for (auto* x : {&d.nobs, &d.kobs, &d.icombi, &d.nr, &d.nrgg, &d.itty, &d.ngg1}) g(*x);
}

std::vector<int64_t> state_sizes(const datavecs_t& d) {
  std::vector<int64_t> z;
  record_state(
      d, [&](const auto& a) { z.push_back(a.allocated() ? a.size() * int64_t{sizeof(*a.data())} : 0); },
      [](const int32_t&) {});
  return z;
}

// The record state d into the slot at (save) or from it: its arrays, then
// its scalars, in the order of record_state.
template <bool save, class D, class B>
void copy_state(D& d, B* at) {
  const auto step = [&](auto* x, size_t n) {
    if constexpr (save) std::memcpy(at, x, n);
    else std::memcpy(x, at, n);
    at += n;
  };
  record_state(
      d,
      [&](auto& a) {
        if (!a.allocated() || a.size() == 0) return;  // an empty array may hold no storage
        step(a.data(), static_cast<size_t>(a.size()) * sizeof(*a.data()));
      },
      [&](auto& x) { step(&x, sizeof x); });
}

void save_state(const datavecs_t& d, std::byte* to) { copy_state<true>(d, to); }
void load_state(datavecs_t& d, const std::byte* from) { copy_state<false>(d, from); }

// The additions of each tile of a wave and how its work ended, a cache
// line apart so that the threads do not write into each other's lines.
struct alignas(64) tile_t {
  ordered_adds adds;
  int code = 0;
  int32_t upto = 0;  // the last subject loaded
  std::exception_ptr error;
  held_messages held;  // its messages, written when it is applied
};
// The tiles of the two waves in work, kept from pass to pass with the room
// their additions took (up to 256 MB): a pass then adds into memory used
// before instead of growing every list again from nothing.
struct tile_pool_t {
  std::vector<tile_t> tiles[2];
  size_t bytes() const {
    size_t b = 0;
    for (const auto& t : tiles)
      for (const auto& x : t) b += x.adds.capacity_bytes();
    return b;
  }
};
kept_work<tile_pool_t> kept_tiles(size_t{256} << 20);

int32_t tiles_per_thread = 64;
// the additions a wave that reads nothing may hold (16 bytes each, twice
// when grouped): about what a wave of the files holds at two traits
constexpr size_t wave_adds = size_t{1} << 21;
}  // namespace

wave_tiles::wave_tiles(int32_t n) : was_(tiles_per_thread) { tiles_per_thread = std::max(n, 1); }
wave_tiles::~wave_tiles() { tiles_per_thread = was_; }

subject_by_subject::subject_by_subject() : was_(serial_only) { serial_only = true; }
subject_by_subject::~subject_by_subject() { serial_only = was_; }

bool tiled_subjects() {
  const int32_t type = model.anal_type;
  return !serial_only && (type == 1 || type == 2) && !options.randreg && !options.weighted && !weightedanal.useweights &&
         !options.carry_tvar && !options.s5step && numbers.mobs <= numbers.mobx;
}

int subject_tiles(const std::function<int(datavecs_t& d, int32_t s, int thread, ordered_adds& adds)>& body) {
  const int32_t ns = numbers.nsubject;
  if (ns < 1) return 0;
  const bool team = !omp_in_parallel();
  const int nthr = team ? std::max(1, omp_get_max_threads()) : 1;
  // waves of a few tiles per thread. Each thread loads the subjects of its
  // tiles into its own record state: from memory, or from the records of
  // the wave as read from the files. The first thread reads those of the
  // next wave, in subject order and without taking them apart, before it
  // joins the others. Beside the tiles of a wave the threads apply the
  // additions of the wave before, in groups by their targets, each group
  // tile by tile in tile order.
  // The files are read in waves of 8 tiles per thread (per_wave subjects).
  // A pass that reads nothing (records in memory or kept) works longer
  // waves, of up to 64 tiles per thread as far as their additions stay
  // within wave_adds: the team meets at two barriers a wave, and on a busy
  // machine each meeting waits for the thread that lost its core longest.
  // The waves' lengths follow the additions of the wave before; the sums
  // do not depend on them.
  const bool incore = options.dat_incore;
  const int32_t min_tiles = std::min<int32_t>(8, tiles_per_thread) * nthr;
  const int32_t max_tiles = tiles_per_thread * nthr;
  const int32_t per_wave = subject_tile * min_tiles;
  const int32_t nwave = (ns - 1) / per_wave + 1;
  const int32_t wave_tiles = (std::min(subject_tile * max_tiles, ns) - 1) / subject_tile + 1;
  // groups of the additions (one with one thread: applied whole)
  size_t ngroup = 1;
  while (nthr > 1 && ngroup < static_cast<size_t>(8 * nthr)) ngroup *= 2;
  struct alignas(64) counter_t {
    std::atomic<int32_t> next{0};
  };
  std::vector<datavecs_t> recs(static_cast<size_t>(nthr), datavecs);
  // two of each: the wave being worked and the one read or applied beside it
  recbytes_t bytes[2];
  kept_work<tile_pool_t>::lease lease(kept_tiles);
  std::vector<tile_t>* const tiles = lease.work().tiles;
  for (int i = 0; i < 2; ++i)
    if (tiles[i].size() < static_cast<size_t>(wave_tiles)) tiles[i].resize(static_cast<size_t>(wave_tiles));
  counter_t claimed[2];
  // the record states of every subject kept from an earlier pass over the
  // same contents (from_images); else the records of every wave kept from
  // one (cached), or kept from this one (keeping)
  recpass_key key;
  const bool whole = !incore && recfiles_at_start(52, 53, key) && key.file1.size + key.file2.size <= keep_limit;
  const std::vector<int64_t> sizes = state_sizes(datavecs);
  size_t slot = 7 * sizeof(int32_t);
  for (const int64_t z : sizes) slot += static_cast<size_t>(z);
  const bool from_images = whole && images.complete && images.key == key && images.sizes == sizes;
  const bool cached = whole && !from_images && kept.complete && kept.key == key && kept.per_wave == per_wave &&
                      kept.waves.size() == static_cast<size_t>(nwave);
  const bool keeping = whole && !from_images && !cached;
  if (keeping) {
    kept = kept_waves_t{};
    kept.key = key;
    kept.per_wave = per_wave;
    kept.waves.resize(static_cast<size_t>(nwave));
  }
  // the states put into their slots by this pass as it takes the records apart
  const uint64_t image_bytes = uint64_t{slot} * static_cast<uint64_t>(ns);
  const bool imaging = (keeping || cached) &&
                       image_bytes <= std::min(keep_limit, image_ratio * (key.file1.size + key.file2.size));
  if (!from_images) {
    images.complete = false;
    if (imaging) {
      images.key = key;
      images.sizes = sizes;
      images.slot = slot;
      if (images.bytes != image_bytes) {
        images.slots.reset();
        images.bytes = 0;
        images.slots.reset(new std::byte[image_bytes]);
        images.bytes = image_bytes;
      }
    } else {
      images = record_images_t{};
    }
  }
  std::byte* const slots = images.slots.get();
  const auto wave_bytes = [&](int32_t w) -> recbytes_t& {
    return cached || keeping ? kept.waves[static_cast<size_t>(w)] : bytes[w % 2];
  };
  std::atomic<int32_t> nread{0};  // waves read whole
  const auto first_of = [&](int32_t w) { return 1 + w * per_wave; };
  const auto last_of = [&](int32_t w) { return std::min(ns, (w + 1) * per_wave); };
  const auto progress = [](int32_t s) {
    if (options.verbose && datavecs.ndprint > 0 && s % datavecs.ndprint == 0)
      screen() << ff("   subject at:", s) << '\n';
  };
  // reads wave w (files only)
  const auto read_wave = [&](int32_t w) {
    auto& b = wave_bytes(w);
    b.clear();
    for (int32_t s = first_of(w); s <= last_of(w); ++s) {
      progress(s);
      read_recbytes(b, 52, 53);
    }
    ++nread;
  };
  int code = 0;              // the code of the tile that ended the pass
  std::exception_ptr error;  // or its exception
  held_messages stopped;     // the messages of a tile that stopped
  bool ended = false;        // no later tile is worked
  int32_t napply = 0;        // tiles of the wave before whose additions are applied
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
  const bool reading = !incore && !cached && !from_images;
  if (reading) read_next(0);
  // subjects lo[w % 2] .. hi[w % 2] make wave w (none when lo > hi): the
  // waves of the files while they are read, then as long as wave_adds allows
  int32_t lo[2] = {1, ns + 1}, hi[2] = {std::min(ns, per_wave), ns};
#pragma omp parallel num_threads(nthr) if (team && nthr >= 2)
  {
    const int thr = team ? omp_get_thread_num() : 0;
    for (int32_t w = 0;; ++w) {
      if (thr == 0 && !ended && reading && w + 1 < nwave && w + 1 < unread) read_next(w + 1);
      // the items of the wave: the groups of the additions of wave w-1,
      // then the tiles of wave w (unread is written by the first thread
      // before the barrier of wave w-1)
      const int32_t w0 = lo[w % 2], w1 = hi[w % 2];
      const int32_t ngrp = napply > 0 ? static_cast<int32_t>(ngroup) : 0;
      const int32_t ntile = w0 <= w1 && (!reading || w < unread) && !ended ? (w1 - w0) / subject_tile + 1 : 0;
      if (ngrp + ntile == 0) break;  // the same for every thread
      for (int32_t i; (i = claimed[w % 2].next.fetch_add(1)) < ngrp + ntile;) {
        if (i < ngrp) {
          const auto& before = tiles[(w + 1) % 2];
          for (int32_t t = 0; t < napply; ++t) {
            const ordered_adds& a = before[static_cast<size_t>(t)].adds;
            if (ngroup == 1) a.apply();
            else a.apply(static_cast<size_t>(i));
          }
          continue;
        }
        const int32_t t = i - ngrp;
        tile_t& tile = tiles[w % 2][static_cast<size_t>(t)];
        const int32_t s0 = w0 + t * subject_tile, s1 = std::min(w1, s0 + subject_tile - 1);
        int c = 0;
        int32_t upto = s0 - 1;
        tile.error = nullptr;
        tile.adds.clear();
        tile.adds.set_groups(ngroup);
        tile.held.calls.clear();
        hold_messages(&tile.held);
        try {
          datavecs_t& d = recs[static_cast<size_t>(thr)];
          for (int32_t s = s0; s <= s1 && c == 0; ++s) {
            upto = s;
            std::byte* const at = slots + static_cast<size_t>(s - 1) * slot;
            if (incore) {
              get_recdata(d, s, 52, 53);
            } else if (from_images) {
              if (s < s1) __builtin_prefetch(at + 2 * slot - 1);  // the end of the next subject's slot
              load_state(d, at);
            } else {
              const int32_t r = (s - 1) / per_wave;  // the wave of the files that holds s
              get_recdata(d, wave_bytes(r), static_cast<size_t>(s - first_of(r)));
              if (imaging) save_state(d, at);
            }
            c = body(d, s, thr, tile.adds);
          }
        } catch (...) {
          tile.error = std::current_exception();
        }
        hold_messages(nullptr);
        tile.code = c;
        tile.upto = upto;
      }
#pragma omp barrier
#pragma omp single
      {
        // the counter of this wave's buffers is set again for wave w+2;
        // the tiles of wave w applied next: up to the one that ended the pass
        claimed[w % 2].next = 0;
        napply = 0;
        size_t nadds = 0;
        for (int32_t t = 0; t < ntile && !ended; ++t) {
          tile_t& tile = tiles[w % 2][static_cast<size_t>(t)];
          if (!reading)
            for (int32_t s = w0 + t * subject_tile; s <= tile.upto; ++s) progress(s);
          code = tile.code;
          error = tile.error;
          // the messages of the tile in their place; those of a stop are
          // written, and the run stopped, after the pass. The additions of
          // a tile that failed are not applied (they are partial).
          if (error) {
            stopped = std::move(tile.held);
            ended = true;
            break;
          }
          ++napply;
          nadds += tile.adds.size();
          try {
            write_held(tile.held);
          } catch (...) {
            error = std::current_exception();
          }
          ended = code != 0 || error;
        }
        // wave w+1: the next wave of the files, or as many tiles as the
        // additions per tile of wave w allow
        int32_t next = min_tiles;
        if (!reading && napply > 0) {
          const size_t per_tile = std::max<size_t>(1, nadds / static_cast<size_t>(napply));
          next = static_cast<int32_t>(std::clamp<size_t>(wave_adds / per_tile, static_cast<size_t>(min_tiles),
                                                         static_cast<size_t>(max_tiles)));
        }
        const int32_t from = std::max(w0, w1 + 1);
        lo[(w + 1) % 2] = ended ? ns + 1 : from;
        hi[(w + 1) % 2] = static_cast<int32_t>(std::min<int64_t>(ns, from - 1 + int64_t{next} * subject_tile));
      }
    }
  }
  if (keeping) kept.complete = nread == nwave;
  // every subject taken apart and its state kept
  if (imaging) images.complete = code == 0 && !error && !read_error && kept.complete;
  if (images.complete) kept = kept_waves_t{};  // the states stand for the records
  if (error) {
    bool held = false;
    try {
      std::rethrow_exception(error);
    } catch (const held_stop&) {
      held = true;
    } catch (...) {
    }
    write_held(stopped);  // the failing tile's messages; a held stop ends in its stop
    if (held) stoptavrin();
    std::rethrow_exception(error);
  }
  if (code == 0 && read_error) std::rethrow_exception(read_error);
  return code;
}

}  // namespace mme

}  // namespace tvn
