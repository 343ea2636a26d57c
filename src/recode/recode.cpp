// Per-subject recoding: the equation number of every effect of every record
// of a gathered subject, the subject's ascending equation list, the position
// of each effect's equation in that list, its trait combination and its
// genetic-group proportions; then the block is stored.
#include <algorithm>
#include <vector>

#include "common/combinations.h"
#include "common/datavecs.h"
#include "common/fixparameters.h"
#include "common/geneticgroups.h"
#include "common/mems.h"
#include "common/messages.h"
#include "common/mmequations.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/parameters.h"
#include "common/singlestep.h"
#include "common/socialeffects.h"
#include "common/units.h"
#include "recode/recode.h"
#include "recode/recode_internal.h"

namespace tvn {

namespace {

// In this mode a missing level (0) of the polygenic effect is tolerated: its equations are left
// out or written as zeros, and recode keeps those zeros.
bool a22only() { return mems.how_poly == "a22only"; }

// The equations of one record are placed at consecutive positions q + 1, ...
// of its column of datavecs.ieqnr; every number placed enters the list.
struct Placer {
  // Record and position are both 1-based. A Placer serves one record, so q starts again at 0 for
  // the next one.
  int32_t i;      // the record
  int32_t q = 0;  // last position used
  bool live = true;  // false: the effect has no data column, positions stay unused
  // Takes 64 bits so that start + coefficients * level is tested against the limit before it is
  // narrowed. The position is used up even when the effect is not live; the entry then keeps the
  // -9 that recode filled in, and the equation does not enter the list.
  void put(int64_t e) {
    ++q;
    if (!live) return;
    if (e < 1 || e > numbers.ibig) {
      errl(1, ff("Error NEW_CODE: Code < 1 ", e));
      write_errlines(1, 1, false);
      stoptavrin();
    }
    datavecs.ieqnr(q, i) = static_cast<int32_t>(e);
    add_code(static_cast<int32_t>(e), datavecs.nr);
  }
  // Places b + 1 to b + m, so callers pass the number just before the first equation wanted.
  void run(int64_t b, int32_t m) {
    for (int32_t k = 1; k <= m; ++k) put(b + k);
  }
  // Leaves m positions at the -9 fill, so that what follows stays in its place.
  void skip(int32_t m) { q += m; }
  // Unlike skip, this writes 0, which recode's second pass tells apart from -9. Neither value
  // enters the subject's list.
  void zeros(int32_t m) {
    for (int32_t k = 1; k <= m; ++k) datavecs.ieqnr(++q, i) = 0;
  }
};

int32_t rn_col(int32_t k, int32_t t) {
  return mudmap.rn_dcolno.allocated() ? mudmap.rn_dcolno(k, t) : 1;
}

// Random effects of record i (trait t), the standard recoding; pc: the
// effects are fitted by their principal components.
void rec_standard(bool prince, bool pc, const Vec<int32_t>& krfit, const Vec<int32_t>& rn_start,
                  int32_t t, Placer& p) {
  const int32_t i = p.i;
  const int32_t nq = numbers.nq;
  for (int32_t k = 1; k <= numbers.nrand(t); ++k) {
    int32_t kk = model.nranno(k, t);
    int32_t a = 0;
    // With mark 2 the effect shares the equations of another one: start and block size come from
    // nranno2, and a is its offset inside each level's block.
    if (options.sigam && model.mark_sigam(k, t) == 2) {
      kk = model.nranno2(k, t);
      a = model.add_sigam(k, t);
    }
    const int32_t L = datavecs.iraand(k, i);
    const int64_t s = rn_start(kk);
    const int32_t c = krfit(kk);
    // A negative column or a negative start makes the effect not live: its positions are counted
    // but stay at -9.
    p.live = rn_col(k, t) >= 0 && s >= 0;
    const bool poly = singlestep.krndpoly >= 1 && a22only();
    // Here no position is taken at all, so later effects move up. The zeros below apply when only
    // kk, taken from nranno2, is the polygenic effect.
    if (poly && model.nranno(k, t) == singlestep.krndpoly && L == 0) continue;
    if (!options.randreg) {
      if (poly && kk == singlestep.krndpoly && L == 0) p.zeros(c);
      else if (!prince) p.put(s + static_cast<int64_t>(c) * (L - 1) + a + model.iqrun(t, k));
      else p.run(s + static_cast<int64_t>(c) * (L - 1), c);
    } else if (pc) {
      p.run(s + static_cast<int64_t>(c) * (L - 1), c);
    } else if (socialeffects.social.allocated() && socialeffects.social(k, t)) {
      const int32_t w = model.mark_sigam(k, t) >= 1 ? model.kzfit(k, t) : c;
      const int32_t g = datavecs.igroup(i);
      // One block is placed per group mate. An empty mate slot (0) still takes w positions,
      // whereas the animal itself takes none, so mates listed after it move up by one block.
      for (int32_t m = 1; m <= socialeffects.mxmates; ++m) {
        const int32_t d = socialeffects.idmates(m, g, t) - 1;
        if (d < 0) p.skip(w);
        else if (d != L - 1) p.run(s + a + static_cast<int64_t>(c) * d, w);
      }
    } else if (nq == 1) {
      const int32_t w = options.sigam && model.mark_sigam(k, t) >= 1 ? model.kzfit(k, t) : c;
      p.run(s + a + static_cast<int64_t>(c) * (L - 1), w);
    } else {
      int64_t b = s + a + static_cast<int64_t>(c) * (L - 1);
      // Within a level the coefficients are stored trait by trait, so those of the lower traits
      // are passed over. With ksfit 2 and 3, trait 2 gets b + 3 to b + 5.
      for (int32_t r = 1; r < t; ++r) b += model.ksfit(kk, r);
      p.run(b, model.ksfit(kk, t));
    }
  }
  p.live = true;
}

// Random effects of record i, paired-animal variant of the iterative solver.
void rec_paired(bool prince, const Vec<int32_t>& krfit, const Vec<int32_t>& rn_start, int32_t t,
                Placer& p) {
  for (int32_t k = 1; k <= numbers.nrand(t); ++k) {
    int32_t kk = model.nranno(k, t);
    int32_t a = 0;
    if (options.sigam && model.mark_sigam(k, t) == 2) {
      kk = model.nranno2(k, t);
      a = model.add_sigam(k, t);
    }
    if (options.randreg && numbers.nq >= 2 && !options.principal) {
      screen() << ff("mrr sigam") << '\n';
      tvn_notyet();
    }
    const int32_t L = datavecs.iraand(k, p.i);
    const int32_t c = krfit(kk);
    const int64_t b = rn_start(kk) + static_cast<int64_t>(c) * (L - 1);
    p.live = rn_col(k, t) >= 0;
    // The offset a counts only when a single equation is picked; the full block starts at the
    // beginning of the level.
    if (prince) p.run(b, c);
    else p.put(b + a + model.iqrun(t, k));
  }
  p.live = true;
}

// Random effects of record i, factor-analytic variant: effects in pairs.
void rec_sweet(const Vec<int32_t>& krfit, const Vec<int32_t>& rn_start, int32_t t, Placer& p) {
  const bool mrr = options.randreg && numbers.nq >= 2 && !options.principal;
  // Number of coefficients of effect k: those of trait t alone in multi-trait random regression,
  // otherwise the full count.
  auto coeffs = [&](int32_t k) {
    const int32_t kk = model.nranno(k, t);
    return mrr ? model.ksfit(kk, t) : krfit(kk);
  };
  const int32_t npair = numbers.isweet;
  for (int32_t k = 1; k <= 2 * npair - 1 && k + 1 <= numbers.nrand(t); k += 2) {
    const int32_t c1 = coeffs(k), c2 = coeffs(k + 1);
    const int32_t L = datavecs.iraand(k, p.i);
    // The two effects of a pair are interleaved by level, and the first one supplies start, level
    // and data column for both. With start 50, c1 = 2, c2 = 1 and L = 3, b is 56: the first effect
    // gets 57 and 58, the second 59.
    const int64_t b = rn_start(model.nranno(k, t)) + static_cast<int64_t>(c1 + c2) * (L - 1);
    p.live = rn_col(k, t) >= 0;
    p.run(b, c1);
    p.run(b + c1, c2);
  }
  // Effects beyond the pairs are numbered on their own, each with its own start.
  for (int32_t k = 2 * npair + 1; k <= numbers.nrand(t); ++k) {
    const int32_t kk = model.nranno(k, t);
    const int32_t c = coeffs(k);
    const int32_t L = datavecs.iraand(k, p.i);
    p.live = rn_col(k, t) >= 0;
    p.run(rn_start(kk) + static_cast<int64_t>(c) * (L - 1), c);
  }
  p.live = true;
}

// Position of equation e in the subject's list.
int32_t new_code(int32_t e) {
  const int32_t pos = find_level(e, datavecs.jvec.data(), datavecs.nr);
  if (pos >= 1) return pos;
  screen() << ff("icode", e) << '\n';
  std::string l = " jvec";
  for (int32_t k = 1; k <= datavecs.nr; ++k) l += ff_item(datavecs.jvec(k));
  screen() << l << '\n' << ff("error: code not found ! ") << '\n';
  stop_tag("routine \"new_code\"");
}

// The allocated() tests must come first: they keep the element reads after them from touching
// unallocated arrays.
bool fixed_identity_residual() {
  const auto& f = fixparameters;
  return f.fixedrand.allocated() && f.fixedrand(0) && f.fix_ivarno.allocated() &&
         f.fix_ivarno(f.fix_ivarno.lbound(1), 0) < 0 && model.identity.allocated() &&
         model.identity(0);
}

}  // namespace

// Keeps jvec(1..nr) strictly ascending and free of duplicates, which the search in new_code relies
// on. The caller's nr is updated in place.
void add_code(int32_t e, int32_t& nr) {
  auto& jv = datavecs.jvec;
  auto check_jvec = [&](int64_t want) {
    if (want <= jv.extent(1)) return;
    errl(1, ff("RECODE DATA: vector \"jvec\" too small!"));
    errl(2, ff("... current maximum =", static_cast<int32_t>(jv.extent(1))));
    errl(3, ff("... required        =", static_cast<int32_t>(want)));
    write_errlines(1, 3, true);
  };
  // Appending is the cheap case. The test for nr == 0 must come first, as there is no last element
  // to compare with yet.
  if (nr == 0 || e > jv(nr)) {
    check_jvec(nr + int64_t{1});
    jv(++nr) = e;
    return;
  }
  int32_t* b = jv.data();
  // Since e is not above the last element, the search ends inside the list and *p can be read.
  // Adding 5 to 3, 7, 9 stops at 7, shifts 7 and 9 up and gives 3, 5, 7, 9.
  int32_t* p = std::lower_bound(b, b + nr, e);
  if (*p == e) return;
  // Room is checked before the shift, which writes one element beyond the present end.
  check_jvec(nr + int64_t{1});
  std::copy_backward(p, b + nr, b + nr + 1);
  *p = e;
  ++nr;
}

namespace {

// The combination arrays twice as long, up to the limit, keeping what they hold.
void grow_combinations(int32_t nq) {
  auto& c = combinations;
  const int64_t have = c.xcombi.ubound();
  // Doubling from 8 with a limit of 10 gives 10; an empty array grows to 1. If the limit allows no
  // growth, the run stops.
  const int32_t want = static_cast<int32_t>(std::min<int64_t>(parameters.maxcombi, std::max<int64_t>(2 * have, 1)));
  if (want <= have) stop_tag("too many combinations");
  // The old arrays are moved out first because the members are allocated anew below; their
  // contents are then put back by index.
  Vec<std::string> x = std::move(c.xcombi);
  Mat<int32_t> q = std::move(c.nqcombi);
  Vec<int32_t> s = std::move(c.nncombi);
  alloc_or_stop("all combi", [&] {
    c.xcombi.alloc(want);
    c.nqcombi.alloc(nq, want);
    c.nncombi.alloc(want);
  });
  for (int64_t k = 1; k <= have; ++k) {
    c.xcombi(k) = std::move(x(k));
    c.nncombi(k) = s(k);
    for (int32_t t = 1; t <= nq; ++t) c.nqcombi(t, k) = q(t, k);
  }
}

}  // namespace

// Returns in icombi the number of the subject's trait combination, adding a new one if its counts
// have not been met before. The pair counts are updated first, so they also cover the cases that
// return early.
void combination_no(int32_t& icombi, int32_t nq, const Vec<int32_t>& counts) {
  auto& c = combinations;
  for (int32_t i = 1; i <= nq; ++i)
    for (int32_t j = i + 1; j <= nq; ++j)
      if (counts(i) > 0 && counts(j) > 0) {
        // The lower triangle counts subjects with both traits, the upper one sums the smaller
        // record count. Counts 2, 0, 3 add 1 to pairs(3, 1) and 2 to pairs(1, 3).
        c.pairs(j, i) += 1;
        c.pairs(i, j) += std::min(counts(i), counts(j));
      }
  if (fixed_identity_residual()) {
    icombi = 1;
    c.ncombi = 1;
    c.nncombi(1) += 1;
    return;
  }
  // All subjects share combination 1 here, but unlike the case above nncombi is not raised.
  if (options.randreg) {
    icombi = 1;
    c.ncombi = 1;
    return;
  }
  const int32_t mobs = numbers.mobs;
  int w = 0;
  // w becomes the number of digits of mobs, e.g. 3 for mobs = 120. More than five digits stops the
  // run.
  for (int32_t lim = 9, k = 1; k <= 5; ++k, lim = lim * 10 + 9)
    if (mobs <= lim) {
      w = k;
      break;
    }
  if (w == 0) {
    screen() << ff("No. of records per individual & combination of traits too large") << '\n'
             << ff("  Current value: mobs = ", mobs) << '\n';
    stoptavrin();
  }
  // a combination is known by its counts per trait (those its key is made of)
  for (int32_t k = 1; k <= c.ncombi; ++k) {
    int32_t t = 1;
    while (t <= nq && c.nqcombi(t, k) == counts(t)) ++t;
    if (t > nq) {
      icombi = k;
      c.nncombi(k) += 1;
      return;
    }
  }
  // one field per trait: keys of one run all have the same length
  std::string key;
  for (int32_t t = 1; t <= nq; ++t) key += fmt_i(counts(t), w);
  // The limit is tested before the arrays are enlarged, and both before ncombi is raised, so that
  // entry n exists when it is filled.
  if (c.ncombi + 1 > parameters.maxcombi) stop_tag("too many combinations");
  if (c.ncombi + 1 > c.xcombi.ubound()) grow_combinations(nq);
  const int32_t n = ++c.ncombi;
  c.xcombi(n) = key;
  for (int32_t t = 1; t <= nq; ++t) c.nqcombi(t, n) = counts(t);
  if (options.details) {
    std::string l = " Combination" + fmt_i(n, 5) + " " + rtrim(key) + " ";
    for (int32_t t = 1; t <= nq; ++t) l += fmt_i(counts(t), 5);
    screen() << l << '\n';
  }
  icombi = n;
  c.nncombi(n) += 1;
}

void recode(bool prince, int32_t n, const Vec<int32_t>& counts, const Vec<int32_t>& /*neff*/,
            const Vec<int32_t>& krfit, const Mat<int32_t>& fixlev, int iun1, int iun2,
            int32_t& maxnr, const Mat<int32_t>& fx_start, const Vec<int32_t>& rn_start,
            std::vector<int32_t>& last) {
  // The final false is the full flag, so the options decide which variant numbers the random
  // effects.
  const recode_numbers_t num{fx_start, rn_start, mmequations.neq_mean, krfit, prince, options.principal, false};
  recode(num, n, counts, fixlev, iun1, iun2, maxnr, last);
}

// Works in two passes: the first places equation numbers and builds the list, the second replaces
// each number by its position in that list.
void recode(const recode_numbers_t& num, int32_t n, const Vec<int32_t>& counts,
            const Mat<int32_t>& fixlev, int iun1, int iun2, int32_t& maxnr,
            std::vector<int32_t>& last) {
  const Mat<int32_t>& fx_start = num.fx_start;
  const Vec<int32_t>& rn_start = num.rn_start;
  const Vec<int32_t>& krfit = num.krfit;
  const bool prince = num.prince;
  auto& d = datavecs;
  // -9 marks positions that are not written; the second pass leaves them alone.
  d.ieqnr.fill(-9);
  d.nr = 0;
  // One element more than there are records, so that it can be indexed by the 1-based record
  // number.
  last.assign(static_cast<size_t>(std::max(n, 0)) + 1, 0);
  for (int32_t i = 1; i <= n; ++i) {
    const int32_t t = d.ynq(i);
    Placer p{i};
    for (int32_t j = 1; j <= numbers.nfix(t); ++j)
      p.put(static_cast<int64_t>(fx_start(j, t)) + fixlev(j, i));
    if (model.mean(t)) p.put(num.neq_mean(t));
    // The order matters: full overrides both options, and ampaired is taken before sweetfa.
    if (num.full) rec_standard(prince, false, krfit, rn_start, t, p);
    else if (options.ampaired) rec_paired(prince, krfit, rn_start, t, p);
    else if (options.sweetfa) rec_sweet(krfit, rn_start, t, p);
    else rec_standard(prince, num.pc, krfit, rn_start, t, p);
    // Counts skipped and dead positions too, so it is the last position used and not the number of
    // equations.
    last[static_cast<size_t>(i)] = p.q;
  }
  // Running maximum over subjects; the caller's value is only ever raised.
  maxnr = std::max(maxnr, d.nr);
  combination_no(d.icombi, numbers.nq, counts);

  const bool keep0 = a22only();
  // This cannot be merged with the loop above, because each insertion may shift earlier positions.
  // Equations 40, 7, 40 give the list 7, 40 and become 2, 1, 2.
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t l = 1; l <= last[static_cast<size_t>(i)]; ++l) {
      const int32_t e = d.ieqnr(l, i);
      if (e == -9 || (e == 0 && keep0)) continue;
      if (e < 1) {
        errl(1, ff("Error NEW_CODE: Code < 1 ", e));
        write_errlines(1, 1, false);
        stoptavrin();
      }
      d.ieqnr(l, i) = new_code(e);
    }

  if (rec::explicit_groups()) {
    d.ngg1 = 0;
    const int32_t a = geneticgroups.gganim;
    // Only groups with a positive proportion are kept, packed side by side with their numbers:
    // 0.5, 0, 0.5 gives ngg1 = 2 and groups 1 and 3.
    for (int32_t g = 1; g <= geneticgroups.nggroups; ++g) {
      const double pr = geneticgroups.gprops_all(g, a);
      if (pr > 0) {
        if (d.ngg1 + 1 > d.genprops.extent(1)) stop_tag("alloc genprops");
        ++d.ngg1;
        d.genprops(d.ngg1) = pr;
        d.ieqgen(d.ngg1) = g;
      }
    }
  }
  d.kobs = n;
  // Raised before the block is written, so the first subject is stored under the number following
  // the previous count.
  ++numbers.nsubject;
  write_recdata(iun1, iun2, n, numbers.nsubject);
}

}  // namespace tvn
