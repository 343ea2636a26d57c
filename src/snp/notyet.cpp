// The back-solving of SNP effects is not built yet: it stops with the
// work-in-progress report.
#include "common/messages.h"
#include "common/options.h"
#include "snp/snp.h"

namespace tvn {

// Every analysis passes here after its solutions; only a run that asks for
// SNP effects back-solved from them needs the stage.
void s1sgwas() {
  if (!options.s1step_gwas) return;
  tvn_notyet();
}

}  // namespace tvn
