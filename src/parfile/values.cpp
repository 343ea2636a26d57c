// Keyword value readers: the one value that follows a keyword (or the
// previous value) on the current line, converted to the type asked for.
#include <algorithm>
#include <string>

#include "common/messages.h"
#include "common/ppline.h"
#include "parfile/parfile.h"

namespace tvn {

// Moves i1 and i2 to the next token and converts it by type. Of ival, rval and cval only the one
// that type names can change; an unknown type uses up the token and stores nothing. If the line
// has no further token and the value is not required, numbers keep their old value while
// characters become n blanks.
void get_nextvar(std::string_view type, int32_t& i1, int32_t& i2, int32_t& ival, int n, int lname,
                 double& rval, std::string& cval, bool upper, std::string_view name,
                 bool required) {
  const bool is_int = type == "i4" || type == "I4";
  const bool is_real = type == "r8" || type == "R8";
  const bool is_char = type == "ch" || type == "CH";
  const std::string shown(name.substr(0, std::min<size_t>(static_cast<size_t>(std::max(lname, 0)),
                                                          name.size())));
  n = std::max(n, 0);
  // the first n characters of the caller's variable; anything beyond stays
  auto put_char = [&](const std::string& v) {
    // With n = 3, a variable holding ABCDEF and the value x give x, two blanks and DEF.
    if (cval.size() < static_cast<size_t>(n)) cval.resize(static_cast<size_t>(n), ' ');
    cval.replace(0, static_cast<size_t>(n), padto(v, static_cast<size_t>(n)));
  };

  next_var(i1, i2);
  if (i2 > ppline_t::width) {
    if (required) {
      errl(1, " Error *.par file: no value for \"" + shown + "\" - line too short");
      errl(2, "Current line: " + rtrim(ppline.pline));
      write_errlines(1, 2, true);
    }
    if (is_char) put_char("");
    return;
  }
  const std::string token = pline_text(i1, i2);
  bool bad = false;
  if (is_int) {
    // Converted in a copy, so that a failed read leaves the caller's number as it was.
    int32_t v = ival;
    bad = free_int(token, v) != NumStatus::ok;
    if (!bad) ival = v;
  } else if (is_real) {
    double v = rval;
    bad = free_real(token, v) != NumStatus::ok;
    if (!bad) rval = v;
  } else if (is_char) {
    put_char(token.substr(0, std::min(token.size(), static_cast<size_t>(n))));
    if (upper) capitalise(cval, n);
  }
  if (bad) rdpar_err("Error reading *.par file: value for \"" + shown + "\"");
}

// Works on the current token of ppline and moves it on, so successive calls read successive
// values; r and c only fill the places of the other types.
void next_i4(int32_t& value, std::string_view name, bool required) {
  double r = 0;
  std::string c;
  get_nextvar("i4", ppline.i1, ppline.i2, value, 1, static_cast<int>(name.size()), r, c, true,
              name, required);
}

void next_r8(double& value, std::string_view name, bool required) {
  int32_t i = 0;
  std::string c;
  get_nextvar("r8", ppline.i1, ppline.i2, i, 1, static_cast<int>(name.size()), value, c, true,
              name, required);
}

// Unlike get_nextvar, this leaves exactly n characters: whatever value held beyond them is cut
// off.
void next_ch(std::string& value, int n, std::string_view name, bool upper, bool required) {
  int32_t i = 0;
  double r = 0;
  std::string c = value;
  get_nextvar("ch", ppline.i1, ppline.i2, i, n, static_cast<int>(name.size()), r, c, upper, name,
              required);
  value = c.substr(0, static_cast<size_t>(std::max(n, 0)));
}

}  // namespace tvn
