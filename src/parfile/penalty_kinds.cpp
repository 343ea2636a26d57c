// Readers of the penalty kinds: penalties on canonical eigenvalues (CANEIG,
// and KANEIG with a Beta distribution), on correlations with a Beta
// distribution (PACPAC, KORREL) and on covariance or correlation matrices
// towards a target (COVARM, CORREL), with the tuning entry of a kind line.
#include <string>

#include "parfile/penalty.h"
#include "parfile/reader.h"

#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/penalties.h"
#include "common/ppline.h"

namespace tvn {

using pen::has_token;
using pen::line_msg;
using pen::screen_stop;
using pen::stop_lines;
using pen::token;

namespace {

void next_token() { next_var(ppline.i1, ppline.i2); }

// Tests a single tuning factor just read.
void check_ptune(NumStatus st, double value) {
  // The status is tested first, since the value means nothing after a failed read. Zero passes the
  // second test.
  if (st != NumStatus::ok) stop_lines({ff("Error reading penalty tuning factor/method"), line_msg()});
  if (value < 0.0)
    stop_lines({ff("Penalty tuning factor must be positive!"), ff("  value found =", value)});
}

// The penalties on canonical eigenvalues are built for one random effect, or
// two in random-regression models.
void check_caneig_model() {
  if (!options.randreg && numbers.krand > 1)
    stop_lines({ff("Penalty on canonical eigenvalues: only implemented"),
                ff("for models with a single random effect!")});
  if (options.randreg && numbers.krand > 2)
    stop_lines({ff("Penalty on canonical eigenvalues: only implemented"),
                ff("for RR models with two random effects!")});
}

// The lists of penalised matrices over the covariance matrices 0..krand,
// made by the first line that names matrices. Covariance lines read after
// an earlier penalty line enlarge them, keeping what was set.
void ensure_pen_lists(bool beta) {
  auto& p = penalties;
  const int32_t kr = numbers.krand;
  // Only the first line that names matrices resets the count of matrices and sets one tuning
  // factor; later lines add to the lists and keep npenal unless they give their own.
  const bool first = !p.iirndpen.allocated();
  if (first) {
    p.nmatpen = 0;
    p.npenal = 1;
  }
  auto grow_i = [](Vec<int32_t>& v, int64_t lo, int64_t hi, int32_t fill) {
    if (v.allocated() && v.lbound() == lo && v.ubound() >= hi) return;
    // The copy is needed because the fill below overwrites the vector. Old entries go back to the
    // same index and new ones keep the filler.
    Vec<int32_t> old = v;
    v.alloc_b(Bounds{lo, hi});
    v.fill(fill);
    if (old.allocated())
      for (int64_t k = old.lbound(); k <= old.ubound(); ++k)
        if (k >= lo && k <= hi) v(k) = old(k);
  };
  alloc_or_stop("alloc iirndpen", [&] {
    // The two lists are inverse to each other: iirndpen gives the list position of a matrix (0 for
    // not penalised), jjrndpen the matrix at a position (-1 for none). Matrices count from 0 and
    // positions from 1, so krand = 2 allows up to three positions.
    grow_i(p.iirndpen, 0, kr, 0);
    grow_i(p.jjrndpen, 1, kr + 1, -1);
    // The sample sizes and the flags for the phenotypic target belong to the Beta kinds alone;
    // COVAR and CORRE lines leave them untouched.
    if (!beta) return;
    auto& x = penpac.xness;
    if (!x.allocated() || x.lbound() != 0 || x.ubound() < kr) {
      Vec<double> old = x;
      x.alloc_b(Bounds{0, kr});
      x.fill(0.0);
      // On the first line sample sizes left from before are dropped rather than carried over.
      if (old.allocated() && !first)
        for (int64_t k = old.lbound(); k <= old.ubound(); ++k)
          if (k >= 0 && k <= kr) x(k) = old(k);
    }
    auto& t = penpac.phentarg;
    if (!t.allocated() || t.ubound() < kr) {
      Vec<logical> old = t;
      t.alloc_b(Bounds{0, kr});
      t.fill(false);
      if (old.allocated())
        for (int64_t k = old.lbound(); k <= old.ubound(); ++k)
          if (k >= 0 && k <= kr) t(k) = old(k);
    }
  });
}

// Counts one more penalised matrix; the lists hold at most krand + 1.
void count_penmat() {
  auto& p = penalties;
  ++p.nmatpen;
  // The limit is the upper bound of jjrndpen, so callers must count before they store at position
  // nmatpen.
  if (p.nmatpen > numbers.krand + 1) screen_stop({ff("Too many random matrices to be penalized")});
}

void stop_ess() { stop_lines({line_msg(), ff("Failed to read or invalid ", "\"effective sample size\"")}); }

}  // namespace

// A decimal point at or to the right of the current token makes the entry a single factor;
// otherwise it is a count whose sign get_ptunes interprets. "0.5" gives npenal 1 and ptune 0.5,
// "5" asks for five values from the next line on, "0" for a file name and "-2" for two lines with
// ranges. The argument only selects the message of a failed count.
void ParfileReader::get_npen_ptune(bool canei) {
  auto& p = penalties;
  const int dot = find_char('.');
  if (dot > 0 && dot >= ppline.i1) {
    p.npenal = 1;
    double v = 0.0;
    const NumStatus st = free_real(pen::from_token(), v);
    check_ptune(st, v);
    p.ptune = v;
    return;
  }
  int32_t n = 0;
  if (free_int(pen::from_token(), n) != NumStatus::ok) {
    if (canei) screen_stop({ff("error reading no. of tuning factors ")});
    screen_stop({ff("GET_NPEN_TUNE: error reading no. of tuning factors "),
                 ff(ppline.i1, " ", rtrim(pen::from_token()))});
  }
  p.npenal = n;
}

void ParfileReader::pen_caneig() {
  auto& p = penalties;
  check_caneig_model();
  p.penchoice = "CANEIG";
  if (options.details) screen() << ff("PenChoice = ", p.penchoice) << '\n';
  // Defaults for a line that ends early or goes straight to its tuning entry. With nothing after
  // the kind word, npenal stays 1. The full order is form, scale, tuning entry: "LOG TIC 0.5"
  // gives LOGARITH, LOGISTIC and a factor of 0.5.
  p.pen_form = "LOGARITH";
  p.can_form = "LOGARITH";
  p.npenal = 1;
  p.bothlogs = false;

  next_token();
  if (!has_token()) return;
  if (pen::starts_digit_or_minus()) {
    get_npen_ptune(true);
    return;
  }
  const std::string form = pen::upper_n(token(), 3);
  if (form == "ORG") {
    p.pen_form = "ORIGINAL";
  } else if (form == "LOG") {
    p.pen_form = "LOGARITH";
    // The form was cut to three characters, so the token is fetched again to see a fourth: "LOGB"
    // in either case sets bothlogs.
    const std::string t = token();
    if (t.size() >= 4 && (t[3] == 'B' || t[3] == 'b')) p.bothlogs = true;
  } else if (form == "BET") {
    p.pen_form = "BETAORDS";
    // Changes the default scale for this form; a scale word that follows still overrides it.
    p.can_form = "ORIGINAL";
  } else {
    stop_lines({ff("Option: form of penalty on can. eigenvalues not", " recognised: ", "\"", form, "\"")});
  }
  if (options.details) screen() << ff(" pen_form = ", p.pen_form) << '\n';

  next_token();
  if (!has_token()) return;
  // The scale word may be left out, in which case this token is already the tuning entry.
  if (!pen::starts_digit_or_minus()) {
    const std::string scale = pen::upper_n(token(), 3);
    if (scale == "ORG") {
      p.can_form = "ORIGINAL";
    } else if (scale == "LOG") {
      p.can_form = "LOGARITH";
    } else if (scale == "TIC") {
      p.can_form = "LOGISTIC";
    } else if (scale == "NOC") {
      p.no_canon = true;
      p.can_form = "NO-CANON";
    } else {
      stop_lines({ff("Option: form of canon not recognised: ", "\"", scale, "\"")});
    }
    next_token();
    if (!has_token()) return;
  }
  get_npen_ptune();
}

void ParfileReader::penbeta_caneig() {
  auto& p = penalties;
  check_caneig_model();
  alloc_or_stop("alloc xness", [&] {
    penpac.xness.alloc_b(Bounds{0, 1});
    penpac.xness.fill(0.0);
  });
  next_token();
  if (!has_token()) stop_lines({ff("PENALTY KANEIG: no effective sample size?")});
  double ess = 0.0;
  // A sample size below 2 is refused in the same way as one that cannot be read; exactly 2 is
  // accepted.
  if (free_real(token(), ess) != NumStatus::ok || ess < 2.0) stop_ess();
  penpac.xness(0) = penpac.xness(1) = ess;

  p.can_form = "ORIGINAL";
  // A word shorter than three characters ends the loop and the rest of the line is not looked at.
  // Unknown longer words are reported and passed over, and of several scale words the last one
  // counts.
  for (next_token(); has_token() && ppline.i2 - ppline.i1 + 1 >= 3; next_token()) {
    const std::string w = pen::upper_n(token(), 3);
    if (w == "ORG") p.can_form = "ORIGINAL";
    else if (w == "LOG") p.can_form = "LOGARITH";
    else if (w == "FOR") p.force_check = true;
    else screen() << ff("pen form not recognized") << '\n';
  }
  // With npenal = 1 this makes get_ptunes take the sample size as the only tuning factor, without
  // reading another line.
  p.ptune = ess;
  p.npenal = 1;
  p.penchoice = "KANEIG";
  p.no_canon = false;
  penpac.make_target = false;

  errl(1, ff("Penalized REML: option chosen ", p.penchoice));
  errl(2, ff("                form of canonical eigenvalues", p.can_form));
  errl(3, ff("                value for ", "\"ESS\"", ess));
  errl(4, " ");
  write_errlines(1, 4, false);
}

void ParfileReader::penbeta_pacor(const std::string& kind5) {
  auto& p = penalties;
  p.penchoice = kind5 == "PACOR" ? "PACPAC" : "KORREL";
  p.no_canon = true;
  penpac.pacpac = true;
  options.penalize = true;
  // The lists have to exist before a position is counted, because their first creation sets
  // nmatpen back to 0.
  ensure_pen_lists(true);
  count_penmat();

  std::string target = "IDENT";
  next_token();
  if (!has_token()) stop_lines({line_msg(), ff("Read error for variable 2")});
  // The target word is optional, and a word of five or more characters may just as well be a
  // matrix name. Only IDENT and PHENV move on to the next token: "PHENV G1 50" shrinks G1 towards
  // the phenotypic target, while "G1 50" keeps the default.
  if (ppline.i2 - ppline.i1 + 1 >= 5) {
    target = pen::upper_n(token(), 5);
    if (target == "IDENT" || target == "PHENV") {
      next_token();
      if (!has_token()) stop_lines({line_msg(), ff("Read error for variable 2")});
    }
  }
  const std::string name = token();
  const int32_t k = pen::find_matrix(name);
  if (k < 0) pen::stop_no_matrix(name);
  if (target == "PHENV") penpac.phentarg(k) = true;
  p.iirndpen(k) = p.nmatpen;
  p.jjrndpen(p.nmatpen) = k;
  // some matrix shrinks towards the phenotypic correlations (over all lines)
  penpac.make_target = false;
  for (int64_t m = penpac.phentarg.lbound(); m <= penpac.phentarg.ubound(); ++m)
    if (penpac.phentarg(m)) penpac.make_target = true;

  next_token();
  if (!has_token()) stop_lines({ff("PENALTY PACORR: no effective sample size?")});
  double ess = 0.0;
  if (free_real(token(), ess) != NumStatus::ok || ess < 2.0) stop_ess();
  // Kept for each matrix, so lines for different matrices can have different sizes; ptune holds
  // that of the latest line.
  penpac.xness(k) = ess;
  p.ptune = ess;

  errl(1, ff("Penalized REML: option chosen ", p.penchoice));
  errl(2, ff("                random effect ", rtrim(model.krandom(k))));
  errl(3, ff("                shrink towards phenotypic", static_cast<bool>(penpac.phentarg(k))));
  errl(4, ff("                value for ", "\"ESS\"", ess));
  errl(5, " ");
  write_errlines(1, 5, false);
}

void ParfileReader::pen_covar(const std::string& kind5) {
  auto& p = penalties;
  p.no_canon = true;
  p.penchoice = kind5 == "COVAR" ? "COVARM" : "CORREL";
  ensure_pen_lists(false);
  while (true) {
    next_token();
    // Option words may stand before, between or after the matrix names. Any other word of five or
    // more characters leaves this loop and is taken as a name below.
    while (has_token() && ppline.i2 - ppline.i1 + 1 >= 5) {
      const std::string w = pen::upper_n(token(), 5);
      if (w == "PHENV") {
        p.read_pentarget = false;
        if (options.continew) p.best2phen = true;
        else p.no_unpen = false;
      } else if (w == "KLDIV") {
        p.kulleib = true;
      } else {
        break;
      }
      next_token();
    }
    if (!has_token()) break;
    // A digit or minus sign marks the tuning entry, which ends the list, so a matrix whose name
    // starts that way cannot be selected here. "PHENV A B 3" puts A and B at positions 1 and 2 and
    // asks for three factors.
    if (pen::starts_digit_or_minus()) {
      get_npen_ptune();
      break;
    }
    count_penmat();
    const std::string name = token();
    const int32_t k = pen::find_matrix(name);
    if (k < 0) pen::stop_no_matrix(name);
    p.iirndpen(k) = p.nmatpen;
    p.jjrndpen(p.nmatpen) = k;
  }
  // The count runs over all lines of this kind, so a later line without names passes when an
  // earlier one gave some.
  if (p.nmatpen == 0) stop_lines({ff("Error: No matrices to be penalized have been given!")});
}

}  // namespace tvn
