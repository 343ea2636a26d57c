// The A-Gamma-only run: the inverse of the relationship matrix with
// metafounders built through the ordinary pedigree and relationship-inverse
// steps, which write it as a general inverse with its codes; the block of
// the pedigree summary naming them.
#include <string>

#include "common/filenames.h"
#include "common/hhinverse.h"
#include "common/labels.h"
#include "common/levels.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/pedigreelist.h"
#include "common/tvnhead.h"
#include "common/units.h"
#include "genomic/genomic.h"
#include "pedigree/pedigree.h"
#include "relinv/relinv.h"

namespace tvn {

void get_agamma() {
  constexpr int sumped_unit = 9;
  screen() << " GET AGAMMA only\n";
  options.s2step = false;
  pedigree_list();
  levels.rn_nlev.fill(numbers.nanim);
  secateurs();
  gen_inverses();
  screen() << " Output files in format for analysis with GIN option\n"
           << f2(" No. of metafounders ", pedigreelist.nmfou) << '\n'
           << f1(" MF scale factor     ", hhinverse.meta_scale) << '\n';
  // the builder names its files after the effect it builds: effect 1 here
  const std::string effect = rtrim(model.krandom(1));
  const std::string gin = effect + ".gin", codes = effect + ".codes";
  unit_open(sumped_unit, filenames.sumpedfile, true);
  std::ostream& o = unit(sumped_unit);
  o << '\n'
    << " Module HINVERSE: Wrote out file A^{-Gamma} only\n"
    << f2("No. of metafounders                 ", pedigreelist.nmfou) << '\n'
    << f3("Output file with A^{-Gamma} (triangle)", gin) << '\n'
    << f3("Output file with codes & running numbers", codes) << '\n';
  write_tvnbottom(sumped_unit);
  tavrindone();
}

}  // namespace tvn
