// Repeated records: whether the data hold several records of one trait on
// one individual, whether the model can deal with them, the distribution of
// records per individual ("RepeatedRecordCounts") and, with records matched
// by time ("TSELECT"), records of one trait taken at the same time.
#include <algorithm>
#include <new>
#include <stdexcept>
#include <vector>

#include "common/errorlines.h"
#include "common/filenames.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/residualvars.h"
#include "common/units.h"
#include "data/data.h"
#include "data/sortcheck.h"

namespace tvn {

namespace {

// Judges repeated records from the tallies of records per subject and trait, and reads the data
// itself only for the time check. For each trait, check_for_repeats summarises the tallies with
// count_trait, stores the largest count in numbers.mxobs and, where repeats occur, calls
// model_check and proportion_check. With repeats in some trait it then writes the counts file and
// checks the trait order and the RPTCOV option. Messages are built line by line with errl and
// issued by write_errlines, whose last argument decides whether the run stops.
constexpr int data_unit = 3;
constexpr int counts_unit = 91;
// Largest table of counts over times and traits of the time check (4 bytes each).
constexpr int64_t max_time_cells = int64_t{1} << 27;

struct TraitCounts {
  int64_t nrecs = 0;     // records
  int32_t nrep = 0;      // individuals with more than one record
  int32_t nsingle = 0;   // ... with exactly one
  int32_t nind = 0;      // ... with at least one
  int32_t mxobs = 0;     // most records on one individual
  std::vector<int32_t> nk;  // (0..mxobs): individuals with exactly k records
};

// The first loop finds the maximum, which sizes nk for the second. Subjects with 3, 1, 0 and 2
// records give mxobs 3, nrecs 6, nind 3, nsingle 1, nrep 2 and nk = {0, 1, 1, 1}; nk[0] stays 0
// because subjects without a record are passed over.
TraitCounts count_trait(const RecordTallies& tal, int32_t i) {
  TraitCounts c;
  for (int32_t g = 1; g <= tal.nsubjects; ++g) c.mxobs = std::max(c.mxobs, tal.qq(g, i));
  c.nk.assign(static_cast<size_t>(c.mxobs) + 1, 0);
  for (int32_t g = 1; g <= tal.nsubjects; ++g) {
    const int32_t n = tal.qq(g, i);
    if (n < 1) continue;
    ++c.nk[static_cast<size_t>(n)];
    c.nrecs += n;
    ++c.nind;
    if (n == 1) ++c.nsingle;
    else ++c.nrep;
  }
  return c;
}

// An unallocated array or an index outside its bounds gives an empty string, so callers need no
// check of their own.
std::string trimmed(const Vec<std::string>& v, int32_t i) {
  return v.allocated() && i >= v.lbound() && i <= v.ubound() ? rtrim(v(i)) : std::string();
}

bool has_structure(const char* code) {
  for (int32_t k = 1; k <= numbers.krand; ++k)
    if (trimmed(model.kovrnd, k) == code) return true;
  return false;
}

void model_check(int32_t i, double pct, bool stop1) {
  errl(1, "Data file: Proportion of repeated records - trait" + fmt_i(i, 3) + fmt_f(pct, 8, 1) + "%");
  // one covariance matrix may hold two effects ("VAR animal+social 2"):
  // the effects of the trait count, not the matrices
  const auto& nr = numbers.nrand;
  // Falls back to the count of trait 1 when trait i has no entry or a count below 1, and to 1 when
  // there are no counts.
  const int32_t terms = nr.allocated() && i <= nr.ubound() && nr(i) > 0 ? nr(i) : nr.allocated() ? nr(1) : 1;
  if (numbers.krand == 1 && terms == 1 && trimmed(model.kovrnd, 1) != "IDE") {
    errl(2, ff("Error ? - Model has only one random effect fitted"));
    errl(3, ff("which has covariance structure ", "\"", trimmed(model.kovrnd, 1), "\""));
    errl(4, ff("-> to model repeated records correctly, fit a "));
    errl(5, ff("   permanent environmental effect of the individual!"));
    write_errlines(1, 5, stop1);
  } else if (!has_structure("IDE") && !has_structure("PEQ")) {
    // With random regressions the lack of IDE and PEQ is no error: the proportion is reported and
    // the run goes on.
    if (options.randreg) {
      write_errlines(1, 1, false);
      return;
    }
    errl(2, ff("Error? - Can not find random effect with "));
    errl(3, ff("         covariance option ", "\"IDE\"", " or ", "\"PEQ\"", " "));
    errl(4, ff("         Have you fitted a random effect to"));
    errl(5, ff("         model permanent environ. effects ", "due to individuals?"));
    write_errlines(1, 5, stop1);
  } else {
    // The model is adequate, so the line prepared above is blanked and nothing is written.
    errl(1, "");
  }
}

// From 45% on nothing is reported. With 12 individuals repeated and 88 single, pct is 12: if stop1
// holds and REPEATED is not set, the second message is given, otherwise just the three lines of
// counts.
void proportion_check(int32_t i, const TraitCounts& c, double pct, bool stop1, bool stop2) {
  if (pct >= 45) return;
  errl(1, "Data file: Low proportion of repeated records - trait" + fmt_i(i, 3) + fmt_f(pct, 8, 1) +
              "%");
  errl(2, ff("          No. of individuals with a single record ", c.nsingle));
  errl(3, ff("          No. of individuals with repeated records", c.nrep));
  // Comes before the test of REPEATED, so below 10% that option does not lift the message; it only
  // adds a line saying that it is ignored.
  if (pct < 10 && stop1) {
    errl(4, ff("*** Proportion is too low for valid analysis !"));
    int last = 4;
    if (options.repeatedtrue) errl(++last, ff(" -> Ignoring SPECIAL option REPEATED"));
    errl(++last, ff("*** Eliminate ", "\"repeated\"", " records & fit reduced", " model"));
    write_errlines(1, last, stop2);
  } else if (!options.repeatedtrue && stop1 && pct < 15) {
    errl(4, ff("*** Proportion seems too low for valid analysis !"));
    errl(5, ff("*** Could repeats be a mistake? Set SPECIAL ", "option REPEATED if not"));
    write_errlines(1, 5, stop2);
  } else {
    write_errlines(1, 3, false);
  }
}

void write_counts(const std::vector<TraitCounts>& counts) {
  unit_open(counts_unit, filenames.repeatcounts, false);
  std::ostream& f = unit(counts_unit);
  for (int32_t i = 1; i <= numbers.nq; ++i) {
    const TraitCounts& c = counts[static_cast<size_t>(i)];
    f << " Trait no." << fmt_i(i, 3) << "  \"" << trimmed(model.trait, i) << "\"" << fmt_i(c.nrecs, 8)
      << "  records\n";
    f << " Max. no. of records/individual" << fmt_i(c.mxobs, 4) << '\n';
    bool partial = false;
    // A trait without records has mxobs 0 and skips this loop, so there is no division by a zero
    // nind.
    for (int32_t k = 1; k <= c.mxobs; ++k) {
      const int32_t nk = c.nk[static_cast<size_t>(k)];
      if (nk < 1) continue;
      // Stays false when all individuals have the same number of records; the single line printed
      // then already shows the total.
      if (nk < c.nind) partial = true;
      f << fmt_i(nk, 7) << " individuals with" << fmt_i(k, 4) << (k == 1 ? " record " : " records")
        << fmt_f(100.0 * nk / c.nind, 7, 2) << "%\n";
    }
    if (c.mxobs >= 2 && partial) f << fmt_i(c.nind, 7) << " individuals in total \n";
    f << '\n';
  }
  unit_close(counts_unit);
}

// Right-aligned in w columns, wider when the number needs it.
std::string at_least(int64_t v, int w) {
  const std::string s = std::to_string(v);
  // A number that fills the field still gets one blank before it: with w = 6, 42 becomes four
  // blanks and "42", while 123456 becomes 7 characters.
  return s.size() >= static_cast<size_t>(w) ? " " + s : std::string(static_cast<size_t>(w) - s.size(), ' ') + s;
}

// Records of one trait at the same time on one individual.
class TimeCheck {
 public:
  TimeCheck(int32_t tmin, int32_t tmax) : tmin_(tmin) {
    // Widened before subtracting, as the range of two 32-bit times may not fit 32 bits.
    ntimes_ = static_cast<int64_t>(tmax) - tmin + 1;
    const int64_t cells = ntimes_ * numbers.nq;
    if (cells > max_time_cells) {
      errl(1, ff("TSELECT: range of the time variable is too large for the check of duplicates"));
      errl(2, ff("  ... smallest time =", tmin));
      errl(3, ff("  ... largest time  =", tmax));
      errl(4, ff("  ... no. of traits =", numbers.nq));
      errl(5, ff("  ... the table of counts would need", cells, " elements"));
      write_errlines(1, 5, true);
    }
    try {
      count_.assign(static_cast<size_t>(cells), 0);
    } catch (const std::bad_alloc& e) {
      alloc_failure("tselcet", alloc_bytes(e));
    } catch (const std::length_error&) {
      stop_tag("tselcet");
    }
  }

