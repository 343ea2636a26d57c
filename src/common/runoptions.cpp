// Run options: defaults, the three sources ("RunOptions", the RUNOP line of
// the parameter file, the command line), the option catalogue, the thread
// count, the supernodal notice and the adjustment of option combinations.
#include "common/runoptions.h"

#include <omp.h>
#include <sched.h>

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
#include <span>
#include <type_traits>

#include "common/cccompile.h"
#include "common/datafile.h"
#include "common/datavecs.h"
#include "common/densemme.h"
#include "common/errorlines.h"
#include "common/estimates.h"
#include "common/filenames.h"
#include "common/geneticgroups.h"
#include "common/geninverse.h"
#include "common/likelihoods.h"
#include "common/memlimit.h"
#include "common/ggibbs.h"
#include "common/hhinverse.h"
#include "common/iinversion.h"
#include "common/itsum.h"
#include "common/maximise.h"
#include "common/extlibs.h"
#include "common/messages.h"
#include "common/nearest.h"
#include "common/model.h"
#include "common/nnrminverse.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/orders.h"
#include "common/parameters.h"
#include "common/pedigreelist.h"
#include "common/penalties.h"
#include "common/pevgibbs.h"
#include "common/plpool.h"
#include "common/px_lnklst.h"
#include "common/randasfix.h"
#include "common/residualvars.h"
#include "common/singlestep.h"
#include "common/snp_analyses.h"
#include "common/socialeffects.h"
#include "common/solveits.h"
#include "common/sparse.h"
#include "common/ssimulation.h"
#include "common/units.h"
#include "common/version_stamp.h"
#include "common/weightedanal.h"

namespace tvn {

// ------------------------------------------------------------ matching rule

namespace {

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// a plain char can hold for bytes above 127.
std::string upper(std::string_view s) {
  std::string u(s);
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

std::string lower(std::string_view s) {
  std::string l(s);
  for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return l;
}

// Only blanks are removed, so a leading tab stays. A text of blanks alone gives an empty string.
std::string ltrim(std::string_view s) {
  const size_t k = s.find_first_not_of(' ');
  return k == std::string_view::npos ? std::string() : std::string(s.substr(k));
}

}  // namespace

// The key is taken to be in lower case. The start of the word must equal it wholly in lower or
// wholly in upper case, and whatever follows is left for the option's action to read:
// "--aireml100" and "--AIREML100" both match "--aireml", while "--Aireml" does not.
bool option_matches(std::string_view word, std::string_view key) {
  if (word.size() < key.size()) return false;
  const std::string_view head = word.substr(0, key.size());
  return head == key || head == upper(key);
}

// Nothing but trailing blanks may follow the key here: "--solve" and "--SOLVE" match "--solve",
// "--solve2" does not.
bool option_is_whole(std::string_view word, std::string_view key) {
  const std::string w = rtrim(word);
  return w == key || w == upper(key);
}

// ----------------------------------------------------- free-format numbers

namespace {

// The outcome of reading a number. "ok" also covers a null item, for which the target keeps its
// value; "blank" means there was no item at all; "bad" means an item that is malformed or out of
// range.
enum class rd { ok, blank, bad };

// First free-format item of a text: blanks and commas separate items, a
// slash ends the list. A leading comma is a null value (nothing is read).
rd first_item(std::string_view text, std::string& item) {
  // " 12,5" gives the item "12"; ",5" gives "ok" with an empty item, which the number readers take
  // as "leave the value alone"; a text of blanks and tabs gives "blank" and leaves item untouched.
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
  // std::from_chars takes a minus sign but no plus sign, so a leading plus is stepped over by
  // hand.
  if (*b == '+') ++b;
  int64_t x = 0;
  const auto res = std::from_chars(b, e, x);
  // The whole item must be used up: "12x" stops the conversion at the x, so res.ptr is not the end
  // and the item is bad. A lone "+" leaves nothing to convert and is bad too. A value beyond 64
  // bits is caught by the error code. The target is assigned only after this test.
  if (b == e || res.ec != std::errc() || res.ptr != e) return rd::bad;
  v = x;
  return rd::ok;
}

rd read_int(std::string_view text, int32_t& v) {
  // Reading goes through 64 bits so that a value such as 3000000000 is seen and refused instead of
  // being cut to 32 bits. Starting from v makes a null item give back the present value.
  int64_t x = v;
  const rd r = read_int(text, x);
  if (r != rd::ok) return r;
  if (x < INT32_MIN || x > INT32_MAX) return rd::bad;
  v = static_cast<int32_t>(x);
  return rd::ok;
}

rd read_real(std::string_view text, double& v) {
  // Checked before std::strtod, which would also accept "inf", "nan", hexadecimal forms and a
  // number with text behind it. "5", "5.", ".5", "1e-4" and the Fortran form "1d-4" pass. The
  // expression is static because building one is slow, and it is built on the first call only.
  static const std::regex real_form(R"([+-]?(\d+\.?\d*|\.\d+)([eEdD][+-]?\d+)?)");
  std::string item;
  const rd r = first_item(text, item);
  if (r != rd::ok || item.empty()) return r;
  if (!std::regex_match(item, real_form)) return rd::bad;
  for (char& c : item)
    if (c == 'd' || c == 'D') c = 'e';
  const double x = std::strtod(item.c_str(), nullptr);
  // An exponent too large, as in "1e999", makes strtod return infinity, which is refused here with
  // the target unchanged.
  if (!std::isfinite(x)) return rd::bad;
  v = x;
  return rd::ok;
}

// 10 to the power -n, correctly rounded.
double ten_to_minus(int64_t n) { return std::strtod(("1e" + std::to_string(-n)).c_str(), nullptr); }

// ------------------------------------------------------ collection state

enum class source { runopfile, parfile, cmdline };

// What the collection knows about the option being handled. The actions of the options take no
// arguments: they read their text, source and position from here, so runoptions() fills word,
// from, line and iarg before it calls get_option(). The fields on exclusive and developer options
// gather over all sources and are judged once at the end.
struct collect_state {
  std::string word;      // the option word: at most 40 characters, trailing blanks removed
  bool echo = false;     // the option is echoed and acts in full
  source from = source::runopfile;
  int iarg = -1;         // index of the current command-line argument (1..narg)
  int narg = 0;
  int consumed = 0;      // index of an argument taken as a file name by the option before it
  int64_t line = 0;      // line of the file the word stands on (from 1)
  // the first option given of a run that only solves, and of a search of
  // the estimates, each with where it stands: the two exclude each other
  std::string solve_word, solve_where, search_word, search_where;
  bool search_logl = false;  // the search option evaluates log L alone
  std::string devonly;   // the refusal of a developer-only option given: it stands unless the
                         // developer switch is given in any source, before or after it
};

// One object serves the whole file. runoptions() replaces it at its start, so that nothing noted
// in an earlier call, such as the first solving option, affects a later one.
collect_state st;

// Longest option word that is kept; option_word drops the rest. A parameter file name may be
// longer, so get_option and the silent pass hand set_parfile the full argument and not the word.
constexpr size_t option_width = 40;

// Character k (from 1) of the word; blank beyond its end.
char ch(int k) {
  // Positions count from 1, as in the actions below: for "--amdpre2", ch(9) is '2' and ch(10) is a
  // blank. Returning a blank beyond the end lets callers test a position without checking the
  // length first.
  const size_t i = static_cast<size_t>(k);
  return k >= 1 && i <= st.word.size() ? st.word[i - 1] : ' ';
}
int wlen() { return static_cast<int>(st.word.size()); }
// The word from character p on.
std::string_view tail(int p) {
  // p must be at least 1, since p - 1 is used as an unsigned offset. One past the end or further
  // gives an empty text, which the number readers report as blank.
  const std::string_view w = st.word;
  const size_t i = static_cast<size_t>(p);
  return i > w.size() ? std::string_view() : w.substr(i - 1);
}
// c must be given in lower case; the character then matches in either case.
bool is_ch(int k, char c) { return ch(k) == c || ch(k) == static_cast<char>(std::toupper(c)); }
// Characters p.. equal the lower-case text s in lower or upper case.
bool sub_is(int p, std::string_view s) {
  // The piece is cut to the length of s, so a word too short gives a shorter piece and fails on
  // size. For "--invspa", sub_is(6, "spa") is true; for "--invsp" it is false.
  const std::string_view t = tail(p).substr(0, std::min(tail(p).size(), s.size()));
  return t.size() == s.size() && (t == s || t == upper(s));
}
bool is_digit(int k) { return std::isdigit(static_cast<unsigned char>(ch(k))) != 0; }

bool key(std::string_view k) { return option_matches(st.word, k); }

std::string source_name();

// The last argument of write_errlines makes it end the run, here and wherever else the message is
// a fatal one. The throw behind it is what lets the function be declared noreturn.
[[noreturn]] void conversion_error(std::string_view text) {
  errl(1, ff("Run option \"", st.word, "\"", source_name(), ": input conversion error"));
  errl(2, ff("... cannot read a number from \"", rtrim(text), "\""));
  write_errlines(1, 2, true);
  throw tavrin_exit{1};  // not reached
}

// Numbers whose failure ends the run; a blank text reads nothing (false).
template <class T>
bool num(std::string_view text, T& v) {
  // True does not always mean that v changed: a text starting with a slash or comma is a null
  // item, which returns true and keeps v. A blank text returns false, and callers use that to tell
  // "no number given" from a value.
  rd r;
  if constexpr (std::is_same_v<T, double>) r = read_real(text, v);
  else r = read_int(text, v);
  if (r == rd::bad) conversion_error(text);
  return r == rd::ok;
}

// Numbers whose failure is tolerated: false for a blank or malformed text.
template <class T>
bool try_num(std::string_view text, T& v) {
  // Works on a copy, so v is touched only after a successful read. The caller decides what a
  // failure means; most of the actions using it keep the old value and say so.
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
  // There is at least one piece, possibly empty, so callers may use element 0 without a test but
  // must check the size for the others. For "--pxai5,100,1e-3" with p = 7 and maxn = 3 the pieces
  // are "5", "100" and "1e-3"; for "--powell,0.1" with p = 9 and maxn = 2 they are "" and "0.1".
  // Further commas stay in the last piece, where the number readers stop at the first.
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

// Where the current option word was read, for its messages.
std::string source_name() {
  if (st.from == source::cmdline) return " (command line)";
  const std::string file = st.from == source::parfile ? "parameter file \"" + rtrim(filenames.parfile) + "\""
                                                      : "\"" + rtrim(filenames.runopfile) + "\"";
  return " (" + file + ", line " + std::to_string(st.line) + ")";
}

// A limit of iterates after an option's key: below 1 the search would end
// before its first iterate and give the starting values as estimates.
// Returns whether the text gave one.
bool iterate_limit(std::string_view text, int32_t& limit, std::string_view example) {
  // With a blank text, as the first piece of "--powell,0.1", the limit keeps the default its
  // caller has just set. Callers therefore assign their defaults first. A value of 0 or less ends
  // the run, with the example shown in the message.
  if (!num(text, limit)) return false;
  if (limit >= 1) return true;
  errl(1, " Run option \"" + st.word + "\"" + source_name() + ": " + std::to_string(limit) +
              " is no limit of iterates; give at least 1");
  errl(2, " ... as in " + std::string(example) + ", or leave the number out for the default limit");
  write_errlines(1, 2, true);
  return false;  // not reached
}

// The limit of AI-REML iterates after an option's key, marked as given.
void aireml_limit(std::string_view text, std::string_view example) {
  // aireml_given stays false when the number was left out, which keeps a limit asked for apart
  // from a default one.
  if (iterate_limit(text, maximise.aireml_its, example)) maximise.aireml_given = true;
}

// Characters from position p that select nothing of the option whose key
// stands before them stop the run: the option would otherwise run its
// default in place of what was asked. forms: the known words of the option.
[[noreturn]] void unknown_subkey(int p, const std::string& rule, const std::vector<std::string>& forms) {
  // Trailing digits are taken off before the search for similar words, so "--s1stepx8" is compared
  // with the known forms as "--s1stepx" and its number does not count as a difference.
  std::string_view w = st.word;
  while (!w.empty() && std::isdigit(static_cast<unsigned char>(w.back()))) w.remove_suffix(1);
  errl(1, " Run option \"" + st.word + "\"" + source_name() + ": \"" + std::string(tail(p)) + "\" after \"" +
              st.word.substr(0, static_cast<size_t>(p - 1)) + "\" selects nothing");
  errl(2, " ... " + rule);
  errl(3, " ... the nearest known forms: " + quoted_words(nearest_words(w, forms)));
  write_errlines(1, 3, true);
  throw tavrin_exit{1};  // not reached
}

// ------------------------------------------------------------- defaults

void pxai_default() {
  // The starting point for the default search and for --bad, --emai and --pxai. It clears
  // pxai_set, the mark that an algorithm was chosen, and puts the EM iterates back to 3. An option
  // that calls it must therefore set the mark and read its numbers afterwards.
  maximise.search_type = 6;
  options.emalgorithm = true;
  options.pxem = false;
  options.pxai = false;
  options.pxai_set = false;
  maximise.pxem_its = 3;
}

// Needs estimates.logdiagonals to be allocated, because it fills that array; runoptions() sees to
// this first. The flags are set through lists of pointers, so a flag belongs in exactly one of the
// lists: the false one or the true one further down. A new flag in neither list keeps what it held
// before. Defaults that belong to a single option are set by that option's own action instead.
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
        &o.fudge_diags, &o.mmmposdef, &o.weighted, &o.socialint, &o.redoeqns,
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
                  &likelihoods.firstlogl, &o.strict_ai, &o.tryem, &o.reconstruct, &o.superainew,
                  &o.allow_tweak, &o.supernode, &o.savebins, &o.ycenter, &o.emalgorithm,
                  &penalties.modifyrg, &estimates.reorder})
    *f = true;

