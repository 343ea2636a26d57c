// Stages not built yet: each stops with the work-in-progress report.
#include "pedigree/pedigree.h"

#include "common/messages.h"

namespace tvn {

void reducepeds() { tvn_notyet(); }
void pedigree_list() { tvn_notyet(); }
void secateurs() { tvn_notyet(); }

}  // namespace tvn
