// The H-inverse run ("--hinv"): the override file, the checks of the option
// combination, the single-matrix modes, the pedigree, the genotyped animals,
// the markers, the NRM inverse, A22 or its inverse and G, then the genomic
// block of the H-inverse.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/geneticgroups.h"
#include "common/geninverse.h"
#include "common/hhinverse.h"
#include "common/labels.h"
#include "common/levels.h"
#include "common/mems.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/named_alloc.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/parameters.h"
#include "common/pedigreelist.h"
#include "common/singlestep.h"
#include "common/units.h"
#include "data/data.h"
#include "genomic/genomic.h"
#include "parfile/parfile.h"
#include "pedigree/pedigree.h"
#include "relinv/relinv.h"

namespace tvn {

namespace {

// A relative name, so the file is looked up in the directory the run is started from.
constexpr const char* override_file = "HinvOverride";

// Changes plain ASCII letters and nothing else, so the result does not depend on the locale.
std::string upcase(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Splits at blanks alone: a tab or carriage return would stay inside a word, which is why
// hinv_override() turns them into blanks before it calls this. Runs of blanks give no empty words,
// and a blank line gives an empty vector.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> w;
  size_t p = 0;
  while ((p = line.find_first_not_of(' ', p)) != std::string::npos) {
    const size_t e = line.find(' ', p);
    w.push_back(line.substr(p, e == std::string::npos ? std::string::npos : e - p));
    // After the last word e is npos; the search from npos then finds nothing and the loop ends.
    p = e;
  }
  return w;
}

// A number as the override lines report it.
std::string num(double v) {
  // Up to ten significant digits without trailing zeros, so 0.95 is logged as "0.95"; the longest
  // result, with sign and exponent, fits the buffer.
  char b[32];
  std::snprintf(b, sizeof b, "%.10g", v);
  return b;
}

// One line of the override file into the log, with what it did.
void log_override(int64_t lineno, const std::string& line, const std::string& effect) {
  errl(1, " HinvOverride line " + std::to_string(lineno) + ": \"" + rtrim(line) + "\"");
  errl(2, " ... " + effect);
  write_errlines(-1, 2, false);
}

// The callers count on this not coming back: override_real() goes on to use w[k] right after its
// check. The final throw keeps the [[noreturn]] promise, since the compiler cannot tell that
// write_errlines() with true ends the run.
[[noreturn]] void override_stop(int64_t lineno, const std::string& line, const std::string& why) {
  errl(1, " File " + dq(override_file) + ": line " + std::to_string(lineno) + " cannot be read");
  errl(2, ff("Line    : \"", rtrim(line), "\""));
  errl(3, ff(why));
  write_errlines(1, 3, true);
  throw tavrin_exit{1};  // not reached
}

// The value of a keyword: a real number, or stop naming the line.
double override_real(const std::vector<std::string>& w, size_t k, int64_t lineno, const std::string& line,
                     const std::string& key) {
  // k counts words from 0, the keyword itself: "ALPHA 0.05" has its value at k = 1, "CENTER BASE
  // 0.01" at k = 2.
  double v = 0;
  // Has to come before w[k] is touched, as a line may hold the keyword alone.
  if (w.size() <= k) override_stop(lineno, line, ff("No value given for ", key));
  if (free_real(w[k], v) != NumStatus::ok) override_stop(lineno, line, ff("Cannot read a number for ", key, " from ", dq(w[k])));
  return v;
}

// An exact comparison with the seven-letter name. This form builds G-inverse straight from the
// markers, so hinverse() skips the plain G steps when it holds.
bool woodbury() { return hhinverse.apy_form == "WOODBUR"; }

}  // namespace

// Builds the reverse of ieqkk: from the running number of a genotyped animal, 1 to nanim22, back
// to the animal. It needs the final numbering, so hinverse() calls it after count_genos() and
// renumber_genos().
void make_jeqkk() {
  singlestep_t& ss = singlestep;
  // An existing table is kept as it is. After a new renumbering it must be released first, or the
  // old order stays in use.
  if (ss.jeqkk.allocated()) return;
  if (!ss.itvec.allocated() || !ss.ieqkk.allocated()) {
    errl(1, ff("MAKE_JEQKK needs \"itvec\" and \"ieqkk\" "));
    write_errlines(1, 1, true);
  }
  // Before the count nanim22 may hold the negative marker set in hinverse(), which must not become
  // an array size.
  const int32_t n22 = std::max(ss.nanim22, 0);
  alloc_reported("JEQKK", n22, 0, [&] { ss.jeqkk.alloc(n22); });
  // A running number that no animal claims keeps 0, which is not a valid animal.
  ss.jeqkk.fill(0);
  // Stays true while the running numbers rise in animal order. Numbers 1, 2, 3 for successive
  // genotyped animals keep it; with 2, 1, 3 the second gives k = 1 against last = 2 and clears it
  // for good.
  geninverse.jeq_sequen = true;
  int32_t last = 0;
  const int64_t n = ss.itvec.size();
  for (int64_t i = 1; i <= n; ++i) {
    const int32_t t = ss.itvec(i);
    // Codes 2 and 3 are the animals that carry a running number; for the rest ieqkk is not looked
    // at.
    if (t != 2 && t != 3) continue;
    const int32_t k = ss.ieqkk(i);
    // Checked before the store below, since k is used directly as an index into jeqkk.
    if (k < 1 || k > n22) {
      errl(1, ff("MAKE_JEQKK: running number", k, " of animal", i, " outside 1 to", n22));
      write_errlines(1, 1, true);
    }
    ss.jeqkk(k) = static_cast<int32_t>(i);
    if (k <= last) geninverse.jeq_sequen = false;
    last = k;
  }
}

namespace {

// Writes one message and lets the run go on, unlike the calls that pass true to write_errlines().
void report(const std::string& line) {
  errl(1, line);
  write_errlines(1, 1, false);
}

}  // namespace

// Reached from hinverse() when more than one of the single-matrix modes is switched on; it does
// not return.
void singleonly() {
  errl(1, ff("HINV: calculation of single matrix GRM/A22/AGAMMA chosen"));
  errl(2, ff("Conflicting options given: only one can be specified - edit *.par file"));
  write_errlines(1, 2, true);
  throw tavrin_exit{1};  // not reached
}

// Changes the settings in hhinverse line by line, so the last line for a keyword wins. It has to
// run before hinv_consistent(), which judges the values left here. Without the file the settings
// stay as they are; an unreadable value stops the run, while an unknown keyword is just logged.
void hinv_override() {
  hhinverse_t& h = hhinverse;
  // With an error code exists() does not throw; a failed look-up counts as no file.
  std::error_code ec;
  if (!std::filesystem::exists(override_file, ec)) return;
  std::ifstream in(override_file);
  if (!in) {
    errl(1, ff("File ", dq(override_file), " exists but cannot be opened"));
    write_errlines(1, 1, true);
  }
  const char cmt = parameters.cmtsymbol.empty() ? '#' : parameters.cmtsymbol[0];
  // Text beyond column 90 is cut off before the words are split, so it takes no part in the
  // settings.
  constexpr size_t width = 90;
  std::string rec;
  int64_t lineno = 0;
  while (read_text_line(in, rec, override_file, lineno)) {
    ++lineno;
    // Needed for words(), which splits at blanks; otherwise the carriage return of a DOS text file
    // would stick to the last word and spoil its number.
    for (char& c : rec)
      if (c == '\t' || c == '\r') c = ' ';
    // Looks at column 1, before leading blanks are removed. With "#" as symbol, an indented "#
    // note" is skipped further down as a one-letter first word, but an indented "#note" ends in
    // the NO ACTION branch.
    if (!rec.empty() && rec[0] == cmt) continue;
    std::string line = rec.substr(0, std::min(rec.size(), width));
    const size_t f = line.find_first_not_of(' ');
    if (f == std::string::npos) continue;
    line = rtrim(line.substr(f));
    if (options.verbose) screen() << ff("**", line, "**") << '\n';
    const std::vector<std::string> w = words(line);
    // w has at least one word here, as blank lines were left out above.
    if (w[0].size() == 1) continue;
    // Five letters are kept but three choose the branch: "lambda" gives "LAMBD" and then "LAM".
    // The longer key serves to tell "POSTL" from other words that start with "POS".
    const std::string key = upcase(w[0].substr(0, 5));
    const std::string c = key.substr(0, 3);
    if (c == "CEN") {
      if (w.size() < 2) override_stop(lineno, line, "No value given for CENTER");
      std::string v = upcase(w[1].substr(0, 4));
      // Padding to four makes short values comparable: "fix" becomes "FIX " and matches neither
      // "FIXX" nor "BASE". The value is stored without a check against a list of known methods.
      v.resize(4, ' ');
      // "FIXX" is centering "FIXP" plus the request to keep alpha; the later checks see just
      // "FIXP".
      if (v == "FIXX") {
        v = "FIXP";
        h.keep_alpha = true;
      }
      h.how_center = v;
      if (v == "BASE") h.base_limit = override_real(w, 2, lineno, line, "BASE");
      screen() << ff(" HINV Override: CENTER - how_center =", h.how_center, h.base_limit) << '\n' << '\n';
      log_override(lineno, line,
                   "how_center = " + h.how_center + (v == "BASE" ? " base_limit = " + num(h.base_limit) : "") +
                       (h.keep_alpha ? " keep_alpha = T" : ""));
    } else if (c == "ALP") {
      h.halpha = override_real(w, 1, lineno, line, "ALPHA");
      // Negative values are codes for an alpha to be derived, which takes the means of G.
      if (h.halpha < 0) h.need_gmeans = true;
      if (options.verbose) screen() << ff(" HINV Override: ALPHA ", h.halpha, h.need_gmeans) << '\n' << '\n';
      log_override(lineno, line, "alpha = " + num(h.halpha));
    } else if (c == "EPS") {
      h.hepsil = override_real(w, 1, lineno, line, "EPSILON");
      if (options.verbose) screen() << ff(" HINV: epsilon ", h.hepsil) << '\n';
      log_override(lineno, line, "epsilon = " + num(h.hepsil));
    } else if (c == "LAM") {
      // Read into a local first, so that a negative value stops the run before the setting is
      // touched, and the earlier value can still be reported in the log.
      const double v = override_real(w, 1, lineno, line, "LAMBDA");
      if (v < 0) override_stop(lineno, line, ff("lambda must not be negative:", v));
      const double before = h.hlambda;
      h.hlambda = v;
      if (options.verbose) screen() << ff(" HINV: lambda ", h.hlambda) << '\n';
      log_override(lineno, line, "lambda = " + num(h.hlambda) + (h.hlamb_set ? " (command line gave " + num(before) + ")" : ""));
    } else if (c == "POS") {
      // Five letters are needed to have an effect: "POSTLAMBDA" clears prelambda, while "POST" or
      // "POSITION" comes into this branch too but leaves it unchanged.
      if (key == "POSTL") h.prelambda = false;
      screen() << "Calculate alpha after blending" << '\n';
      log_override(lineno, line, key == "POSTL" ? "alpha calculated after blending" : "no change");
    } else {
      screen() << "HinvOverride " << line << " NO ACTION" << '\n';
      log_override(lineno, line, "NO ACTION");
    }
  }
  // The loop may have ended for a reason other than the end of the file. The line that failed was
  // not counted yet, hence lineno + 1.
  if (in.bad() || !in.eof()) override_stop(lineno + 1, "", "Read error");
}

// Any one of these settings rules out the in-core form. It reads options alone, so hinverse() can
// ask before there is a pedigree or a count.
bool hinv_nrm_incore() {
  const hhinverse_t& h = hhinverse;
  return !(options.metafounder || h.how_a22 == "INDIREC" || geneticgroups.upg_caps || h.need_hdiag ||
           h.need_deth);
}

// Called twice by hinverse(): first with the options alone, then after count_genos() with the
// counts known. Checks marked "first" depend on settings and are made once, which also keeps their
// warnings from appearing twice; the others are repeated.
void hinv_consistent() {
  const hhinverse_t& h = hhinverse;
  const singlestep_t& ss = singlestep;
  const geneticgroups_t& gg = geneticgroups;
  // hinverse() sets nanim22 to -99 before the first call; a real count is not negative.
  const bool first = ss.nanim22 < 0;
  const bool apy = is_apy_form(h.apy_form);
  // Puts the lines in message slots 1 to k and ends the run; "warn" below does the same but
  // carries on.
  auto stop = [](std::initializer_list<std::string> lines) {
    int k = 0;
    for (const std::string& l : lines) errl(++k, l);
    write_errlines(1, k, true);
  };
  auto warn = [](std::initializer_list<std::string> lines) {
    int k = 0;
    for (const std::string& l : lines) errl(++k, l);
    write_errlines(1, k, false);
  };
  if (!h.grm_only && !options.pedigrees) stop({ff("No pedigrees specified - needed to set up \"H-inverse\"!")});
  if (options.hdf5) stop({ff("use of hdf5 files not yet implemented for this option")});
  if (h.scalegtoa22 && options.metafounder)
    stop({ff("Conflicting options: Metafounders AND Scale G to A22 = TRUE")});
  // "FIXP" covers "FIXX" from the override file as well, which has been rewritten by then.
  if (h.how_grm == "YANG" && h.how_center.substr(0, 4) != "FREQ" && h.how_center.substr(0, 4) != "FIXP")
    stop({ff("Conflicting options: method YANG needs centering by obs. frequencies ", h.how_center)});
  if (gg.ggphantoms && gg.kggzer0 > 0 && gg.kggzer0 > gg.nggroups)
    warn({ff("\"Phantom\" genetic groups: group to be zero-ed out invalid - ignored"),
          ff("   no. specified is", gg.kggzer0, " maximum is", gg.nggroups)});
  if (first && h.grm_only && apy)
    warn({ff("Calculate GRM-Inverse only using APY: expect first n"),
          ff("animals in marker counts file to represent core "), ff("size of core given =", ss.nanim33)});
  if (woodbury() && h.how_grm != "VRADEN1")
    stop({ff("Woodbury formula for G-inv -> only implemented for Van Raden 1")});
  // the Woodbury forms build G-inverse from the markers without forming G:
  // there is no G to scale
  if (woodbury() && h.scalegtoa22)
    stop({ff("Conflicting options: Scale G to align with A22 (HINV SCALE) with the Woodbury form of G-inverse"),
          ff("... G is not formed in this form and cannot be scaled: drop HINV SCALE or HINV WOODBURY")});
  if (first && woodbury() && h.hlambda < 1) warn({ff(" how a22 woodbury ", h.how_a22, h.hlambda)});
  if (first && woodbury() && options.metafounder)
    warn({ff("Woodbury formula for G-Inv with metafounders for A - anything could happen")});
  if (first && h.how_a22 == "COLLEAU" && !h.a22_out && (h.hlambda == 0 || h.hlambda == 1) && !apy)
    warn({ff("Colleau's method specified for calculation of A22 - but not needed")});
  // Takes effect in the second pass, since -99 cannot exceed the marker count. With 1000 markers
  // the limit is 1200: 1300 genotyped animals give the warning, 1100 do not.
  if (!h.g22_out && static_cast<float>(ss.nanim22) > 1.2f * static_cast<float>(mems.nsnp) && !woodbury() &&
      h.apy_form != "MISZTAL")
    warn({ff("Full GRM inverse specied but no. of SNPs less than no. of genotypes"),
          ff("No. of genotyped individuals found =", ss.nanim22),
          ff("No. of markers used                =", mems.nsnp),
          ff("Using WOODBURY form of inverse might be advantageous??")});
  // combinations whose genomic block is not defined
  const bool left = a22inv_left_to_reader(h.how_a22, h.apy_form, h.how_houtput);
  // With "left" true the A22-inverse is not needed here, so these APY forms are accepted;
  // otherwise the full inverse would meet a G-inverse held in parts.
  if (first && h.how_a22 == "INDIREC" && (h.apy_form == "MISZTA2" || h.apy_form == "MISZTA3") && !left)
    stop({ff("Conflicting options: A22 \"INDIREC\" with APY form ", h.apy_form),
          ff("... G-inverse in APY parts and the full A22-inverse: use MISZTAL, MISZTA4, COLLEAU"),
          ff("    or the add-on form \"DELTA\" (A22-inverse left to \"--s2step\")")});
  // nothing here forms A22 or its inverse then
  if (first && left &&
      (h.halpha == -9 || h.halpha == -19 || h.halpha == -29 || h.scalegtoa22 || h.hlambda < 1 || h.a22_out ||
       h.a22inv_out || h.need_hdiag || h.need_deth || options.metafounder || geneticgroups.ggphantoms))
    stop({ff("Conflicting options: the A22-inverse left to the reader of the add-on file (A22 \"INDIREC\", ",
             h.apy_form, ", \"DELTA\")"),
          ff("... with a setting that needs A22 here: lambda below 1, alpha from A22, scaling to A22, A22 files,"),
          ff("    the diagonal or determinant of H, metafounders or phantom groups")});
  // the add-on file of an APY form held in parts holds Delta's parts (the
  // group terms: refuse_phantom_combos)
  // forms that take no alpha, refused before the markers are read (a
  // derived alpha, code -19, may still come out 0: refused after the blend)
  if (first && woodbury() && h.hlambda == 1 && h.hepsil > 0 && h.halpha != 0) refuse_wood_alpha();
  // Here alpha would be added after blending. Code -19 is let through because its value is not
  // known yet and may come out as 0.
  if (first && !woodbury() && !h.prelambda && h.halpha != 0 && std::lround(h.halpha) != -19)
    refuse_postlambda_alpha();
  // G in APY parts only: the GRM-only run writes G as the APY
  // approximation, the matrix its APY inverse inverts, but no eigenvalues
  if (first && apy && !h.grm_only && (h.g22_out || h.g22eig_out))
    stop({ff("Conflicting options: output of the modified GRM or its eigenvalues with APY form ", h.apy_form),
          ff("... G is held in APY parts only: not available")});
  if (first && apy && h.grm_only && h.g22eig_out)
    stop({ff("Conflicting options: eigenvalues of the GRM with APY form ", h.apy_form),
          ff("... G is held in APY parts only: use the dense form of the GRM inverse for its eigenvalues")});
}

// Control runs straight down the numbered steps and hands data on through the shared structures
// rather than arguments. The order matters: settings, checks, pedigree, counts, running numbers,
// markers, then A22 and G, the genomic block and the output. Moving a step up means checking which
// of these globals it reads.
void hinverse() {
  hhinverse_t& h = hhinverse;
  singlestep_t& ss = singlestep;
  // 1-2: overrides and the checks of the options alone
  hinv_override();
  // Marks the counts as unknown, so that the next call of hinv_consistent() is taken as the first
  // pass.
  ss.nanim22 = -99;
  hinv_consistent();
  if (h.need_hdiag) hdiag_checkopts();  // its refusals by the options alone, before the set-up
  if (h.how_houtput.substr(0, 4) == "BIN2" && (geneticgroups.ggphantoms || is_apy_form(h.apy_form))) {
    // the split form holds the genomic block in full, apart from the group
    // rows and the APY parts: the one binary file instead, said so
    h.how_houtput.resize(std::max<size_t>(h.how_houtput.size(), 5), ' ');
    h.how_houtput[3] = h.how_houtput[4] = ' ';
    errl(1, ff("WARNING: split binary form of the H-inverse file (\"BIN2\") not available with ",
               geneticgroups.ggphantoms ? std::string("\"phantom\" genetic groups") : "APY form " + rtrim(h.apy_form)));
    errl(2, ff("... the H-inverse is written whole in one binary file (\"BIN\") instead"));
    write_errlines(1, 2, false);
  }
  // 3: the NRM inverse in core by the settings alone
  const bool incore = hinv_nrm_incore();
  // Reported just when the setting really changes.
  if (options.nrm_incore != incore) {
    options.nrm_incore = incore;
    report(ff(incore ? "\"In core\" storage for NRM Inverse switched on" : "\"In core\" storage for NRM Inverse switched OFF"));
  }
  // 4-5: the model
  options.s2step = true;
  pedigreelist.pheadset = false;
  // A run without random effects in the model gets one made up here, with the "NRM" as covariance.
  // From here on krand is at least 1, so rn_nlev has an element to hold the number of animals.
  if (numbers.krand < 1) {
    numbers.krand = 1;
    model.kovrnd.alloc(1);
    model.kovrnd(1) = "NRM";
    model.krandom.alloc_b(Bounds{0, 1});
    model.krandom(1) = padto("X", 20);
  } else {
    model2mudmap();
  }
  levels.rn_nlev.alloc(numbers.krand);
  // 6-7: single-matrix modes, the metafounder Gamma from the genotypes
  const int nsingle = int(h.agamma_only) + int(h.grm_only) + int(h.a22_only);
  if (nsingle > 1) singleonly();
  if (h.agamma_only) get_agamma();
  if (h.grm_only) get_grmonly();
  if (h.a22_only) get_a22();
  if (options.metafounder && pedigreelist.mf_gamma1 < 0) mygamma99();
  // 8-9: pedigree; all markers ignored
  pedigree_list();
  // The animal count is needed first, so this follows pedigree_list(); each random effect gets it
  // as its number of levels.
  levels.rn_nlev.fill(numbers.nanim);
  secateurs();
  // The true codes are saved in jtvec and the working ones all set to 1. That leaves no animal
  // with code 2 or 3, so make_jeqkk() finds none to enter. This has to happen before the genotyped
  // animals are counted.
  if (mems.ignore_genos) {
    const int64_t n = ss.itvec.allocated() ? ss.itvec.size() : 0;
    alloc_or_stop("alloc jtvec", [&] {
      // Released first, as the vector may still be there from an earlier step.
      ss.jtvec.clear();
      ss.jtvec.alloc(n);
    });
    for (int64_t i = 1; i <= n; ++i) {
      ss.jtvec(i) = ss.itvec(i);
      ss.itvec(i) = 1;
    }
    report(ff("Option set: Ignoring all marker information -> BV model"));
  }
  // 10-15: the APY core, the counts and running numbers
  if (is_apy_form(h.apy_form)) set_apycore();
  count_genos();
  refuse_phantom_combos("the pedigree's groups");
  refuse_group_types();
  // The second pass: nanim22 now holds the count, so the checks on sizes can work.
  hinv_consistent();
  // Must precede make_jeqkk(), which inverts the running numbers as they stand.
  renumber_genos(0);
  check_gamma_marker_rows();
  make_jeqkk();
  h.nanim11r = ss.nanim11;
  // 16-18: markers, the NRM inverse, the diagonal of H as the goal
  if (!mems.xmm2.allocated() && !mems.xcnt2.allocated() && ss.nanim22 > 0) {
    if (numbers.nanim < 1) mems.use_hashtab = false;
    get_markmatrix();
  }
  gen_inverses();
  if (h.need_hdiag && h.how_hdiag == "TLIKE") get_hdiag_leg();
  // 19-20: A22 or its inverse, G. G formed in APY parts from the counts
  // needs nothing of A22: it comes first, so that the counts are freed
  // before A22's parts take their room
  if (ss.nanim22 > 0) {
    // The last test is evaluated just when the others hold. In this case calc_g22() is called here
    // and again further down, so it has to cope with a repeated call.
    const bool g_first = h.how_a22 == "COLLEAU" && !woodbury() && mems.xcnt2.allocated() && g22_parts_from_counts();
    if (g_first) calc_g22();
    if (h.how_a22 == "COLLEAU") {
      // The full A22-inverse is left out for the Woodbury form, for the encapsulated form of the
      // groups and when the reader of the add-on file will build it.
      calc_a22(pedigreelist.nmfou);
    } else if (h.how_a22 == "INDIREC" && !woodbury() && !geneticgroups.upg_caps &&
               !a22inv_left_to_reader(h.how_a22, h.apy_form, h.how_houtput)) {
      aa22inv_indirect();
      if (h.a22inv_out) write_x22(h.a22inv, 6, "a22inv", h.binfile_a22inv, h.nnz2, h.ff_a22inv);
    }
    if (!woodbury()) {
      if (h.scalegtoa22) h.need_gmeans = true;  // the means of G scale it, also in APY parts
      calc_g22();
      if (h.g22_out && h.g22.allocated()) write_xx22(h.g22, 6, "GRMraw", h.binfile_g22, h.nnz1, h.ff_g22);
    }
  }
  // 21: the special cases
  if (h.hlambda <= 0) {
    // With G replaced by A22, tau G-inverse less omega A22-inverse becomes (tau - omega) times
    // A22-inverse. Equal factors cancel and leave A-inverse; tau 1 and omega 0.7 leave 0.3 of
    // A22-inverse.
    if (h.htau == h.homega)
      report(ff("\"lambda = 0\" -> H^{-1} is equal to A^{-1} "));
    else
      report(ff("\"lambda = 0\" -> G replaced by A22: H^{-1} = A^{-1} + (tau - omega) A22^{-1}"));
    // The marker part is cleared, so G itself adds nothing to the block formed afterwards.
    if (h.g22.allocated()) h.g22.fill(0.0);
  } else if (ss.nanim22 < 1) {
    report(ff("No genotyped animals: H^{-1} is equal to A^{-1} "));
  } else if (ss.nanim11 < 1) {
    report(ff("All animals genotyped: H^{-1} is equal to G^{-1} "));
  }
  // 22: the genomic block
  if (ss.nanim22 > 0) {
    // With all animals genotyped A equals A22, so for tau = omega = 1 the two inverses cancel and
    // G-inverse remains. With lambda 1, beta 1 and alpha 0, epsilon on the diagonal is the sole
    // change to G, and the full arithmetic of h22_arithm() can be left out.
    const bool shortcut = ss.nanim11 < 1 && h.halpha == 0 && h.hlambda == 1 && h.hbeta == 1 && h.htau == 1 &&
                          h.homega == 1 && h.hepsil != 0 && options.pexil;
    if (shortcut) {
      g22_arithm();
      h.shortcut_done = true;
    } else {
      h22_arithm();
    }
  } else if (geneticgroups.ggphantoms) {
    // No genotyped animals means no genomic block, but the rows of the phantom groups are still to
    // be formed.
    double b = 0;
    calc_qaq(b);
  }
  // 23: the H-inverse files; the end of the run
  for (const std::vector<std::string>& w : {h.apy_form == "MISZTA2" ? miszta2_warning() : std::vector<std::string>{},
                                            apy_a22_warning()}) {
    // Message slots count from 1, the vector from 0; an empty vector writes nothing.
    for (size_t k = 0; k < w.size(); ++k) errl(static_cast<int>(k + 1), w[k]);
    if (!w.empty()) write_errlines(1, static_cast<int>(w.size()), false);
  }
  write_hinv();
  tavrindone();
}

}  // namespace tvn
