// Equation numbering: every covariable coefficient, fixed-effect level,
// random-effect coefficient and trait mean gets a contiguous range of
// equation numbers, in the order covariables, fixed effects, random effects,
// means. Counts are kept in 64 bits, so that a model too large for 4-byte
// equation numbers is stopped before any offset overflows.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "common/codes.h"
#include "common/datafile.h"
#include "common/geneticgroups.h"
#include "common/levels.h"
#include "common/messages.h"
#include "common/mmequations.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/parameters.h"
#include "common/singlestep.h"
#include "common/snp_analyses.h"
#include "common/units.h"
#include "data/data.h"
#include "recode/recode.h"
#include "recode/recode_internal.h"

namespace tvn {

namespace {

// Keeps one running 64-bit count of equations and stores, for each effect, the count reached
// before its block, so the equation of level or coefficient i is that offset plus i. equation_nos
// drives the pass: it sizes the arrays, then hands the count through number_covariable, the
// fixed-effect loop with zero_out_fix, update_rn_start and the trait means. The level counts in
// levels and the effect counts in numbers must be filled before it runs, as they set the length of
// each block. The lookup functions work on single data records instead: they turn a data value
// into a one-based level position, with 0 for a code that is absent.
constexpr int64_t i4max = std::numeric_limits<int32_t>::max();

void eq_line(const std::string& head, int64_t first, int64_t last, int w) {
  eqnos_line(head, first, last, w);
}

// The numbering has reached more equations than 4-byte numbers can hold.
[[noreturn]] void beyond_i4(int64_t n) {
  errl(1, ff("Max. no. of equations allowed in mixed model exceeded!"));
  errl(2, ff("Number required for analysis is: ", n));
  errl(3, ff("Equation numbers beyond the integer*4 limit of", numbers.ibig));
  errl(4, ff("cannot be handled - the model is too large"));
  write_errlines(1, 4, true);
  throw tavrin_exit{1};  // not reached
}

// Each addition to the count goes through here, so n is at most i4max whenever an offset is taken
// from it. That is what makes the narrowing casts to int32_t in the callers lossless.
void grow(int64_t& n, int64_t add) {
  n += add;
  if (n > i4max) beyond_i4(n);
}

// Gives covariable j of trait t one equation per coefficient and nesting level. With nreg 2, nreg0
// 1 and 3 nesting levels, c is (2 - 1 + 1) * 3 = 6, and a count of 10 becomes 16 with cv_start 10.
// The same c is added to n2fr(t), so a covariable must pass through here only once.
void number_covariable(int32_t j, int32_t t, int64_t& n) {
  // Negative means no covariable has been numbered yet; 0 can't serve as the mark because it is
  // the offset of the very first block.
  if (mudmap.cv_start11 < 0) mudmap.cv_start11 = static_cast<int32_t>(n);
  mudmap.cv_start(j, t) = static_cast<int32_t>(n);
  int32_t nlev = 1, ieff = 0;
  get_cvnest_lev(j, t, nlev, ieff);
  const int64_t c = static_cast<int64_t>(model.nreg(j, t) - model.nreg0(j, t) + 1) * nlev;
  grow(n, c);
  const int64_t n2 = static_cast<int64_t>(numbers.n2fr(t)) + c;
  if (n2 > i4max) beyond_i4(n2);
  numbers.n2fr(t) = static_cast<int32_t>(n2);
  eq_line(fmt_i(t, 2) + fmt_i(j, 2) + "  " + rec::trimmed(model.covar(j, t)),
          mudmap.cv_start(j, t) + int64_t{1}, n, 10);
}

void zero_line(const char* what, int32_t t, int32_t j, int32_t nzero, int32_t eq) {
  if (!options.verbose) return;
  screen() << padto("    Zero out: " + std::string(what) + fmt_i(t, 2) + "  " +
                        rec::trimmed(model.fixed(j, t)),
                    43)
           << fmt_i(nzero, 3) << "  " << " EqNo." << fmt_i(eq, 9) << '\n';
}

// Adds one equation to the list of those zeroed out. Both the planned size and the real upper
// bound of ieqzero are tested before the write, and nzero is raised first because the list is
// one-based.
void append_zero(int32_t eq, Vec<int32_t>& ieqzero, int32_t& nzero) {
  if (nzero + 1 > mmequations.mmfix || nzero + 1 > ieqzero.ubound())
    stop_tag("too many fixed dependencies");
  ++nzero;
  ieqzero(nzero) = eq;
}

// The unused arguments default to -1 and unset effect numbers may be below 1, so the test on k
// keeps such values from matching each other.
bool one_of(int32_t k, int32_t a, int32_t b = -1, int32_t c = -1) {
  return k >= 1 && (k == a || k == b || k == c);
}

}  // namespace

// Callers pass the offset plus one and the new count, so an effect without equations prints a
// first number one above its last, such as from 51 to 50.
void eqnos_line(const std::string& head, int64_t first, int64_t last, int w, int col) {
  if (!((options.verbose && options.setup_only) || options.details)) return;
  screen() << padto(" EquationNos:" + head, col) << "From" << fmt_i(first, w) << "  To"
           << fmt_i(last, w) << '\n';
}

// Binary search that needs the codes in ascending order. In the list 3, 7, 12 code 7 gives 2,
// while code 8 lands on 12 and gives 0.
int32_t find_level(int32_t code, const int32_t* list, int32_t nlev) {
  // a code outside the range of the list is absent without searching
  if (nlev < 1 || code < list[0] || code > list[nlev - 1]) return 0;
  // The range test above ensures some entry is at least as large as code, so p never points past
  // the end and can be read.
  const int32_t* p = std::lower_bound(list, list + nlev, code);
  return *p == code ? static_cast<int32_t>(p - list) + 1 : 0;
}

// The open bounds lie one beyond the 32-bit range because the fraction is cut off afterwards:
// -2147483648.5 still becomes a valid code. Writing the test as a negation also rejects NaN, and
// code is left untouched on failure.
bool level_code(double x, int32_t& code) {
  if (!(x > -2147483649.0 && x < 2147483648.0)) return false;
  code = static_cast<int32_t>(std::trunc(x));
  return true;
}

// Values that can't be a code become the smallest 32-bit integer, which then goes through the
// normal lookup and is reported as absent unless the list holds that very number.
int32_t record_code(double x) {
  int32_t c = 0;
  if (!level_code(x, c)) return std::numeric_limits<int32_t>::min();
  return c;
}

// With preprocessed data the code is itself the level number, so only its range is checked and the
// list is not read.
int32_t lookup_level(int32_t code, const int32_t* list, int32_t n) {
  if (options.datpreproc) return code >= 1 && code <= n ? code : 0;
  return find_level(code, list, n);
}

// When there is no list, or the codes are level numbers already, the report gets a made-up list 1
// to n. The vector is declared outside the block so that codes stays valid through the call, and
// it has at least one element even for n of 0.
void level_not_found(int32_t code, int32_t ieff, int32_t t, int kind, int32_t n, const int32_t* codes) {
  std::vector<int32_t> run;
  if (!codes || options.datpreproc) {
    run.resize(static_cast<size_t>(std::max(n, 1)));
    std::iota(run.begin(), run.end(), 1);
    codes = run.data();
  }
  not_found(code, ieff, t, kind, n, codes);
}

// Builds a direct table from code to level when the codes are strictly ascending and not too
// spread out; otherwise lev_ stays empty. Codes 10, 12, 15 span 6 slots and give 1, 0, 2, 0, 0, 3,
// where 0 marks a code not in the list.
LevelTable::LevelTable(const int32_t* list, int32_t nlev) : list_(list), n_(nlev) {
  if (nlev < 1) return;
  for (int32_t i = 1; i < nlev; ++i)
    if (list[i] <= list[i - 1]) return;  // searched, as find_level does
  lo_ = list[0];
  // Worked out in 64 bits, since the distance from a large negative to a large positive code does
  // not fit in 32.
  const int64_t span = int64_t{list[nlev - 1]} - lo_ + 1;
  // Caps the memory at a small multiple of the number of levels: 10 levels may span at most 1064
  // slots.
  if (span > int64_t{4} * nlev + 1024) return;
  lev_.assign(static_cast<size_t>(span), 0);
  for (int32_t i = 0; i < nlev; ++i) lev_[static_cast<size_t>(int64_t{list[i]} - lo_)] = i + 1;
}

// Reads the code of fixed effect j from the record, joins it with a second column for an
// interaction, and looks up its level. A pair that can't be combined takes the same
// smallest-integer code as an unreadable value, so both end in level_not_found.
int32_t fixed_level(const Vec<double>& dvec, int32_t j, int32_t t, const LevelTable* table) {
  int32_t code = record_code(dvec(mudmap.fx_dcolno(j, t)));
  if (mudmap.fx_interact(j, t)) {
    const int32_t c2 = record_code(dvec(mudmap.fx_dcolno2(j, t)));
    int32_t ic = 0;
    int64_t k = 0;
    code = interaction_code(code, c2, scan1st::interaction_mlev2(j, t), ic, k) ? ic
                                                                                : std::numeric_limits<int32_t>::min();
  }
  const int32_t n = levels.fx_nlev(j, t);
  const int32_t* list = n >= 1 ? &levels.fx_codes(1, j, t) : nullptr;
  // The table is keyed by original codes, so it is bypassed for preprocessed data, where the code
  // is already a level.
  const int32_t lev = table && !options.datpreproc ? table->find(code) : lookup_level(code, list, n);
  if (lev < 1) level_not_found(code, j, t, 2, n, list);
  return lev;
}

// Without a subject column for iq the default identity is returned unchanged. Otherwise the value
// is rounded to the nearest integer, unlike level codes, which are truncated: 12.7 is subject 13
// here but would be level code 12.
SubjectIdentity subject_identity(const Vec<double>& dvec, int32_t iq) {
  SubjectIdentity r;
  const int32_t c = mudmap.subject.allocated() ? mudmap.subject(iq) : -1;
  if (c < 1) return r;
  const double x = std::round(dvec(c));
  if (!(x >= -2147483648.0 && x <= 2147483647.0)) {
    errl(1, ff("Subject code beyond the range of 4-byte integers :", dvec(c)));
    data_err(2, datafile.ndatrec - 1, 1);
  }
  r.own = false;
  r.id = static_cast<int32_t>(x);
  return r;
}

// Gives the number of levels a covariable's coefficients are repeated over, 1 when it is not
// nested. The sign of ieff picks the table: positive is a fixed effect, negative is an entry of
// ex_nlev under the number without its sign.
void get_cvnest_lev(int32_t j, int32_t t, int32_t& nlev, int32_t& ieff) {
  nlev = 1;
  ieff = 0;
  if (!mudmap.cv_nested.allocated() || !mudmap.cv_nested(j, t)) return;
  ieff = mudmap.cv_nesteffno(j, t);
  if (ieff > 0) {
    nlev = levels.fx_nlev(ieff, t);
  } else if (ieff < 0) {
    nlev = levels.ex_nlev(-ieff, t);
  } else {
    // a nested covariable must name its nesting effect
    errl(1, ff("Nested covariable without nesting effect: ", "\"", rec::trimmed(model.covar(j, t)),
               "\"", " trait", t));
    write_errlines(1, 1, true);
  }
}

// With 100 levels, 2 coefficients per level and a count of 50, rn_start is 50 and the effect takes
// equations 51 to 250. The offset has to be stored before the count grows.
void update_rn_start(int32_t k, int32_t nfit, int64_t& n, Vec<int32_t>& rn_start) {
  rn_start(k) = static_cast<int32_t>(n);
  grow(n, static_cast<int64_t>(levels.rn_nlev(k)) * nfit);
  eq_line(fmt_i(k, 4) + "  " + rec::trimmed(model.krandom(k)), rn_start(k) + int64_t{1}, n, 10);
}

// Lists the fixed-effect equations of trait t to be zeroed out, and needs fx_start filled for all
// f effects. The first level of each effect from the second on is taken out, and that of the first
// effect only when a mean is fitted as well. With a mean and offsets 10 and 15 these are equations
// 11 and 16; a requested third level of the second effect adds 18.
void zero_out_fix(int32_t f, int32_t t, const Mat<int32_t>& fx_start, Vec<int32_t>& ieqzero,
                  int32_t& nzero) {
  if (f < 1) return;
  if (model.mean(t)) {
    append_zero(fx_start(1, t) + 1, ieqzero, nzero);
    zero_line("1st level ", t, 1, nzero, ieqzero(nzero));
  }
  for (int32_t j = 2; j <= f; ++j) {
    append_zero(fx_start(j, t) + 1, ieqzero, nzero);
    zero_line("1st level ", t, j, nzero, ieqzero(nzero));
  }
  for (int32_t i = 1; i <= mmequations.naddzer; ++i) {
    if (mmequations.iaddzer(2, i) != t) continue;
    const std::string name = rec::trimmed(mmequations.addzername(i));
    for (int32_t j = 1; j <= f; ++j) {
      if (rec::trimmed(model.fixed(j, t)) != name) continue;
      const int32_t code = mmequations.iaddzer(1, i);
      const int32_t nlev = levels.fx_nlev(j, t);
      const int32_t* list = nlev > 0 ? &levels.fx_codes(1, j, t) : nullptr;
      int32_t lev = 0;
      if (options.datpreproc) lev = code >= 1 && code <= nlev ? code : 0;
      else lev = find_level(code, list, nlev);
      if (lev < 1) not_found(code, j, t, 2, nlev, list);
      const int32_t eq = fx_start(j, t) + lev;
      // A requested level may already be listed, for instance as a first level, and must not be
      // entered twice.
      bool have = false;
      for (int32_t k = 1; k <= nzero && !have; ++k) have = ieqzero(k) == eq;
      if (have) break;
      append_zero(eq, ieqzero, nzero);
      zero_line("additional ", t, j, nzero, eq);
    }
  }
}

void equation_nos() {
  const int32_t nq = numbers.nq;
  const bool groups = rec::explicit_groups();
  // Has to come before the counting below, because the group effect's block length is taken from
  // rn_nlev like that of other random effects.
  if (groups) levels.rn_nlev(geneticgroups.krndggrp) = geneticgroups.nggroups;

  // the equations of penalised-spline effects are zeroed out below
  const auto spline = [](int32_t k) {
    return model.semiprnd.allocated() && k <= model.semiprnd.ubound() && model.semiprnd(k);
  };
  int64_t nspline = 0;
  for (int32_t k = 1; k <= numbers.krand; ++k)
    if (spline(k)) nspline += static_cast<int64_t>(levels.rn_nlev(k)) * model.krfit(k);
  // Room for the constraints of all traits plus one entry per spline equation. With mfix 3, 2
  // traits and no splines this is 23 * 2 + 499 = 545; append_zero stops the run if more are
  // needed.
  const int64_t mmfix = (static_cast<int64_t>(numbers.mfix) + 20) * nq + 499 + nspline;
  if (mmfix > i4max) stop_tag("alloc start");
  mmequations.mmfix = static_cast<int32_t>(mmfix);
  alloc_or_stop("alloc start", [&] {
    mudmap.fx_start.alloc(std::max(numbers.mfix, 1), nq);
    mudmap.cv_start.alloc(std::max(numbers.mcov, 1), nq);
    mudmap.rn_start.alloc(std::max(numbers.krand, 1));
    mmequations.ieqzero.alloc(mmequations.mmfix);
    mmequations.neq_mean.alloc(nq);
  });
  // A negative offset marks a covariable as not yet numbered. The general loop below relies on it
  // to skip the SNP covariables that were numbered ahead of it.
  mudmap.cv_start.fill(-1);
  mmequations.nzero = 0;
  mudmap.cv_start11 = -9;
  mmequations.cv_minus = 0;
  if (!numbers.n2fr.allocated()) numbers.n2fr.alloc(nq);
  numbers.n2fr.fill(0);

  // covariables: the SNP covariables of an SNP-by-SNP analysis first
  int64_t n = 0;
  if (options.snipit)
    for (int32_t s = 1; s <= snp_analyses.nqtl; ++s)
      for (int32_t t = 1; t <= nq; ++t)
        if (snp_analyses.qtleff(t, s) >= 1) number_covariable(snp_analyses.qtleff(t, s), t, n);
  for (int32_t t = 1; t <= nq; ++t)
    for (int32_t j = 1; j <= numbers.ncov(t); ++j)
      if (mudmap.cv_start(j, t) < 0) number_covariable(j, t, n);
  const int64_t neq_cov = n;

  // fixed effects, trait by trait, each trait followed by its constraints
  for (int32_t t = 1; t <= nq; ++t) {
    // Under an equal model the first trait's number of fixed effects applies to every trait,
    // though levels and offsets are still kept per trait.
    const int32_t f = options.equal_model ? numbers.nfix(1) : numbers.nfix(t);
    for (int32_t j = 1; j <= f; ++j) {
      mudmap.fx_start(j, t) = static_cast<int32_t>(n);
      grow(n, levels.fx_nlev(j, t));
      eq_line(fmt_i(t, 2) + fmt_i(j, 2) + "  " + rec::trimmed(model.fixed(j, t)),
              mudmap.fx_start(j, t) + int64_t{1}, n, 10);
    }
    zero_out_fix(f, t, mudmap.fx_start, mmequations.ieqzero, mmequations.nzero);
  }
  const int64_t neq_fix = n - neq_cov;

  // random effects: identity structures first, then the others in effect
  // order; in the hybrid marker model the groups, the polygenic effect
  // second last and the marker effect last
  const int32_t kmark = singlestep.krndmark, kpoly = singlestep.krndpoly;
  // The group effect is held back from the two loops only when s5step is set too; otherwise -1
  // matches nothing and it is numbered among the others.
  const int32_t kgg = groups && options.s5step ? geneticgroups.krndggrp : -1;
  auto number = [&](int32_t k) { update_rn_start(k, model.krfit(k), n, mudmap.rn_start); };
  for (int32_t k = 1; k <= numbers.krand; ++k)
    if (model.kovrnd(k) == "IDE" && !one_of(k, kmark, kpoly, kgg)) number(k);
  // Effects with structure PEQ are passed over in both loops, so no equations are counted and no
  // offset is stored for them here.
  for (int32_t k = 1; k <= numbers.krand; ++k)
    if (model.kovrnd(k) != "IDE" && model.kovrnd(k) != "PEQ" && !one_of(k, kmark, kpoly, kgg))
      number(k);
  if (kgg >= 1) number(kgg);
  if (kpoly > 0) {
    screen() << ff("RPG effects second last", kpoly) << '\n';
    number(kpoly);
  }
  if (kmark > 0) {
    screen() << ff("marker effects last", kmark) << '\n';
    number(kmark);
  }
  // Spline equations are included in this count: they keep their numbers and are only entered in
  // the zeroed-out list afterwards.
  const int64_t neq_rnd = n - neq_fix - neq_cov;
  // the random coefficients of a penalised spline are the equations of its
  // covariable: those of the effect itself take nothing and are taken out
  for (int32_t k = 1; k <= numbers.krand; ++k)
    if (spline(k))
      for (int64_t i = 1; i <= static_cast<int64_t>(levels.rn_nlev(k)) * model.krfit(k); ++i)
        append_zero(static_cast<int32_t>(mudmap.rn_start(k) + i), mmequations.ieqzero, mmequations.nzero);

  // trait means: the last equations
  int64_t neqns = n;
  // A trait without a mean keeps 0. Unlike the start arrays, neq_mean holds the equation number
  // itself and not an offset.
  mmequations.neq_mean.fill(0);
  for (int32_t t = 1; t <= nq; ++t) {
    if (!model.mean(t)) continue;
    grow(neqns, 1);
    mmequations.neq_mean(t) = static_cast<int32_t>(neqns);
    eq_line(fmt_i(t, 2) + "    Mean", neqns, neqns, 8);
  }
  mmequations.neq_cov = static_cast<int32_t>(neq_cov);
  mmequations.neq_fix = static_cast<int32_t>(neq_fix);
  mmequations.neq_rnd = static_cast<int32_t>(neq_rnd);
  mmequations.neqns = static_cast<int32_t>(neqns);

  // number_covariable adds the same amount to n2fr and to the running count, so this sum equals
  // neq_cov and fits in 32 bits.
  int64_t lim1 = 0;
  for (int32_t t = 1; t <= nq; ++t) lim1 += numbers.n2fr(t);
  numbers.lim1 = static_cast<int32_t>(lim1);
  if (options.details)
    screen() << ff(mmequations.neqns, mmequations.neq_rnd, mmequations.neq_fix, mmequations.neq_cov,
                   " lim1", numbers.lim1)
             << '\n';

  // the limit on the number of equations
  if (!options.solvitonly) {
    // Exceeding the limit here gives a message and the run carries on, whereas a solve-only run is
    // held to its own, larger limit below.
    if (neqns > parameters.maxeqns) {
      errl(1, ff("Max. no. of equations allowed in mixed model exceeded!"));
      errl(2, ff("Current limit is               : ", parameters.maxeqns));
      errl(3, ff("Number required for analysis is: ", mmequations.neqns));
      errl(4, ff("Proceed if you must - expect problems storing the MME "));
      errl(5, ff("in core. Max. integer*4 address is", numbers.ibig));
      write_errlines(1, 5, false);
      if (options.details) programmed_pause();
    }
  } else {
    // Solving only is allowed 25 times the usual limit. The product is formed in 64 bits and
    // capped, so a maxeqns of 100000000 gives 2147483646 and not 2500000000, and lim still fits
    // the cast in the message.
    const int64_t lim = std::min<int64_t>(int64_t{25} * parameters.maxeqns, 2147483646);
    if (neqns > lim) {
      errl(1, ff("Max. no. of equations allowed in mixed model exceeded!"));
      errl(2, ff("Current limit is               : ", static_cast<int32_t>(lim)));
      errl(3, ff("Number required for analysis is: ", mmequations.neqns));
      errl(4, ff("Try adding \"OVERRIDE MAXEQNS new_maximum\" to the *.par file"));
      write_errlines(1, 4, true);
    }
  }
  if (options.details) programmed_pause();
}

}  // namespace tvn
