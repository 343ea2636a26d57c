// The parameter file: opening, the main loop over its top-level keywords and
// the checks that it described a complete analysis.
#include <algorithm>
#include <filesystem>
#include <string>

#include "common/errorlines.h"
#include "common/estimates.h"
#include "common/filenames.h"
#include "common/fixparameters.h"
#include "common/geneticgroups.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/parameters.h"
#include "common/ppline.h"
#include "common/tryme.h"
#include "common/units.h"
#include "parfile/optwords.h"
#include "parfile/parfile.h"
#include "parfile/reader.h"

namespace tvn {

// The reader keeps only the state of this one pass and disappears with it; what the file says is
// left in the shared structures such as model, numbers and options.
void read_parfile() {
  ParfileReader r;
  r.run();
}

void ParfileReader::check_count(int64_t n, const char* what) const {
  // A count equal to the number of lines still passes: with 40 lines, 40 is accepted and 41 stops
  // the run. This allows a mistyped count to be caught before it is used as an array size.
  if (n <= file_lines) return;
  rdpar_err(std::string(what) + fmt_i(n, 12) + " : more than the" + fmt_i(file_lines, 10) +
            " lines of the file can hold");
}

std::string name20(const std::string& token) {
  if (token.size() <= 20) return token;
  // Names of 21 to 40 characters are shown in full. Longer ones are cut to 37 characters and three
  // dots, so the message shows at most 40.
  std::string shown = token.size() > 40 ? token.substr(0, 37) + "..." : token;
  rdpar_err("Name longer than 20 characters : \"" + shown + "\"");
}

// Opens the file, counts its lines, hands the stream to get_pline and sends each top-level line to
// its handler by its first three characters. A starting-values file is read after the loop, and
// end_of_file then checks the result of both.
void ParfileReader::run() {
  readpar_init(*this);
  const std::string name = rtrim(filenames.parfile);
  std::error_code ec;
  // Tested by itself because on Linux a file stream can open a directory and fail only when it is
  // read. With the error code no exception is thrown, and a missing file simply goes on to the
  // next check.
  if (std::filesystem::is_directory(name, ec)) {
    errl(1, ff("Can not open parameter file !"));
    errl(2, ff("... \"", name, "\" is a directory, not a file"));
    write_errlines(1, 2, true);
  }
  require_regular_input(name, "Parameter file");
  file_.open(name);
  if (!file_.is_open()) {
    errl(1, ff("Can not open parameter file !"));
    errl(2, ff("... tried to open \"", name, "\" but failed !"));
    write_errlines(1, 2, true);
  }
  {
    // Counted through a reader of its own, so that file_ stays at its start. The count must be
    // there before the loop, since handlers compare the counts they read with it.
    LineReader count;
    if (count.open(name) == 0) {
      std::string_view l;
      while (count.next(l)) ++file_lines;
    }
  }
  if (options.verbose) screen() << ff("Parameter file opened : \"", name, "\"") << '\n';
  set_pline_input(&file_);
  struct Detach {  // the stream dies with this reader, also at an error stop
    ~Detach() { set_pline_input(nullptr); }
  } detach;

  // eof is tested before the next line is requested, because a handler may have met the end of the
  // file inside its block. first holds for one line only, so even a COM line ahead of RUNOPTIONS
  // uses it up.
  for (bool first = true; !eof && next_keyline(); first = false) {
    // Columns 5 and 6 tell FIXVAR from other words that begin with FIX. substr needs at least four
    // characters in the line buffer and throws on a shorter one.
    const std::string c56 = ppline.pline.substr(4, 2);
    if (code == "RUN" && !(first && optw::upper(ppline.pline.substr(0, 5)) == "RUNOP")) {
      // a line of run options the collection does not take would be ignored
      rdpar_err("Run options stand on the first line that is not a comment, as RUNOPTIONS followed by the options");
    } else if (code == "RUN" || code == "TOT") {
      // the run-options line is read by the run-option collection
    } else if (code == "COM") {
      comment_line();
    } else if (code == "OVE") {
      ppline.i1 = 1;
      ppline.i2 = last_char(1);
      override_limit();
    } else if (code == "DAT") {
      data_line();
    } else if (code == "MRK") {
      marker_line();
    } else if (code == "PED") {
      pedigree_line();
    } else if (code == "STA") {
      startval_line();
    } else if (code == "ANA") {
      analysis_line();
    } else if (code == "MOD") {
      model_block();
    } else if (code == "VAR") {
      var_line();
    } else if (code == "ZER") {
      if (!model_complete) rdpar_err("Specify model before additional FE dependencies !");
      read_zerout();
    } else if (code == "PSE") {
      read_pseudofix();
    } else if (code == "SE+") {
      read_seplus();
    } else if (code == "FIX" && (c56 == "AR" || c56 == "ar")) {
      read_fixvar();
    } else if (code == "POO") {
      get_poolopts();
    } else if (code == "SPE") {
      read_special();
    } else {
      rdpar_err("Invalid descriptor !");
    }
  }
  // Has to come after the main loop, as its covariance lines belong to matrices of the model, and
  // before end_of_file, which checks that every matrix has received its values.
  if (options.startfile) read_startfile();
  end_of_file();
}

bool ParfileReader::next_keyline() {
  // Block handlers such as get_poolopts leave these two modes changed; setting them here, ahead of
  // the read, restores them for top-level lines.
  ppline.capital = true;
  ppline.block_mode = false;
  get_pline(status);
  if (status != 0) return false;
  code = ppline.pline.substr(0, 3);
  return true;
}

void ParfileReader::read_startfile() {
  const std::string name = rtrim(filenames.stvalfile);
  check_filex("STARTING VALUES", name, "Starting values file");
  std::ifstream f(name);
  if (!f) {
    errl(1, ff("Can not open starting-values file !"));
    errl(2, ff("... tried to open \"", name, "\" but failed !"));
    write_errlines(1, 2, true);
  }
  if (options.verbose) screen() << ff("Starting values file opened : \"", name, "\"") << '\n';
  // The stream is local to this function, so the input is detached again before it returns. At an
  // error stop the guard in run does this.
  set_pline_input(&f);
  in_startfile = true;
  // The parameter file may have ended inside a block and left the flag set, in which case the loop
  // below would not read a single line.
  eof = false;
  while (!eof && next_keyline()) {
    // COM lines are passed over without a call of comment_line, so the title taken from the
    // parameter file is kept.
    if (code == "VAR") var_line();
    else if (code != "COM") rdpar_err("Starting-values file: only covariance lines (VAR) may stand here");
  }
  in_startfile = false;
  set_pline_input(nullptr);
}

void ParfileReader::comment_line() {
  ppline.i1 = 1;
  ppline.i2 = last_char(1);
  next_var(ppline.i1, ppline.i2);
  // Takes the text from the second word up to column 90 and keeps at most 75 characters of it. A
  // line with nothing after the keyword gives an empty title.
  model.commentline = ppline.i2 <= 90 ? rtrim(pline_text(ppline.i1, 90)).substr(0, 75) : "";
  options.comment = true;
}

// Closes the input, checks that the lines read add up to a complete analysis, and then makes the
// arrays whose size depends on the final number of matrices.
void ParfileReader::end_of_file() {
  file_.close();
  set_pline_input(nullptr);
  if (tryme.ttryme) {
    errl(1, ff("TRYME: QHQ new ", tryme.qhq_trynew));
    errl(2, ff("TRYME: NRM new ", tryme.nrm_trynew));
    errl(3, ff("TRYME: GIN new ", tryme.gin_trynew));
    errl(4, ff("TRYME: GGG new ", tryme.ggg_trynew));
    write_errlines(1, 4, false);
  }
  if (model.anal_type >= 3 && numbers.krand < 1) {
    errl(1, ff("Random regression analysis specified - but no random effects fitted"));
    errl(2, ff(" -> suggest corresponding standard uni-/multivariate run (UNI/MUV)"));
    write_errlines(1, 2, true);
  }
  if (options.verbose) screen() << ff("End of parameter file reached :", ppline.nline, " lines read") << '\n';
  // These runs need no model or data, so neither the checks nor the allocations below apply to
  // them.
  if (options.hinvonly || options.quapponly) return;

  // A minimal parameter file has no data or model lines to check, as pool_minpar has set up the
  // model arrays.
  if (!options.minpar) {
    // Each missing part is named on its own line before the common stop, so that one run shows all
    // of them.
    if (!anal_given) screen() << ff("Type of analysis not given") << '\n';
    if (!data_complete) screen() << ff("Data file not fully specified") << '\n';
    if (!model_complete) screen() << ff("Model of analysis not fully specified") << '\n';
    if (!traits_complete) screen() << ff("Not enough traits specified") << '\n';
    errorlines.print_curline = false;
    if (!anal_given || !data_complete || !model_complete || !traits_complete)
      rdpar_err("Missing essential information in parameter file!!!");
    if (!resid_given) rdpar_err("No ERROR covariance components given!");
    if (random_given && numbers.krand < 1) rdpar_err("No random effect covariance components given!");
    // Pedigree and NRM structure are required together, and either one without the other stops the
    // run.
    if (options.pedigrees && !nrm_given) rdpar_err("Pedigree file given but no NRM option");
    if (nrm_given && !options.pedigrees) rdpar_err("NRM option given but no pedigree file");
    for (int t = 1; t <= numbers.nq; ++t)
      for (int j = 1; j <= numbers.nrand(t); ++j)
        if (!model.varset(j, t)) {
          screen() << ff("No covariance matrix for random effect given in ", "MODEL: \"",
                         model.random(j, t), "\" ??")
                   << '\n';
          rdpar_err("Missing covariance matrix");
        }
    // explicit genetic groups are equations of a random effect of the model;
    // groups read from the pedigree file (+GGRP) name none
    const auto& gg = geneticgroups;
    if (gg.gengroups && !gg.ggphantoms && gg.krndggrp < 1) {
      errl(1, ff("Genetic groups given in the pedigree file (+GGRP)"));
      errl(2, ff(" ... but no random effect of the model carries them"));
      write_errlines(1, 2, true);
    }
  }

  // with a starting-values file every matrix needs its values from there
  // (or from a covariance line before the "STA" line)
  if (options.startfile) {
    errorlines.print_curline = false;
    for (int32_t k = 0; k <= numbers.krand; ++k) {
      // There is no residual matrix to ask values for if no line gave one. Outside MINPAR runs
      // this case has already stopped above.
      if (k == 0 && !resid_given) continue;
      // The vector may be shorter than the number of matrices; an index beyond its end counts as a
      // matrix without values.
      if (k < static_cast<int32_t>(valued.size()) && valued[k]) continue;
      screen() << ff("No starting values for covariance matrix \"", rtrim(model.krandom(k)), "\" in file \"",
                     rtrim(filenames.stvalfile), "\"")
               << '\n';
      rdpar_err("Missing covariance matrix");
    }
  }

  if (!fixparameters.fix_ivarno.allocated() && !options.minpar && model.kkfit.allocated()) {
    int32_t mk = 0;
    // The largest order of fit over all matrices sets the rows: orders 3, 6 and 1 give rows 0 to 6
    // for every matrix. An array that exists already is left as it is.
    for (int k = 0; k <= numbers.mrand; ++k) mk = std::max(mk, model.kkfit(k));
    fixparameters.fix_ivarno.alloc_b(Bounds{0, mk}, Bounds{0, numbers.krand});
  }

  const bool nolog = options.bluponly || options.writemme || options.simulonly ||
                     options.solvitonly || options.socialint || options.mrk2only ||
                     geneticgroups.gengroups || options.nologdiags;
  if (!nolog && model.diagonal.allocated()) {
    // run options may have made the flags already (matrices 0..MAXRAND)
    auto& ld = estimates.logdiagonals;
    if (!ld.allocated() || ld.ubound() < numbers.krand) {
      Vec<logical> keep = ld;
      // up to the random terms a trait can have (the limit, at most as the arrays hold)
      const int64_t mr = model.random.allocated() ? model.random.extent(1) : parameters.maxrand;
      // The upper bound is the smaller of the two limits, but never below krand. With maxrand 20
      // and room for 12 terms it is 12 for 3 random effects and 15 for 15.
      ld.alloc_b(Bounds{0, std::max<int64_t>(numbers.krand, std::min<int64_t>(parameters.maxrand, mr))});
      if (keep.allocated())
        for (int64_t k = keep.lbound(); k <= keep.ubound(); ++k) ld(k) = keep(k);
    }
    // Flags are only added here, and those set earlier stay. The residual matrix 0 is not touched.
    for (int k = 1; k <= numbers.krand; ++k)
      if (model.diagonal(k)) ld(k) = true;
  }
  traitlist.clear();
  orderfit.clear();
}

}  // namespace tvn
