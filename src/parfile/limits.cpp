// Compiled limits raised by OVERRIDE, limit checks while the model is read,
// and the start values of one reading of the parameter file.
#include <string>

#include "common/datafile.h"
#include "common/errorlines.h"
#include "common/geneticgroups.h"
#include "common/messages.h"
#include "common/mmequations.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/parameters.h"
#include "common/penalties.h"
#include "common/ppline.h"
#include "common/randasfix.h"
#include "common/residualvars.h"
#include "common/usrdefcovs.h"
#include "parfile/parfile.h"
#include "parfile/reader.h"

namespace tvn {

namespace {

// One limit that OVERRIDE can change. The member pointer lets a single loop find the entry and set
// the matching field of parameters.
struct LimitName {
  const char* name;
  int32_t parameters_t::*field;
  const char* text;
  bool sizes_arrays;  // the model arrays are sized by it at the first DATA, PEDIGREE or MODEL line
};

// Names are six upper-case characters, because the word from the line is padded and upper-cased to
// six; a shorter entry would never match. Some differ from the names that check_limit takes, such
// as MAXRAN here and MAXRAND there.
const LimitName limit_names[] = {
    {"MAXFIX", &parameters_t::maxfix, "Override limit: Max. no. of fixed effects", true},
    {"MAXRAN", &parameters_t::maxrand, "Override limit: Max. no. of random effects", true},
    {"MAXCOV", &parameters_t::maxcov, "Override limit: Max. no. of covariables", true},
    {"MAXEXT", &parameters_t::maxext, "Override limit: Max. no. of \"extra\" effects", true},
    {"MAXMET", &parameters_t::maxmeta, "Override limit: Max. no. of control variables", true},
    {"MAXCOL", &parameters_t::maxcols, "Override limit: Max. no. of data colums", true},
    {"MAXANI", &parameters_t::maxan, "Override limit: Max. no. of \"animal\" effects", false},
    {"MAXTRA", &parameters_t::maxnq, "Override limit: Max. no. of traits", true},
    {"MAXCOM", &parameters_t::maxcombi, "Override limit: Max. no. combi.s rec.s/animal", false},
    {"MAXEQN", &parameters_t::maxeqns, "Override limit: Max. no. of equations", false},
};

// The four-line report of a count above its compiled limit; stops the run.
[[noreturn]] void limit_exceeded(const std::string& label, int32_t limit, const std::string& advice) {
  errl(2, ff("Reading *.par file: hardcoded program limit for a variable exceeded "));
  errl(3, padto(" " + label, 51) + "=" + fmt_i(limit, 13));
  errl(4, " " + advice);
  write_errlines(1, 4, true);
  throw tavrin_exit{1};  // not reached
}

}  // namespace

// On entry the span i1 to i2 must lie on the keyword: the first next_var moves it to the limit's
// name, the second to the new value.
void override_limit() {
  next_var(ppline.i1, ppline.i2);
  std::string name = padto(ppline.i2 <= 90 ? pline_text(ppline.i1, ppline.i2) : "", 6);
  capitalise(name, 6);
  // If there is no value, i2 becomes 91. That is tested only after the name has matched, so an
  // unknown name is reported as such even when the value is missing too.
  next_var(ppline.i1, ppline.i2);
  for (const auto& l : limit_names) {
    if (name != l.name) continue;
    // Arrays are never resized: a limit that sizes them must be raised first.
    if (l.sizes_arrays && datafile.colname.allocated())
      rdpar_err("OVERRIDE " + name + " must come before the first DATA, PEDIGREE or MODEL line");
    int32_t v = 0;
    if (ppline.i2 > 90 || free_int(pline_text(ppline.i1, 90), v) != NumStatus::ok)
      rdpar_err("OVERRIDE " + name + ": new value missing or not an integer");
    if (v < 1) rdpar_err("OVERRIDE " + name + ": new value must be at least 1");
    // The new value replaces the old one whether it is larger or smaller.
    parameters.*l.field = v;
    errl(1, padto(std::string(" ") + l.text, 51) + "=" + fmt_i(v, 13));
    write_errlines(1, 1, false);
    return;
  }
  errl(1, padto(" Override limit: \"variable name\" not recognised ", 51) + name);
  errl(2, " " + ppline.pline);
  write_errlines(1, 3, true);
}

// Callers raise the count, call this, and only then store the item. A count equal to the limit
// passes: with maxcols at 50 the 50th column is accepted and the 51st stops the run before it is
// written. A name that matches no branch is not checked at all.
void check_limit(int32_t k, std::string_view name) {
  if (name == "MAXCOV") {
    if (numbers.ncov(k) > parameters.maxcov)
      limit_exceeded("Current maximum for no. of covariables in model", parameters.maxcov,
                     " --> increase MAXCOV to accommodate this scenario");
  } else if (name == "MAXFIX") {
    if (numbers.nfix(k) > parameters.maxfix)
      limit_exceeded("Current maximum for no. of fixed effects in model", parameters.maxfix,
                     " --> increase MAXFIX to accommodate this scenario");
  } else if (name == "MAXEXT") {
    if (numbers.next(k) > parameters.maxext)
      limit_exceeded("Current maximum for no. of \"extra\" effects", parameters.maxext,
                     " --> increase MAXEXT to accommodate this scenario");
  } else if (name == "MAXRAND") {
    if (numbers.nrand(k) > parameters.maxrand)
      limit_exceeded("Current max. for no. of random effects in model", parameters.maxrand,
                     " --> increase MAXRAND to accommodate this scenario");
  } else if (name == "MAXMETA") {
    // k = 0 checks the distinct control variables over all traits
    const int32_t n = k == 0 ? numbers.mmeta : numbers.nmeta(k);
    if (n > parameters.maxmeta)
      limit_exceeded("Current maximum for no. of RR control variables", parameters.maxmeta,
                     " --> increase MAXMETA to accommodate this scenario");
  } else if (name == "MAXCOLS") {
    if (datafile.ndatcol(k) > parameters.maxcols)
      limit_exceeded("Current maximum for no. of columns in data file", parameters.maxcols,
                     " --> increase MAXCOLS to accommodate this scenario");
  }
}

// Puts shared state back to its start values, so that flags and counts of an earlier reading do
// not carry over into this one.
void readpar_init(ParfileReader& r) {
  model.analysis = "XXX";
  model.anal_type = -9;
  residualvars.krndpeq = -99;
  options.pedigrees = options.ginfiles = options.comment = options.nestedcov = false;
  // model_block only ever switches equal_model on, so it has to be cleared here.
  options.equal_model = options.principal = options.randreg = options.sigam = false;
  options.startfile = false;
  // With this set, rdpar_err quotes the current line and its place in the parameter file.
  errorlines.print_curline = true;
  ppline.nline = 0;
  // nq = 0 makes grouped data columns fail until the number of traits is known. krand and mmeta
  // are counted upwards by the MODEL lines and so must start from zero.
  numbers.nq = numbers.krand = numbers.mmeta = numbers.nq_repeats = numbers.nq_single = 0;
  mmequations.naddzer = 0;
  usrdefcovs.naddsigs = usrdefcovs.naddgps = 0;
  geneticgroups.maxngg1 = geneticgroups.nggroups = 0;
  randasfix.npsfix = 0;
  penalties.no_canon = penalties.kulleib = penalties.limitlogl = false;
  penalties.lrange_set = penalties.splitpen = false;
  penalties.no_unpen = penalties.read_pentarget = true;
  penalties.ptune = -1.0;
  penalties.penliklim = 1000.0;

  // These flags enforce the order of the blocks: anal_given must be true before a MODEL block or
  // grouped data columns, and model_complete makes a second MODEL block an error.
  r.anal_given = r.data_complete = r.grouped = r.model_complete = r.traits_complete = false;
  r.resid_given = r.random_given = r.nrm_given = r.kkfit_made = r.eof = false;
  // Counts the trait lines; model_block compares it with nq to set traits_complete.
  r.ntrline = 0;
  // With an empty trait list, loops over the list do nothing until a list has been read.
  r.ntl = 0;
}

}  // namespace tvn
