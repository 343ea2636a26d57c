// Total breeding values with explicit genetic groups: the solutions of the
// additive genetic effect (deviations from the groups) plus the group
// solutions weighted by each animal's group proportions, Q g-hat + a-hat.
#include <string>
#include <vector>

#include "common/fformat.h"
#include "common/formats.h"
#include "common/freefmt.h"
#include "common/geneticgroups.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/units.h"
#include "output/allsolns.h"
#include "output/combined.h"
#include "output/randsoln.h"

namespace tvn {

namespace {

// Name of the file: the additive genetic effect's, or with covariances
// between random effects the part of it before a "+" from its third
// character on.
std::string total_name(const std::string& name) {
  if (options.sigam) {
    const size_t p = name.find('+');
    if (p != std::string::npos && p >= 2) return name.substr(0, p);
  }
  return name;
}

std::string total_header() {
  return " Run_No." + std::string("   Original_ID") + " Tr" + "     Solution   " + "     Q_g-hat    " +
         " " + "       a-hat   ";
}

}  // namespace

void write_totalebv() {
  const geneticgroups_t& gg = geneticgroups;
  const int32_t ka = gg.gkrand, kg = gg.krndggrp;
  if (ka < 1 || kg < 1 || ka > numbers.krand || kg > numbers.krand) return;
  const int32_t d = model.kkfit(ka), e = model.kkfit(kg), G = gg.nggroups;
  if (d != e) {
    screen() << ff("genetic groups and additive genetic: orders of fit disagree") << '\n';
    if (!(options.daredevil && d == 2 * e)) return;
  }
  SolReader anim(solution_file(ka), options.rnsol_head);
  SolReader grp(solution_file(kg), options.rnsol_head);

  // the group solutions, groups 1..G each with traits 1..e in order
  std::vector<double> ttmat(static_cast<size_t>(std::max(G, 0)) * std::max(e, 0));
  for (int32_t i = 1; i <= G; ++i)
    for (int32_t j = 1; j <= e; ++j) {
      solitem_t s;
      if (!grp.next(s)) {
        errl(1, ff("read error group solutions", i, j));
        grp.fail(1, "is the last: the file ends before every group and trait was read");
      }
      if (s.level != i || s.trait != j) {
        screen() << ff("mismatchgroup solutions: i", i, s.level, " j", j, s.trait) << '\n';
        return;
      }
      ttmat[static_cast<size_t>(i - 1) + static_cast<size_t>(j - 1) * G] = s.sol;
    }

  const std::string name = rtrim(model.krandom(ka));
  unit_open(totalebv_unit, "RnSoln_" + total_name(name) + "+GGRP.dat", false);
  if (options.rnsol_head) unit(totalebv_unit) << total_header() << '\n';
  const std::string label = name + "+GGRP";
  const auto& Q = gg.gprops_all;
  const FFormat fmt(formats.fmt5);
  solitem_t s;
  while (anim.next(s)) {
    if (s.trait > e) continue;
    if (s.trait < 1 || s.level < 1 || !Q.allocated() || s.level > Q.ubound(2) || G > Q.ubound(1)) {
      errl(1, ff("Animal", s.level, " trait", s.trait, " has no genetic-group proportions"));
      anim.fail(1, "names a level or trait outside the additive genetic effect");
    }
    double qg = 0;
    for (int32_t g = 1; g <= G; ++g)
      qg += Q(g, s.level) * ttmat[static_cast<size_t>(g - 1) + static_cast<size_t>(s.trait - 1) * G];
    const double total = qg + s.sol;
    unit(totalebv_unit) << fmt.line({s.level, s.id, s.trait, total, qg, s.sol}) << '\n';
    if (!options.pymix_out) continue;
    const int32_t m = analysis_trait(s.trait, ka);
    if (m >= 1) put_allsolns({"RND", m, ka, s.trait, s.level, s.id, total, 0.0, model.trait(m), label});
  }
  unit_close(totalebv_unit);
}

}  // namespace tvn
