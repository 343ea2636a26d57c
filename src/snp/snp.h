// SNP association analyses: the SNP-by-SNP analysis ("--snap") on equations
// factorised once, the conversion of a marker-count file into a SNP-count
// file ("--mrk2snp") and the back-solving of SNP effects from the breeding
// values of genotyped animals. The first two end the run.
#pragma once

namespace tvn {

void convert_mrk2snp();
void snp_vireri();
void s1sgwas();

}  // namespace tvn
