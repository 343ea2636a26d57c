// Sort check of the data file: the records of a subject must be consecutive
// and in ascending order of trait. Counts the records of every subject and
// trait on the way and hands them to the repeated-record counts.
#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>

#include "common/codes.h"
#include "common/datafile.h"
#include "common/filenames.h"
#include "common/errorlines.h"
#include "common/hash_tables.h"
#include "common/messages.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/parameters.h"
#include "common/residualvars.h"
#include "common/units.h"
#include "data/data.h"
#include "data/sortcheck.h"

namespace tvn {

namespace {

constexpr int data_unit = 3;

std::string f2_line(std::string_view label, int64_t v) {
  return padto(" " + std::string(label), 51) + "=" + fmt_i(v, 13);
}

int32_t subject_col(int32_t iq) {
  return mudmap.subject.allocated() && iq <= mudmap.subject.ubound() ? mudmap.subject(iq) : -1;
}

// Nearest integer (halves away from zero) when it is a 4-byte integer.
bool nearest_i4(double v, int32_t& out) {
  if (!(v > -2147483648.5 && v < 2147483647.5)) return false;
  out = static_cast<int32_t>(std::lround(v));
  return true;
}

std::string value_text(double v) {
  if (std::abs(v) < 9.0e18) return ff_item(static_cast<int64_t>(std::llround(v)));
  return ff_item(v);
}

// Name of data column c of the records of trait t ("" when none is known).
std::string column_name(int32_t c, int32_t t) {
  const auto& n = datafile.colname;
  if (!n.allocated() || c < n.lbound(1) || c > n.ubound(1) || t < n.lbound(2) || t > n.ubound(2)) return "";
  return rtrim(n(c, t));
}

// The stop for records out of order, with the column the subject codes were
// taken from: the first random effect's unless a "SUBJ" line names another.
[[noreturn]] void out_of_order(bool traits, int64_t id, int32_t iq, int64_t previous) {
  const int32_t c = subject_col(iq);
  const std::string name = column_name(c, iq);
  errl(1, ff("ERROR: Data file out of order? ",
             traits ? "Trait no. within subject" : "Non-consecutive records!"));
  errl(2, "  ... at record no.      " + fmt_i(datafile.ndatrec, 10));
  errl(3, "  ... individual ID      " + fmt_i(id, 10));
  errl(4, "  ... trait no.          " + fmt_i(iq, 10));
  errl(5, "  ... previous trait no. " + fmt_i(previous, 10));
  errl(6, "  ... subject from column" + fmt_i(c, 10) + (name.empty() ? "" : "  \"" + name + "\""));
  errl(7, "  -> if the subject is another column, name it on a \"SUBJ\" line of the model");
  errl(8, "*** The data file must be sorted according to individuals & ");
  errl(9, "*** trait number within individual! *********************** ");
  write_errlines(1, 9, true);
  throw tavrin_exit{1};  // not reached
}

// A subject ID that is not a whole number is taken as the nearest one: the
// first record of the pass with such an ID is reported, naming the file, the
// record, the column and the value.
void fraction_warning(const Vec<double>& dvec, int32_t iq, int32_t id, bool& warned) {
  const int32_t c = subject_col(iq);
  if (warned || c < 1 || !(std::fabs(dvec(c) - id) > code_tolerance)) return;
  warned = true;
  const std::string name = column_name(c, iq);
  errl(1, ff("Warning: data file \"", rtrim(filenames.datfile), "\": subject ID is not a whole number:", dvec(c),
             " taken as", id));
  errl(2, "  ... at record no.      " + fmt_i(datafile.ndatrec, 10));
  errl(3, "  ... subject from column" + fmt_i(c, 10) + (name.empty() ? "" : "  \"" + name + "\""));
  errl(4, "  ... later records with such IDs are not reported");
  write_errlines(1, 4, false);
}

// The checks that are not made; true when the sort check is to be skipped.
bool skip_check() {
  if (options.datpreproc || options.imputeonly) return true;
  if (options.siremodel) {
    for (int32_t t = 1; t <= numbers.nq; ++t) {
      if (subject_col(t) >= 1) continue;
      errl(1, ff("Sire model analysis - missing subject code"));
      if (numbers.nq == 1) {
        errl(2, ff(" --> skipping initial checks of data file"));
        write_errlines(1, 2, false);
        return true;
      }
      write_errlines(1, 1, true);
    }
  }
  if (options.solvitonly || options.s1step || options.s2step) {
    screen() << " skipping check for sorting of data\n";
    return true;
  }
  if (hash_tables.mlevels < parameters.maxan) {
    screen() << " hash table possibly too small to check sorting of data - skip\n";
    return true;
  }
  return false;
}

void subject_consistency() {
  int32_t none = 0;
  for (int32_t t = 1; t <= numbers.nq; ++t)
    if (subject_col(t) < 1) ++none;
  if (none == 0 || none == numbers.nq) return;
  screen() << ff("Inconsistent ", "\"subject\"", " specification") << '\n';
  std::string cols = " ";
  for (int32_t t = 1; t <= numbers.nq; ++t) cols += ff_item(subject_col(t));
  screen() << cols << '\n' << ff("Some error in model specification??") << '\n';
  tvn_caution();
}

}  // namespace

int32_t record_subject(const Vec<double>& dvec, int32_t iq, int32_t previous) {
  const int32_t c = subject_col(iq);
  if (c < 1) {
    if (previous < 1) return 1;
    if (previous < numbers.ibig) return previous + 1;
    errl(1, ff("Data file: Invalid animal ID encountered!", int64_t{previous} + 1));
    write_errlines(1, 1, true);
  }
  const double v = dvec(c);
  int32_t id = 0;
  if (!nearest_i4(v, id) || id < 1) {
    errl(1, ff("Data file: Invalid animal ID encountered!") + value_text(v));
    write_errlines(1, 1, true);
  }
  return id;
}

int32_t record_time(const Vec<double>& dvec, int32_t iq) {
  const int32_t c = mudmap.peq_dcolno.allocated() && iq <= mudmap.peq_dcolno.ubound()
                        ? mudmap.peq_dcolno(iq)
                        : 0;
  if (c < 1) stop_tag("peq_dcolno");
  const double v = dvec(c);
  int32_t t = 0;
  if (!nearest_i4(v, t)) {
    errl(1, ff("Data file: time of recording is not a 4-byte integer:") + value_text(v));
    errl(2, ff("  ... at record no.", datafile.ndatrec));
    write_errlines(1, 2, true);
  }
  return t;
}

void chkdata_sorted() {
  if (skip_check()) return;
  subject_consistency();

  const int32_t nq = numbers.nq;
  const int32_t ml = hash_tables.mlevels;
  open_datfile(data_unit);
  hash_tables.mlists = 1;
  hash_setup();
  HashDirect subjects(1);
  RecordTallies tal;
  ZeroedArray<int64_t> lastrec;
  Vec<double> dvec;
  try {
    tal.qq.alloc(ml, nq);
    lastrec.alloc(ml);
    dvec.alloc(datrec_width());
  } catch (const std::bad_alloc&) {
    errorlines.m1 = {ml, nq, 0};
    tvn_noalloc(1, "NN-ChkData", 10, 2, errorlines.m1.data());
  } catch (const std::length_error&) {
    errorlines.m1 = {ml, nq, 0};
    tvn_noalloc(179, "NN-ChkData", 10, 2, errorlines.m1.data());
  }

  const bool tselect = residualvars.repeat_resids == "TSELECT";
  const bool all_traits = all_traits_layout();
  tal.tmin = numbers.ibig;
  tal.tmax = -numbers.ibig;
  int32_t prev_id = -1, prev_iq = -1, g = 0, iq = 0;
  bool warned = false;
  for (;;) {
    const DatRec r = read_datrec(data_unit, dvec, iq);
    if (r == DatRec::end) break;
    if (r == DatRec::skip) continue;
    const int32_t id = record_subject(dvec, iq, prev_id);
    fraction_warning(dvec, iq, id, warned);
    if (id == prev_id) {
      if (iq < prev_iq) out_of_order(true, id, iq, prev_iq);
      prev_iq = iq;
    } else {
      g = subjects.enter(id);
      if (lastrec(g) > 0 && !options.clones) out_of_order(false, id, iq, lastrec(g));
      prev_id = id;
      prev_iq = iq;
    }
    lastrec(g) = datafile.ndatrec;
    if (all_traits) {
      // a line of all traits: a record of every trait it holds
      for (int32_t t = 1; t <= nq; ++t)
        if (dvec(mudmap.tr_dcolno(t)) != static_cast<double>(datafile.missvalue(t))) ++tal.qq(g, t);
    } else {
      ++tal.qq(g, iq);
    }
    if (tselect) {
      const int32_t t = record_time(dvec, iq);
      tal.tmin = std::min(tal.tmin, t);
      tal.tmax = std::max(tal.tmax, t);
    }
    if (options.nreconly && datafile.ndatsub >= datafile.nr_only) break;
  }
  close_datfile(data_unit);
  tal.nsubjects = hash_tables.nlevels(1);
  if (options.verbose) {
    screen() << " Data file appers to be sorted correctly\n"
             << f2_line("No. of records in total", datafile.ndatrec) << '\n';
    if (!options.raw_incore && datafile.ndatrec != datafile.ndatsub)
      screen() << f2_line("No. of records in subset to be used", datafile.ndatsub) << '\n';
    screen() << f2_line("No. of animal IDs in data", tal.nsubjects) << '\n';
  }
  hash_deall();
  lastrec.clear();
  dvec.clear();
  check_for_repeats(tal);
}

}  // namespace tvn
