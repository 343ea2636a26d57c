// Statistics of one pruned pedigree, appended to the pedigree summary.
#include <algorithm>
#include <atomic>

#include "common/fformat.h"
#include "common/messages.h"
#include "common/numbers.h"
#include "common/pedigreelist.h"
#include "common/units.h"
#include "pedigree/ped_internal.h"

namespace tvn::ped {

namespace {

// Layouts of the section: a label, "=" in column 45 and the count, with
// F2 and F3 a percentage; F3 and the G forms carry a number of records
// between two texts.
const FFormat& f1() {
  // Constructed on the first call and reused for later lines, as are the other layouts.
  static const FFormat f("(1x,a,t45,'=',i10)");
  return f;
}
const FFormat& f2() {
  static const FFormat f("(1x,a,t45,'=',i10,f7.1,'%')");
  return f;
}
const FFormat& f3() {
  static const FFormat f("(1x,a,i2,a,t45,'=',i10,f7.1,'%')");
  return f;
}
const FFormat& g1() {
  static const FFormat f("(a,i2,a)");
  return f;
}
const FFormat& g2() {
  static const FFormat f("(a,i2,a,t45,'=',i10)");
  return f;
}
const FFormat& g3() {
  // The closing slash leaves an empty line below the percentage; in g4 the leading slash puts one
  // above the text.
  static const FFormat f("(a,t45,'=',f10.1,/)");
  return f;
}
const FFormat& g4() {
  static const FFormat f("(/,a)");
  return f;
}

// Pedigrees of at least this many animals are counted by the threads.
constexpr int32_t team_animals = 65536;

// Percentage of a count; 0 when the base is empty.
double pct(int64_t count, int64_t base) {
  // For example, 3 of 8 gives 37.5.
  return base > 0 ? static_cast<double>(count) * 100.0 / static_cast<double>(base) : 0.0;
}

}  // namespace

// Number of distinct parents named in codes for animals 1..n. Mode 0 takes every known parent,
// mode 1 only those with an offspring that has records, and mode 2 asks in addition for records of
// the parent itself. Codes 4, 4, 7, 0 give 2 in mode 0. mark is scratch and needs a place for
// every code up to n.
int32_t count_codes(int32_t n, const std::vector<int32_t>& codes, const Vec<int32_t>& nrecs,
                    int mode, std::vector<char>& mark) {
  std::fill(mark.begin(), mark.end(), 0);
  int32_t count = 0;
  // each code counted by the thread that marks it first
#pragma omp parallel for schedule(static) reduction(+ : count) if (n >= team_animals)
  for (int32_t t = 1; t <= n; ++t) {
    if (mode >= 1 && nrecs(t) < 1) continue;
    const int32_t c = codes[t];
    if (c <= 0) continue;
    if (mode >= 2 && nrecs(c) < 1) continue;
    // Several offspring can name the same parent in different threads; exchange returns 0 to just
    // one of them, so the parent is counted once. The load before it spares the write when the
    // mark is already set. Relaxed order is enough, as no other data depends on the mark.
    std::atomic_ref<char> m(mark[c]);
    if (m.load(std::memory_order_relaxed) == 0 && m.exchange(1, std::memory_order_relaxed) == 0) ++count;
  }
  return count;
}

// Works on slot p in its numbering after pruning, so nrecs and nprogs must be in that numbering
// too, as prune_slot leaves them; k serves only the title. Percentages have two bases: r, the
// animals with records, for most counts of records, and n, all animals of the slot, for counts of
// offspring.
void ped_counts(int nminrec, int k, int p, PruneWork& w) {
  const auto& pl = pedigreelist;
  const int32_t n = pl.nannew(p);
  const int32_t nanim = numbers.nanim;
  std::ostream& o = unit(9);
  const auto put = [&](const FFormat& f, std::initializer_list<FArg> a) { o << f.line(a) << '\n'; };
  // private copies of the parents of animals 1..n (0 = unknown)
  std::vector<int32_t> sire(static_cast<size_t>(n) + 1, 0), dam(static_cast<size_t>(n) + 1, 0);
#pragma omp parallel for schedule(static) if (n >= team_animals)
  for (int32_t i = 1; i <= n; ++i) {
    sire[i] = pl.jdwec(i, p);
    dam[i] = pl.kdwec(i, p);
  }
  const auto& nrecs = w.nrecs;
  const auto& nprogs = w.nprogs;

  std::string title(78, '*');
  // The text replaced and the text put in are both 45 characters when the effect number takes 3,
  // which keeps the title at 78.
  title.replace(5, 45, "Pedigree Structure for random effect :  " + fmt_i(k, 3) + "  ");
  put(g4(), {title});

  int32_t norec = 0, mxrec = 0;
  int64_t r = 0;
#pragma omp parallel for schedule(static) reduction(+ : norec, r) reduction(max : mxrec) if (n >= team_animals)
  for (int32_t i = 1; i <= n; ++i) {
    if (nrecs(i) == 0) ++norec;
    if (nrecs(i) >= 1) ++r;
    mxrec = std::max(mxrec, nrecs(i));
  }
  put(f1(), {"Original no. of animals ", nanim});
  put(f1(), {"No. of animals after pruning", n});
  put(g3(), {" ... proportion (%) remaining", pct(n, nanim)});
  put(f1(), {"No. of levels w/out records", norec});
  // Printed as 100% because r is the base of the classes below.
  put(f2(), {"No. of levels with records", r, 100.0});
  // records per animal: 1..6 one by one, then classes (not cumulative)
  int64_t byrec[7] = {0, 0, 0, 0, 0, 0, 0};
  int64_t c7 = 0, c11 = 0, c21 = 0;
#pragma omp parallel for schedule(static) reduction(+ : byrec[:7], c7, c11, c21) if (n >= team_animals)
  for (int32_t i = 1; i <= n; ++i) {
    const int32_t m = nrecs(i);
    if (m >= 1 && m <= 6) ++byrec[m];
    else if (m >= 7 && m <= 10) ++c7;
    else if (m >= 11 && m <= 20) ++c11;
    else if (m > 20) ++c21;
  }
  // Classes without animals print no line; mxrec ends the loop early when no animal has 6 records.
  for (int32_t i = 1; i <= std::min(6, mxrec); ++i)
    if (byrec[i] >= 1) put(f3(), {" ... ", i, " record(s) ", byrec[i], pct(byrec[i], r)});
  if (c7 >= 1) put(f2(), {" ... 7-10 record(s) ", c7, pct(c7, r)});
  if (c11 >= 1) put(f2(), {" ... 11-20 record(s) ", c11, pct(c11, r)});
  if (c21 >= 1) put(f2(), {" ... >20 record(s) ", c21, pct(c21, r)});

  if (nminrec >= 1) {
    o << ff("  ") << '\n';
    // offspring with at least m records per parent
    std::vector<int32_t> progm(static_cast<size_t>(n) + 1, 0);
    for (int j = 0; j < nminrec && j < static_cast<int>(w.minrecs.size()); ++j) {
      const int32_t m = w.minrecs[static_cast<size_t>(j)];
      // The counts belong to one minimum m and must start from zero for the next.
      std::fill(progm.begin(), progm.end(), 0);
      int64_t atleast = 0;
      for (int32_t i = 1; i <= n; ++i) {
        if (nrecs(i) < m) continue;
        ++atleast;
        if (sire[i] > 0) ++progm[sire[i]];
        if (dam[i] > 0) ++progm[dam[i]];
      }
      // A second pass is needed: the sib test looks at progm of the parents, which is complete
      // only after all offspring have been seen.
      int64_t parents = 0, selfpar = 0, sibs = 0, sibsdat = 0;
      for (int32_t i = 1; i <= n; ++i) {
        if (progm[i] >= 1) ++parents;
        const bool own = nrecs(i) >= m;
        const bool s = sire[i] > 0 && nrecs(sire[i]) >= m;
        const bool d = dam[i] > 0 && nrecs(dam[i]) >= m;
        if (own || s || d) ++selfpar;
        // A parent with a qualifying offspring stands for a sib, half sibs included. With m = 2,
        // animals 5 and 6 by sire 1 and only 6 having 3 records, progm[1] is 1, so 5 counts in
        // sibs but not in selfpar. An animal that qualifies itself is already covered by own.
        const bool ss = sire[i] > 0 && (nrecs(sire[i]) >= m || progm[sire[i]] >= 1);
        const bool ds = dam[i] > 0 && (nrecs(dam[i]) >= m || progm[dam[i]] >= 1);
        if (own || ss || ds) {
          ++sibs;
          if (nrecs(i) >= 1) ++sibsdat;
        }
      }
      put(f1(), {"Minimum no. of records specified", m});
      put(f3(), {"No. of animals with at least ", m, " records", atleast, pct(atleast, r)});
      put(g1(), {" No. of parents which have  progeny which "});
      put(g2(), {"    have at least ", m, " records", parents});
      put(g1(), {" No. of animals with at least ", m, " records"});
      put(f1(), {"   themselves or on a parent ", selfpar});
      put(g1(), {" No. of animals with at least ", m, " records"});
      put(f2(), {"   themselves, on a parent or sib(s)", sibs, pct(sibs, n)});
      put(f2(), {"   ... in the data", sibsdat, pct(sibsdat, r)});
    }
  }

  o << ff(" ") << '\n';
  int64_t noprog = 0, withprog = 0, progrec = 0;
#pragma omp parallel for schedule(static) reduction(+ : noprog, withprog, progrec) if (n >= team_animals)
  for (int32_t i = 1; i <= n; ++i) {
    // prune_slot moves these counts without recounting, so offspring that were pruned may still be
    // included.
    if (nprogs(i) == 0) ++noprog;
    if (nprogs(i) >= 1) {
      ++withprog;
      if (nrecs(i) >= 1) ++progrec;
    }
  }
  put(f2(), {"No. of animals w/out offspring", noprog, pct(noprog, n)});
  put(f2(), {"No. of animals with offspring", withprog, pct(withprog, n)});
  put(f2(), {" ... and records ", progrec, pct(progrec, n)});

  o << ff(" ") << '\n';
  int64_t nos = 0, nod = 0, nob = 0, rnos = 0, rnod = 0, rnob = 0;
#pragma omp parallel for schedule(static) reduction(+ : nos, nod, nob, rnos, rnod, rnob) if (n >= team_animals)
  for (int32_t i = 1; i <= n; ++i) {
    const bool rec = nrecs(i) >= 1;
    // The three cases overlap: an animal with neither parent known adds to nos, nod and nob. rec
    // adds 1 to the matching second count when the animal has records.
    if (sire[i] == 0) nos += 1, rnos += rec;
    if (dam[i] == 0) nod += 1, rnod += rec;
    if (sire[i] == 0 && dam[i] == 0) nob += 1, rnob += rec;
  }
  put(f1(), {"No. of animals with unknown sire", nos});
  put(f1(), {"No. of animals with unknown dam", nod});
  put(f1(), {"No. of animals with both parents unknown", nob});
  put(f1(), {"No. of animals with records"});
  put(f1(), {" ... and unknown sire", rnos});
  put(f1(), {" ... and unknown dam", rnod});
  put(f1(), {" ... and both parents unknown", rnob});
  // Shared by the six calls below, each of which clears it first.
  std::vector<char> mark(static_cast<size_t>(n) + 1, 0);
  put(f1(), {"No. of sires", count_codes(n, sire, nrecs, 0, mark)});
  put(f1(), {" ... with progeny in the data", count_codes(n, sire, nrecs, 1, mark)});
  put(f1(), {" ... with records & progeny in data", count_codes(n, sire, nrecs, 2, mark)});
  put(f1(), {"No. of dams", count_codes(n, dam, nrecs, 0, mark)});
  put(f1(), {" ... with progeny in the data", count_codes(n, dam, nrecs, 1, mark)});
  put(f1(), {" ... with records & progeny in data", count_codes(n, dam, nrecs, 2, mark)});

  put(g4(), {" No. of animals with known/unpruned grand-parents"});
  // known grandparents along one path; an animal that is its own
  // grandparent means a damaged pedigree (the first such animal named)
  const auto grand = [&](const std::vector<int32_t>& first, const std::vector<int32_t>& second) {
    // first leads from the animal to a parent and second from that parent to the grandparent: with
    // dam and sire, animal 9 with dam 4 counts when 4 has a known sire. The start value n + 1 of
    // own means that no damaged animal was found.
    int64_t c = 0;
    int32_t own = n + 1;
#pragma omp parallel for schedule(static) reduction(+ : c) reduction(min : own) if (n >= team_animals)
    for (int32_t i = 1; i <= n; ++i) {
      const int32_t q = first[i];
      if (q == 0) continue;
      const int32_t g = second[q];
      if (g == 0) continue;
      if (g == i) own = std::min(own, i);
      ++c;
    }
    // Reported after the loop rather than inside it, so that one thread writes the messages and
    // the lowest such animal is named whatever the number of threads.
    if (own <= n) {
      const int32_t i = own, q = first[i];
      errl(1, ff("*** Error in pedigree"));
      errl(2, ff("    animal & grandparent identical", pl.idwec(i, p)));
      errl(3, ff("    ... animal no. ", i));
      errl(4, ff("    ... parent no. ", q));
      write_errlines(1, 4, true);
      stoptavrin();
    }
    return c;
  };
  // grand runs before its line is written, so a damaged pedigree stops the run with the earlier
  // lines out but not this one.
  put(f1(), {" ... with paternal grandsire ", grand(sire, sire)});
  put(f1(), {" ... with paternal granddam ", grand(sire, dam)});
  put(f1(), {" ... with maternal grandsire ", grand(dam, sire)});
  put(f1(), {" ... with maternal granddam ", grand(dam, dam)});
}

}  // namespace tvn::ped
