// SNP association analyses.
#pragma once

namespace tvn {

void convert_mrk2snp();
void snp_vireri();
void s1sgwas();

}  // namespace tvn