  maximise.search_type = 6;
  maximise.pxem_its = 3;
  maximise.aireml_its = maximise.simplx_its = maximise.powell_its = 0;
  maximise.aireml_given = false;
  maximise.ncycle = 1;
  maximise.aiconv_like = 5e-4;
  maximise.aiconv_norm = 1e-4;
  maximise.emconv_like = 1e-6;
  maximise.modify_chol = 2;
  maximise.ff_aimfact = 1.0;
  // Always half the logarithm of psmall, that is the logarithm of its square root: for 1e-8 it is
  // about -9.21. opt_pivot changes both together, and any other change of psmall has to do the
  // same.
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
  // The row of X marks the setting as not given; it is the same text as the member initialiser of
  // the record.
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
  // n is the length of the option's key, so its numbers start at n + 1. For "--emalg500,1e-3" the
  // pieces are "500", which becomes the limit of iterates, and "1e-3", which goes to the criterion
  // aiconv_like. pxai_set records that an algorithm was chosen, which keeps tweak_options from
  // putting in its own. The flag pxem is left to the caller, as the two options differ in it.
  maximise.search_type = 5;
  options.emalgorithm = true;
  options.pxai = false;
  options.pxai_set = true;
  // the default limit, also where X alone follows ("--emalg,1e-3")
  maximise.pxem_its = 5000;
  if (wlen() <= n) return;
  const auto v = pieces(n + 1, 2);
  iterate_limit(v[0], maximise.pxem_its, n == 7 ? "--emalg500" : "--pxem500");
  if (v.size() > 1) num(v[1], maximise.aiconv_like);
}

// Iterates and criterion after "--emai" and "--pxai" (n = 6).
void get_aiconv(int n) {
  // Reads up to three values, and the order of the pieces is fixed: "--pxai5,100,1e-3" gives 5
  // starting iterates, 100 of AI-REML and the criterion 1e-3. In "--pxai,100" the first piece is
  // blank and the limit stays at the 3 set by pxai_default, which must have run before.
  if (wlen() <= n) return;
  const auto p = pieces(n + 1, 3);
  const std::string example = st.word.substr(0, static_cast<size_t>(n)) + "5,100";
  iterate_limit(p[0], maximise.pxem_its, example);
  if (p.size() > 1) aireml_limit(p[1], example);
  if (p.size() > 2) num(p[2], maximise.aiconv_like);
}

// METIS options after "--metis" (n = 7).
void get_metisopts() {
  // The array of METIS options is addressed from 1. All eight elements are set at each call, so a
  // second "--metis" starts from the defaults again and not from the numbers of the first.
  auto& m = orders.metis_opts;
  const int32_t defaults[8] = {3, 1, 2, 1, 0, 1, 0, 5};
  for (int k = 1; k <= 8; ++k) m(k) = defaults[k - 1];
  if (wlen() <= 7) return;
  // "all" selects its own order type only in a word without commas. In "--metisall,2" the text is
  // cut into numbers instead, and "all" ends the run as a conversion error.
  if (sub_is(8, "all") && st.word.find(',') == std::string::npos) {
    orders.order_type = -3;
  } else {
    const auto p = pieces(8, 4);
    // Element of the option array for each number in the order the user gives them: separators,
    // pruning, matching, refinement. "--metis10,,3" sets element 8 to 10, keeps the default 0 in
    // element 7, sets element 2 to 3 and keeps the default in element 4.
    const int elem[4] = {8, 7, 2, 4};
    for (size_t k = 0; k < p.size(); ++k) num(p[k], m(elem[k]));
  }
  // 20 separators pass as given; from 21 on the value is replaced by 14 with a notice, and the run
  // goes on.
  if (m(8) >= 21) {
    printed(ff("Metis option(7) : No. graph separators ", "too large", fmt_i(m(8), 4)));
    printed(ff("    -> set to value = 14"));
    m(8) = 14;
  }
  // The matching is the third number of the option and must be 1, 2 or 3; anything else becomes 1,
  // again with a notice only.
  if (m(2) < 1 || m(2) > 3) {
    printed(ff("Metis option(1) : Edge matching 0 ", "invalid option", fmt_i(m(2), 4)));
    printed(ff("    -> set to value = 1"));
    m(2) = 1;
  }
}

// ------------------------------------------------------- the parameter file

// The whole argument names the file, any length and any characters (outer
// blanks removed); a short name (below 26 characters) without the ending
// ".par" is given it, a longer one is taken as it stands.
void set_parfile(const std::string& w) {
  // "wean" becomes "wean.par" and "wean.dat" becomes "wean.dat.par", since only the exact
  // lower-case ending counts as present. The length is judged before the ending is added.
  std::string name = rtrim(ltrim(w));
  if (name.size() < 26 && !name.ends_with(".par")) name += ".par";
  filenames.parfile = name;
}

// An option of the matrix-inversion run, which names the matrix file in the
// next command-line argument.
bool is_inversion_word(std::string_view w) {
  // Has to cover the options whose actions call take_matrix_file. If one were left out, the silent
  // pass of runoptions() would take its matrix file for the parameter file and try to read options
  // from it. "--inv" covers "--invert", "--invspa" and "--inveig".
  return option_matches(w, "--inv") || option_matches(w, "--hdiag") || option_matches(w, "--hchol");
}

// ------------------------------------------------------- the catalogue

void take_matrix_file() {
  // iarg counts from 1 and the vector from 0, so command_args[iarg] is the argument after the
  // option. For "tavrin --invspa m.gin" iarg is 1 of 2 and the name is "m.gin"; consumed becomes 2
  // and the loop over the arguments passes over it. An option read from a file, or standing last,
  // has no next argument: no name is set, and runoptions() stops the run later if there is still
  // none.
  if (st.from != source::cmdline || st.iarg < 1 || st.iarg >= st.narg) return;
  const std::string name = rtrim(ltrim(command_args[static_cast<size_t>(st.iarg)]));
  st.consumed = st.iarg + 1;
  filenames.invinfile = name;
}

void solver_intervals(int32_t nd, int32_t nlnk) {
  datavecs.ndprint = nd;
  datafile.nd1print = 1000000;
  geninverse.nginprn = 1000000;
  px_lnklst.npxlnk = nlnk;
}

// The digits from p on are an exponent: "8" gives 1e-8. With both set, the second criterion is
// made a hundred times smaller, here 1e-10; otherwise d_conver is left alone and the caller has to
// set it.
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

// For refusals that fit on one line. It does not return, so code behind a call can rely on the
// option having been accepted.
[[noreturn]] void refuse(const std::string& line) {
  errl(1, line);
  write_errlines(1, 1, true);
  throw tavrin_exit{1};  // not reached
}

// Options that set more than a field or two; each reads the current option
// word (st.word), numbers following its key included.

void opt_aireml() {
  maximise.search_type = 1;
  options.pxai_set = true;
  options.emalgorithm = options.pxem = false;
  // The key has 8 characters, so the numbers start at 9. "--aireml100,1e-4" sets the limit to 100
  // and the criterion to 1e-4; "--aireml,1e-4" changes the criterion alone.
  const auto v = pieces(9, 2);
  aireml_limit(v[0], "--aireml100");
  if (v.size() > 1) num(v[1], maximise.aiconv_like);
}

void opt_amd() {
  orders.order_type = 2;
  orders.iamdopt = 0;
  // "--amd" leaves iamdopt at 0, "--amdpre" makes it 1, and a digit right after "pre" replaces the
  // 1, so "--amdpre2" gives 2. One digit is looked at.
  if (sub_is(6, "pre")) {
    orders.iamdopt = 1;
    if (is_digit(9)) orders.iamdopt = ch(9) - '0';
  }
}

// Goes back to the default search, dropping the choice made by an option read before it, and then
// allows 5 starting iterates instead of 3. pxai_set stays false, so the later adjustment by
// tweak_options may still pick another algorithm.
void opt_bad() {
  pxai_default();
  maximise.pxem_its = 5;
  maximise.aireml_its *= 2;
}

void opt_best() {
  // As a continuation run without a chosen algorithm this also gets the AI-REML settings at the
  // end of runoptions().
  options.bestonly = options.continew = true;
  options.serrors = false;
}

void opt_blup() {
  // Two table entries share this action, and the option word tells them apart. Only "--snpb" turns
  // on dense equations; the letter m after "--blup" is looked at only for the other, as the 7th
  // character of "--blupm".
  const bool snpb = key("--snpb");
  options.bluponly = options.emalgorithm = options.noprune = true;
  options.aireml = options.pxem = options.estimate = options.solvitonly = options.s1step = false;
  if (snpb) {
    options.snpblup = options.dense_mme = true;
    densemme.dense_pack = false;
  } else if (is_ch(7, 'm')) {
    options.writemme = true;
  }
}

void opt_chooz() {
  options.choosezhz = true;
  // The value -1 stands for "to be asked for at the terminal" and remains when the number is
  // missing or does not read.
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
      // Small numbers are powers of ten to divide the limit by, not sizes: "--choozhz0" takes the
      // whole limit and "--choozhz2" a hundredth of it. From 5 on the number is the size itself.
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
      // A size above the limit is cut to it with a notice, and the run goes on.
      numbers.newczhz = maxzhz;
      errl(1, ff("   Option CHOOZHZ: value larger than hard-coded limit", st.word));
      errl(2, ff("   -> value set to this limit", numbers.newczhz));
      reported(2);
    }
  }
}

