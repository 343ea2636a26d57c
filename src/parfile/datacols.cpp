// The column block after the DATA line: the columns of a record of each
// trait, in the individual layout (one list per trait) or the grouped layout
// (traits in groups sharing their columns).
#include <string>

#include "common/datafile.h"
#include "common/levels.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/parameters.h"
#include "common/ppline.h"
#include "common/units.h"
#include "parfile/parfile.h"
#include "parfile/reader.h"

namespace tvn {

namespace {

// Code field of the current line: its first three characters, upper-cased.
std::string line_code() {
  // The reader has left-adjusted the line and padded it with blanks to 90 columns, so three
  // characters are there even for a one-letter word.
  std::string c = ppline.pline.substr(0, 3);
  capitalise(c, 3);
  return c;
}

// Adds a column to trait t; its number.
int32_t add_column(int32_t t, const std::string& name) {
  // The count goes up first and is checked before the name is stored, so a column beyond MAXCOLS
  // stops the run instead of writing past the end of colname.
  const int32_t k = ++datafile.ndatcol(t);
  check_limit(t, "MAXCOLS");
  datafile.colname(k, t) = name20(name);
  return k;
}

void echo_column(int32_t k, int width, const std::string& name, int32_t levels) {
  screen() << "  Data - column : " << fmt_i(k, width) << "  \"" << name << "\"" << fmt_i(levels, 10)
           << '\n';
}

// Levels value: one integer in the text after a column name.
int32_t levels_value(const std::string& text) {
  int32_t v = -1;
  // A blank rest means that no value was given and yields -1. It is tested first because free_int
  // would return NumStatus::end here, which the next line turns into an error.
  if (rtrim(text).empty()) return -1;
  if (free_int(text, v) != NumStatus::ok) rdpar_err("No. of levels of data column is not an integer");
  return v;
}

}  // namespace

// Reads one column per line until END. A return with nonzero status means the input ended before
// END was found.
void ParfileReader::indiv_dat_cols() {
  get_pline(status);
  if (status != 0) return;
  // Columns listed before the first trait specifier go to trait 1.
  itrait = 1;
  code = line_code();
  while (code != "END") {
    std::string line = rtrim(ppline.pline);
    const std::string tr = ppline.pline.substr(0, 2);
    if (tr == "TR" || tr == "tr" || tr == "Tr") {
      const char c3 = ppline.col(3);
      int spec_end = 0;
      int32_t t = 0;
      bool specifier = true;
      if (is_digit(c3)) {
        // At most two digits are taken when the number follows directly: "TR12 sex 2" gives t = 12
        // and spec_end = 4, and "sex 2" is left as the column line.
        spec_end = is_digit(ppline.col(4)) ? 4 : 3;
        free_int(pline_text(3, spec_end), t);
      } else if (c3 == ' ') {
        // The span is put on "TR" so that next_digit moves to the word after it: in "TR 12 sex" it
        // ends at column 5.
        ppline.i1 = 1;
        ppline.i2 = 2;
        next_digit(ppline.i1, ppline.i2, t);
        spec_end = ppline.i2;
      } else if (model.anal_type == 1 || model.anal_type == 3) {
        specifier = false;
        screen() << ff(line) << '\n'
                 << ff("Warning: Column name starting with \"TR\" found ") << '\n'
                 << ff("         Treated as column name rather than trait specifier") << '\n';
      } else {
        rdpar_err("No trait no. found !");
      }
      if (specifier) {
        if (t > parameters.maxnq) rdpar_err("Trait no. too big");
        if (t < 1) rdpar_err("Invalid trait no. specified");
        itrait = t;
        // A specifier can share its line with a column, so the text behind it is left-adjusted and
        // handled below like a line without one.
        line = pline_text(spec_end + 1, 90);
        const size_t p = line.find_first_not_of(' ');
        line = p == std::string::npos ? "" : rtrim(line.substr(p));
      }
    }
    // column line: name up to the first blank, then an optional levels value
    std::string cu = line.substr(0, 3);
    capitalise(cu, 3);
    const size_t from = cu == "COL" ? 3 : 0;
    const std::string rest = from < line.size() ? line.substr(from) : "";
    const size_t b = rest.find(' ');
    const std::string name = rest.substr(0, b);
    const std::string after = b == std::string::npos ? "" : rest.substr(b);
    const int32_t k = add_column(itrait, name);
    // Without a levels value this stores -1, whereas the grouped layout leaves mlevels alone in
    // that case.
    datafile.mlevels(k, itrait) = levels_value(after);
    if (options.verbose) echo_column(k, 8, name, datafile.mlevels(k, itrait));

    get_pline(status);
    if (status != 0) return;
    code = line_code();
  }
}

// A TRN line sets the trait list, and the lines after it add columns to those traits until the
// next TRN line replaces the list.
void ParfileReader::grp_dat_cols() {
  if (numbers.nq == 0 || !anal_given) rdpar_err("Give analysis type before grouped data !");
  get_pline(status);
  code = status == 0 ? line_code() : "";
  if (code != "TRN") rdpar_err("Expect line with trait no.s here");
  while (true) {
    if (code == "TRN") {
      ppline.i1 = 1;
      ppline.i2 = last_char(1);
      get_traitnos();
    } else if (code == "NAM") {
      const int e = last_char(1);
      // Upper-casing is done on a copy, so that names taken from the line below keep their case.
      std::string w = pline_text(1, e);
      capitalise(w, 5);
      ppline.i1 = 1;
      ppline.i2 = e;
      for (int j = 1; j <= ntl; ++j) {
        const int32_t t = traitlist(j);
        std::string name;
        // An X as fifth character asks for generated names: "NAMEX" with traits 1 and 3 adds
        // column X1 to trait 1 and X3 to trait 3.
        if (w.size() >= 5 && w[4] == 'X') {
          name = "X";
          name += std::to_string(t);
        } else {
          // Names are matched to traits by position in the list. At a continuation symbol
          // conti_line reads the next line and sets the span to its first word, which becomes the
          // name for this trait.
          next_var(ppline.i1, ppline.i2);
          while (ppline.i2 <= 90 && ppline.col(ppline.i1) == parameters.contsymbol[0]) conti_line();
          if (ppline.i2 > 90) rdpar_err("Fewer column names than traits in the group");
          name = pline_text(ppline.i1, ppline.i2);
        }
        add_column(t, name);
        screen() << ff(t, "  \"", name, "\"") << '\n';
      }
    } else {
      const int e = last_char(1);
      const std::string name = pline_text(1, e);
      const int32_t lev = levels_value(pline_text(e + 1, 90));
      int32_t k = 0, t = 0;
      for (int j = 1; j <= ntl; ++j) {
        t = traitlist(j);
        k = add_column(t, name);
        // The levels value is stored for each trait of the group, but only when it is at least 1.
        if (lev >= 1) datafile.mlevels(k, t) = lev;
      }
      // After the loop k and t belong to the last trait of the group, so one line is echoed for
      // the group; with an empty list both would still be 0.
      if (options.verbose && ntl > 0) echo_column(k, 6, name, datafile.mlevels(k, t));
    }
    get_pline(status);
    if (status != 0) return;
    code = line_code();
    // END is looked for only after a line has been handled, so a block must open with TRN. The
    // check for traits without columns is made here and not when the input ends early.
    if (code == "END") {
      for (int t = 1; t <= numbers.nq; ++t)
        if (datafile.ndatcol(t) < 1) rdpar_err("Grouped data : trait(s) omitted");
      errl(1, ff("End of \"grouped\" data block found"));
      write_errlines(-1, 1, false);
      return;
    }
  }
}

}  // namespace tvn
