// The structure pass of a simulation run: the data file is read once, the
// levels of every record (random and fixed effects, control variables,
// social group, recording time) are looked up and kept per subject in
// "recoded5.bin", which every replicate reads in step with the data file.
#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

#include "common/combinations.h"
#include "common/datafile.h"
#include "common/datavecs.h"
#include "common/filenames.h"
#include "common/levels.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/pedigreelist.h"
#include "common/residualvars.h"
#include "common/socialeffects.h"
#include "data/data.h"
#include "recode/recode.h"
#include "simulation/simrun.h"

namespace tvn::sim {

namespace {

// Any result below 1 counts as not found and is reported with the list searched; an empty list is
// passed as null, with n telling its length.
int32_t level_in(int32_t code, const int32_t* list, int32_t n, int32_t ieff, int32_t t, int kind) {
  const int32_t lev = lookup_level(code, n >= 1 ? list : nullptr, n);
  if (lev < 1) level_not_found(code, ieff, t, kind, n, n >= 1 ? list : nullptr);
  return lev;
}

void covariable_bases() {
  bool leg = false, bsp = false;
  for (int32_t t = 1; t <= numbers.nq; ++t)
    for (int32_t j = 1; j <= numbers.ncov(t); ++j) {
      leg = leg || mudmap.cv_type(j, t) == "LEG";
      bsp = bsp || mudmap.cv_type(j, t) == "BSP";
    }
  // The Legendre set-up is shared by the traits, so it is sized by the largest absolute nfr:
  // values 2 and -3 give m = 3 and a call with 4.
  if (leg) {
    int32_t m = 0;
    for (int32_t t = 1; t <= numbers.nq; ++t) m = std::max(m, std::abs(numbers.nfr(t)));
    setup_legendre(m + 1);
  }
  if (bsp) setup_bsplines();
}

// The leading ncols columns at their full height, including rows a trait does not use.
// read_structure takes extent(1) values per record in the same way, so the two must change
// together.
template <class T>
std::span<const T> first(const Array<T, 2>& a, int32_t ncols) {
  return {a.data(), static_cast<size_t>(a.extent(1) * ncols)};
}
template <class T>
std::span<const T> first(const Vec<T>& a, int32_t n) {
  return {a.data(), static_cast<size_t>(n)};
}

// Records of one trait at one level of the residual's control variable are
// perfectly correlated unless RRCRPT0 makes them uncorrelated: the factor of
// their residual matrix would fail; stop naming them instead.
void check_rr_repeats(int32_t identity) {
  const auto& d = datavecs;
  const int32_t c = model.kkmeta(0);
  for (int32_t i = 1; i <= d.nobs; ++i)
    for (int32_t j = i + 1; j <= d.nobs; ++j) {
      // imeta holds levels, not data values, so two records clash when they fall on the same
      // level, wherever they stand among the subject's records.
      if (d.ynq(i) != d.ynq(j) || d.imeta(c, i) != d.imeta(c, j)) continue;
      const int32_t t = d.ynq(i), lev = d.imeta(c, i);
      const int32_t code = options.datpreproc ? lev : levels.mm_codes(lev, c);
      const int32_t tcode = datafile.iq_oldno.allocated() && datafile.iq_oldno(t) >= 1 ? datafile.iq_oldno(t) : t;
      errl(1, ff("Simulation of random regression records: residual covariance matrix singular"));
      errl(2, ff("   subject (identity)      =", identity));
      errl(3, ff("   trait                   = \"", rtrim(model.trait(t)), "\"  code", tcode));
      errl(4, ff("   control variable        = \"", rtrim(model.rrcontrol(c)), "\"  value", code));
      errl(5, ff("   two records of this trait at this value of the control variable have"));
      errl(6, ff("   identical residuals; SPECIAL option \"RRCRPT0\" makes them uncorrelated"));
      write_errlines(1, 6, true);
    }
}

}  // namespace

// Closes the current subject, writing its arrays in the order in which read_structure takes them
// back; each optional block is a record of its own, under the same option on both sides. ncombi
// starts at 1 and grows by one for every later subject whose counts per trait differ from the
// first subject's. Counts (2,1), (2,1), (1,1), (1,1) therefore give 3, and a value of 1 means that
// all subjects match.
void SimRun::subject_done(int32_t identity) {
  const auto& d = datavecs;
  const int32_t nq = numbers.nq, n = d.nobs;
  if (options.randreg && !residualvars.repeat_rr0) check_rr_repeats(identity);
  ++numbers.nsubject;
  structure_out.put(nlines, n, first(nrectr, nq), first(d.iraand, n), first(ifxlev, n), first(d.ynq, n));
  if (options.randreg) structure_out.put(first(d.imeta, n));
  if (options.socialint) structure_out.put(first(d.igroup, n));
  if (options.carry_tvar) structure_out.put(first(residualvars.iitime, n));
  if (numbers.nsubject == 1) {
    combinations.ncombi = 1;
    for (int32_t t = 1; t <= nq; ++t) nrec1st(t) = nrectr(t);
    return;
  }
  for (int32_t t = 1; t <= nq; ++t)
    if (nrectr(t) != nrec1st(t)) {
      ++combinations.ncombi;
      break;
    }
}

void SimRun::gather_sim() {
  auto& d = datavecs;
  open_datfile(data_unit);
  structure_out.open(filenames.recdatfil5);
  d.ynq.fill(1);
  numbers.nsubject = 0;
  combinations.ncombi = 0;
  covariable_bases();
  if (socialeffects.social.allocated()) socialeffects.social.fill(false);
  // The social groups are collected through the same unit, so the file has to be rewound before
  // the main loop reads it from the top.
  if (options.socialint) collect_socgroups(data_unit, ncolmax, datrec);
  rewind_datfile(data_unit);

  // a subject is a run of records of one identity, whatever its value
  bool started = false;
  SubjectIdentity prev;
  int32_t t = 0;
  for (;;) {
    const DatRec got = read_datrec(data_unit, datrec, t);
    if (got == DatRec::end) break;
    if (got == DatRec::skip) continue;
    // Must come before anything indexed by trait: under this option all records are treated as
    // trait 1.
    if (options.equal_model) t = 1;
    const SubjectIdentity id = subject_identity(datrec, t);
    // The own flag on either record separates the two even when their ids agree. Identities 5, 5,
    // 7, 5 without the flag make three subjects, since the last 5 does not rejoin the first two.
    if (!started || id.own || prev.own || id.id != prev.id) {
      if (started) subject_done(prev.id);
      started = true;
      d.nobs = 0;
      nlines = 0;
      nrectr.fill(0);
    }
    prev = id;
    ++nlines;
    // Tested before the count is raised, because the per-subject arrays hold mobs records and the
    // writes below would run past them.
    if (d.nobs + 1 > mobs) {
      errl(1, ff("Simulation: subject with more records than the data scan found!"));
      errl(2, ff("... maximum per subject (mobs) =", mobs));
      errl(3, ff("... at data record no.        =", datafile.ndatrec));
      write_errlines(1, 3, true);
    }
    const int32_t n = ++d.nobs;
    ++nrectr(t);
    d.ynq(n) = t;

    for (int32_t k = 1; k <= numbers.nrand(t); ++k) {
      const int32_t col = mudmap.rn_dcolno(k, t), kk = term_matrix(k, t);
      // Level 0 marks a term without a column or matrix; the record builders skip such levels and
      // leave the component at zero.
      d.iraand(k, n) = 0;
      if (col < 1 || kk < 1) continue;
      const int32_t code = record_code(datrec(col)), nlev = levels.rn_nlev(kk);
      const std::string& cov = model.covrand(k, t);
      const int32_t* list = nullptr;
      // Pedigree effects are looked up among the animals of their pedigree, so the level is the
      // animal's running number there; other effects have a code list of their own. The nlev test
      // avoids taking the address of an element in an empty list.
      if (cov == "NRM" || cov == "SEX") list = nlev >= 1 ? &pedigreelist.idwec(1, pedigreelist.iranno(kk)) : nullptr;
      else list = nlev >= 1 && levels.rn_codes.allocated() ? &levels.rn_codes(1, kk) : nullptr;
      d.iraand(k, n) = level_in(code, list, nlev, k, t, 1);
    }
    for (int32_t j = 1; j <= numbers.nfix(t); ++j) ifxlev(j, n) = fixed_level(datrec, j, t);
    if (options.randreg)
      for (int32_t m = 1; m <= numbers.nmeta(t); ++m) {
        const int32_t nlev = levels.mm_nlev(m);
        d.imeta(m, n) = level_in(record_code(datrec(mudmap.mm_dcolno(m, t))),
                                 nlev >= 1 ? &levels.mm_codes(1, m) : nullptr, nlev, m, t, 4);
      }
    if (options.socialint) {
      // A value of 1 or more names the fixed effect that is the social group, whose level was
      // stored just above, so this step must follow the fixed effects. Otherwise the negated value
      // picks an extra effect: -2 means extra effect 2. That lookup does not go through level_in,
      // so a code that is not found is kept as returned instead of being reported.
      const int32_t g = socialeffects.lsocial(t);
      if (g >= 1) {
        d.igroup(n) = ifxlev(g, n);
      } else {
        const int32_t e = -g, nlev = levels.ex_nlev(e, t);
        d.igroup(n) = lookup_level(record_code(datrec(mudmap.ex_dcolno(e, t))),
                             nlev >= 1 ? &levels.ex_codes(1, e, t) : nullptr, nlev);
      }
    }
    if (options.carry_tvar) {
      // The range test comes before the cast because converting an out-of-range double is
      // undefined. NaN fails both comparisons and also becomes 0.
      const double x = std::round(datrec(mudmap.peq_dcolno(t)));
      residualvars.iitime(n) = x >= -2147483648.0 && x <= 2147483647.0 ? static_cast<int32_t>(x) : 0;
    }
    // Placed after the record is stored, so the record that reaches the limit still belongs to the
    // structure.
    if (options.nreconly && datafile.ndatsub >= datafile.nr_only) break;
  }
  if (!started) {
    errl(1, ff("Simulation: no usable records in data file \"", rtrim(filenames.datfile), "\""));
    write_errlines(1, 1, true);
  }
  // The loop closes a subject only when the next one begins, so the last one, or one cut short by
  // the record limit, is closed here.
  subject_done(prev.id);
  // The writer is closed before the same file is opened for reading, so the replicates find the
  // complete structure.
  structure_out.close();
  structure_in.open(filenames.recdatfil5);
  if (options.verbose)
    screen() << ff("No. of \"subjects\" in data       ", numbers.nsubject) << '\n'
             << ff("No. of combinations of records  ", combinations.ncombi) << '\n';
}

}  // namespace tvn::sim
