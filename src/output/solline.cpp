// Lines of the random-effect solution files: the header line, the solution
// line in the layout the options select, and its "AllSolutions" records.
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/fformat.h"
#include "common/formats.h"
#include "common/freefmt.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/packed.h"
#include "common/pedigreelist.h"
#include "common/singlestep.h"
#include "common/solutions.h"
#include "common/units.h"
#include "output/allsolns.h"
#include "output/randsoln.h"

namespace tvn {

namespace {

// A layout parsed once per thread: the writers use a handful of them for
// every line, and the lines of one file may be formatted by several threads.
const FFormat& layout(const std::string& text) {
  thread_local std::map<std::string, FFormat> parsed;
  auto it = parsed.find(text);
  if (it == parsed.end()) it = parsed.emplace(text, FFormat(text)).first;
  return it->second;
}

std::string code_of(int32_t effect) {
  const auto& k = model.kovrnd;
  if (!k.allocated() || effect < k.lbound() || effect > k.ubound()) return "";
  return rtrim(k(effect));
}

bool pedigree_structure(const std::string& code) { return code == "NRM" || code == "SEX"; }

// Animal types describe the animals of the genomic effect and of an effect
// with an H-inverse; no other effect's levels index them.
bool animal_typed(int32_t effect, int32_t level) {
  const auto& t = singlestep.itvec;
  if (!t.allocated() || level < t.lbound() || level > t.ubound()) return false;
  return effect == singlestep.krndgin || code_of(effect) == "HIN";
}

// Variance of the trait (or coefficient) in the effect's covariance matrix.
double trait_variance(int32_t trait, int32_t effect) {
  const bool diag = model.diagonal.allocated() && effect <= model.diagonal.ubound() &&
                    model.diagonal(effect);
  if (diag) return model.cov(trait, effect);
  return model.cov(ihmii(trait, model.kkfit(effect)), effect);
}

}  // namespace

int32_t analysis_trait(int32_t trait, int32_t effect) {
  if (numbers.nq == 1) return 1;
  if (options.randreg) {
    if (model.ksigam.allocated() && effect <= model.ksigam.ubound() && model.ksigam(effect))
      return 0;
    if (trait <= model.ksfit(effect, 1)) return 1;
    int32_t s = 0;
    for (int32_t j = 1; j <= numbers.nq - 1; ++j) {
      s += model.ksfit(effect, j);
      if (s < trait && trait <= s + model.ksfit(effect, j + 1)) return j + 1;
    }
    return 0;
  }
  const int32_t m = model.kqrun(trait, effect);
  return m < 1 ? 0 : m;
}

std::string get_wline(int32_t t, int32_t& iped, bool typed, bool diagonals) {
  std::string w(121, ' ');
  auto put = [&w](int col, std::string_view s) { w.replace(col - 1, s.size(), s); };
  put(1, " Run_No.");
  put(9, "   Original_ID");
  put(23, " Tr");
  put(26, "     Solution   ");
  int p = 42;
  const bool se = solutions.solserrors;
  if (se) {
    put(42, "     St.Error   ");
    put(58, "Accuracy");
    p = 66;
  }
  // one name over each column the lines of the effect hold: the inbreeding
  // (also of the marker effect's animals), the type label where every line
  // carries one, the type code or the relationship diagonal of rows beside
  // the standard errors
  const bool ped = pedigree_structure(code_of(t));
  if (ped || (!se && t == singlestep.krndmark)) {
    put(p, "  Inbr_%");
    if (ped) iped = pedigreelist.iranno(t);
    if (typed) put(p + 9, "Type");
  } else {
    if (se && !options.aomran && animal_typed(t, 1)) put(p, "    Type");
    else if (se && !options.aomran && diagonals) put(p, "   Diag_ii");
    else if (!se && !options.aomran && typed) put(p + 1, "Type");
    p -= 12;
  }
  if (options.aomran) {
    put(p + 16, "    T_ii");
    put(p + 32, "(G{-1}u)_i");
    put(p + 48, " AOMstat");
  }
  return w;
}

std::string sol_line(int unit, int32_t level, int32_t id, int32_t trait, int32_t eq, int32_t effect,
                     double sol, double F, double tii, double gu, double aom,
                     std::string_view label, double* se_out) {
  const std::string code = code_of(effect);
  const bool ped = pedigree_structure(code);
  double se = 0, r = 0;
  // a variance estimated at its bound 0: the predictions are 0 and known
  // without error, and their accuracy has no value; nor has it for a "GIN"
  // effect whose relationship diagonal was not read (its error stands)
  bool no_accuracy = false, no_diagonal = false;
  if (solutions.solserrors) {
    const double v =
        unit == rnsoln_tr_unit ? solutions.serrpc : (eq > 0 ? solutions.solerrs(eq) : 0.0);
    const double s2 =
        options.principal && unit != rnsoln_tr_unit ? 1.0 : trait_variance(trait, effect);
    no_accuracy = s2 == 0.0;
    double r2;
    if (code != "GIN") r2 = 1.0 - v / ((1.0 + F) * s2);
    else if (F < 0) r2 = 1.0 + v / (F * s2);
    else {
      r2 = 0.0;
      no_diagonal = true;
    }
    // a negative squared accuracy is shown as it is, not as a root
    r = r2 > 0 ? std::sqrt(r2) : r2;
    if (std::abs(r) < 1e-6) r = 0;
    se = v > 0 ? std::sqrt(v) : v;
    if (no_accuracy) se = r = 0;
  }
  if (se_out) *se_out = se;
  const double pinb = 100.0 * F;
  const std::string lab(label);
  const formats_t& f = formats;
  if (solutions.solserrors) {
    std::string line;
    if (ped && options.aomran)
      line = layout(f.fmt1).line({level, id, trait, sol, se, r, pinb, lab, tii, gu, aom});
    else if (ped)
      line = layout(f.fmt1).line({level, id, trait, sol, se, r, pinb, lab});
    else if (options.aomran)
      line = layout(f.fmt4).line({level, id, trait, sol, se, r, tii, gu, aom});
    else if (animal_typed(effect, level))
      line = layout(f.fmt1a).line({level, id, trait, sol, se, r, singlestep.itvec(level)});
    else if (F < 0 || std::abs(F - 9.0) < numbers.zero)
      line = layout(f.fmt4).line({level, id, trait, sol, se, r, -F});
    else
      line = layout(f.fmt1).line({level, id, trait, sol, se, r});
    // the accuracy is the field after the two of solution and error; a
    // phantom genetic group ("grp") is a fixed level: its error stands, and
    // it has no accuracy
    constexpr size_t accuracy_at = 8 + 14 + 3 + 18 + 18, accuracy_width = 8;
    if ((no_accuracy || no_diagonal || label == "grp") && line.size() >= accuracy_at + accuracy_width)
      line.replace(accuracy_at, accuracy_width, "     n/a");
    return line;
  }
  const bool genetic = ped || effect == singlestep.krndmark;
  if (genetic && options.aomran)
    return layout(f.fmt3).line({level, id, trait, sol, pinb, lab, tii, gu, aom});
  if (genetic) return layout(f.fmt3).line({level, id < 0 ? -id : id, trait, sol, pinb, lab});
  if (options.aomran) return layout(f.fmt5).line({level, id, trait, sol, tii, gu, aom});
  return layout(f.fmt5a).line({level, id, trait, sol, lab});
}

void write_sol(int unit, int32_t level, int32_t id, int32_t trait, int32_t eq, int32_t effect,
               double sol, double F, double tii, double gu, double aom, std::string_view label) {
  double se = 0;
  tvn::unit(unit) << sol_line(unit, level, id, trait, eq, effect, sol, F, tii, gu, aom, label, &se)
                  << '\n';
  if (!options.pymix_out || unit != rnsoln_unit) return;
  const int32_t m = analysis_trait(trait, effect);
  if (m < 1) return;
  put_allsolns({"RND", m, effect, trait, level, id, sol, se, model.trait(m), model.krandom(effect)});
}

}  // namespace tvn
