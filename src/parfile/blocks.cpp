// Blocks that add to a model already described: equations of fixed effects
// set to zero (ZEROUT), levels of random effects treated as fixed
// (PSEUDOFIX), functions of the covariance components with sampling errors
// (SE+) and covariance components held at their starting values (FIX).
#include <algorithm>
#include <new>
#include <string>

#include "common/errorlines.h"
#include "common/fixparameters.h"
#include "common/messages.h"
#include "common/mmequations.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/parameters.h"
#include "common/ppline.h"
#include "common/randasfix.h"
#include "common/units.h"
#include "common/usrdefcovs.h"
#include "parfile/optwords.h"
#include "parfile/parfile.h"
#include "parfile/reader.h"

namespace tvn {

namespace {

// Capacities of the tables filled below. The tables are allocated at full size once, so each
// reader compares its counter with these before it stores an entry.
constexpr int max_zerout = 499;
constexpr int max_psfix = 399;
constexpr int max_sums = 40;
constexpr int max_terms = 33;
constexpr int max_ratios = 120;

// Looks at the first three columns of the current line only, so an entry whose name begins with
// "END" also closes a block.
bool is_end() { return ppline.pline.compare(0, 3, "END") == 0; }

// The next line of a block; the end of the file stops with the block's text.
void block_line(int32_t& status, const char* incomplete) {
  // Replaces the line in ppline, so whatever is needed from the previous line must have been taken
  // before the call. Afterwards i1 and i2 bracket the first word, which the readers take as the
  // name or code of the entry.
  get_pline(status);
  if (status != 0) rdpar_err(incomplete);
  ppline.i1 = 1;
  ppline.i2 = last_char(1);
}

// Screen lines, then the programmed stop.
[[noreturn]] void screen_stop(const std::string& a, const std::string& b = "") {
  screen() << a << '\n';
  if (!b.empty()) screen() << b << '\n';
  stoptavrin();
}

// Column k of the table of fixed components, for the screen.
std::string ivarno_column(int k) {
  // Row 0, the count or the -99 mark, is printed first, followed by the rows of the components.
  std::string s;
  for (int64_t i = fixparameters.fix_ivarno.lbound(1); i <= fixparameters.fix_ivarno.ubound(1); ++i)
    s += fmt_i(fixparameters.fix_ivarno(i, k), 5);
  return s;
}

}  // namespace

// Each line of the block gives an effect name, an integer code and, with several traits, a trait
// number. Entries are appended to addzername and iaddzer, whose row 1 holds the code and row 2 the
// trait.
void ParfileReader::read_zerout() {
  // The tables are made by this block alone, so finding them allocated means that the block was
  // given before.
  if (mmequations.addzername.allocated()) stop_tag("alloc iaddzer");
  try {
    mmequations.addzername.alloc(max_zerout);
    mmequations.iaddzer.alloc(2, max_zerout);
  } catch (const std::bad_alloc& e) {
    alloc_failure("alloc iaddzer", alloc_bytes(e));
  }
  ppline.capital = false;
  ppline.block_mode = true;
  const char* incomplete = "\"Zero out\" block incomplete !";
  block_line(status, incomplete);
  // With one trait only the code is read and v[1] keeps its preset value of 1. A line "herd 3"
  // then stores code 3 for trait 1; with more traits "herd 3 2" is needed and stores code 3 for
  // trait 2.
  const int nval = numbers.nq > 1 ? 2 : 1;
  while (!is_end()) {
    const std::string name = name20(pline_text(1, ppline.i2));
    int32_t v[2] = {0, 1};
    // The column is tested first, so that no text is asked for beyond column 90 when the name
    // fills the line.
    if (ppline.i2 + 1 > 90 || free_ints(pline_text(ppline.i2 + 1, 90), v, nval) != NumStatus::ok)
      rdpar_err("\"Zero out\" code or trait no.");
    if (v[1] < 1 || v[1] > numbers.nq) rdpar_err("\"Zero out\" trait no. out of range");
    // Tested before the counter is raised, so naddzer stays within the size of the tables.
    if (mmequations.naddzer + 1 > max_zerout) screen_stop(ff("Too many effects to be zeroed out"));
    const int n = ++mmequations.naddzer;
    mmequations.addzername(n) = name;
    mmequations.iaddzer(1, n) = v[0];
    mmequations.iaddzer(2, n) = v[1];
    block_line(status, incomplete);
  }
  if (options.verbose) {
    screen() << ff(" Additional dependencies among fixed effects") << '\n';
    for (int n = 1; n <= mmequations.naddzer; ++n)
      screen() << ff(n, "  ", padto(mmequations.addzername(n), 20), mmequations.iaddzer(1, n),
                     mmequations.iaddzer(2, n))
               << '\n';
  }
}

// The keyword line may carry a factor; the lines after it each give a name and an integer code.
// Defaults are set before anything is parsed, so a missing factor leaves psfixfact at 0.
void ParfileReader::read_pseudofix() {
  randasfix.psfixfact = 0.0;
  randasfix.ggmatrix = false;
  options.pseudofix = true;
  randasfix.ggrand = -1;
  if (randasfix.psfixname.allocated()) stop_tag("alloc pseudofix");
  try {
    randasfix.psfixname.alloc(max_psfix);
    randasfix.psfixcode.alloc(max_psfix);
    // Sized for the larger of mrand and the first extent of model.random, the latter capped at
    // maxrand. With mrand = 3, an extent of 8 and maxrand = 20 this gives 8; without model.random,
    // maxrand itself stands in for the extent.
    const int64_t mr = model.random.allocated() ? model.random.extent(1) : parameters.maxrand;
    randasfix.nnpsfix.alloc(std::max<int64_t>(numbers.mrand, std::min<int64_t>(parameters.maxrand, mr)));
  } catch (const std::bad_alloc& e) {
    alloc_failure("alloc pseudofix", alloc_bytes(e));
  }
  randasfix.nnpsfix.fill(0);
  ppline.capital = false;
  ppline.block_mode = true;
  // The factor must be read before block_line, which overwrites the keyword line with the next
  // one.
  ppline.i1 = 1;
  ppline.i2 = last_char(1);
  // The factor is optional: an error arises only if a token is present and cannot be read as a
  // real number.
  if (optw::next_token() && !optw::real_from(ppline.i1, randasfix.psfixfact))
    rdpar_err("Error reading PSEUDOFIX factor");

  const char* incomplete = "Error reading PSEUDOFIX lines";
  block_line(status, incomplete);
  while (!is_end()) {
    const std::string name = name20(pline_text(1, ppline.i2));
    int32_t code = 0;
    if (!optw::int_from(ppline.i2 + 1, code)) rdpar_err("Error reading pseudo-fix code");
    // The limit is tested before npsfix is raised, so n can index both tables.
    if (randasfix.npsfix + 1 > max_psfix) screen_stop(ff(" Max. no. of pseudo-fix codes exceeded !"));
    const int n = ++randasfix.npsfix;
    randasfix.psfixname(n) = name;
    randasfix.psfixcode(n) = code;
    if (options.verbose) screen() << ff("asfix", n, "  ", name, code) << '\n';
    block_line(status, incomplete);
  }
}

// Reads two kinds of entry: SUM lines, which define weighted sums of components, and VRA or COR
// lines, which define ratios and correlations. The two kinds have separate counters and tables.
void ParfileReader::read_seplus() {
  ppline.block_mode = true;
  auto& u = usrdefcovs;
  // The tables are made on the first block only and the counters are not reset, so a further SE+
  // block adds to the entries of an earlier one.
  if (!u.addcovname.allocated()) {
    u.addcovname.alloc(max_sums);
    // Row 0 of a column holds the number of terms of that sum, rows 1 to 33 the component numbers;
    // the weights sit in the same rows of fcovadd.
    u.icovadd.alloc_b(Bounds{0, max_terms}, Bounds{1, max_sums});
    u.fcovadd.alloc(max_sums, max_sums);
    u.addgpname.alloc(max_ratios);
    u.igpadd.alloc(4, max_ratios);
  }
  const char* incomplete = "Additional SE block incomplete !";
  block_line(status, incomplete);
  while (!is_end()) {
    const std::string kind = ppline.pline.substr(0, 3);
    const bool sum = kind == "SUM";
    if (!sum && kind != "VRA" && kind != "COR") rdpar_err("Invalid add. SE code found !");
    if (!optw::next_token()) rdpar_err("Name of additional SE missing");
    const std::string name = optw::token().substr(0, 14);
    if (sum) {
      if (u.naddsigs + 1 > max_sums)
        screen_stop(ff("too many additional covariances"), ff("maximum allowed is", max_sums));
      const int n = ++u.naddsigs;
      u.addcovname(n) = name;
      int32_t m = 0;
      while (optw::next_token()) {
        const std::string t = optw::token();
        // Raised and tested before the term is stored, so m is a valid row of both tables at the
        // end of the loop.
        if (++m > max_terms)
          screen_stop(ff("too many components in add. cov."), ff("maximum allowed is", max_terms));
        int32_t i = 0;
        double w = 1.0;
        // A term is a component number with an optional weight in brackets. "5(0.5)" gives i = 5
        // and w = 0.5; a plain "5" has no bracket, so the whole token is the number and the weight
        // stays 1.
        const size_t p = t.find('(');
        bool ok = free_int(t.substr(0, p), i) == NumStatus::ok;
        if (ok && p != std::string::npos) {
          const size_t q = t.find(')', p);
          // The closing bracket has to be the last character, so "5(0.5)x" or a term without it is
          // an error and no part of it is dropped silently.
          ok = q != std::string::npos && q + 1 == t.size() &&
               free_real(t.substr(p + 1, q - p - 1), w) == NumStatus::ok;
        }
        if (!ok) rdpar_err("Error reading component of additional SE : \"" + t + "\"");
        u.icovadd(m, n) = i;
        u.fcovadd(m, n) = w;
      }
      // Written only after the last term, when the count is known.
      u.icovadd(0, n) = m;
    } else {
      if (u.naddgps + 1 > max_ratios)
        screen_stop(ff("too many additional genetic parameters"), ff("maximum allowed is", max_ratios));
      const int n = ++u.naddgps;
      u.addgpname(n) = name;
      // A ratio takes two numbers, a correlation three. Row 1 of igpadd holds the kind, 1 for a
      // ratio and 2 for a correlation, and this is what the listing at the end tests.
      const int nv = kind == "VRA" ? 2 : 3;
      u.igpadd(1, n) = kind == "VRA" ? 1 : 2;
      int32_t v[3] = {0, 0, 0};
      if (ppline.i2 + 1 > 90 || free_ints(pline_text(ppline.i2 + 1, 90), v, nv) != NumStatus::ok)
        rdpar_err("Error reading components of additional SE");
      // The numbers follow the kind, so v[0] goes to row 2 and the third number of a correlation
      // to row 4.
      for (int r = 0; r < nv; ++r) u.igpadd(2 + r, n) = v[r];
    }
    block_line(status, incomplete);
  }
  if (options.verbose) {
    screen() << ff(" Additional covariances & parameters defined") << '\n';
    for (int n = 1; n <= u.naddsigs; ++n) screen() << ff("sum", n, "  ", u.addcovname(n)) << '\n';
    for (int n = 1; n <= u.naddgps; ++n)
      screen() << ff(u.igpadd(1, n) == 1 ? "ratio" : "correlation", n, "  ", u.addgpname(n)) << '\n';
  }
}

// Fills fix_ivarno, with a column for each random effect k from 0. Row 0 holds the number of fixed
// components, or -99 if the whole matrix is fixed; row i holds the running number of component i
// among the fixed ones, 0 if it is free.
void ParfileReader::read_fixvar() {
  // The effect names, orders of fit and matrices looked up below come from the covariance blocks,
  // so those have to be read first.
  if (!(resid_given && numbers.krand >= 1)) {
    errl(3, ff("Information on variances components to be \"fixed\" needs to"));
    errl(4, ff("be given *after* covariance matrices have been specified !"));
    rrdpar_err("Move block to bottom of .par file");
  }
  auto& tab = fixparameters.fix_ivarno;
  if (!tab.allocated()) {
    // Rows are needed up to the largest order of fit of all effects, since the columns share one
    // table.
    int32_t mk = 0;
    for (int k = 0; k <= numbers.mrand; ++k) mk = std::max(mk, model.kkfit(k));
    tab.alloc_b(Bounds{0, mk}, Bounds{0, numbers.mrand});
  }
  ppline.capital = false;
  ppline.block_mode = true;
  const char* incomplete = "Fix parameters block incomplete !";
  block_line(status, incomplete);
  // a further block adds to the components fixed by an earlier one
  options.fixvariances = true;

  while (!is_end()) {
    const std::string name = rtrim(pline_text(1, ppline.i2));
    // Starts at -1 because 0 is a valid effect number in the search below.
    int k = -1;
    for (int j = 0; j <= numbers.krand; ++j)
      if (rtrim(model.krandom(j)) == name) {
        k = j;
        break;
      }
    if (k < 0) {
      int l = 1;
      errl(l++, ff("Random effect for which covariances are to be fixed", " not found"));
      errl(l++, ff("  ... looking for: \"", name, "\""));
      // The loop stops while l is still within the buffer, which keeps a line for the closing
      // message when there are many effects.
      for (int j = 0; j <= numbers.krand && l < errorlines_t::nlines; ++j)
        errl(l++, ff("  ... valid names: \"", model.krandom(j), "\"", j));
      errl(l, ff("? typing error in parameter file ?"));
      write_errlines(1, l, true);
    }
    fixparameters.fixedrand(k) = true;
    screen() << ff("Fixing covariances for \"", name, "\"", k) << '\n';
    const int q = model.kkfit(k);
    const bool has = optw::next_token();
    const std::string t = optw::token();
    const bool all = t == "ALL" || t == "all";
    if (model.diagonal(k)) {
      if (all) {
        // ALL replaces whatever an earlier entry stored: with every component fixed, component i
        // is also the i-th fixed one.
        tab(0, k) = -99;
        for (int i = 1; i <= q; ++i) tab(i, k) = i;
      } else {
        if (!has) rdpar_err("Variances to be fixed missing (their numbers or ALL)");
        // Numbering continues from components fixed earlier for this effect; the maximum turns the
        // -99 mark into 0.
        int32_t count = std::max(tab(0, k), 0);
        // The first token was already fetched for the comparison with ALL, so it is used before
        // the next one is asked for.
        do {
          int32_t i = 0;
          if (free_int(optw::token(), i) != NumStatus::ok)
            rdpar_err("Error reading no. of variance to be fixed");
          if (i < 1 || i > q) rdpar_err("No. of variance to be fixed out of range");
          if (options.verbose)
            screen() << ff("fix variance component", i, "for random effect \"", name, "\"") << '\n';
          // A repeated component keeps its first number and is not counted twice. With "3 1 3",
          // row 3 gets 1, row 1 gets 2, the second 3 changes nothing and the count is 2. A matrix
          // already fixed as a whole is left as it is.
          if (tab(0, k) != -99 && tab(i, k) == 0) tab(i, k) = ++count;
        } while (optw::next_token());
        if (tab(0, k) != -99) tab(0, k) = count;
      }
      screen() << ff("fix_ivarno", k) << ivarno_column(k) << '\n';
    } else {
      if (!all) {
        screen() << ff("can only fix complete non-diagonal covar.", " matrix") << '\n';
        tvn_notyet();
      }
      tab(0, k) = -99;
      screen() << ff(k) << ivarno_column(k) << '\n';
      // Looks for an exact identity matrix, walking the packed upper triangle row by row; for
      // order 3 the values must be 1 0 0 1 0 1. An order of 0 does not count as identity. The
      // break leaves the inner loop only, and the outer one ends through its test of ident.
      bool ident = q > 0;
      int64_t p = 0;
      for (int i = 1; i <= q && ident; ++i)
        for (int j = i; j <= q; ++j) {
          const double v = model.cov(++p, k);
          if (v != (i == j ? 1.0 : 0.0)) {
            ident = false;
            break;
          }
        }
      if (ident) {
        model.identity(k) = true;
        screen() << ff(" ... matrix found to be equal to identity") << '\n';
        tvn_caution();
      }
    }
    block_line(status, incomplete);
  }
  if (options.details) {
    ppline.capital = true;
    screen() << ff("fix_ivarno") << '\n';
    for (int64_t k = tab.lbound(2); k <= tab.ubound(2); ++k) screen() << ff(static_cast<int32_t>(k)) << ivarno_column(static_cast<int>(k)) << '\n';
  }
}

}  // namespace tvn