void opt_cycle() {
  maximise.ncycle = 222;
  options.pxai_set = true;
  options.tryem = false;
  // Without a number the limit stays at the 222 set above; "--cycle3" makes it 3.
  iterate_limit(tail(8), maximise.ncycle, "--cycle3");
}

void opt_d() { options.details = options.verbose = options.print_times = true; }

void opt_dense() {
  options.dense_mme = true;
  densemme.dense_pack = false;
}

void opt_emai() {
  // Must come first: pxai_default clears pxai_set and puts the iterates back to 3, so calling it
  // after the lines below would undo them.
  pxai_default();
  options.pxai_set = options.emai = true;
  options.pxem = false;
  get_aiconv(6);
}

void opt_factdp() {
  sparse.denseprop = 90.0;
  // "--factdp" alone keeps the 90 set above and says nothing; the value is shown only when one was
  // given.
  if (num(tail(9), sparse.denseprop)) printed(ff("denseprop =", sparse.denseprop));
}

void opt_fudge() {
  options.fudge_diags = true;
  // Without a number the factor already in the record is used; "--fudge6" makes it 1e-6.
  if (wlen() > 7) {
    int64_t n = 0;
    num(tail(8), n);
    numbers.fudge_factor = ten_to_minus(n);
  }
  errl(1, ff("Constant to be added to diagonals in MME =", numbers.fudge_factor));
  reported(1);
}

// Shared by three keys of the same length, which is why the numbers start at character 8 for each.
// The last letter of the key switches on one more setting for "--gibbz" and "--gibbb".
void opt_gibbs() {
  options.emalgorithm = options.gibbsonly = true;
  options.aireml = options.pxem = options.estimate = false;
  if (key("--gibbz")) ggibbs.muvsample = true;
  if (key("--gibbb")) ggibbs.blox = true;
  const auto p = pieces(8, 4);
  // The targets in the order of the numbers. With the defaults in place, "--gibbs50000,,100" sets
  // nrgibbs to 50000, leaves nburn at 2500, sets nthin to 100 and leaves ninter at 250.
  int32_t* f[4] = {&ggibbs.nrgibbs, &ggibbs.nburn, &ggibbs.nthin, &ggibbs.ninter};
  for (size_t k = 0; k < p.size(); ++k) num(p[k], *f[k]);
}

void opt_good() {
  maximise.search_type = 1;
  options.pxai_set = options.aireml = true;
  options.emalgorithm = options.pxem = false;
}

void opt_hinv() {
  options.hinvonly = options.minpar = options.no_reduce_peds = options.noprune = true;
  hhinverse.hlamb_set = options.supernode = options.estimate = false;
  // The letter l announces a weight, read from character 8: "--hinvl0.95" gives 0.95. A text that
  // does not read as a number is tolerated, and the weight then becomes 1 below; a negative weight
  // ends the run.
  if (is_ch(7, 'l')) {
    printed(ff(st.word, static_cast<int32_t>(wlen())));
    if (try_num(tail(8), hhinverse.hlambda)) hhinverse.hlamb_set = true;
    printed(ff("h_lambda = ", hhinverse.hlambda));
    if (hhinverse.hlamb_set && hhinverse.hlambda < 0) {
      errl(1, ff("Run option ", st.word, ": lambda must not be negative -", hhinverse.hlambda));
      errl(2, ff("... lambda is the weight of G against A22, 0 to 1"));
      write_errlines(1, 2, true);
    }
  }
  // hlamb_set was cleared at the top, so each use of the option starts anew: without a number of
  // its own it gives the weight 1, whatever an earlier one set.
  if (!hhinverse.hlamb_set) hhinverse.hlambda = 1.0;
}

// The run on a sparse matrix named by the next command-line argument.
void sparse_matrix_run() {
  // The settings common to --hdiag and --hchol. Each caller then chooses what is written out, and
  // takes the file name from the next argument.
  options.invertonly = true;
  iinversion.invmode = "SPA";
  iinversion.matmode = "SPAR";
  iinversion.header = true;
}

void opt_hdiag() {
  sparse_matrix_run();
  iinversion.diainv_out = iinversion.hdiagonal = true;
  iinversion.inv_out = iinversion.cholfac_only = false;
  take_matrix_file();
}

void opt_hchol() {
  sparse_matrix_run();
  iinversion.hchol_out = iinversion.cholfac_only = true;
  iinversion.inv_out = iinversion.diainv_out = false;
  iinversion.spa_order = "NON";
  take_matrix_file();
}

void opt_impute() {
  options.imputeonly = true;
  std::error_code ec;
  // Tested when the option is read, so that the run stops before any work if its output is already
  // there. With the error code passed in, a failing test does not throw and counts as "not there".
  if (std::filesystem::exists(rtrim(filenames.imputefile), ec)) {
    errl(1, ff("impute only specified but ", "\"", rtrim(filenames.imputefile), "\"",
               " already exists"));
    errl(2, ff(" ... will not overwrite: delete or rename"));
    write_errlines(1, 2, true);
  }
}

void opt_itsum() {
  options.poolcovs = options.itsumcov = true;
  itsum.itsum_diafact = 1.0;
  int32_t n = 0;
  // The number is a percentage added to 1: "--itsum5" gives the factor 1.05. Without a number the
  // factor stays 1.
  if (num(tail(8), n)) itsum.itsum_diafact = 1.0 + n / 100.0;
}

