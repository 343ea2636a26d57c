// The invert-only run: the input pass over the matrix file, the element
// lines of the later readings, the names of the result files, and the
// dispatch to the dense or the sparse path.
#include "runmodes/inverse_only.h"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <map>

#include "common/densemme.h"
#include "common/filenames.h"
#include "common/freeread.h"
#include "common/iinversion.h"
#include "common/messages.h"
#include "common/options.h"
#include "common/pivots.h"
#include "common/units.h"
#include "runmodes/inv_internal.h"
#include "runmodes/runmodes.h"

namespace tvn {

namespace inv {

// Sends the collected lines out through the shared message slots, which count from 1, and does not
// stop the run. If nlines were 10, 23 lines would go out as 10, 10 and 3. The vector comes back
// empty, so the caller can fill it again.
void print_lines(std::vector<std::string>& lines) {
  // the message buffer holds a limited number of lines: in portions
  const size_t per = static_cast<size_t>(errorlines_t::nlines);
  for (size_t b = 0; b < lines.size(); b += per) {
    const size_t k = std::min(per, lines.size() - b);
    for (size_t m = 0; m < k; ++m) errl(static_cast<int>(m + 1), lines[b + m]);
    write_errlines(1, static_cast<int>(k), false);
  }
  lines.clear();
}

namespace {

void append_int(std::string& line, int64_t v) {
  // An int64_t takes at most 20 characters with its sign, so 24 hold any value and the conversion
  // cannot run out of room. std::to_chars writes no terminating zero, hence the length taken from
  // r.ptr.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  line += ' ';
  line.append(buf, static_cast<size_t>(r.ptr - buf));
}

}  // namespace

// Appends without clearing the line, so a caller can put several elements on one line;
// element_line starts from an empty string instead.
void append_element(std::string& line, int64_t i, int64_t j, double v) {
  append_int(line, i);
  append_int(line, j);
  append_real(line, v);
}

void append_element(std::string& line, int64_t i, double v) {
  append_int(line, i);
  append_real(line, v);
}

std::string element_line(int64_t i, int64_t j, double v) {
  std::string s;
  append_element(s, i, j, v);
  return s;
}

std::string element_line(int64_t i, double v) {
  std::string s;
  append_element(s, i, v);
  return s;
}

std::string det_line(double logdet, std::string_view input) {
  std::string s;
  append_real(s, logdet);
  return s + " log determinant of matrix in " + dq(input);
}

namespace {

const char* const use_inveig =
    "... its eigenvalues and a generalised (pseudo-)inverse: run option \"--inveig\"";

}  // namespace

// Looks for the first row whose pivot is too small beside its diagonal element d and stops the run
// there. l holds the diagonal of the factor, not the pivots: the pivot is its square, so an entry
// of 0.001 is reported as 1e-06. Both vectors count from 0, while rows and ivperm count from 1.
void check_pivots(std::string_view input, int32_t n, const std::vector<double>& l, const std::vector<double>& d,
                  const Vec<int32_t>* ivperm) {
  const double tol = pivot_tolerance(n);
  for (int32_t i = 1; i <= n; ++i) {
    const double li = l[static_cast<size_t>(i - 1)], di = d[static_cast<size_t>(i - 1)];
    if (pivot_safe(li, di, tol)) continue;
    // In a reordered system row i is not the user's row i; ivperm leads back to the index used in
    // the matrix file. A null pointer means that the rows are in input order.
    const int32_t row = ivperm != nullptr ? (*ivperm)(i) : i;
    errl(1, ff("INVERSE: matrix in ", dq(input), " is singular to working precision (not positive definite)"));
    errl(2, ff("... pivot of row", row, " of", n, " is", li * li, ",", pivot_relative(li, di),
               " times its diagonal element", di, " (limit", tol, ")"));
    errl(3, ff(use_inveig));
    write_errlines(1, 3, true);
  }
}

// Reports a failed factorisation but returns, unlike check_pivots, so ending the run is left to
// the caller. The row is printed as given: a caller with a reordered system has to translate it
// first.
void not_pd_lines(std::string_view input, int32_t row, int32_t n) {
  errl(1, ff("INVERSE: matrix in ", dq(input), " is not positive definite"));
  errl(2, ff("... its Cholesky factorisation fails at the pivot of row", row, " of", n));
  errl(3, ff(use_inveig));
  write_errlines(1, 3, false);
}

}  // namespace inv

using namespace inv;

// ------------------------------------------------------------ first line

first_line_t classify_first_line(std::string_view line) {
  const std::string_view s = line.substr(0, std::min<size_t>(line.size(), 34));
  if (!s.empty() && s[0] == '#') return first_line_t::header;
  FreeReader r(s);
  double x = 0;
  // A blank first line ends up here too, as it has neither "#" nor a number.
  if (r.next(x) != ReadStatus::ok) return first_line_t::unreadable;
  // the nearest whole number, halves away from zero
  const double k = x >= 0 ? std::floor(x + 0.5) : std::ceil(x - 0.5);
  // A first number of -1234.567 rounds to -1235, differs from it by 0.433 and so marks a header; a
  // line "3 1 0.5" gives exactly 3 and goes on to the next test.
  if (std::abs(k - x) > 1e-12 || k < 1) return first_line_t::header;
  // Needed for a header that starts with a whole number, which the test above lets through. h
  // counts from 0, so 22 is column 23.
  const size_t h = s.find("HLAMBDA");
  if (h != std::string_view::npos && h <= 22) return first_line_t::header;
  return first_line_t::data;
}

// ------------------------------------------------------------ element lines

namespace {

// A line that is not an element line: what was found where the row, the
// column or the value is expected, or values after the value.
[[noreturn]] void read_failure(const std::string& name, int64_t count, int64_t line, const std::string& why) {
  errl(1, ff("ERROR - Reading from file: ", dq(name)));
  errl(2, ff("        no. of records read so far =", count));
  errl(3, "         line " + std::to_string(line) + " is not an element line (row, column, value): " + why);
  write_errlines(1, 3, true);
  throw tavrin_exit{1};  // not reached
}

// Why a line of values is not an element line, read by r: the first item
// that does not read (what: "the row" ...), or the values after the three.
std::string not_an_element(FreeReader& r, ReadStatus s, const char* what) {
  if (s == ReadStatus::end) return std::string("it ends before ") + what;
  if (s == ReadStatus::null) return std::string("an empty field where ") + what + " is expected";
  return dq(r.last()) + " where " + what + " is expected";
}

}  // namespace

// Keeps a reference to the reader, which must outlive this object. The rewind in restart makes it
// harmless that the caller has already read the first line to classify it.
MatrixLines::MatrixLines(LineReader& in, bool header, int32_t n) : in_(in), header_(header), n_(n) {
  restart();
}

const std::string& MatrixLines::name() const { return in_.name(); }

void MatrixLines::restart() {
  in_.rewind();
  // Must come before the count is cleared. After a full pass of 500 lines and a partial one of 20,
  // previous_ still says 500, the figure a later reading can be compared with.
  previous_ = std::max(previous_, count_);
  count_ = 0;
  std::string_view skip;
  if (header_) in_.next(skip);
}

namespace {

// A line of three plain numbers separated by blanks, read directly; false
// when the line needs the general free-format reader (commas, repeat counts,
// Fortran exponents, a leading "+", anything not plain, anything after the
// value).
bool quick_element(std::string_view line, matelem_t& e) {
  const char* p = line.data();
  const char* const end = p + line.size();
  // Reads one number and insists on a blank or the line end behind it. Thus "1,2", "2*5" or "1.5"
  // in place of an index, and "1.0D-3" as a value, are turned down here rather than cut short at
  // the odd character.
  const auto item = [&](auto& v) {
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    const auto r = std::from_chars(p, end, v);
    if (r.ec != std::errc()) return false;
    p = r.ptr;
    return p == end || *p == ' ' || *p == '\t' || *p == '\r';
  };
  // std::from_chars also accepts "inf" and "nan", hence the finite test. On false some fields of e
  // may already be overwritten, so the caller has to read the line again from its start.
  if (!item(e.i) || !item(e.j) || !item(e.v) || !std::isfinite(e.v)) return false;
  // nothing after the value but blanks
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\r')) ++p;
  return p == end;
}

}  // namespace

// Tries the quick reading first and falls back on FreeReader, which also finds the reason when a
// line is wrong. With values false, e.v must not be relied on: the quick path sets it all the
// same, the general one leaves it alone.
bool MatrixLines::next(matelem_t& e, bool values) {
  std::string_view line;
  for (;;) {
    if (!in_.next(line)) return false;
    if (quick_element(line, e)) break;
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;  // blank
    FreeReader r(line);
    ReadStatus s = r.next(e.i);
    if (s != ReadStatus::ok) read_failure(in_.name(), count_, in_.line_no(), not_an_element(r, s, "the row"));
    if ((s = r.next(e.j)) != ReadStatus::ok)
      read_failure(in_.name(), count_, in_.line_no(), not_an_element(r, s, "the column"));
    // The value is read even when it is not wanted, so that a pass for the pattern alone still
    // rejects a malformed line.
    double v = 0;
    if ((s = r.next(v)) != ReadStatus::ok)
      read_failure(in_.name(), count_, in_.line_no(), not_an_element(r, s, "the value"));
    if (values) e.v = v;
    if (r.skip() != ReadStatus::end && !r.last().starts_with('#')) {
      const std::string first(r.last());
      // The item just skipped counts as one, plus those still unread: "1 2 0.5 7 8" reports 2
      // values, the first "7".
      const int32_t left = 1 + values_left(r);
      read_failure(in_.name(), count_, in_.line_no(),
                   std::to_string(left) + (left == 1 ? " value after the value: " : " values after the value, the first ") +
                       dq(first));
    }
    break;
  }
  e.line = in_.line_no();
  // Both reading paths meet here, so the index checks hold for quick and general lines alike.
  if (e.i < 1 || e.j < 1) {
    errl(1, ff("INVERSION: index below 1 in file ", dq(in_.name())));
    errl(2, "    ... at line " + std::to_string(e.line) + ": row " + std::to_string(e.i) + ", column " +
                std::to_string(e.j) + " (indices run from 1)");
    write_errlines(1, 2, true);
  }
  // The first pass leaves n_ at 0, since the order is what it is finding out. Later readings pass
  // the order found, and an index above it would fall outside storage sized by it.
  if (n_ > 0 && (e.i > n_ || e.j > n_)) {
    errl(1, ff("INVERSION: index above the order", n_, " in file ", dq(in_.name())));
    errl(2, "    ... at line " + std::to_string(e.line) + ": row " + std::to_string(e.i) + ", column " +
                std::to_string(e.j) + " (file changed during the run?)");
    write_errlines(1, 2, true);
  }
  ++count_;
  return true;
}

void MatrixLines::repeated_in_row(int32_t r) {
  // the first two lines that give one position of row r
  restart();
  // Maps the smaller index to the line that first gave it. Since r is the larger index, "7 3" and
  // "3 7" are the same position, key 3 of row 7.
  std::map<int32_t, int64_t> seen;
  matelem_t e;
  while (next(e, false)) {
    if (std::max(e.i, e.j) != r) continue;
    const int32_t c = std::min(e.i, e.j);
    const auto [at, fresh] = seen.emplace(c, e.line);
    if (fresh) continue;
    errl(1, ff("INVERSION: element (", std::to_string(r), ",", std::to_string(c),
               ") is given more than once in file ", dq(in_.name())));
    errl(2, "    ... at lines " + std::to_string(at->second) + " and " + std::to_string(e.line) +
                " (each element once, in either triangle)");
    write_errlines(1, 2, true);
  }
  stop_tag("repeated element not found again");
}

// ------------------------------------------------------------ input pass

void inv_1stpass(int32_t& n, int64_t& elements) {
  // Finds the order and the number of elements without storing the matrix, and settles whether
  // there is a header. The file stays open on unit 1 for the later readings.
  const std::string name = filenames.invinfile;
  if (in_unit_open(1, name) != 0) {
    errl(1, "INVERSE - Failed to open input file: " + dq(name));
    write_errlines(1, 1, true);
  }
  LineReader& in = in_unit(1);
  iinversion.header = false;
  std::string_view first;
  // An empty file skips the classification and is caught below by the count of 0 elements.
  if (in.next(first)) {
    const first_line_t kind = classify_first_line(first);
    if (kind == first_line_t::unreadable) {
      errl(1, ff("INVERSION: first line of file ", dq(name), " is neither a header line"));
      errl(2, ff("   (beginning with \"#\") nor an element line (row, column, value)"));
      write_errlines(1, 2, true);
    }
    iinversion.header = kind == first_line_t::header;
  }
  MatrixLines lines(in, iinversion.header);
  elements = 0;
  int32_t maxrow = 0, maxcol = 0;
  matelem_t e, top;  // top: the first line of the largest index
  while (lines.next(e, false)) {
    ++elements;
    if (options.verbose && elements % 250000 == 0)
      screen() << ff("Reading matrix: at element", elements) << '\n';
    // The strict comparison keeps the earliest line that reaches the largest index, which is the
    // line the message on a too large order names.
    if (std::max(e.i, e.j) > std::max(top.i, top.j)) top = e;
    maxrow = std::max(maxrow, e.i);
    maxcol = std::max(maxcol, e.j);
  }
  if (elements == 0) {
    errl(1, ff("INVERSION: no element lines in file ", dq(name)));
    write_errlines(1, 1, true);
  }
  // Elements may come from either triangle, so the order is the larger of the two maxima; unequal
  // maxima just draw a warning below.
  n = std::max(maxrow, maxcol);
  // an element names at most two rows: an order beyond twice the elements
  // leaves rows without any, and is refused before it sizes an array
  if (n > 2 * elements) {
    const auto num = [](int64_t v) { return std::to_string(v); };
    errl(1, " INVERSION: line " + num(top.line) + " of file " + dq(name) + " gives row " + num(top.i) + ", column " +
                num(top.j) + ": a matrix of order " + num(n));
    errl(2, " ... the " + num(elements) + " element lines of the file fill at most " + num(2 * elements) +
                " of its rows: the others would have no element");
    errl(3, " ... rows and columns are numbered from 1 to the order of the matrix");
    write_errlines(1, 3, true);
  }
  std::vector<std::string> out;
  out.push_back(fformat("(1x,a,t52,'= ',5a)", {"INVERSION: Input file", "  \"", name, "\""}));
  out.push_back(f2("   No. of elements read  ", elements));
  out.push_back(f2("   Max. row no. found    ", maxrow));
  out.push_back(f2("   Max. column no. found ", maxcol));
  if (maxrow != maxcol) out.push_back(f0("Warning: matrix not SQUARE??"));
  out.push_back(f3("   Matrix storage mode ", iinversion.matmode));
  if (iinversion.invmode != "SPA")
    out.push_back(f3("   Inversion option", iinversion.invmode + " " + densemme.how_factor));
  out.push_back(f4("   Skip (single) \"header\" line", iinversion.header));
  print_lines(out);
}

// ------------------------------------------------------------ result names

std::string inv_result_name(std::string_view input, std::string_view suffix) {
  return std::string(input) + std::string(suffix);
}

std::string inv_sibling_name(std::string_view input, std::string_view ext) {
  const size_t slash = input.rfind('/');
  // A dot in a directory name must not count: "run.1/matrix" gives "run.1/matrix.chlsky", while
  // "dir/G.mat" gives "dir/G.chlsky". The strict dot > own keeps a hidden name whole: ".hid" gives
  // ".hid.chlsky".
  const size_t own = slash == std::string_view::npos ? 0 : slash + 1;
  const size_t dot = input.rfind('.');
  if (dot != std::string_view::npos && dot > own) return std::string(input.substr(0, dot + 1)) + std::string(ext);
  return std::string(input) + "." + std::string(ext);
}

void refuse_overwrite(const std::string& input, const std::string& result) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Comparing names is not enough, as a link or another spelling of the path can lead to the same
  // file. A result that does not exist yet cannot be the input, so equivalence is asked only of an
  // existing one.
  const bool same = result == input || (fs::exists(result, ec) && fs::equivalent(result, input, ec));
  if (!same) return;
  errl(1, ff("INVERSION: result file ", dq(result), " would overwrite the input matrix file"));
  errl(2, ff("   ... rename the matrix file"));
  write_errlines(1, 2, true);
}

