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
  if (header && read_text_line(in_, skip, name_, line_)) ++line_;
}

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
  const std::string x = rtrim(model.krandom(a)), y = rtrim(model.krandom(b));
  return x.size() >= 1 && y.size() >= 1 && x.substr(1) == y.substr(1);
}

// The animal of each position in the block of genotyped animals.
void make_jeqkk() {
  singlestep_t& ss = singlestep;
  if (!ss.itvec.allocated() || !ss.ieqkk.allocated()) {
    errl(1, ff("MAKE_JEQKK needs \"itvec\" and \"ieqkk\" "));
    write_errlines(1, 1, true);
  }
  const int32_t n22 = std::max(ss.nanim22, 0);
  try {
    ss.jeqkk.alloc(n22);
  } catch (const std::bad_alloc&) {
    tvn_noalloc(1, "JEQKK", 5, 1, &n22);
  }
  geninverse.jeq_sequen = true;
  int32_t last = 0;
  for (int64_t a = ss.itvec.lbound(); a <= ss.itvec.ubound(); ++a) {
    const int32_t type = ss.itvec(a);
    if (type != 2 && type != 3) continue;
    const int32_t k = a <= ss.ieqkk.ubound() ? ss.ieqkk(a) : 0;
    if (k < 1 || k > n22) {
      errl(1, ff("Genotyped animal", static_cast<int64_t>(a), " has position", k));
      errl(2, ff("      outside the block of", n22, " genotyped animals"));
      write_errlines(1, 2, true);
    }
    ss.jeqkk(k) = static_cast<int32_t>(a);
    if (k <= last) geninverse.jeq_sequen = false;
    last = k;
  }
}

[[noreturn]] void out_of_step(const SolReader& g, const SolReader& p) {
  errl(1, ff("polymod"));
  errl(2, "      line " + std::to_string(g.line()) + " of \"" + g.name() + "\" and line " +
              std::to_string(p.line()) + " of \"" + p.name() + "\" differ in level, identity or trait");
  write_errlines(1, 2, true);
  throw tavrin_exit{1};  // not reached
}

}  // namespace

void poly_model() {
  const singlestep_t& ss = singlestep;
  const int32_t d = options.s5step ? ss.krndmark : ss.krndgin, p = ss.krndpoly;
  screen() << ff("poly", d) << '\n';
  if (d < 1 || p < 1 || d > numbers.krand || p > numbers.krand) return;
  if (!same_but_first(p, d) || model.kkfit(p) != model.kkfit(d)) return;
  if (options.s5step && rtrim(model.kovrnd(p)) != rtrim(model.kovrnd(d))) return;
  const int32_t n = model.kkfit(d);

  SolReader gen(solution_file(d), options.rnsol_head);
  SolReader pol(solution_file(p), options.rnsol_head);
  const std::string name = "RnSoln_" + rtrim(model.krandom(d)).substr(0, 1) + "+" + rtrim(model.krandom(p)) +
                           (options.principal ? "-tr.dat" : ".dat");
  const bool a22only = rtrim(mems.how_poly) == "a22only";
  if (a22only && !ss.jeqkk.allocated()) make_jeqkk();
  unit_open(polysoln_unit, name, false);
  const FFormat fmt("(i8,i14,i3,3g16.6,2x,a)");
  const auto need = [](SolReader& r, solitem_t& s) {
    if (!r.next(s)) r.fail(0, "ends early: the file holds fewer lines than animals and traits");
  };
  for (int32_t a = 1; a <= numbers.nanim; ++a) {
    const int32_t type = ss.itvec.allocated() && a <= ss.itvec.ubound() ? ss.itvec(a) : 0;
    for (int32_t j = 1; j <= n; ++j) {
      solitem_t g, q;
      need(gen, g);
      if (!a22only) {
        need(pol, q);
        if (q.level != g.level || q.id != g.id || q.trait != g.trait) out_of_step(gen, pol);
      } else if (type == 2 || type == 3) {
        need(pol, q);
        const bool in_block = q.id >= 1 && q.id <= ss.jeqkk.ubound();
        if (!in_block || ss.jeqkk(q.id) != g.id || q.trait != g.trait) out_of_step(gen, pol);
      }
      unit(polysoln_unit) << fmt.line({a, g.id, j, g.sol + q.sol, g.sol, q.sol, type == 1 ? "N" : "G"})
                          << '\n';
    }
  }
  unit_close(polysoln_unit);
}

}  // namespace tvn
