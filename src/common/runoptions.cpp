// Run options: defaults, the three sources ("RunOptions", the RUNOP line of
// the parameter file, the command line), the option catalogue, the thread
// count, the supernodal notice and the adjustment of option combinations.
#include "common/runoptions.h"

#include <omp.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <regex>
#include <type_traits>

#include "common/messages.h"
#include "common/records.h"
#include "common/units.h"

extern "C" void openblas_set_num_threads(int num_threads);

namespace tvn {

// ------------------------------------------------------------ matching rule

namespace {

std::string upper(std::string_view s) {
  std::string u(s);
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

std::string ltrim(std::string_view s) {
  const size_t k = s.find_first_not_of(' ');
  return k == std::string_view::npos ? std::string() : std::string(s.substr(k));
}

}  // namespace

bool option_matches(std::string_view word, std::string_view key) {
  if (word.size() < key.size()) return false;
  const std::string_view head = word.substr(0, key.size());
  return head == key || head == upper(key);
}

bool option_is_whole(std::string_view word, std::string_view key) {
  const std::string w = rtrim(word);
  return w == key || w == upper(key);
}

// ----------------------------------------------------- free-format numbers

namespace {

enum class rd { ok, blank, bad };

// First free-format item of a text: blanks and commas separate items, a
// slash ends the list. A leading comma is a null value (nothing is read).
rd first_item(std::string_view text, std::string& item) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i == text.size()) return rd::blank;
  if (text[i] == ',' || text[i] == '/') {
    item.clear();
    return rd::ok;
  }
  size_t j = i;
  auto sep = [](char c) { return c == ' ' || c == '\t' || c == ',' || c == '/'; };
  while (j < text.size() && !sep(text[j])) ++j;
  item = std::string(text.substr(i, j - i));
  return rd::ok;
}

rd read_int(std::string_view text, int64_t& v) {
  std::string item;
  const rd r = first_item(text, item);
  if (r != rd::ok || item.empty()) return r;
  const char* b = item.data();
  const char* e = b + item.size();
  if (*b == '+') ++b;
  int64_t x = 0;
  const auto res = std::from_chars(b, e, x);
  if (b == e || res.ec != std::errc() || res.ptr != e) return rd::bad;
  v = x;
  return rd::ok;
}

rd read_int(std::string_view text, int32_t& v) {
  int64_t x = v;
  const rd r = read_int(text, x);
  if (r != rd::ok) return r;
  if (x < INT32_MIN || x > INT32_MAX) return rd::bad;
  v = static_cast<int32_t>(x);
  return rd::ok;
}

rd read_real(std::string_view text, double& v) {
  static const std::regex real_form(R"([+-]?(\d+\.?\d*|\.\d+)([eEdD][+-]?\d+)?)");
  std::string item;
  const rd r = first_item(text, item);
  if (r != rd::ok || item.empty()) return r;
  if (!std::regex_match(item, real_form)) return rd::bad;
  for (char& c : item)
    if (c == 'd' || c == 'D') c = 'e';
  const double x = std::strtod(item.c_str(), nullptr);
  if (!std::isfinite(x)) return rd::bad;
  v = x;
  return rd::ok;
}

// 10 to the power -n, correctly rounded.
double ten_to_minus(int64_t n) { return std::strtod(("1e" + std::to_string(-n)).c_str(), nullptr); }

// ------------------------------------------------------ collection state

enum class source { runopfile, parfile, cmdline };

struct collect_state {
  std::string word;      // the option word: at most 40 characters, trailing blanks removed
  bool echo = false;     // the option is echoed and acts in full
  source from = source::runopfile;
  int iarg = -1;         // index of the current command-line argument (1..narg)
  int narg = 0;
  int consumed = 0;      // index of an argument taken as a file name by the option before it
};

collect_state st;

constexpr size_t option_width = 40;

// Character k (from 1) of the word; blank beyond its end.
char ch(int k) {
  const size_t i = static_cast<size_t>(k);
  return k >= 1 && i <= st.word.size() ? st.word[i - 1] : ' ';
}
int wlen() { return static_cast<int>(st.word.size()); }
// The word from character p on.
std::string_view tail(int p) {
  const std::string_view w = st.word;
  const size_t i = static_cast<size_t>(p);
  return i > w.size() ? std::string_view() : w.substr(i - 1);
}
bool is_ch(int k, char c) { return ch(k) == c || ch(k) == static_cast<char>(std::toupper(c)); }
// Characters p.. equal the lower-case text s in lower or upper case.
bool sub_is(int p, std::string_view s) {
  const std::string_view t = tail(p).substr(0, std::min(tail(p).size(), s.size()));
  return t.size() == s.size() && (t == s || t == upper(s));
}
bool is_digit(int k) { return std::isdigit(static_cast<unsigned char>(ch(k))) != 0; }

bool key(std::string_view k) { return option_matches(st.word, k); }
// Lower-case spelling as a prefix, upper-case spelling only as the whole word.
bool key_lw(std::string_view k) {
  return (st.word.size() >= k.size() && st.word.substr(0, k.size()) == k) || st.word == upper(k);
}
bool whole(std::string_view k) { return option_is_whole(st.word, k); }

[[noreturn]] void conversion_error(std::string_view text) {
  errl(1, ff("Run option \"", st.word, "\": input conversion error"));
  errl(2, ff("... cannot read a number from \"", rtrim(text), "\""));
  write_errlines(1, 2, true);
  throw tavrin_exit{1};  // not reached
}

// Numbers whose failure ends the run; a blank text reads nothing (false).
template <class T>
bool num(std::string_view text, T& v) {
  rd r;
  if constexpr (std::is_same_v<T, double>) r = read_real(text, v);
  else r = read_int(text, v);
  if (r == rd::bad) conversion_error(text);
  return r == rd::ok;
}

// Numbers whose failure is tolerated: false for a blank or malformed text.
template <class T>
bool try_num(std::string_view text, T& v) {
  T x = v;
  rd r;
  if constexpr (std::is_same_v<T, double>) r = read_real(text, x);
  else r = read_int(text, x);
  if (r != rd::ok) return false;
  v = x;
  return true;
}

// The word from character p on, cut at its first maxn-1 commas; the last
// piece runs to the end of the word.
std::vector<std::string> pieces(int p, int maxn) {
  std::vector<std::string> v;
  std::string_view t = tail(p);
  while (static_cast<int>(v.size()) < maxn - 1) {
    const size_t c = t.find(',');
    if (c == std::string_view::npos) break;
    v.emplace_back(t.substr(0, c));
    t = t.substr(c + 1);
  }
  v.emplace_back(t);
  return v;
}

void printed(const std::string& line) { screen() << rtrim(line) << '\n'; }

void reported(int nlines) { write_errlines(1, nlines, false); }

void log_direct(const std::string& line) {
  if (!unit_isopen(log_unit)) open_tvnlog(-log_unit);
  if (unit_isopen(log_unit)) unit(log_unit) << line << '\n';
}

// ------------------------------------------------------------- defaults

void pxai_default() {
  maximise.search_type = 6;
  options.emalgorithm = true;
  options.pxem = false;
  options.pxai = false;
  options.pxai_set = false;
  maximise.pxem_its = 3;
}

void set_defaults() {
  auto& o = options;
  for (bool* f :
       {&o.verbose, &o.verbose2, &o.terse, &o.details, &o.silent, &o.print_times, &o.batchrun,
        &o.wide_output, &o.wider, &o.texfile, &o.pymix_out, &o.extend_best, &o.nosolutions,
        &o.aomres, &o.aomran, &o.force_solerrs, &o.rrcor_all, &o.bestonly, &o.setup_only,
        &o.quapponly, &o.invertonly, &o.mrk2only, &o.loglikeonly, &o.validateonly, &o.simulonly,
        &o.aisample_only, &o.bivarsplits, &o.runopar, &o.reduce_peds, &o.no_reduce_peds,
        &o.noprune, &o.selfing, &o.meuwissen, &o.siremodel, &o.quaasnrm, &o.bluponly,
        &o.solvitonly, &o.writemme, &o.s1step, &o.s2step, &o.s5step, &o.s5blup, &o.imputeonly,
        &o.hinvonly, &o.snpblup, &o.hdf5, &o.emai, &o.pxem, &o.pxai, &o.pxai_set, &o.optim_ai,
        &o.ampaired, &o.approx_px, &o.force_noacross, &o.nologdiags, &o.fixvariances,
        &o.reconset, &o.canrreg, &o.override_invalid, &o.dense_mme, &o.pedpreproc,
        &o.datpreproc, &o.legendre, &o.limit_rrc, &o.continew, &o.force_chol, &o.setuplrg,
        &o.serrors, &o.recoded, &o.superai, &o.choosezhz, &o.readaipars, &o.minpar, &o.semipar,
        &o.fa_model, &o.derfree_set, &o.countskip, &o.skiplsq, &o.nreconly, &o.supernode2,
        &o.switch2old, &o.fudge_diags, &o.mmmposdef, &o.weighted, &o.socialint, &o.redoeqns,
        &o.repeatedtrue, &o.carry_tvar, &o.penalize, &o.search_may, &o.itsumcov, &o.poolcovs,
        &o.penpool, &o.pseudofix, &o.pool_bond, &o.gibbsonly, &o.thrmodel, &o.useliabs,
        &o.snipit, &o.s1step_gwas, &o.daredevil, &o.clones, &o.mendel, &o.sweetfa, &o.harville,
        &o.metafounder, &o.pexil, &o.fixseeds, &o.raw_incore, &o.dat_incore, &o.nrm_incore,
        &o.gin_incore, &o.zre_incore, &o.mrk_incore, &solveits.diagsonly, &maximise.aim_factor,
        &residualvars.res_identity, &residualvars.peq_model, &residualvars.repeat_set,
        &residualvars.repeat_rr0, &px_lnklst.dense_mme2,
        &pedigreelist.sexpredef, &pedigreelist.inbrpredef, &pedigreelist.dosage,
        &randasfix.ggmatrix, &datafile.dheadset, &ssimulation.truncate, &penalties.force_check,
        &penalties.singlepen, &penalties.best2phen, &penalties.no_canon, &penpac.pacpac,
        &weightedanal.prescale, &weightedanal.useweights, &socialeffects.dilset,
        &geneticgroups.gengroups, &geneticgroups.ggrpeds, &geninverse.ggkernel})
    *f = false;
  estimates.logdiagonals.fill(0);
  for (bool* f : {&o.rnsol_head, &o.raw_means, &o.estimate, &o.aireml, &o.switch_ai,
                  &o.firstlogl, &o.strict_ai, &o.tryem, &o.reconstruct, &o.superainew,
                  &o.allow_tweak, &o.supernode, &o.savebins, &o.ycenter, &o.emalgorithm,
                  &penalties.modifyrg, &estimates.reorder})
    *f = true;

  maximise.search_type = 6;
  maximise.pxem_its = 3;
  maximise.aireml_its = maximise.simplx_its = maximise.powell_its = 0;
  maximise.ncycle = 1;
  maximise.aiconv_like = 5e-4;
  maximise.aiconv_norm = 1e-4;
  maximise.emconv_like = 1e-6;
  maximise.modify_chol = 2;
  maximise.ff_aimfact = 1.0;
  numbers.xlsmall = 0.5 * std::log(numbers.psmall);
  datavecs.ndprint = 100000;
  datafile.nd1print = 50000;
  geninverse.nginprn = 5000000;
  datafile.nr_only = 0;
  sparse.denseprop = 0.0;
  sparse.mmdense = 0;
  orders.order_type = 0;
  orders.iamdopt = 0;
  orders.metis_opts.fill(0);
  penalties.ipenlty = 0;
  snp_analyses.nqtl = 0;
  socialeffects.kksocial = geneticgroups.krndggrp = geneticgroups.gkrand = -1;
  weightedanal.weigh_type = "XXXXXX";
  weightedanal.scale2 = 0;
  residualvars.repeat_resids = "XXXXXXX";
  geneticgroups.rr_ggroups = padto("XXXXX", 20);
  pedigreelist.limupp = numbers.ibig4;
  ggibbs.nrgibbs = 12500;
  ggibbs.nburn = 2500;
  ggibbs.nthin = 50;
  ggibbs.ninter = 250;
  pxai_default();
}

// ------------------------------------------------- shared number readers

// EM or PX-EM iterates after "--emalg" (n = 7) or "--pxem" (n = 6).
void set_emalg(int n) {
  maximise.search_type = 5;
  options.emalgorithm = true;
  options.pxai = false;
  options.pxai_set = true;
  if (wlen() <= n) {
    maximise.pxem_its = 5000;
    return;
  }
  const auto p = pieces(n + 1, 2);
  num(p[0], maximise.pxem_its);
  if (p.size() > 1) num(p[1], maximise.aiconv_like);
}

// Iterates and criterion after "--emai" and "--pxai" (n = 6).
void get_aiconv(int n) {
  if (wlen() <= n) return;
  const auto p = pieces(n + 1, 3);
  num(p[0], maximise.pxem_its);
  if (p.size() > 1) num(p[1], maximise.aireml_its);
  if (p.size() > 2) num(p[2], maximise.aiconv_like);
}

// METIS options after "--metis" (n = 7).
void get_metisopts() {
  auto& m = orders.metis_opts;
  const int32_t defaults[8] = {3, 1, 2, 1, 0, 1, 0, 5};
  for (int k = 1; k <= 8; ++k) m(k) = defaults[k - 1];
  if (wlen() <= 7) return;
  if (sub_is(8, "all") && st.word.find(',') == std::string::npos) {
    orders.order_type = -3;
  } else {
    const auto p = pieces(8, 4);
    const int elem[4] = {8, 7, 2, 4};
    for (size_t k = 0; k < p.size(); ++k) num(p[k], m(elem[k]));
  }
  if (m(8) >= 21) {
    printed(ff("Metis option(7) : No. graph separators ", "too large", fmt_i(m(8), 4)));
    printed(ff("    -> set to value = 14"));
    m(8) = 14;
  }
  if (m(2) < 1 || m(2) > 3) {
    printed(ff("Metis option(1) : Edge matching 0 ", "invalid option", fmt_i(m(2), 4)));
    printed(ff("    -> set to value = 1"));
    m(2) = 1;
  }
}

// ------------------------------------------------------- the parameter file

void set_parfile(const std::string& w) {
  std::string name = rtrim(w.substr(0, std::min<size_t>(w.size(), 30)));
  if (name.size() < 26 && !name.ends_with(".par")) name += ".par";
  filenames.parfile = name;
}

// An option of the matrix-inversion run, which names the matrix file in the
// next command-line argument.
bool is_inversion_word(std::string_view w) {
  return option_matches(w, "--inv") || option_matches(w, "--hdiag") || option_matches(w, "--hchol");
}

// ------------------------------------------------------- the catalogue

void take_matrix_file() {
  if (st.from != source::cmdline || st.iarg < 1 || st.iarg >= st.narg) return;
  const std::string name = rtrim(ltrim(command_args[static_cast<size_t>(st.iarg)]));
  st.consumed = st.iarg + 1;
  if (name.size() > 30) {
    errl(1, ff("Name of matrix file to be inverted is too long (max. 30 characters) :"));
    errl(2, ff("\"", name, "\""));
    write_errlines(1, 2, true);
  }
  filenames.invinfile = name;
}

void solver_intervals(int32_t nd, int32_t nlnk) {
  datavecs.ndprint = nd;
  datafile.nd1print = 1000000;
  geninverse.nginprn = 1000000;
  px_lnklst.npxlnk = nlnk;
}

void convergence_from(int p, const char* tag, bool both) {
  int64_t n = 0;
  num(tail(p), n);
  solveits.c_conver = ten_to_minus(n);
  if (both) {
    solveits.d_conver = solveits.c_conver * 0.01;
    printed(ff(tag, solveits.c_conver, solveits.d_conver));
  } else {
    printed(ff(tag, solveits.c_conver));
  }
}

[[noreturn]] void refuse(const std::string& line) {
  errl(1, line);
  write_errlines(1, 1, true);
  throw tavrin_exit{1};  // not reached
}

// Run modes, analysis kinds, the matrix-inversion run and the information
// options; true when the word matched.
bool run_modes() {
  auto& o = options;
  if (key("-c")) {
    o.continew = true;
  } else if (key("--best")) {
    o.bestonly = o.continew = true;
    o.serrors = false;
  } else if (key("--readai")) {
    o.readaipars = o.serrors = true;
  } else if (key("--snap")) {
    o.snipit = true;
    o.estimate = false;
  } else if (key("--hinv")) {
    o.hinvonly = o.minpar = o.no_reduce_peds = o.noprune = true;
    hhinverse.hlamb_set = o.supernode = o.estimate = false;
    if (is_ch(7, 'l')) {
      printed(ff(st.word, static_cast<int32_t>(wlen())));
      if (try_num(tail(8), hhinverse.hlambda)) hhinverse.hlamb_set = true;
      printed(ff("h_lambda = ", hhinverse.hlambda));
    }
    if (!hhinverse.hlamb_set) hhinverse.hlambda = 1.0;
  } else if (key("--blup") || key("--snpb")) {
    const bool snpb = key("--snpb");
    o.bluponly = o.emalgorithm = o.noprune = true;
    o.aireml = o.pxem = o.estimate = o.solvitonly = o.s1step = false;
    if (snpb) {
      o.snpblup = o.dense_mme = true;
      densemme.dense_pack = false;
    } else if (is_ch(7, 'm')) {
      o.writemme = true;
    }
  } else if (key("--pev")) {
    pevgibbs.pevonly = true;
  } else if (key("--gibbs") || key("--gibbb") || key("--gibbz")) {
    o.emalgorithm = o.gibbsonly = true;
    o.aireml = o.pxem = o.estimate = false;
    if (key("--gibbz")) ggibbs.muvsample = true;
    if (key("--gibbb")) ggibbs.blox = true;
    const auto p = pieces(8, 4);
    int32_t* f[4] = {&ggibbs.nrgibbs, &ggibbs.nburn, &ggibbs.nthin, &ggibbs.ninter};
    for (size_t k = 0; k < p.size(); ++k) num(p[k], *f[k]);
  } else if (key("--solvit")) {
    o.solvitonly = o.no_reduce_peds = o.noprune = true;
    o.emalgorithm = o.aireml = o.pxem = o.bluponly = o.s1step = solveits.gauss = o.supernode =
        o.estimate = false;
    int p = 8;
    if (is_ch(9, 'a')) {
      singlestep.how_precond = "diagonals";
      printed(ff("SOLVIT: Pre-conditioner set to ", singlestep.how_precond));
      p = 9;
    }
    if (wlen() > p && is_digit(p + 1)) {
      convergence_from(p + 1, "SOLVIT: Convergence criterion set to", true);
    } else if (sub_is(9, "gs")) {
      if (!o.pexil) refuse(ff("Option --solvitgs for Gauss-Seidel iteration disabled"));
      solveits.gauss = true;
      if (wlen() > 10) convergence_from(11, "SOLVIT: Convergence criterion set to", false);
    }
    solver_intervals(200000, 2000000);
  } else if (key("--s1step") || key("--s2step") || key("--s3step") || key("--s5step")) {
    o.no_reduce_peds = o.noprune = true;
    o.emalgorithm = o.aireml = o.pxem = o.dense_mme = o.supernode = o.estimate = o.bluponly =
        o.solvitonly = false;
    solver_intervals(250000, 5000000);
    singlestep.krndgin = -1;
    singlestep.krndmark = -9;
    const char which = ch(4);
    if (which == '1') {
      o.s1step = true;
      o.s2step = o.s5step = false;
      singlestep.how_precond = "imprssor ";
    } else if (which == '2') {
      o.s2step = true;
      o.s1step = o.s5step = false;
      singlestep.how_precond = "diagonals";
    } else {
      if (!o.pexil) refuse(ff("Option --s3step for single step BLUP disabled for now"));
      o.s5step = true;
      o.s1step = o.s2step = false;
      singlestep.how_precond = "diagonals";
      solveits.c_conver = 1e-8;
      solveits.d_conver = 1e-10;
    }
    int p = 8;
    if (which == '1' && wlen() > 8) {
      static const char* names[] = {"diagonals", "diagblock", "genoblock", "diaggenos",
                                    "diagggrps"};
      const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(ch(9))));
      if (c >= 'a' && c <= 'e') {
        singlestep.how_precond = names[c - 'a'];
        printed(ff("S1/2STEP: Pre-conditioner set to ", singlestep.how_precond));
        p = 9;
      }
    }
    if (wlen() > p && is_digit(p + 1))
      convergence_from(p + 1, "S1/2STEP: Convergence criterion set to", true);
  } else if (key("--mmeout")) {
    o.solvitonly = o.writemme = true;
    o.emalgorithm = o.aireml = o.pxem = solveits.gauss = false;
    singlestep.how_precond = "x        ";
  } else if (key("--sweet")) {
    o.sweetfa = o.solvitonly = true;
    if (ch(8) < '1' || ch(8) > '9') stop_tag("no sweet no.");
    numbers.isweet = ch(8) - '0';
  } else if (key("--donly")) {
    solveits.diagsonly = o.solvitonly = true;
  } else if (key("--ampair")) {
    o.ampaired = o.solvitonly = true;
  } else if (whole("--solve")) {
    o.dense_mme = o.solvitonly = true;
    o.bluponly = o.emalgorithm = o.estimate = false;
  } else if (key("--impute")) {
    o.imputeonly = true;
    std::error_code ec;
    if (std::filesystem::exists(rtrim(filenames.imputefile), ec)) {
      errl(1, ff("impute only specified but ", "\"", rtrim(filenames.imputefile), "\"",
                 " already exists"));
      errl(2, ff(" ... will not overwrite: delete or rename"));
      write_errlines(1, 2, true);
    }
  } else if (key("--like1") || key("--valid")) {
    if (key("--like1")) o.loglikeonly = true;
    else o.validateonly = true;
    o.pxai_set = true;
    maximise.search_type = 0;
    o.pxem = o.emalgorithm = false;
  } else if (key("--simul")) {
    o.simulonly = true;
    ssimulation.seeds_set = o.simulform = false;
    ssimulation.nrepsim = 1;
    num(tail(8), ssimulation.nrepsim);
  } else if (key("--fixseeds")) {
    o.fixseeds = true;
  } else if (key("--setup")) {
    o.setup_only = o.verbose = true;
    if (sub_is(8, "lrg")) o.setuplrg = true;
  } else if (key("--quapp")) {
    o.quapponly = true;
  } else if (key("--itsum")) {
    o.poolcovs = o.itsumcov = true;
    itsum.itsum_diafact = 1.0;
    int32_t n = 0;
    if (num(tail(8), n)) itsum.itsum_diafact = 1.0 + n / 100.0;
  } else if (key("--pool")) {
    o.poolcovs = o.penpool = true;
    plpool.pseuped_set = o.emalgorithm = o.aireml = false;
    plpool.part_small = numbers.small;
    penalties.ptune = -1.0;
  } else if (key("--sample")) {
    o.aisample_only = true;
    ssimulation.nrepsim = 10000;
    o.singlemat = ssimulation.truncate = ssimulation.appendd = ssimulation.fudgeai = false;
    if (sub_is(9, "cov")) {
      o.samplechols = false;
      num(tail(12), ssimulation.nrepsim);
    } else {
      o.samplechols = true;
      num(tail(9), ssimulation.nrepsim);
    }
  } else if (key("--subset")) {
    o.bivarsplits = true;
    model.subset_type = 2;
    num(tail(9), model.subset_type);
  } else if (key("--mrk2snp")) {
    o.mrk2only = o.minpar = true;
  } else if (key("--recoded")) {
    o.recoded = true;
  } else if (key("--ppproc")) {
    o.pedpreproc = true;
  } else if (key("--dpproc")) {
    o.datpreproc = true;
  } else if (key("--hdf5")) {
    o.hdf5 = true;
  } else if (key("--inv")) {
    o.invertonly = true;
    iinversion.eigmin = 0;
    iinversion.matmode = "FULL";
    iinversion.invmode = "LAP";
    densemme.how_factor = "dpotrf";
    if (sub_is(6, "spa")) {
      iinversion.invmode = "SPA";
      iinversion.matmode = "SPAR";
      o.harville = false;
      if (sub_is(9, "ppx")) {
        o.harville = true;
        const auto p = pieces(12, 3);
        int32_t* f[3] = {&iinversion.inv_ngibbs, &iinversion.inv_nburn, &iinversion.inv_nthin};
        for (size_t k = 0; k < p.size(); ++k) num(p[k], *f[k]);
        printed(ff("approx. diagonals of sparse inverse", iinversion.inv_ngibbs,
                   iinversion.inv_nburn, iinversion.inv_nthin));
      }
    } else if (sub_is(6, "djv")) {
      iinversion.invmode = "DJV";
      densemme.how_factor = "direct";
    } else if (sub_is(6, "eig") || sub_is(6, "fig")) {
      const bool eig = sub_is(6, "eig");
      iinversion.invmode = eig ? "EIG" : "FIG";
      densemme.how_factor = eig ? "dsyevr" : "direct";
      num(tail(9), iinversion.eigmin);
    } else if (sub_is(6, "lap")) {
      if (is_ch(9, 'p')) densemme.how_factor = "dpftrf";
      else if (is_ch(9, 'f')) densemme.how_factor = "dpptrf";
    } else if (sub_is(6, "rev")) {
      refuse(ff("Option \"REV\" no longer available - superceeded!"));
    }
    take_matrix_file();
  } else if (key("--hdiag")) {
    o.invertonly = true;
    iinversion.invmode = "SPA";
    iinversion.matmode = "SPAR";
    iinversion.header = iinversion.diainv_out = iinversion.hdiagonal = true;
    iinversion.inv_out = iinversion.cholfac_only = false;
    take_matrix_file();
  } else if (key("--hchol")) {
    o.invertonly = true;
    iinversion.invmode = "SPA";
    iinversion.matmode = "SPAR";
    iinversion.header = iinversion.hchol_out = iinversion.cholfac_only = true;
    iinversion.inv_out = iinversion.diainv_out = false;
    iinversion.spa_order = "NON";
    take_matrix_file();
  } else if (key("--versi")) {
    auto date = [](int y, int m, int d) {
      char b[32];
      std::snprintf(b, sizeof b, "%2d/%02d/%4d", d, m, y);
      return std::string(b);
    };
    const auto& v = version_stamp.version;
    printed(ff("***** This copy of TAVRIN is version           ", date(v[0], v[1], v[2]),
               " *****"));
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::string& c = version_stamp.compiled;  // "Mmm dd yyyy"
    int cm = 0, cd = 0, cy = 0;
    for (int k = 0; k < 12; ++k)
      if (c.compare(0, 3, months[k]) == 0) cm = k + 1;
    if (c.size() >= 11) {
      cd = std::atoi(c.substr(4, 2).c_str());
      cy = std::atoi(c.substr(7, 4).c_str());
    }
    if (cy != v[0] || cm != v[1] || cd != v[2])
      printed(ff("*****              ... it has been compiled on ", date(cy, cm, cd), " *****"));
    if (cccompile.prcompil)
      printed(ff("***** Compiled with GNU C++ ", cccompile.compvers, "    *****"));
    tavrindone();
  } else if (key("--limit")) {
    print_param_limits();
  } else if (key_lw("--help")) {
    print_runopts();
  } else if (key("--lemon")) {
    print_lemon();
  } else {
    return false;
  }
  return true;
}