void opt_inv() {
  options.invertonly = true;
  // Defaults for a full matrix, which the sub-keys from character 6 on then change. "--invert"
  // matches none of the sub-keys and keeps them as they are.
  iinversion.eigmin = 0;
  iinversion.matmode = "FULL";
  iinversion.invmode = "LAP";
  densemme.how_factor = "dpotrf";
  if (sub_is(6, "spa")) {
    iinversion.invmode = "SPA";
    iinversion.matmode = "SPAR";
    options.harville = false;
    // Only after "spa": "--invspappx" may carry up to three numbers from character 12 on, as in
    // "--invspappx2000,500,10". Blank pieces keep the values in the record. The flag harville,
    // cleared just above, is set again for this form alone.
    if (sub_is(9, "ppx")) {
      options.harville = true;
      const auto p = pieces(12, 3);
      int32_t* f[3] = {&iinversion.inv_ngibbs, &iinversion.inv_nburn, &iinversion.inv_nthin};
      for (size_t k = 0; k < p.size(); ++k) num(p[k], *f[k]);
      printed(ff("approx. diagonals of sparse inverse", iinversion.inv_ngibbs, iinversion.inv_nburn,
                 iinversion.inv_nthin));
    }
  } else if (sub_is(6, "djv")) {
    iinversion.invmode = "DJV";
    densemme.how_factor = "direct";
  } else if (sub_is(6, "eig") || sub_is(6, "fig")) {
    const bool eig = sub_is(6, "eig");
    iinversion.invmode = eig ? "EIG" : "FIG";
    densemme.how_factor = eig ? "dsyevr" : "direct";
    // The number behind "eig" or "fig" is the bound for the eigenvalues, as in "--inveig1e-8";
    // without one it stays at the 0 set at the top.
    num(tail(9), iinversion.eigmin);
  } else if (sub_is(6, "lap")) {
    if (is_ch(9, 'p'))
      densemme.how_factor = "dpftrf";
    else if (is_ch(9, 'f'))
      densemme.how_factor = "dpptrf";
  } else if (sub_is(6, "rev")) {
    refuse(ff("Option \"REV\" no longer available - superceeded!"));
  }
  // Reached for each form that was not refused, so they all take the matrix file in the same way.
  take_matrix_file();
}

// Serves "--like1" and "--valid". get_option compares the action of a table entry with this
// function to word its message on options that exclude each other, so a separate function for
// either would need a change there too.
void opt_like1() {
  if (key("--like1"))
    options.loglikeonly = true;
  else
    options.validateonly = true;
  options.pxai_set = true;
  maximise.search_type = 0;
  options.pxem = options.emalgorithm = false;
}

void opt_maxgen() {
  if (st.echo) {
    int first = 2;  // line 1 only when the value was not accepted
    if (wlen() >= 10) {
      int32_t n = nnrminverse.maxgen;
      // Exactly two characters are read, the 9th and 10th, so a single digit is written with a
      // leading zero: "--maxgen05". A shorter word leaves maxgen as it is, and the sizes below are
      // worked out from that.
      num(st.word.substr(8, 2), n);
      // At most 30, because the size computed below is 2 to this power in 32 bits: 2^30 + 24 still
      // fits, 2^31 would not.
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
    // "--maxgen15" gives 32768 + 24 = 32792. mglen depends on maxgen, so the two must be changed
    // together.
    nnrminverse.mglen = (int32_t{1} << nnrminverse.maxgen) + 24;
    errl(2, ff("   Maximum no. of generations for Tier's algorithm set to", nnrminverse.maxgen));
    errl(3, ff("   -> resulting size of arrays to be allocated", nnrminverse.mglen));
    write_errlines(first, 3, false);
  }
}

void opt_mmeout() {
  options.solvitonly = options.writemme = true;
  options.emalgorithm = options.aireml = options.pxem = solveits.gauss = false;
  singlestep.how_precond = "x        ";
}

void opt_modaim() {
  if (wlen() > 8) {
    // A comma switches to the factor form: in "--modaim,1.5" the text behind the comma is the
    // factor, used with method 2, and a factor that does not read becomes 2. Without a comma, as
    // in "--modaim3", the number is the method, and 5 or more falls back to 2. "--modaim" alone
    // changes nothing.
    const size_t c = st.word.find(',', 8);
    if (c != std::string::npos) {
      maximise.modify_chol = 2;
      if (!try_num(std::string_view(st.word).substr(c + 1), maximise.ff_aimfact))
        maximise.ff_aimfact = 2.0;
      maximise.aim_factor = true;
    } else {
      num(tail(9), maximise.modify_chol);
      if (maximise.modify_chol >= 5) maximise.modify_chol = 2;
    }
  }
}

void opt_noacross() {
  options.force_noacross = true;
  printed(ff("force noacross ", true));
}

void opt_nonly() {
  const char* text = "NONLY: failed to read INTEGER no. - option ignored";
  int64_t n = 0;
  if (wlen() < 8) {
    // A missing or unusable number is no reason to stop here: the option is ignored with a notice,
    // nreconly stays as it was and all records are used.
    printed(ff(text));
  } else if (!try_num(tail(8), n) || n < 1) {
    printed(ff(st.word));
    printed(ff(text));
  } else {
    datafile.nr_only = n;
    options.nreconly = true;
  }
}

void opt_strictai() {
  options.strict_ai = options.optim_ai = true;
  options.switch_ai = false;
}

void opt_pivot() {
  if (st.echo) {
    double v = 0;
    // The value must be above 0, because its logarithm is taken next. Otherwise the pivot in force
    // stays, and the message names it.
    if (try_num(tail(8), v) && v > 0) {
      numbers.psmall = v;
      numbers.xlsmall = 0.5 * std::log(v);
      errl(1, ff("   Value for \"small\" pivot set to", numbers.psmall));
    } else {
      errl(1, ff("   Failure to read \"small\" pivot - remaining at ", numbers.psmall));
    }
    reported(1);
  }
}

void opt_pool() {
  options.poolcovs = options.penpool = true;
  plpool.pseuped_set = options.emalgorithm = options.aireml = false;
  // Copies the value of "small" as it stands now, so "--zero", which changes it, has an effect
  // here only when it is read before this option.
  plpool.part_small = numbers.small;
  penalties.ptune = -1.0;
}

void opt_powell() {
  // The defaults come first and are then replaced by what the word gives: "--powell20,0.1" sets 20
  // iterates and the scale 0.1, while "--powell,0.1" leaves the limit at 0, the value for "not
  // given".
  maximise.search_type = 3;
  maximise.powell_scale = 0.2;
  maximise.powell_its = 0;
  maximise.powell_fdiff = 1e-4;
  maximise.powell_conv = 0.5;
  options.derfree_set = options.pxai_set = true;
  options.pxem = options.emalgorithm = false;
  const auto v = pieces(9, 2);
  iterate_limit(v[0], maximise.powell_its, "--powell20");
  if (v.size() > 1) num(v[1], maximise.powell_scale);
}

// Its search type runs no search: the starting values would be written as
// the estimates.
void opt_pownew() { refuse(ff("Option --pownew is not available: --powell runs Powell's search")); }

void opt_pxai() {
  // As in opt_emai, the common defaults have to be set before the flags and before the numbers are
  // read.
  pxai_default();
  options.pxem = options.pxai_set = true;
  get_aiconv(6);
}

// One action for --s1step, --s2step, --s3step and --s5step. The 4th character of the word tells
// which was given; the last two share a branch. All of them turn off the estimation of parameters.
void opt_s1step() {
  options.no_reduce_peds = options.noprune = true;
  options.emalgorithm = options.aireml = options.pxem = options.dense_mme = options.supernode =
      options.estimate = options.bluponly = options.solvitonly = false;
  solver_intervals(250000, 5000000);
  singlestep.krndgin = -1;
  singlestep.krndmark = -9;
  const char which = ch(4);
  if (which == '1') {
    options.s1step = true;
    options.s2step = options.s5step = false;
    singlestep.how_precond = "imprssor ";
  } else if (which == '2') {
    options.s2step = true;
    options.s1step = options.s5step = false;
    singlestep.how_precond = "diagonals";
  } else {
    // Not refused on the spot, because the developer switch may still follow in a later source.
    // runoptions() decides after the last argument. The first such text is kept.
    if (st.devonly.empty()) st.devonly = ff("Option --s3step for single step BLUP disabled for now");
    options.s5step = true;
    options.s1step = options.s2step = false;
    singlestep.how_precond = "diagonals";
    solveits.c_conver = 1e-8;
    solveits.d_conver = 1e-10;
  }
  // p is the position of the last character already understood: 8 for the key, 9 once a letter has
  // been taken. What follows is read from p + 1.
  int p = 8;
  if (which == '1' && wlen() > 8) {
    static const char* names[] = {"diagonals", "diagblock", "genoblock", "diaggenos", "diagggrps"};
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(ch(9))));
    if (c >= 'a' && c <= 'e') {
      // The letter is an index into the names: c gives names[2], "genoblock". "--s1stepc5" then
      // has p = 9, reads the 5 at position 10 and sets the criteria to 1e-5 and 1e-7. A letter
      // beyond e is not taken here and is reported further down.
      singlestep.how_precond = names[c - 'a'];
      printed(ff("S1/2STEP: Pre-conditioner set to ", singlestep.how_precond));
      p = 9;
    }
  }
  if (wlen() > p && is_digit(p + 1)) {
    convergence_from(p + 1, "S1/2STEP: Convergence criterion set to", true);
  } else if (wlen() > p && !(which != '1' && wlen() == 9 && is_ch(9, 'a'))) {
    // the "a" of "--s2stepa" names the preconditioner those runs use
    const std::string k = lower(st.word.substr(0, 8));
    // The rule and the forms offered depend on the option, since only --s1step takes a letter.
    // unknown_subkey does not return, so the second call is for the others.
    if (which == '1')
      unknown_subkey(p + 1,
                     "--s1step takes a letter a to e (its preconditioner) and then a number n (the convergence"
                     " criterion 10^-n), as in --s1stepc5",
                     {k, k + "a", k + "b", k + "c", k + "d", k + "e"});
    unknown_subkey(p + 1, k + " takes a number n (the convergence criterion 10^-n), as in " + k + "8", {k});
  }
}

void opt_sample() {
  options.aisample_only = true;
  ssimulation.nrepsim = 10000;
  options.singlemat = ssimulation.truncate = ssimulation.appendd = ssimulation.fudgeai = false;
  // Tells "--samplecov500" from "--sample500": with "cov" the number starts at character 12,
  // otherwise at 9. In both forms the 10000 set above stays when there is no number.
  if (sub_is(9, "cov")) {
    options.samplechols = false;
    num(tail(12), ssimulation.nrepsim);
  } else {
    options.samplechols = true;
    num(tail(9), ssimulation.nrepsim);
  }
  // the variances over the samples divide by their number less one
  if (ssimulation.nrepsim < 2) {
    errl(1, ff("Run option \"", st.word, "\": the number of samples must be at least 2"));
    write_errlines(1, 1, true);
  }
}

