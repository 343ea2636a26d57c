// The core animals of the APY forms: marked with type 3 among the genotyped
// animals, by the pedigree's marks, in running-number order, at random, or
// by the number of progeny.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/hhinverse.h"
#include "common/labels.h"
#include "common/messages.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/pedigreelist.h"
#include "common/randoms.h"
#include "common/singlestep.h"
#include "common/units.h"
#include "genomic/genomic.h"

namespace tvn {

namespace {

// "PROGY": the genotyped animals with the most progeny, ties to the lower
// running number, then those without progeny in running-number order (the
// order of choosing the largest count again and again).
void core_by_progeny(Vec<int32_t>& it, int32_t nanim, int32_t ncore) {
  const pedigreelist_t& pl = pedigreelist;
  // One element more than there are animals, so that running numbers index it directly; element 0
  // stays unused.
  std::vector<int32_t> nprog(static_cast<size_t>(nanim) + 1, 0);
  for (int32_t i = 1; i <= nanim; ++i) {
    // Progeny are counted over the whole pedigree, genotyped or not. Parent codes outside 1 to
    // nanim are passed over, as they would index beyond the counts.
    const int32_t s = pl.jdwec(i, 1), d = pl.kdwec(i, 1);
    if (s > 0 && s <= nanim) ++nprog[static_cast<size_t>(s)];
    if (d > 0 && d <= nanim) ++nprog[static_cast<size_t>(d)];
  }
  errl(1, " Selecting \"core\" animals with the most progeny");
  int32_t with = 0, most = -1;
  std::vector<int32_t> cand;
  for (int32_t i = 1; i <= nanim; ++i) {
    const int32_t c = nprog[static_cast<size_t>(i)];
    if (it(i) > 1 && c >= 1) ++with;
    if (it(i) == 2) {
      cand.push_back(i);
      most = std::max(most, c);
    }
  }
  errl(2, f2("No. of genotyped animals with progeny", with));
  errl(3, f2("Max. no. of progeny found ", most));
  // Candidates were collected in running-number order and the sort is stable, which settles ties:
  // animals 4, 7 and 9 with 2, 5 and 2 progeny come out as 7, 4, 9.
  std::stable_sort(cand.begin(), cand.end(), [&](int32_t a, int32_t b) {
    return nprog[static_cast<size_t>(a)] > nprog[static_cast<size_t>(b)];
  });
  int32_t chosen_with = 0;
  // No bounds check is needed on cand: set_apycore has turned all marks back to type 2 and made
  // sure that ncore is below the number of genotyped animals.
  for (int32_t k = 0; k < ncore; ++k) {
    const int32_t a = cand[static_cast<size_t>(k)], c = nprog[static_cast<size_t>(a)];
    it(a) = 3;
    if (c > 0) ++chosen_with;
    if (options.details) screen() << ff(hhinverse.apy_core, k + 1, a, c) << '\n';
  }
  errl(4, f2("No. of \"core\" animals with progeny", chosen_with));
  write_errlines(1, 4, false);
}

}  // namespace

// Turns nanim33 of the type 2 animals in itvec into type 3. Under PEDFI the marks already there
// are kept, and nanim33 is not touched here.
void set_apycore() {
  const hhinverse_t& h = hhinverse;
  singlestep_t& ss = singlestep;
  Vec<int32_t>& it = ss.itvec;
  const int32_t nanim = numbers.nanim;
  int32_t marked = 0, g = 0;
  for (int32_t i = 1; i <= nanim; ++i) {
    if (it(i) == 3) ++marked;
    if (it(i) == 2 || it(i) == 3) ++g;
  }
  if (h.apy_core == "PEDFI") {
    if (marked >= 1) return;
    errl(1, ff("No \"core\" animals for APY marked in pedigree", marked));
    write_errlines(1, 1, true);
  }
  // A proportion replaces any core size given as a number, rounded to the nearest whole animal:
  // 0.25 of 1002 is 250.5, which gives 251.
  if (h.apy_prop > 0) {
    ss.nanim33 = static_cast<int32_t>(static_cast<double>(g) * h.apy_prop + 0.5);
    screen() << ff("apy prop", h.apy_prop, g, ss.nanim22, ss.nanim33) << '\n';
  }
  // The core must be smaller than the genotyped group, leaving at least one non-core animal. The
  // random choice below also needs this bound to find enough animals and end.
  if (ss.nanim33 >= g) {
    errl(1, ff("Inappropriate APY core size specified ", ss.nanim33));
    errl(2, ff("Total number of genotypes available is", g));
    write_errlines(1, 2, true);
  }
  if (ss.nanim33 < 1) {
    errl(1, ff("APY core size below 1 ", ss.nanim33));
    errl(2, ff("... give the number of \"core\" animals or a proportion of the", g, " genotyped animals"));
    write_errlines(1, 2, true);
  }
  // Earlier marks are wiped so that exactly ncore animals end up as type 3.
  for (int32_t i = 1; i <= nanim; ++i)
    if (it(i) == 3) it(i) = 2;
  const int32_t ncore = ss.nanim33;
  if (h.apy_core == "FIRST") {
    int32_t k = 0;
    for (int32_t i = 1; i <= nanim && k < ncore; ++i)
      if (it(i) == 2) {
        it(i) = 3;
        ++k;
      }
  } else if (h.apy_core == "RANDM") {
    setup_randnos();
    for (int32_t k = 0; k < ncore;) {
      // Draws run over the whole pedigree. One that hits an ungenotyped or already chosen animal
      // is dropped without advancing k, so with few genotyped animals many draws may go into each
      // core animal.
      const int32_t i = ignuin(1, nanim);
      if (it(i) == 2) {
        it(i) = 3;
        ++k;
      }
    }
  } else if (h.apy_core == "PROGY") {
    core_by_progeny(it, nanim, ncore);
  } else {
    stop_tag("set_apycore");
  }
}

}  // namespace tvn