  void add(int32_t t, int32_t iq) {
    // Traits are blocks of ntimes_ cells. With times 10 to 14 there are 5 per trait, so time 12 of
    // trait 2 is cell 1 * 5 + 2 = 7. The caller must keep t within the range given to the
    // constructor.
    const int64_t cell = (static_cast<int64_t>(iq) - 1) * ntimes_ + (t - static_cast<int64_t>(tmin_));
    int32_t& n = count_[static_cast<size_t>(cell)];
    // Each cell is listed once, at its first record, so that close_subject visits the cells in use
    // and not the whole table.
    if (n == 0) touched_.push_back(cell);
    ++n;
  }

  // Reports the duplicates of one subject and clears its counts.
  void close_subject(int32_t id) {
    dups_.clear();
    for (int64_t cell : touched_)
      if (count_[static_cast<size_t>(cell)] >= 2) dups_.push_back(cell);
    if (!dups_.empty()) {
      found_ = true;
      std::sort(dups_.begin(), dups_.end());  // by trait, then time
      errl(1, ff("TSELECT: duplicate value within trait found - subject no. =", id));
      int k = 1;
      for (int64_t cell : dups_) {
        if (k == errorlines_t::nlines) {
          write_errlines(1, k, false);
          k = 0;
        }
        // Inverts the formula in add: with 5 times from 10, cell 7 gives trait 7 / 5 + 1 = 2 and
        // time 7 % 5 + 10 = 12.
        const int64_t iq = cell / ntimes_ + 1, t = cell % ntimes_ + tmin_;
        errl(++k, "Trait no. =" + at_least(iq, 6) + "  Time variable =" + at_least(t, 6) +
                      "  Count =" + at_least(count_[static_cast<size_t>(cell)], 6));
      }
      write_errlines(1, k, false);
    }
    // Must follow the report, which still reads the counts. Left uncleared, they would be added to
    // those of the next subject.
    for (int64_t cell : touched_) count_[static_cast<size_t>(cell)] = 0;
    touched_.clear();
  }