void opt_self() {
  options.selfing = options.meuwissen = true;
  printed(ff("Pedigree checks switched off & Meuwissen inbreeding algorithm selected"));
}

void opt_setup() {
  options.setup_only = options.verbose = true;
  // "--setuplrg" sets a flag on top of those of "--setup"; other text behind the key is not looked
  // at.
  if (sub_is(8, "lrg")) options.setuplrg = true;
}

void opt_simul() {
  options.simulonly = true;
  ssimulation.seeds_set = options.simulform = false;
  ssimulation.nrepsim = 1;
  // A blank text leaves the single replicate set above.
  num(tail(8), ssimulation.nrepsim);
  // replicate r goes to "SimData<r>.dat" with r in three digits
  if (ssimulation.nrepsim < 1 || ssimulation.nrepsim > 999) {
    errl(1, ff("Run option \"", st.word, "\": the number of replicates must lie between 1 and 999"));
    errl(2, ff("... replicates are written to files \"SimData001.dat\" to \"SimData999.dat\""));
    write_errlines(1, 2, true);
  }
}

void opt_simplex() {
  maximise.search_type = 2;
  maximise.simplx_step = 0.2;
  maximise.simplx_its = 1000;
  maximise.simplx_conv = 1e-7;
  options.pxai_set = options.derfree_set = true;
  options.pxem = options.emalgorithm = false;
  // Three pieces from character 10: iterates, criterion, step. "--simplex500,,0.1" sets the limit
  // to 500, keeps the criterion 1e-7 and sets the step to 0.1.
  const auto p = pieces(10, 3);
  iterate_limit(p[0], maximise.simplx_its, "--simplex500");
  if (p.size() > 1) num(p[1], maximise.simplx_conv);
  if (p.size() > 2) num(p[2], maximise.simplx_step);
}

void opt_solve() {
  options.dense_mme = options.solvitonly = true;
  options.bluponly = options.emalgorithm = options.estimate = false;
}

void opt_solvit() {
  options.solvitonly = options.no_reduce_peds = options.noprune = true;
  options.emalgorithm = options.aireml = options.pxem = options.bluponly = options.s1step =
      solveits.gauss = options.supernode = options.estimate = false;
  // As in opt_s1step, p is the last position understood. "--solvita8" takes the letter at 9 and
  // the number from 10, giving the criteria 1e-8 and 1e-10; "--solvit8" reads its number from 9.
  int p = 8;
  if (is_ch(9, 'a')) {
    singlestep.how_precond = "diagonals";
    printed(ff("SOLVIT: Pre-conditioner set to ", singlestep.how_precond));
    p = 9;
  }
  if (wlen() > p && is_digit(p + 1)) {
    convergence_from(p + 1, "SOLVIT: Convergence criterion set to", true);
  } else if (wlen() > p && !(p == 8 && sub_is(9, "gs"))) {
    const std::string k = lower(st.word.substr(0, 8));
    // Does not return, so the branch for "gs" below sees only words that really have it. "gs" is
    // excluded from the error only while no letter a was taken.
    unknown_subkey(p + 1,
                   "--solvit takes the letter a (the diagonal preconditioner) and then a number n (the"
                   " convergence criterion 10^-n), as in --solvita8",
                   {k, k + "a"});
  } else if (sub_is(9, "gs")) {
    if (st.devonly.empty()) st.devonly = ff("Option --solvitgs for Gauss-Seidel iteration disabled");
    solveits.gauss = true;
    if (wlen() > 10) {
      // the digits bound both tests of Gauss-Seidel: the change and the squared residual
      convergence_from(11, "SOLVIT: Convergence criterion set to", false);
      // convergence_from was told to leave the second criterion alone, so it is set here:
      // "--solvitgs8" gives 1e-8 for both.
      solveits.d_conver = solveits.c_conver;
    }
  }
  solver_intervals(200000, 2000000);
}

void opt_subset() {
  options.bivarsplits = true;
  model.subset_type = 2;
  // The 2 set above holds when no number follows; "--subset3" makes it 3.
  num(tail(9), model.subset_type);
}

void opt_sweet() {
  options.sweetfa = options.solvitonly = true;
  // One digit from 1 to 9 is required, and the run stops without it. Whether the model has enough
  // random effects for it can be told only later, in tweak_options.
  if (ch(8) < '1' || ch(8) > '9') stop_tag("no sweet no.");
  numbers.isweet = ch(8) - '0';
}

void opt_t() {
  // The reverse of opt_v: each clears the flags of the other, so of "-t" and "-v" the one read
  // last decides.
  options.terse = true;
  options.verbose = options.verbose2 = false;
}

void opt_threads() {
  if (st.echo) {
    // A number that does not read is treated by where it came from. On the command line the run
    // stops, as in "--threads 4", where the blank leaves this word without its number. In a file
    // only a notice is given, and the count stays what it was.
    if (try_num(tail(10), singlestep.nthread)) {
      if (singlestep.nthread < 1) {
        // a count that cannot be run is an input mistake, not a request for the default
        errl(1, " Run option \"" + st.word + "\"" + source_name() + ": " + std::to_string(singlestep.nthread) +
                    " is no number of threads; give at least 1");
        errl(2, " ... as in --threads4, or leave the option out for the automatic count");
        write_errlines(1, 2, true);
      }
      errl(1, ff("   Max. no. of threads requested", singlestep.nthread));
    } else if (st.from == source::cmdline) {
      // on the command line a request that does not read is no request at all
      const std::string after(tail(10));
      errl(1, " Run option \"" + st.word + "\" (command line): " +
                  (after.empty() ? "no number of threads after \"--threads\""
                                 : "\"" + after + "\" after \"--threads\" is no number of threads"));
      errl(2, " ... write the number right after the option, as in --threads4");
      write_errlines(1, 2, true);
    } else {
      errl(1, ff("   Failed to read number of threads"));
    }
    reported(1);
  }
}

void opt_v() {
  options.verbose = true;
  // Undoes "-t". Only a 2 directly behind the v, as in "-v2", asks for the second level.
  options.terse = false;
  if (ch(3) == '2') options.verbose2 = true;
}

void opt_versi() {
  options.listing = true;
  auto date = [](int y, int m, int d) {
    char b[32];
    std::snprintf(b, sizeof b, "%2d/%02d/%4d", d, m, y);
    return std::string(b);
  };
  const auto& v = version_stamp.version;
  printed(ff("***** This copy of TAVRIN is version           ", date(v[0], v[1], v[2]), " *****"));
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The text has fixed columns: the month name in the first three, the day in the next two after a
  // blank, then the year. A day below 10 is padded with a blank, which std::atoi skips. If the
  // text is too short the day and year stay 0, and the second date line is then printed since they
  // differ from the version's.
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
}

void opt_wide() {
  options.wide_output = true;
  if (is_ch(7, 'r')) options.wider = true;
}

void opt_zero() {
  if (st.echo) {
    int64_t n = 0;
    if (try_num(tail(7), n)) {
      numbers.zero = ten_to_minus(n);
      numbers.eigzer = numbers.zero * 100;
      // Two more thresholds follow from the first, with a ceiling of 0.01 on this one. "--zero8"
      // gives zero 1e-8, eigzer 1e-6 and small 1e-4; "--zero5" would give 0.1 for small, so it
      // becomes 0.01.
      numbers.small = numbers.zero * 10000 < 0.01 ? numbers.zero * 10000 : 0.01;
      errl(1, ff("   Value for operational \"zero\" set to", numbers.zero));
    } else {
      errl(1, ff("   Failed to read exponent - \"zero\" remains at", numbers.zero));
    }
    reported(1);
  }
}

void opt_zzero() {
  if (st.echo) {
    int64_t n = 0;
    if (try_num(tail(8), n)) {
      // Unlike opt_zero this changes a single value; no other threshold follows from it.
      numbers.zzero = ten_to_minus(n);
      errl(1, ff("   Value for \"zzero\" set to", numbers.zzero));
    } else {
      errl(1, ff("   Failed to read exponent - \"zzero\" remains at", numbers.zzero));
    }
    reported(1);
  }
}

using enum option_match;

