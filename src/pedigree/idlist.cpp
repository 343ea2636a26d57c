// The sorted identity list of the pedigree list and the check of one
// pedigree record.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/bigpages.h"
#include "common/filenames.h"
#include "common/freeread.h"
#include "common/messages.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/parameters.h"
#include "common/pedigreelist.h"
#include "common/units.h"
#include "data/data.h"
#include "pedigree/ped_internal.h"

namespace tvn::ped {

// Collects the animal identities into one sorted list without duplicates and judges pedigree
// records. Identities enter singly or as a vector; those that cannot be appended in ascending
// order wait until a flush reduces them to distinct values and merges them in, within the capacity
// computed first. numbers.nanim follows the merged list, so a caller adding identities singly must
// flush before relying on it. Record checks share one set of rules, used silently for bulk
// screening and with messages for the record that stops the run.
int64_t idlist_capacity() {
  int64_t factor = 1;
  if (options.bluponly) factor = 2;
  if (options.solvitonly || options.s2step || options.s5step) factor = 25;
  // The product is formed in 64 bits: a limit of 100 million times 25 is 2.5 billion, beyond a
  // 4-byte integer.
  const int64_t want = static_cast<int64_t>(parameters.maxan) * factor;
  const int64_t limit = static_cast<int64_t>(numbers.ibig) - 1;
  return std::max<int64_t>(0, std::min(want, limit));
}

namespace {

// Ascending order by the threads: blocks sorted side by side, then merged
// pairwise; the order of integers is the one order at any block count.
void sort_ids(std::vector<int32_t>& v) {
  const int64_t n = static_cast<int64_t>(v.size());
  // Short vectors and calls from inside a parallel region take the plain sort; otherwise at most
  // 16 blocks are used.
  const int nb = n < (int64_t{1} << 16) || omp_in_parallel() ? 1 : std::min(omp_get_max_threads(), 16);
  if (nb <= 1) {
    std::sort(v.begin(), v.end());
    return;
  }
  std::vector<int64_t> cut(static_cast<size_t>(nb) + 1);
  for (int b = 0; b <= nb; ++b) cut[static_cast<size_t>(b)] = n * b / nb;
  // The block index is clamped to nb, so a last run shorter than the others ends at the end of the
  // vector.
  const auto at = [&](int b) { return v.begin() + cut[static_cast<size_t>(std::min(b, nb))]; };
#pragma omp parallel for schedule(static)
  for (int b = 0; b < nb; ++b) std::sort(at(b), at(b + 1));
  // Runs double in width each round. With five blocks, 0-1 and 2-3 merge first, then 0-3, then
  // block 4 joins; a run without a partner waits for a later round.
  for (int w = 1; w < nb; w *= 2) {
#pragma omp parallel for schedule(static)
    for (int b = 0; b < nb - w; b += 2 * w) std::inplace_merge(at(b), at(b + w), at(b + 2 * w));
  }
}

}  // namespace

std::vector<int32_t> distinct_ids(const std::vector<int32_t>& v, size_t stride, bool* repeated) {
  // Rounded up, so that a last incomplete stride still counts its first element: 7 values at
  // stride 3 give places 0, 3 and 6.
  const auto n = static_cast<int64_t>((v.size() + stride - 1) / stride);
  const bool team = n >= 65536 && !omp_in_parallel();
  const auto at = [&](int64_t k) { return v[static_cast<size_t>(k) * stride]; };
  // These starting values leave hi at 0 when no value is positive, and the result is then empty.
  int32_t lo = INT32_MAX, hi = 0;
#pragma omp parallel for schedule(static) reduction(min : lo) reduction(max : hi) if (team)
  for (int64_t k = 0; k < n; ++k) {
    const int32_t x = at(k);
    if (x > 0) lo = std::min(lo, x), hi = std::max(hi, x);
  }
  bool rep = false;
  std::vector<int32_t> u;
  if (hi < 1) {
  } else if (int64_t{hi} - lo < 4 * n + 1024) {
    // a dense range: each value marked in a table over it, the marked
    // places then listed in order, tile by tile
    const int64_t range = int64_t{hi} - lo + 1;
    std::vector<uint8_t, zeroed_allocator<uint8_t>> mark(static_cast<size_t>(range));
#pragma omp parallel for schedule(static) reduction(|| : rep) if (team)
    for (int64_t k = 0; k < n; ++k) {
      const int32_t x = at(k);
      if (x < 1) continue;
      // Several threads may mark the same value, so the access is atomic. Relaxed order is enough
      // because the loop ends in a barrier before the marks are read.
      std::atomic_ref<uint8_t> m(mark[static_cast<size_t>(x - lo)]);
      // The exchange stands left of the || so that it runs even when rep is already true;
      // otherwise later values would stay unmarked.
      if (repeated) rep = m.exchange(1, std::memory_order_relaxed) != 0 || rep;
      else m.store(1, std::memory_order_relaxed);
    }
    constexpr int64_t tile = int64_t{1} << 16;
    const int64_t nt = (range + tile - 1) / tile;
    // Counts are stored one place up, so that the running sum turns them into start positions:
    // tiles with 3, 0 and 2 marks give 0, 3, 3, 5. Each thread can then write its tile without
    // touching another's part of u.
    std::vector<int64_t> first(static_cast<size_t>(nt) + 1, 0);
#pragma omp parallel for schedule(static) if (team)
    for (int64_t t = 0; t < nt; ++t) {
      int64_t c = 0;
      for (int64_t i = t * tile, e = std::min(range, i + tile); i < e; ++i) c += mark[static_cast<size_t>(i)];
      first[static_cast<size_t>(t) + 1] = c;
    }
    for (int64_t t = 0; t < nt; ++t) first[static_cast<size_t>(t) + 1] += first[static_cast<size_t>(t)];
    u.resize(static_cast<size_t>(first[static_cast<size_t>(nt)]));
#pragma omp parallel for schedule(static) if (team)
    for (int64_t t = 0; t < nt; ++t) {
      int32_t* to = u.data() + first[static_cast<size_t>(t)];
      for (int64_t i = t * tile, e = std::min(range, i + tile); i < e; ++i)
        if (mark[static_cast<size_t>(i)]) *to++ = static_cast<int32_t>(lo + i);
    }
  } else {
    // A sparse range would need a table much larger than the data, so the values themselves are
    // sorted: 1000 values take this path once they span 5024 places or more.
    u.reserve(static_cast<size_t>(n));
    for (int64_t k = 0; k < n; ++k)
      if (at(k) > 0) u.push_back(at(k));
    sort_ids(u);
    const auto end = std::unique(u.begin(), u.end());
    rep = end != u.end();
    u.erase(end, u.end());
  }
  if (repeated) *repeated = rep;
  return u;
}

void toomany_animals(int64_t cap) {
  errl(1, ff("**** Too many animals in pedigree - current max. is", static_cast<int32_t>(cap)));
  write_errlines(1, 1, true);
  stoptavrin();
}

// The vector is taken by value because the partial sort reorders it. With 10 distinct data IDs, 6
// missing give the warning and 5 the note.
void note_ids_not_in_pedigree(std::vector<int32_t> ids, int64_t of_data) {
  if (ids.empty()) return;
  constexpr size_t shown = 5;
  const size_t n = ids.size();
  std::partial_sort(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(std::min(shown, n)), ids.end());
  std::string first;
  for (size_t k = 0; k < std::min(shown, n); ++k) first += " " + std::to_string(ids[k]);
  const std::string file = "the pedigree file \"" + rtrim(filenames.pedfile) + "\"";
  const std::string which =
      std::string(" ... ") + (n == 1 ? "it is" : n <= shown ? "they are" : "the smallest of them:") + first;
  // most of the data's animals without a pedigree: their relationships are
  // lost, most likely to IDs coded otherwise than in the pedigree file
  if (2 * static_cast<int64_t>(n) > of_data) {
    char share[16];
    std::snprintf(share, sizeof share, "%.1f", 100.0 * static_cast<double>(n) / static_cast<double>(of_data));
    errl(1, " WARNING: " + std::to_string(n) + " of the " + std::to_string(of_data) + " animal IDs of the data (" +
                share + " %) are not in " + file);
    errl(2, " ... each is taken as a base animal, without relationships: do the data and the pedigree file give");
    errl(3, "     the animals the same IDs?");
    errl(4, which);
    write_errlines(1, 4, false);
    return;
  }
  errl(1, " Note: " + std::to_string(n) + " animal ID" + (n == 1 ? " of the data is" : "s of the data are") +
              " not in " + file + ": each is taken as a base animal");
  errl(2, which);
  write_errlines(1, 2, false);
}

namespace {

const char* role_text(int col) {
  static const char* roles[] = {"anim", "sire", "dam "};
  // A column outside 1 to 3 is named as the animal.
  return roles[(col >= 1 && col <= 3) ? col - 1 : 0];
}
}  // namespace

// The identity arrives in 64 bits so that a value too large for 4 bytes is refused with its true
// digits instead of being cut.
void IdList::add(int64_t id64, int col) {
  if (id64 < 1 || id64 > numbers.ibig) {
    const bool small = id64 >= INT32_MIN && id64 <= INT32_MAX;
    errl(1, small ? ff("Error in pedigrees: invalid animal ID", static_cast<int32_t>(id64), " ",
                       role_text(col))
                  : ff("Error in pedigrees: invalid animal ID", id64, " ", role_text(col)));
    write_errlines(1, 1, true);
    stoptavrin();
  }
  const auto id = static_cast<int32_t>(id64);
  if (ids_.empty() || id > ids_.back()) {
    if (static_cast<int64_t>(ids_.size()) >= cap_) {
      flush();  // the waiting ones may hold this one already; they count first
      if (!ids_.empty() && id <= ids_.back()) {
        // The flush raised the last identity to at least id, so this second call goes past the
        // append branch and cannot return here.
        add(id, col);
        return;
      }
      if (static_cast<int64_t>(ids_.size()) >= cap_) toomany_animals(cap_);
    }
    ids_.push_back(id);
  } else if (id != ids_.back()) {
    // The identity may be listed or waiting already; merge drops such repeats.
    wait_.push_back(id);
    // Waiting for a batch as long as the list keeps merges rare: a list of one million is not
    // rewritten until one million have arrived out of order.
    if (wait_.size() >= std::max<size_t>(65536, ids_.size())) flush();
  }
  // Waiting identities are not counted here until a flush.
  numbers.nanim = static_cast<int32_t>(ids_.size());
}

bool IdList::merge(const std::vector<int32_t>& v) {
  std::vector<int32_t> fresh = distinct_ids(v);
  if (!ids_.empty()) {
    // keep only identities not listed yet
    std::vector<int32_t> known;
    known.swap(fresh);
    fresh.reserve(known.size());
    // Both inputs are sorted and distinct, as set_difference needs, so fresh stays sorted and
    // shares nothing with the list.
    std::set_difference(known.begin(), known.end(), ids_.begin(), ids_.end(), std::back_inserter(fresh));
  }
  // Tested before ids_ is touched, which leaves the list unchanged on failure.
  if (static_cast<int64_t>(ids_.size() + fresh.size()) > cap_) return false;
  if (ids_.empty()) {
    ids_ = std::move(fresh);
    return true;
  }
  // Kept as an offset because the insert may move the storage and invalidate iterators.
  const auto mid = static_cast<std::ptrdiff_t>(ids_.size());
  ids_.insert(ids_.end(), fresh.begin(), fresh.end());
  std::inplace_merge(ids_.begin(), ids_.begin() + mid, ids_.end());
  return true;
}

void IdList::flush() {
  if (!wait_.empty()) {
    if (!merge(wait_)) toomany_animals(cap_);
    wait_.clear();
    wait_.shrink_to_fit();
  }
  numbers.nanim = static_cast<int32_t>(ids_.size());
}

bool IdList::add_all(const std::vector<int32_t>& v) {
  // The waiting identities take their share of the capacity first, and numbers.nanim is already
  // right if the merge of v is then refused.
  flush();
  if (!merge(v)) return false;
  numbers.nanim = static_cast<int32_t>(ids_.size());
  return true;
}

namespace {

// The faults of the integer block of a record (animal, sire, dam, with
// "SIRE+MGD" the maternal grand-dam when n >= 4): fault(text) for each, in
// the order of their messages, text() making the message; whether one of
// them stops the run.
template <class Fault>
bool block_faults(const int32_t* blk, size_t n, Fault&& fault) {
  const int32_t ia = blk[0], is = blk[1], id = blk[2];
  const int32_t big = numbers.ibig;
  // Builds a callable that formats the text on demand, so a handler that ignores it, as in
  // block_ok, pays for no formatting.
  const auto three = [&](const char* text) { return [=] { return ff(text, ia, is, id); }; };
  bool err = false;
  if (ia < 1 || ia > big) fault([=] { return ff("Invalid animal ID", ia); }), err = true;
  if (is < 0 || is > big) fault([=] { return ff("Invalid sire ID  ", is); }), err = true;
  if (id < 0 || id > big) fault([=] { return ff("Invalid dam ID   ", id); }), err = true;
  if (options.siremgd && n >= 4) {
    const int32_t ig = blk[3];
    const auto four = [&](const char* text) { return [=] { return ff(text, ia, is, id, ig); }; };
    if (ig < 0 || ig > big) fault([=] { return ff("Invalid MGDam ID   ", ig); }), err = true;
    if (ia < ig) fault(four("Animal ID smaller than MGD ID")), err = true;
    if (ia == ig) fault(four("Animal and MGD ID identical")), err = true;
    if (is > 0 && is == ig) fault(four("Sire and MGD ID identical")), err = true;
    if (id > 0 && id == ig) fault(four("MGS and MGD ID identical")), err = true;
  }
  // Together with the two tests for equality, this leaves each parent of an accepted record below
  // its animal, so accepted records cannot form a loop.
  if (ia < is || ia < id) fault(three("Animal ID smaller than parent ID")), err = true;
  if (ia == is) fault(three("Animal and sire ID identical")), err = true;
  if (ia == id) fault(three("Animal and dam ID identical ")), err = true;
  if (!options.selfing && !options.siremodel && is > 0 && is == id) {
    fault(three("Sire and dam ID identical  "));
    // With metafounders the text is still passed on but does not refuse the record by itself.
    if (!options.metafounder) err = true;
  }
  return err;
}

}  // namespace

// The block must hold at least three integers, whatever n says.
bool block_ok(const int32_t* blk, size_t n) {
  return !block_faults(blk, n, [](const auto&) {});
}

int64_t first_refused(const std::vector<int32_t>& all, int nint) {
  const auto n = static_cast<int64_t>(all.size() / static_cast<size_t>(nint));
  // Each thread keeps its own smallest refused index and the reduction takes the least of them, so
  // the answer does not depend on the number of threads.
  int64_t bad = n;
#pragma omp parallel for schedule(static) reduction(min : bad) if (n >= 65536)
  for (int64_t k = 0; k < n; ++k)
    if (k < bad && !block_ok(all.data() + k * nint, static_cast<size_t>(nint))) bad = k;
  return bad;
}

std::vector<int32_t> pedigree_loop(int32_t from, int32_t parent) {
  // the parents of every animal of the file, from its first record
  std::unordered_map<int32_t, std::pair<int32_t, int32_t>> parents;
  LineReader in;
  if (in.open(rtrim(filenames.pedfile)) != 0) return {};
  std::string_view line;
  // Blank lines do not count towards the records to skip.
  for (int32_t k = 0; k < pedigreelist.nskip_precs;)
    if (!in.next(line)) return {};
    else if (!blank_line(line)) ++k;
  while (in.next(line)) {
    FreeReader r(line);
    int32_t a = 0, s = 0, d = 0;
    if (r.next(a) == ReadStatus::ok && r.next(s) == ReadStatus::ok && r.next(d) == ReadStatus::ok)
      parents.try_emplace(a, s, d);
  }
  // the ancestors of parent, each with the offspring it was reached from
  std::unordered_map<int32_t, int32_t> via{{parent, from}};
  std::vector<int32_t> todo{parent};
  // The key -from marks a closed loop. It cannot clash with an ancestor, since codes of 0 or less
  // are passed over.
  while (!todo.empty() && !via.count(-from)) {
    const int32_t x = todo.back();
    todo.pop_back();
    const auto p = parents.find(x);
    if (p == parents.end()) continue;
    for (const int32_t q : {p->second.first, p->second.second}) {
      if (q <= 0) continue;
      if (q == from) {
        via[-from] = x;  // the loop closes at x
        break;
      }
      // An ancestor is queued on its first visit and not again, so the search ends even if the
      // file holds other loops.
      if (via.try_emplace(q, x).second) todo.push_back(q);
    }
  }
  if (!via.count(-from)) return {};
  std::vector<int32_t> chain{from};
  // Walks back down from the closing ancestor, hence the reversal. If 5 has parent 9, 9 has parent
  // 7 and 7 has parent 5, the walk gives 5, 7, 9 and the result is 5, 9, 7, 5.
  for (int32_t x = via[-from]; x != from; x = via[x]) chain.push_back(x);
  std::reverse(chain.begin() + 1, chain.end());
  chain.push_back(from);
  return chain;
}

void ped_check(const std::vector<int32_t>& blk, const PedReader* rd) {
  int k = 1;
  const bool err = block_faults(blk.data(), blk.size(), [&](const auto& text) { errl(++k, text()); });
  if (!err) {
    // A text that did not refuse the record is blanked, so that it does not turn up in a later
    // message.
    for (int j = 2; j <= k; ++j) errl(j, "");
    return;
  }
  if (!rd) {
    errl(1, ff("***** ERROR(S) in pedigree file"));
    write_errlines(1, k, true);
    stoptavrin();
  }
  errl(1, ff("***** ERROR(S) in pedigree file \"" + rtrim(filenames.pedfile) + "\", line " +
             std::to_string(rd->line_no())));
  // a parent (or maternal grand-dam) numbered above its offspring
  const int32_t ia = blk[0];
  std::vector<int32_t> above;
  for (size_t c = 1; c < std::min<size_t>(blk.size(), options.siremgd ? 4 : 3); ++c)
    if (blk[c] > ia) above.push_back(blk[c]);
  if (!above.empty()) {
    std::vector<int32_t> loop;
    // The whole file is read again for each candidate until one closes a loop, a cost met only
    // when the run is about to stop.
    for (size_t c = 0; c < above.size() && loop.empty(); ++c) loop = pedigree_loop(ia, above[c]);
    if (!loop.empty()) {
      std::string chain;
      for (const int32_t x : loop) chain += (chain.empty() ? "" : " -> ") + std::to_string(x);
      errl(++k, " ... a loop in the pedigree: " + chain + " (each ID followed by one of its parents)");
      errl(++k, " ... no animal can be its own ancestor: correct the parents of these records");
    } else {
      errl(++k, " ... animal IDs are whole numbers, every parent's ID smaller than its offspring's:");
      errl(++k, "     number the animals so that parents come before their offspring");
    }
  }
  write_errlines(1, k, true);
  stoptavrin();
}

}  // namespace tvn::ped