  bool found() const { return found_; }

 private:
  int32_t tmin_;
  int64_t ntimes_ = 0;
  std::vector<int32_t> count_;
  std::vector<int64_t> touched_;
  std::vector<int64_t> dups_;
  bool found_ = false;
};

// Counts are kept for one run of records with the same subject code, so the records of a subject
// must be adjacent in the file for its duplicates to be found.
void time_check(const RecordTallies& tal) {
  if (tal.tmin > tal.tmax) return;  // no used records
  TimeCheck tc(tal.tmin, tal.tmax);
  open_datfile(data_unit);
  Vec<double> dvec(datrec_width());
  int32_t prev = -99, iq = 0;
  bool any = false;
  for (;;) {
    const DatRec r = read_datrec(data_unit, dvec, iq);
    if (r == DatRec::end) break;
    if (r == DatRec::skip) continue;
    const int32_t id = record_subject(dvec, iq, any ? prev : -1);
    const int32_t t = record_time(dvec, iq);
    // A time outside the tallied range would index a wrong cell or leave the table.
    if (t < tal.tmin || t > tal.tmax) stop_tag("tselect time range");
    // The flag, not the starting value of prev, marks the first record, so a first subject coded
    // -99 is handled too.
    if (!any || id != prev) {
      if (any) tc.close_subject(prev);
      prev = id;
      any = true;
    }
    tc.add(t, iq);
  }
  // No change of subject follows the last one, so it is closed here.
  if (any) tc.close_subject(prev);
  close_datfile(data_unit);
  // Tested after the whole pass, so the duplicates of all subjects are listed before a stop.
  if (tc.found() && !options.daredevil) {
    errl(1, ff("Programmed stop: Double values for ", "\"time at recording\"", " found"));
    write_errlines(1, 1, true);
  }
}

}  // namespace

void check_for_repeats(const RecordTallies& tal) {
  const int32_t nq = numbers.nq;
  if (!numbers.mxobs.allocated()) numbers.mxobs.alloc(nq);
  const bool stop1 = !options.clones && !options.daredevil;
  const bool stop2 = !(options.daredevil || options.bluponly || options.solvitonly);

  // Element 0 is unused; traits are numbered from 1.
  std::vector<TraitCounts> counts(static_cast<size_t>(nq) + 1);
  bool repeats = false;
  for (int32_t i = 1; i <= nq; ++i) {
    TraitCounts& c = counts[static_cast<size_t>(i)] = count_trait(tal, i);
    numbers.mxobs(i) = c.mxobs;
    if (c.nrep < 1) continue;
    repeats = true;
    // The sum is at least 1, since traits without repeats were passed over above.
    const double pct = 100.0 * c.nrep / (c.nrep + c.nsingle);
    // the model check is made also when every individual has repeated records
    model_check(i, pct, stop1);
    if (c.nsingle > 0) proportion_check(i, c, pct, stop1, stop2);
  }

  if (repeats) {
    // Written before the checks below, so the counts are on file even if one of them stops the
    // run.
    write_counts(counts);
    numbers.nq_repeats = 0;
    numbers.nq_single = 0;
    bool single_seen = false;
    for (int32_t i = 1; i <= nq; ++i) {
      // Maxima of 3, 2 and 1 give nq_repeats 2 and nq_single 1, while 1 and 3 stop at the second
      // trait. A trait without records counts as single.
      if (numbers.mxobs(i) >= 2) {
        if (single_seen) {
          errl(1, ff("Error: traits must be ordered so that traits with   "));
          errl(2, ff("       repeated rec.s preceed those with single recs"));
          write_errlines(1, 2, true);
        }
        ++numbers.nq_repeats;
      } else {
        single_seen = true;
        ++numbers.nq_single;
      }
    }
    if (nq >= 2 && !options.randreg && !residualvars.repeat_set) {
      for (auto& l : errorlines.lines) l.clear();
      errl(2, ff("*** Repeated records in multivariate analysis:      "));
      errl(3, ff("    need information on how to handle error covar.s "));
      errl(4, ff("    via option RPTCOV -- but this has not been set! "));
      write_errlines(1, 4, true);
    }
  }

  // Outside the block above, so this runs whether or not repeats were found.
  if (residualvars.repeat_resids == "TSELECT") time_check(tal);
}

}  // namespace tvn