// The options in the order of the "--help" listing (entries without a
// description are not listed). Where one key is the start of another the
// two entries share their action, so the order decides no option word.
const run_option options_table[] = {
    {"--aireml", 0, prefix, opt_aireml,
     "Use AI-REML algorithm (N: most iterates, X: convergence criterion)", "--airemlN,X"},
    {"--amd", 0, prefix, opt_amd, "Use AMD for re-ordering (pre: with pre-processing, N 1 or 2)", "--amd[pre[N]]"},
    {"--ampair", 0, prefix, [] { options.ampaired = options.solvitonly = true; }, nullptr},
    {"--bad", 0, prefix, opt_bad, "I think I have bad starting values"},
    {"--batch", 0, prefix, [] { options.batchrun = true; }, "Switch off programmed \"pause\"s "},
    {"--best", 0, prefix, opt_best, "Write out estimates for best point so far"},
    {"--blup", 0, prefix, opt_blup, "BLUP only: solve MME for given covariances (m: write out the MME)", "--blup[m]"},
    {"-c", 0, prefix, [] { options.continew = true; }, "Continuation run"},
    {"--chooz", 0, prefix, opt_chooz, "Choose size of coefficient matrix (N; 0 to 4: the limit / 10^N)", "--choozhzN"},
    {"--cycle", 0, prefix, opt_cycle, nullptr},
    {"-d", 0, prefix, opt_d, nullptr},
    {"--dare", 0, prefix, [] { options.daredevil = true; },
     "Be a dare-devil & use an unstable feature"},
    {"--dense", 0, prefix, opt_dense, "Use dense storage of MME"},
    {"--dense2", 7, prefix, opt_dense, "Use dense storage of MME (full storage)"},
    {"--deraud", 0, prefix, [] { options.supernode2 = true; }, nullptr},
    {"--derinv", 0, prefix, [] { options.supernode2 = false; },
     "Do not use supernodal inverse for derivatives"},
    {"--donly", 0, prefix, [] { solveits.diagsonly = options.solvitonly = true; }, nullptr},
    {"--dpproc", 0, prefix, [] { options.datpreproc = true; }, nullptr},
    {"--emai", 0, prefix, opt_emai,
     "Use EM iterates followed by AI-REML (N: EM, N: AI-REML iterates, X: criterion)", "--emaiN,N,X"},
    {"--emalg", 0, lower_prefix, [] { set_emalg(7); options.pxem = false; },
     "Use EM algorithm (N: most iterates, default 5000, X: criterion if AI-REML takes over)", "--emalgN,X"},
    {"--factdp", 0, prefix, opt_factdp, nullptr},
    {"--fixseeds", 0, prefix, [] { options.fixseeds = true; }, nullptr},
    {"--force", 0, prefix, [] { penalties.force_check = true; },
     "Force convergence check by derivative-free search"},
    {"--forchol", 0, prefix, [] { options.force_chol = true; }, "Force Cholesky factorisation"},
    {"--fudge", 0, prefix, opt_fudge, nullptr},
    {"--gibbb", 0, prefix, opt_gibbs, nullptr},
    {"--gibbs", 0, prefix, opt_gibbs, nullptr},
    {"--gibbz", 0, prefix, opt_gibbs, nullptr},
    {"--good", 0, prefix, opt_good, "I think I have good starting values"},
    {"--help", 0, lower_prefix, [] { options.listing = true; print_runopts(); }, "Produce this list"},
    {"--hinv", 0, prefix, opt_hinv, "Calculate GRM and related (lX: weight X of G against A22, 0 to 1)", "--hinv[lX]"},
    {"--hdiag", 0, prefix, opt_hdiag, "Diagonals of inverse of sparse matrix in FILE", "--hdiag FILE"},
    {"--hchol", 0, prefix, opt_hchol, "Cholesky factor of sparse matrix in FILE", "--hchol FILE"},
    {"--hdf5", 0, prefix, [] { options.hdf5 = true; }, nullptr},
    {"--impute", 0, prefix, opt_impute, nullptr},
    {"--itsum", 0, prefix, opt_itsum,
     "Pool estimates from part analyses by iterative summing (N: diagonals x 1+N/100)", "--itsumN"},
    {"--inveig", 5, prefix, opt_inv,
     "Matrix inversion via eigen-decomposition (X: least eigenvalue of the rank)", "--inveigX FILE"},
    {"--invspa", 5, prefix, opt_inv, "Sparse matrix inversion", "--invspa FILE"},
    {"--invert", 5, prefix, opt_inv, "Full-stored matrix inversion; pivot on largest diag.", "--invert FILE"},
    {"--like1", 0, prefix, opt_like1, "Evaluate log likelihood only"},
    {"--limit", 0, prefix, [] { options.listing = true; print_param_limits(); }, "List hard-coded program limitations"},
    {"--lemon", 0, prefix, [] { options.listing = true; print_lemon(); }, "Make desert"},
    {"--logdia", 0, prefix, [] { estimates.logdiagonals.fill(1); },
     "Use logarithmic values for Cholesky diagonals"},
    {"--maxgen", 0, prefix, opt_maxgen,
     "Set size of arrays for Tier's inbreeding algorithm (NN: generations, at most 30)", "--maxgenNN"},
    {"--metis", 0, prefix, [] { orders.order_type = 3; get_metisopts(); },
     "Use METIS for re-ordering (N: separators, pruning, matching, refinement)", "--metisN,N,N,N"},
    {"--meuw", 0, prefix, [] { options.meuwissen = true; },
     "Use Meuwissen & Luo inbreeding algorithm"},
    {"--mmeout", 0, prefix, opt_mmeout, "Write out mixed model equations"},
    {"--mmd", 0, prefix, [] { orders.order_type = 1; }, "Use minimum degree for re-ordering"},
    {"--mmmpdst", 0, prefix, [] { options.mmmposdef = true; }, nullptr},
    {"--modaim", 0, prefix, opt_modaim,
     "Choose modification of AI matrix (N: 0 to 4; --modaim,X: factor X)", "--modaimN"},
    {"--mrk2snp", 0, prefix, [] { options.mrk2only = options.minpar = true; },
     "Convert marker count file"},
    {"--noacross", 0, prefix, opt_noacross, nullptr},
    {"--nocent", 0, prefix, [] { options.ycenter = false; }, "Do not centre traits"},
    {"--nohe", 0, prefix, [] { options.rnsol_head = false; }, nullptr},
    {"--nologd", 0, prefix, [] { estimates.logdiagonals.fill(0); options.nologdiags = true; },
     "No logarithmic values for Cholesky diagonals"},
    {"--nolsq", 0, prefix, [] { options.skiplsq = true; numbers.nrankx = -999; },
     "Skip least-squares check for dependencies"},
    {"--nommmpd", 0, prefix, [] { options.mmmposdef = false; }, nullptr},
    {"--nonly", 0, prefix, opt_nonly, "Use only the first N records", "--nonlyN"},
    {"--nooptai", 0, prefix, [] { options.strict_ai = true; options.optim_ai = false; }, nullptr},
    {"--noprune", 7, prefix, [] { options.noprune = true; }, "Do not prune pedigrees"},
    {"--noraw", 0, prefix, [] { options.raw_means = false; }, nullptr},
    {"--norecon", 0, prefix, [] { options.reconstruct = false; options.reconset = true; },
     "Do not rebuild the parameters from the best point after each iterate"},
    {"--noreord", 0, prefix, [] { estimates.reorder = false; }, "Do not re-order parameters"},
    {"--norgmod", 0, prefix, [] { penalties.modifyrg = false; },
     "Do not modify penalty on genetic correlations"},
    {"--norped", 0, prefix, [] { options.no_reduce_peds = options.noprune = true; },
     "Do not reduce pedigrees"},
    {"--nosolut", 0, lower_prefix, [] { options.nosolutions = true; },
     "Do not write out solutions "},
    {"--nostrict", 0, prefix, [] { options.strict_ai = false; }, nullptr},
    {"--old", 0, prefix, [] { options.supernode = false; }, nullptr},
    {"--optimai", 0, prefix, opt_strictai, nullptr},
    {"--pev", 0, prefix, [] { pevgibbs.pevonly = true; }, nullptr},
    // the developer switch: not listed, the whole word only
    {"--pexil", 0, whole, [] { options.pexil = true; }, nullptr},
    {"--pivot", 0, prefix, opt_pivot, "Choose value for small pivot (X)", "--pivotX"},
    {"--pool", 0, prefix, opt_pool, "Pool estimates from part anlysis using PL aproach"},
    {"--powell", 0, prefix, opt_powell,
     "Use Powell's derivative-free algorithm (N: most iterates, X: step scale)", "--powellN,X"},
    {"--pownew", 0, prefix, opt_pownew, nullptr},
    {"--ppproc", 0, prefix, [] { options.pedpreproc = true; }, nullptr},
    {"--pxem", 0, lower_prefix, [] { set_emalg(6); options.pxem = true; },
     "Use PX-EM algorithm (N: most iterates, default 5000, X: criterion if AI-REML takes over)", "--pxemN,X"},
    {"--pxai", 0, prefix, opt_pxai,
     "Use PX-EM iterates followed by AI-REML (N: PX-EM, N: AI-REML iterates, X: criterion)", "--pxaiN,N,X"},
    {"--pymix", 0, prefix, [] { options.pymix_out = true; }, nullptr},
    {"--quaas", 0, prefix, [] { options.quaasnrm = true; }, "Use Quaas' inbreeding algorithm"},
    {"--quapp", 0, prefix, [] { options.quapponly = true; },
     "Quadratic approximation of likelihood"},
    {"--readai", 0, prefix, [] { options.readaipars = options.serrors = true; },
     "Sampling errors from the AI matrix of an earlier run (\"AvInfoCovs\")"},
    {"--recoded", 0, prefix, [] { options.recoded = true; }, nullptr},
    {"--reconst", 0, prefix, [] { options.reconstruct = options.reconset = true; },
     "Rebuild the parameters from the best point after each iterate"},
    {"--redped", 0, prefix, [] { options.reduce_peds = true; }, nullptr},
    {"--reorder", 0, prefix, [] { estimates.reorder = true; }, "Re-order parameters"},
    {"--s1step", 0, prefix, opt_s1step,
     "Single step BLUP (a-e: preconditioner, N: convergence criterion 10^-N)", "--s1step[a-e]N"},
    {"--s2step", 0, prefix, opt_s1step,
     "IOD version of --s1step (limited options; N: convergence criterion 10^-N)", "--s2stepN"},
    {"--s3step", 0, prefix, opt_s1step, "Super Hybrid Model"},
    {"--s5step", 0, prefix, opt_s1step, nullptr},
    {"--sample", 0, prefix, opt_sample,
     "Sample estimates from inverse of AI matrix (N: samples, default 10000)", "--sampleN"},
    {"--self", 0, prefix, opt_self, "Switch off pedigree checks (selfing)"},
    {"--setup", 0, prefix, opt_setup, "Carry out set-up steps only"},
    {"--sile", 0, prefix, [] { options.silent = true; }, nullptr},
    {"--simul", 0, prefix, opt_simul, "Simulate data (N: replicates, 1 to 999)", "--simulN"},
    {"--snap", 0, prefix, [] { options.snipit = true; options.estimate = false; },
     "Invoke SNP Vireri for GWAS type analysis"},
    {"--simplex", 0, prefix, opt_simplex,
     "Use simplex derivative-free algorithm (N: most iterates, X: criterion, X: step)", "--simplexN,X,X"},
    {"--snpb", 0, prefix, opt_blup, nullptr},
    {"--solve", 0, whole, opt_solve, nullptr},
    {"--solvit", 0, prefix, opt_solvit,
     "Solve mixed model equations iteratively (a: diagonal preconditioner, N: criterion 10^-N)", "--solvit[a]N"},
    {"--strictai", 0, prefix, opt_strictai, nullptr},
    {"--subset", 0, prefix, opt_subset,
     "Write parameter files for subsets of traits (N traits each, default 2)", "--subsetN"},
    {"--super", 0, prefix, [] { options.superai = true; }, nullptr},
    {"--sweet", 0, prefix, opt_sweet, nullptr},
    {"-t", 0, prefix, opt_t, "Terse screen output"},
    {"--tex", 0, prefix, [] { options.texfile = true; }, "Write out .tex files"},
    {"--times", 0, prefix, [] { options.print_times = true; }, "Print times for individual steps"},
    {"--threads", 0, prefix, opt_threads, "Max. no. of threads to be used (N)", "--threadsN"},
    {"-v", 0, prefix, opt_v, "Verbose screen output (-v2: more)", "-v[2]"},
    {"--valid", 0, prefix, opt_like1, "Validation: log likelihood for penalised estimates"},
    {"--versi", 0, prefix, opt_versi, nullptr},
    {"--wide", 0, prefix, opt_wide, nullptr},
    {"--zero", 0, prefix, opt_zero, "Choose operational zero (10^-N)", "--zeroN"},
    {"--zzero", 0, prefix, opt_zzero, nullptr},
};

}  // namespace

