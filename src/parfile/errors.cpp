// Parse-error reports and the check that a named input file exists and is
// a regular file.
#include <filesystem>
#include <string>
#include <system_error>

#include "common/errorlines.h"
#include "common/filenames.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/ppline.h"
#include "common/units.h"
#include "parfile/parfile.h"

namespace tvn {

namespace {

// Where the line being read stands, its number in the parameter file, as a
// message line after line last (none before the first line is read);
// returns the last line.
int add_line_place(int last) {
  if (pline_number() < 1) return last;
  errl(++last, " ... line " + std::to_string(pline_number()) + " of the parameter file \"" + rtrim(filenames.parfile) + "\"");
  return last;
}

}  // namespace

void rdpar_err(std::string_view message) {
  errl(1, " ***** ERROR reading parameter file : " + std::string(message));
  int last = 1;
  if (errorlines.print_curline) {
    errl(++last, " Current line : \"" + rtrim(ppline.pline) + "\"");
    last = add_line_place(last);
  }
  write_errlines(1, last, true);
  throw tavrin_exit{1};  // not reached
}

void rrdpar_err(std::string_view description) {
  errl(1, " ***** ERROR encountered when reading parameter file ******");
  // the line stands from column 52 when it fits the 120 columns, else right
  // after the label
  const std::string cur = rtrim(ppline.pline) + "\"";
  const std::string head = " Current line: \"";
  errl(2, cur.size() <= 69 ? padto(head, 51) + cur : head + cur);
  errl(5, padto(" Description: ", 51) + rtrim(description));
  write_errlines(1, add_line_place(5), true);
  throw tavrin_exit{1};  // not reached
}

bool check_filex(std::string_view kind, const std::string& name, std::string_view what) {
  std::error_code ec;
  const std::string f = rtrim(name);
  const bool exists = !f.empty() && std::filesystem::exists(f, ec);
  if (exists) {
    require_regular_input(f, what);
    return true;
  }
  errl(1, ff("TAVRIN input file specified does not exist/not found"));
  errl(2, ff("Looking for the ", kind, " file ", "\"", f, "\""));
  write_errlines(1, 2, !(kind == "BEST" || model.subset_type > 0));
  return false;
}

}  // namespace tvn
