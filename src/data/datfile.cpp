// The data file: opening, rewinding, the header lines and the one record
// reader that every pass over the data uses, so that all passes see the same
// records (same skips, same trait numbers, same record limit).
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/data_incore.h"
#include "common/datafile.h"
#include "common/filenames.h"
#include "common/freeread.h"
#include "common/means.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/parameters.h"
#include "common/units.h"
#include "data/data.h"
#include "common/linetext.h"

namespace tvn {

namespace {

// The data file of a pass is an input unit of the table of file units.
LineReader& data_unit(int iunit) {
  if (!in_unit_isopen(iunit)) stop_tag("data file unit not open");
  return in_unit(iunit);
}

// The values and the line of the first record of a trait in a pass that
// stood on one line (values 0: none yet).
struct FirstLine {
  int32_t values = 0;
  int64_t line = 0;
};

// The data file in memory, and per unit the next line of its pass (-1: the
// unit reads the file), the record width taken at its opening and the first
// line of each trait (index 0: the all-traits layout).
struct Unit {
  int64_t next = -1;
  int32_t width = 0;
  std::vector<FirstLine> first;
  void start_pass() {
    width = datrec_width();
    first.assign(static_cast<size_t>(std::max(parameters.maxnq, numbers.nq)) + 1, FirstLine{});
  }
};
linetext::Held<Unit>& held() {
  static linetext::Held<Unit> h = [] {
    linetext::Held<Unit> on;
    on.on = true;
    return on;
  }();
  return h;
}

std::string in_quotes(const std::string& s) { return "\"" + rtrim(s) + "\""; }

// Where the record last read stands, for messages: the line (from 1) of
// its first value in the file, or the lines [from, to) (from 0) of the held
// text it was taken from; nothing for the records held in memory.
struct LastRecord {
  int64_t line = 0;
  int64_t from = -1, to = -1;
};
LastRecord& last_record() {
  static LastRecord l;
  return l;
}

// Values of one record, which may continue over several lines.
class RecordValues {
 public:
  enum class Got { ok, bad, eof };
  explicit RecordValues(LineReader& u) : u_(u) {}

  template <class T>
  Got next(T& v) {
    for (;;) {
      if (!r_) {
        if (!u_.next(line_)) return Got::eof;
        r_.emplace(line_);
      }
      const ReadStatus s = r_->next(v);
      if (s == ReadStatus::ok) {
        const int64_t l = u_.line_no();
        if (at_.first == 0) at_.first = l;
        if (l == at_.first) ++at_.nfirst;
        if (l != at_.last) at_.last = l, at_.nlast = 0;
        ++at_.nlast;
        return Got::ok;
      }
      // a null value would leave a value of an earlier record, a slash would end
      // the record with values missing: both are read errors
      if (s != ReadStatus::end || line_.find('/') != std::string_view::npos) {
        bad_ = {u_.line_no(), std::string(s == ReadStatus::end ? std::string_view("/") : r_->last())};
        return Got::bad;
      }
      r_.reset();
    }
  }
  // Values left on the line of the last value taken (passed over).
  int32_t left() { return r_ ? values_left(*r_) : 0; }
  // The value that did not read, and its line.
  const linetext::BadValue& bad() const { return bad_; }
  linetext::RecordLines lines(int32_t left) const {
    linetext::RecordLines at = at_;
    at.left = left;
    at.nlast += left;
    if (at.first == at.last) at.nfirst = at.nlast;
    return at;
  }

