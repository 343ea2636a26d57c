// The penalised pooling run: the pseudo pedigree, the part estimates and
// their averages as starting matrices, one maximisation without penalty and
// one per tuning factor, each written to "PoolEstimates.out".
#include <algorithm>
#include <string>
#include <vector>

#include "common/combinations.h"
#include "common/derivs.h"
#include "common/estimates.h"
#include "common/fformat.h"
#include "common/filenames.h"
#include "common/freefmt.h"
#include "common/itsum.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/penalties.h"
#include "common/plpool.h"
#include "common/tvnhead.h"
#include "common/units.h"
#include "covariance/covariance.h"
#include "covariance/param.h"
#include "output/estsum.h"
#include "parfile/parfile.h"
#include "pooling/pooling.h"
#include "pooling/pooltext.h"

namespace tvn {

namespace {

// The first seven characters carry the design, so comparisons use seven-letter names such as
// "pathalf", "fullsib" and "nonenon".
std::string design() { return plpool.pseudoped.substr(0, 7); }
// Empty when the codes are not allocated or k is outside their range, so that a comparison with
// "NRM" or "IDE" simply fails instead of reading past the array.
std::string code_of(int32_t k) {
  return model.kovrnd.allocated() && k >= 1 && k <= model.kovrnd.ubound() ? model.kovrnd(k).substr(0, 3)
                                                                          : std::string();
}


// The arrays of the runs, sized once.
void alloc_runs() {
  // Needs numbers.mfit and plpool.ll already set: the first is the order of the matrices here, the
  // second the length of dfvec, so the design is chosen before this runs.
  auto& p = plpool;
  const int32_t m = numbers.mfit, kr = numbers.krand, nq = numbers.nq, np = std::max(penalties.npenal, 0);
  alloc_or_stop("alloc  sigall", [&] {
    p.sigall.alloc_b(Bounds{1, m}, Bounds{1, m}, Bounds{0, kr});
    p.sig.alloc_b(Bounds{1, m}, Bounds{1, m}, Bounds{0, kr});
    combinations.pairs.alloc(nq, nq);
    // At least one element, also for a run without tuning factors.
    p.fnorm.alloc(std::max(np, 1));
    p.fnormp.alloc(std::max(np, 1));
    // The last index is the run: 0 for the unpenalised one, 1..np for the tuning factors.
    p.eigall.alloc_b(Bounds{1, m}, Bounds{0, kr}, Bounds{0, np});
    numbers.mxobs.alloc(m);
    p.dfvec.alloc(p.ll);
  });
  p.sigall.fill(0.0);
  p.sig.fill(0.0);
  combinations.pairs.fill(0);
  p.fnorm.fill(0.0);
  p.fnormp.fill(0.0);
  p.eigall.fill(0.0);
  numbers.mxobs.fill(0);
  p.dfvec.fill(0.0);
}

// An array that already covers 0..krand is kept and only reset, so repeated calls are cheap.
void no_log_diagonals() {
  auto& l = estimates.logdiagonals;
  if (!l.allocated() || l.lbound() != 0 || l.ubound() < numbers.krand)
    alloc_or_stop("alloc logdiagonals", [&] { l.alloc_b(Bounds{0, numbers.krand}); });
  l.fill(false);
  options.nologdiags = true;
}

// The maps of the free parameters of the scoring steps.
void free_parameter_maps() {
  // fixpos takes a parameter to its place among the free ones (0 when fixed), vixpos takes that
  // place back to the parameter. With four parameters and the second fixed, fixpos is 1, 0, 2, 3,
  // vixpos is 1, 3, 4, 0 and nparm2 is 3. Without a notfixed array all parameters are free.
  auto& d = derivs;
  const int32_t n = estimates.nparm;
  alloc_or_stop("fixpos", [&] {
    d.fixpos.alloc(std::max(n, 1));
    d.vixpos.alloc(std::max(n, 1));
    d.fixpar.alloc(std::max(n, 1));
  });
  d.fixpos.fill(0);
  d.vixpos.fill(0);
  d.nparm2 = 0;
  for (int32_t i = 1; i <= n; ++i) {
    const bool free = !estimates.notfixed.allocated() || estimates.notfixed(i);
    d.fixpar(i) = !free;
    if (free) {
      d.fixpos(i) = ++d.nparm2;
      d.vixpos(d.nparm2) = i;
    }
  }
}

}  // namespace

namespace penpooling_detail {

void set_igenhfs() {
  auto& p = plpool;
  p.ires = 0;
  p.ll = design() == "pathalf" ? 2 : 3;
  if (numbers.krand == 1) {
    p.igen = 1;
    // -1 marks a role that no random effect fills.
    p.icsq = -1;
    const std::string c = code_of(1);
    if (c == "NRM" || c == "GIN") return;
    // Here the doubt about the covariance code is only a warning, and effect 1 is still taken as
    // the genetic one.
    if (options.minpar) {
      errl(1, ff("Can not check that single RE is a genetic effect"));
      errl(2, ff(" ... continuing assuming it is"));
      write_errlines(1, 2, false);
      return;
    }
    errl(1, ff("ERROR: pseudo pedigree"));
    errl(2, ff("Single RE does not have covariance option NRM"));
    write_errlines(1, 2, true);
  }
  // The two effects may come in either order; their codes, not their positions, decide the roles.
  const std::string c1 = code_of(1), c2 = code_of(2);
  if (c1 == "NRM" && c2 == "IDE") {
    p.igen = 1;
    p.icsq = 2;
  } else if (c1 == "IDE" && c2 == "NRM") {
    p.igen = 2;
    p.icsq = 1;
  } else {
    errl(1, ff("ERROR: pseudo pedigree"));
    errl(2, ff("Cannot find pair of RE with covariance options", " NRM and IDE"));
    errl(3, ff("Specify family structure explicitly via USR option"));
    write_errlines(1, 3, true);
  }
}

void choose_design() {
  auto& p = plpool;
  // Holds for designs that set nothing else; set_igenhfs replaces it by 2 or 3.
  p.ll = 1;
  if (p.pseuped_set) {
    if (p.pseuped_inbuilt) pseudo_inbuilt();
    else if (design() == "pathalf" || design() == "fullsib") set_igenhfs();
    return;
  }
  switch (numbers.krand) {
    case 0:
      p.pseudoped = "nonenon";
      p.igen = p.icsq = p.imat = -1;
      p.ires = 0;
      p.nfam = 1;
      p.lsire = 1;
      alloc_or_stop("alloc kqvec", [&] { p.kqvec.alloc_b(Bounds{0, numbers.krand}); });
      p.kqvec.fill(0);
      set_pseucov();
      return;
    case 1:
      p.pseudoped = "pathalf";
      p.lsire = 10;
      p.lpro = 4;
      set_igenhfs();
      return;
    case 2:
      p.pseudoped = "fullsib";
      p.lsire = 10;
      p.ldam = 5;
      p.lpro = 4;
      set_igenhfs();
      return;
    default:
      errl(1, ff("Automatic assignment of pseudo family structure failed"));
      errl(2, ff("Model with more than 2 random effects"));
      errl(3, ff(" -> No \"default\" pseudo pedigree structure available"));
      errl(4, ff("You need to supply a family structure via the ", "USR option"));
      write_errlines(1, 4, true);
  }
}

// The tuning factor is printed with six significant digits and loses its blanks on both sides, so
// the name has no gaps.
std::string copy_name(int32_t k) {
  const std::string base = rtrim(filenames.partbestfile);
  if (k == 0) return base + "_unpen";
  std::string t = fmt_g(penalties.ptvec(k), 14, 6);
  t.erase(0, t.find_first_not_of(' '));
  return base + "_t" + rtrim(t);
}

void check_copy_names() {
  // Only penalised runs are compared: the copy of run 0 ends in "_unpen" and cannot match a name
  // with "_t".
  for (int32_t a = 1; a <= penalties.npenal; ++a)
    for (int32_t b = a + 1; b <= penalties.npenal; ++b) {
      if (copy_name(a) != copy_name(b)) continue;
      // the second copy would replace the first
      errl(1, ff("POOL: tuning factors", a, " and", b, " give one name to the copies of their best points"));
      errl(2, ff(" ... factors", penalties.ptvec(a), penalties.ptvec(b), "  -> \"", copy_name(a), "\""));
      errl(3, ff(" ... give tuning factors that differ in their first six digits"));
      write_errlines(1, 3, true);
    }
}

void penalty_header() {
  const std::string pen = penalties.penchoice.substr(0, 6);
  const bool target = pen == "COVARM" || pen == "CORREL";
  std::string text = "  Type of penalty: \"" + pen + "\"";
  // The form of the penalty is shown only for types that do not shrink towards a target matrix.
  if (!target) text += "   \"" + padto(penalties.pen_form, 8) + "\"";
  unit_open_whole(sum_unit, rtrim(filenames.partestfile), true);
  unit(sum_unit) << std::string(78, '=') << "\n\n\n"
                 << pool_text::rule_title('*', "  Pooling with penalties  ", 37) << '\n'
                 << pool_text::rule_title('*', text, target ? 37 : 43) << '\n';
  unit_close(sum_unit);
}

}  // namespace penpooling_detail

void penpooling() {
  using namespace penpooling_detail;
  auto& p = plpool;
  if (options.details) screen() << ff("Start of \"PENPOOL\" ") << '\n';
  refuse_pool_models("Penpool");
  // a copy of a best point must not replace another
  check_copy_names();
  choose_design();
  if (!p.part_singlin) get_filenames();

  int32_t m = 0;
  for (int32_t k = 0; k <= numbers.krand; ++k) m = std::max(m, model.kkfit(k));
  // The largest order of any matrix sizes all of them: orders 5, 5 and 3 give 5. A design with no
  // family count still counts as one family in mobs.
  numbers.mfit = m;
  numbers.mobs = std::max(p.nfam, 1) * m;
  alloc_runs();
  // The limit for Cholesky pivots and small factor diagonals becomes the one that part_parvec2covs
  // applies to the eigenvalues.
  numbers.small = p.part_small;
  no_log_diagonals();
  estimates.reorder = false;
  options.terse = !(options.details || options.verbose);

  // The order matters: the averages need the collected parts, and the parameter vector is built
  // from the averages that average_covs leaves in model.cov.
  collect_part_ests();
  average_covs();
  // the limits of the parameters relative to the variances of the traits in
  // the averages
  scales_from_matrices();
  covs2parvec(true);
  write_partinfo();
  write_pseudoped();
  free_parameter_maps();
  // One slot beyond the random effects, but none for a residual-only model: krand 2 gives slots
  // 0..3, krand 0 just slot 0.
  p.krand1 = numbers.krand > 0 ? numbers.krand + 1 : 0;
  alloc_or_stop("alloc der1sig", [&] {
    p.zig.alloc_b(Bounds{1, m}, Bounds{1, m}, Bounds{0, p.krand1}, Bounds{0, std::max(penalties.npenal, 0)});
  });
  p.zig.fill(0.0);

  screen() << ff("Pool: Start unpenalized analysis") << '\n';
  // Run 0 comes first because the penalised runs are measured against its matrices by their
  // F-norms.
  options.penalize = false;
  penalties.ptune = 0.0;
  get_partests(10);
  part_writestims(0);
  if (penalties.npenal < 1) return;

  no_log_diagonals();
  options.penalize = true;
  p.fnorm.fill(0.0);
  p.fnormp.fill(0.0);
  penalty_header();
  const std::string pen = penalties.penchoice.substr(0, 6);
  // The target may be formed from the matrices of run 0, so this has to follow part_writestims(0).
  if (pen == "COVARM" || pen == "CORREL") get_ppentarget();
  for (int32_t k = 1; k <= penalties.npenal; ++k) {
    penalties.ptune = penalties.ptvec(k);
    screen() << fformat("(1x,a,t52,'=',i13)", {"Pool: Start penalized analysis for penalty no.", k}) << '\n';
    // The search starts from estimates.parvec, where the preceding search left its best point, so
    // the order of the tuning factors sets the starting points.
    get_partests(10);
    part_writestims(k);
  }
  // Leaves the channel of the output file open, which the trailer on the next line relies on.
  side_by_side();
  write_tvnbottom(sum_unit);
  screen() << ff("Output file is ", "\"", rtrim(filenames.partestfile), "\"") << '\n';
}

}  // namespace tvn
