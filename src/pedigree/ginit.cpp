// The pedigree summary of a run without a pedigree file: its head only, for
// the writers of user-supplied inverses that append to it.
#include "common/filenames.h"
#include "common/tvnhead.h"
#include "common/units.h"
#include "pedigree/pedigree.h"

namespace tvn {

void ginit_list() {
  unit_open(9, filenames.sumpedfile, false);
  write_tvnhead(9, "Summary of information about \"Relationship\" matrices");
  write_tvnfiles(9);
}

}  // namespace tvn