// The part of the word that is compared. With compared at 5, "--inveig", "--invspa" and "--invert"
// all have the key "--inv"; at 0 the whole word is the key.
std::string_view run_option::key() const {
  const std::string_view w = word;
  return compared > 0 ? w.substr(0, static_cast<size_t>(compared)) : w;
}

// Applies the rule of the table entry to a word typed by the user. With "prefix" anything may
// follow the key, with "whole" nothing but blanks.
bool run_option::matches(std::string_view w) const {
  const std::string_view k = key();
  switch (match) {
    case option_match::prefix:
      return option_matches(w, k);
    case option_match::lower_prefix:
      // Text behind the key is accepted only for the lower-case spelling: "--emalg500" and
      // "--EMALG" match, "--EMALG500" does not.
      return w.starts_with(k) || rtrim(w) == upper(k);
    case option_match::whole:
      return option_is_whole(w, k);
  }
  return false;
}

std::span<const run_option> run_option_table() { return options_table; }

// Takes the first entry that matches, or null if there is none. Since "--invspa" and "--inveig"
// share the key "--inv", both give the first of these entries, and the action looks at the option
// word to tell them apart. Code that tests the word member of the result sees the table's
// spelling, not the user's. The pointer stays valid for the whole run, because the table is
// constant.
const run_option* find_run_option(std::string_view word) {
  for (const run_option& e : options_table)
    if (e.matches(word)) return &e;
  return nullptr;
}

namespace {

// A word that is no option stops the run before any work, naming where it
// stands and the listed options nearest to it.
[[noreturn]] void unknown_option() {
  std::vector<std::string> listed;
  for (const run_option& e : options_table)
    if (e.help) listed.emplace_back(e.key());
  // numbers after the key take no part in the comparison
  std::string_view w = st.word;
  // "--airml100" is compared as "--airml". Stripping stops at the first character outside the set
  // and leaves at least two characters.
  while (w.size() > 2 && std::string_view("0123456789.,=").find(w.back()) != std::string_view::npos)
    w.remove_suffix(1);
  int l = 1;
  const bool cmdline = st.from == source::cmdline;
  errl(l, " Run option \"" + st.word + "\"" +
              (cmdline ? " (command line, argument " + std::to_string(st.iarg) + ")" : source_name()) +
              " is not recognised");
  // Catches "--threads 4", where the number arrives as a word of its own. On the command line this
  // hint needs an argument before it, since the first one cannot belong to an option. l counts the
  // lines used so far, because this hint may be absent.
  if (!st.word.empty() && std::isdigit(static_cast<unsigned char>(st.word[0])) && (st.iarg > 1 || !cmdline))
    errl(++l, " ... the number of an option stands right after it, without a blank, as in --threads4");
  else if (!st.word.empty() && st.word[0] != '-')
    errl(++l, cmdline ? std::string(" ... the parameter file is named by the last argument, after the options")
              : st.from == source::runopfile
                  ? " ... options start with \"-\"; \"" + rtrim(filenames.runopfile) + "\" holds one a line, and no comments"
                  : std::string(" ... options start with \"-\""));
  errl(++l, " ... the nearest known options: " + quoted_words(nearest_words(w, listed)));
  errl(++l, " ... \"tavrin --help\" lists them all");
  write_errlines(1, l, true);
  throw tavrin_exit{1};  // not reached
}

// Runs that solve the mixed model equations for the covariances given and
// estimate none.
bool solve_only_run(std::string_view w) {
  // w is the word of a table entry, so the comparison is exact: a user's "--BLUPM" arrives as
  // "--blup". A new option of this kind has to be added here for the check on exclusive options to
  // see it.
  for (const char* k : {"--blup", "--snpb", "--solvit", "--solve", "--mmeout", "--s1step", "--s2step", "--s3step",
                        "--s5step"})
    if (w == k) return true;
  return false;
}

// Options that choose how the covariances are estimated, or that evaluate
// log L at the starting values.
bool search_option(std::string_view w) {
  // Like solve_only_run, compares with the spelling of the table and needs an entry for each new
  // search option.
  for (const char* k : {"--aireml", "--emalg", "--pxem", "--emai", "--pxai", "--powell", "--pownew", "--simplex",
                        "--good", "--bad", "--cycle", "--like1", "--valid"})
    if (w == k) return true;
  return false;
}

// A run that only solves beside an option of the search of the estimates:
// one of them would be dropped without a word.
void refuse_exclusive() {
  // The two words may come from different sources, for example one from "RunOptions" and one from
  // the command line, so this runs after all of them were read. Each is named with the place it
  // was found.
  if (st.solve_word.empty() || st.search_word.empty()) return;
  const std::string a = "\"" + st.solve_word + "\"", b = "\"" + st.search_word + "\"";
  errl(1, " Run options " + a + st.solve_where + " and " + b + st.search_where + " exclude each other");
  errl(2, " ... " + a + " solves the mixed model equations for the covariances of the parameter file and");
  errl(3, "     estimates none, while " + b +
              (st.search_logl ? " evaluates log L at them" : " chooses how they are estimated"));
  errl(4, " ... give one of them");
  write_errlines(1, 4, true);
}

// Interprets the current option word.
void get_option() {
  if (const run_option* e = find_run_option(st.word)) {
    // The action runs first, so an option that stops the run is never noted below. The state it
    // reads is that of the current word.
    e->set();
    const bool solve = solve_only_run(e->word), search = search_option(e->word);
    // Only the first of each kind is kept, with its source, because the state moves on with the
    // next word. One of each is enough for the refusal.
    if (solve && st.solve_word.empty()) st.solve_word = st.word, st.solve_where = source_name();
    if (search && st.search_word.empty()) {
      st.search_word = st.word;
      st.search_where = source_name();
      st.search_logl = e->set == opt_like1;
    }
    return;
  }
  // The last command-line argument that is no option names the parameter file.
  if (st.from == source::cmdline && st.iarg == st.narg && !st.word.empty() && st.word[0] != '-') {
    // Uses the argument itself and not the option word, which was cut to 40 characters and would
    // shorten a long path.
    set_parfile(command_args[static_cast<size_t>(st.iarg - 1)]);
    return;
  }
  // an empty line of "RunOptions" holds no option
  if (st.from != source::cmdline && st.word.empty()) return;
  unknown_option();
}

// The option word of a source text: cut to 40 characters, trailing blanks removed.
std::string option_word(std::string_view text) {
  return rtrim(text.substr(0, std::min(text.size(), option_width)));
}

// A file with Windows line ends leaves a carriage return at the end of each line; kept, it would
// become part of the option word and spoil its number.
std::string strip_cr(std::string s) {
  if (!s.empty() && s.back() == '\r') s.pop_back();
  return s;
}

}  // namespace

// --------------------------------------------------------------- collection

bool listing_run() {
  // Looks through the command line alone and sets nothing, so it can be asked before any option
  // has been handled.
  for (const std::string& a : command_args) {
    const run_option* e = find_run_option(option_word(ltrim(a)));
    if (!e) continue;
    const std::string_view w = e->word;
    if (w == "--help" || w == "--limit" || w == "--lemon" || w == "--versi") return true;
  }
  return false;
}