// Output, algorithms, numerics, ordering and storage, pedigrees; true when
// the word matched.
bool algorithms_and_output() {
  auto& o = options;
  auto& mx = maximise;
  if (key("-v")) {
    o.verbose = true;
    o.terse = false;
    if (ch(3) == '2') o.verbose2 = true;
  } else if (key("-t")) {
    o.terse = true;
    o.verbose = o.verbose2 = false;
  } else if (key("-d")) {
    o.details = o.verbose = o.print_times = true;
  } else if (key("--batch")) {
    o.batchrun = true;
  } else if (key("--times")) {
    o.print_times = true;
  } else if (key("--wide")) {
    o.wide_output = true;
    if (is_ch(7, 'r')) o.wider = true;
  } else if (key("--sile")) {
    o.silent = true;
  } else if (key("--nohe")) {
    o.rnsol_head = false;
  } else if (key("--noraw")) {
    o.raw_means = false;
  } else if (key_lw("--nosolut")) {
    o.nosolutions = true;
  } else if (key("--tex")) {
    o.texfile = true;
  } else if (key("--pymix")) {
    o.pymix_out = true;
  } else if (key("--dare")) {
    o.daredevil = true;
  } else if (key("--nonly")) {
    const char* text = "NONLY: failed to read INTEGER no. - option ignored";
    int64_t n = 0;
    if (wlen() < 8) {
      printed(ff(text));
    } else if (!try_num(tail(8), n) || n < 1) {
      printed(ff(st.word));
      printed(ff(text));
    } else {
      datafile.nr_only = n;
      o.nreconly = true;
    }
  } else if (key("--aireml")) {
    mx.search_type = 1;
    o.pxai_set = true;
    o.emalgorithm = o.pxem = false;
    const auto p = pieces(9, 2);
    num(p[0], mx.aireml_its);
    if (p.size() > 1) num(p[1], mx.aiconv_like);
  } else if (key_lw("--emalg")) {
    set_emalg(7);
    o.pxem = false;
  } else if (key_lw("--pxem")) {
    set_emalg(6);
    o.pxem = true;
  } else if (key("--emai")) {
    pxai_default();
    o.pxai_set = o.emai = true;
    o.pxem = false;
    get_aiconv(6);
  } else if (key("--pxai")) {
    pxai_default();
    o.pxem = o.pxai_set = true;
    get_aiconv(6);
  } else if (key("--good")) {
    mx.search_type = 1;
    o.pxai_set = o.aireml = true;
    o.emalgorithm = o.pxem = false;
  } else if (key("--bad")) {
    pxai_default();
    mx.pxem_its = 5;
    mx.aireml_its *= 2;
  } else if (key("--cycle")) {
    mx.ncycle = 222;
    o.pxai_set = true;
    o.tryem = false;
    num(tail(8), mx.ncycle);
  } else if (key("--simplex")) {
    mx.search_type = 2;
    mx.simplx_step = 0.2;
    mx.simplx_its = 1000;
    mx.simplx_conv = 1e-7;
    o.pxai_set = o.derfree_set = true;
    o.pxem = o.emalgorithm = false;
    const auto p = pieces(10, 3);
    num(p[0], mx.simplx_its);
    if (p.size() > 1) num(p[1], mx.simplx_conv);
    if (p.size() > 2) num(p[2], mx.simplx_step);
  } else if (key("--powell")) {
    mx.search_type = 3;
    mx.powell_scale = 0.2;
    mx.powell_its = 0;
    mx.powell_fdiff = 1e-4;
    mx.powell_conv = 0.5;
    o.derfree_set = o.pxai_set = true;
    o.pxem = o.emalgorithm = false;
    const auto p = pieces(9, 2);
    num(p[0], mx.powell_its);
    if (p.size() > 1) num(p[1], mx.powell_scale);
  } else if (key("--pownew")) {
    mx.search_type = 4;
    o.derfree_set = true;
    o.pxem = o.emalgorithm = false;
  } else if (key("--strictai") || key("--optimai")) {
    o.strict_ai = o.optim_ai = true;
    o.switch_ai = false;
  } else if (key("--nostrict")) {
    o.strict_ai = false;
  } else if (key("--nooptai")) {
    o.strict_ai = true;
    o.optim_ai = false;
  } else if (key("--modaim")) {
    if (wlen() > 8) {
      const size_t c = st.word.find(',', 8);
      if (c != std::string::npos) {
        mx.modify_chol = 2;
        if (!try_num(std::string_view(st.word).substr(c + 1), mx.ff_aimfact)) mx.ff_aimfact = 2.0;
        mx.aim_factor = true;
      } else {
        num(tail(9), mx.modify_chol);
        if (mx.modify_chol >= 5) mx.modify_chol = 2;
      }
    }
  } else if (key("--super")) {
    o.superai = true;
  } else if (key("--force")) {
    penalties.force_check = true;
  } else if (key("--zero")) {
    if (st.echo) {
      int64_t n = 0;
      if (try_num(tail(7), n)) {
        numbers.zero = ten_to_minus(n);
        numbers.eigzer = numbers.zero * 100;
        numbers.small = numbers.zero * 10000 < 0.01 ? numbers.zero * 10000 : 0.01;
        errl(1, ff("   Value for operational \"zero\" set to", numbers.zero));
      } else {
        errl(1, ff("   Failed to read exponent - \"zero\" remains at", numbers.zero));
      }
      reported(1);
    }
  } else if (key("--zzero")) {
    if (st.echo) {
      int64_t n = 0;
      if (try_num(tail(8), n)) {
        numbers.zzero = ten_to_minus(n);
        errl(1, ff("   Value for \"zzero\" set to", numbers.zzero));
      } else {
        errl(1, ff("   Failed to read exponent - \"zzero\" remains at", numbers.zzero));
      }
      reported(1);
    }
  } else if (key("--pivot")) {
    if (st.echo) {
      double v = 0;
      if (try_num(tail(8), v) && v > 0) {
        numbers.psmall = v;
        numbers.xlsmall = 0.5 * std::log(v);
        errl(1, ff("   Value for \"small\" pivot set to", numbers.psmall));
      } else {
        errl(1, ff("   Failure to read \"small\" pivot - remaining at ", numbers.psmall));
      }
      reported(1);
    }
  } else if (key("--fudge")) {
    o.fudge_diags = true;
    if (wlen() > 7) {
      int64_t n = 0;
      num(tail(8), n);
      numbers.fudge_factor = ten_to_minus(n);
    }
    errl(1, ff("Constant to be added to diagonals in MME =", numbers.fudge_factor));
    reported(1);
  } else if (key("--nocent")) {
    o.ycenter = false;
  } else if (key("--nologd")) {
    estimates.logdiagonals.fill(0);
    o.nologdiags = true;
  } else if (key("--logdia")) {
    estimates.logdiagonals.fill(1);
  } else if (key("--reconst")) {
    o.reconstruct = o.reconset = true;
  } else if (key("--norecon")) {
    o.reconstruct = false;
    o.reconset = true;
  } else if (key("--mmmpdst")) {
    o.mmmposdef = true;
  } else if (key("--nommmpd")) {
    o.mmmposdef = false;
  } else if (key("--forchol")) {
    o.force_chol = true;
  } else if (key("--norgmod")) {
    penalties.modifyrg = false;
  } else if (key("--reorder")) {
    estimates.reorder = true;
  } else if (key("--noreord")) {
    estimates.reorder = false;
  } else if (key("--factdp")) {
    sparse.denseprop = 90.0;
    if (num(tail(9), sparse.denseprop)) printed(ff("denseprop =", sparse.denseprop));
  } else if (key("--old")) {
    o.supernode = false;
  } else if (key("--derinv")) {
    o.supernode2 = false;
  } else if (key("--deraud")) {
    o.supernode2 = true;
  } else if (key("--metis")) {
    orders.order_type = 3;
    get_metisopts();
  } else if (key("--amd")) {
    orders.order_type = 2;
    orders.iamdopt = 0;
    if (sub_is(6, "pre")) {
      orders.iamdopt = 1;
      if (is_digit(9)) orders.iamdopt = ch(9) - '0';
    }
  } else if (key("--mmd")) {
    orders.order_type = 1;
  } else if (key("--dense")) {
    o.dense_mme = true;
    densemme.dense_pack = false;
  } else if (key("--chooz")) {
    o.choosezhz = true;
    numbers.newczhz = -1;
    if (st.echo) {
      const int64_t maxzhz = parameters.maxzhz;
      int64_t n = 0;
      if (wlen() < 10) {
        errl(1, ff("Option CHOOZHZ: expect value for new size as input from terminal!"));
        reported(1);
      } else if (!try_num(tail(10), n)) {
        errl(1, ff("   Tried to read value for CHOOZHZ but failed ", st.word));
        errl(2, ff("   -> expect input from terminal instead! "));
        reported(2);
      } else if (n < 0) {
        errl(1, ff("Option CHOOZHZ: out of Integer*4 range", st.word));
        errl(2, ff("-> largest value possible is ", numbers.ibig));
        write_errlines(1, 2, true);
      } else if (n <= 4) {
        int64_t d = 1;
        for (int k = 0; k < n; ++k) d *= 10;
        numbers.newczhz = maxzhz / d;
        errl(1, ff("   Option CHOOZHZ: size set to", numbers.newczhz));
        reported(1);
      } else if (n <= maxzhz) {
        numbers.newczhz = n;
        errl(1, ff("   Option CHOOZHZ: size set to", n));
        reported(1);
      } else {
        numbers.newczhz = maxzhz;
        errl(1, ff("   Option CHOOZHZ: value larger than hard-coded limit", st.word));
        errl(2, ff("   -> value set to this limit", numbers.newczhz));
        reported(2);
      }
    }
  } else if (key("--threads")) {
    if (st.echo) {
      if (try_num(tail(10), singlestep.nthread))
        errl(1, ff("   Max. no. of threads to be used set to", singlestep.nthread));
      else
        errl(1, ff("   Failed to read number of threads"));
      reported(1);
    }
  } else if (key("--quaas")) {
    o.quaasnrm = true;
  } else if (key("--meuw")) {
    o.meuwissen = true;
  } else if (key("--maxgen")) {
    if (st.echo) {
      int first = 2;  // line 1 only when the value was not accepted
      if (wlen() >= 10) {
        int32_t n = nnrminverse.maxgen;
        num(st.word.substr(8, 2), n);
        if (n >= 31) {
          errl(1, ff("   Maximum for \"maxgen\" allowed is 30 - found", n));
          n = 30;
          first = 1;
        } else if (n < 1) {
          errl(1, ff("   Value for \"maxgen\" must be at least 1 - found", n));
          n = nnrminverse.maxgen;
          first = 1;
        }
        nnrminverse.maxgen = n;
      }
      nnrminverse.mglen = (int32_t{1} << nnrminverse.maxgen) + 24;
      errl(2, ff("   Maximum no. of generations for Tier's algorithm set to", nnrminverse.maxgen));
      errl(3, ff("   -> resulting size of arrays to be allocated", nnrminverse.mglen));
      write_errlines(first, 3, false);
    }
  } else if (key("--self")) {
    o.selfing = o.meuwissen = true;
    printed(ff("Pedigree checks switched off & Meuwissen inbreeding algorithm selected"));
  } else if (key("--nopru")) {
    o.noprune = true;
  } else if (key("--nolsq")) {
    o.skiplsq = true;
    numbers.nrankx = -999;
  } else if (key("--redped")) {
    o.reduce_peds = true;
  } else if (key("--norped")) {
    o.no_reduce_peds = o.noprune = true;
  } else if (key("--noacross")) {
    o.force_noacross = true;
    printed(ff("force noacross ", true));
  } else {
    return false;
  }
  return true;
}

