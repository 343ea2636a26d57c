// SPECIAL lines HINV: one option of the genomic relationship matrix, of the
// block A22 and of the H-inverse per line, selected by the first three
// letters of the word after "HINV".
#include <cmath>
#include <string>

#include "common/filenames.h"
#include "common/geneticgroups.h"
#include "common/hhinverse.h"
#include "common/labels.h"
#include "common/mems.h"
#include "common/messages.h"
#include "common/metafounds.h"
#include "common/options.h"
#include "common/pedigreelist.h"
#include "common/ppline.h"
#include "common/singlestep.h"
#include "common/units.h"
#include "parfile/optwords.h"
#include "parfile/parfile.h"

namespace tvn {

namespace {

using optw::next_token;
using optw::starts;
using optw::token;
using optw::upper;

// The next word upper-cased in the line; false when there is none or it has
// fewer than three characters.
bool next_word3(std::string& w) {
  // A word that proves too short is still consumed and copied to w; the callers take false as the
  // end of what the line has to say. The capitals go into the line itself.
  if (!next_token()) return false;
  optw::upcase_token(ppline.i2 - ppline.i1 + 1);
  w = token();
  return w.size() >= 3;
}

// A real read free-format from column c on, without a check of its own
// beyond a clear stop when it does not read.
double plain_real(int c, const char* what) {
  // c is a column: callers pass the one behind the current word and then call next_token()
  // themselves to step over the number.
  double v = 0;
  if (!optw::real_from(c, v)) rdpar_err(std::string("Error reading ") + what);
  return v;
}

// APY core size: a count of 1 or more, else a proportion.
void apy_size(double v) {
  // A value of 5000 goes to nanim33 and 0.25 to apy_prop; exactly 1.0 is a count of one, not the
  // whole. Just one of the two fields is written, so callers set both to 0 first, or the size from
  // an earlier line would remain in the other.
  if (v >= 1.0) singlestep.nanim33 = static_cast<int32_t>(std::lround(v));
  else hhinverse.apy_prop = v;
}

// A word of the HINV SNPS line that is not read: said on the screen and in
// the log with the line, the run goes on without it.
void snp_word_ignored(const std::string& why) {
  errl(1, ff("Warning: HINV SNPS: \"", token(), "\" ", why, " - ignored"));
  errl(2, " Current line : \"" + rtrim(ppline.pline) + "\"");
  write_errlines(1, 2, false);
}

// "SNPS 50000 54000" gives nsnp 50000 and msnp 54000, while "SNPS 50000" gives 50000 for both. An
// unreadable or surplus word after the first number costs a warning, not the run.
void snp_opt() {
  next_i4(mems.nsnp, "nsnp");
  mems.msnp = mems.nsnp;
  if (next_token()) {
    int32_t m = 0;
    if (free_int(token(), m) == NumStatus::ok) mems.msnp = m;
    else snp_word_ignored("is not a count of markers per record");
    if (next_token()) snp_word_ignored("follows the two counts (markers used, markers per record)");
  }
  if (options.verbose) screen() << ff(" HINV: nsnp, msnp ", mems.nsnp, mems.msnp) << '\n';
  // Must come before the two tests below, because a file NumberOfSNPs may replace both counts and
  // its values have to pass the same tests.
  hack_number("NSNPS");
  if (mems.nsnp > mems.msnp) {
    screen() << ff("MSNP must be at least as big as NSNP") << '\n';
    stoptavrin();
  }
  if (mems.nsnp == 0) mems.ignore_genos = true;
}

// Takes one word cut to five letters, so BINARY is compared as BINAR and A22INV as A22IN. It is
// either a form of the H-inverse file, with an optional file name after it, or a matrix to write.
void out_opt() {
  auto& h = hhinverse;
  std::string w;
  next_ch(w, 5, "how_houtput", true);
  const std::string W = rtrim(w);
  const bool form = W == "DELTA" || W == "DEL" || starts(W, "GIN") || W == "BIN" || W == "BINAR" || W == "BIN2";
  if (!form && (starts(W, "BIN") || starts(W, "APY") || starts(W, "DEL"))) {
    errl(1, ff("HINV OUTPUT: form of the H-inverse file ", dq(W), " not known"));
    errl(2, ff("... give GINFI (text), BIN (binary), BIN2 (split binary) or DELTA (add-on file)"));
    write_errlines(1, 2, true);
  }
  if (form) {
    h.how_houtput = W;
    if (options.verbose) screen() << ff(" HINV: how_houtput ", W) << '\n';
    // "GINFI run7" names the file run7.gin, while DELTA and the BIN forms give run7.BIN. Without a
    // name the BIN forms fall back to Hinverse.BIN, and for the other forms hinvfile2 stays as it
    // was.
    if (next_token()) {
      // the name as written, whatever its length
      filenames.hinvfile2 = rtrim(token()) + (starts(W, "GIN") ? ".gin" : ".BIN");
      screen() << ff("H-inverse file: \"", filenames.hinvfile2, "\"") << '\n';
    } else if (starts(W, "BIN")) {
      filenames.hinvfile2 = "Hinverse.BIN";
    }
  } else if (W == "GRM") {
    h.g22_out = true;
    binfile(h.binfile_g22);
  } else if (W == "GRMIN") {
    h.g22inv_out = true;
    binfile(h.binfile_g22inv);
  } else if (W == "A22") {
    h.a22_out = true;
    binfile(h.binfile_a22);
  } else if (W == "A22IN") {
    h.a22inv_out = true;
    binfile(h.binfile_a22inv);
  } else if (W == "AGAMM") {
    h.agamma_out = true;
  } else if (starts(W, "TMAT")) {
    h.tmatrix_out = true;
  } else if (W == "ALL") {
    h.g22_out = h.g22inv_out = h.a22_out = h.a22inv_out = h.agamma_out = true;
    // One BIN word serves the whole set, so it is read once and the flag copied to the other
    // files. As binfile() can set the flag but not clear it, a BIN from an earlier "OUTPUT GRM"
    // line carries over to them too.
    binfile(h.binfile_g22);
    h.binfile_a22 = h.binfile_a22inv = h.binfile_g22inv = h.binfile_evecs = h.binfile_g22;
  } else {
    errl(1, ff("HINV OUTPUT: ", dq(W), " is neither a form of the H-inverse file nor a matrix to write"));
    errl(2, ff("... forms: GINFI, BIN, BIN2, DELTA; matrices: GRM, GRMIN, A22, A22IN, AGAMM, TMAT, ALL"));
    write_errlines(1, 2, true);
  }
}

// optword is the word as typed. Up to five letters it asks for G22 itself; longer words are told
// apart by their first five, so GRMINV leads to the inverse and GRMEIG to the eigenvalues.
void grm_opt(const std::string& optword) {
  auto& h = hhinverse;
  h.g22inv_out = h.g22eig_out = false;
  h.grm_only = true;
  if (optword.size() <= 5) {
    h.g22_out = true;
    return;
  }
  const std::string c = upper(optword.substr(0, 5));
  std::string w;
  if (c == "GRMIN") {
    h.g22inv_out = true;
    if (!next_word3(w)) return;
    if (starts(w, "WOOD")) {
      h.apy_form = "WOODBUR";
      h.apylike = true;
      binfile(h.binfile_g22inv);
    } else if (starts(w, "APY")) {
      h.apylike = true;
      h.apy_form = "MISZTAL";
      h.apy_core = "PEDFI";
      singlestep.nanim33 = 0;
      h.apy_prop = 0;
      if (!next_word3(w)) return;
      double v = 0;
      if (starts(w, "FIRS")) {
        h.apy_core = "FIRST";
        v = plain_real(ppline.i2 + 1, "size of APY core");
        // Steps onto the number that plain_real() has read, so that binfile() below finds the word
        // after it, as in "GRMINV APY FIRST 5000 BIN".
        next_token();
      } else {
        screen() << ff("option for APY_CORE not recognised", w, " expect: FIRST") << '\n';
      }
      apy_size(v);
      binfile(h.binfile_g22inv);
      screen() << ff("APY: ", h.apy_form, singlestep.nanim33, "  ", h.apy_core, h.binfile_g22inv)
               << '\n';
    } else {
      screen() << ff("option for APY_FORM not recognised", w, " expect: WOOD/APY") << '\n';
    }
  } else if (c == "GRMEI") {
    h.g22_out = h.g22eig_out = true;
    h.how_eigs = "EIGONLY";
    if (!next_word3(w)) return;
    if (starts(w, "VEC")) {
      h.how_eigs = "EIGVECS";
      h.g22inv_out = true;
    } else {
      screen() << ff("option not recognised", w, " expect: VEC") << '\n';
    }
    binfile(h.binfile_evecs);
  }
}

// One number carries two meanings. Above 1.999 in size it is a count of meta founders, and its
// sign says where GAMMA comes from: 12 reads the matrix for 12 of them from gammafile, -12 has it
// estimated. A smaller number such as 0.8 is the gamma of a single meta founder.
void met_opt() {
  auto& pl = pedigreelist;
  auto& h = hhinverse;
  next_r8(pl.mf_gamma1, "mf_gamma");
  if (options.verbose) screen() << ff(" HINV: mf_gamma1 ", pl.mf_gamma1) << '\n';
  hack_number("METAF");
  const double g = pl.mf_gamma1;
  if (std::fabs(g) > 1.999) {
    pl.nmfou = static_cast<int32_t>(std::lround(std::fabs(g)));
    if (g > 0) {
      screen() << ff("no. of meta founders", pl.nmfou) << '\n'
               << ff("Expect to read UPPER triangle of GAMMA matrix from ", "\"",
                     rtrim(filenames.gammafile), "\"")
               << '\n';
    } else {
      screen() << ff("trying to estimate matrix GAMMA") << '\n';
    }
  } else {
    pl.nmfou = 1;
    screen() << ff("ONE meta founder", g) << '\n';
  }
  options.meuwissen = options.metafounder = options.noprune = true;
  // The remaining words may come in any order. GLS and EMA set the same field, so the later of
  // them wins.
  while (next_token()) {
    optw::upcase_token(3);
    const std::string w = token().substr(0, 3);
    if (w == "SCA") {
      h.scale_agamma = true;
    } else if (w == "GLS") {
      h.how_mfgamma = "glsqu";
    } else if (w == "ONL") {
      h.metaest_only = true;
    } else if (w == "EMA") {
      h.how_mfgamma = "emalg";
    } else if (w == "ITS") {
      // The count is glued to its keyword: in ITS50 it starts three columns after i1 and gives 50.
      if (!optw::int_from(ppline.i1 + 3, metafounds.mf_itsem))
        rdpar_err("Error reading no. of iterates for Gamma (ITS)");
    }
  }
  if (options.verbose)
    screen() << ff(" HINV: set up A-gamma inverse scaled ", h.scale_agamma, "  ", h.how_mfgamma,
                   metafounds.mf_itsem)
             << '\n';
}

// The fourth character of the option picks the variant: APY2, APY3 and APY4 give MISZTA2 to
// MISZTA4, anything else MISZTAL. The defaults set first are the complete result when no core word
// follows.
void apy_opt(const std::string& optword) {
  auto& h = hhinverse;
  h.apylike = true;
  h.apy_form = "MISZTAL";
  h.apy_core = "PEDFI";
  singlestep.nanim33 = 0;
  h.apy_prop = 0;
  const char c4 = optword.size() >= 4 ? optword[3] : ' ';
  if (c4 == '2' || c4 == '3' || c4 == '4') h.apy_form = std::string("MISZTA") + c4;
  std::string w;
  if (!next_word3(w)) return;
  if (starts(w, "FIRS")) h.apy_core = "FIRST";
  else if (starts(w, "RAND")) h.apy_core = "RANDM";
  else if (starts(w, "PROG")) h.apy_core = "PROGY";
  else if (!starts(w, "PEDF"))
    screen() << ff("option for APY_CORE not recognised", w, " expect: PEDFI/FIRST/RANDOM/PROGY")
             << '\n';
  if (h.apy_core != "PEDFI") {
    apy_size(plain_real(ppline.i2 + 1, "size of APY core"));
    next_token();
  } else {
    // a number after PEDFI is passed over; another word is left for BIN
    const int32_t f = ppline.i1, l = ppline.i2;
    // Putting i1 and i2 back makes the core word current again, so binfile() meets the same next
    // word: "PEDFI 0 BIN" skips the 0, and "PEDFI BIN" still finds BIN.
    if (!next_token() || !is_digit(ppline.col(ppline.i1))) {
      ppline.i1 = f;
      ppline.i2 = l;
    }
  }
  binfile(h.binfile_g22inv);
}

}  // namespace

// The word may be absent; the flag is then left alone. Nothing here turns it off, so BIN holds for
// later lines too.
void binfile(bool& flag) {
  std::string w;
  if (!next_word3(w)) return;
  if (starts(w, "BIN")) flag = true;
  else screen() << ff("option not recognised & ignored", w, " expect: BIN") << '\n';
}

// Options are chosen by c, the first three letters; code, with five, separates some that share
// them. optword keeps the typed case for grm_opt(), apy_opt() and the closing message.
void hinverse_opts() {
  auto& h = hhinverse;
  if (!next_token() || token().size() < 3) return;
  const std::string optword = token();
  const std::string code = upper(optword.substr(0, 5));
  const std::string c = code.substr(0, 3);

  if (c == "SNP") {
    snp_opt();
  } else if (c == "EPS") {
    next_r8(h.hepsil, "hepsilon");
    if (options.verbose) screen() << ff(" HINV: epsilon ", h.hepsil) << '\n';
  } else if (c == "LAM") {
    if (!h.hlamb_set) {
      next_r8(h.hlambda, "hlambda");
      if (options.verbose) screen() << ff(" HINV: lambda ", h.hlambda) << '\n';
      if (h.hlambda < 0) rdpar_err("HINV LAMBDA: lambda must not be negative -" + ff(h.hlambda));
    }
  } else if (c == "OME") {
    next_r8(h.homega, "homega");
    if (options.verbose) screen() << ff(" HINV: omega ", h.homega) << '\n';
  } else if (c == "TAU") {
    next_r8(h.htau, "htau");
    if (options.verbose) screen() << ff(" HINV: tau ", h.htau) << '\n';
  } else if (c == "ALP") {
    next_r8(h.halpha, "halpha");
    // Alpha 0 and beta 1 are the values that need no means. Any other value raises the flag, and
    // it is not lowered here again, so a later "ALPHA 0" does not cancel it.
    if (h.halpha != 0.0) h.need_gmeans = true;
    if (options.verbose) screen() << ff(" HINV: alpha ", h.halpha, h.need_gmeans) << '\n';
  } else if (c == "BET") {
    next_r8(h.hbeta, "hbeta");
    if (h.hbeta != 1.0) h.need_gmeans = true;
    if (options.verbose) screen() << ff(" HINV: beta ", h.hbeta, h.need_gmeans) << '\n';
  } else if (c == "FMI") {
    next_r8(h.freqmf, "freqMF");
    if (options.verbose) screen() << ff(" HINV: freqMF ", h.freqmf) << '\n';
  } else if (c == "CEN") {
    next_ch(h.how_center, 4, "how_center", true);
    if (h.how_center == "BASE") next_r8(h.base_limit, "base_limit", false);
    if (options.verbose) screen() << ff(" HINV: how_center ", h.how_center, h.base_limit) << '\n';
  } else if (code == "A22ON") {
    // Has to be tested before the three-letter A22 below, which would otherwise take A22ONLY and
    // look for a further word.
    h.a22_only = h.a22_out = true;
  } else if (c == "A22") {
    std::string v;
    next_ch(v, 7, "how_a22", true);
    if (v == "INDIREC" || v == "COLLEAU") {
      h.how_a22 = v;
      if (options.verbose) screen() << ff(" HINV: how_a22 ", v) << '\n';
      if (v == "INDIREC") {
        // Reset first because the number is optional: a line without it gives -9, not the count
        // from an earlier line.
        h.mrhs_par = -9;
        next_i4(h.mrhs_par, "mrhs", false);
      }
    } else if (v == "ONLY   " || v == "A22ONLY") {
      h.a22_only = h.a22_out = true;
    }
  } else if (c == "OUT") {
    out_opt();
  } else if (c == "GRM") {
    grm_opt(optword);
  } else if (c == "HOW") {
    std::string v;
    next_ch(v, 5, "how_grm", true);
    if (starts(v, "VRAD")) {
      h.how_grm = "VRADEN1";
      h.how_grm_given = true;
    } else if (starts(v, "YANG")) {
      h.how_grm = "YANG";
      h.how_center = "FREQ";
      h.how_grm_given = true;
    }
  } else if (c == "CHE") {
    h.check_h22 = true;
    h.h22eig = false;
    if (next_token() && token().size() >= 3 && upper(token().substr(0, 3)) == "EIG") h.h22eig = true;
  } else if (c == "DET") {
    h.need_deth = true;
    if (next_token()) {
      int32_t n = 0;
      if (free_int(token(), n) == NumStatus::ok) h.nrhs_pardiso = n;
    }
  } else if (c == "DIA") {
    h.need_hdiag = true;
    h.nhdiag = -9;
    h.how_hdiag = "AFTER";
    if (next_token() && token().size() >= 4 && upper(token().substr(0, 4)) == "ONLY")
      h.how_hdiag = "TLIKE";
  } else if (c == "SCA" || c == "ALI") {
    h.scalegtoa22 = true;
  } else if (c == "MET") {
    met_opt();
  } else if (c == "AGA") {
    h.agamma_only = h.agamma_out = true;
    // A negative mf_gamma1 is a request to estimate gamma, which this option cannot use. The test
    // sees the value as it stands now, so a METAF line has to come earlier to count here.
    if (pedigreelist.mf_gamma1 < 0) {
      errl(1, ff("Need to specify fixed ", "\"gamma\"", "  for this option", pedigreelist.mf_gamma1));
      write_errlines(1, 1, true);
    }
    if (options.verbose) screen() << ff("A-gamma only", h.agamma_only, h.agamma_out) << '\n';
  } else if (c == "APY") {
    apy_opt(optword);
  } else if (c == "WOO") {
    h.apylike = true;
    h.apy_form = "WOODBUR";
    next_r8(h.wood_eigpc, "wood_eigpc", false);
    // above 100 no eigenvalue reaches it: a G-inverse without the markers
    if (h.wood_eigpc > 100) {
      errl(1, ff("Woodbury inverse: percentage of the trace to keep above 100", h.wood_eigpc));
      errl(2, "... give at most 100 (100: all eigenvectors, full rank)");
      write_errlines(1, 2, true);
    }
    if (options.verbose) screen() << ff(" HINV: eigpercent ", h.wood_eigpc) << '\n';
  } else if (c == "GEN") {
    next_i4(geneticgroups.kggzer0, "kggzer0");
    if (options.verbose) screen() << ff("eliminate phantom group no. ", geneticgroups.kggzer0) << '\n';
  } else if (c == "EIG") {
    if (code == "EIG22" || code == "EIGG2") {
      h.g22eig_out = true;
      h.how_eigs = "EIGONLY";
    }
  } else {
    errl(1, " hinv opt unknown");
    errl(2, ff("... the word \"", optword, "\" after HINV is no option of the H-inverse"));
    errl(3, " Current line : \"" + rtrim(ppline.pline) + "\"");
    write_errlines(1, 3, true);
  }
  // Runs after every option that got this far, since a clash can arise with whichever line comes
  // last.
  refuse_phantom_combos("HINV options");
}

}  // namespace tvn