namespace {

// The result files this run writes: none may be the matrix file.
void check_result_names() {
  const std::string& in = filenames.invinfile;
  std::vector<std::string> names;
  // The conditions here have to follow those under which the sparse and dense paths write their
  // files: a new result file needs its name added to this list to be checked.
  if (iinversion.matmode == "SPAR") {
    if (iinversion.hchol_out) names.push_back(inv_sibling_name(in, "chlsky"));
    if (!iinversion.cholfac_only) {
      if (iinversion.inv_out && !options.harville) names.push_back(inv_result_name(in, ".inv"));
      names.push_back(iinversion.hdiagonal ? inv_sibling_name(in, "hdiags")
                                           : inv_result_name(in, ".diainv"));
      if (!options.harville) names.push_back(inv_result_name(in, ".det"));
    }
  } else {
    for (const char* s : {".inv", ".diainv", ".det"}) names.push_back(inv_result_name(in, s));
    if (iinversion.invmode == "EIG" || iinversion.invmode == "FIG") names.push_back(inv_result_name(in, ".eigs"));
    if (iinversion.invmode == "FIG") names.push_back(inv_result_name(in, ".new"));
  }
  for (const auto& s : names) refuse_overwrite(in, s);
}

}  // namespace

void inverse_only() {
  errl(1, ff("TAVRIN: Run to invert a matrix only"));
  write_errlines(1, 1, false);
  options.estimate = false;  // nothing is estimated: the normal end keeps to the log
  // Comes before the input pass, so a clash of names ends the run before a long file is read and
  // before any result is written.
  check_result_names();
  int32_t n = 0;
  int64_t elements = 0;
  inv_1stpass(n, elements);
  if (iinversion.matmode == "SPAR") sparse_inverse(n, elements);
  full_inverse(n, elements);
  tavrindone();
}

}  // namespace tvn