// Interprets the current option word.
void get_option() {
  if (run_modes() || algorithms_and_output()) return;
  // The last command-line argument that is no option names the parameter file.
  if (st.from == source::cmdline && st.iarg == st.narg && !st.word.empty() && st.word[0] != '-') {
    set_parfile(st.word);
    return;
  }
  if (st.echo) {
    printed(ff("option not recognised ", st.word));
    log_direct(" --> option not recognised: " + st.word);
  }
}

// The option word of a source text: cut to 40 characters, trailing blanks removed.
std::string option_word(std::string_view text) {
  return rtrim(text.substr(0, std::min(text.size(), option_width)));
}

std::string strip_cr(std::string s) {
  if (!s.empty() && s.back() == '\r') s.pop_back();
  return s;
}

}  // namespace

// --------------------------------------------------------------- collection

void runoptions() {
  std::vector<std::string> echo;  // kept apart from the message buffer, which options use
  auto add_echo = [&](const std::string& src, int column) {
    std::string l = " " + src;
    if (static_cast<int>(l.size()) < column - 1) l = padto(l, static_cast<size_t>(column - 1));
    echo.push_back(l + st.word);
  };

  st = collect_state{};
  try {
    estimates.logdiagonals.alloc_b(Bounds{0, parameters.maxrand});
  } catch (const std::bad_alloc& e) {
    alloc_failure("all logd", alloc_bytes(e));
  }
  set_defaults();

  // 1. the file "RunOptions": one option per line, as it stands
  {
    std::ifstream f(rtrim(filenames.runopfile));
    if (f) {
      const std::string src = "Read from \"" + rtrim(filenames.runopfile) + "\" : ";
      std::string line;
      st.from = source::runopfile;
      st.iarg = -1;
      st.narg = 0;
      st.echo = true;
      for (int64_t n = 0; read_text_line(f, line, rtrim(filenames.runopfile), n); ++n) {
        st.word = option_word(strip_cr(line));
        add_echo(src, 40);
        get_option();
      }
    }
  }

  const int narg = static_cast<int>(command_args.size());
  // 2. the silent pass: only the name of the parameter file, from the last
  //    argument unless it is the matrix file of an inversion option before it
  if (narg >= 1) {
    const std::string last = option_word(ltrim(command_args.back()));
    const bool matrix_file = narg >= 2 && is_inversion_word(ltrim(command_args[narg - 2]));
    if (!last.empty() && last[0] != '-' && !matrix_file) set_parfile(last);
  }

  // 3. the run-options line of the parameter file
  {
    std::ifstream f(rtrim(filenames.parfile));
    std::string line;
    for (int64_t n = 0; f && read_text_line(f, line, rtrim(filenames.parfile), n); ++n) {
      line = strip_cr(line);
      std::replace(line.begin(), line.end(), '\t', ' ');
      line = line.substr(0, std::min<size_t>(line.size(), 90));
      if (line.empty() || line.compare(0, parameters.cmtsymbol.size(), parameters.cmtsymbol) == 0 ||
          line.find_first_not_of(' ') == std::string::npos)
        continue;
      line = rtrim(ltrim(line));
      if (line.size() < 5 || upper(line.substr(0, 5)) != "RUNOP") break;
      options.runopar = true;
      model.runopline = line;
      st.from = source::parfile;
      st.iarg = -1;
      st.narg = 0;
      st.echo = true;
      size_t pos = line.find(' ');  // words after the keyword
      while (pos != std::string::npos) {
        const size_t b = line.find_first_not_of(' ', pos);
        if (b == std::string::npos) break;
        const size_t e = line.find(' ', b);
        st.word = option_word(std::string_view(line).substr(b, e == std::string::npos ? e : e - b));
        add_echo("Read from parameter file : ", 0);
        get_option();
        pos = e;
      }
      break;
    }
  }

  // 4. the command line
  st.from = source::cmdline;
  st.narg = narg;
  st.echo = true;
  st.consumed = 0;
  for (int i = 1; i <= narg; ++i) {
    if (i == st.consumed) continue;  // the matrix file of an inversion option
    st.iarg = i;
    st.word = option_word(ltrim(command_args[static_cast<size_t>(i - 1)]));
    add_echo("Read from command line   : ", 0);
    get_option();
  }
  unit_close(log_unit);

  // 5. the echo, to the log only, in pieces of the message buffer's size
  if (!echo.empty()) {
    std::vector<std::string> all;
    all.push_back(ff("**************** Run options specified ***************************"));
    all.insert(all.end(), echo.begin(), echo.end());
    all.emplace_back("");
    for (size_t b = 0; b < all.size(); b += errorlines_t::nlines) {
      const size_t n = std::min<size_t>(errorlines_t::nlines, all.size() - b);
      for (size_t k = 0; k < n; ++k) errl(static_cast<int>(k + 1), all[b + k]);
      write_errlines(-1, static_cast<int>(n), false);
    }
  }

  if (options.invertonly && filenames.invinfile.empty()) {
    errl(1, ff("Matrix inversion run: no file with the matrix to be inverted named"));
    errl(2, ff("... give its name as the command-line argument after the option"));
    write_errlines(1, 2, true);
  }

  // continuation run without an algorithm chosen: AI-REML alone
  if (options.continew && !options.pxai_set) {
    maximise.search_type = 1;
    options.emalgorithm = options.pxem = false;
    options.pxai_set = options.search_may = options.allow_tweak = true;
  }
}

