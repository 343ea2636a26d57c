// The model summary of the set-up: "SumModel.out" (readable), "ShortModel.dat"
// (compact) and, on request, the LaTeX tables "model.tex": per trait the
// records, means and ranges, the weights, the trait pairs recorded
// together, and every covariable, control variable and effect with its
// statistics or its number of levels. A trait without records stops the
// run unless the run only predicts.
#include <algorithm>
#include <string>
#include <vector>

#include "common/combinations.h"
#include "common/covmeans.h"
#include "common/fformat.h"
#include "common/filenames.h"
#include "common/levels.h"
#include "common/means.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/socialeffects.h"
#include "common/tvnhead.h"
#include "common/units.h"
#include "common/weightedanal.h"
#include "recode/modelsum.h"
#include "recode/recode.h"

namespace tvn {

namespace {

// Writes the run's data and model summary through three numbered output units that the small line
// helpers below share. write_modelsum keeps the readable and the compact file open side by side
// and fills them section by section from the shared tables of means, levels and model names. The
// LaTeX file comes last, from a copy of the trait-pair table taken before that shared table may
// change sign.
constexpr int sum_unit = 1, short_unit = 104, tex_unit = 7;

// Trailing blanks go first, so the closing quote stands right after the last character of a
// blank-padded name.
std::string quoted(std::string_view s) { return "\"" + rtrim(s) + "\""; }

void line(int u, const std::string& s) { unit(u) << s << '\n'; }
void lines(int u, const std::vector<std::string>& v) {
  for (const auto& s : v) line(u, s);
}

// A statistic in the units of the data: G13.6 with a blank before it at
// any size and sign.
std::string g13(double v) { return edit_gs(v, 13, 6); }

// Number, quoted name, count and four statistics: traits, weights,
// covariables and control variables.
const FFormat& stat_fmt() {
  // Built once, at the first call, and reused for every later line. The name starts in column 7
  // and the count in column 20, which leaves 13 columns for the name with its quotes.
  static const FFormat f("(i4,2x,a,t20,i8,t30,2a13,1x,2a13)");
  return f;
}
// The statistics go in as ready-made 13-character strings. The value passed as sd is printed as it
// comes; no root is taken here.
void stat_line(int32_t k, std::string_view name, int64_t n, double mean, double sd, double mn,
               double mx) {
  line(sum_unit, stat_fmt().line({k, quoted(name), n, g13(mean), g13(sd), g13(mn), g13(mx)}));
}
// Each heading of four letters with its 6 blanks before and 3 after fills 13 columns, the width of
// one statistic in stat_fmt. A change of one format needs the same change in the other.
void stat_heads() {
  line(sum_unit, fformat("(t23,a,t28,2(6x,a,3x),1x,2(6x,a,3x))", {"nrec", "mean", "sdev", "min.", "max."}));
}
void title(std::string_view t) {
  line(sum_unit, "");
  line(sum_unit, " " + std::string(t));
}
void effect_line(int32_t k, std::string_view name, int32_t nlev) {
  line(sum_unit, fformat("(i4,2x,a,t20,i8)", {k, quoted(name), nlev}));
}
// The heading starts in column 24 and so ends in column 27, the last column of the i8 count that
// effect_line prints from column 20.
void effect_head(int32_t i) {
  line(sum_unit, fformat("(i2,1x,a,t24,a)", {i, quoted(model.trait(i)), "nlev"}));
}

// Any one of these options lets write_modelsum go on when a trait has no records.
bool prediction_run() {
  return options.bluponly || options.solvitonly || options.s1step || options.s2step;
}

// A model term of a trait without records: two lines, no stop.
void warn_no_records(int32_t i, std::string_view what) {
  errl(1, ff("No records for trait ", i, what));
  errl(2, ff("Plz correct *.par file or data file "));
  write_errlines(1, 3, false);
  programmed_pause();
}

// A name as LaTeX text: the characters with a meaning of their own escaped.
std::string tex_text(std::string_view s) {
  // The result is built in a second string, so a backslash put in as an escape is not itself
  // escaped again: a_b becomes a\_b. The empty braces after the three named commands end the
  // command name, so a letter that follows is not read as part of it.
  std::string o;
  for (char c : s) {
    switch (c) {
      case '_': case '&': case '%': case '#': case '$': case '{': case '}':
        o += '\\';
        o += c;
        break;
      case '~': o += "\\textasciitilde{}"; break;
      case '^': o += "\\textasciicircum{}"; break;
      case '\\': o += "\\textbackslash{}"; break;
      default: o += c;
    }
  }
  return o;
}

// The LaTeX tables; pairs: the table as printed in "SumModel.out".
void write_model_tex(const Mat<int32_t>& pairs) {
  // The trait macros are written before the tables, because the tables name the traits only
  // through trait_macro.
  const int32_t nq = numbers.nq;
  if (options.details) screen() << ff("start model.tex") << '\n';
  unit_open(tex_unit, "model.tex", false);
  for (int32_t i = 1; i <= nq; ++i)
    line(tex_unit, "\\newcommand{" + trait_macro(i) + "}{" + tex_text(rtrim(model.trait(i))) + "}");
  lines(tex_unit, {"\\begin{table}", "\\caption{Characteristics of the data structure}",
                   "\\begin{tabular}{@{}l rrrrr@{} }", "\\toprule",
                   "Trait & No. rec.s & Mean & S.Dev. & Min. & Max. \\\\ ", "\\midrule"});
  // Each value brings its own ampersand, so the row needs no separators from the caller; the last
  // field takes the row end.
  const FFormat row("(1x,a,'&',i8,4('&',g14.6),a)");
  for (int32_t i = 1; i <= nq; ++i)
    line(tex_unit, row.line({trait_macro(i), means.nrec(i), means.tr_xbar(i), means.tr_var(i),
                             means.tr_min(i), means.tr_max(i), "\\\\"}));
  lines(tex_unit, {"\\bottomrule", "\\end{tabular}", "\\end{table}"});
  // With a single trait there are no pairs to show and the second table is left out.
  if (nq > 1) {
    // The column specification gets one r for each trait after the left-aligned name column; three
    // traits give "l rrr".
    lines(tex_unit, {"\\begin{table}", "\\caption{No. of individuals with pairs of traits}",
                     "\\begin{tabular}{@{}l " + std::string(static_cast<size_t>(nq), 'r') + "@{} }",
                     "\\toprule"});
    // The heading starts with an ampersand because the column of trait names has no heading of its
    // own.
    std::string head;
    for (int32_t j = 1; j <= nq; ++j) head += "&" + trait_macro(j);
    line(tex_unit, head + " \\\\");
    line(tex_unit, "\\midrule");
    for (int32_t i = 1; i <= nq; ++i) {
      std::string r = trait_macro(i);
      for (int32_t j = 1; j <= nq; ++j) r += "&" + fmt_i(pairs(i, j), 8);
      line(tex_unit, r + "\\\\");
    }
    lines(tex_unit, {"\\bottomrule", "\\end{tabular}", "\\end{table}"});
  }
  unit_close(tex_unit);
  if (options.details) screen() << ff("end model.tex") << '\n';
}

}  // namespace

std::string trait_macro(int32_t i) {
  std::string s;
  // Counts in base 26 without a zero digit, last letter first, hence the n - 1 in both places. For
  // i = 28 the first step gives 27 % 26 = 1, letter b, and leaves n = 1; the second gives a, so
  // the name ends in "ab". For i = 26 it gives z and leaves n = 0. Plain base 26 would give
  // different traits the same letters.
  for (int32_t n = i; n > 0; n = (n - 1) / 26) s.insert(s.begin(), static_cast<char>('a' + (n - 1) % 26));
  return "\\trr" + s;
}

// Expects the means, levels and model tables to be complete. Besides writing the files it changes
// shared data: with two or more traits it sets the diagonal of combinations.pairs, and it may
// reverse the sign of that whole table.
void write_modelsum() {
  const int32_t nq = numbers.nq;
  // Number of model columns to print. With equal models, or one trait, column 1 stands for all
  // traits, so the sections on covariables, control variables, fixed and extra effects run over L
  // and not over nq.
  const int32_t L = (options.equal_model || nq == 1) ? 1 : nq;

  // 1.-2. the files and the header of the readable one
  unit_open(sum_unit, filenames.summodfile, false);
  unit_open(short_unit, filenames.summod2file, false);
  write_tvnhead(sum_unit, "Summary of information from Set-up step");
  write_tvnfiles(sum_unit);

  // 3. traits
  line(sum_unit, fformat("(1x,a,t25,'=',i4)", {"No. of traits", nq}));
  stat_heads();
  line(short_unit, ff(nq, "! trait, nrec, nskip, mean, sdev, min, max"));
  const FFormat short_trait("(a20,i3,2i8,4a13)");
  for (int32_t i = 1; i <= nq; ++i) {
    // The table of skipped records need not exist; without it the count is taken as 0.
    const int64_t skipped = means.nrecskip.allocated() ? means.nrecskip(i) : 0;
    if (means.nrec(i) == 0) {
      errl(1, ff("No records found for trait ", i, " ", rtrim(model.trait(i))));
      // The first message line is already set, so an ordinary run ends here with that line alone.
      // A prediction run adds the second line and goes on to print the trait with its zero count.
      if (!prediction_run()) write_errlines(1, 1, true);
      errl(2, ff("Prediction run specified - Proceed with caution!"));
      write_errlines(1, 2, false);
      programmed_pause();
    }
    stat_line(i, model.trait(i), means.nrec(i), means.tr_xbar(i), means.tr_var(i), means.tr_min(i),
              means.tr_max(i));
    // The readable file leaves the line out when nothing was skipped or only part of the records
    // was asked for; the compact file below carries the count in every case.
    if (!options.nreconly && skipped > 0)
      line(sum_unit, fformat("(t20,i8,3x,a)", {skipped, "records ignored "}));
    // The name is padded to 20 characters so that the fields after it keep their columns whatever
    // its length.
    line(short_unit, short_trait.line({padto(model.trait(i), 20), i, means.nrec(i), skipped, g13(means.tr_xbar(i)),
                                       g13(means.tr_var(i)), g13(means.tr_min(i)), g13(means.tr_max(i))}));
  }

  // 4. weights
  if (options.weighted) {
    line(sum_unit, " Weighted analysis: weight = " + quoted(weightedanal.weightname));
    const auto& w = weightedanal;
    // The weight statistics are shown with the record count of the trait, as no separate count is
    // kept for weights.
    for (int32_t i = 1; i <= nq; ++i)
      stat_line(i, model.trait(i), means.nrec(i), w.wt_xbar(i), w.wt_var(i), w.wt_min(i), w.wt_max(i));
  }

  // 5.-6. pairs of traits
  auto& pairs = combinations.pairs;
  if (nq >= 2) {
    if (options.equal_model) line(sum_unit, " Same model for all traits");
    title("Numbers of individuals/records for pairs of traits ");
    std::vector<FArg> nums;
    for (int32_t j = 1; j <= nq; ++j) nums.emplace_back(j);
    // When a row runs out of format, the inner group in parentheses is repeated on a new line from
    // column 20. With 12 traits the first line holds 1 to 10 and the second 11 and 12, under the
    // same columns as the rows below.
    lines(sum_unit, fformat_lines("(4x,(t20,10i8))", nums));
    for (int32_t i = 1; i <= nq; ++i) {
      // The diagonal is set here, before the row is printed: a trait paired with itself counts all
      // its records.
      pairs(i, i) = means.nrec(i);
      std::vector<FArg> row = {i, quoted(model.trait(i))};
      for (int32_t j = 1; j <= nq; ++j) row.emplace_back(pairs(i, j));
      lines(sum_unit, fformat_lines("(i4,2x,a,(t20,10i8))", row));
    }
  }
  // The copy has to be taken before the sign change below; the LaTeX table is written from it at
  // the very end and shows the counts as printed here.
  const Mat<int32_t> printed = pairs;
  // From here on the shared table holds the negated counts, so any printing of it belongs above
  // this point.
  if (combinations.rrmecovs0)
    for (auto& p : pairs) p = -p;

  // 7. covariables
  line(short_unit, ff(numbers.mcov, " !covariables"));
  if (numbers.mcov > 0) {
    title("Covariables");
    const FFormat short_cov("(a20,i8,4a13)");
    const FFormat nest_fmt("(3x,i4,i11,t20,i8,t30,a13,5x,a,a13)");
    for (int32_t i = 1; i <= L; ++i) {
      const int32_t nc = numbers.ncov(i);
      if (means.nrec(i) == 0 && nc > 0) warn_no_records(i, " but COV in model ??");
      if (L > 1 && nc > 0)
        line(sum_unit, fformat("(i2,a,t24,a,t29,2(6x,a,3x),1x,2(6x,a,3x))",
                               {i, quoted(model.trait(i)), "nrec", "mean", "sdev", "min.", "max."}));
      line(short_unit, ff(i, nc, " !trait no., no. of covariables "));
      for (int32_t c = 1; c <= nc; ++c) {
        stat_line(c, model.covar(c, i), means.cv_nrec(c, i), means.cv_xbar(c, i), means.cv_var(c, i),
                  means.cv_min(c, i), means.cv_max(c, i));
        line(short_unit, short_cov.line({padto(model.covar(c, i), 20), means.cv_nrec(c, i), g13(means.cv_xbar(c, i)),
                                         g13(means.cv_var(c, i)), g13(means.cv_min(c, i)), g13(means.cv_max(c, i))}));
        // The per-level table is built by get_cbar_nested; where that pass was not run there is
        // nothing to list.
        if (!mudmap.cv_nested(c, i) || !covmeans.cnest_nrec.allocated()) continue;
        const int32_t e = mudmap.cv_nesteffno(c, i);
        const auto& cm = covmeans;
        // The table is as long as the largest number of levels over all nested covariables. With 3
        // levels here and 10 in the table, rows 4 to 10 have a count of 0, and skipping them also
        // keeps the code lookup within this effect's own levels.
        for (int32_t l = 1; l <= cm.cnest_nrec.extent(1); ++l) {
          if (cm.cnest_nrec(l, c, i) == 0) continue;
          // The sign of e tells the kind of effect: e = 2 is the second fixed effect, e = -2 the
          // second extra effect.
          const int32_t code = e > 0 ? levels.fx_codes(l, e, i) : levels.ex_codes(l, -e, i);
          line(sum_unit, nest_fmt.line({l, code, cm.cnest_nrec(l, c, i), g13(cm.cnest_xbar(l, c, i)), "y-bar=",
                                        g13(cm.cnest_ybar(l, c, i))}));
        }
      }
    }
  }

  // 8. control variables of random regression
  if (options.randreg) {
    title("Control variable(s) in RR analysis");
    for (int32_t i = 1; i <= L; ++i) {
      if (L > 1) line(sum_unit, fformat("(1x,a,i5)", {"Trait no =", i}));
      line(sum_unit, fformat("(t23,a,4(6x,a,3x))", {"nrec", "mean", "sdev", "min.", "max."}));
      for (int32_t k = 1; k <= numbers.nmeta(i); ++k)
        stat_line(k, model.rricontrol(k, i), means.mm_nrec(k, i), means.mm_xbar(k, i), means.mm_var(k, i),
                  means.mm_min(k, i), means.mm_max(k, i));
    }
  }

  // 9. fixed effects
  line(short_unit, ff(numbers.mfix, " !fixed effects"));
  if (numbers.mfix > 0) {
    title("Fixed effects");
    for (int32_t i = 1; i <= L; ++i) {
      // A warning only: the block of this trait is still written afterwards, with its numbers of
      // levels.
      if (means.nrec(i) == 0 && numbers.nfix(i) > 0) warn_no_records(i, " but FIX in model ??");
      effect_head(i);
      line(short_unit, ff(i, numbers.nfix(i), " !trait no., no. of fixed effects "));
      for (int32_t k = 1; k <= numbers.nfix(i); ++k) {
        effect_line(k, model.fixed(k, i), levels.fx_nlev(k, i));
        line(short_unit, fformat("(a20,i8)", {padto(model.fixed(k, i), 20), levels.fx_nlev(k, i)}));
      }
    }
  }

  // 10. random effects
  line(short_unit, ff(numbers.krand, " !random effects"));
  // Random effects form one list for the whole model, so there is no loop over traits here.
  if (numbers.krand > 0) {
    line(sum_unit, "");
    line(sum_unit, fformat("(1x,a,t24,a)", {"Random effects", "nlev"}));
    for (int32_t k = 1; k <= numbers.krand; ++k) {
      const std::string cov = padto(model.kovrnd(k), 3);
      std::string l = fformat("(i4,2x,a,t20,i8,4x,a)", {k, quoted(model.krandom(k)), levels.rn_nlev(k), cov});
      // The mark is added to the readable line alone; the compact line below is formatted
      // separately and keeps its fixed layout.
      if (options.socialint && k == socialeffects.kksocial) l += "    \"social\" effect";
      line(sum_unit, l);
      line(short_unit, fformat("(a20,i8,4x,a)", {padto(model.krandom(k), 20), levels.rn_nlev(k), cov}));
    }
  }

  // 11. extra effects
  if (numbers.mext >= 1) {
    title("Extra effects");
    for (int32_t i = 1; i <= L; ++i) {
      int64_t total = 0;
      for (int32_t k = 1; k <= numbers.next(i); ++k) total += levels.ex_nlev(k, i);
      // A trait whose extra effects have no levels at all is passed over before the check on
      // records, so it gives neither a block nor a warning.
      if (total <= 0) continue;
      if (means.nrec(i) == 0) warn_no_records(i, " but EXT in model ??");
      effect_head(i);
      for (int32_t k = 1; k <= numbers.next(i); ++k) effect_line(k, model.extra(k, i), levels.ex_nlev(k, i));
    }
  }

  // 12.-13. close; the LaTeX tables
  write_tvnbottom(sum_unit);
  unit_close(short_unit);
  if (options.texfile) write_model_tex(printed);
}

}  // namespace tvn
