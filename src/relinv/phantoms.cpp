// Phantom genetic groups in the pedigree of an animal effect: which animals
// they are, the routes of the inverse that take them, and their parents
// hidden from the inbreeding step.
#include <functional>
#include <string>
#include <vector>

#include "common/geneticgroups.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/pedigreelist.h"
#include "common/randasfix.h"
#include "relinv/relinv.h"
#include "relinv/relinv_internal.h"

namespace tvn::relinv {

// Marks the animals without known parents as phantom groups and hides them as parents while
// inbreeding is computed. An empty mask means that pedigree p has no phantom groups, and the other
// routines then change nothing. phantom_groups_of adds the checks that stop a run with unsuitable
// options or a wrong number of groups. GroupParentsUnknown sets group parents to zero for its
// lifetime and puts them back when destroyed, which inbreeding_as_inverse uses around a given
// computation.
std::vector<char> phantom_group_mask(int32_t p, int32_t n) {
  const geneticgroups_t& gg = geneticgroups;
  const pedigreelist_t& pl = pedigreelist;
  const int32_t k = gg.gkrand;
  if (!gg.gengroups || !gg.ggphantoms || k < 1 || k > numbers.krand || model.kovrnd(k) != "NRM" ||
      !pl.iranno.allocated() || k > pl.iranno.ubound() || pl.iranno(k) != p)
    return {};
  std::vector<char> group(static_cast<size_t>(n) + 1, 0);
  for (int32_t i = 1; i <= n; ++i) group[static_cast<size_t>(i)] = known(pl.jdwec(i, p)) == 0 && known(pl.kdwec(i, p)) == 0;
  return group;
}

std::vector<char> phantom_groups_of(int32_t kk, int32_t p, int32_t n) {
  std::vector<char> group = phantom_group_mask(p, n);
  // Leaving here keeps effects without phantom groups clear of the option checks below.
  if (group.empty()) return group;
  const geneticgroups_t& gg = geneticgroups;
  const std::string name = "\"" + rtrim(model.krandom(kk)) + "\"";
  const randasfix_t& rf = randasfix;
  // The first option that applies is the one named in the message. The bound of psfixrand is
  // tested before the element is read.
  const char* other = options.siremodel                ? "a sire model"
                      : options.metafounder            ? "metafounders"
                      : options.quaasnrm               ? "Quaas's algorithm (--quaas)"
                      : options.selfing                ? "selfing"
                      : options.pseudofix && rf.psfixrand.allocated() && kk <= rf.psfixrand.ubound() &&
                                rf.psfixrand(kk)
                          ? "levels treated as fixed"
                          : nullptr;
  if (other) {
    errl(1, ff("Phantom genetic groups of random effect ", name, " with ", other, ": not available"));
    errl(2, ff(" ... its relationship inverse takes no phantom parents"));
    write_errlines(1, 2, true);
  }
  std::string ids;
  int32_t count = 0;
  for (int32_t i = 1; i <= n; ++i) {
    if (!group[static_cast<size_t>(i)]) continue;
    // Only the first ten IDs are listed, but the count runs on for the comparison with nggroups.
    if (++count <= 10) ids += ff_item(pedigreelist.idwec(i, p));
  }
  // A founder left without groups would itself be taken for a group: with 4 groups declared and 2
  // such founders the count is 6, and the run stops.
  if (count != gg.nggroups) {
    errl(1, ff("Phantom genetic groups of random effect ", name, ": the GENGROUPS line gives", gg.nggroups, " groups"));
    errl(2, ff(" ... the pedigree has", count, " animals without parents, each of them a group"));
    errl(3, ff(" ... give every other animal a group for each unknown parent"));
    write_errlines(1, 3, true);
  }
  errl(1, ff("Phantom genetic groups of random effect ", name, ": the", count, " animals of the pedigree without parents"));
  errl(2, ff(" ... IDs" + ids + (count > 10 ? " ..." : "")));
  write_errlines(1, 2, false);
  return group;
}

GroupParentsUnknown::GroupParentsUnknown(int32_t p, int32_t n, const std::vector<char>& group) : p_(p) {
  if (group.empty()) return;
  pedigreelist_t& pl = pedigreelist;
  for (int32_t i = 1; i <= n; ++i) {
    const int32_t s = known(pl.jdwec(i, p)), d = known(pl.kdwec(i, p));
    const bool gs = s > 0 && group[static_cast<size_t>(s)], gd = d > 0 && group[static_cast<size_t>(d)];
    if (!gs && !gd) continue;
    animal_.push_back(i);
    // Both parents are saved as stored, not as changed by known(), so that restoring brings back
    // zero or negative codes too.
    sire_.push_back(pl.jdwec(i, p));
    dam_.push_back(pl.kdwec(i, p));
    // Only the parent that is a group is hidden: with group 2 as sire and ordinary animal 7 as
    // dam, the pair becomes 0 and 7.
    if (gs) pl.jdwec(i, p) = 0;
    if (gd) pl.kdwec(i, p) = 0;
  }
}

// Runs when the scope is left by an exception as well, so the pedigree does not stay altered after
// a failed computation.
GroupParentsUnknown::~GroupParentsUnknown() {
  pedigreelist_t& pl = pedigreelist;
  for (size_t a = 0; a < animal_.size(); ++a) {
    pl.jdwec(animal_[a], p_) = sire_[a];
    pl.kdwec(animal_[a], p_) = dam_[a];
  }
}

}  // namespace tvn::relinv

namespace tvn {

void inbreeding_as_inverse(int32_t p, int32_t n, const std::function<void()>& compute) {
  // The object needs a name to live until compute has returned; a temporary would restore the
  // parents before the call. The mask itself may go at once, since the destructor uses only the
  // saved values.
  const relinv::GroupParentsUnknown unknown(p, n, relinv::phantom_group_mask(p, n));
  compute();
}

}  // namespace tvn
