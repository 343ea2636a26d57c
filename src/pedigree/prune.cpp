// Relationship-matrix numbers, pedigree slots and the pruning of one slot.
#include <algorithm>

#include "common/fformat.h"
#include "common/geneticgroups.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/pedigreelist.h"
#include "common/singlestep.h"
#include "common/units.h"
#include "pedigree/ped_internal.h"
#include "pedigree/pedlist.h"

namespace tvn {

namespace {

bool pedigree_based(int k) {
  const std::string c = rtrim(model.kovrnd(k));
  return c == "NRM" || c == "SEX" || c == "HIN";
}

}  // namespace

void set_iranno() {
  const int kr = numbers.krand;
  auto& ir = pedigreelist.iranno;
  ir.alloc(std::max(kr, 0));
  ir.fill(0);
  int32_t n = 0;
  // a number taken over from another effect; a new one when that has none
  const auto take = [&](int32_t other) { return other > 0 ? other : ++n; };
  for (int k = 1; k <= kr; ++k) {
    if (!pedigree_based(k)) continue;
    if (options.solvitonly) {
      ir(k) = 1;
      n = std::max(n, 1);
      continue;
    }
    if (options.s5step) {
      const int32_t kp = singlestep.krndpoly, km = singlestep.krndmark;
      if (kp < 0) {
        ir(k) = 1;
        n = std::max(n, 1);
        continue;
      }
      if (k == km && kp > 0 && kp < km) {
        ir(k) = take(ir(kp));
        continue;
      }
      if (k == kp && kp > km && km >= 1) {
        ir(k) = take(ir(km));
        continue;
      }
      if (k == km || k == kp) {
        ir(k) = ++n;
        continue;
      }
    }
    // an earlier "NRM" effect of the same name shares its matrix; a
    // diagonal effect matches names from their second character on
    const std::string name = padto(model.krandom(k), 20);
    int32_t found = 0;
    for (int j = 1; j < k && found == 0; ++j) {
      if (rtrim(model.kovrnd(j)) != "NRM" || ir(j) <= 0) continue;
      const std::string other = padto(model.krandom(j), 20);
      if (rtrim(other) == rtrim(name) ||
          (model.diagonal.allocated() && model.diagonal(k) && other.substr(1) == name.substr(1)))
        found = ir(j);
    }
    ir(k) = found > 0 ? found : ++n;
  }
  if (options.verbose) {
    const int32_t mx = kr >= 1 ? *std::max_element(ir.begin(), ir.end()) : 0;
    screen() << ff("no. of NRM matrices ", " ", n, " ", mx) << '\n';
  }
}

namespace ped {

void PruneWork::alloc(int32_t nanim) {
  nrecs.alloc_b(Bounds{0, nanim});
  nprogs.alloc(nanim);
  newnum.alloc_b(Bounds{0, nanim});
}

int32_t slot_count() {
  int32_t p = 1;
  for (int32_t v : pedigreelist.iranno) p = std::max(p, v);
  return p;
}

void copy_slots(int32_t np) {
  auto& pl = pedigreelist;
  const int32_t n = numbers.nanim;
  pl.idwec.alloc(n, np);
  pl.jdwec.alloc(n, np);
  pl.kdwec.alloc(n, np);
  pl.nannew.alloc(np);
  for (int p = 1; p <= np; ++p) {
    for (int32_t i = 1; i <= n; ++i) {
      pl.idwec(i, p) = pl.idvec(i);
      pl.jdwec(i, p) = pl.jdvec(i);
      pl.kdwec(i, p) = pl.kdvec(i);
    }
    pl.nannew(p) = n;
  }
  pl.jdvec.clear();
  pl.kdvec.clear();
  const auto copy = [&](auto& from, auto& to) {
    to.alloc(n, np);
    for (int p = 1; p <= np; ++p)
      for (int32_t i = 1; i <= n; ++i) to(i, p) = from(i);
    from.clear();
  };
  if (options.siremgd && pl.ldvec.allocated()) copy(pl.ldvec, pl.ldwec);
  if (pl.sexpredef && pl.jsex.allocated()) copy(pl.jsex, pl.jwsex);
  if (pl.inbrpredef && pl.jnbreed.allocated()) copy(pl.jnbreed, pl.jwinbr);
  // group vectors are renumbered with each slot; the full list stays as read
  auto& gg = geneticgroups;
  gg.gprops_wec.clear();
  if (gg.gengroups && gg.nggroups >= 1 && gg.gprops_all.allocated() &&
      gg.gprops_all.extent(2) >= n) {
    const int32_t ng = gg.nggroups;
    gg.gprops_wec.alloc(ng, n, np);
    for (int p = 1; p <= np; ++p)
      for (int32_t i = 1; i <= n; ++i)
        for (int32_t g = 1; g <= ng; ++g) gg.gprops_wec(g, i, p) = gg.gprops_all(g, i);
  }
}

void count_progeny(int p, PruneWork& w) {
  const auto& pl = pedigreelist;
  w.nprogs.fill(0);
  for (int32_t i = 1; i <= numbers.nanim; ++i) {
    if (pl.jdwec(i, p) > 0) ++w.nprogs(pl.jdwec(i, p));
    if (pl.kdwec(i, p) > 0) ++w.nprogs(pl.kdwec(i, p));
  }
}

// The rules remove, loop by loop, founders without records and with at most
// one offspring (rule 1) and, in the first loop, animals without records and
// offspring (rule 2); the counts of records and offspring are those before
// pruning. An animal therefore goes in the loop after the last of its known
// parents went by rule 1, and parents precede their offspring, so one
// ascending pass finds the loop of every animal.
int32_t prune_slot(int p, PruneWork& w) {
  auto& pl = pedigreelist;
  const int32_t n = numbers.nanim;
  std::vector<int32_t> loop(static_cast<size_t>(n) + 1, 0);
  std::vector<char> rule(static_cast<size_t>(n) + 1, 0);
  std::vector<int32_t> n1, n2;  // animals of rule 1 and 2 per loop
  const auto note = [&](int32_t i, int32_t l, char r) {
    loop[i] = l;
    rule[i] = r;
    if (n1.size() < static_cast<size_t>(l)) n1.resize(l, 0), n2.resize(l, 0);
    ++(r == 1 ? n1 : n2)[l - 1];
  };
  for (int32_t i = 1; i <= n; ++i) {
    if (pl.idwec(i, p) <= 0 || w.nrecs(i) >= 1) continue;
    const int32_t s = pl.jdwec(i, p), d = pl.kdwec(i, p);
    if (s < 1 && d < 1) {
      if (w.nprogs(i) <= 1) note(i, 1, 1);
      continue;
    }
    if (w.nprogs(i) < 1) {
      note(i, 1, 2);
      continue;
    }
    if (w.nprogs(i) > 1) continue;
    int32_t l = 0;
    bool gone = true;
    for (int32_t q : {s, d}) {
      if (q < 1) continue;
      if (q < i && rule[q] == 1) l = std::max(l, loop[q]);
      else gone = false;
    }
    if (gone) note(i, l + 1, 1);
  }
  if (options.verbose || options.details) {
    for (size_t l = 0; l < n1.size(); ++l)
      screen() << "    Pruning : loop=" << fmt_i(static_cast<int64_t>(l + 1), 4) << fmt_i(n1[l], 7)
               << fmt_i(n2[l], 7) << '\n';
  }
  // renumber the animals that stay; parents precede their offspring, so a
  // parent's new number is known when its offspring moves
  auto& nn = w.newnum;
  nn.fill(0);
  auto& gg = geneticgroups;
  const bool groups = gg.gengroups && gg.nggroups >= 1 && gg.gprops_wec.allocated();
  int32_t m = 0;
  for (int32_t i = 1; i <= n; ++i) {
    if (pl.idwec(i, p) == 0 || loop[i] > 0) continue;
    nn(i) = ++m;
    const int32_t s = pl.jdwec(i, p), d = pl.kdwec(i, p);
    pl.idwec(m, p) = pl.idwec(i, p);
    w.nrecs(m) = w.nrecs(i);
    w.nprogs(m) = w.nprogs(i);
    pl.jdwec(m, p) = s > 0 ? nn(s) : 0;
    pl.kdwec(m, p) = d > 0 ? nn(d) : 0;
    if (pl.jwsex.allocated()) pl.jwsex(m, p) = pl.jwsex(i, p);
    if (pl.jwinbr.allocated()) pl.jwinbr(m, p) = pl.jwinbr(i, p);
    if (groups)
      for (int32_t g = 1; g <= gg.nggroups; ++g) gg.gprops_wec(g, m, p) = gg.gprops_wec(g, i, p);
  }
  pl.nannew(p) = m;
  return m;
}

}  // namespace ped
}  // namespace tvn
