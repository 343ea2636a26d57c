// SPECIAL lines S1STEP and S2STEP: one option of the single-step solvers per
// line, selected by the first five letters of the word after the keyword.
#include <string>

#include "common/canon_lambda.h"
#include "common/deflated.h"
#include "common/hhinverse.h"
#include "common/mems.h"
#include "common/messages.h"
#include "common/options.h"
#include "common/ppline.h"
#include "common/px_lnklst.h"
#include "common/singlestep.h"
#include "common/solveits.h"
#include "common/units.h"
#include "parfile/optwords.h"
#include "parfile/parfile.h"
#include "parfile/reader.h"

namespace tvn {

namespace {

using optw::next_token;
using optw::token;
using optw::upper;

// A report naming the keyword, with the whole line as its second line;
// it ends the run only in details mode.
void ignored(const std::string& line1) {
  errl(1, line1);
  errl(2, ppline.pline);
  write_errlines(1, 2, options.details);
}

// The effect named by the next word: its matrix number, or the stop that
// says it is not a random effect of the model.
int named_effect(std::string& name, const char* read_error, const char* which) {
  // The callers pass a field of singlestep as name, so the effect's name is stored along the way,
  // cut to 20 characters. The result is a valid matrix number, since a failed lookup ends the run.
  if (!next_token()) rdpar_err(read_error);
  name = token().substr(0, 20);
  const int k = optw::find_matrix(name);
  if (k < 0) {
    errl(1, ff("\"", which, "\"", " effect specified but no match", " among RE in model"));
    errl(2, ff(name));
    write_errlines(1, 2, true);
  }
  return k;
}

}  // namespace

// Handles one line for either keyword; key, the first six letters of word, makes the messages name
// the one typed. Unlike hinverse_opts(), it reports an option it does not know and passes over it,
// unless options.details makes that report end the run.
void ParfileReader::s1step_opts() {
  const std::string key = word.substr(0, 6);
  if (!next_token() || token().size() < 5) {
    ignored(ff(key, ": option too short - ignored"));
    return;
  }
  const std::string opt = token();
  const std::string code = upper(opt.substr(0, 5));
  auto note = [&](const std::string& text) {
    errl(1, ff(key, text));
    write_errlines(1, 1, false);
  };
  // Reads from the column behind the current word, so it has to be called while the option word is
  // still the current one.
  auto number = [&](int32_t& v, const char* what) {
    if (!optw::int_from(ppline.i2 + 1, v)) rdpar_err(std::string("Error reading ") + what);
  };

  if (code == "MARKE") {
    // Outside an s5step run the marker line is reported and not read any further.
    if (options.s5step) get_markerinfo();
    else ignored(ff("Option only valid for \"single step\" analysis - ignored"));
  } else if (code == "POLYG") {
    // a later line names the effect afresh
    singlestep.krndpoly = named_effect(singlestep.rr_polyg, "Reading name \"polygenic\" effect",
                                       "Polygenic");
    if (options.verbose) screen() << ff("S1STEP: polygenic ", singlestep.rr_polyg) << '\n';
    // Takes any number of words, as in "POLYG animal A22ONLY SEPARATE", which in an s5step run
    // sets how_poly to a22only and how_mmeaa to separ. The two fields are independent, and within
    // one of them the last word wins.
    while (true) {
      std::string w;
      next_ch(w, 5, "how_poly", true, false);
      // Five blanks are what next_ch() leaves at the end of the line, so this is the way out of
      // the loop.
      if (w == "     ") break;
      if (w == "A22ON") {
        if (options.s5step) mems.how_poly = "a22only";
      } else if (w == "ALLAN") {
        mems.how_poly = "allanis";
      } else if (w == "ADDIN") {
        mems.how_mmeaa = "addin";
      } else if (w == "SEPAR") {
        mems.how_mmeaa = "separ";
      } else {
        screen() << ff("poly: invalid opt - ignored") << '\n'
                 << ff(pline_text(1, ppline.i2)) << '\n';
      }
    }
  } else if (code == "IMPUT") {
    if (!next_token()) rdpar_err("Reading \"method of imputation\"");
    const std::string m = upper(token().substr(0, 3));
    if (m == "CHO") mems.how_impute = "choles";
    else if (m == "PAR") mems.how_impute = "pardis";
    else if (m == "PCG") mems.how_impute = "imppcg";
    else if (m == "PCS") mems.how_impute = "imppcs";
    else optw::bare_stop("unknown how_impute");
    screen() << ff("how_impute = ", mems.how_impute) << '\n';
  } else if (code == "MULTA") {
    if (!next_token()) rdpar_err("Reading option for mult3");
    // MKLCS is the one word that changes the setting; after another word the line below shows the
    // value that stays in force.
    if (upper(token().substr(0, 5)) == "MKLCS") mems.how_multa21 = "mklcs";
    screen() << ff("how_multa21", mems.how_multa21) << '\n';
  } else if (code == "MVLAM") {
    canon_lambda.mvlambda = true;
  } else if (code == "GENOM") {
    singlestep.krndgin = -1;
    singlestep.krndgin = named_effect(singlestep.rr_genomic, "Reading name \"genomic\" effect",
                                      "Genomic");
  } else if (code == "INCOR") {
    // Takes one word, so keeping two items in core needs two lines; the flags are set and not
    // cleared here.
    if (next_token()) {
      optw::upcase_token(5);
      const std::string w = token().substr(0, 5);
      if (w == "GENOS") singlestep.geno_incore = true;
      else if (w == "H22AD") singlestep.h22_incore = true;
      else if (w == "GGRPS") singlestep.ghg_incore = true;
    }
  } else if (code == "NRMIN") {
    singlestep.how_nrm = "nrm444";
  } else if (code == "NTHRE") {
    number(singlestep.nthread, "no. of threads");
    errl(1, ff(key, ": Set no. of OMP threads to", singlestep.nthread));
    write_errlines(1, 1, false);
  } else if (code == "MAXIT") {
    number(solveits.maxiter, "max. no. of PCG iterates");
    errl(1, ff(key, ": Set maximum no. of PCG iterates to", solveits.maxiter));
    write_errlines(1, 1, false);
  } else if (code == "GHGBL") {
    mems.ghgblock = true;
    note(": Blockwise preconditioner for genetic groups");
  } else if (code == "NOGEN") {
    mems.ignore_genos = true;
  } else if (code == "GHG22") {
    mems.no_ghg22 = true;
    note(": no gen groups for genos");
  } else if (code == "CENTE") {
    // Writes the same field as HINV CENTER, so the later of the two lines counts. No limit is read
    // after BASE here.
    next_ch(hhinverse.how_center, 4, "how_center", true);
    if (options.verbose) screen() << ff("S1STEP: how_center ", hhinverse.how_center) << '\n';
  } else if (code == "OFFSE") {
    next_i4(px_lnklst.ij8zer, "ij8zer");
    // Keeps the value at 0 or below: 5 becomes 0, -3 stays.
    if (px_lnklst.ij8zer > 0) px_lnklst.ij8zer = 0;
  } else if (code == "DEFLA") {
    auto& d = deflated;
    // the subdomain deflation projects the block-preconditioned iteration;
    // the SSOR scheme of "--s1step" has none
    if (options.s1step && singlestep.how_precond == "imprssor ") {
      errl(1, ff("\"S1STEP\": deflation is not available with the SSOR preconditioner of run option --s1step"));
      errl(2, ppline.pline);
      errl(3, ff(" ... choose a block preconditioner (run options --s1stepa to --s1stepe) or drop this line"));
      write_errlines(1, 3, true);
    }
    d.deflate = true;
    // Deflation options share their first five letters, so the full word is needed to tell
    // DEFLATEGG from DEFLATENRM. It is still the current word, as nothing has been read since.
    optw::upcase_token(ppline.i2 - ppline.i1 + 1);
    const std::string w = token();
    // a chunk is a positive count of equations (groups), or -9 for one
    // chunk of the whole class: the subdomains are counted by dividing by it
    const auto chunk = [&](int32_t& c) {
      next_i4(c, "nchunk");
      // So -9, 1 and 500 pass, while 0 and -1 stop the run.
      if (c == -9 || c >= 1) return;
      errl(1, ff("\"S1STEP\": chunk size of \"" + w + "\" must be -9 or a positive count, not", c));
      errl(2, ppline.pline);
      write_errlines(1, 2, true);
    };
    if (options.s1step) {
      // In an s1step run a chunk belongs to one class, so the general nchunk is set to -99 and
      // plain DEFLATE reads no number.
      d.nchunk = -99;
      if (w == "DEFLATEGG") {
        d.deflate_gg = true;
        chunk(d.nchunk_gg);
      } else if (w == "DEFLATENRM") {
        d.deflate_nrm = true;
        chunk(d.nchunk_nrm);
      } else if (w == "DEFLATEGEN") {
        d.deflate_gen = true;
        chunk(d.nchunk_gen);
      }
    } else if (options.s5step) {
      // Here GG and NRM have their own chunks, and any other DEFLA word sets the general nchunk.
      // The classes add up over several lines.
      if (w == "DEFLATEGG") {
        d.deflate_gg = true;
        chunk(d.nchunk_gg);
      } else if (w == "DEFLATENRM") {
        d.deflate_nrm = true;
        chunk(d.nchunk_nrm);
      } else {
        chunk(d.nchunk);
      }
    } else {
      screen() << ff("invalid instruction for runoption given -ignored") << '\n'
               << ff(rtrim(ppline.pline)) << '\n';
    }
  } else {
    ignored(ff(key, " - unknown specifier found - ignored"));
  }
}

}  // namespace tvn
