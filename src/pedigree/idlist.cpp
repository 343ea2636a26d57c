// The sorted identity list of the pedigree list and the check of one
// pedigree record.
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/messages.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/parameters.h"
#include "pedigree/ped_internal.h"

namespace tvn::ped {

int64_t idlist_capacity() {
  int64_t factor = 1;
  if (options.bluponly) factor = 2;
  if (options.solvitonly || options.s2step || options.s5step) factor = 25;
  const int64_t want = static_cast<int64_t>(parameters.maxan) * factor;
  const int64_t limit = static_cast<int64_t>(numbers.ibig) - 1;
  return std::max<int64_t>(0, std::min(want, limit));
}

void toomany_animals(int64_t cap) {
  errl(1, ff("**** Too many animals in pedigree - current max. is", static_cast<int32_t>(cap)));
  write_errlines(1, 1, true);
  stoptavrin();
}

namespace {

// Ascending order by the threads: blocks sorted side by side, then merged
// pairwise; the order of integers is the one order at any block count.
void sort_ids(std::vector<int32_t>& v) {
  const int64_t n = static_cast<int64_t>(v.size());
  const int nb = n < (int64_t{1} << 16) || omp_in_parallel() ? 1 : std::min(omp_get_max_threads(), 16);
  if (nb <= 1) {
    std::sort(v.begin(), v.end());
    return;
  }
  std::vector<int64_t> cut(static_cast<size_t>(nb) + 1);
  for (int b = 0; b <= nb; ++b) cut[static_cast<size_t>(b)] = n * b / nb;
  const auto at = [&](int b) { return v.begin() + cut[static_cast<size_t>(std::min(b, nb))]; };
#pragma omp parallel for schedule(static)
  for (int b = 0; b < nb; ++b) std::sort(at(b), at(b + 1));
  for (int w = 1; w < nb; w *= 2) {
#pragma omp parallel for schedule(static)
    for (int b = 0; b < nb - w; b += 2 * w) std::inplace_merge(at(b), at(b + w), at(b + 2 * w));
  }
}

const char* role_text(int col) {
  static const char* roles[] = {"anim", "sire", "dam "};
  return roles[(col >= 1 && col <= 3) ? col - 1 : 0];
}
}  // namespace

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
        add(id, col);
        return;
      }
      if (static_cast<int64_t>(ids_.size()) >= cap_) toomany_animals(cap_);
    }
    ids_.push_back(id);
  } else if (id != ids_.back()) {
    wait_.push_back(id);
    if (wait_.size() >= std::max<size_t>(65536, ids_.size())) flush();
  }
  numbers.nanim = static_cast<int32_t>(ids_.size());
}

void IdList::flush() {
  if (!wait_.empty()) {
    sort_ids(wait_);
    wait_.erase(std::unique(wait_.begin(), wait_.end()), wait_.end());
    // keep only identities not listed yet
    std::vector<int32_t> fresh;
    fresh.reserve(wait_.size());
    std::set_difference(wait_.begin(), wait_.end(), ids_.begin(), ids_.end(),
                        std::back_inserter(fresh));
    wait_.clear();
    wait_.shrink_to_fit();
    if (static_cast<int64_t>(ids_.size() + fresh.size()) > cap_) toomany_animals(cap_);
    const auto mid = static_cast<std::ptrdiff_t>(ids_.size());
    ids_.insert(ids_.end(), fresh.begin(), fresh.end());
    std::inplace_merge(ids_.begin(), ids_.begin() + mid, ids_.end());
  }
  numbers.nanim = static_cast<int32_t>(ids_.size());
}

void ped_check(const std::vector<int32_t>& blk) {
  const int32_t ia = blk[0], is = blk[1], id = blk[2];
  const int32_t big = numbers.ibig;
  int k = 1;
  auto fail = [&](const std::string& s) { errl(++k, s); };
  const auto three = [&](const char* text) { return ff(text, ia, is, id); };
  bool err = false;
  if (ia < 1 || ia > big) fail(ff("Invalid animal ID", ia)), err = true;
  if (is < 0 || is > big) fail(ff("Invalid sire ID  ", is)), err = true;
  if (id < 0 || id > big) fail(ff("Invalid dam ID   ", id)), err = true;
  if (options.siremgd && blk.size() >= 4) {
    const int32_t ig = blk[3];
    const auto four = [&](const char* text) { return ff(text, ia, is, id, ig); };
    if (ig < 0 || ig > big) fail(ff("Invalid MGDam ID   ", ig)), err = true;
    if (ia < ig) fail(four("Animal ID smaller than MGD ID")), err = true;
    if (ia == ig) fail(four("Animal and MGD ID identical")), err = true;
    if (is > 0 && is == ig) fail(four("Sire and MGD ID identical")), err = true;
    if (id > 0 && id == ig) fail(four("MGS and MGD ID identical")), err = true;
  }
  if (ia < is || ia < id) fail(three("Animal ID smaller than parent ID")), err = true;
  if (ia == is) fail(three("Animal and sire ID identical")), err = true;
  if (ia == id) fail(three("Animal and dam ID identical ")), err = true;
  if (!options.selfing && !options.siremodel && is > 0 && is == id) {
    fail(three("Sire and dam ID identical  "));
    if (!options.metafounder) err = true;
  }
  if (!err) {
    for (int j = 2; j <= k; ++j) errl(j, "");
    return;
  }
  errl(1, ff("***** ERROR(S) in pedigree file"));
  write_errlines(1, k, true);
  stoptavrin();
}

}  // namespace tvn::ped
