// Hash lists of integer identities: open addressing with a fixed step, so
// that with a prime number of slots the probe sequence of an identity passes
// through every slot before it repeats.
#include <cmath>
#include <new>
#include <stdexcept>

#include "common/hash_tables.h"
#include "common/messages.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/pedigreelist.h"
#include "common/singlestep.h"
#include "common/units.h"
#include "data/data.h"

namespace tvn {

namespace {

constexpr int32_t probe_step = 123;

void check_list(int l) {
  if (l < 1 || l > hash_tables.mlists || !hash_tables.hlist.allocated()) stop_tag("HASH : list no.");
}

// Identities are positive; a negative one has no slot.
void check_id(int32_t id) {
  if (id < 0) {
    errl(1, ff("\"HASH_IT\"", ": negative identity", id));
    write_errlines(1, 1, true);
  }
}

int32_t first_slot(int32_t id) { return id % hash_tables.mlevels + 1; }

int32_t next_slot(int32_t s) {
  const int64_t n = static_cast<int64_t>(s) + probe_step;
  return static_cast<int32_t>(n > hash_tables.mlevels ? n - hash_tables.mlevels : n);
}

}  // namespace

void hash_setup() {
  hash_tables_t& h = hash_tables;
  if (h.mlevels <= probe_step || h.mlists < 1) stop_tag("alloc hashtabs");
  try {
    // the lists made afresh: the slots of fresh memory are zero without
    // being written, and only those the identities reach are ever touched
    h.hlist.clear();
    h.running.clear();
    h.position.clear();
    const Bounds rows{0, h.mlevels}, lists{1, h.mlists};
    h.hlist.alloc_b(rows, lists);
    h.running.alloc_b(rows, lists);
    h.position.alloc_b(rows, lists);
    h.nlevels.alloc(h.mlists);
    h.nfull.alloc(h.mlists);
  } catch (const std::bad_alloc& e) {
    alloc_failure("alloc hashtabs", alloc_bytes(e));
  } catch (const std::length_error&) {
    stop_tag("alloc hashtabs");
  }
}

void hash_deall() {
  hash_tables_t& h = hash_tables;
  // the warning of a list more than 90% full came once: its count at the end
  for (int32_t l = 1; l <= h.nfull.ubound(); ++l)
    if (h.nfull(l) > 0) {
      errl(1, " \"HASH_IT\": hash table list " + std::to_string(l) + " ended with " +
                  std::to_string(h.nlevels(l)) + " identities in " + std::to_string(h.mlevels) + " slots");
      errl(2, "   ... " + std::to_string(h.nfull(l)) + " of them entered after it was 90% full");
      write_errlines(1, 2, false);
    }
  hash_tables.nfull.clear();
  hash_tables.hlist.clear();
  hash_tables.running.clear();
  hash_tables.position.clear();
  hash_tables.nlevels.clear();
}

int32_t hash_find(int32_t id, int l) {
  check_list(l);
  if (id == 0) return 0;
  check_id(id);
  const hash_tables_t& h = hash_tables;
  for (int32_t s = first_slot(id);; s = next_slot(s)) {
    const int32_t v = h.hlist(s, l);
    if (v == id) return h.running(s, l);
    if (v == 0) return 0;
  }
}

namespace {

// The running number of an identity new to list l, with the checks and the
// warning of a list nearly full.
int32_t new_number(int l) {
  hash_tables_t& h = hash_tables;
  const int32_t n = ++h.nlevels(l);
  if (n >= h.mlevels) {
    errl(1, ff("\"HASH_IT\"", ": size of hash table exceeded", h.mlevels));
    write_errlines(1, 1, true);
  }
  if (n > static_cast<int32_t>(std::lround(0.9 * h.mlevels))) {
    // once per list: the count follows when the list is released
    if (h.nfull(l)++ == 0) {
      errl(1, ff("\"HASH_IT\"", ": hash table >90% full"));
      write_errlines(1, 1, false);
    }
  }
  return n;
}

}  // namespace

int32_t hash_it(int32_t id, int l) {
  check_list(l);
  if (id == 0) return 0;
  check_id(id);
  hash_tables_t& h = hash_tables;
  int32_t s = first_slot(id);
  for (;; s = next_slot(s)) {
    const int32_t v = h.hlist(s, l);
    if (v == id) return h.running(s, l);
    if (v == 0) break;
  }
  const int32_t n = new_number(l);
  h.hlist(s, l) = id;
  h.running(s, l) = n;
  h.position(n, l) = s;
  return n;
}

int32_t HashDirect::enter_new(int32_t id) {
  if (id <= 0 || id >= size_) return hash_it(id, l_);
  check_list(l_);
  if (slot_.empty()) slot_.resize(static_cast<size_t>(size_));
  return slot_[static_cast<size_t>(id)] = new_number(l_);
}

void idvec2hash() {
  int32_t p = 1, n = 0;
  if (options.hinvonly) {
    n = numbers.nanim;
    if (n < 1) stop_tag("idvec2hash");
  } else {
    const int32_t k = singlestep.krndmark;
    if (k < 1 || !pedigreelist.iranno.allocated() || k > pedigreelist.iranno.ubound())
      stop_tag("idvec2hash");
    p = pedigreelist.iranno(k);
    if (p < 1 || p > pedigreelist.nannew.ubound()) stop_tag("idvec2hash");
    n = pedigreelist.nannew(p);
  }
  if (n > hash_tables.mlevels) {
    screen() << " hash table too small \n";
    stoptavrin();
  }
  if (n > 0 && (!pedigreelist.idwec.allocated() || n > pedigreelist.idwec.extent(1) ||
                p > pedigreelist.idwec.ubound(2)))
    stop_tag("idvec2hash");
  hash_tables.mlists = 1;
  hash_setup();
  for (int32_t i = 1; i <= n; ++i) {
    const int32_t id = pedigreelist.idwec(i, p);
    if (id != 0) hash_it(id, 1);
  }
}

}  // namespace tvn