// ------------------------------------------------------------ thread count

int32_t thread_count(int32_t request, int32_t m) {
  if (m < 1) m = 1;
  if (request <= 0) return std::max<int32_t>(1, (m + 1) / 2);
  return std::min(request, m);
}

void set_threads(int32_t& nthread) {
  nthread = thread_count(nthread, omp_get_num_procs());
  omp_set_num_threads(nthread);
  openblas_set_num_threads(nthread);
  errl(1, ff("TAVRIN ", version_stamp.date, " Maximum no. of threads to be used set to", nthread));
  errl(2, "");
  write_errlines(1, 2, false);
  if (hhinverse.how_solve_d1 == "XXXXXXX") hhinverse.how_solve_d1 = "pardiso";
}

// ------------------------------------------------------- supernodal notice

void tavrin_super() {
  if (options.poolcovs || options.hinvonly || options.dense_mme) return;
  errl(1, ff("TAVRIN now uses \"supernodal\" sparse matrix calculations"));
  errl(2, ff("  -> This is usually faster but requires more memory! "));
  errl(3, ff("  -> It is also more prone to problems of rank deficiencies!"));
  errl(4, ff("  -> Use run option \"--old\" to invoke previous strategy"));
  errl(5, ff("     if you encounter \"rank problems\" with LAPACK routines"));
  errl(6, "");
  write_errlines(1, 6, false);
}

