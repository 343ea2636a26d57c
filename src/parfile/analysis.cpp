// Single-line keywords: the analysis line and the lines naming the data,
// marker-count, pedigree and starting-value files.
#include <cmath>
#include <string>

#include "common/datafile.h"
#include "common/datavecs.h"
#include "common/filenames.h"
#include "common/geneticgroups.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/parameters.h"
#include "common/pedigreelist.h"
#include "common/ppline.h"
#include "common/units.h"
#include "parfile/parfile.h"
#include "parfile/reader.h"

namespace tvn {

namespace {

// The first token after the keyword word: its text, or a parse error when the
// line ends with the keyword.
std::string file_token(const char* what) {
  // Columns i1 and i2 are first set to the keyword itself, since next_var moves on from the token
  // they bracket. They stay on the file name afterwards, which lets data_line and pedigree_line go
  // on reading specifiers from there.
  ppline.i1 = 1;
  ppline.i2 = last_char(1);
  next_var(ppline.i1, ppline.i2);
  // An i2 beyond column 90 is how the scan reports that no further token was found; the same test
  // ends the token loops below.
  if (ppline.i2 > 90) rdpar_err(std::string(what) + " file name missing");
  return pline_text(ppline.i1, ppline.i2);
}

// Works on its own copy, so the caller's text keeps its case. A string shorter than two characters
// comes back as it is.
std::string upper2(std::string s) {
  capitalise(s, 2);
  return s.substr(0, 2);
}

// A vector that already exists is left alone, both its size and its contents, so values that must
// start from zero are filled explicitly by the caller.
template <class T>
void alloc_traits(Vec<T>& v, int32_t nq) {
  if (!v.allocated()) v.alloc(nq);
}

}  // namespace

// Sets the analysis type and the number of traits from the text after the keyword, then makes the
// vectors over traits. The type branch must come first, because every allocation below it is sized
// by numbers.nq.
void ParfileReader::analysis_line() {
  // the arrays over traits are made once, for the traits of this line
  if (anal_given) rdpar_err("Analysis type given more than once");
  ppline.i1 = 1;
  ppline.i2 = last_char(1);
  next_var(ppline.i1, ppline.i2);
  std::string a;
  if (ppline.i2 <= 90) {
    // model.analysis keeps only the first word, at most 15 characters, for display. The string a
    // takes everything up to column 90, because the "PC" and the number of traits are parsed from
    // it.
    model.analysis = rtrim(pline_text(ppline.i1, end_char(ppline.i1))).substr(0, 15);
    a = rtrim(pline_text(ppline.i1, 90));
  } else {
    model.analysis.clear();
  }
  // Only the code itself is put in upper case here; a "PC" further on is made case-insensitive by
  // upper2. With no text after the keyword a is empty, matches no code and ends in the
  // invalid-type error.
  capitalise(a, 3);

  // "PC" and the number of traits after a three-letter code
  auto pc_and_traits = [&](bool rr) {
    // For "MUV PC 4" the rest is " PC 4", then "PC 4" once blanks are dropped; "PC" sets
    // options.principal and " 4" gives nq = 4. For "MUV 4" the "PC" step is passed over and the
    // number is read directly.
    std::string rest = a.substr(3);
    // When only blanks are left the search gives npos; the minimum turns that into the string's
    // length, so substr returns an empty string instead of throwing.
    rest = rest.substr(std::min(rest.size(), rest.find_first_not_of(' ')));
    if (rest.size() >= 2 && upper2(rest) == "PC") {
      options.principal = true;
      rest = rest.substr(2);
      if (rr) screen() << ff("Reduced rank analysis for multivariate RR model") << '\n';
    }
    if (rtrim(rest).empty()) rdpar_err("Number of traits missing");
    int32_t nq = 0;
    if (free_int(rest, nq) != NumStatus::ok) rdpar_err("Number of traits is not an integer");
    // The upper limit is checked before nq is stored, as all vectors over traits are sized from
    // it.
    if (nq < 1 || nq > parameters.maxnq)
      rdpar_err("Number of traits must lie between 1 and MAXTRAIT =" + fmt_i(parameters.maxnq, 6));
    numbers.nq = nq;
  };
  // Needs numbers.nq to be set already, since nmeta is sized by it. Both random regression
  // branches therefore call it last among their settings.
  auto rr_setup = [&] {
    numbers.nmeta.alloc(numbers.nq);
    options.randreg = true;
    if (orderfit.allocated()) orderfit.fill(0);
  };

  // The code is cut with a minimum, so an input of one or two characters gives a shorter string
  // that fails the comparisons.
  const std::string c3 = a.substr(0, std::min<size_t>(3, a.size()));
  if (c3 == "UNI") {
    model.anal_type = 1;
    model.bnalysis = "UNI";
    options.equal_model = true;
    numbers.nq = 1;
  } else if (c3 == "MUV") {
    model.anal_type = 2;
    model.bnalysis = "MUV";
    pc_and_traits(false);
  } else if (a.substr(0, std::min<size_t>(2, a.size())) == "RR") {
    // This branch compares two characters only, so whatever follows "RR" is accepted here. The
    // number of traits is fixed at one and is not read from the line.
    model.anal_type = 3;
    model.bnalysis = "RR1";
    numbers.nq = 1;
    // "RR PC" as "MUV PC": blanks before the "PC" do not count
    std::string rest = a.substr(2);
    rest = rest.substr(std::min(rest.size(), rest.find_first_not_of(' ')));
    if (rest.size() >= 2 && upper2(rest) == "PC") options.principal = true;
    rr_setup();
  } else if (c3 == "MRR") {
    model.anal_type = 4;
    model.bnalysis = "MRR";
    // The number of traits must be read before rr_setup, which allocates nmeta for that many.
    pc_and_traits(true);
    rr_setup();
    tvn_caution();
  } else if (c3 == "SPE") {
    model.anal_type = 5;
    model.bnalysis = "SPE";
    rdpar_err("Special analysis - not yet implemented");
  } else {
    rdpar_err("Invalid analysis type specified");
  }

  // Can only be tested here, because randreg is set by the branches above and not by the run
  // options alone.
  if (options.randreg && options.snipit) {
    errl(1, ff("--snap not implemented for RR analyses"));
    write_errlines(1, 1, true);
  }
  anal_given = true;
  if (options.verbose) {
    screen() << ff("Analysis type =", model.anal_type, "  \"", model.analysis, "\"") << '\n';
    screen() << ff("No. of traits =", numbers.nq) << '\n';
  }

  const int32_t nq = numbers.nq;
  alloc_traits(model.trait, nq);
  // Allocated without a test for an earlier allocation, which relies on the check of anal_given at
  // the top letting this code run once.
  traitlist.alloc(nq);
  alloc_traits(numbers.ncov, nq);
  alloc_traits(numbers.nfix, nq);
  alloc_traits(numbers.nrand, nq);
  alloc_traits(mudmap.trno_pos, nq);
  alloc_traits(model.mean, nq);
  alloc_traits(numbers.nreff, nq);
  alloc_traits(numbers.neff, nq);
  alloc_traits(numbers.nfr, nq);
  alloc_traits(numbers.n2fr, nq);
  alloc_traits(numbers.next, nq);
  alloc_traits(numbers.nsemip, nq);
  alloc_traits(model.subject_set, nq);
  alloc_traits(datavecs.categor, nq);
  alloc_traits(numbers.nmeta, nq);  // zero outside random regression
  // These vectors may have been allocated before this line was read, in which case alloc_traits
  // kept their old contents; the fills give the counters and flags a defined start in either case.
  model.mean.fill(false);
  datavecs.categor.fill(false);
  numbers.nrand.fill(0);
  numbers.nfix.fill(0);
  numbers.ncov.fill(0);
  numbers.next.fill(0);
  numbers.neff.fill(0);
}

// Takes the file name and the specifiers from the DATA line, then passes the lines that follow to
// grp_dat_cols or indiv_dat_cols. The specifiers have to be read first, since GRP decides which of
// the two is called.
void ParfileReader::data_line() {
  ensure_alloc();
  filenames.datfile = file_token("Data");
  if (options.verbose) screen() << ff("Data file : \"", filenames.datfile, "\"") << '\n';
  // Pooling runs and runs that only sample do not have the data file checked here, so for them the
  // name is merely stored.
  if (!options.poolcovs && !options.aisample_only) check_filex("DATA", filenames.datfile, "Data file");
  while (true) {
    next_var(ppline.i1, ppline.i2);
    // The scan ends at the end of the line or at the first token shorter than three characters;
    // the second test also guarantees that the three columns taken below belong to the token.
    if (ppline.i2 > 90 || ppline.i2 - ppline.i1 + 1 < 3) break;
    std::string q = pline_text(ppline.i1, ppline.i1 + 2);
    capitalise(q, 3);
    if (q == "GRP") {
      grouped = true;
    } else if (q == "COR") {
      options.dat_incore = true;
    } else {
      errl(1, ff("DATA - unknown specifier found - ignored"));
      errl(2, ff(rtrim(ppline.pline)));
      write_errlines(1, 2, options.details);
    }
  }
  datafile.ndatcol.fill(0);
  datafile.mlevels.fill(-1);
  itrait = 1;
  ppline.capital = false;
  ppline.block_mode = true;
  if (grouped) grp_dat_cols();
  else indiv_dat_cols();
  // The DATA block counts as complete only when the column reader left a zero status and stopped
  // on an END line.
  if (status == 0 && code == "END") data_complete = true;
}

// Unlike the data and pedigree files, this file is checked in every run, whatever the run options.
void ParfileReader::marker_line() {
  filenames.hmmarkerfile = file_token("Marker counts");
  if (options.verbose) screen() << ff("Marker counts file : \"", filenames.hmmarkerfile, "\"") << '\n';
  check_filex("MARKER", filenames.hmmarkerfile, "Marker counts file");
}

// Reads the file name and then the codes that describe extra columns of a pedigree record. nidin
// is the running column count: it starts at 3, and each "+" code takes the next number, so the
// order of the codes on the line must be the order of the columns. For example "+SEX +INBR" gives
// ivarsex = 4 and ivarinbr = 5, while "SIRE+MGD +INBR" gives ivarinbr = 5.
void ParfileReader::pedigree_line() {
  ensure_alloc();
  if (options.pedigrees) rdpar_err("Pedigree file already given");
  filenames.pedfile = file_token("Pedigree");
  if (options.verbose) screen() << ff("Pedigree file : \"", filenames.pedfile, "\"") << '\n';
  if (!options.poolcovs && !options.aisample_only) check_filex("PEDIGREE", filenames.pedfile, "Pedigree file");
  // Also serves as the mark that a pedigree line has been read, which the test at the top uses to
  // refuse a second one.
  options.pedigrees = true;
  pedigreelist.nidin = 3;
  options.siremodel = options.siremgd = false;
  pedigreelist.inbrpredef = pedigreelist.dosage = pedigreelist.sexpredef = false;
  pedigreelist.dose_ainv = false;
  geneticgroups.gengroups = geneticgroups.ggrpeds = false;
  pedigreelist.ivarinbr = pedigreelist.ivarsex = 0;

  auto stop_screen = [](const std::string& a, const std::string& b) {
    screen() << ff(a) << '\n';
    if (!b.empty()) screen() << ff(b) << '\n';
    stoptavrin();
  };
  while (true) {
    next_var(ppline.i1, ppline.i2);
    if (ppline.i2 > 90 || ppline.i2 - ppline.i1 + 1 < 3) break;
    std::string tok = pline_text(ppline.i1, ppline.i2);
    capitalise(tok, static_cast<int>(tok.size()));
    if (tok.compare(0, 3, "SIR") == 0) {
      options.siremodel = true;
      if (options.verbose) screen() << ff("Sire Model analysis") << '\n';
      if (tok.size() >= 8 && tok.compare(0, 8, "SIRE+MGD") == 0) {
        // SIRE+MGD sets nidin to 4 outright instead of adding to it. Given after a "+" code it
        // would claim a column already assigned, so that order is refused.
        if (pedigreelist.nidin >= 4) stop_screen("Give SIRE+MGD specification before +VAR", "");
        options.siremgd = true;
        pedigreelist.nidin = 4;
      }
    } else if (tok.size() >= 5 && tok.compare(0, 5, "+INBR") == 0) {
      pedigreelist.inbrpredef = true;
      pedigreelist.ivarinbr = ++pedigreelist.nidin;
    } else if (tok.size() >= 4 && tok.compare(0, 4, "+SEX") == 0) {
      pedigreelist.ivarsex = ++pedigreelist.nidin;
      pedigreelist.sexpredef = true;
      options.noprune = true;
      // A factor may be attached directly to the code, as in "+SEX0.5". Any other character after
      // "+SEX" means that no factor was given, and dosage stays false.
      const char c = tok.size() > 4 ? tok[4] : ' ';
      if (is_digit(c) || c == '.' || c == '-') {
        double g = 0;
        if (free_real(tok.substr(4), g) != NumStatus::ok)
          stop_screen("Error: trying to read dosage comp. factor", rtrim(ppline.pline));
        if (options.verbose) screen() << ff(" Dosage compensation ", "factor for males =", g) << '\n';
        pedigreelist.dosage = true;
        // The sign is a switch and not part of the factor: "+SEX-0.5" stores dc_gamma = 0.5 and
        // sets dose_ainv, "+SEX0.5" stores the same value and leaves it false.
        pedigreelist.dc_gamma = std::fabs(g);
        if (g < 0) pedigreelist.dose_ainv = true;
      }
    } else if (tok.size() >= 5 && tok.compare(0, 5, "+GGRP") == 0) {
      ++pedigreelist.nidin;
      geneticgroups.ggscale = 1.0;
      geneticgroups.gengroups = geneticgroups.ggrpeds = true;
      // First column after "+GGRP". The number may be attached, as in "+GGRP12", or follow after
      // blanks, so it counts as missing only if the token ends here and the rest of the line is
      // blank.
      const int after = ppline.i1 + 5;
      if (after > last_char(ppline.i1) && rtrim(pline_text(after, 90)).empty()) {
        errl(1, ff("Pedigree file: +GGRP but no. of groups missing"));
        errl(2, ff(rtrim(ppline.pline)));
        write_errlines(1, 2, true);
      }
      int32_t ng = 0;
      if (free_int(pline_text(after, 90), ng) != NumStatus::ok || ng < 1) {
        errl(1, ff("Pedigree file: +GGRP - error reading no. ", "of groups"));
        errl(2, ff(rtrim(ppline.pline)));
        write_errlines(1, 2, true);
      }
      // a record holds a value for every group, each with a separator
      if (ng > static_cast<int32_t>(LineReader::max_line / 2))
        rdpar_err("Pedigree file: +GGRP - no. of groups" + fmt_i(ng, 11) +
                  " more than a pedigree record can hold");
      geneticgroups.nggroups = ng;
    } else {
      stop_screen("Unknown code " + tok, "");
    }
  }
}

// Only records the name and sets the flag; the file is neither opened nor checked at this point.
void ParfileReader::startval_line() {
  filenames.stvalfile = file_token("Starting values");
  if (options.verbose) screen() << ff("Read starting values from :\"", filenames.stvalfile, "\"") << '\n';
  options.startfile = true;
}

}  // namespace tvn
