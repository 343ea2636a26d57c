// The SPECIAL block: each line begins with an option word that selects its
// handler; the options that only set a few fields are read here.
#include <algorithm>
#include <string>
#include <vector>

#include "common/combinations.h"
#include "common/datavecs.h"
#include "common/denseadjac.h"
#include "common/fformat.h"
#include "common/filenames.h"
#include "common/messages.h"
#include "common/nearest.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/ppline.h"
#include "common/residualvars.h"
#include "common/singlestep.h"
#include "common/ssimulation.h"
#include "common/tryme.h"
#include "common/units.h"
#include "parfile/optwords.h"
#include "parfile/parfile.h"
#include "parfile/reader.h"

namespace tvn {

namespace {

using optw::next_token;
using optw::starts;
using optw::token;
using optw::upper;

// The option words of the block as the dispatch of read_special tests them
// (a word matches when it begins with one of them).
const std::vector<std::string> special_words = {
    "WEIGHT", "COVZER", "RPTCOV", "RRCRPT0", "MECOVS0", "RRCORR-ALL", "QTLEFF", "SNPEFF", "GGROUP",
    "REPEAT", "CLONES", "PENAL", "SOCIAL", "KERNEL", "GIBBS", "METAFOU", "DENSEROWS", "SIMULFMT",
    "SAMPLEAI", "NOSAVE", "INCORE", "FORCE-SE", "BSOLVE-SNP", "AOM-RES", "AOM-RAN", "MENDEL", "MARKER",
    "NTHRE", "SAMEV", "GENGROUPS", "THRESH", "BINARY", "TRYME", "NEWLIM", "EXTRA_BEST", "S2STEP",
    "S1STEP", "HINV"};

// A word that selects no option stops the run: the option it was meant for
// would otherwise be left out of the analysis without a word.
[[noreturn]] void unknown_special(const std::string& w) {
  errl(1, " ***** ERROR reading parameter file \"" + rtrim(filenames.parfile) + "\", line " +
              std::to_string(pline_number()) + ": SPECIAL option \"" + rtrim(w) + "\" not recognised");
  errl(2, " ... the nearest known words: " + quoted_words(nearest_words(rtrim(w), special_words)));
  errl(3, " ... each line of the SPECIAL block begins with the word of one option");
  errl(4, " Current line : \"" + rtrim(ppline.pline) + "\"");
  // The last argument true makes write_errlines end the run after the four lines, which is why the
  // throw below is not reached. The throw still matters to the language: a [[noreturn]] function
  // must have no path that returns.
  write_errlines(1, 4, true);
  throw tavrin_exit{1};  // not reached
}

// "COVZER": how a covariable value of 0 is treated ("FIT" or "IGN").
void covzer_opt() {
  // The covariable name keeps its case, since it is compared as it stands with the names in the
  // model, while the option after it is folded to upper case.
  if (!next_token()) rdpar_err("Error: reading covariable name for COVZER");
  const std::string name = rtrim(token());
  if (!next_token()) rdpar_err("Error: reading \"option\" for COVZER");
  // Only the first three letters count, so "ignore" is cut to "ign", becomes "IGN" and passes.
  const std::string opt = upper(token().substr(0, 3));
  if (opt != "IGN" && opt != "FIT") {
    errl(1, ff("COVZER: invalid option - must be FIT or IGN"));
    errl(2, ff("        not \"", opt, "\" "));
    write_errlines(1, 2, true);
  }
  // The setting is stored per trait, because the same covariable can stand at a different position
  // j in each trait. A found of 0 after the inner loop means that this trait has no covariable of
  // that name.
  for (int t = 1; t <= numbers.nq; ++t) {
    int found = 0;
    for (int j = 1; j <= numbers.ncov(t); ++j)
      if (rtrim(model.covar(j, t)) == name) {
        found = j;
        break;
      }
    if (found > 0) {
      model.covzer(found, t) = opt;
      continue;
    }
    errl(1, ff("COVZER: covariable name not found"));
    errl(2, ff("        looking for \"", name, "\""));
    errl(3, ff("        available names for trait", t, " are"));
    std::string names = "        ";
    for (int j = 1; j <= numbers.ncov(t); ++j) names += padto(model.covar(j, t), 20) + "  ";
    errl(4, ff(names));
    numbers.mcov = numbers.ncov(1);
    if (!options.equal_model) cov_count(numbers.mcov);
    if (numbers.ncov(t) >= numbers.mcov) write_errlines(1, 4, true);
    errl(5, ff(" The no. of covariables fitted for this trait is"));
    errl(6, ff(" less than the total no. in the model -- this may"));
    errl(7, ff(" simply mean that the covariable with 0 values is"));
    errl(8, ff(" not fitted for this trait "));
    write_errlines(1, 8, false);
  }
  if (options.verbose)
    screen() << ff("Covariable:\"", name, "\" Treat values of 0 as: ", opt) << '\n';
}

// "RPTCOV": residual covariances among repeated records.
void rptcov_opt() {
  next_token();
  // The search below compares whole strings, so the padded code must equal an entry of rpt_options
  // exactly, trailing blanks included.
  const std::string code = upper(padto(token(), 7));
  residualvars.repeat_resids = code;
  const auto& valid = residualvars.rpt_options;
  if (std::find(valid.begin(), valid.end(), code) == valid.end()) {
    errl(1, ff("Invalid option for resid. covar.s among repeated", " records"));
    errl(2, ff("   option found: \"", code, "\""));
    errl(3, ff("   valid codes: ", valid[0], " ", valid[1], " ", valid[2], " ", valid[3]));
    write_errlines(1, 3, true);
  }
  residualvars.repeat_set = true;
  // TSELECT is the one code here that takes a further word, the name of the time indicator.
  // Setting carry_tvar belongs with it.
  if (code == "TSELECT") {
    if (!next_token()) rdpar_err("Error reading time indicator for TSELECT");
    residualvars.repeat_time = name20(token());
    screen() << ff("repeat time \"", residualvars.repeat_time, "\"") << '\n';
    options.carry_tvar = true;
  }
}

// "DENSEROWS": rows and columns of one fixed effect or covariable kept dense.
void denserows_opt() {
  denseadjac.dense_adjacency = true;
  // Twenty columns from the start of the token are taken, not the token alone. A name may
  // therefore contain blanks, and other text within those columns becomes part of it.
  denseadjac.dense_name = next_token() ? rtrim(pline_text(ppline.i1, ppline.i1 + 19)) : "";
  const std::string& name = denseadjac.dense_name;
  bool found = false;
  // Fixed effects are searched before covariables, and a match in a single trait is enough.
  // Testing found in each loop condition keeps a later name from overwriting a match with false.
  for (int t = 1; t <= numbers.nq && !found; ++t)
    for (int j = 1; j <= numbers.nfix(t) && !found; ++j) found = rtrim(model.fixed(j, t)) == name;
  for (int t = 1; t <= numbers.nq && !found; ++t)
    for (int j = 1; j <= numbers.ncov(t) && !found; ++j) found = rtrim(model.covar(j, t)) == name;
  // The empty name is refused separately, because it would compare equal to a blank name in the
  // model tables.
  if (!found || name.empty()) {
    errl(1, ff("SPECIAL: DENSEROWS"));
    errl(2, ff("No match found for name of \"dense\" effect"));
    write_errlines(1, 2, true);
  }
  screen() << ff("Set up rows/columns for \"", name, "\" as dense") << '\n';
}

// "SIMULFMT": the layout of simulated records. The text is used by the
// program's own formatter only, and only when it holds nothing but numeric
// and spacing edit descriptors.
void simulfmt_opt() {
  if (!next_token()) {
    screen() << ff("Error when reading output FORMAT for simulated data") << '\n'
             << ff(rtrim(ppline.pline)) << '\n';
    stoptavrin();
  }
  // The text taken is at most 80 columns long and never goes past column 90. A format starting in
  // column 10 is read up to column 89, one starting in column 20 up to column 90.
  std::string fmt = rtrim(pline_text(ppline.i1, std::min(ppline.i1 + 79, 90)));
  // text after the parenthesis that closes the format has no effect
  int depth = 0;
  // The depth counts open parentheses, so nested groups do not end the format early. For
  // "(i4,(f8.3)) x" it runs 1, 2, 1, 0, reaches 0 at index 10, and the text is cut to its first 11
  // characters. If the depth never returns to 0, nothing is cut and fformat_check gets the text as
  // it is.
  for (size_t c = 0; c < fmt.size(); ++c) {
    if (fmt[c] == '(') ++depth;
    if (fmt[c] == ')' && --depth == 0) {
      fmt.resize(c + 1);
      break;
    }
  }
  std::string why;
  if (!fformat_check(fmt, &why))
    rdpar_err("Invalid output FORMAT for simulated data (" + why +
              "): only numeric and spacing edit descriptors are allowed");
  // Format and switch are set only after the check, so simulform being true goes with a format
  // that fformat_check accepted.
  ssimulation.simfmt = fmt;
  screen() << ff("Read output format for simulated data ", fmt) << '\n';
  options.simulform = true;
}

// "SAMPLEAI": sampling from the inverse of the information matrix.
void sampleai_opt() {
  // A line with the option word alone clears singlemat and leaves the other settings untouched.
  if (!next_token()) {
    options.singlemat = false;
    return;
  }
  // The first word names the matrix to sample. The words "all" and "ALL" leave singlemat as it
  // was, whereas a name turns it on.
  ssimulation.rr_aimat = name20(token());
  const std::string a3 = ssimulation.rr_aimat.substr(0, 3);
  if (a3 != "all" && a3 != "ALL") options.singlemat = true;
  // The remaining words may come in any order and are told apart by their first five letters, so
  // "truncate" works as "TRUNC". Words shorter than five letters, and words that match none of the
  // three, are passed over without a message.
  while (next_token()) {
    const std::string t = token();
    if (t.size() < 5) continue;
    const std::string w = upper(t.substr(0, 5));
    if (w == "TRUNC") ssimulation.truncate = true;
    else if (w == "APPEN") ssimulation.appendd = true;
    else if (w == "COVAR") options.samplechols = false;
  }
}

// "INCORE": what is kept in memory.
void incore_opt() {
  // One line may name several items, each known by its first three letters: "HINV" is read as
  // "HIN". ALL turns on every switch of the list at once.
  while (next_token()) {
    const std::string c5 = upper(token().substr(0, 5));
    const std::string c = c5.substr(0, 3);
    if (c == "DAT") options.dat_incore = true;
    else if (c == "RAW") options.raw_incore = true;
    else if (c == "NRM") options.nrm_incore = true;
    else if (c == "GIN") options.gin_incore = true;
    else if (c == "HIN") singlestep.h22_incore = true;
    else if (c == "MRK") options.mrk_incore = true;
    else if (c == "ZRE") options.zre_incore = true;
    else if (c == "ALL") {
      options.dat_incore = options.raw_incore = options.nrm_incore = options.gin_incore = true;
      singlestep.h22_incore = options.mrk_incore = options.zre_incore = true;
    } else {
      // An unknown word only gives a message and the rest of the line is still read. The
      // five-letter form c5 is kept for this message.
      errl(1, ff("\"in-core\" option not recognised - ignored \"", padto(c5, 5), "\""));
      errl(2, ff(rtrim(ppline.pline)));
      write_errlines(1, 2, options.details);
    }
  }
  if (!options.dat_incore && !options.nrm_incore && !options.gin_incore && !options.raw_incore) {
    errl(1, ff("no valid \"in-core\" option(s) given"));
    errl(2, ff(rtrim(ppline.pline)));
    write_errlines(1, 2, true);
  }
}

// "NTHRE": threads of the single-step solvers.
void nthre_opt(const std::string& word) {
  // Reading starts in the column after the option word, whose end read_special has left in
  // ppline.i2.
  if (!optw::int_from(ppline.i2 + 1, singlestep.nthread))
    rdpar_err("Error reading no. of threads");
  errl(1, ff(word.substr(0, 6), ": Set no. of OMP threads to", singlestep.nthread));
  write_errlines(1, 1, false);
}

// "THRESH" and "BINARY": threshold models.
void thresh_opt(bool binary) {
  options.thrmodel = true;
  options.binary = binary;
  // next_token comes first in the test, so the line is advanced whatever the number of traits.
  // Without a further word, or with a single trait, every entry of categor is marked. Further
  // words in a model of several traits lead to tvn_notyet instead.
  if (!next_token() || numbers.nq == 1) {
    datavecs.categor.fill(true);
  } else {
    screen() << ff(binary ? "Binary multivariate" : "categorical multivariate") << '\n';
    tvn_notyet();
  }
  errl(1, ff(binary ? "Binary threshold model selected" : "Threshold model selected"));
  write_errlines(1, 1, false);
}

// "TRYME": alternative implementations of some steps.
void tryme_opt() {
  next_token();
  const std::string c = upper(token().substr(0, 6));
  auto& t = tryme;
  // Each pair of words sets one switch: the comparison on the right gives true for the NEW word
  // and false for the OLD one. A word outside the four pairs changes none of them, but ttryme is
  // set in every case.
  if (c == "QHQNEW" || c == "QHQOLD") t.qhq_trynew = c == "QHQNEW";
  else if (c == "GINNEW" || c == "GINOLD") t.gin_trynew = c == "GINNEW";
  else if (c == "NRMNEW" || c == "NRMOLD") t.nrm_trynew = c == "NRMNEW";
  else if (c == "GGGNEW" || c == "GGGOLD") t.ggg_trynew = c == "GGGNEW";
  t.ttryme = true;
}

}  // namespace

void ParfileReader::read_special() {
  // The key is a copy, so folding it to upper case leaves the line itself unchanged.
  std::string key = ppline.pline.substr(0, 7);
  capitalise(key, 7);
  if (key != "SPECIAL") rdpar_err("Invalid descriptor !");
  // Both switches are set before the first line of the block is read. Names on these lines may
  // depend on case, so option words are folded with upper where they are tested, here and in the
  // handlers.
  ppline.capital = false;
  ppline.block_mode = true;
  const char* incomplete = "Specials block not complete ?";
  get_pline(status);
  if (status != 0) rdpar_err(incomplete);

  // The end of the block is tested on the first three columns of the line, before any option word
  // is cut out. No option word may therefore begin with END. Running out of lines before it is an
  // error, not a silent end.
  while (ppline.pline.compare(0, 3, "END") != 0) {
    // The columns i1 and i2 are set to the first word of the line. Handlers rely on this:
    // next_token, and the reads that start at i2 + 1, go on from here. The word itself is limited
    // to 20 characters.
    ppline.i1 = 1;
    ppline.i2 = last_char(1);
    word = upper(pline_text(1, ppline.i2).substr(0, 20));
    const std::string& w = word;
    auto is = [&](const char* p) { return starts(w, p); };

    // No option word is the beginning of another, so the order of these tests is free. A new word
    // must keep to that or be tested before the shorter one, and it belongs in special_words too,
    // or unknown_special cannot suggest it.
    if (is("WEIGHT")) {
      weighted_opts();
    } else if (is("COVZER")) {
      // COVZER and DENSEROWS look up names in the tables of the model, so the model must have been
      // read before them.
      if (!model_complete) rdpar_err("Specify model before SPECIAL option COVZER !");
      covzer_opt();
    } else if (is("RPTCOV")) {
      rptcov_opt();
    } else if (is("RRCRPT0")) {
      residualvars.repeat_rr0 = true;
      screen() << ff("Allow for repeated values of RRC variable &") << '\n'
               << ff("set pertaining covariances to zero! ") << '\n';
    } else if (is("MECOVS0")) {
      // The switch is set only for random regression with at least two traits. Otherwise the line
      // is reported and ignored.
      if (options.randreg && numbers.nq >= 2) {
        combinations.rrmecovs0 = true;
      } else {
        errl(1, ff("option only valid for MRR - ignored"));
        write_errlines(1, 1, options.details);
      }
    } else if (is("RRCORR-ALL")) {
      options.rrcor_all = true;
    } else if (is("QTLEFF") || is("SNPEFF")) {
      vireri_opts();
    } else if (is("GGROUP")) {
      ggroup_opts();
    } else if (is("REPEAT")) {
      options.repeatedtrue = true;
    } else if (is("CLONES")) {
      options.clones = true;
    } else if (is("PENAL")) {
      penreml_opts();
    } else if (is("SOCIAL")) {
      social_opts();
    } else if (is("KERNEL")) {
      get_bandwith();
    } else if (is("GIBBS")) {
      get_gibbsopts();
    } else if (is("METAFOU")) {
      metafou_opts();
    } else if (is("DENSEROWS")) {
      if (!model_complete) rdpar_err("Specify model before SPECIAL option DENSEROWS !");
      denserows_opt();
    } else if (is("SIMULFMT")) {
      simulfmt_opt();
    } else if (is("SAMPLEAI")) {
      sampleai_opt();
    } else if (is("NOSAVE")) {
      options.savebins = false;
    } else if (is("INCORE")) {
      incore_opt();
    } else if (is("FORCE-SE") || (w.size() >= 9 && w.compare(1, 8, "FORCE-SE") == 0)) {
      // The word is also accepted with one character before it, as in "-FORCE-SE". The length test
      // makes sure that there are eight characters after that first one.
      options.force_solerrs = true;
    } else if (is("BSOLVE-SNP")) {
      bsolvsnp_opts();
    } else if (is("AOM-RES")) {
      options.aomres = true;
    } else if (is("AOM-RAN")) {
      options.aomran = true;
    } else if (is("MENDEL")) {
      options.mendel = true;
    } else if (is("MARKER")) {
      if (!(options.snpblup && options.bluponly)) {
        errl(1, ff("\"Marker\" effects model needs --snpblup "));
        // Both switches are needed, and the message ends the run, so get_markerinfo is reached
        // only when snpblup and bluponly are set.
        write_errlines(1, 1, true);
      }
      get_markerinfo();
    } else if (is("NTHRE")) {
      nthre_opt(w);
    } else if (is("SAMEV")) {
      samev_opts();
    } else if (is("GENGROUPS")) {
      gengroups_opts();
    } else if (is("THRESH")) {
      thresh_opt(false);
    } else if (is("BINARY")) {
      thresh_opt(true);
    } else if (is("TRYME")) {
      tryme_opt();
    } else if (is("NEWLIM")) {
      override_limit();
    } else if (is("EXTRA_BEST")) {
      options.extend_best = true;
    } else if (is("S2STEP") || is("S1STEP")) {
      s1step_opts();
    } else if (is("HINV")) {
      hinverse_opts();
    } else {
      unknown_special(w);
    }
    // A handler may have read further lines itself, as ggroup_opts does for its covariances. The
    // loop goes on after the last line taken.
    get_pline(status);
    if (status != 0) rdpar_err(incomplete);
  }
}

}  // namespace tvn
