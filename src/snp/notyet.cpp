// Stages not built yet: each stops with the work-in-progress report.
#include "snp/snp.h"

#include "common/messages.h"

namespace tvn {

void convert_mrk2snp() { tvn_notyet(); }
void snp_vireri() { tvn_notyet(); }
void s1sgwas() { tvn_notyet(); }

}  // namespace tvn
