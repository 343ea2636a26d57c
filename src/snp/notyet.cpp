// Stages not built yet: each stops with the work-in-progress report.
#include "snp/snp.h"

#include "common/messages.h"
#include "common/options.h"

namespace tvn {

void convert_mrk2snp() { tvn_notyet(); }
void snp_vireri() { tvn_notyet(); }
// Every analysis passes here after its solutions; only a run that asks for
// SNP effects back-solved from them needs the stage.
void s1sgwas() {
  if (!options.s1step_gwas) return;
  tvn_notyet();
}

}  // namespace tvn
