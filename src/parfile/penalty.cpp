// Penalty lines of the SPECIAL block: the choice among penalty kinds, the
// stop rule, the range of canonical eigenvalues, the split of the traits and
// the tuning factors that follow a kind line.
#include <fstream>
#include <string>
#include <vector>

#include "common/filenames.h"
#include "common/units.h"
#include "common/freeread.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/penalties.h"
#include "common/ppline.h"
#include "parfile/penalty.h"
#include "parfile/reader.h"

namespace tvn {

using pen::line_msg;
using pen::screen_stop;
using pen::stop_lines;

namespace {

// Kind of penalty a kind word selects ("" when it is none).
std::string kind_of(const std::string& w5) {
  // The argument must already be cut to five characters and upper-cased, as penreml_opts does. The
  // returned names are the values that penchoice takes and that later tests compare with.
  if (w5 == "CANEI") return "CANEIG";
  if (w5 == "KANEI") return "KANEIG";
  if (w5 == "PACOR") return "PACPAC";
  if (w5 == "KORRE") return "KORREL";
  if (w5 == "COVAR") return "COVARM";
  if (w5 == "CORRE") return "CORREL";
  return "";
}

// Second token "LIMIT...": the drop of the unpenalised log L at which the
// series of tuning factors stops.
void pen_limit() {
  // The number is read from the sixth character of the token onwards, so "LIMIT3.84" and "LIMIT
  // 3.84" both give 3.84. A failed read leaves penliklim and limitlogl as they were, and the line
  // is passed over after a pause.
  double v = 0.0;
  if (free_real(pline_text(ppline.i1 + 5, 90), v) == NumStatus::ok) {
    penalties.penliklim = v;
    penalties.limitlogl = true;
    return;
  }
  screen() << ff("Penalty: failed to read limit of change in log L") << '\n'
           << ff(" Ignored ...") << '\n';
  programmed_pause();
}

// Second token "EIGRA...": admissible range of canonical eigenvalues.
void pen_eigrange() {
  const std::string text = pen::after_token();
  FreeReader r(text);
  double lo = 0.0, up = 0.0;
  if (r.next(lo) != ReadStatus::ok || r.next(up) != ReadStatus::ok)
    stop_lines({ff("Penalty: failed to read range for order statistics")});
  // The two bounds may come in either order: "0.9 0.1" is taken as 0.1 to 0.9. The swap has to
  // precede the tests, which look at the upper bound for 1 and the lower bound for 0 only.
  if (up < lo) std::swap(lo, up);
  if (up > 1.0) stop_lines({ff(" Invalid value for upper limit of cam eigenvalues", up)});
  if (lo < 0.0) stop_lines({ff(" Invalid value for lower limit of can. eigenvalues", lo)});
  // Limits of exactly 0 and 1 are accepted but pulled inwards by numbers.small, which keeps the
  // stored range off the end points of the unit interval.
  penalties.lambda_low = std::max(lo, numbers.small);
  penalties.lambda_upp = std::min(up, 1.0 - numbers.small);
  penalties.lrange_set = true;
}

// Second token "SPLIT<type>": two groups of traits, only recorded.
void pen_split() {
  // The type letter stands directly behind the word and the two counts follow it: with nq = 5,
  // "SPLITA 3 2" gives type A, traits 1 to 3 against traits 4 to 5. A blank after "SPLIT" fails
  // the test of the type.
  const int c = ppline.i1 + 5;
  std::string type(1, c <= 90 ? ppline.col(c) : ' ');
  capitalise(type, 1);
  if (type != "A" && type != "B" && type != "C")
    stop_lines({ff("SPECIAL: PENALTY SPLIT - Type must be A, B or C"), line_msg()});
  const std::string text = pline_text(c + 1, 90);
  FreeReader r(text);
  int32_t n1 = 0, n2 = 0;
  if (r.next(n1) != ReadStatus::ok || r.next(n2) != ReadStatus::ok)
    stop_lines({ff("SPECIAL: PENALTY SPLIT - Failed to read no. traits"), line_msg()});
  // Added in 64 bits so that two large counts cannot overflow before the comparison.
  if (static_cast<int64_t>(n1) + n2 != numbers.nq)
    stop_lines({ff("SPECIAL: PENALTY SPLIT - no.s traits do not sum to total"), line_msg()});
  // both groups must hold traits
  if (n2 >= numbers.nq || n1 < 1 || n2 < 1)
    stop_lines({ff("SPECIAL: PENALTY SPLIT - no. traits invalid"), line_msg()});
  // penchoice is set by the reader of a kind line, so the COVAR line has to come before the SPLIT
  // line. The settings are stored only after this last test.
  if (penalties.penchoice != "COVARM")
    stop_lines({ff("SPECIAL: PENALTY SPLIT - only valid with COVAR set"), line_msg()});
  penalties.split_type = type;
  penalties.npen1 = n1;
  penalties.npen2 = n2;
  penalties.splitpen = true;
  screen() << ff("SPLIT penalty selected: Traits 1 to", n1, " vs. traits", n1 + 1, " to", numbers.nq)
           << '\n';
}

// Screen summary of the settings of a penalty line.
void pen_summary() {
  auto& p = penalties;
  auto& s = screen();
  if (p.npenal == 1) {
    s << ff("Penalized estimation: single tuning factor  =", p.ptvec(1)) << '\n';
  } else {
    // The count and the factors are final here, because penreml_opts calls this after get_ptunes:
    // for a file or for ranges npenal is by then the number of values found.
    s << ff("Penalized estimation: no. of tuning factors =", p.npenal) << '\n';
    for (int k = 1; k <= p.npenal; ++k) s << ff(k, p.ptvec(k)) << '\n';
  }
  if (p.limitlogl) s << ff("Stop when change in log L exceeds:  value   = ", p.penliklim) << '\n';
  s << ff("Choice of form of penalization              = ", p.penchoice) << '\n';
  if (p.penchoice == "CANEIG" || p.penchoice == "KANEIG") {
    s << ff("Parameterization                            = ", p.can_form) << '\n';
  } else {
    s << ff("No. of matrices to be penalized             = ", p.nmatpen) << '\n';
    for (int i = 1; i <= p.nmatpen; ++i) {
      // jjrndpen leads from the position in the list of penalised matrices to the matrix number.
      // Its filler is -1, which prints as "?"; 0 is a valid matrix number.
      const int32_t k = p.jjrndpen(i);
      s << ff(i, "  ", k >= 0 ? rtrim(model.krandom(k)) : std::string("?")) << '\n';
    }
  }
}

// Tuning factors from a file, one per line; the count ends at the first line
// that does not read as a number.
std::vector<double> tune_file(const std::string& name) {
  // Checked before the file is opened, so that a name that is not a regular file is dealt with
  // first.
  require_regular_input(rtrim(name), "Tuning factors file");
  std::ifstream f(name);
  if (!f.is_open()) screen_stop({ff("Error: Failed to open file ", "\"", rtrim(name), "\"")});
  std::vector<double> v;
  std::string rec;
  for (int64_t n = 0; read_text_line(f, rec, rtrim(name), n); ++n) {
    if (rec.find_first_not_of(" \t\r") == std::string::npos) continue;  // a read passes blank lines
    double x = 0.0;
    // Values already read are kept and the rest of the file is ignored, so a heading on the first
    // line gives an empty list, on which get_ptunes stops.
    if (free_real(rec, x) != NumStatus::ok) break;
    v.push_back(x);
  }
  return v;
}

}  // namespace

void ParfileReader::penreml_opts() {
  // Set before the second token is looked at, so a LIMIT or EIGRA line switches the penalty on as
  // well.
  options.penalize = true;
  ppline.i1 = 1;
  // Marks the first word of the line as the current token, from which next_var moves on to the
  // penalty word.
  ppline.i2 = last_char(1);
  next_var(ppline.i1, ppline.i2);
  if (!pen::has_token() || ppline.i2 - ppline.i1 + 1 < 5)
    stop_lines({ff("SPECIAL: PENALTY - Line too short: trying to read penalty form"), line_msg()});
  const std::string w5 = pen::upper_n(pen::token(), 5);

  if (w5 == "LIMIT") {
    // LIMIT and EIGRA return early because they bring no tuning factors: going on to get_ptunes
    // could take the next lines of the parameter file for factors.
    pen_limit();
    return;
  }
  if (w5 == "EIGRA") {
    pen_eigrange();
    return;
  }
  if (w5 == "SPLIT") {
    pen_split();
  } else {
    const std::string kind = kind_of(w5);
    if (kind.empty()) screen_stop({ff("Choice of penalty: invalid option ", w5)});
    // One kind of penalty per parameter file: a second kind would reshape the
    // lists of the first.
    if (!penkind.empty() && penkind != kind)
      stop_lines({ff("SPECIAL: PENALTY - only one kind of penalty allowed"),
                  ff("  ... given before: ", penkind, "   on this line: ", kind), line_msg()});
    // Remembered across lines, so several lines of the same kind may follow each other and add
    // matrices. SPLIT lines do not touch it.
    penkind = kind;
    if (kind == "CANEIG") pen_caneig();
    else if (kind == "COVARM" || kind == "CORREL") pen_covar(w5);
    else if (kind == "PACPAC" || kind == "KORREL") penbeta_pacor(w5);
    else penbeta_caneig();
  }
  penalties.ceig_min = numbers.small;
  penalties.ceig_max = 1.0 - numbers.small;
  // Must follow the reader of the kind, which leaves penchoice, npenal and, for a factor given on
  // the line itself, ptune for it to work on.
  get_ptunes();
  // The flag pacpac is set for both PACOR and KORRE; these kinds print their own report in
  // penbeta_pacor and have no list of tuning factors to show.
  if (options.verbose && !penpac.pacpac) pen_summary();
}

// The sign of npenal tells where the factors come from: positive for that many values in the
// parameter file (or the single one in ptune), 0 for a file named on the next line, and negative
// for -npenal lines that each hold a range. The last two replace npenal by the number of values
// found. The tests at the end apply to all of these sources.
void ParfileReader::get_ptunes() {
  auto& p = penalties;
  // The vector is sized to the count this line asks for: a later kind line
  // may ask for more factors than an earlier one.
  if (p.npenal >= 1 && (!p.ptvec.allocated() || p.ptvec.ubound() != p.npenal))
    alloc_or_stop("all ptvec1", [&] {
      // Elements 1 to npenal hold the factors; element 0 is kept for the marker used by the test
      // of the order.
      p.ptvec.alloc_b(Bounds{0, p.npenal});
      p.ptvec.fill(0.0);
    });
  // These kinds keep an effective sample size for each matrix in penpac.xness instead, so no
  // further line is read and the tests below are skipped.
  if (p.penchoice == "PACPAC" || p.penchoice == "KORREL") return;

  // Either a factor written on the penalty line or the effective sample size that KANEIG puts into
  // ptune. A negative ptune means none was given, and the one factor is read from the next line.
  if (p.npenal == 1 && p.ptune >= 0.0) {
    p.ptvec(1) = p.ptune;
  } else if (p.npenal >= 1) {
    const int32_t n = p.npenal;
    conti_line();
    for (int32_t k = 1; k <= n; ++k) {
      // conti_line already stands on the first value, so only later ones need a move. The list may
      // run over several lines.
      if (k > 1) pen::list_next();
      double x = 0.0;
      if (free_real(pen::token(), x) != NumStatus::ok) {
        errl(1, line_msg());
        errl(2, ff("Error: trying to read tuning factor", k));
        int last = 2;
        if (k >= 2) {
          // begin() points at element 0, so this range covers the k - 1 factors read before the
          // bad one.
          std::vector<double> done(p.ptvec.begin() + 1, p.ptvec.begin() + k);
          last = pen::value_lines(3, "   values read so far", done);
        }
        write_errlines(1, last, true);
      }
      p.ptvec(k) = x;
    }
  } else if (p.npenal == 0) {
    conti_line();
    filenames.ptunefile = pen::token();
    const std::vector<double> v = tune_file(filenames.ptunefile);
    // a penalised run needs at least one factor
    if (v.empty())
      stop_lines({ff("Penalty: no tuning factors read from file ", "\"", rtrim(filenames.ptunefile), "\"")});
    p.npenal = static_cast<int32_t>(v.size());
    alloc_or_stop("all ptvec2", [&] { p.ptvec.alloc_b(Bounds{0, p.npenal}); });
    for (int32_t k = 1; k <= p.npenal; ++k) p.ptvec(k) = v[static_cast<size_t>(k - 1)];
    if (options.details) {
      screen() << ff("read", p.npenal, " tuning factors from ", "\"", rtrim(filenames.ptunefile), "\"")
               << '\n';
      for (double x : v) screen() << ff(x) << '\n';
    }
  } else {
    constexpr int32_t maxtune = 999;
    const int32_t m = -p.npenal;
    std::vector<double> v;
    for (int32_t r = 1; r <= m; ++r) {
      conti_line();
      const std::string text = pen::from_token();
      FreeReader rd(text);
      double start = 0.0, end = 0.0, step = 0.0;
      if (rd.next(start) != ReadStatus::ok || rd.next(end) != ReadStatus::ok ||
          rd.next(step) != ReadStatus::ok)
        screen_stop({ff("Error: trying to read *range* of tuning factors")});
      if (end <= start) screen() << ff("Error: invalid range of tuning factors", start, end) << '\n';
      // Starts one step low because the loop adds before it stores. The end is tested after the
      // push, so the last value is the first one at or beyond it: "0 10 5" gives 0, 5, 10 and "0
      // 10 4" gives 0, 4, 8, 12.
      double x = start - step;
      if (x < end) {
        do {
          x += step;
          // Tested before the push and over all ranges together: 999 values fit and the next one
          // stops the run. This also ends a range whose step is zero.
          if (static_cast<int32_t>(v.size()) + 1 > maxtune)
            screen_stop({ff(" Tooo many tuning factors; maximum no.", " allowed is", maxtune)});
          v.push_back(x);
        } while (x < end);
      }
    }
    if (v.empty()) stop_lines({ff("Penalty: no tuning factors in the ranges given")});
    p.npenal = static_cast<int32_t>(v.size());
    alloc_or_stop("all ptvec3", [&] { p.ptvec.alloc_b(Bounds{0, p.npenal}); });
    for (int32_t k = 1; k <= p.npenal; ++k) p.ptvec(k) = v[static_cast<size_t>(k - 1)];
  }

  p.singlepen = p.npenal == 1;
  // Lies below any valid factor, so the comparison with the previous element holds for k = 1
  // without a special case.
  p.ptvec(0) = -111.0;
  // Element 1 exists here because the file and range branches stop on an empty list.
  if (p.limitlogl && p.ptvec(1) != 0.0)
    stop_lines({ff("First tuning factor must be zero for TAVRIN to stop"),
                ff("when a pre-defined change in log L is reached! ")});
  // Zero is allowed, but neighbours must differ: 0, 1, 1 stops at k = 3. A single factor is tested
  // for its sign only.
  for (int32_t k = 1; k <= p.npenal; ++k) {
    if (p.ptvec(k) < 0.0)
      stop_lines({ff("Tuning factors must be positive", k, p.ptvec(k))});
    else if (!p.singlepen && p.ptvec(k) <= p.ptvec(k - 1))
      stop_lines({ff("Tuning factors should be in ascending order", k, p.ptvec(k - 1), p.ptvec(k))});
  }
}

}  // namespace tvn