 private:
  LineReader& u_;
  std::string_view line_;
  std::optional<FreeReader> r_;
  linetext::RecordLines at_;  // values taken per line
  linetext::BadValue bad_;
};

// Header count of the first opening: "#" lines up to the first data line.
void count_header(LineReader& u) {
  datafile.nskip_drecs = 0;
  datafile.dataheader = false;
  std::string_view line;
  for (;;) {
    if (!u.next(line)) {
      errl(2, ff("Failed reading 1st line in data file : ", in_quotes(filenames.datfile), " empty?"));
      write_errlines(1, 3, true);
    }
    if (blank_line(line)) continue;
    if (line[0] != '#') break;
    ++datafile.nskip_drecs;
  }
  datafile.dheadset = true;
  if (datafile.nskip_drecs > 0) {
    datafile.dataheader = true;
    if (options.verbose)
      screen() << ff(in_quotes(filenames.datfile), " : skipping first", fmt_i(datafile.nskip_drecs, 3),
                     " lines")
               << '\n';
  }
}

void to_first_record(LineReader& u) {
  u.rewind();
  if (!skip_firstn(u, datafile.nskip_drecs)) stoptavrin();
}

void reset_counters() {
  datafile.ndatrec = 0;
  datafile.ndatsub = 0;
}

// The trait number of a record must be valid before it indexes anything.
void check_trait_no(int32_t itr) {
  if (datafile.renumber_iq) {
    if (itr < 1 || itr > parameters.maxnq) {
      errl(1, ff("invalid trait no. ?!", itr));
      data_err(2, datafile.ndatrec, 1);
    }
  } else if (itr < 1 || itr > numbers.nq) {
    errl(1, ff("Invalid trait no. found:", itr));
    errl(2, ff("Records read successfully so far =", datafile.ndatrec));
    write_errlines(1, 2, true);
  }
}

// A value of a record that does not read as the number its column takes:
// the file, the line and the value, and what the column holds (value j of
// the record; t its trait, 0 in the layout of all traits in one record,
// where no value is a trait number).
[[noreturn]] void bad_value(const linetext::BadValue& b, int32_t j, int32_t t, bool trait_layout) {
  const std::string at = " Data file " + in_quotes(filenames.datfile) + ", line " + std::to_string(b.line) + ": ";
  const std::string value = "value " + std::to_string(j) + " of a record";
  const bool trait_no = trait_layout && j == 1;
  if (b.text == "/") errl(1, at + "\"/\" ends a record before its " + value);
  else if (b.text.empty()) errl(1, at + "an empty field (two commas in a row) where " + value + " is expected");
  else errl(1, at + "\"" + b.text + "\" is not " + (trait_no ? "a whole number" : "a number"));
  std::string what = " ... " + value;
  if (trait_no) {
    what += " is its trait number (a header line begins with \"#\")";
  } else {
    const int32_t lay = trait_layout ? t : 1;
    const auto& names = datafile.colname;
    if (names.allocated() && j >= names.lbound(1) && j <= names.ubound(1) && lay >= names.lbound(2) &&
        lay <= names.ubound(2))
      what += ", column \"" + rtrim(names(j, lay)) + "\",";
    std::string takes = " takes a number";
    const auto& col = mudmap.tr_dcolno;
    const auto& missing = datafile.missvalue;
    for (int32_t i = 1; i <= numbers.nq && col.allocated() && i <= col.ubound() && missing.allocated() &&
                        i <= missing.ubound();
         ++i) {
      if ((trait_layout && i != t) || col(i) != j) continue;
      const int32_t miss = missing(i);
      takes = " is the record of trait " + std::to_string(i) + ": a number";
      takes += miss != -123456789 ? ", or its missing-value code " + std::to_string(miss)
                                  : " (the trait has no missing-value code)";
      break;
    }
    what += takes;
  }
  errl(2, what);
  data_err(2, datafile.ndatrec, 2);
}

template <class RV>
[[noreturn]] void record_error(const RV& rv, typename RV::Got g, int32_t j, int32_t t, bool trait_layout) {
  if (g == RV::Got::eof) {
    errl(1, ff("Data file ends within a record: the last record is incomplete"));
    data_err(2, datafile.ndatrec, 1);
  }
  bad_value(rv.bad(), j, t, trait_layout);
}

// A record that leaves values of its last line unread: a value missing from
// a record takes the first value of the next line, a decimal comma makes two
// values of one, and either would misread the records that follow. A line
// whose record stands on it alone may hold further values, as long as every
// such line of its trait holds as many as the first (the simulated data
// files carry the components of each value after its record).
[[noreturn]] void values_left(const linetext::RecordLines& at, int32_t need, int32_t itr, const FirstLine& first) {
  using std::to_string;
  const std::string what = (itr > 0 ? "a record of trait " + to_string(itr) : std::string("a record")) +
                           " takes " + to_string(need) + " values";
  int k = 1;
  if (at.first == at.last) {
    errl(1, " Data file " + in_quotes(filenames.datfile) + ", line " + to_string(at.last) + ": " + what +
                ", the line holds " + to_string(at.nlast));
    errl(++k, " ... the first record" + (itr > 0 ? " of trait " + to_string(itr) : std::string()) + ", on line " +
                  to_string(first.line) + ", holds " + to_string(first.values) +
                  (itr > 0 ? ": every line of a record of the trait holds as many values"
                           : ": every line of a record holds as many values"));
  } else {
    errl(1, " Data file " + in_quotes(filenames.datfile) + ", lines " + to_string(at.first) + " to " +
                to_string(at.last) + ": " + what + ",");
    errl(++k, " ... line " + to_string(at.first) + " holds " + to_string(at.nfirst) + " and line " +
                  to_string(at.last) + " holds " + to_string(at.nlast) + ": " + to_string(at.left) +
                  " of them are left over");
  }
  errl(++k, " ... give every record its values in full: a record may go on over the next line,");
  errl(++k, "     but no line holds values beyond its record's (a decimal comma, as in \"131,76\", makes two)");
  data_err(2, datafile.ndatrec, k);
}

// The values of a record's lines against the rule above; first: that of the
// record's trait.
template <class RV>
void check_lines(RV& rv, int32_t need, int32_t itr, FirstLine& first) {
  const int32_t left = rv.left();
  if (left == 0 && first.values == need) return;  // the common case
  const linetext::RecordLines at = rv.lines(left);
  if (at.first != at.last) {
    if (left > 0) values_left(at, need, itr, first);
    return;
  }
  if (first.values == 0) {
    first = {at.nlast, at.last};
    return;
  }
  if (at.nlast != first.values) values_left(at, need, itr, first);
}

bool is_ign(const std::string& z) {
  return z.size() >= 3 && z.compare(0, 3, "IGN") == 0 &&
         z.find_first_not_of(' ', 3) == std::string::npos;
}

// Trait-number layout: false at the end of the data, else the record is in dvec.
template <class RV>
bool read_trait_record(RV& rv, Vec<double>& dvec, int32_t ncol, int32_t& iq, bool& use, Unit& at) {
  using Got = typename RV::Got;
  std::fill(dvec.begin(), dvec.end(), 0.0);
  int32_t itr = 0;
  const Got g = rv.next(itr);
  if (g == Got::eof) return false;
  if (g != Got::ok) bad_value(rv.bad(), 1, 0, true);
  check_trait_no(itr);
  const int32_t t = datafile.iq_newno(itr);
  const int32_t nv = datafile.ndatcol(t) - 1;
  for (int32_t j = 2; j <= nv + 1; ++j) {
    double x = 0;
    const Got h = rv.next(x);
    if (h != Got::ok) record_error(rv, h, j, t, true);
    dvec(j) = x;
  }
  // the length of a record of a trait that the analysis leaves out is not known
  if (t >= 1 && t <= numbers.nq) check_lines(rv, nv + 1, itr, at.first[static_cast<size_t>(t)]);
  if (options.details && datafile.ndatrec < 7) {
    std::string s = ff(datafile.ndatrec + 1, itr);
    for (int32_t j = 2; j <= ncol; ++j) s += ff_item(dvec(j));
    screen() << s << '\n';
  }
  iq = datafile.renumber_iq ? t : itr;
  use = iq >= 1 && iq <= numbers.nq;
  if (use && dvec(mudmap.tr_dcolno(iq)) == static_cast<double>(datafile.missvalue(iq))) use = false;
  if (use) {
    const int32_t nc = numbers.ncov.allocated() ? numbers.ncov(iq) : 0;
    for (int32_t j = 1; j <= nc && use; ++j)
      if (dvec(mudmap.cv_dcolno(j, iq)) == 0.0 && is_ign(model.covzer(j, iq))) use = false;
  }
  dvec(1) = iq;
  return true;
}

// All-traits layout: false at the end of the data.
template <class RV>
bool read_alltraits_record(RV& rv, Vec<double>& dvec, int32_t ncol, int32_t& iq, bool& use, Unit& at) {
  using Got = typename RV::Got;
  for (int32_t j = 1; j <= ncol; ++j) {
    double x = 0;
    const Got g = rv.next(x);
    if (g == Got::eof && j == 1) return false;
    if (g != Got::ok) record_error(rv, g, j, 0, false);
    dvec(j) = x;
  }
  check_lines(rv, ncol, 0, at.first[0]);
  iq = 1;
  use = false;
  for (int32_t i = 1; i <= numbers.nq && !use; ++i) {
    if (dvec(mudmap.tr_dcolno(i)) == static_cast<double>(datafile.missvalue(i))) continue;
    if (options.limit_rrc) {
      const double x = dvec(mudmap.mm_dcolno(1, i));
      if (x < datafile.rrc_minval || x > datafile.rrc_maxval) continue;
    }
    use = true;
  }
  return true;
}

}  // namespace

bool blank_line(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

bool skip_firstn(LineReader& in, int32_t n) {
  std::string_view line;
  for (int32_t k = 0; k < n;) {
    if (!in.next(line)) return false;
    if (!blank_line(line)) ++k;
  }
  return true;
}

int32_t datrec_width() {
  int32_t n = 0;
  for (int32_t v : datafile.ndatcol) n = std::max(n, v);
  return n;
}

bool all_traits_layout() { return options.equal_model && !datafile.renumber_iq; }

int64_t datrec_line() {
  const LastRecord& l = last_record();
  if (l.from < 0) return l.line;
  const linetext::Text& t = held().text;
  for (int64_t k = l.from; k < l.to && k < t.lines(); ++k) {
    if (t.nvalues(k) > 0) return k + 1;
    if (t.nvalues(k) < 0) {
      FreeReader r(t.line(k));
      if (values_left(r) > 0) return k + 1;
    }
  }
  return 0;
}

void data_err(int ierr, int64_t nrec, int k) {
  int last = k;
  switch (ierr) {
    case 0:
      errl(++last, ff("***** ERROR : cannot find data file *****"));
      break;
    case 1:
      errl(++last, ff("***** ERROR : opening data file *****"));
      break;
    case 2:
      errl(++last, ff("***** ERROR : reading data file *****"));
      errl(++last, "      No. of records read successfully so far =" + fmt_i(nrec, 8));
      errl(++last, "      -- the problem is most likely at record =" + fmt_i(nrec + 1, 8));
      break;
    default:
      break;
  }
  write_errlines(1, last, true);
  throw tavrin_exit{1};  // not reached
}

void open_datfile(int iunit) {
  reset_counters();
  if (options.raw_incore) return;
  const std::string& name = filenames.datfile;
  std::error_code ec;
  if (name.empty() || !std::filesystem::exists(name, ec)) {
    errl(1, ff("Looking for data file : ", in_quotes(name), " ..."));
    data_err(0, 0, 1);
  }
  const int err = in_unit_open(iunit, name);
  if (err != 0) {
    errl(1, ff("Trying to open  data file : ", in_quotes(name), " ..."));
    errl(2, "   -> " + std::string(std::strerror(err)));
    data_err(1, 0, 2);
  }
  LineReader& u = in_unit(iunit);
  if (!datafile.dheadset) count_header(u);
  to_first_record(u);
  auto& h = held();
  Unit& at = h.of(iunit);
  at.next = -1;
  at.start_pass();
  if (h.on && (h.text.same_as(name) || h.text.load(name, linetext::held_limit, LineReader::max_line)))
    at.next = u.line_no();
  if (options.details) screen() << ff("Data file opened: ", in_quotes(name)) << '\n';
}

void rewind_datfile(int iunit) {
  if (!options.raw_incore) {
    LineReader& u = data_unit(iunit);
    to_first_record(u);
    Unit& at = held().of(iunit);
    if (at.next >= 0) at.next = u.line_no();
    at.start_pass();
  }
  reset_counters();
}

void close_datfile(int iunit) {
  last_record() = LastRecord{};
  held().of(iunit) = Unit{};
  in_unit_close(iunit);
}

void hold_datfile_text(bool on) { held().hold(on); }

DatRec read_datrec(int iunit, Vec<double>& dvec, int32_t& iq) {
  if (options.raw_incore) {
    last_record() = LastRecord{};
    const Mat<double>& raw = data_incore.rawdat;
    if (datafile.ndatrec >= raw.extent(2)) return DatRec::end;
    ++datafile.ndatrec;
    const int64_t n = raw.extent(1);
    if (dvec.size() < n) stop_tag("read_datrec: record buffer too small");
    const double* col = raw.data() + (datafile.ndatrec - 1) * n;
    std::copy(col, col + n, dvec.data());
    iq = (all_traits_layout() || numbers.nq == 1) ? 1 : static_cast<int32_t>(std::lround(dvec(1)));
    return DatRec::used;
  }
  LineReader& u = data_unit(iunit);
  Unit& at = held().of(iunit);
  if (at.first.empty()) at.start_pass();
  // the width of the layout, taken once per pass
  const int32_t ncol = at.width > 0 ? at.width : datrec_width();
  if (dvec.size() < ncol) stop_tag("read_datrec: record buffer too small");
  bool use = false;
  const auto record = [&](auto& rv) {
    return all_traits_layout() ? read_alltraits_record(rv, dvec, ncol, iq, use, at)
                               : read_trait_record(rv, dvec, ncol, iq, use, at);
  };
  bool more = false;
  LastRecord& last = last_record();
  if (at.next >= 0) {
    last = {0, at.next, at.next};
    linetext::Values rv(held().text, at.next);
    more = record(rv);
    last.to = at.next;
  } else {
    RecordValues rv(u);
    more = record(rv);
    last = {rv.lines(0).first, -1, -1};
  }
  if (!more) return DatRec::end;
  ++datafile.ndatrec;
  if (use) ++datafile.ndatsub;
  if (options.verbose && datafile.nd1print > 0 && datafile.ndatrec % datafile.nd1print == 0)
    screen() << ff("   data: at ", datafile.ndatrec) << '\n';
  if (!use && options.countskip && iq >= 1) {
    if (iq <= numbers.nq && means.nrecskip.allocated()) ++means.nrecskip(iq);
    if (options.details) {
      screen() << ff("Skipping record no.", datafile.ndatrec) << '\n';
      std::string s = " ";
      for (int32_t j = 1; j <= ncol; ++j) s += ff_item(dvec(j));
      screen() << s << '\n';
    }
  }
  if (use && options.nreconly && datafile.ndatsub > datafile.nr_only) use = false;
  return use ? DatRec::used : DatRec::skip;
}

}  // namespace tvn