// ------------------------------------------------------ option adjustment

void tweak_options() {
  auto& o = options;
  auto& mx = maximise;
  if (o.derfree_set || o.pxai_set) o.allow_tweak = false;

  if (o.principal && !o.pxai_set) {  // short PX-EM start, then AI-REML
    o.pxai = true;
    o.pxem = false;
    mx.ncycle = 1;
    mx.pxem_its = 4;
    mx.aireml_its = 100;
    o.pxai_set = true;
  }

  if (o.sigam && !o.derfree_set) {  // covariances between random effects
    if (o.principal) o.superai = true;
    if (o.pxem && o.pxai_set) {
      errl(1, ff("PX-EM algorithm not implemented for correlated random effects "));
      errl(2, ff(" ... switching to plain EM instead ! "));
      write_errlines(1, 2, false);
    }
    if (!o.pxai_set) {
      mx.search_type = 1;
      o.emalgorithm = false;
      o.aireml = o.pxai_set = o.allow_tweak = true;
    }
    o.pxem = false;
  }

  if (!o.principal) {
    if (!o.reconset) o.reconstruct = false;
  } else {
    bool full_rank = true;
    for (int k = 1; k <= numbers.krand; ++k) {
      if (!model.krfit.allocated() || !model.kkfit.allocated() || k > model.krfit.ubound() ||
          k > model.kkfit.ubound())
        break;
      if (model.krfit(k) < model.kkfit(k)) full_rank = false;
    }
    if (full_rank) {
      if (!o.reconset) o.reconstruct = false;
      if (o.randreg) o.superai = true;
    } else {
      o.superai = true;
    }
  }

  if (o.fixvariances) {
    o.pxem = false;
    if (o.derfree_set) {
      printed(ff("Fixed covariances & derivative-free search"));
      tvn_caution();
    }
  }

  if (o.penalize) {
    const std::string pen = penalties.penchoice.substr(0, 6);
    if ((pen == "CANEIG" && penalties.no_canon) || o.derfree_set) {
      if (mx.search_type == 2) {
        if (pen != "PACPAC") mx.search_type = 10;
        o.pxai_set = true;
        o.pxai = false;
      } else if (penalties.no_canon || mx.search_type == 3) {
        if (pen != "PACPAC") mx.search_type = 9;
        o.pxai_set = true;
        o.pxai = false;
      }
      o.emalgorithm = o.pxem = o.aireml = false;
    } else {
      mx.search_type = 8;
      o.pxai_set = true;
      o.pxai = o.emalgorithm = o.pxem = false;
      o.aireml = true;
    }
  }

  for (int i = 1; i <= numbers.nq; ++i) {
    if (!model.mean.allocated() || i > model.mean.ubound()) break;
    if (!model.mean(i)) continue;
    if (!o.setup_only && (o.pxem || (o.emalgorithm && o.principal))) {
      printed(ff("Means option with (PX)-EM/PC option is NOT reliable"));
      printed(ff(" ... best to specify --aireml"));
      tvn_caution();
    }
  }
}

}  // namespace tvn
