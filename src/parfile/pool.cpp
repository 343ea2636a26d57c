// The POOL block: options of the runs that pool the covariance estimates of
// analyses of subsets of traits, its penalty line and the minimal model of a
// parameter file without a MODEL block.
#include <cmath>
#include <string>
#include <vector>

#include "common/filenames.h"
#include "common/freeread.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/penalties.h"
#include "common/plpool.h"
#include "common/ppline.h"
#include "parfile/penalty.h"
#include "parfile/reader.h"

namespace tvn {

using pen::has_token;
using pen::line_msg;
using pen::screen_stop;
using pen::stop_lines;
using pen::token;

namespace {

// ppline.i1 and i2 mark the current token for the whole parser, so moving them here also moves
// what token() and pen::after_token() see next.
void next_token() { next_var(ppline.i1, ppline.i2); }

void first_token() {
  ppline.i1 = 1;
  ppline.i2 = last_char(1);
}

// Tests the leading letters only: longer spellings of an option are accepted, while a word shorter
// than the key never matches.
bool starts_with(const std::string& word, const char* key) {
  return word.compare(0, std::string(key).size(), key) == 0;
}

// Trait name of the minimal model: "trait" with the number in one column
// up to 9 traits, in two up to 99, else "trat" with three columns.
std::string minpar_trait(int32_t i, int32_t nq) {
  // The width follows the number of traits and not the index, so the names of one run have equal
  // length. With nq = 12 every name has 7 characters, as have the "trat" names up to trait 999.
  if (nq <= 9) return "trait" + fmt_i(i, 1);
  if (nq <= 99) return "trait" + fmt_i(i, 2);
  return "trat" + (i <= 999 ? fmt_i(i, 3) : std::to_string(i));  // never "***"
}

}  // namespace

// Sets up the model arrays that a MODEL block would otherwise have supplied. It takes all sizes
// from numbers.krand, nq and mrand, so these must be known before the MINPAR line is read.
void ParfileReader::pool_minpar() {
  const int32_t kr = numbers.krand, nq = numbers.nq, mr = numbers.mrand;
  alloc_or_stop("alloc kranno99", [&] {
    model.kranno.alloc(kr, nq);
    model.kranno.fill(0);
    model.kovrnd.alloc(kr);
    // Every effect starts as "IDE"; pool_covcodes later changes the effects named on DIRADD and
    // MATADD lines to "NRM".
    model.kovrnd.fill("IDE");
    model.nranno.alloc(mr, nq);
    model.nranno.fill(0);
    model.nnq.alloc(kr);
    model.nnq.fill(0);
    model.ksigam.alloc(kr + 2);
    model.ksigam.fill(false);
    model.kqrun.alloc_b(Bounds{1, 2 * static_cast<int64_t>(nq)}, Bounds{0, kr + 2});
    model.kqrun.fill(0);
    // Each matrix, the residual one at 0 included, covers all traits in their own order. With nq =
    // 3 and kr = 1, rows 1 to 3 of columns 0 and 1 hold 1, 2, 3, while rows 4 to 6 and columns 2
    // and 3 stay 0.
    for (int32_t k = 0; k <= kr; ++k)
      for (int32_t i = 1; i <= nq; ++i) model.kqrun(i, k) = i;
    model.semiprnd.alloc(kr);
    model.semiprnd.fill(false);
    model.semipno.alloc(kr);
    model.semipno.fill(0);
    model.mark_sigam.alloc(mr, nq);
    model.mark_sigam.fill(1);
    if (!model.trait.allocated() || model.trait.ubound() < nq) {
      Vec<std::string> old = model.trait;
      model.trait.alloc(nq);
      for (int64_t t = 1; t <= std::min<int64_t>(old.ubound(), nq) && old.allocated(); ++t)
        model.trait(t) = old(t);
    }
  });
  // Generated names replace whatever stood in elements 1 to nq, also where the array was large
  // enough to be kept.
  for (int32_t i = 1; i <= nq; ++i) model.trait(i) = minpar_trait(i, nq);
}

// Works through the block line by line up to its END. Each option is handled while its line is
// current, and the next line is fetched at the foot of the loop, so a handler that reads
// continuation lines must stop on the last one that belongs to it.
void ParfileReader::get_poolopts() {
  // The main loop got here on the three letters "POO" alone; a pooling run insists on the fourth.
  if (options.poolcovs) {
    std::string w = ppline.pline.substr(0, 4);
    capitalise(w, 4);
    if (w != "POOL") rdpar_err("Invalid descriptor !");
  }
  // Both modes hold for the lines of the block. They need no reset at its end, as next_keyline
  // sets them again before it reads the next top-level line.
  ppline.capital = false;
  ppline.block_mode = true;
  plpool.pseuped_inbuilt = false;
  plpool.part_singlin = false;
  // Defaults come before any option is read, so that SMALL, DELTAL, SINGLE, PENALTY and PSEUPED
  // lines can overwrite them in whatever order they stand.
  penalties.npenal = 0;
  plpool.part_small = numbers.small;
  plpool.part_deltal = 0.005;
  bool first_option = true;

  get_pline(status);
  if (status != 0) {
    // the POOL line stays current and is taken as an option line
    if (options.poolcovs) rdpar_err("Invalid descriptor found !");
    rdpar_err("POOL block not complete ?");
  }
  bool end = ppline.pline.compare(0, 3, "END") == 0;

  if (!options.poolcovs) {
    // the options serve pooling runs only: passed over up to the block end
    while (!end) {
      get_pline(status);
      if (status != 0) rdpar_err("POOL block not complete ?");
      end = ppline.pline.compare(0, 3, "END") == 0;
    }
  }

  while (!end) {
    first_token();
    std::string word = pen::upper_n(token(), 20);
    if (starts_with(word, "PSEUPED") || starts_with(word, "PSEUDOP")) {
      get_pseudoped();
    } else if (starts_with(word, "PENALTY")) {
      get_pool_penal();
    } else if (starts_with(word, "SMALL")) {
      double v = 0.0;
      if (free_real(pen::after_token(), v) != NumStatus::ok)
        stop_lines({ff("Error: reading limit for smallest eigenvalue"), line_msg()});
      // The test for NaN has to be separate, because a comparison of NaN with 1 is false and would
      // let it through.
      if (v > 1.0 || std::isnan(v)) stop_lines({ff("Error: limitfor smallest eigenvalue > 1"), line_msg()});
      // the limit holds on the scale of each pooled matrix's own variances,
      // where only a matrix without correlations has no eigenvalue below 1
      if (v == 1.0)
        stop_lines({ff("Error: limit for smallest eigenvalue of 1: it must be below 1"),
                    ff(" ... it holds for each pooled matrix on the scale of its variances (its correlations),"),
                    ff(" ... where every matrix with a correlation has an eigenvalue below 1"), line_msg()});
      plpool.part_small = v;
    } else if (starts_with(word, "DELTAL")) {
      double v = 0.0;
      if (free_real(pen::after_token(), v) != NumStatus::ok)
        stop_lines({ff("Error: reading convergence criterion ", "\"DeltaL\""), line_msg()});
      plpool.part_deltal = v;
      // Only a warning: the value has been stored and the last argument of write_errlines lets the
      // run go on. 0.03 is reported, 0.02 is not.
      if (v > 0.02) {
        errl(1, ff("Warning: convergence criterion \"DeltaL\" too large?"));
        errl(2, line_msg());
        write_errlines(1, 2, false);
      }
    } else if (starts_with(word, "SINGLE")) {
      next_token();
      if (!has_token()) stop_lines({ff("Error: reading name of SINGLE input file"), line_msg()});
      filenames.part_sinfile = token();
      plpool.part_singlin = true;
      screen() << ff("Expect to read part estimates from single file ", "\"", filenames.part_sinfile, "\"")
               << '\n';
    } else if (starts_with(word, "MINPAR")) {
      // The options after it depend on it: get_pseudoped asks options.minpar whether code lines
      // follow a PHS or HFS line, and pool_covcodes fills the structure codes that pool_minpar has
      // allocated.
      if (!first_option)
        stop_lines({ff("\"Minimum\" parameter file option must be given"),
                    ff(" as the *first* option in the POOL block")});
      screen() << ff("\"Minimum\" parameter file option found") << '\n';
      options.minpar = true;
      pool_minpar();
    } else {
      rdpar_err("Invalid descriptor found !");
    }
    first_option = false;
    get_pline(status);
    if (status != 0) rdpar_err("POOL block not complete ?");
    screen() << ff(rtrim(ppline.pline)) << '\n';
    end = ppline.pline.compare(0, 3, "END") == 0;
  }

  // Reached in runs that passed over the options too. Without MINPAR the MODEL block must
  // therefore have been read to its END before the POOL block starts.
  if (!options.minpar && !model_complete)
    stop_lines({ff("Error: Model not set but no \"MINPAR\" option")});
  // These bounds for canonical eigenvalues come from the general limit numbers.small; a SMALL line
  // changes plpool.part_small and leaves them alone. A limit of 0.001 would give the range 0.001
  // to 0.999.
  penalties.ceig_min = numbers.small;
  penalties.ceig_max = 1.0 - numbers.small;
}

// Reads the kind of penalty first and then its tuning factors. The kinds share the tuning code at
// the end, except KANEIG, which reads its own list of values and returns early.
void ParfileReader::get_pool_penal() {
  auto& p = penalties;
  next_token();
  // The kinds are told apart by their first five letters, so a shorter word cannot name one.
  if (!has_token() || ppline.i2 - ppline.i1 + 1 < 5)
    stop_lines({ff("PENALTY - Line too short to read penalty form"), line_msg()});
  // one penalty per block: a second line would replace the factors of the first
  if (pool_penal_read) stop_lines({ff("POOL: only one PENALTY line allowed in the POOL block"), line_msg()});
  pool_penal_read = true;
  options.penalize = true;
  p.no_canon = true;
  const std::string w5 = pen::upper_n(token(), 5);

  if (w5 == "CANEI") {
    p.penchoice = "CANEIG";
    next_token();
    if (!has_token())
      stop_lines({ff("Penalty type for can. eigenvalues missing: expect ORG or LOG"), line_msg()});
    // Exactly three letters are compared, so the form must be written as ORG; "ORIGINAL" is cut to
    // "ORI" and stops the run.
    const std::string f = pen::upper_n(token(), 3);
    if (f == "ORG") {
      p.pen_form = "ORIGINAL";
      p.bothlogs = false;
    } else if (f == "LOG") {
      p.pen_form = "LOGARITH";
      p.bothlogs = true;
    } else {
      stop_lines({ff("Penalty type for can. eigenvalues unknown: ", "\"", f, "\""), line_msg()});
    }
  } else if (w5 == "COVAR" || w5 == "CORRE") {
    p.penchoice = w5 == "COVAR" ? "COVARM" : "CORREL";
    plpool.make_pentarget = false;
    // Looks ahead with copies, so that ppline stays on the kind if the next token is already the
    // tuning factor. In "COVARM 1.5" the current token remains COVARM and 1.5 is read after it; in
    // "COVARM MAKETAR 1.5" the current token becomes MAKETAR first. An end position above 90 means
    // that the line has no further token.
    int32_t f = ppline.i1, l = ppline.i2;
    next_var(f, l);
    const bool value = l <= 90 && (is_digit(ppline.col(f)) || ppline.col(f) == '.');
    if (!value) {
      ppline.i1 = f;
      ppline.i2 = l;
      if (pen::upper_n(token(), 7) == "MAKETAR") {
        if (numbers.krand < 1)
          stop_lines({ff("Option MAKETAR for model w/out RE ", "fitted is nonsense")});
        plpool.make_pentarget = true;
      }
    }
  } else if (w5 == "KANEI") {
    errl(1, ff("POOL: Penalty on canonical eigenvalues assuming Beta distr."));
    write_errlines(1, 1, false);
    next_token();
    if (!has_token()) stop_lines({ff("PENALTY KANEIG: line too short")});
    double v = 0.0;
    // Absolute values below 2 are neither a valid sample size nor a count for a list, and the
    // upper bound keeps the count within 32 bits. NaN fails the first comparison.
    const bool ok = free_real(token(), v) == NumStatus::ok && std::fabs(v) >= 2.0 &&
                    std::fabs(v) < 2147483647.0;
    if (!ok) stop_lines({line_msg(), ff("Failed to read  ", "\"effective sample size\"")});
    // The sign selects the meaning: 50 is a single sample size for the penalty, whereas -3
    // announces three sizes that start on the next line.
    const int32_t n = v >= 2.0 ? 1 : static_cast<int32_t>(std::lround(std::fabs(v)));
    std::vector<double> ess;
    if (n == 1) {
      ess.push_back(v);
    } else {
      // conti_line leaves the first value as the current token, which is why list_next is called
      // only from the second value on.
      conti_line();
      for (int32_t k = 1; k <= n; ++k) {
        if (k > 1) pen::list_next();
        double x = 0.0;
        if (free_real(token(), x) != NumStatus::ok) {
          errl(1, line_msg());
          errl(2, ff("Error: trying to read tuning factor", k));
          const int last = k >= 2 ? pen::value_lines(3, "   values read so far", ess) : 2;
          write_errlines(1, last, true);
        }
        if (x < 2.0) screen_stop({ff("invalid value for ESS", x)});
        ess.push_back(x);
      }
      screen() << ff("POOL: no. of values for ESS =", n) << '\n';
      for (double x : ess) screen() << ff(x) << '\n';
    }
    alloc_or_stop("all ptvec1", [&] {
      // Element 0 is kept as 0 and the factors stand in 1 to n, the same layout as for the other
      // kinds of penalty.
      p.ptvec.alloc_b(Bounds{0, n});
      p.ptvec.fill(0.0);
    });
    for (int32_t k = 1; k <= n; ++k) p.ptvec(k) = ess[static_cast<size_t>(k - 1)];
    p.npenal = n;
    p.can_form = "ORIGINAL";
    p.penchoice = "KANEIG";
    penpac.make_target = false;
    // The values just stored are the tuning factors of this kind, so the common reading below must
    // not look for another one.
    return;
  } else if (w5 == "PACPA" || w5 == "KORRE") {
    errl(1, ff("POOL: Penalty on partial correlations assuming Beta distr."));
    write_errlines(1, 1, false);
    tvn_notyet();
  } else {
    stop_lines({ff("Choice of penalty: invalid option ", w5), line_msg()});
  }

  // the tuning value after the current token
  double t = 0.0;
  if (free_real(pen::after_token(), t) != NumStatus::ok)
    stop_lines({ff("Penalty: failed to read tuning factor"), line_msg()});
  p.ptune = t;
  // A negative whole number is a count: -3 takes three factors from the following input, and -1
  // takes one. A positive number is the factor itself. Zero and negative fractions such as -1.5
  // fit neither case and stop the run in the last branch.
  if (t < 0.0 && t == std::floor(t)) {
    // Keeps the negated count within the range of a 32-bit integer before the cast.
    if (t < -2147483647.0) stop_lines({ff("Penalty: failed to read *all* tuning factors"), line_msg()});
    const int32_t n = static_cast<int32_t>(-t);
    conti_line();
    FreeReader r(ppline.pline);
    std::vector<double> v;
    for (int32_t k = 1; k <= n; ++k) {
      double x = 0.0;
      if (r.next(x) != ReadStatus::ok)
        stop_lines({ff("Penalty: failed to read *all* tuning factors"), line_msg()});
      v.push_back(x);
    }
    alloc_or_stop("all ptvec", [&] {
      p.ptvec.alloc_b(Bounds{0, n});
      p.ptvec.fill(0.0);
    });
    for (int32_t k = 1; k <= n; ++k) p.ptvec(k) = v[static_cast<size_t>(k - 1)];
    p.npenal = n;
  } else if (t > 0.0) {
    alloc_or_stop("all ptvec4", [&] {
      p.ptvec.alloc_b(Bounds{0, 1});
      p.ptvec(0) = 0.0;
      p.ptvec(1) = t;
    });
    p.npenal = 1;
  } else {
    stop_lines({ff("Penalty: tuning factor must be positive", t), line_msg()});
  }
}

}  // namespace tvn
