// Covariance lines (VAR): one starting covariance matrix each, the residual
// matrix or the matrix of a random effect, with its values on the lines that
// follow; the residual classes of random-regression analyses.
#include <algorithm>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "common/errorlines.h"
#include "common/filenames.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/packed.h"
#include "common/parameters.h"
#include "common/ppline.h"
#include "common/units.h"
#include "parfile/parfile.h"
#include "parfile/reader.h"

namespace tvn {

namespace {

// Words are compared on three letters only: diag and DIAGONAL both give DIA. A shorter word keeps
// its length.
std::string upper3(std::string s) {
  capitalise(s, 3);
  return s.substr(0, std::min<size_t>(3, s.size()));
}

// Moves to the next value token, reading continuation lines when the line is
// used up or the token begins with "+".
void next_value_token() {
  // In the loop below the column is looked at only while i2 lies within 90, so the order of the
  // two tests matters.
  next_var(ppline.i1, ppline.i2);
  while (ppline.i2 > 90 || ppline.col(ppline.i1) == parameters.contsymbol[0]) conti_line();
}

// First token of a line just read.
void first_token() {
  // Makes the first token current itself, because next_var would step on to the second one and the
  // first value would be lost.
  ppline.i1 = 1;
  ppline.i2 = last_char(1);
}

// What a covariance line declares of matrix k.
struct decl_t {
  // The defaulted comparison takes in every field, so a field added here becomes part of the check
  // of the starting-values file against the parameter file.
  int32_t q, r, steps;
  bool ide, dia, dia1, nos;
  std::string resvar;
  bool operator==(const decl_t&) const = default;
};

decl_t decl_of(int32_t k) {
  return {model.kkfit(k), model.krfit(k), k == 0 ? model.rr_resteps : 0, static_cast<bool>(model.identity(k)),
          static_cast<bool>(model.diagonal(k)), static_cast<bool>(model.diagon1(k)),
          static_cast<bool>(model.nostart(k)), k == 0 ? model.rr_resvar : std::string()};
}

}  // namespace

// Takes one covariance line in order: name, order and rank, option, then the values. Matrix 0 is
// the residual one; random effects get 1, 2 and so on as their lines come. The values go to column
// k of model.cov, read by read_values or, for the residuals of a random-regression analysis, by
// get_merrvars.
void ParfileReader::var_line() {
  // In a pooling run no model need come first; alloc_kkfit then works from the limits, and returns
  // at once on later lines.
  if (!model_complete) {
    if (options.poolcovs) alloc_kkfit();
    else rdpar_err("Specify model before covariances !");
  }
  int32_t& i1 = ppline.i1;
  int32_t& i2 = ppline.i2;
  i1 = 1;
  i2 = last_char(1);
  next_var(i1, i2);
  if (i2 > 90) rdpar_err("Name of covariance matrix missing");
  effname = name20(pline_text(i1, i2));
  const std::string kind = upper3(effname);
  int32_t k = 0, q = 0;
  const int64_t rows = model.cov.extent(1);
  // Three letters decide, so a name beginning with ERR or RES, in capitals or not, is taken for
  // the residual matrix.
  const bool resid = kind == "ERR" || kind == "RES";
  // In the starting-values file a matrix the parameter file declared is
  // declared again, the same way, and gets its values here.
  int32_t known = -1;
  // known stays -1 for a new matrix, is 0 for the residual one and the matrix number for a random
  // effect.
  if (in_startfile) {
    if (resid && resid_given) known = 0;
    for (int32_t m = 1; !resid && m <= numbers.krand; ++m)
      if (rtrim(model.krandom(m)) == rtrim(effname)) known = m;
  }
  decl_t before{};
  if (known >= 0) {
    before = decl_of(known);
    // Recorded in before first, then cleared, so that the options of this line alone set the flags
    // again. Were they kept, an option left out here would go unnoticed in the comparison below.
    model.identity(known) = model.diagonal(known) = model.diagon1(known) = model.nostart(known) = false;
  }

  if (resid) {
    q = numbers.nq;
    model.rr_resteps = 1;
    if (options.randreg) {
      next_var(i1, i2);
      while (i2 <= 90 && is_digit(ppline.col(i1))) next_var(i1, i2);
      if (i2 > 90) rdpar_err("Premature end of line ?");
      const std::string qual = upper3(pline_text(i1, i2));
      auto int_arg = [&](const char* missing, const char* bad) {
        next_var(i1, i2);
        if (i2 > 90) rdpar_err(missing);
        int32_t v = 0;
        if (free_int(pline_text(i1, i2), v) != NumStatus::ok || v < 1) rdpar_err(bad);
        return v;
      };
      if (qual == "HOM") {
        next_var(i1, i2);
        if (i2 <= 90) model.me_control = name20(pline_text(i1, i2));
      } else if (qual == "HET") {
        model.rr_resteps = int_arg("No. of classes in step function is missing",
                                   "No. of classes in step function is not a positive integer");
        check_count(model.rr_resteps, "No. of classes in step function");
        next_var(i1, i2);
        if (i2 <= 90) model.me_control = name20(pline_text(i1, i2));
        try {
          // Row 1 holds the lower and row 2 the upper end of each class; get_merrvars fills them
          // from the class lines.
          model.me_range.alloc(2, model.rr_resteps);
        } catch (const std::bad_alloc& e) {
          alloc_failure("all merange", alloc_bytes(e));
        }
      } else if (qual == "IND") {
        model.rr_resteps = int_arg("No. of different ME variances is missing",
                                   "No. of different ME variances is not a positive integer");
        check_count(model.rr_resteps, "No. of different ME variances");
        next_var(i1, i2);
        if (i2 <= 90) {
          filenames.me_varfile = pline_text(i1, i2);
          if (options.verbose)
            screen() << ff("Expect to read codes for ME", " variances from file \"",
                           filenames.me_varfile, "\"")
                     << '\n';
        }
      } else if (qual == "FUN") {
        if (numbers.nq >= 2) rdpar_err("Variance function for residuals only for univariate analyses");
        tvn_notyet();
      } else {
        rdpar_err("Error variance structure option not recognised ");
      }
      model.rr_resvar = qual;
      // Each class has its own packed triangle, one after the other: 2 traits and 5 classes need
      // 3*5 = 15 rows.
      const int64_t need = int64_t{q} * (int64_t{q} + 1) / 2 * model.rr_resteps;
      if (need > rows) {  // room for every class, keeping the values read
        check_memory("Residual covariance matrices of " + std::to_string(model.rr_resteps) + " classes",
                     need * (int64_t{numbers.mrand} + 1) * static_cast<int64_t>(sizeof(double)));
        // The array is made anew with more rows, so the old columns are copied back from a second
        // array; matrices read before this line keep their values.
        Array<double, 2> old = model.cov;
        model.cov.alloc_b(Bounds{1, need}, Bounds{0, numbers.mrand});
        for (int64_t m = 0; m <= numbers.mrand; ++m)
          for (int64_t r = 1; r <= rows; ++r) model.cov(r, m) = old(r, m);
      }
    }
    model.krfit(0) = q;
    model.krandom(0) = "residual";
    // options are looked for after the name
    i1 = 1;
    // The structure word has moved the token on. Rewinding makes the scan below start behind the
    // name again; there HOM, HET or IND ends up in opt and matches none of the options.
    i2 = last_char(1);
    next_var(i1, i2);
  } else {
    next_digit(i1, i2, q);
    if (q < 1) rdpar_err("Order of covariance matrix must be at least 1");
    // in 64 bits: the order may be anything up to 2147483647
    if (int64_t{q} * (int64_t{q} + 1) / 2 > rows) rdpar_err("Order of covariance matrix too large");
    if (known > 0) {
      k = known;
    } else {
      k = ++numbers.krand;
      check_rename();
      if (k > numbers.mrand) rdpar_err("More covariance matrices than random effects in the model");
    }
    if (options.principal) {
      int32_t r = 0;
      next_digit(i1, i2, r);
      if (r > q) rdpar_err("Reduced rank fit too large");
      if (r < 1) rdpar_err("Reduced rank fit must be at least 1");
      model.krfit(k) = r;
    } else {
      model.krfit(k) = q;
    }
    model.krandom(k) = effname;
  }

  model.kkfit(k) = q;
  // the option: the first token after the numbers. The residual matrix's
  // first number is its order; after the order (or the rank of a
  // reduced-rank analysis) a number may only repeat the order as the full
  // rank, as pooled matrices are written.
  next_var(i1, i2);
  // VAR animal 4 4 DIA passes over the second 4 as the full rank and reaches DIA, whereas VAR
  // animal 4 2 DIA stops in no_rank_here. In a reduced-rank analysis the rank has been read
  // already, and one more number stops the run for a random effect.
  for (bool order = k == 0; i2 <= 90 && is_digit(ppline.col(i1)); order = false) {
    int32_t r = 0;
    const bool full = free_int(pline_text(i1, i2), r) == NumStatus::ok && r == q;
    if (!order && !(full && !(k > 0 && options.principal))) no_rank_here(k, q, pline_text(i1, i2));
    next_var(i1, i2);
  }
  std::string opt = i2 <= 90 ? upper3(pline_text(i1, i2)) : "";
  const std::string opttok = i2 <= 90 ? pline_text(i1, i2) : "";
  if (opt == "DIA" || opt == "IDE") {
    if (model.krfit(k) != model.kkfit(k)) {
      screen() << ff(" incompatible options - need full rank for ", "diagonal matrix") << '\n'
               << ff("   random effect: \"", rtrim(effname), "\"") << '\n'
               << ff("   order of fit specified =", q) << '\n'
               << ff("   rank of fit specified  =", model.krfit(k)) << '\n';
      stoptavrin();
    }
    if (opt == "IDE") {
      model.identity(k) = true;
    } else {
      model.diagonal(k) = true;
      // Characters 4 and 5 decide: outside random regression DIAG1 sets both diagonal and diagon1,
      // while DIAG sets only diagonal.
      if (!options.randreg && opttok.size() >= 5 &&
          (opttok.substr(3, 2) == "G1" || opttok.substr(3, 2) == "g1"))
        model.diagon1(k) = true;
    }
  } else if (opt == "NOS") {
    if (!(options.poolcovs || options.pexil || options.daredevil)) {
      errl(1, ff("Option NOSTART not allowed for this type of run"));
      write_errlines(1, 1, true);
    }
    model.nostart(k) = true;
  }
  if (find_char(parameters.contsymbol[0]) > 0) options.sigam = true;
  // Comes after the options, when the whole declaration is known: a matrix declared DIA in the
  // parameter file and without it here differs in dia and stops the run.
  if (known >= 0 && !(decl_of(k) == before))
    rdpar_err("Covariance line of the starting-values file differs from the parameter file's");

  // With a starting-values file the lines of the parameter file after its
  // "STA" line carry no values; those of the file do. Options that fix the
  // values (NOSTART, IDENTITY) give them in any case.
  if (valued.size() <= static_cast<size_t>(k)) valued.resize(k + 1, false);
  if (model.nostart(k) || model.identity(k)) {
    // All rows get 0.02 first and the diagonal its 1.0 after; the other way round the diagonal
    // would be lost.
    if (model.nostart(k))
      for (int64_t r = 1; r <= model.cov.extent(1); ++r) model.cov(r, k) = 0.02;
    for (int i = 1; i <= q; ++i) model.cov(ihmii(i, q), k) = 1.0;
    valued[k] = true;
  } else if (!options.startfile || in_startfile) {
    // Taken back if the file ends before the values; that early return also leaves resid_given as
    // it was.
    valued[k] = true;
    if (model.diagonal(k)) {
      // The q diagonal values land in rows 1 to q one after another, not at the places in the
      // triangle that ihmii gives.
      if (!read_values(k, 0, q, q, q, ValueForm::diagonal)) return void(valued[k] = false);
    } else if (k == 0 && options.randreg) {
      get_merrvars();
    } else {
      const int32_t s = q * (q + 1) / 2;
      if (!read_values(k, 0, s, s, q, ValueForm::triangle)) return void(valued[k] = false);
    }
  }
  // with a starting-values file the residual matrix counts as given too
  if (k == 0) resid_given = true;
}

void ParfileReader::no_rank_here(int32_t k, int32_t q, const std::string& token) {
  const std::string file = in_startfile ? rtrim(filenames.stvalfile) : rtrim(filenames.parfile);
  const std::string name = "VAR \"" + rtrim(model.krandom(k)) + "\" of order " + std::to_string(q);
  errl(1, " ***** ERROR reading parameter file \"" + file + "\", line " + std::to_string(pline_number()) + ":");
  int l = 1;
  if (k > 0 && options.principal) {
    errl(++l, " " + name + " and rank " + std::to_string(model.krfit(k)) + ": \"" + token +
                  "\" after its rank is a number too many");
    errl(++l, " ... a covariance line of a reduced-rank analysis gives the order and the rank, then its option");
  } else {
    errl(++l, " " + name + " takes no rank: \"" + token + "\" stands after its order");
    errl(++l, k == 0 ? std::string(" ... the residual matrix is fitted at full rank in every analysis")
                     : std::string(" ... a rank below the order is fitted in a reduced-rank analysis only"
                                   " (\"ANALYSIS MUV PC\", \"ANALYSIS RR PC\")"));
    errl(++l, "     remove the number (or give the order again, the full rank)");
  }
  errl(++l, " Current line : \"" + rtrim(ppline.pline) + "\"");
  write_errlines(1, l, true);
  throw tavrin_exit{1};  // not reached
}

// Reads count values, starting on a fresh line, into rows first + 1 onward of column k. count
// steers the loop; total serves only the error text, while order also goes to values_end. False
// means that the file ended, with eof set: var_line then withdraws its mark in valued, and
// get_merrvars stops the run.
bool ParfileReader::read_values(int32_t k, int32_t first, int32_t count, int32_t total, int32_t order,
                                ValueForm form) {
  get_pline(status);
  if (status != 0) {  // the file ends before the values: the pass ends here
    eof = true;
    return false;
  }
  first_token();
  const int64_t line = pline_number();
  for (int32_t n = 1; n <= count; ++n) {
    if (n > 1) next_value_token();
    while (ppline.col(ppline.i1) == parameters.contsymbol[0]) conti_line();
    double v = 0;
    if (free_real(pline_text(ppline.i1, ppline.i2), v) != NumStatus::ok) readcov_err(first + n, k, total, order);
    model.cov(first + n, k) = v;
  }
  // Has to run while ppline still stands on the last value, since the surplus is looked for from
  // the column after it.
  values_end(k, order, form, line);
  return true;
}

namespace {

// A line that holds values rather than a keyword: its first token is a number.
bool value_line(std::string_view l) {
  // An optional sign and an optional point may stand before the digit: -.5 and 12 count as values,
  // a lone + or a word does not.
  size_t i = 0;
  if (i < l.size() && (l[i] == '+' || l[i] == '-')) ++i;
  if (i < l.size() && l[i] == '.') ++i;
  return i < l.size() && is_digit(l[i]);
}

std::string short_num(double x) {
  char b[32];
  std::snprintf(b, sizeof b, "%.10g", x);
  return b;
}

// The tokens of a line from column f (1-based), up to a comment.
std::vector<std::string> tokens_from(const std::string& line, size_t f) {
  std::vector<std::string> t;
  for (size_t b = line.find_first_not_of(' ', f - 1); b != std::string::npos && b < line.size();) {
    if (line[b] == parameters.cmtsymbol[0]) break;
    const size_t e = std::min(line.find(' ', b), line.size());
    t.push_back(line.substr(b, e - b));
    b = line.find_first_not_of(' ', e);
  }
  return t;
}

}  // namespace

// After the last value of matrix k: further values on its line, and the value
// lines that follow it before the next keyword. A symmetric matrix given in
// full (order x order values, row by row) is taken for its upper triangle;
// any other surplus stops the run, saying how the values are read.
void ParfileReader::values_end(int32_t k, int32_t order, ValueForm form, int64_t first_line) {
  const int32_t q = order;
  // For order 3 a triangle has s = 6 values and the full matrix 9, so exactly 3 surplus values can
  // make it whole. For a diagonal matrix both are q, and any surplus is refused.
  const int32_t s = form == ValueForm::diagonal ? q : q * (q + 1) / 2;
  const int64_t full = form == ValueForm::diagonal ? s : int64_t{q} * q;
  // the surplus: the rest of the line (up to a continuation symbol), then
  // the value lines after it
  std::vector<std::string> more;
  const auto take = [&](size_t from) {
    for (const std::string& t : tokens_from(ppline.pline, from)) {
      if (t[0] == parameters.contsymbol[0]) break;
      more.push_back(t);
    }
  };
  take(static_cast<size_t>(ppline.i2) + 1);
  int64_t last_line = pline_number();
  std::string next;
  // Peeking leaves the next keyword line unread for the caller. The <= lets the loop go on when
  // the count is exactly full, so that a further value line shows up as surplus.
  while (static_cast<int64_t>(more.size()) + s <= full && peek_pline(next) && value_line(next)) {
    get_pline(status);
    last_line = pline_number();
    take(1);
  }
  if (more.empty()) return;
  const bool beyond = peek_pline(next) && value_line(next);
  const std::string file = in_startfile ? rtrim(filenames.stvalfile) : rtrim(filenames.parfile);
  const std::string name = "VAR \"" + rtrim(model.krandom(k)) + "\"";
  const std::string sq = std::to_string(s), fq = std::to_string(full);
  // the values as the full matrix, row by row
  std::vector<double> v;
  // Hides the global numbers for the rest of this function; true while the values can still be
  // taken as a full matrix.
  bool numbers = !beyond && static_cast<int64_t>(more.size()) + s == full && form == ValueForm::triangle;
  // read_values stored the first s values as if they were the triangle. In a full matrix of order
  // 3 those six are rows 1 and 2, and the three in more are row 3.
  for (int32_t n = 1; numbers && n <= s; ++n) v.push_back(model.cov(n, k));
  for (size_t m = 0; numbers && m < more.size(); ++m) {
    double x = 0;
    numbers = free_real(more[m], x) == NumStatus::ok;
    v.push_back(x);
  }
  int32_t bi = 0, bj = 0;  // a pair of elements that differ
  // Stops at the first pair above and below the diagonal that differs, compared exactly; bi = 0
  // afterwards means symmetric.
  for (int32_t i = 0; numbers && bi == 0 && i < q; ++i)
    for (int32_t j = i + 1; bi == 0 && j < q; ++j)
      if (v[static_cast<size_t>(i * q + j)] != v[static_cast<size_t>(j * q + i)]) bi = i + 1, bj = j + 1;
  const auto where = [&] {
    return "\"" + file + "\", line" + (last_line > first_line ? "s " + std::to_string(first_line) + " to " : " ") +
           std::to_string(last_line);
  };
  if (numbers && bi == 0) {
    // Order 2 with the values 4 1 1 3: cov held 4 1 1, v holds all four, and the triangle written
    // back is 4 1 3. Working from the copy in v allows cov to be overwritten in place.
    int32_t n = 0;
    for (int32_t i = 0; i < q; ++i)
      for (int32_t j = i; j < q; ++j) model.cov(++n, k) = v[static_cast<size_t>(i * q + j)];
    errl(1, " " + name + " of order " + std::to_string(q) + ": its " + fq +
                " values read as the full symmetric matrix, row by row (" + where() + ")");
    write_errlines(1, 1, false);
    return;
  }
  const std::string found = beyond ? "more than " + std::to_string(s + static_cast<int64_t>(more.size()))
                                   : std::to_string(s + static_cast<int64_t>(more.size()));
  const std::string oq = " of order " + std::to_string(q);
  int l = 1;
  errl(l, " ***** ERROR reading parameter file " + where() + ":");
  if (form == ValueForm::diagonal) {
    errl(++l, " " + name + " (DIA)" + oq + " holds more values than its diagonal");
    errl(++l, " ... a diagonal matrix" + oq + " takes its " + sq + " diagonal values; here " + found +
                  " values stand before the next keyword");
  } else {
    errl(++l, " " + name + oq + " holds more values than its upper triangle");
    errl(++l, q > 1 ? " ... a matrix" + oq + " takes the " + sq + " values of its upper triangle, row by row"
                    : std::string(" ... a matrix of order 1 takes one value"));
    if (q > 1)
      errl(++l, "     (" + std::to_string(q) + " on the first row, 1 on the last), or the " + fq +
                    " values of the full symmetric matrix");
    // numbers still true here means that the count fitted and only symmetry failed, so bi and bj
    // name an actual pair.
    if (numbers)
      errl(++l, " ... the " + fq + " values given are not symmetric: element " + std::to_string(bi) + "," +
                    std::to_string(bj) + " is " + short_num(v[static_cast<size_t>((bi - 1) * q + bj - 1)]) +
                    ", element " + std::to_string(bj) + "," + std::to_string(bi) + " is " +
                    short_num(v[static_cast<size_t>((bj - 1) * q + bi - 1)]));
    else
      errl(++l, " ... here " + found + " values stand before the next keyword");
  }
  errl(++l, " Current line : \"" + rtrim(ppline.pline) + "\"");
  write_errlines(1, l, true);
  throw tavrin_exit{1};  // not reached
}

// Fills column 0 of model.cov for random-regression residuals, s rows per class, after var_line
// has made room for all classes. The file ending before the values stops the run here, where for
// other matrices it only ends the pass.
void ParfileReader::get_merrvars() {
  const int32_t nq = numbers.nq;
  const int32_t s = nq * (nq + 1) / 2;
  const int32_t steps = model.rr_resteps;
  auto need_line = [&] {
    get_pline(status);
    if (status != 0) rdpar_err("read error ?");
    first_token();
  };
  if (model.rr_resvar == "IND") {
    int32_t n = 0;
    for (int32_t i = 1; i <= steps; ++i) {
      need_line();
      double v = 0;
      ++n;
      if (free_real(pline_text(ppline.i1, ppline.i2), v) != NumStatus::ok) readcov_err(n, 0, steps, nq);
      // Only the first element of the class is stored: with 2 traits s = 3, so class 2 goes to row
      // 4. n still counts the elements passed over, for the error text.
      model.cov((i - 1) * s + 1, 0) = v;
      for (int32_t m = 2; m <= s; ++m) {  // the other elements of the class are passed over
        ++n;
        next_value_token();
      }
    }
  } else if (model.rr_resvar == "FUN") {
    tvn_notyet();
  } else if (steps == 1 || model.rr_resvar == "HOM") {
    if (!read_values(0, 0, s, s, nq, ValueForm::triangle)) rdpar_err("read error ?");
  } else if (steps >= 2 || model.rr_resvar == "HET") {
    const int32_t total = s * steps;
    auto class_line = [&](int32_t i) {
      return ff("Class no.", fmt_i(i, 3), "  Range", fmt_i(model.me_range(1, i), 6),
                fmt_i(model.me_range(2, i), 6));
    };
    // n runs on across the classes, so element m of class i lands in row (i-1)*s + m.
    int32_t n = 0;
    for (int32_t i = 1; i <= steps; ++i) {
      need_line();
      int32_t lo = 0, hi = 0;
      if (free_int(pline_text(ppline.i1, ppline.i2), lo) != NumStatus::ok) rdpar_err("read error: me_range1");
      model.me_range(1, i) = lo;
      next_var(ppline.i1, ppline.i2);
      if (ppline.i2 > 90) rdpar_err("line too short: me_range2");
      if (free_int(pline_text(ppline.i1, ppline.i2), hi) != NumStatus::ok) rdpar_err("read error: me_range2");
      model.me_range(2, i) = hi;
      if (hi < lo) {
        screen() << ff("Invalid range for ME variance step function") << '\n' << class_line(i) << '\n';
        stoptavrin();
      }
      // Ranges must rise without overlap: after 1 to 30 a class starting at 30 stops the run, one
      // starting at 31 passes, and so does one starting at 40, since gaps are accepted.
      if (i >= 2 && lo <= model.me_range(2, i - 1)) {
        screen() << ff("Inconsistent ranges for ME variance") << '\n'
                 << ff(" step function") << '\n'
                 << class_line(i) << '\n'
                 << class_line(i - 1) << '\n';
        stoptavrin();
      }
      for (int32_t m = 1; m <= s; ++m) {
        ++n;
        next_var(ppline.i1, ppline.i2);
        double v = 0;
        // No continuation line is read here, so a class has its range and all s values on one
        // line, such as 1 30 4.5 for one trait.
        if (ppline.i2 > 90 || free_real(pline_text(ppline.i1, ppline.i2), v) != NumStatus::ok)
          readcov_err(n, 0, total, nq);
        model.cov(n, 0) = v;
      }
    }
  }
}

// n is the running number of the value that failed, so at most n - 1 values are in. The first
// lines are printed without ending the run, which frees the buffer; then the stored values follow,
// five to a line, and the run stops.
void ParfileReader::readcov_err(int32_t n, int32_t k, int32_t total, int32_t order) {
  errl(1, ff("ERROR: reading starting values for random effect ", "\"", rtrim(model.krandom(k)), "\""));
  errl(2, ff("       running no. of component for which this occured =", n));
  int last = 2;
  if (k >= 1) errl(++last, ff("       dimension of matrix specified                   =", order));
  errl(++last, ff("       total no. of values to be read                  =", total));
  write_errlines(1, last, false);
  if (n < 2) stoptavrin();
  errl(1, ff("       values read for this effect so far", "\""));
  const int64_t rows = model.cov.extent(1);
  const int64_t shown = std::min<int64_t>(n - 1, rows);
  int l = 1;
  for (int64_t a = 1; a <= shown; a += 5) {
    if (l == errorlines_t::nlines - 1) {  // the buffer holds 125 lines
      errl(++l, ff("       ..."));
      break;
    }
    std::string line = " ";
    for (int64_t r = a; r <= std::min(shown, a + 4); ++r) line += ff_item(model.cov(r, k));
    errl(++l, line);
  }
  write_errlines(1, l, true);
  throw tavrin_exit{1};  // not reached
}

}  // namespace tvn