// Reads the options in a fixed order: defaults, "RunOptions", the run-options line of the
// parameter file, the command line. Each action assigns its fields directly, so a later source
// overrides an earlier one where both set the same field. Checks that need the complete set, such
// as options that exclude each other, developer options and a missing matrix file, come after the
// last argument.
void runoptions() {
  std::vector<std::string> echo;  // kept apart from the message buffer, which options use
  auto add_echo = [&](const std::string& src, int column) {
    std::string l = " " + src;
    if (static_cast<int>(l.size()) < column - 1) l = padto(l, static_cast<size_t>(column - 1));
    echo.push_back(l + st.word);
  };

  st = collect_state{};
  try {
    // Has to come before set_defaults, which fills this array. It runs from 0 to maxrand.
    estimates.logdiagonals.alloc_b(Bounds{0, parameters.maxrand});
  } catch (const std::bad_alloc& e) {
    alloc_failure("all logd", alloc_bytes(e));
  }
  set_defaults();

  // a pipe or a device as an input would never end: refused at once (the
  // listings, which take no input, pass over it)
  const auto regular = [](const std::string& file, std::string_view what) {
    if (not_regular_file(file).empty()) return true;
    if (!listing_run()) require_regular_input(file, what);
    return false;
  };

  // 1. the file "RunOptions": one option per line, as it stands
  if (regular(rtrim(filenames.runopfile), "Run options file")) {
    std::ifstream f(rtrim(filenames.runopfile));
    if (f) {
      const std::string src = "Read from \"" + rtrim(filenames.runopfile) + "\" : ";
      std::string line;
      st.from = source::runopfile;
      // There is no argument number for a word from a file, and this keeps take_matrix_file from
      // reaching into the command line.
      st.iarg = -1;
      st.narg = 0;
      st.echo = true;
      for (int64_t n = 0; read_text_line(f, line, rtrim(filenames.runopfile), n); ++n) {
        st.line = n + 1;
        // The whole line is one word, with its leading blanks, so an option must start in the
        // first column. An empty line gives an empty word, which get_option passes over.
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
    const std::string last = rtrim(ltrim(command_args.back()));
    // The name must be known before step 3 can open the file, though the command line itself is
    // handled last. In "tavrin --invspa m.gin" the last argument is the matrix file, so the name
    // of the parameter file is left as it was.
    const bool matrix_file = narg >= 2 && is_inversion_word(ltrim(command_args[narg - 2]));
    if (!last.empty() && last[0] != '-' && !matrix_file) set_parfile(last);
  }

  // 3. the run-options line of the parameter file
  if (regular(rtrim(filenames.parfile), "Parameter file")) {
    std::ifstream f(rtrim(filenames.parfile));
    std::string line;
    for (int64_t n = 0; f && read_text_line(f, line, rtrim(filenames.parfile), n); ++n) {
      line = strip_cr(line);
      // The words below are separated by blanks only, so tabs have to become blanks first.
      std::replace(line.begin(), line.end(), '\t', ' ');
      // Options beyond column 90 of the line are not read.
      line = line.substr(0, std::min<size_t>(line.size(), 90));
      // Comment lines, known by the comment symbol in the first column, and blank lines are passed
      // over, so any number of them may stand before the run-options line.
      if (line.empty() || line.compare(0, parameters.cmtsymbol.size(), parameters.cmtsymbol) == 0 ||
          line.find_first_not_of(' ') == std::string::npos)
        continue;
      line = rtrim(ltrim(line));
      // The first line with content decides: if it does not start with RUNOP, in any case of
      // letters, the file has no run options and the rest is not searched.
      if (line.size() < 5 || upper(line.substr(0, 5)) != "RUNOP") break;
      options.runopar = true;
      model.runopline = line;
      st.line = n + 1;
      st.from = source::parfile;
      st.iarg = -1;
      st.narg = 0;
      st.echo = true;
      // For "RUNOP --aireml50 -v" pos is first 5; the word from 6 up to the blank at 16 is
      // "--aireml50", then the one from 17 is "-v". No blank follows it, so pos becomes npos and
      // the loop ends. The value npos is never added to, only passed on.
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
      // One run-options line is read; the rest of the file belongs to the parameter-file reader.
      break;
    }
  }

  // 4. the command line
  st.from = source::cmdline;
  st.narg = narg;
  st.echo = true;
  st.consumed = 0;
  for (int i = 1; i <= narg; ++i) {
    // The action of the option before set this number during its own turn; without the test the
    // matrix file would be handled as a word of its own and taken for the parameter file.
    if (i == st.consumed) continue;  // the matrix file of an inversion option
    st.iarg = i;
    st.word = option_word(ltrim(command_args[static_cast<size_t>(i - 1)]));
    add_echo("Read from command line   : ", 0);
    get_option();
  }
  // Only now have all sources been read, and the order in which the two options came does not
  // matter.
  refuse_exclusive();
  // the options for developers only, refused without the developer switch
  if (!st.devonly.empty() && !options.pexil) refuse(st.devonly);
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

  // Happens when the option is the last argument or stands in a file, where take_matrix_file finds
  // no name to take.
  if (options.invertonly && filenames.invinfile.empty()) {
    errl(1, ff("Matrix inversion run: no file with the matrix to be inverted named"));
    errl(2, ff("... give its name as the command-line argument after the option"));
    write_errlines(1, 2, true);
  }
  if (options.invertonly) regular(filenames.invinfile, "Matrix file");

  // a pedigree already in running numbers would need its Mendelian-sampling
  // diagonal from elsewhere, which no input provides
  if (options.pedpreproc) {
    errl(1, ff("Run option \"--ppproc\" (pedigree pre-processed into running numbers) is not available"));
    errl(2, ff("... give the pedigree file as it stands; it is renumbered in every run"));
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
  // With no request, half of the allowed threads are used, rounded up: 8 gives 4, 7 gives 4, 1
  // gives 1. A request is met up to the number allowed: 16 with 8 allowed gives 8. The result is
  // at least 1.
  if (m < 1) m = 1;
  if (request <= 0) return std::max<int32_t>(1, (m + 1) / 2);
  return std::min(request, m);
}

void apply_threads(int32_t nthread) {
  nthread = std::max<int32_t>(1, nthread);
  // OpenMP and OpenBLAS keep separate counts, so both are set; otherwise the matrix routines could
  // run with a different number of threads.
  omp_set_num_threads(nthread);
  openblas_set_num_threads(nthread);
}

namespace {
// The runtime's maximum as the run starts (OMP_NUM_THREADS read by the
// runtime), before any count of our own is set.
const int32_t runtime_max_at_start = std::max(1, runtime_max_noted > 0 ? runtime_max_noted : omp_get_max_threads());
}  // namespace

int32_t threads_allowed() { return threads_allowed(runtime_max_at_start); }

int32_t threads_allowed(int32_t runtime_max) {
  int32_t m = std::max(1, runtime_max);
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  // The processors this process may run on can be fewer than the machine has, for instance under
  // taskset or a batch system, and more threads than that would compete for them. If the call
  // fails the runtime's maximum stands alone.
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) m = std::min(m, std::max(1, CPU_COUNT(&cpus)));
  return m;
}

void set_threads(int32_t& nthread) {
  // nthread is both the request and the result, so the request is kept aside for the messages. The
  // count is bounded twice: first by the processors and the runtime's maximum, then by the limit
  // on memory. Each bound that took effect gets its own line, with the figure that caused it. A
  // request of 0 or less means the automatic count and never gives the first of these lines.
  const int32_t requested = nthread, allowed = threads_allowed();
  const int32_t on_cpus = thread_count(nthread, allowed);
  nthread = threads_within_limit(on_cpus);
  apply_threads(nthread);
  // Comes after the count is final, since the buffers are made for that number of threads.
  premap_blas_buffers(nthread);
  int k = 1;
  errl(k, ff("TAVRIN ", version_stamp.date, " Maximum no. of threads to be used set to", nthread));
  if (requested > on_cpus)
    errl(++k, ff("   ... of", requested, " requested: the run may use at most", allowed,
                 " threads (its processors, OMP_NUM_THREADS)"));
  if (nthread < on_cpus) {
    const memory_limit lim = address_space_limit();
    errl(++k, ff("   ... fewer than", on_cpus, " within " + lim.what + " of", lim.bytes, " bytes"));
  }
  errl(++k, "");
  write_errlines(1, k, false);
  // Fills in a solver only where the row of X shows that none was chosen.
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
  // Fits the options to the model, so the model must have been read before. The steps build on
  // each other: several test pxai_set, which earlier ones may have set, and the step for penalties
  // comes late because it replaces the search type chosen so far.
  auto& o = options;
  auto& mx = maximise;
  // Judged before the steps below, which set pxai_set themselves; here it still shows what the
  // collection of the options left.
  if (o.derfree_set || o.pxai_set) o.allow_tweak = false;

  if (o.principal && !o.pxai_set) {  // short PX-EM start, then AI-REML
    o.pxai = true;
    o.pxem = false;
    mx.ncycle = 1;
    mx.pxem_its = 4;
    mx.aireml_its = 100;
    // Marks the algorithm as chosen, so that the next step does not replace it by AI-REML alone.
    o.pxai_set = true;
  }

  if (o.sigam && !o.derfree_set) {  // covariances between random effects
    if (o.principal) o.superai = true;
    // A request for PX-EM becomes plain EM with a notice. If nothing was chosen yet, AI-REML alone
    // is used. Either way pxem is off when this step ends.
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
    // reconset is true when the user gave --reconst or --norecon; that choice is left alone, here
    // and in the full-rank case below.
    if (!o.reconset) o.reconstruct = false;
  } else {
    // One effect fitted at less than its full number is enough to clear this: with krfit 3 of 3
    // for the first effect and 2 of 5 for the second the model counts as reduced rank, and superai
    // is turned on. If the arrays are missing or too short the loop ends, and the effects not
    // looked at count as full rank.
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
    // Derivative-free searches get search types of their own for penalised estimation: 2, the
    // simplex, becomes 10, and 3, Powell's, becomes 9. The penalty "PACPAC" keeps the type it has.
    // "CANEIG" with no_canon set goes the same way, without derivatives. All other penalties use
    // type 8 with AI-REML, whatever was chosen before.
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
    // The caution is given for each trait that has the means option while an EM-type algorithm is
    // active; it does not change the algorithm. The loop ends early if the array is missing or
    // shorter than the number of traits.
    if (!model.mean(i)) continue;
    if (!o.setup_only && (o.pxem || (o.emalgorithm && o.principal))) {
      printed(ff("Means option with (PX)-EM/PC option is NOT reliable"));
      printed(ff(" ... best to specify --aireml"));
      tvn_caution();
    }
  }

  // "--sweet<n>" was read before the model: its pairs must lie among the
  // random effects
  if (o.sweetfa && 2 * numbers.isweet > numbers.krand) {
    // Each pair takes two random effects: "--sweet3" needs 6, so a model with 5 stops the run
    // here.
    errl(1, ff("Option --sweet", numbers.isweet, ": factor-analytic pairs need", 2 * numbers.isweet,
               " random effects"));
    errl(2, ff(" ... the model has", numbers.krand));
    write_errlines(1, 2, true);
  }
}

}  // namespace tvn
