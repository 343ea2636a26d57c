// Social-interaction groups: one pass over the data assigns the individual
// of every record to its social group and lists, per trait and group, the
// members as level numbers of the social random effect.
#include <algorithm>
#include <cmath>
#include <new>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "common/codes.h"
#include "common/datafile.h"
#include "common/datavecs.h"
#include "common/fformat.h"
#include "common/levels.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/pedigreelist.h"
#include "common/socialeffects.h"
#include "common/units.h"
#include "data/data.h"
#include "data/scan.h"

namespace tvn {

namespace {

// Position (1..n) of code in the ascending list, 0 when absent.
int32_t bisect(const int32_t* list, int32_t n, int32_t code) {
  // The order of the tests matters: n < 1 is settled before list[0] and list[n - 1] are read. With
  // the list 3, 7, 9, code 7 is found at offset 1 and gives 2, while code 5 lands on 7, which
  // differs, and gives 0.
  if (n < 1 || code < list[0] || code > list[n - 1]) return 0;
  const int32_t* p = std::lower_bound(list, list + n, code);
  return (p != list + n && *p == code) ? static_cast<int32_t>(p - list) + 1 : 0;
}

// not_found lists the codes of the effect; pre-processed data have the
// levels 1..n as codes.
[[noreturn]] void level_not_found(int32_t code, int32_t ieff, int32_t t, int kind, int32_t n,
                                  const int32_t* codes) {
  std::vector<int32_t> run;
  if (!codes) {
    // At least one element, so that codes points at a real entry even when the effect has no
    // levels.
    run.resize(static_cast<size_t>(std::max(n, 1)));
    std::iota(run.begin(), run.end(), 1);
    codes = run.data();
  }
  not_found(code, ieff, t, kind, n, codes);
}

// Level of the individual of the record in the social effect j of trait t.
int32_t individual_level(const Vec<double>& dvec, int32_t j, int32_t t) {
  const double x = dvec(mudmap.rn_dcolno(j, t));
  const int32_t kk = scan1st::random_matrix(j, t);
  const int32_t n = levels.rn_nlev(kk);
  const std::string& cov = model.covrand(j, t);
  const bool genetic = cov == "NRM" || cov == "SEX";
  int32_t code = 0;
  // Genetic effects and pre-processed data take the code through the identity check, which can
  // reject the value; other effects just drop the fraction.
  if (genetic || options.datpreproc) {
    const IdCheck c = animal_identity(x, code);
    if (c != IdCheck::ok) {
      errl(1, identity_problem(c, x));
      data_err(2, datafile.ndatrec - 1, 1);
    }
  } else {
    code = static_cast<int32_t>(std::trunc(x));  // as the level lists hold it
  }
  // Here the code already is the level, so a range test replaces the search of a code list.
  if (options.datpreproc) {
    if (code < 1 || code > n) level_not_found(code, j, t, 1, n, nullptr);
    return code;
  }
  int32_t lev = 0;
  if (genetic) {
    const int32_t h = pedigreelist.iranno(kk);
    // The address of the first list element is formed only when n is at least 1; an effect without
    // levels gives 0 and ends in level_not_found with a null list.
    lev = n >= 1 ? bisect(&pedigreelist.idwec(1, h), n, code) : 0;
    if (lev == 0) level_not_found(code, j, t, 1, n, n >= 1 ? &pedigreelist.idwec(1, h) : nullptr);
  } else {
    lev = n >= 1 ? bisect(&levels.rn_codes(1, kk), n, code) : 0;
    if (lev == 0) level_not_found(code, j, t, 1, n, n >= 1 ? &levels.rn_codes(1, kk) : nullptr);
  }
  return lev;
}

// Level of the record's social group in the group effect of trait t.
int32_t group_level(const Vec<double>& dvec, int32_t t) {
  const int32_t ls = socialeffects.lsocial(t);
  // The sign of lsocial selects the tables: a positive value is the number of a fixed effect,
  // otherwise its negative indexes the ex_ tables, so -2 reads ex_nlev(2, t).
  const bool fixed = ls > 0;
  const int32_t e = fixed ? ls : -ls;
  const int32_t n = fixed ? levels.fx_nlev(e, t) : levels.ex_nlev(e, t);
  int32_t code = 0;
  if (fixed && mudmap.fx_interact(e, t)) {
    const int32_t c1 = static_cast<int32_t>(std::trunc(dvec(mudmap.fx_dcolno(e, t))));
    const int32_t c2 = static_cast<int32_t>(std::trunc(dvec(mudmap.fx_dcolno2(e, t))));
    int64_t k = 0;
    // The two columns of an interaction are folded into one code before the lookup; -1 marks a
    // pair that could not be combined.
    if (!interaction_code(c1, c2, scan1st::interaction_mlev2(e, t), code, k)) code = -1;
  } else {
    const double x = dvec(fixed ? mudmap.fx_dcolno(e, t) : mudmap.ex_dcolno(e, t));
    // A value of 4.9999 becomes level 5 in pre-processed data but code 4 otherwise.
    code = options.datpreproc ? static_cast<int32_t>(std::nearbyint(x))
                              : static_cast<int32_t>(std::trunc(x));
  }
  int32_t g = 0;
  if (options.datpreproc) g = code >= 1 && code <= n ? code : 0;
  else if (n >= 1) g = bisect(fixed ? &levels.fx_codes(1, e, t) : &levels.ex_codes(1, e, t), n, code);
  if (g != 0) return g;
  if (fixed) {
    level_not_found(code, e, t, 2, n,
                    options.datpreproc || n < 1 ? nullptr : &levels.fx_codes(1, e, t));
  }
  screen() << ff("code not found for social group", code) << '\n';
  stoptavrin();
}

}  // namespace

// Sizes the tables from the level counts, fills them record by record, then derives the group
// statistics and maxnr from the finished counts. The data file is rewound at the end.
void collect_socgroups(int iunit, int32_t ndat, Vec<double>& dvec) {
  auto& se = socialeffects;
  const int32_t nq = numbers.nq;
  std::fill(dvec.begin(), dvec.end(), 0.0);
  (void)ndat;
  alloc_or_stop("alloc igroup", [&] {
    datavecs.igroup.alloc(std::max(numbers.mobs, 0));
    se.nsgroups.alloc(nq);
    se.sgrbar.alloc(nq);
  });
  int32_t G = 0;
  for (int32_t t = 1; t <= nq; ++t) {
    se.social(se.ksocial(t), t) = true;
    const int32_t ls = se.lsocial(t);
    // G is the largest group count over the traits, so one rectangular table serves them all; a
    // trait with fewer groups keeps zero counts in the surplus columns.
    G = std::max(G, ls > 0 ? levels.fx_nlev(ls, t) : levels.ex_nlev(-ls, t));
  }
  const int32_t mx = std::max(se.mxsgsize, 0);
  alloc_or_stop("all mates", [&] {
    se.nmates.alloc(G, nq);
    se.idmates.alloc(mx, G, nq);
  });
  // The counts must start at zero because each new member is stored at the incremented count.
  se.nmates.fill(0);
  se.idmates.fill(0);

  datafile.ndatrec = 0;
  datafile.ndatsub = 0;
  for (;;) {
    int32_t t = 0;
    const DatRec r = read_datrec(iunit, dvec, t);
    if (r == DatRec::end) break;
    if (r == DatRec::skip) continue;
    // Under the equal model the records of all traits share the member lists of trait 1.
    if (options.equal_model) t = 1;
    const int32_t j = se.ksocial(t);
    const int32_t lev = individual_level(dvec, j, t);
    const int32_t g = group_level(dvec, t);
    // the members of a group are its individuals: one with several records
    // in the group is listed once
    int32_t& nm = se.nmates(g, t);
    bool listed = false;
    for (int32_t n = 1; n <= nm && !listed; ++n) listed = se.idmates(n, g, t) == lev;
    if (!listed) {
      // Tested before the store because idmates has only mxsgsize rows. With a limit of 10, an
      // eleventh distinct individual ends the run, while a further record of a listed one passes.
      if (nm + 1 > se.mxsgsize) {
        errl(1, ff("Maximum size given for social group excceded!", se.mxsgsize));
        write_errlines(1, 1, true);
      }
      ++nm;
      se.idmates(nm, g, t) = lev;
    }
    // Tested after the record is entered, so the one that reaches the limit still counts.
    if (options.nreconly && datafile.ndatsub >= datafile.nr_only) break;
  }

  datavecs.igroup.fill(0);
  se.mxmates = 0;
  for (int32_t t = 1; t <= nq; ++t) {
    int32_t ng = 0;
    int64_t sum = 0;
    for (int32_t g = 1; g <= G; ++g) {
      const int32_t m = se.nmates(g, t);
      // Empty groups stay out of the mean: sizes 4, 0 and 2 give ng = 2, sum = 6 and a mean of 3.
      if (m > 0) ++ng, sum += m;
      se.mxmates = std::max(se.mxmates, m);
    }
    se.nsgroups(t) = ng;
    se.sgrbar(t) = ng > 0 ? static_cast<double>(sum) / ng : 0.0;
  }
  // Needs the final mxmates, so it follows the loop. The product is formed in 64 bits and capped
  // at ibig before narrowing: 5 effects, 2 traits, mobs 50 and mxmates 8 give 5 * 2 * (100 + 8) =
  // 1080.
  const int64_t nr = int64_t{numbers.mfix + numbers.mrand} * nq *
                     (std::max(numbers.mobs + 33, 100) + se.mxmates);
  numbers.maxnr = static_cast<int32_t>(std::min<int64_t>(nr, numbers.ibig));

  if (options.verbose) {
    std::vector<FArg> a{FArg("No. of social groups")};
    for (int32_t t = 1; t <= nq; ++t) a.emplace_back(se.nsgroups(t));
    for (const auto& l : fformat_lines("(1x,a,t52,'=',(t53,5i13))", a)) screen() << l << '\n';
    std::vector<FArg> b{FArg("Mean group size ")};
    for (int32_t t = 1; t <= nq; ++t) b.emplace_back(se.sgrbar(t));
    for (const auto& l : fformat_lines("(1x,a,t52,'=',(t53,5f13.2))", b)) screen() << l << '\n';
    screen() << fformat("(1x,a,t52,'=',(t53,5i13))", {"Maximum group size ", se.mxmates}) << '\n';
  }
  rewind_datfile(iunit);
}

}  // namespace tvn
