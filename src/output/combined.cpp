// Genomic and polygenic solutions of single-step runs combined into one
// file, and the reader of random-effect solution files that the combined
// files share.
#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "common/fformat.h"
#include "common/freefmt.h"
#include "common/freeread.h"
#include "common/geninverse.h"
#include "common/mems.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/singlestep.h"
#include "common/units.h"
#include "output/combined.h"

namespace tvn {

SolReader::SolReader(const std::string& file, bool header) : name_(file), in_(file) {
  if (!in_.is_open()) {
    errl(1, ff("***** ERROR : Reading file \"", name_, "\""));
    errl(2, "      the solution file cannot be opened");
    write_errlines(1, 2, true);
  }
  std::string skip;
  // The header is counted too, so that line numbers in messages match the file as an editor shows
  // it. In an empty file the count stays 0 and the first call of next returns false.
  if (header && read_text_line(in_, skip, name_, line_)) ++line_;
}

// Only the first four items of a line are read; whatever follows them is ignored. The line is
// counted before it is parsed, so a message about unreadable items names the offending line.
bool SolReader::next(solitem_t& s) {
  std::string text;
  if (!read_text_line(in_, text, name_, line_)) {
    if (in_.bad()) fail(0, "cannot be read");
    return false;
  }
  ++line_;
  FreeReader r(text);
  if (r.next(s.level) != ReadStatus::ok || r.next(s.id) != ReadStatus::ok ||
      r.next(s.trait) != ReadStatus::ok || r.next(s.sol) != ReadStatus::ok)
    fail(0, "cannot be read: \"" + rtrim(text) + "\"");
  return true;
}

// The caller's n lines come first: with n = 2 the two lines added here are 3 and 4, and four are
// printed.
void SolReader::fail(int n, const std::string& why) const {
  errl(n + 1, ff("***** ERROR : Reading file \"", name_, "\""));
  errl(n + 2, "      line " + std::to_string(line_) + " " + why);
  write_errlines(1, n + 2, true);
  throw tavrin_exit{1};  // not reached
}

std::string solution_file(int32_t t) {
  return "RnSoln_" + rtrim(model.krandom(t)) + (options.principal ? "-tr.dat" : ".dat");
}

namespace {

// The two names agree from their second character on.
bool same_but_first(int32_t a, int32_t b) {
  // "Ganim" and "Panim" agree, since both leave "anim". The size tests come first because
  // substr(1) throws on an empty name; two names of one character agree with nothing left to
  // compare.
  const std::string x = rtrim(model.krandom(a)), y = rtrim(model.krandom(b));
  return x.size() >= 1 && y.size() >= 1 && x.substr(1) == y.substr(1);
}

[[noreturn]] void out_of_step(const SolReader& g, const SolReader& p) {
  errl(1, ff("polymod"));
  errl(2, "      line " + std::to_string(g.line()) + " of \"" + g.name() + "\" and line " +
              std::to_string(p.line()) + " of \"" + p.name() + "\" differ in level, identity or trait");
  write_errlines(1, 2, true);
  throw tavrin_exit{1};  // not reached
}

}  // namespace

// Walks the animals in order and, within each, the traits, writing one line for each pair. When
// the two effects are missing or do not match in name, number of traits or, for s5step, covariance
// name, it returns without opening a file.
void poly_model() {
  const singlestep_t& ss = singlestep;
  const int32_t d = options.s5step ? ss.krndmark : ss.krndgin, p = ss.krndpoly;
  screen() << ff("poly", d) << '\n';
  // Has to come before the comparisons below, which use d and p as subscripts.
  if (d < 1 || p < 1 || d > numbers.krand || p > numbers.krand) return;
  if (!same_but_first(p, d) || model.kkfit(p) != model.kkfit(d)) return;
  if (options.s5step && rtrim(model.kovrnd(p)) != rtrim(model.kovrnd(d))) return;
  const int32_t n = model.kkfit(d);

  SolReader gen(solution_file(d), options.rnsol_head);
  SolReader pol(solution_file(p), options.rnsol_head);
  // Effects "Ganim" and "Panim" give "RnSoln_G+Panim.dat".
  const std::string name = "RnSoln_" + rtrim(model.krandom(d)).substr(0, 1) + "+" + rtrim(model.krandom(p)) +
                           (options.principal ? "-tr.dat" : ".dat");
  const bool a22only = rtrim(mems.how_poly) == "a22only";
  unit_open(polysoln_unit, name, false);
  const FFormat fmt("(i8,i14,i3,3g16.6,2x,a)");
  const auto need = [](SolReader& r, solitem_t& s) {
    if (!r.next(s)) r.fail(0, "ends early: the file holds fewer lines than animals and traits");
  };
  // "a22only": the polygenic file holds the genotyped animals by their
  // position in the block, which need not follow the pedigree's order
  std::vector<solitem_t> block;
  if (a22only && (!ss.itvec.allocated() || !ss.ieqkk.allocated())) {
    errl(1, ff("polymod"));
    errl(2, ff("      polygenic effect of the genotyped animals: the positions of the genotyped animals are not known"));
    write_errlines(1, 2, true);
  }
  // The block is read whole because its lines are fetched by position, not in the order of the
  // animals.
  if (a22only) {
    solitem_t q;
    while (pol.next(q)) block.push_back(q);
  }
  for (int32_t a = 1; a <= numbers.nanim; ++a) {
    // Animals beyond the end of itvec get type 0.
    const int32_t type = ss.itvec.allocated() && a <= ss.itvec.ubound() ? ss.itvec(a) : 0;
    for (int32_t j = 1; j <= n; ++j) {
      solitem_t g, q;
      need(gen, g);
      if (!a22only) {
        need(pol, q);
        // Both files advance one line per animal and trait, so a single missing or extra line
        // shows up here as a mismatch instead of adding the solutions of different animals.
        if (q.level != g.level || q.id != g.id || q.trait != g.trait) out_of_step(gen, pol);
      } else if (type == 2 || type == 3) {
        const int32_t k = a <= ss.ieqkk.ubound() ? ss.ieqkk(a) : 0;
        // Lines are grouped by animal with n traits each: for n = 2, k = 3 and j = 2 the index is
        // 2 * 2 + 1 = 5, the sixth line. With k = 0 the product wraps round, which is why k < 1 is
        // tested before the index is used.
        const size_t at = static_cast<size_t>(k - 1) * static_cast<size_t>(n) + static_cast<size_t>(j - 1);
        if (k < 1 || at >= block.size()) pol.fail(0, "ends early: the file holds fewer lines than genotyped animals and traits");
        q = block[at];
        // The level in this file is the position in the block, so it is compared with k and not
        // with the level of the genomic line; the identity ties the two together.
        if (q.level != k || q.id != g.id || q.trait != g.trait) out_of_step(gen, pol);
      }
      unit(polysoln_unit) << fmt.line({a, g.id, j, g.sol + q.sol, g.sol, q.sol, type == 1 ? "N" : "G"})
                          << '\n';
    }
  }
  unit_close(polysoln_unit);
}

}  // namespace tvn
